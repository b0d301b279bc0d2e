#include "veltrax-linear/team.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/ascii.hpp"
#include "platform/quoted.hpp"
#include "veltrax-linear/fields.hpp"

namespace veltrax::linear {

namespace {

using api::SourceError;

// "/teams/nodes/0" as "teams.nodes.0".
std::string dotted_path(std::string_view pointer) {
  std::string text(pointer.starts_with('/') ? pointer.substr(1) : pointer);
  std::ranges::replace(text, '/', '.');
  return text;
}

const nlohmann::json* value_at(const nlohmann::json& data, std::string_view pointer) {
  const nlohmann::json::json_pointer path{std::string(pointer)};
  if (!data.contains(path)) return nullptr;
  return &data.at(path);
}

SourceResult<void> check_single_page(const nlohmann::json& data, std::string_view pointer,
                                     std::string_view source_name, std::string_view what) {
  const nlohmann::json* more = value_at(data, pointer);
  if (more == nullptr || !more->is_boolean()) return std::unexpected(missing_boolean_at(pointer));
  if (more->get<bool>()) {
    return std::unexpected(SourceError::refused(
        fmt::format("source {} reads the {} in one page of 250, and Linear holds more; next: "
                    "archive the ones no longer used, so the rest fit one page",
                    source_name, what)));
  }
  return {};
}

}  // namespace

SourceResult<const nlohmann::json*> required_array_at(const nlohmann::json& data,
                                                      std::string_view pointer) {
  const nlohmann::json* value = value_at(data, pointer);
  if (value == nullptr || !value->is_array()) {
    return std::unexpected(SourceError::malformed(fmt::format("missing {}", dotted_path(pointer))));
  }
  return value;
}

SourceError missing_boolean_at(std::string_view pointer) {
  return SourceError::malformed(fmt::format("missing boolean {}", dotted_path(pointer)));
}

SourceResult<double> highest_status_position(const nlohmann::json& nodes) {
  double highest = 0.0;
  for (const nlohmann::json& node : nodes) {
    auto position = read_position(node);
    if (!position) return std::unexpected(std::move(position.error()));
    highest = std::max(highest, *position);
  }
  return highest;
}

SourceResult<StatusNode> parse_status_node(const nlohmann::json& node) {
  auto id = required_backend_id(node, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto name_text = required_string(node, "name");
  if (!name_text) return std::unexpected(std::move(name_text.error()));
  auto name = api::StatusName::create(std::string(*name_text));
  if (!name) {
    return std::unexpected(SourceError::malformed(
        fmt::format("Linear answered a status name this source cannot hold: {}", name.error())));
  }
  auto type = required_string(node, "type");
  if (!type) return std::unexpected(std::move(type.error()));
  return StatusNode{std::string(*id), std::move(*name), std::string(*type)};
}

SourceResult<TeamContext> parse_team_context(const nlohmann::json& data,
                                             std::string_view source_name, std::string_view team) {
  const nlohmann::json* teams = value_at(data, "/teams/nodes");
  if (teams == nullptr || !teams->is_array()) {
    return std::unexpected(SourceError::malformed("missing teams.nodes"));
  }
  if (teams->size() != 1) {
    return std::unexpected(SourceError::refused(fmt::format(
        "source {} cannot resolve the configured team {}: found {} matches; next: set team to "
        "the key of exactly one team this credential can see",
        source_name, platform::quoted_form(team), teams->size())));
  }
  TeamContext context;
  auto team_id = required_backend_id((*teams)[0], "id");
  if (!team_id) return std::unexpected(std::move(team_id.error()));
  context.team_id = std::string(*team_id);

  if (data.is_object()) {
    const auto organization = data.find("organization");
    if (organization != data.end() && !organization->is_null()) {
      auto id = required_backend_id(*organization, "id");
      if (!id) return std::unexpected(std::move(id.error()));
      context.organization_id = std::string(*id);
    }
  }

  if (auto checked = check_single_page(data, "/teams/nodes/0/states/pageInfo/hasNextPage",
                                       source_name, "workflow states of its team");
      !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (auto checked = check_single_page(data, "/projectStatuses/pageInfo/hasNextPage", source_name,
                                       "project statuses of its workspace");
      !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto statuses = required_array_at(data, "/projectStatuses/nodes");
  if (!statuses) return std::unexpected(std::move(statuses.error()));
  auto states = required_array_at(data, "/teams/nodes/0/states/nodes");
  if (!states) return std::unexpected(std::move(states.error()));

  for (const nlohmann::json& node : **states) {
    auto state = parse_status_node(node);
    if (!state) return std::unexpected(std::move(state.error()));
    context.workflow_states.push_back(std::move(*state));
  }
  for (const nlohmann::json& node : **statuses) {
    auto status = parse_status_node(node);
    if (!status) return std::unexpected(std::move(status.error()));
    context.project_statuses.push_back(std::move(*status));
  }
  auto highest = highest_status_position(**statuses);
  if (!highest) return std::unexpected(std::move(highest.error()));
  context.highest_project_status_position = *highest;
  return context;
}

SourceResult<const StatusNode*> find_status_by_name(const TeamContext& context, StatusList list,
                                                    std::string_view name,
                                                    std::string_view source_name) {
  const auto& nodes =
      list == StatusList::workflow_states ? context.workflow_states : context.project_statuses;
  std::vector<const StatusNode*> matches;
  for (const StatusNode& node : nodes) {
    if (platform::equals_ignoring_ascii_case(node.name.str(), name)) matches.push_back(&node);
  }
  if (matches.empty()) return nullptr;
  if (matches.size() == 1) return matches[0];
  std::string ids;
  for (const StatusNode* match : matches) {
    if (!ids.empty()) ids += ", ";
    ids += "\"" + match->id + "\"";
  }
  return std::unexpected(SourceError::refused(
      fmt::format("source {} cannot resolve {} {}: found {} matches with ids [{}]", source_name,
                  list == StatusList::workflow_states ? "workflow state" : "project status",
                  platform::quoted_form(name), matches.size(), ids)));
}

void push_status_node(TeamContext& context, const CreatedStatus& created) {
  if (const auto* state = std::get_if<StatusNode>(&created)) {
    context.workflow_states.push_back(*state);
    return;
  }
  const auto& status = std::get<CreatedProjectStatus>(created);
  context.project_statuses.push_back(status.node);
  if (status.position > context.highest_project_status_position) {
    context.highest_project_status_position = status.position;
  }
}

}  // namespace veltrax::linear
