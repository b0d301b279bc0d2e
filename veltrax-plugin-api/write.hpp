// The member writers shared by the records written straight as compact JSON
// text in their declared member order: cache entries, the records of a page
// token and the plug-in protocol's request line.
//
// Each appends one member (name and value) to the object a `JsonWriter` has
// open. What a writer writes for an absent value is its own rule (`null` for
// most); a record that leaves a member out when absent does not call it.
// Value trees are written as they are held, so their objects list members in
// ascending name order, not in the order they were set.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/json_write.hpp"
#include "veltrax-plugin-api/asset_json.hpp"
#include "veltrax-plugin-api/comment_json.hpp"
#include "veltrax-plugin-api/id.hpp"
#include "veltrax-plugin-api/query.hpp"
#include "veltrax-plugin-api/work_json.hpp"

namespace veltrax::api {

using platform::JsonWriter;

void write_count_member(JsonWriter& w, std::string_view name, std::uint32_t count);
void write_id_member(JsonWriter& w, std::string_view name, const NativeId& id);
void write_source_member(JsonWriter& w, std::string_view name, const SourceName& source);
// `null` when absent.
void write_cursor_member(JsonWriter& w, std::string_view name, const std::optional<Cursor>& cursor);
void write_value_member(JsonWriter& w, std::string_view name, const nlohmann::json& value);
// `null` when absent.
void write_context_member(JsonWriter& w, std::string_view name,
                          const std::optional<nlohmann::json>& context);
// Each list `null` when absent and `[]` when empty.
void write_comments_member(JsonWriter& w, std::string_view name,
                           const std::optional<std::vector<Comment>>& comments);
void write_assets_member(JsonWriter& w, std::string_view name,
                         const std::optional<std::vector<Asset>>& assets);
void write_edges_member(JsonWriter& w, std::string_view name,
                        const std::optional<std::vector<DependencyEdge>>& edges);
// `null` when absent.
void write_origin_member(JsonWriter& w, std::string_view name,
                         const std::optional<CommentOrigin>& origin);
void write_asset_name_member(JsonWriter& w, std::string_view name, const AssetName& asset);
void write_content_type_member(JsonWriter& w, std::string_view name, AssetContentType type);

}  // namespace veltrax::api
