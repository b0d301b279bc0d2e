/*
 * Checks how asset records cross JSON: what the readers take, what the writers produce, and the
 * exact refusal messages. Payloads, uploads, stored assets and write answers are read from an
 * object or from an array in member order, and names go through validate_asset_name on the way in.
 * Reading is kept apart from validate_asset_payload, which compares type, digest and bytes
 * afterwards. The last tests follow uploads further: dropping bytes already recorded, choosing
 * records for referenced names, and keeping the record in document metadata.
 */
#include "veltrax-plugin-api/asset_json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace veltrax::api {
namespace {

using nlohmann::json;

// Takes the value unconditionally, so the text must be a name the validator accepts. Tests of
// refused names call validate_asset_name or a reader directly instead.
AssetName name(std::string text) {
  return validate_asset_name(std::move(text)).value();
}

// Computed during static initialisation, so sha256_hex must not depend on a dynamically
// initialised object of another translation unit.
const std::string kHiSha = sha256_hex("hi");

TEST(AssetPayloadCheck, RefusesInOrder) {
  AssetPayload payload = new_asset_payload(name("x.jpg"), "hi");
  EXPECT_TRUE(validate_asset_payload(payload).has_value());
  // Without bytes there is nothing to hash, so a payload with a matching type and a well-formed
  // digest still passes.
  payload.bytes.reset();
  EXPECT_TRUE(validate_asset_payload(payload).has_value());

  // The first case breaks three rules at once: png for a .jpg name, a malformed digest, and bytes
  // that do not match it. Only the type is reported, so that check must stay first. The second has
  // a fitting type but a malformed digest, the third a well-formed digest of "hi" beside the bytes
  // "ho".
  const std::pair<AssetPayload, std::string> cases[] = {
      {AssetPayload{name("x.jpg"), "BAD", AssetContentType::png, "zz"},
       "the asset x.jpg is sent as image/png, which is not the content type its name gives it, "
       "image/jpeg"},
      {AssetPayload{name("x.png"), "AB\"", AssetContentType::png, std::nullopt},
       "the asset x.png carries the sha256 \"AB\\\"\", which is not a lowercase hex SHA-256"},
      {AssetPayload{name("x.png"), kHiSha, AssetContentType::png, "ho"},
       "the asset x.png's bytes do not hash to the sha256 " + kHiSha +
           " it carries; next: send the bytes that digest names"},
  };
  for (const auto& [bad, message] : cases) {
    EXPECT_EQ(validate_asset_payload(bad).error(), SourceError::refused(message));
  }
  // Only the letter case differs from a valid digest, and no bytes are given, so the refusal comes
  // from the form check and not from a hash comparison.
  std::string upper = kHiSha;
  // std::toupper is undefined for negative values other than EOF, hence the cast through unsigned
  // char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(validate_asset_payload(
                   AssetPayload{name("x.png"), upper, AssetContentType::png, std::nullopt})
                   .has_value());
  EXPECT_EQ(refuse_image_assets("linear"),
            SourceError::refused("the linear plugin cannot store image assets"));
}

