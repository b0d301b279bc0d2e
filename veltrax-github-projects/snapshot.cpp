/*
 * Reads a board page by page into one snapshot of the guarded single-select fields and the options
 * its items hold, then flattens it into rows for one field. Data runs from the checked request
 * through the field and item readers into the snapshot, and a narrower call keeps Status alone. A
 * nested list that was cut short, a repeated guarded field or value, or an id or name that fails
 * validation ends the read with an error, so a caller gets a whole snapshot or none. The row
 * functions also supply the text quoted when a guarded update finds that the board moved.
 */
#include "veltrax-github-projects/snapshot.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "veltrax-github-projects/board_item.hpp"
#include "veltrax-github-projects/fields.hpp"
#include "veltrax-github-projects/mappings.hpp"
#include "veltrax-github-projects/operations.hpp"
#include "veltrax-github-projects/source.hpp"
#include "veltrax-plugin-api/json_read.hpp"

namespace veltrax::github {

namespace {

using api::SourceError;

// Serves both as the page size for items and as the limit for the lists nested in a page. Only
// items are paged: a nested list that reports more entries than fit in its one page fails the
// read.
constexpr std::uint64_t kSnapshotPageSize = 100;

// Answering std::unexpected rather than a full result lets the readers below return it directly,
// whatever their value type is.
std::unexpected<SourceError> snapshot_malformed(std::string text) {
  return std::unexpected(SourceError::malformed(std::move(text)));
}

// The guarded field a name stands for, exactly as spelled.
std::optional<BoardField> guarded_field_named(const nlohmann::json* name,
                                              std::span<const BoardField> guarded) {
  // A missing or non-string name matches nothing, so callers pass over such a node instead of
  // failing on it.
  if (name == nullptr || !name->is_string()) return std::nullopt;
  for (const BoardField field : guarded) {
    if (name->get_ref<const std::string&>() == word(field)) return field;
  }
  return std::nullopt;
}

// `hasNextPage` of a nested connection is exactly false.
bool snapshot_connection_complete(const nlohmann::json& connection) {
  const nlohmann::json* more = json_at(connection, "/pageInfo/hasNextPage");
  // A missing or non-boolean flag counts as incomplete, just as true does, so a shortened list
  // can't pass for a whole one.
  return more != nullptr && more->is_boolean() && !more->get<bool>();
}

// A guarded field that the board lacks is simply absent from the map. Whether that is an error is
// left to the caller, as status_options_snapshot shows.
std::expected<std::map<BoardField, SnapshotField>, SourceError> read_snapshot_fields(
    const nlohmann::json& board, std::span<const BoardField> guarded) {
  const nlohmann::json* fields = json_at(board, "/fields");
  if (fields == nullptr || !snapshot_connection_complete(*fields)) {
    return snapshot_malformed(
        "GitHub project fields is incomplete or has malformed pageInfo.hasNextPage");
  }
  const nlohmann::json* nodes = json_at(*fields, "/nodes");
  if (nodes == nullptr || !nodes->is_array()) {
    return snapshot_malformed("GitHub project fields.nodes is not an array");
  }
  std::map<BoardField, SnapshotField> found;
  for (const nlohmann::json& node : *nodes) {
    const auto field = guarded_field_named(json_at(node, "/name"), guarded);
    // Unguarded fields are passed over before their options are looked at, so a field without
    // options does no harm here.
    if (!field) continue;
    const nlohmann::json* options = json_at(node, "/options");
    // This check can't be left to read_single_select_options, which answers an empty list for
    // anything but an array. Without it a guarded field with no readable options would look like
    // one with none defined.
    if (options == nullptr || !options->is_array()) {
      return snapshot_malformed("GitHub single-select field options is not an array");
    }
    auto read = read_single_select_options(*options);
    if (!read) return std::unexpected(std::move(read.error()));
    auto id = required_nonblank_string_field(node, "id");
    if (!id) return std::unexpected(std::move(id.error()));
    // emplace leaves an existing entry alone, so without this test a second field of the same name
    // would be dropped silently and the snapshot would describe whichever came first.
    if (found.contains(*field)) {
      return snapshot_malformed(
          fmt::format("GitHub answered two {} fields for this board", word(*field)));
    }
    found.emplace(*field, SnapshotField{std::string(*id), std::move(*read)});
  }
  return found;
}

std::expected<SnapshotItem, SourceError> read_snapshot_item(const nlohmann::json& node,
                                                            std::span<const BoardField> guarded) {
  const nlohmann::json* values = json_at(node, "/fieldValues");
  if (values == nullptr) return snapshot_malformed("GitHub project item is missing fieldValues");
  // An item whose values were cut short might hold a guarded option beyond the cut. Reading it
  // anyway would record that item as holding nothing.
  if (!snapshot_connection_complete(*values)) {
    return snapshot_malformed(
        "GitHub project item fieldValues is incomplete or has malformed pageInfo.hasNextPage");
  }
  const nlohmann::json* nodes = json_at(*values, "/nodes");
  if (nodes == nullptr || !nodes->is_array()) {
    return snapshot_malformed("GitHub project item fieldValues.nodes is not an array");
  }
  auto id = required_nonblank_string_field(node, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  SnapshotItem item{std::string(*id), {}};
  for (const nlohmann::json& value : *nodes) {
    // A value names its field one level down, under field. Values with no such name, or of an
    // unguarded field, are skipped before their option is read.
    const auto field = guarded_field_named(json_at(value, "/field/name"), guarded);
    if (!field) continue;
    auto option_id = required_string_field(value, "optionId");
    if (!option_id) return std::unexpected(std::move(option_id.error()));
    // The id passes the same validation as the ids in the field's option list, so both sides of a
    // later comparison follow one rule.
    auto checked_id = validate_status_option_id(std::string(*option_id));
    if (!checked_id) return snapshot_malformed(std::move(checked_id.error()));
    auto name = required_string_field(value, "name");
    if (!name) return std::unexpected(std::move(name.error()));
    if (auto checked = validate_status_option_name(std::string(*name)); !checked) {
      return snapshot_malformed(
          fmt::format("GitHub assigned {} name is invalid: {}", word(*field), checked.error()));
    }
    // An item may hold one option per guarded field. A second value is refused here because
    // emplace would otherwise keep the first without notice.
    if (item.values.contains(*field)) {
      return snapshot_malformed(
          fmt::format("GitHub answered two {} values for board item {}", word(*field), item.id));
    }
    item.values.emplace(*field, AssignedOption{checked_id->str(), std::string(*name)});
  }
  // An item with no guarded value is still returned, with an empty map, so that it gets a row
  // later.
  return item;
}

}  // namespace

std::expected<std::vector<StatusOption>, SourceError> read_single_select_options(
    const nlohmann::json& nodes) {
  std::vector<StatusOption> options;
  // Anything other than an array gives an empty list, not an error. A caller that must tell the
  // two apart checks the type first, as read_snapshot_fields does.
  if (!nodes.is_array()) return options;
  for (const nlohmann::json& node : nodes) {
    auto id = required_string_field(node, "id");
    if (!id) return std::unexpected(std::move(id.error()));
    auto checked_id = validate_status_option_id(std::string(*id));
    if (!checked_id) return snapshot_malformed(std::move(checked_id.error()));
    auto name = required_string_field(node, "name");
    if (!name) return std::unexpected(std::move(name.error()));
    auto checked_name = validate_status_option_name(std::string(*name));
    if (!checked_name) {
      return snapshot_malformed(
          fmt::format("GitHub single-select option name is invalid: {}", checked_name.error()));
    }
    const nlohmann::json* color_value = json_at(node, "/color");
    // An absent colour is handed on as JSON null, so one reader judges both a missing and a null
    // colour and words the error.
    auto color = api::read_value<api::StatusOptionColor>(color_value == nullptr ? nlohmann::json()
                                                                                : *color_value);
    if (!color) {
      return snapshot_malformed(
          fmt::format("GitHub single-select option color is invalid: {}", color.error().message));
    }
    auto description = optional_string_field(node, "description");
    if (!description) return std::unexpected(std::move(description.error()));
    options.push_back(StatusOption{std::move(*checked_id), std::move(*checked_name), *color,
                                   std::string(description->value_or(""))});
  }
  return options;
}

// Each turn of the loop sends one request and appends that page's items. With 250 items on full
// pages it sends three: the first with a null cursor, the next two with the cursor of the page
// before, adding 100, 100 and 50 items. An error on a later page discards what was gathered so
// far.
std::expected<FieldSnapshot, SourceError> snapshot_status_options(
    GitHubProjectsSource& source, std::span<const BoardField> guarded) {
  FieldSnapshot snapshot;
  CursorWalk walk(operation_phrase(SNAPSHOT_STATUS_OPTIONS));
  std::optional<std::string> after;
  for (bool first_page = true;; first_page = false) {
    // The walk is asked before each request, so a refusal ends the snapshot without sending
    // another one.
    if (auto admitted = walk.admit(after); !admitted) {
      return std::unexpected(std::move(admitted.error()));
    }
    const nlohmann::json variables = {
        {"owner", source.owner},
        {"number", source.project_number},
        {"first", kSnapshotPageSize},
        {"after", after ? nlohmann::json(*after) : nlohmann::json()},
        {"nestedFirst", kSnapshotPageSize},
    };
    auto data = send_checked_request(source, SNAPSHOT_STATUS_OPTIONS, variables);
    if (!data) return std::unexpected(std::move(data.error()));
    const nlohmann::json* board = json_at(*data, "/owner/projectV2");
    // A board that is null or absent is reported as refused, not malformed: the answer was
    // readable, but this credential or these settings reach no board.
    if (board == nullptr || !board->is_object()) {
      return std::unexpected(SourceError::refused(
          fmt::format("source {} has no accessible GitHub Projects board", source.name)));
    }
    auto fields = read_snapshot_fields(*board, guarded);
    if (!fields) return std::unexpected(std::move(fields.error()));
    auto board_id = required_nonblank_string_field(*board, "id");
    if (!board_id) return std::unexpected(std::move(board_id.error()));
    // The readers above run on later pages too, so a malformed field list there still fails the
    // snapshot, while the first page's fields and id are the ones kept.
    if (first_page) {
      snapshot.board_id = std::string(*board_id);
      snapshot.fields = std::move(*fields);
    }
    const nlohmann::json* nodes = json_at(*board, "/items/nodes");
    if (nodes == nullptr || !nodes->is_array()) {
      return snapshot_malformed("GitHub project items.nodes is not an array");
    }
    for (const nlohmann::json& node : *nodes) {
      auto item = read_snapshot_item(node, guarded);
      if (!item) return std::unexpected(std::move(item.error()));
      snapshot.items.push_back(std::move(*item));
    }
    const nlohmann::json* more = json_at(*board, "/items/pageInfo/hasNextPage");
    // Unlike the nested lists, true is a valid answer here and leads to another request. A missing
    // flag must fail, since taking it for false would end the walk early.
    if (more == nullptr || !more->is_boolean()) {
      return snapshot_malformed("GitHub project items.pageInfo.hasNextPage is not a boolean");
    }
    // The one successful way out of the loop: the last page has been read in full.
    if (!more->get<bool>()) return snapshot;
    // The pointer can be used without a null check, because hasNextPage was just found beneath
    // this same path.
    const nlohmann::json* page = json_at(*board, "/items/pageInfo");
    auto cursor = required_nonblank_string_field(*page, "endCursor");
    if (!cursor) return std::unexpected(std::move(cursor.error()));
    // Compared with the cursor that fetched this page, which is empty on the first. A cursor that
    // stands still would fetch the same items again.
    if (auto advanced = check_cursor_advanced(after, *cursor); !advanced) {
      return std::unexpected(std::move(advanced.error()));
    }
    after = std::string(*cursor);
  }
}

std::vector<AssignmentRow> assignment_rows(const FieldSnapshot& snapshot, BoardField field) {
  std::vector<AssignmentRow> rows;
  rows.reserve(snapshot.items.size());
  for (const SnapshotItem& item : snapshot.items) {
    const auto held = item.values.find(field);
    // An item that holds nothing in the field still gets a row, with an empty option. Comparing
    // rows from before and after therefore shows a cleared assignment as well as a changed one.
    rows.push_back(AssignmentRow{
        item.id, held == item.values.end() ? std::nullopt : std::optional(held->second)});
  }
  return rows;
}

nlohmann::json assignment_rows_value(const std::vector<AssignmentRow>& rows) {
  // Starts as an explicit array so that no rows render as an empty list; a default JSON value
  // would render as null.
  nlohmann::json value = nlohmann::json::array();
  for (const AssignmentRow& row : rows) {
    nlohmann::json entry = {{"item_id", row.item_id}};
    if (row.option) entry["option"] = {{"id", row.option->id}, {"name", row.option->name}};
    value.push_back(std::move(entry));
  }
  return value;
}

SourceError status_options_moved_error(const std::vector<AssignmentRow>& assignments) {
  std::string rendered;
  try {
    // dump throws on text that is not valid UTF-8. Catching it here keeps the function's promise
    // to answer with an error value.
    rendered = assignment_rows_value(assignments).dump(2);
  } catch (const nlohmann::json::exception& error) {
    return SourceError::malformed(
        fmt::format("cannot render pre-write Status recovery snapshot: {}", error.what()));
  }
  return SourceError::refused(
      fmt::format("GitHub changed a pre-existing Status option id, name, color or description, or "
                  "an item assignment after the guarded update; the pre-write item assignment "
                  "snapshot is:\n{}",
                  rendered));
}

std::expected<StatusOptionsSnapshot, SourceError> status_options_snapshot(
    GitHubProjectsSource& source) {
  constexpr BoardField kStatusOnly[] = {BoardField::status};
  auto snapshot = snapshot_status_options(source, kStatusOnly);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  const auto status = snapshot->fields.find(BoardField::status);
  // The general snapshot tolerates a missing guarded field, but this caller can do nothing without
  // Status, so the absence becomes an error here.
  if (status == snapshot->fields.end()) return std::unexpected(no_status_field_error(source.name));
  return StatusOptionsSnapshot{snapshot->board_id, status->second.id, status->second.options,
                               assignment_rows(*snapshot, BoardField::status)};
}

}  // namespace veltrax::github
