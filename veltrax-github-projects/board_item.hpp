// The board item record: how an answer node of a board item, or of an issue
// carrying its board memberships, becomes one `Resolved`, and the small
// operations later steps run on a held record.
//
// A membership is this board's only when its project's number is the
// configured `project_number` and its owner's login is the configured
// `owner` (ASCII case ignored): every owner may have a project of that
// number, and an issue may sit on several owners' boards.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "veltrax-github-projects/config.hpp"
#include "veltrax-github-projects/mappings.hpp"
#include "veltrax-github-projects/records.hpp"
#include "veltrax-plugin-api/error.hpp"
#include "veltrax-plugin-api/id.hpp"
#include "veltrax-plugin-api/query.hpp"

namespace veltrax::github {

struct GitHubProjectsSource;
struct BoardView;

// The value at a JSON pointer (such as "/project/number"), or null when any
// step of it is missing.
const nlohmann::json* json_at(const nlohmann::json& value, std::string_view pointer);

// The unsigned integer at a JSON pointer, or none.
std::optional<std::uint64_t> unsigned_integer_at(const nlohmann::json& value,
                                                 std::string_view pointer);

// The first of `memberships` that belongs to this board; null when none does.
const nlohmann::json* find_board_membership(const nlohmann::json& memberships,
                                            std::string_view owner, std::uint32_t project_number);

// "github.com/" and GitHub's `nameWithOwner`, as a normalised origin.
std::expected<api::Repository, std::string> repository_name_with_owner(
    std::string_view name_with_owner);

// The record of a board item node (`id`, `updatedAt`, `project`,
// `fieldValues`, `content`), stored in the resolved item records; none for
// content this source does not handle (null, a pull request).
std::expected<std::optional<Resolved>, api::SourceError> read_board_item(
    GitHubProjectsSource& source, const nlohmann::json& item);

// The record of an issue node through its membership of this board, asking
// GitHub for further pages of memberships when the node's first page holds
// none of this board; none for a node that is no issue or not on the board.
std::expected<std::optional<Resolved>, api::SourceError> read_item_memberships(
    GitHubProjectsSource& source, const nlohmann::json& node);

// The kind of an issue another one is blocked by; `refused` for a document.
std::expected<api::ItemKind, api::SourceError> read_related_issue(const nlohmann::json& node);

// The status an item reads as, from its Status option and issue state.
api::Status issue_state_status(const StatusTargets& targets,
                               const std::optional<std::string>& option, bool closed,
                               const std::optional<std::string>& state_reason);

// The `stateInput` an issue write sends for a target: null, OPEN, or CLOSED
// with its reason.
nlohmann::json issue_state_input(const std::optional<StatusTarget>& target);

struct StatusFieldValue {
  std::optional<std::string> option;
  bool closed = false;
  std::optional<std::string> state_reason;

  friend bool operator==(const StatusFieldValue&, const StatusFieldValue&) = default;
};

std::expected<StatusFieldValue, api::SourceError> read_status_field_value(
    const nlohmann::json& field_values, const nlohmann::json& content);

std::expected<HeldPriority, api::SourceError> read_held_priority(
    const GitHubProjectsSource& source, const nlohmann::json& field_values);

std::expected<std::map<std::string, std::string>, api::SourceError> read_projected_fields(
    std::span<const MetadataFieldConfig> metadata_fields, const nlohmann::json& field_values);

// This board's `fields` as an issue answer carried them, when it did.
std::expected<std::optional<nlohmann::json>, api::SourceError> read_carried_board_fields(
    const nlohmann::json& content, const std::optional<std::string>& board_id);

// The variables of the batch reads: 24 ids, padded with the last one (all
// null for none); a page request's limit (at most 100) and the comments.
nlohmann::json batch_read_variables(std::span<const std::string> ids,
                                    const std::optional<api::PageRequest>& page);

// A delivery list of the slot, as task references of the item.
std::expected<std::vector<api::TaskRef>, api::SourceError> metadata_value_for_key(
    const api::Metadata& metadata, std::string_view key, const std::string& item_id,
    const GitHubProjectsSource& source);

// Small operations on a held record.
std::optional<std::string> board_project_id(const Resolved& record);
struct BoardHandles {
  std::string board_id;
  nlohmann::json board_fields;
};
std::optional<BoardHandles> board_handles(const Resolved& record);
bool has_field_named(const Resolved& record, std::string_view name);
std::optional<std::string> option_to_write(const std::optional<std::string>& asked,
                                           const Resolved* record);
HeldPriority priority_to_write(const Resolved* record, HeldPriority fallback);
struct HeldDependencies {
  std::vector<nlohmann::json> blocked_by;
  std::optional<std::string> raw_body;
};
std::optional<HeldDependencies> held_dependencies(const Resolved* record);
bool same_option_name(const std::optional<std::string>& a, const std::optional<std::string>& b);

// The board's field table: the board snapshot's (its view's lock held by
// the caller), else the board-fields view's; none when neither holds one.
std::optional<nlohmann::json> board_field_table(const std::optional<BoardView>& board,
                                                GitHubProjectsSource& source);

}  // namespace veltrax::github
