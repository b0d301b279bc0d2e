// The JSON Schemas of the asset types.
#include <nlohmann/json.hpp>

#include "platform/json_schema/builder.hpp"
#include "veltrax-plugin-api/asset_json.hpp"
#include "veltrax-plugin-api/id_schema.hpp"

namespace veltrax::api {

namespace js = platform::json_schema;

namespace {

// Both `Asset` definitions are built here, and the flag changes only how `path` is declared:
// `asset_schema` passes false and lets it be left out, `asset_written_schema` passes true and
// demands it. A member added here reaches both forms at once.
js::Record asset_record(bool path_required) {
  js::Record record = js::record("One asset a record holds, as a read reports it.");
  // The chain's result is dropped, so this relies on each call changing `record` itself; `path` is
  // then added to the same object and comes last.
  record
      .required("name", js::ref(asset_name_schema()),
                "Its name, which the record's content references as `./<name>`.")
      .required("sha256", js::text(), "The lowercase hex SHA-256 of its bytes.")
      .required("content_type", js::ref(asset_content_type_schema()),
                "The content type its extension gives it.");
  const std::string path =
      "The absolute path holding its bytes on this machine, for a source that keeps them\nhere; "
      "`null` for a hosted source.";
  if (path_required) {
    // Required and nullable together keep the key present even without a value: a hosted asset is
    // written with `"path": null`, not with the key left out.
    record.required("path", js::nullable(js::text()), path);
  } else {
    record.optional("path", js::text(), path);
  }
  return record;
}

}  // namespace

// The rules stand in the description alone: the shape is plain text with no pattern, so a changed
// rule has to be reworded here by hand. By these rules `shot.PNG` is a name, while `.png` is not,
// since its stem is empty, nor is `my shot.png`, which holds a space.
js::TypeDef asset_name_schema() {
  return {"AssetName", [] {
            return js::newtype(
                js::text(),
                "One asset's name: a bare file name ending in an accepted image extension.\n\n"
                "Not empty; no `/` or `\\`; no `..`; no white space or control character; no "
                "parenthesis or angle bracket; and ending, in any letter case, in `.png`, `.jpg`, "
                "`.jpeg`, `.gif` or `.webp` after a non-empty stem. These rules hold wherever a "
                "name is built, reading included; the name holds its text exactly as written, "
                "case included.");
          }};
}

// Five extensions lead to four words, since `a.jpg` and `a.jpeg` both give `image/jpeg`; the
// extension therefore cannot be recovered from the content type.
js::TypeDef asset_content_type_schema() {
  return {"AssetContentType", [] {
            return js::words(
                       "The content type an asset is stored and served as, decided by its name's "
                       "extension alone.")
                .word("image/png", "`.png`.")
                .word("image/jpeg", "`.jpg` and `.jpeg`.")
                .word("image/gif", "`.gif`.")
                .word("image/webp", "`.webp`.");
          }};
}

js::TypeDef asset_schema() {
  return {"Asset", [] { return js::Shape(asset_record(false)); }};
}

// Shares the name `Asset` with `asset_schema`; besides the flag, the third string is what differs
// between the two definitions.
js::TypeDef asset_written_schema() {
  return {"Asset", [] { return js::Shape(asset_record(true)); }, "Asset(written)"};
}

// `contentEncoding` is an annotation in JSON Schema that a validator need not check, so text that
// fits this schema may still fail to decode as base64.
js::TypeDef asset_payload_schema() {
  return {"AssetPayload", [] {
            return js::record(
                       "One asset a create or an update carries to a destination.\n\n`bytes` is "
                       "base64 text over the out-of-process protocol and the raw bytes in process. "
                       "It is absent exactly when the destination's existing uploads record this "
                       "name with this `sha256`: the destination already serves those bytes, so "
                       "nothing is sent again.")
                .required("name", js::ref(asset_name_schema()),
                          "Its name, which the record's content references as `./<name>`.")
                .required("sha256", js::text(), "The lowercase hex SHA-256 of its bytes.")
                .required("content_type", js::ref(asset_content_type_schema()),
                          "The content type its extension gives it.")
                .defaulted("bytes", js::text(),
                           "Its bytes, or absent when the destination already records them by "
                           "`sha256`.",
                           nullptr, {{"contentEncoding", "base64"}});
          }};
}

// Both members are required because a later copy needs both: the hash decides whether the upload
// can be reused, and the URL is what gets reused.
js::TypeDef asset_upload_schema() {
  return {"AssetUpload", [] {
            return js::record(
                       "What a hosted source uploaded for one asset of one record: the bytes' "
                       "SHA-256 and the URL\nit serves them at.")
                .required("sha256", js::text(), "The lowercase hex SHA-256 of the bytes uploaded.")
                .required("url", js::text(), "Where the destination serves them.");
          }};
}

// `js::map` is given only the shape of the values, so it is the description, added through
// `js::with`, that says the keys are asset names. One upload of `a.png` gives a single key `a.png`
// whose value holds `sha256` and `url`.
js::TypeDef asset_uploads_schema() {
  return {"AssetUploads", [] {
            return js::with(
                js::map(js::ref(asset_upload_schema())),
                {{"description",
                  "The value of [`MetadataKey::ASSETS_KEY`] on a destination record: what its "
                  "hosted source\nuploaded, by asset name.\n\nThe hosted source writes it in the "
                  "same write that lands the record; the next copy onto that record reads it "
                  "back, and an asset whose SHA-256 equals the one recorded there reuses the "
                  "recorded URL and is not uploaded again."}});
          }};
}

// `recorded_assets` holds the names and hashes that let a payload in `assets` omit its `bytes`.
// `assets` is required even with nothing to send, because an empty array has a meaning of its own:
// the record is left with no assets.
js::TypeDef asset_write_schema() {
  return {"AssetWrite", [] {
            return js::record(
                       "The assets a create or an update of one task or document carries.\n\nOver "
                       "the plug-in protocol both members travel in the params of a write, beside "
                       "`write`; in process this is the argument the asset-carrying writes of a "
                       "source take beside the record's own write.")
                .required("assets", js::array(js::ref(asset_payload_schema())),
                          "One payload per asset the record's content references, in the order it "
                          "first\nreferences them — the record's whole asset set once the write "
                          "lands, so an asset the\ndestination holds and this does not name is "
                          "removed.")
                .optional("recorded_assets", js::ref(asset_uploads_schema()),
                          "The destination record's existing [`MetadataKey::ASSETS_KEY`], when it "
                          "has one.");
          }};
}

// `content` is required but nullable, so an answer has to state what was stored even when that is
// nothing. A caller cannot assume it equals the text it sent, since references may have been
// rewritten.
js::TypeDef assets_written_schema() {
  return {"AssetsWritten", [] {
            return js::record(
                       "What an asset-carrying write answers with: where the record now is, and "
                       "the content the\ndestination stored.")
                .required("id", js::ref(native_id_schema()),
                          "The id the destination holds the record under.")
                .required("content", js::nullable(js::text()),
                          "The content as stored — each `./<name>` reference pointed at where the "
                          "destination\nserves that asset, for a source that serves them at a "
                          "URL; unchanged for one that keeps\nthem beside the record.");
          }};
}

}  // namespace veltrax::api