TEST(AssetJson, PayloadReaderForms) {
  // The parsed value is a temporary that dies when the lambda returns, so the payload must own its
  // strings.
  auto read = [](std::string_view text) { return read_asset_payload(json::parse(text)); };
  // The digest "s" is accepted here: the reader checks that it is a string and leaves its form to
  // validate_asset_payload.
  EXPECT_EQ(read(R"({"name": "x.png", "sha256": "s", "content_type": "image/png"})"),
            (AssetPayload{name("x.png"), "s", AssetContentType::png, std::nullopt}));
  EXPECT_EQ(
      read(R"({"name": "x.png", "sha256": "s", "content_type": "image/png", "bytes": ""})")->bytes,
      "");
  EXPECT_EQ(
      read(R"({"name": "x.png", "sha256": "s", "content_type": "image/png", "bytes": "aGk="})")
          ->bytes,
      "hi");
  // The array form may stop after three elements, which leaves bytes absent. A gif type for a .png
  // name also reads, since that mismatch is not the reader's concern.
  EXPECT_EQ(read(R"(["x.png", "s", "image/gif"])"),
            (AssetPayload{name("x.png"), "s", AssetContentType::gif, std::nullopt}));
  EXPECT_EQ(read(R"(["x.png", "s", "image/gif", "aGk="])")->bytes, "hi");

  const std::string kNameRule =
      "; an asset is a bare file name ending in .png, .jpg, .jpeg, .gif or .webp";
  // Bytes may be left out but not given as null, in either form. For a/b.png with null bytes the
  // null is reported, ahead of both the name rule and the missing sha256. Base64 needs its
  // padding, so "aGk" fails where "aGk=" reads, and the offset of a bad symbol counts from zero:
  // `!` is byte 33 at offset 2 of "aG!k".
  const std::pair<std::string_view, std::string> refusals[] = {
      {R"({"name": "x.png", "sha256": "s", "content_type": "image/png", "bytes": null})",
       "invalid type: null, expected a string"},
      {R"({"name": "x.png", "sha256": "s", "content_type": "image/png", "bytes": "aGk"})",
       "asset bytes are not base64: Invalid padding"},
      {R"({"name": "x.png", "sha256": "s", "content_type": "image/png", "bytes": "aG!k"})",
       "asset bytes are not base64: Invalid symbol 33, offset 2."},
      {R"({"name": "a/b.png", "sha256": "s", "content_type": "image/png"})",
       "the asset name \"a/b.png\" has a directory in it" + kNameRule},
      {R"({"name": "a/b.png", "bytes": null})", "invalid type: null, expected a string"},
      {R"({"name": "x.png", "sha256": "s", "content_type": "image/PNG"})",
       "unknown variant `image/PNG`, expected one of `image/png`, `image/jpeg`, `image/gif`, "
       "`image/webp`"},
      {R"({"name": "x.png", "content_type": "image/png"})", "missing field `sha256`"},
      {R"(["x.png", "s"])", "invalid length 2, expected struct AssetPayload with 4 elements"},
      {R"(["x.png", "s", "image/png", null])", "invalid type: null, expected a string"},
      {R"(["x.png", "s", "image/png", "", 5])",
       "invalid length 5, expected fewer elements in array"},
      {R"("x.png")", "invalid type: string \"x.png\", expected struct AssetPayload"},
  };
  for (const auto& [text, message] : refusals) {
    EXPECT_EQ(read(text).error(), message) << text;
  }
}

TEST(AssetJson, UploadAssetAndWrittenReaders) {
  EXPECT_EQ(read_asset_upload(json::parse(R"({"sha256": "s"})")).error(), "missing field `url`");
  EXPECT_EQ(read_asset_upload(json::parse(R"(["s"])")).error(),
            "invalid length 1, expected struct AssetUpload with 2 elements");
  EXPECT_EQ(read_asset_upload(json::parse(R"(["s", ""])")), (AssetUpload{"s", ""}));

  // The two entries use different forms, an array for b.png and an object for a.gif, so each value
  // goes through the same choice of forms as a lone upload.
  EXPECT_EQ(read_asset_uploads(
                json::parse(R"({"b.png": ["s", "u"], "a.gif": {"sha256": "t", "url": "v"}})")),
            (AssetUploads{{name("a.gif"), {"t", "v"}}, {name("b.png"), {"s", "u"}}}));
  // The map's keys are validated as asset names, and the validator's message passes through
  // unchanged.
  EXPECT_EQ(read_asset_uploads(json::parse(R"({"x y.png": ["s", "u"]})")).error(),
            validate_asset_name("x y.png").error());
  EXPECT_EQ(read_asset_uploads(json::parse("[]")).error(),
            "invalid type: sequence, expected a map");

  // Three elements are enough for a payload but not for an asset: the array must carry the fourth,
  // the path, even when it is null.
  EXPECT_EQ(read_asset_value(json::parse(R"(["x.png", "s", "image/png"])")).error(),
            "invalid length 3, expected struct Asset with 4 elements");
  EXPECT_EQ(read_asset_value(json::parse(R"(["x.png", "s", "image/png", null])")),
            (Asset{name("x.png"), "s", AssetContentType::png, std::nullopt}));
  // The name is refused before the missing sha256 is noticed.
  EXPECT_EQ(read_asset_value(json::parse(R"({"name": "../x.png"})")).error(),
            validate_asset_name("../x.png").error());
  EXPECT_EQ(read_assets_written(json::parse(R"(["42"])")).error(),
            "invalid length 1, expected struct AssetsWritten with 2 elements");
  EXPECT_EQ(read_assets_written(json::parse(R"(["42", null])")),
            (AssetsWritten{"42", std::nullopt}));
  // An answer that leaves `content` out has not said what was stored.
  EXPECT_EQ(read_assets_written(json::parse(R"({"id": "42"})")).error(), "missing field `content`");
  // An explicit null does count as an answer and reads as no content.
  EXPECT_EQ(read_assets_written(json::parse(R"({"id": "42", "content": null})")),
            (AssetsWritten{"42", std::nullopt}));

  // A variant may also be written as an object with one member, its word, holding null.
  EXPECT_EQ(read_asset_content_type_value(json::parse(R"({"image/webp": null})")),
            AssetContentType::webp);
  // The .jpg extension maps to image/jpeg, but image/jpg is not taken as another spelling of that
  // type.
  EXPECT_EQ(read_asset_content_type_value(json::parse(R"("image/jpg")")).error(),
            "unknown variant `image/jpg`, expected one of `image/png`, `image/jpeg`, `image/gif`, "
            "`image/webp`");
  EXPECT_EQ(parse_asset_content_type("image/gif"), AssetContentType::gif);
}

