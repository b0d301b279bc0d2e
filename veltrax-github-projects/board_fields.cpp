/*
 * Finds the board's id and field list in the source's views or by one request, then looks up or
 * infers single fields in that JSON. A fresh answer goes through read_board_fields, which checks
 * the board's id and fills the view that a later call of board_fields finds. read_project_fields
 * searches a list of fields by name, while infer_board_field needs no board read at all, just one
 * field value of an item.
 */
#include "veltrax-github-projects/board_fields.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "veltrax-github-projects/fields.hpp"
#include "veltrax-github-projects/operations.hpp"
#include "veltrax-github-projects/source.hpp"

namespace veltrax::github {

std::expected<BoardFields, api::SourceError> board_fields(GitHubProjectsSource& source) {
  {
    auto board = source.views.board.lock();
    if (!board) return std::unexpected(std::move(board.error()));
    if (const auto& held = **board) {
      // An id from the board view is checked here, while the board-fields view is filled by
      // read_board_fields after its own check of the id.
      auto id = require_node_id(held->id);
      if (!id) return std::unexpected(std::move(id.error()));
      return BoardFields{held->id, held->fields};
    }
  }
  {
    // The block ends this lock before the request goes out. read_board_fields locks the same view
    // to store the answer, so a lock still held here would be taken twice on one path.
    auto view = source.views.board_fields.lock();
    if (!view) return std::unexpected(std::move(view.error()));
    if (const auto& held = **view) return *held;
  }
  const nlohmann::json variables{{"owner", source.owner},
                                 {"number", source.project_number},
                                 {"nestedFirst", NESTED_PAGE_SIZE}};
  auto answer = send_checked_request(source, READ_BOARD_FIELDS, variables);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return read_board_fields(source, *answer);
}

std::expected<BoardFields, api::SourceError> read_board_fields(GitHubProjectsSource& source,
                                                               const nlohmann::json& answer) {
  const nlohmann::json* project = nullptr;
  if (answer.is_object()) {
    const auto owner = answer.find("boardFields");
    if (owner != answer.end() && owner->is_object()) {
      const auto found = owner->find("projectV2");
      if (found != owner->end() && !found->is_null()) project = &*found;
    }
  }
  if (project == nullptr) {
    return std::unexpected(api::SourceError::refused(
        fmt::format("GitHub project {}/{} was not found or is not visible to the token",
                    source.owner, source.project_number)));
  }
  auto id = required_string_field(*project, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  if (auto checked = require_node_id(*id); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // A board without `fields` is kept with a null list instead of failing here. read_project_fields
  // answers such a list with an error, since null has no `nodes` array.
  BoardFields read{std::string(*id), nullptr};
  if (project->is_object()) {
    if (const auto fields = project->find("fields"); fields != project->end())
      read.fields = *fields;
  }
  // Storing comes after the id checks, so a refused or malformed answer leaves the view as it was.
  auto view = source.views.board_fields.lock();
  if (!view) return std::unexpected(std::move(view.error()));
  **view = read;
  return read;
}

std::expected<const nlohmann::json*, api::SourceError> read_project_fields(
    const nlohmann::json& fields, std::string_view name) {
  if (auto whole = require_complete_connection(fields, "project fields"); !whole) {
    return std::unexpected(std::move(whole.error()));
  }
  const auto nodes = fields.find("nodes");
  if (nodes == fields.end() || !nodes->is_array()) {
    return std::unexpected(
        api::SourceError::malformed("GitHub project fields.nodes is not an array"));
  }
  for (const nlohmann::json& node : *nodes) {
    if (!node.is_object()) continue;
    const auto field_name = node.find("name");
    if (field_name != node.end() && field_name->is_string() &&
        field_name->get_ref<const std::string&>() == name) {
      return &node;
    }
  }
  // Null means that the complete list has no such field, which callers must keep apart from the
  // errors above.
  return nullptr;
}

std::optional<nlohmann::json> infer_board_field(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto field = value.find("field");
  if (field == value.end() || !field->is_object()) return std::nullopt;
  const auto id = field->find("id");
  if (id == field->end() || !id->is_string() || id->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  // The copy keeps the field's id and name, and the value's own member gives the type: `{"text":
  // "x", "field": {"id": "F1"}}` becomes F1 with dataType TEXT. `text` is tested first, so a value
  // with both members counts as text.
  nlohmann::json inferred = *field;
  if (value.contains("text")) {
    inferred["__typename"] = "ProjectV2Field";
    inferred["dataType"] = "TEXT";
  } else if (value.contains("name")) {
    inferred["__typename"] = "ProjectV2SingleSelectField";
  } else {
    return std::nullopt;
  }
  return inferred;
}

}  // namespace veltrax::github
