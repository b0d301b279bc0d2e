/*
 * Turns the asset types into JSON and back, and settles which payloads and bytes go with a write.
 * The readers that take a `JsonReader` do the real work; those that take a parsed value or text
 * hand over to them, so both routes apply the same checks and report a failure as plain text.
 * Output goes either through a `JsonWriter` or into a `nlohmann::json` tree. The last two
 * functions touch no JSON: one gathers a payload for each referenced name, the other strips bytes
 * already recorded as uploaded. The only state the functions share is a constant table of content
 * type words.
 */
#include "veltrax-plugin-api/asset_json.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/base64.hpp"
#include "platform/json_write.hpp"
#include "veltrax-plugin-api/checked_read.hpp"

namespace veltrax::api {
namespace {

// Must stay in the order `AssetContentType` is declared, because a word's position is cast
// straight to the enum: `image/gif` sits at index 2, which is `AssetContentType::gif`.
constexpr std::array<std::string_view, 4> kContentTypeWords = {"image/png", "image/jpeg",
                                                               "image/gif", "image/webp"};

// Fills `out` only after the text has decoded, so a failed read leaves it as it was.
bool read_asset_bytes(JsonReader& in, std::optional<std::string>& out) {
  std::string text;
  if (!read_json(in, text)) return false;
  auto bytes = platform::base64_decode(text);
  if (!bytes) return in.fail("asset bytes are not base64: " + bytes.error());
  out = std::move(*bytes);
  return true;
}

}  // namespace

std::string_view word(AssetContentType type) {
  return word_of(kContentTypeWords, type);
}

// The match is exact, so `image/PNG` is refused even though an extension's case is ignored in a
// file name.
std::expected<AssetContentType, std::string> parse_asset_content_type(std::string_view text) {
  for (std::size_t i = 0; i < kContentTypeWords.size(); ++i) {
    if (kContentTypeWords[i] == text) return static_cast<AssetContentType>(i);
  }
  return std::unexpected(
      fmt::format("unknown variant `{}`, expected {}", text, word_list_text(kContentTypeWords)));
}

bool read_json(JsonReader& in, AssetContentType& out) {
  return read_word(in, kContentTypeWords, out);
}

// `AssetName` has no public constructor, so the value arrives through an optional that is set only
// once `validate_asset_name` has accepted the text.
bool read_asset_name(JsonReader& in, std::optional<AssetName>& out) {
  std::string text;
  if (!read_json(in, text)) return false;
  auto name = validate_asset_name(std::move(text));
  if (!name) return in.fail(name.error());
  out = std::move(*name);
  return true;
}

// Members are read into locals first because an `Asset` cannot exist without a valid name.
// Dereferencing `name` afterwards relies on `read()` succeeding only when the required name was
// filled.
bool read_asset(JsonReader& in, std::optional<Asset>& out) {
  std::optional<AssetName> name;
  std::string sha256;
  AssetContentType type{};
  std::optional<std::string> path;
  if (!RecordReader(in, "Asset")
           .required("name", name, read_asset_name)
           .required("sha256", sha256)
           .required("content_type", type)
           .optional("path", path)
           .read()) {
    return false;
  }
  out = Asset{std::move(*name), std::move(sha256), type, std::move(path)};
  return true;
}

// Checks the form of each member but does not compare them with one another: whether the sha256
// fits the bytes, or the content type fits the name, is left to `validate_asset_payload`.
bool read_asset_payload(JsonReader& in, std::optional<AssetPayload>& out) {
  std::optional<AssetName> name;
  std::string sha256;
  AssetContentType type{};
  std::optional<std::string> bytes;
  if (!RecordReader(in, "AssetPayload")
           .required("name", name, read_asset_name)
           .required("sha256", sha256)
           .required("content_type", type)
           .defaulted("bytes", bytes, read_asset_bytes)
           .read()) {
    return false;
  }
  out = AssetPayload{std::move(*name), std::move(sha256), type, std::move(bytes)};
  return true;
}

bool read_json(JsonReader& in, std::vector<Asset>& out) {
  return read_list_with(in, out, read_asset);
}

bool read_json(JsonReader& in, std::vector<AssetPayload>& out) {
  // The lambda selects the streaming overload; `read_asset_payload` also names a reader of parsed
  // values, so the bare name would be ambiguous as an argument.
  return read_list_with(in, out, [](JsonReader& reader, std::optional<AssetPayload>& payload) {
    return read_asset_payload(reader, payload);
  });
}

bool read_json(JsonReader& in, AssetUpload& out) {
  return RecordReader(in, "AssetUpload")
      .required("sha256", out.sha256)
      .required("url", out.url)
      .read();
}

// Reads an object whose member names are the asset names. `out` is emptied first, and after a
// failure it may hold the entries read so far.
bool read_json(JsonReader& in, AssetUploads& out) {
  if (in.peek() != JsonKind::object) return in.invalid_type("a map");
  out.clear();
  if (!in.begin_object()) return false;
  std::string member;
  while (true) {
    bool more = false;
    if (!in.next_member(member, more)) return false;
    if (!more) break;
    // The path takes the member's name before the next statement moves the string away. It is
    // popped only after a good entry, so a failure returns with the path still at the entry that
    // caused it.
    in.push_path(member);
    auto name = validate_asset_name(std::move(member));
    if (!name) return in.fail(name.error());
    AssetUpload upload;
    if (!read_json(in, upload)) return false;
    in.pop_path();
    // Should a name come up again, the later entry replaces the earlier one.
    out.insert_or_assign(std::move(*name), std::move(upload));
  }
  return in.end_object();
}

// Reads `id` and `content` only; `uploaded` keeps whatever `out` already held.
bool read_json(JsonReader& in, AssetsWritten& out) {
  return RecordReader(in, "AssetsWritten")
      .required("id", out.id)
      .required("content", out.content)
      .read();
}

// Types holding an `AssetName` have no empty state and go through `read_tree_with`, while those
// that can start out empty use `read_value`, with `message_only` reducing its error to the text.
std::expected<AssetName, std::string> read_asset_name_value(nlohmann::json value) {
  return read_tree_with<AssetName>(std::move(value), read_asset_name);
}

std::expected<AssetContentType, std::string> read_asset_content_type_value(nlohmann::json value) {
  return message_only(read_value<AssetContentType>(std::move(value)));
}

std::expected<Asset, std::string> read_asset_value(nlohmann::json value) {
  return read_tree_with<Asset>(std::move(value), read_asset);
}

std::expected<AssetPayload, std::string> read_asset_payload(nlohmann::json value) {
  return read_tree_with<AssetPayload>(
      std::move(value), [](JsonReader& in, auto& out) { return read_asset_payload(in, out); });
}

std::expected<AssetUpload, std::string> read_asset_upload(nlohmann::json value) {
  return message_only(read_value<AssetUpload>(std::move(value)));
}

std::expected<AssetUploads, std::string> read_asset_uploads(nlohmann::json value) {
  return message_only(read_value<AssetUploads>(std::move(value)));
}

std::expected<AssetsWritten, std::string> read_assets_written(nlohmann::json value) {
  return message_only(read_value<AssetsWritten>(std::move(value)));
}

std::expected<Asset, std::string> read_asset_text(std::string_view text) {
  return read_text_with<Asset>(text, read_asset);
}

std::expected<AssetContentType, std::string> read_asset_content_type_text(std::string_view text) {
  return message_only(read_text<AssetContentType>(text));
}

void write_json(platform::JsonWriter& w, AssetContentType type) {
  w.string(word(type));
}

void write_json(platform::JsonWriter& w, const Asset& asset) {
  w.begin_object();
  w.member("name", asset.name.text());
  w.member("sha256", asset.sha256);
  w.key("content_type");
  write_json(w, asset.content_type);
  w.member("path", asset.path);
  w.end_object();
}

void write_asset_text(std::string& out, const Asset& asset) {
  out += platform::to_compact(asset);
}

void write_asset_content_type_text(std::string& out, AssetContentType type) {
  platform::append_json_string(out, word(type));
}

nlohmann::json write_asset_payload_value(const AssetPayload& payload) {
  // A braced list whose elements are all pairs starting with a string becomes an object in
  // `nlohmann::json`, not an array.
  nlohmann::json value = {{"name", payload.name.text()},
                          {"sha256", payload.sha256},
                          {"content_type", word(payload.content_type)}};
  // Tests presence, not length: an empty but present `bytes` is still written, as an empty string,
  // and so stays distinct from bytes left out.
  if (payload.bytes) value["bytes"] = platform::base64_encode(*payload.bytes);
  return value;
}

nlohmann::json write_asset_upload_value(const AssetUpload& upload) {
  return {{"sha256", upload.sha256}, {"url", upload.url}};
}

nlohmann::json write_asset_uploads_value(const AssetUploads& uploads) {
  // Starts as an explicit object so that empty uploads give `{}`; a default value would be null,
  // which the uploads reader refuses as not being a map.
  nlohmann::json value = nlohmann::json::object();
  for (const auto& [name, upload] : uploads) value[name.text()] = write_asset_upload_value(upload);
  return value;
}

// Given payloads win over held ones. With `b.png`, `a.png` referenced, `a.png` given and both
// held, the result is the held `b.png` followed by the given `a.png`. The first name found in
// neither list ends the search with an error, and payloads nobody references are left out.
std::expected<std::vector<AssetPayload>, AssetNotGiven> referenced_asset_records(
    const std::vector<AssetName>& referenced, const std::vector<AssetPayload>& given,
    const std::vector<AssetPayload>& held, std::string_view item) {
  std::vector<AssetPayload> records;
  records.reserve(referenced.size());
  for (const AssetName& name : referenced) {
    auto found = std::ranges::find(given, name, &AssetPayload::name);
    if (found == given.end()) {
      found = std::ranges::find(held, name, &AssetPayload::name);
      if (found == held.end()) return std::unexpected(AssetNotGiven{std::string(item), name});
    }
    records.push_back(*found);
  }
  return records;
}

std::vector<AssetPayload> drop_recorded_asset_bytes(std::vector<AssetPayload> payloads,
                                                    const std::optional<AssetUploads>& uploads) {
  if (!uploads) return payloads;
  for (AssetPayload& payload : payloads) {
    const auto found = uploads->find(payload.name);
    // The digest must match as well as the name: a changed image under an old name keeps its
    // bytes, since the recorded upload holds different content. Name, sha256 and content type stay
    // in place either way.
    if (found != uploads->end() && found->second.sha256 == payload.sha256) payload.bytes.reset();
  }
  return payloads;
}

}  // namespace veltrax::api