TEST(AssetJson, WrittenForms) {
  // Absent bytes are left out of the written payload, matching a reader that refuses null there.
  // The members come out alphabetically because nlohmann::json sorts object keys.
  AssetPayload payload{name("x.png"), "s", AssetContentType::png, std::nullopt};
  EXPECT_EQ(write_asset_payload_value(payload).dump(),
            R"({"content_type":"image/png","name":"x.png","sha256":"s"})");
  payload.bytes = "hi";
  EXPECT_EQ(write_asset_payload_value(payload).dump(),
            R"({"bytes":"aGk=","content_type":"image/png","name":"x.png","sha256":"s"})");
  EXPECT_EQ(read_asset_payload(write_asset_payload_value(payload)), payload);

  // The text writer keeps its own member order, sha256 before content_type, and writes an absent
  // path as null instead of omitting it.
  const Asset asset{name("x.png"), "s", AssetContentType::jpeg, std::nullopt};
  std::string text;
  write_asset_text(text, asset);
  EXPECT_EQ(text, R"({"name":"x.png","sha256":"s","content_type":"image/jpeg","path":null})");
  EXPECT_EQ(read_asset_text(text), asset);
  // A repeated key has to be caught while reading text, since a parsed json object holds one value
  // per key. It is reported ahead of the missing content_type. The first 24 characters are exactly
  // the message, so any text after it is not pinned.
  EXPECT_EQ(read_asset_text(R"({"name":"x.png","sha256":"s","sha256":"t"})").error().substr(0, 24),
            "duplicate field `sha256`");
  std::string word_text;
  write_asset_content_type_text(word_text, AssetContentType::gif);
  EXPECT_EQ(read_asset_content_type_text(word_text), AssetContentType::gif);
}

TEST(AssetJson, DropsBytesTheDestinationRecords) {
  const std::vector<AssetPayload> payloads = {new_asset_payload(name("a.png"), "a"),
                                              new_asset_payload(name("b.png"), "b"),
                                              new_asset_payload(name("c.png"), "c")};
  // Bytes are dropped only when name and digest both match. a.png matches, b.png is recorded under
  // the digest of other content, and c.png has no record, so the last two keep their bytes. The
  // list keeps its length and order.
  const AssetUploads uploads{{name("a.png"), {sha256_hex("a"), "u"}},
                             {name("b.png"), {sha256_hex("other"), "v"}}};
  const auto kept = drop_recorded_asset_bytes(payloads, uploads);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].bytes, std::nullopt);
  EXPECT_EQ(kept[1].bytes, "b");
  EXPECT_EQ(kept[2].bytes, "c");
  EXPECT_EQ(drop_recorded_asset_bytes(payloads, std::nullopt), payloads);
}

TEST(AssetJson, ReferencedRecordsPreferGivenAssets) {
  // The differing digests, "held" against that of "given", show which source a record for a.png
  // came from.
  const AssetPayload held_a{name("a.png"), "held", AssetContentType::png, std::nullopt};
  const AssetPayload given_a = new_asset_payload(name("a.png"), "given");
  const AssetPayload given_b = new_asset_payload(name("b.png"), "b");
  const std::vector<AssetName> referenced{name("a.png"), name("b.png")};

  // Results follow the order of the referenced names, not of the given list. a.png is not given
  // here, so the held record fills in; in the next call both exist and the given one wins.
  EXPECT_EQ(referenced_asset_records(referenced, {given_b}, {held_a}, "task work:1"),
            (std::vector{held_a, given_b}));
  EXPECT_EQ(referenced_asset_records(referenced, {given_b, given_a}, {held_a}, "task work:1"),
            (std::vector{given_a, given_b}));
  // c.png is in neither list, so the whole call fails, naming the item and the asset, although
  // a.png was found.
  const auto missing =
      referenced_asset_records({name("a.png"), name("c.png")}, {}, {held_a}, "task work:1");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().item, "task work:1");
  EXPECT_EQ(missing.error().name, name("c.png"));
}

