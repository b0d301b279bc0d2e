// The team context of a Linear source: the configured team's id, the
// workspace's organization id, the team's workflow states and the
// workspace's project statuses, read from the team lookup's answer; finding
// a status by name, and adding a state or status created later. And the
// lookups every write needs first: the context, fetched once per source and
// refreshed once for a mapped name it lacks, the state or status a category
// maps to, and label names turned into ids.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "veltrax-plugin-api/error.hpp"
#include "veltrax-plugin-api/id.hpp"
#include "veltrax-plugin-api/status_mapping.hpp"

namespace veltrax::api {
struct Label;
}

namespace veltrax::linear {

class LinearSource;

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

// A team context, and whether this call fetched it from Linear.
struct LoadedTeamContext {
  std::shared_ptr<const TeamContext> context;
  bool fetched_now = false;
};

// The cached context, or (always, with `refresh`) one fetched with one team
// lookup and cached in place of whatever was. The source's lock is never
// held across the request.
SourceResult<LoadedTeamContext> load_team_context(const LinearSource& source, bool refresh);
// Success for a source without a team, or whose team resolves: the cached
// context, else one team lookup. A team Linear does not have refuses with
// that lookup's text, the one an empty listing gives, and the refusal is
// kept until the command ends, so the command asks once. Every request but
// the team lookup and the health probe asks this first, so such a source
// reads and writes nothing.
SourceResult<void> require_configured_team(const LinearSource& source);
// The configured team's id.
SourceResult<std::string> team_id(LinearSource& source);

// The workflow state (task) or project status (project) a category maps to.
struct ResolvedStatus {
  std::string id;
  api::StatusName name;
};
// A name missing from a cached context is looked for once more in a fresh
// one; one missing from a fresh context is refused.
SourceResult<ResolvedStatus> resolve_status_id(LinearSource& source, api::ItemKind kind,
                                               api::StatusCategory category);
// The id of each label, by name (issue labels for a task, project labels for
// a project), one request per label in order; the first failure ends it.
SourceResult<std::vector<std::string>> resolve_label_ids(LinearSource& source, api::ItemKind kind,
                                                         const std::vector<api::Label>& labels);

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
