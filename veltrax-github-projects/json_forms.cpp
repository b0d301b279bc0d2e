/*
 * Converts between the source's own values and JSON text, and steps through lists of JSON nodes or
 * records by name or id. Both lookups treat the span they are given as a cursor, which they
 * shorten as they go.
 */
#include "veltrax-github-projects/json_forms.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "platform/ascii.hpp"
#include "platform/json_write.hpp"
#include "veltrax-github-projects/records.hpp"
#include "veltrax-plugin-api/json_read.hpp"

namespace veltrax::github {

std::string render_canonical_metadata(const api::Metadata& metadata) {
  // The map and every nested object already hold their members in byte order.
  return platform::to_compact(metadata);
}

std::expected<api::Metadata, std::string> read_metadata_map(std::string_view text) {
  auto metadata = api::read_text<api::Metadata>(text);
  if (!metadata) return std::unexpected(std::move(metadata.error().message));
  return std::move(*metadata);
}

std::string write_string_list(const std::vector<std::string>& values) {
  return platform::to_compact(values);
}

std::string write_field_recovery_snapshot(std::span<const BoardField> fields,
                                          std::span<const PreWriteAssignment> assignments) {
  nlohmann::json snapshot = nlohmann::json::object();
  // A field without assignments still gets an empty array, so the snapshot shows that it was
  // covered.
  for (const BoardField field : fields) {
    nlohmann::json items = nlohmann::json::array();
    for (const auto& assignment : assignments) {
      if (assignment.field != field) continue;
      nlohmann::json item{{"item_id", assignment.item_id}};
      // An item that held no option is written with `item_id` alone, with no `option` member,
      // which keeps it apart from an item left out.
      if (assignment.option) {
        item["option"] = {{"id", assignment.option->id}, {"name", assignment.option->name}};
      }
      items.push_back(std::move(item));
    }
    snapshot[std::string(word(field))] = std::move(items);
  }
  return platform::to_indented(snapshot);
}

const nlohmann::json* find_node_named(std::span<const nlohmann::json>& nodes,
                                      std::string_view name) {
  while (!nodes.empty()) {
    const nlohmann::json& node = nodes.front();
    // The cursor moves on before the node is tested, so a repeated call continues after the last
    // match and finds a second node of the same name. The returned pointer refers into the
    // caller's array.
    nodes = nodes.subspan(1);
    if (!node.is_object()) continue;
    const auto member = node.find("name");
    if (member == node.end() || !member->is_string()) continue;
    if (platform::equals_ignoring_ascii_case(member->get_ref<const std::string&>(), name)) {
      return &node;
    }
  }
  return nullptr;
}

// Works as a cursor like `find_node_named`, so calling it until it returns null visits each record
// with this id.
const Resolved* find_named(std::span<const Resolved>& records, std::string_view id) {
  while (!records.empty()) {
    const Resolved& record = records.front();
    records = records.subspan(1);
    if (record.id == id) return &record;
  }
  return nullptr;
}

}  // namespace veltrax::github
