/*
 * Each function passes one typed value to the caller's `JsonWriter` and keeps no state of its own,
 * so the order of the calls is the order of the members in the text. Most hand name and value to
 * `member` in one step; the others write the key first and then exactly one value.
 */
#include "veltrax-plugin-api/write.hpp"

#include <nlohmann/json.hpp>

namespace veltrax::api {

void write_count_member(JsonWriter& w, std::string_view name, std::uint32_t count) {
  w.member(name, count);
}

void write_id_member(JsonWriter& w, std::string_view name, const NativeId& id) {
  w.member(name, id);
}

void write_source_member(JsonWriter& w, std::string_view name, const SourceName& source) {
  w.member(name, source.str());
}

// The key goes out before the presence check, so an absent cursor still yields its member: under
// the name `next` it reads `"next":null`.
void write_cursor_member(JsonWriter& w, std::string_view name,
                         const std::optional<Cursor>& cursor) {
  w.key(name);
  if (cursor) {
    w.string(cursor->text);
  } else {
    w.null();
  }
}

void write_value_member(JsonWriter& w, std::string_view name, const nlohmann::json& value) {
  w.key(name);
  w.value(value);
}

// A context that holds a JSON null and an absent context give the same text, so the output cannot
// tell them apart.
void write_context_member(JsonWriter& w, std::string_view name,
                          const std::optional<nlohmann::json>& context) {
  w.key(name);
  if (context) {
    w.value(*context);
  } else {
    w.null();
  }
}

void write_comments_member(JsonWriter& w, std::string_view name,
                           const std::optional<std::vector<Comment>>& comments) {
  w.member(name, comments);
}

void write_assets_member(JsonWriter& w, std::string_view name,
                         const std::optional<std::vector<Asset>>& assets) {
  w.member(name, assets);
}

void write_edges_member(JsonWriter& w, std::string_view name,
                        const std::optional<std::vector<DependencyEdge>>& edges) {
  w.member(name, edges);
}

void write_origin_member(JsonWriter& w, std::string_view name,
                         const std::optional<CommentOrigin>& origin) {
  w.member(name, origin);
}

void write_asset_name_member(JsonWriter& w, std::string_view name, const AssetName& asset) {
  w.member(name, display_asset_name(asset));
}

void write_content_type_member(JsonWriter& w, std::string_view name, AssetContentType type) {
  w.member(name, word(type));
}

}  // namespace veltrax::api
