/*
 * Turns the answer of one team lookup into a TeamContext and uses it to find the ids that writes
 * need. parse_team_context checks the raw JSON and builds the context; load_team_context decides
 * between the cached context, a kept refusal and a new request, and stores what it fetched in the
 * source. team_id and resolve_status_id go through load_team_context, while resolve_label_ids
 * sends its own request per distinct name and leaves the context alone. Errors travel as values:
 * each step returns at the first failure, so a half-built context is never cached.
 */
#include "veltrax-linear/team.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/ascii.hpp"
#include "platform/quoted.hpp"
#include "veltrax-linear/documents.hpp"
#include "veltrax-linear/fields.hpp"
#include "veltrax-linear/source.hpp"
#include "veltrax-linear/transport.hpp"

namespace veltrax::linear {

namespace {

using api::SourceError;

// "/teams/nodes/0" as "teams.nodes.0".
std::string dotted_path(std::string_view pointer) {
  // One leading slash is dropped, so the text does not start with a dot; a pointer without it
  // passes through with just its inner slashes replaced.
  std::string text(pointer.starts_with('/') ? pointer.substr(1) : pointer);
  std::ranges::replace(text, '/', '.');
  return text;
}

// The result points into data and is valid only as long as data is. The contains check comes first
// because at() throws for a pointer that leads nowhere. A JSON null at the pointer gives a
// non-null result, so callers test the type as well. The pointer text must be empty or begin with
// a slash, or building the json_pointer throws.
const nlohmann::json* value_at(const nlohmann::json& data, std::string_view pointer) {
  const nlohmann::json::json_pointer path{std::string(pointer)};
  if (!data.contains(path)) return nullptr;
  return &data.at(path);
}

// Reads a hasNextPage flag. A list cut off after its first page would make a later lookup by name
// report an existing status as absent, so true is refused here.
SourceResult<void> check_single_page(const nlohmann::json& data, std::string_view pointer,
                                     std::string_view source_name, std::string_view what) {
  const nlohmann::json* more = value_at(data, pointer);
  // A flag that is absent, null or of another type counts as missing; it is not read as "no more
  // pages".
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

// An empty array is a success. The pointer returned borrows from data, which must outlive it.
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

// The maximum starts at 0.0, so an empty list, or one with only negative positions, gives 0.0;
// positions -5, 2.5 and 1 give 2.5. The first node without a readable position ends the scan with
// its error.
SourceResult<double> highest_status_position(const nlohmann::json& nodes) {
  double highest = 0.0;
  for (const nlohmann::json& node : nodes) {
    auto position = read_position(node);
    if (!position) return std::unexpected(std::move(position.error()));
    highest = std::max(highest, *position);
  }
  return highest;
}

// The fields are read in the order id, name, type, and the first bad one decides the error. The
// node gets its own strings, so it can outlive the JSON it came from.
SourceResult<StatusNode> parse_status_node(const nlohmann::json& node) {
  auto id = required_backend_id(node, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto name_text = required_string(node, "name");
  if (!name_text) return std::unexpected(std::move(name_text.error()));
  // A string that is present can still be rejected by StatusName; that is reported as a malformed
  // answer, with the reason StatusName gave.
  auto name = api::StatusName::create(std::string(*name_text));
  if (!name) {
    return std::unexpected(SourceError::malformed(
        fmt::format("Linear answered a status name this source cannot hold: {}", name.error())));
  }
  auto type = required_string(node, "type");
  if (!type) return std::unexpected(std::move(type.error()));
  return StatusNode{std::string(*id), std::move(*name), std::string(*type)};
}

// The number of matching teams is checked before anything else is read, because the later pointers
// go through /teams/nodes/0 and mean the configured team only when there is exactly one.
SourceResult<TeamContext> parse_team_context(const nlohmann::json& data,
                                             std::string_view source_name, std::string_view team) {
  const nlohmann::json* teams = value_at(data, "/teams/nodes");
  if (teams == nullptr || !teams->is_array()) {
    return std::unexpected(SourceError::malformed("missing teams.nodes"));
  }
  // Zero matches and several are refused alike, with the count in the message.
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

  // An organization that is absent or null leaves organization_id empty, but one that is present
  // without a usable id fails the whole parse.
  if (data.is_object()) {
    const auto organization = data.find("organization");
    if (organization != data.end() && !organization->is_null()) {
      auto id = required_backend_id(*organization, "id");
      if (!id) return std::unexpected(std::move(id.error()));
      context.organization_id = std::string(*id);
    }
  }

  // Both page checks run before either list is read, so an incomplete list is refused before any
  // of its nodes is parsed.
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
  // Each result holds a pointer into data, hence the double dereference in the loops below.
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
  // Positions take a second pass over the same nodes because StatusNode does not hold one.
  auto highest = highest_status_position(**statuses);
  if (!highest) return std::unexpected(std::move(highest.error()));
  context.highest_project_status_position = *highest;
  return context;
}

// Has three outcomes: a node, a null pointer as a success when nothing matches, and a refusal when
// several match. The node belongs to context, so the pointer holds only while that context lives
// and its lists are not changed.
SourceResult<const StatusNode*> find_status_by_name(const TeamContext& context, StatusList list,
                                                    std::string_view name,
                                                    std::string_view source_name) {
  const auto& nodes =
      list == StatusList::workflow_states ? context.workflow_states : context.project_statuses;
  std::vector<const StatusNode*> matches;
  for (const StatusNode& node : nodes) {
    if (platform::equals_ignoring_ascii_case(node.name.str(), name)) matches.push_back(&node);
  }
  // Absence is left to the caller to judge; resolve_status_id uses it to decide on a refresh.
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

// Keeps the lists and the highest position in step without a new lookup. Appending may move the
// list's elements, so pointers taken earlier from find_status_by_name must not be used afterwards.
void push_status_node(TeamContext& context, const CreatedStatus& created) {
  if (const auto* state = std::get_if<StatusNode>(&created)) {
    context.workflow_states.push_back(*state);
    return;
  }
  const auto& status = std::get<CreatedProjectStatus>(created);
  context.project_statuses.push_back(status.node);
  // The maximum only grows: with 3 as the highest, a status created at 5 raises it to 5 and one
  // created at 2 leaves it.
  if (status.position > context.highest_project_status_position) {
    context.highest_project_status_position = status.position;
  }
}

// Without refresh, a cached context wins over a kept refusal, and either one saves the request.
// With refresh both are passed over; if that request or its parsing fails, store_team_context is
// not reached.
SourceResult<LoadedTeamContext> load_team_context(const LinearSource& source, bool refresh) {
  if (!refresh) {
    if (auto cached = source.cached_team_context()) return LoadedTeamContext{cached, false};
    if (auto refusal = source.team_refusal()) return std::unexpected(std::move(*refusal));
  }
  if (!source.team()) {
    return std::unexpected(SourceError::refused(
        fmt::format("source {} needs config.team before it can write a Linear item or a status",
                    source.name())));
  }
  auto data = linear_request(source, team_context_query, {{"key", *source.team()}});
  if (!data) return std::unexpected(std::move(data.error()));
  auto context = parse_team_context(*data, source.name(), *source.team());
  if (!context) {
    // What Linear answered holds for the rest of the command; a request
    // that failed on its way (unreachable, rate limited) is asked again.
    source.keep_team_refusal(context.error());
    // The error is moved only after it has been handed to keep_team_refusal; in the other order an
    // emptied error would be kept.
    return std::unexpected(std::move(context.error()));
  }
  // The source and the caller share one const context, so a caller still holding the old one is
  // not disturbed when a refresh stores another.
  auto shared = std::make_shared<const TeamContext>(std::move(*context));
  source.store_team_context(shared);
  return LoadedTeamContext{std::move(shared), true};
}

SourceResult<void> require_configured_team(const LinearSource& source) {
  // A source without a team succeeds here, although load_team_context would refuse it; this check
  // must therefore come first.
  if (!source.team() || source.cached_team_context()) return {};
  // Taken before load_team_context looks at the cache again, so a caller that had to wait finds
  // the context or refusal its predecessor left and does not repeat the lookup.
  const auto lookup = source.lock_team_lookup();
  auto loaded = load_team_context(source, false);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return {};
}

SourceResult<std::string> team_id(LinearSource& source) {
  auto loaded = load_team_context(source, false);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return loaded->context->team_id;
}

// Maps the category to a name, then searches for that name in at most two contexts. A refusal by
// find_status_by_name for duplicates ends the search at once, without a refresh.
SourceResult<ResolvedStatus> resolve_status_id(LinearSource& source, api::ItemKind kind,
                                               api::StatusCategory category) {
  auto name = api::mapped_status_name(source.status_mapping(), category, kind);
  if (!name) {
    return std::unexpected(
        api::explain_unmapped_status(name.error(), source.name(), category, kind));
  }
  const StatusList list =
      kind == api::ItemKind::task ? StatusList::workflow_states : StatusList::project_statuses;
  auto loaded = load_team_context(source, false);
  // With a cached context that lacks the name, the first pass refreshes and the second searches
  // the new one; fetched_now is then true, so a second miss leaves the loop. If the first context
  // was already fetched by this call, one miss is enough.
  for (;;) {
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    auto found = find_status_by_name(*loaded->context, list, *name, source.name());
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found != nullptr) return ResolvedStatus{(*found)->id, (*found)->name};
    if (loaded->fetched_now) break;
    // The name may have been added in Linear since the context was cached.
    loaded = load_team_context(source, true);
  }
  // Reached only after a fresh lookup, which needs a configured team, so source.team() has a value
  // here.
  const bool task = kind == api::ItemKind::task;
  const std::string holder = task ? "team " + *source.team() : std::string("this workspace");
  const std::string_view place = task ? "workflow state" : "project status";
  return std::unexpected(SourceError::refused(fmt::format(
      "source {0} maps the {1} status {2} to the {3} {4}, which {5} does not have; next: run "
      "`veltrax sources fields {6} --apply` to create it, or point status_mapping.{2}.{1} of "
      "this source at a {7} {5} has",
      source.name(), api::word(kind), api::word(category), place, platform::quoted_form(*name),
      holder, source.name(), place)));
}

// The result can be shorter than labels, since repeats are dropped by name before the request and
// by id after it. For "Bug", "bug", "UI" two requests are sent. No labels means no request and an
// empty list.
SourceResult<std::vector<std::string>> resolve_label_ids(LinearSource& source, api::ItemKind kind,
                                                         const std::vector<api::Label>& labels) {
  const bool task = kind == api::ItemKind::task;
  const std::string_view document = task ? issue_label_by_name_query : project_label_by_name_query;
  const std::string_view root = task ? "issueLabels" : "projectLabels";
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const api::Label& label = labels[i];
    // Linear names a label ignoring case: a name already resolved is that
    // label again, sent once.
    if (std::any_of(labels.begin(), labels.begin() + static_cast<std::ptrdiff_t>(i),
                    [&](const api::Label& earlier) {
                      return platform::equals_ignoring_ascii_case(earlier.name, label.name);
                    })) {
      continue;
    }
    auto data = linear_request(source, document, {{"name", label.name}});
    if (!data) return std::unexpected(std::move(data.error()));
    // Stays null unless the answer has the expected shape; an empty nodes array is well formed and
    // becomes the "found 0 matches" refusal further down.
    const nlohmann::json* nodes = nullptr;
    if (data->is_object()) {
      const auto connection = data->find(root);
      if (connection != data->end() && connection->is_object()) {
        const auto found = connection->find("nodes");
        if (found != connection->end() && found->is_array()) nodes = &*found;
      }
    }
    if (nodes == nullptr) {
      return std::unexpected(SourceError::malformed(fmt::format("missing {}.nodes", root)));
    }
    // All ids are gathered before the count is judged, so a refusal for an ambiguous name can list
    // them.
    std::vector<std::string> matches;
    for (const nlohmann::json& node : *nodes) {
      auto id = required_backend_id(node, "id");
      if (!id) return std::unexpected(std::move(id.error()));
      matches.emplace_back(*id);
    }
    const std::string what = "label " + platform::quoted_form(label.name);
    if (matches.empty()) {
      return std::unexpected(SourceError::refused(
          fmt::format("source {} cannot resolve {}: found 0 matches", source.name(), what)));
    }
    if (matches.size() > 1) {
      std::string listed;
      for (const std::string& id : matches) {
        if (!listed.empty()) listed += ", ";
        listed += "\"" + id + "\"";
      }
      return std::unexpected(SourceError::refused(
          fmt::format("source {} cannot resolve {}: found {} matches with ids [{}]", source.name(),
                      what, matches.size(), listed)));
    }
    // Names that differ in more than ASCII case, such as "É" and "é", are each asked for; should
    // both answers carry one id, it is still sent once.
    if (std::find(ids.begin(), ids.end(), matches.front()) == ids.end()) {
      ids.push_back(std::move(matches.front()));
    }
  }
  return ids;
}

}  // namespace veltrax::linear
