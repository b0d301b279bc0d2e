// The team context of a Linear source: the configured team's id, the
// workspace's organization id, the team's workflow states and the
// workspace's project statuses, read from the team lookup's answer; finding
// a status by name, and adding a state or status created later.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "veltrax-plugin-api/error.hpp"
#include "veltrax-plugin-api/status_mapping.hpp"

namespace veltrax::linear {

template <class T>
using SourceResult = std::expected<T, api::SourceError>;

// One workflow state or project status as Linear reports it.
struct StatusNode {
  std::string id;  // never empty
  api::StatusName name;
  // Linear's type word as answered (`started`, `planned`, ...), unchecked.
  std::string type;

  friend bool operator==(const StatusNode&, const StatusNode&) = default;
};

struct TeamContext {
  std::string team_id;
  std::vector<StatusNode> workflow_states;
  std::vector<StatusNode> project_statuses;
  std::optional<std::string> organization_id;
  // The largest project-status position, never below 0.
  double highest_project_status_position = 0.0;
};

// A project status the setup created, with its position.
struct CreatedProjectStatus {
  StatusNode node;
  double position = 0.0;
};

// What the setup created: a workflow state, or a project status.
using CreatedStatus = std::variant<StatusNode, CreatedProjectStatus>;

// Which list a lookup searches.
enum class StatusList { workflow_states, project_statuses };

// One state or status node: `id`, `name` and `type`.
SourceResult<StatusNode> parse_status_node(const nlohmann::json& node);

// The team lookup's `data`, for the source `source_name` configured with
// `team`.
SourceResult<TeamContext> parse_team_context(const nlohmann::json& data,
                                             std::string_view source_name, std::string_view team);

// The node named `name` (ASCII letters without case, other bytes exactly);
// none when no node has it; refused when several do.
SourceResult<const StatusNode*> find_status_by_name(const TeamContext& context, StatusList list,
                                                    std::string_view name,
                                                    std::string_view source_name);

// Appends a created state or status.
void push_status_node(TeamContext& context, const CreatedStatus& created);

// The array at `pointer` of `data`, else malformed "missing {dotted path}".
SourceResult<const nlohmann::json*> required_array_at(const nlohmann::json& data,
                                                      std::string_view pointer);
// The malformed "missing boolean {dotted path}" of `pointer`.
api::SourceError missing_boolean_at(std::string_view pointer);
// The largest `position` of the project-status nodes, from 0.0; malformed
// "missing number field position" for a node without a number there.
SourceResult<double> highest_status_position(const nlohmann::json& nodes);

}  // namespace veltrax::linear
