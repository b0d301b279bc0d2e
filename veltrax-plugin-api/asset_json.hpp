// JSON forms of the asset types: readers from a parsed value and from JSON
// text, writers, and schemas.
//
// A payload's bytes travel as canonical base64 text. The value writers build
// trees, so printed they list members by name (a payload: `bytes`,
// `content_type`, `name`, `sha256`); `write_asset_text` writes an `Asset` in
// declaration order for the cache.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/json_schema/fwd.hpp"
#include "veltrax-plugin-api/asset.hpp"

namespace veltrax::platform {
class JsonWriter;
}

namespace veltrax::api {

class JsonReader;

// The readers of both modes (see json_read.hpp). Asset names are checked as
// soon as they are read; a types without an empty state is read into an
// optional that the reader fills.
bool read_json(JsonReader& in, AssetContentType& out);
bool read_json(JsonReader& in, AssetUpload& out);
bool read_json(JsonReader& in, AssetUploads& out);
bool read_json(JsonReader& in, AssetsWritten& out);
bool read_json(JsonReader& in, std::vector<Asset>& out);
bool read_json(JsonReader& in, std::vector<AssetPayload>& out);
bool read_asset_name(JsonReader& in, std::optional<AssetName>& out);
bool read_asset(JsonReader& in, std::optional<Asset>& out);
bool read_asset_payload(JsonReader& in, std::optional<AssetPayload>& out);

void write_json(platform::JsonWriter& w, AssetContentType type);
void write_json(platform::JsonWriter& w, const Asset& asset);

// A word of `AssetContentType`, or the unknown-word text naming the four.
std::expected<AssetContentType, std::string> parse_asset_content_type(std::string_view word);

// From a parsed value.
std::expected<AssetName, std::string> read_asset_name_value(nlohmann::json value);
std::expected<AssetContentType, std::string> read_asset_content_type_value(nlohmann::json value);
std::expected<Asset, std::string> read_asset_value(nlohmann::json value);
std::expected<AssetPayload, std::string> read_asset_payload(nlohmann::json value);
std::expected<AssetUpload, std::string> read_asset_upload(nlohmann::json value);
std::expected<AssetUploads, std::string> read_asset_uploads(nlohmann::json value);
std::expected<AssetsWritten, std::string> read_assets_written(nlohmann::json value);

// From JSON text.
std::expected<Asset, std::string> read_asset_text(std::string_view text);
std::expected<AssetContentType, std::string> read_asset_content_type_text(std::string_view text);

// Appends compact text: an `Asset` with all four members (`path` null when
// absent), or the content type's word as a JSON string.
void write_asset_text(std::string& out, const Asset& asset);
void write_asset_content_type_text(std::string& out, AssetContentType type);

// Value trees. A payload without bytes has no `bytes` member at all.
nlohmann::json write_asset_payload_value(const AssetPayload& payload);
nlohmann::json write_asset_upload_value(const AssetUpload& upload);
nlohmann::json write_asset_uploads_value(const AssetUploads& uploads);

// A referenced asset that neither the write nor the item holds; the engine
// reports it as its `asset-not-given` failure.
struct AssetNotGiven {
  std::string item;  // the text naming the item, as the caller gave it
  AssetName name;
};

// For each referenced name, in order: the first given payload of that name,
// else the first the item holds, copied whole.
std::expected<std::vector<AssetPayload>, AssetNotGiven> referenced_asset_records(
    const std::vector<AssetName>& referenced, const std::vector<AssetPayload>& given,
    const std::vector<AssetPayload>& held, std::string_view item);

// The payloads unchanged and in order, except that a payload whose name the
// uploads record with the same sha256 loses its bytes.
std::vector<AssetPayload> drop_recorded_asset_bytes(std::vector<AssetPayload> payloads,
                                                    const std::optional<AssetUploads>& uploads);

platform::json_schema::TypeDef asset_name_schema();
platform::json_schema::TypeDef asset_content_type_schema();
// The accepted form (`path` may be left out) and the written form.
platform::json_schema::TypeDef asset_schema();
platform::json_schema::TypeDef asset_written_schema();
platform::json_schema::TypeDef asset_payload_schema();
platform::json_schema::TypeDef asset_upload_schema();
platform::json_schema::TypeDef asset_uploads_schema();
platform::json_schema::TypeDef asset_write_schema();
platform::json_schema::TypeDef assets_written_schema();

}  // namespace veltrax::api
