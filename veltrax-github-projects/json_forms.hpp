// The JSON texts a GitHub Projects source writes of its own: the canonical
// JSON of an item's metadata (and its reader), a list of strings quoted in a
// message, the pre-write field recovery snapshot, and the two lookups the
// answer readers share.
//
// Canonical JSON is the compact text of a value tree: a tree holds the
// members of every object in byte order of their names, and the writer's
// string and number forms are the canonical ones.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "veltrax-github-projects/reports.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::github {

struct Resolved;

// Compact, members in byte order at every depth, no final line feed.
std::string render_canonical_metadata(const api::Metadata& metadata);

// One JSON object, white space allowed around it and between its tokens, in
// any member order; a later repeated name wins. Otherwise the JSON reader's
// description of the fault.
std::expected<api::Metadata, std::string> read_metadata_map(std::string_view text);

// `["a","b"]`: compact, escaped like every JSON text of the source.
std::string write_string_list(const std::vector<std::string>& values);

// The option an item held before a guarded field write.
struct HeldOption {
  std::string id;
  std::string name;
};

struct PreWriteAssignment {
  BoardField field = BoardField::status;
  std::string item_id;
  std::optional<HeldOption> option;  // none when the item held no option
};

// A JSON object keyed by the names of `fields` (in byte order, so `Priority`
// before `Status`), each holding that field's assignments in list order;
// two-space indentation, no final line feed.
std::string write_field_recovery_snapshot(std::span<const BoardField> fields,
                                          std::span<const PreWriteAssignment> assignments);

// The next node whose `name` member is a string equal to `name`, ASCII
// letters compared without case; `nodes` is left after it (empty when none).
const nlohmann::json* find_node_named(std::span<const nlohmann::json>& nodes,
                                      std::string_view name);

// The next record whose `id` equals `id` byte for byte; `records` is left
// after it (empty when none).
const Resolved* find_named(std::span<const Resolved>& records, std::string_view id);

}  // namespace veltrax::github
