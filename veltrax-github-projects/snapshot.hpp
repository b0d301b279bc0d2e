// The board field snapshot the guarded board setups stand on: the guarded
// single-select fields with their complete option lists, and the option every
// board item holds in each of them, read in one paged pass. Taken before a
// field's options are replaced and again after, so that anything else that
// moved shows in the comparison.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "veltrax-github-projects/reports.hpp"
#include "veltrax-plugin-api/error.hpp"

namespace veltrax::github {

struct GitHubProjectsSource;

// The option an item holds in one field.
struct AssignedOption {
  std::string id;
  std::string name;

  friend bool operator==(const AssignedOption&, const AssignedOption&) = default;
};

struct SnapshotField {
  std::string id;
  std::vector<StatusOption> options;  // in board order

  friend bool operator==(const SnapshotField&, const SnapshotField&) = default;
};

struct SnapshotItem {
  std::string id;
  std::map<BoardField, AssignedOption> values;  // a field the item holds nothing in is absent

  friend bool operator==(const SnapshotItem&, const SnapshotItem&) = default;
};

struct FieldSnapshot {
  std::string board_id;
  // Only the guarded fields the board has as single-select fields.
  std::map<BoardField, SnapshotField> fields;
  std::vector<SnapshotItem> items;  // in board order
};

struct AssignmentRow {
  std::string item_id;
  std::optional<AssignedOption> option;

  friend bool operator==(const AssignmentRow&, const AssignmentRow&) = default;
};

struct StatusOptionsSnapshot {
  std::string board_id;
  std::string field_id;
  std::vector<StatusOption> options;
  std::vector<AssignmentRow> assignments;
};

// Pages the board 100 items a request under the cursor guard; the fields
// and board id of later pages are checked, not kept.
std::expected<FieldSnapshot, api::SourceError> snapshot_status_options(
    GitHubProjectsSource& source, std::span<const BoardField> guarded);

// Each option node's id, name, colour word and description (absent or null
// is empty), in order; `malformed` for the first that does not read.
std::expected<std::vector<StatusOption>, api::SourceError> read_single_select_options(
    const nlohmann::json& nodes);

std::vector<AssignmentRow> assignment_rows(const FieldSnapshot& snapshot, BoardField field);

// The rows as the recovery messages show them: each `item_id` and, when the
// item held a value, `option` with its `id` and `name`.
nlohmann::json assignment_rows_value(const std::vector<AssignmentRow>& rows);

// What a guarded Status option update fails with when the board moved:
// refused, quoting the pre-write assignments; malformed when those cannot
// be rendered (a text that is not UTF-8, say).
api::SourceError status_options_moved_error(const std::vector<AssignmentRow>& assignments);

// The snapshot of the Status field alone; refused "source {} board has no
// Status field" when the board has no single-select Status field.
std::expected<StatusOptionsSnapshot, api::SourceError> status_options_snapshot(
    GitHubProjectsSource& source);

}  // namespace veltrax::github