// --- The upload record --------------------------------------------------------

const std::string kSha = std::string(64, 'a');

TEST(AssetRecord, ReadsTheUploadRecord) {
  // A missing key means no record and is not an error, while a null under the key is refused
  // below.
  EXPECT_EQ(asset_uploads_from_metadata(Metadata{}), std::nullopt);
  // nlohmann turns a brace list into an object when its elements are all pairs led by a string, so
  // the nesting here gives {"x.png": {"sha256": ..., "url": ...}}.
  Metadata metadata{{"veltrax.assets", json{{"x.png", {{"sha256", kSha}, {"url", "u"}}}}}};
  EXPECT_EQ(asset_uploads_from_metadata(metadata), (AssetUploads{{name("x.png"), {kSha, "u"}}}));

  // In the third case both records are bad and b.png is written first, yet a.png is reported,
  // because the json object iterates in key order.
  const std::pair<json, std::string> refusals[] = {
      {nullptr,
       "veltrax.assets holds null, which is not an object of asset names to {\"sha256\", "
       "\"url\"}: invalid type: null, expected a map"},
      {json{{"a b.png", {{"sha256", kSha}, {"url", "u"}}}},
       "veltrax.assets holds {\"a b.png\":{\"sha256\":\"" + kSha +
           "\",\"url\":\"u\"}}, which is not an object of asset names to {\"sha256\", \"url\"}: " +
           validate_asset_name("a b.png").error()},
      {json{{"b.png", {{"sha256", kSha}, {"url", ""}}}, {"a.png", {{"sha256", "A"}, {"url", "u"}}}},
       "veltrax.assets records a.png with sha256 \"A\" and url \"u\"; a record is a lowercase hex "
       "SHA-256 and a non-empty url"},
      {json{{"b.png", {{"sha256", kSha}, {"url", ""}}}},
       "veltrax.assets records b.png with sha256 \"" + kSha +
           "\" and url \"\"; a record is a lowercase hex SHA-256 and a non-empty url"},
  };
  for (const auto& [value, message] : refusals) {
    metadata["veltrax.assets"] = value;
    EXPECT_EQ(asset_uploads_from_metadata(metadata).error(), message);
  }
}

TEST(AssetRecord, WritesUploadsAndMovesAMatchingDigest) {
  const std::string content = "![a](./x.png \"t\") ![b](./y.png)";
  const AssetUploads uploads{{name("x.png"), {kSha, "https://cdn/x"}}};
  const std::string stored_text = "![a](https://cdn/x \"t\") ![b](./y.png)";

  // The stored digest equals the hash of the content before rewriting, so it is moved to the hash
  // of the rewritten text. The neighbouring member "other" must survive that update.
  Metadata metadata{
      {"veltrax.template", json{{"body_digest", "sha256:" + sha256_hex(content)}, {"other", 1}}}};
  // The rewritten text is returned while metadata is changed in place. Only x.png has an upload,
  // so y.png keeps its local destination.
  EXPECT_EQ(write_asset_record(content, metadata, uploads), stored_text);
  EXPECT_EQ(metadata["veltrax.template"],
            (json{{"body_digest", "sha256:" + sha256_hex(stored_text)}, {"other", 1}}));
  EXPECT_EQ(metadata["veltrax.assets"].dump(),
            R"({"x.png":{"sha256":")" + kSha + R"(","url":"https://cdn/x"}})");
  EXPECT_EQ(asset_uploads_from_metadata(metadata), uploads);

  // A digest that no longer matched the content marks a hand edit: kept.
  Metadata edited{{"veltrax.template", json{{"body_digest", "sha256:" + kSha}}}};
  write_asset_record(content, edited, uploads);
  EXPECT_EQ(edited["veltrax.template"], (json{{"body_digest", "sha256:" + kSha}}));

  // No uploads: content unchanged, the digest alone, the record removed.
  Metadata none{{"veltrax.template", json{{"body_digest", "sha256:" + sha256_hex(content)}}},
                {"veltrax.assets", json::object()}};
  EXPECT_EQ(write_asset_record(content, none, {}), content);
  // Uses count because operator[] would insert the key it is meant to find missing.
  EXPECT_EQ(none.count("veltrax.assets"), 0u);
  EXPECT_EQ(none["veltrax.template"], (json{{"body_digest", "sha256:" + sha256_hex(content)}}));
}

}  // namespace
}  // namespace veltrax::api
