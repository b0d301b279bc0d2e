/*
 * Turns task and project queries into the JSON `filter` sent to Linear, and tests items already
 * read against the same queries. Small builders each make one condition, or a list of them; the
 * two query filters start from the configured scope, append what the query asks for and hand the
 * list to `all_of_conditions`. A builder with nothing to narrow returns an empty list or no value,
 * so the caller adds nothing. The local checks are plain predicates over the query and the item,
 * and share no state with the builders.
 */
#include "veltrax-linear/filters.hpp"

#include <algorithm>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/rfc3339.hpp"
#include "veltrax-linear/fields.hpp"

namespace veltrax::linear {

namespace {

// {"labels": {quantifier: {"name": {comparison: name}}}}
nlohmann::json label_name_condition(std::string_view quantifier, std::string_view comparison,
                                    const std::string& name) {
  // Each `{key, value}` pair needs its own outer braces: nlohmann::json reads a list of
  // string-first pairs as an object, and a bare pair as a two-element array.
  return {{"labels", {{quantifier, {{"name", {{comparison, name}}}}}}}};
}

// The name an entry of the mapping gives one kind, if any.
std::optional<std::string> status_entry_name_for(const api::StatusMappingEntry& entry,
                                                 api::ItemKind kind) {
  if (!entry.names) return std::nullopt;
  // A single name serves both tasks and projects; only the per-kind form can name one kind and
  // leave the other without a name.
  if (const auto* both = std::get_if<api::StatusName>(&*entry.names)) return both->str();
  const auto& per_kind = std::get<api::StatusNamesPerKind>(*entry.names);
  const auto& name = kind == api::ItemKind::task ? per_kind.task : per_kind.project;
  if (!name) return std::nullopt;
  return name->str();
}

nlohmann::json status_name_condition(std::string_view member, std::string_view comparison,
                                     const std::string& name) {
  return {{member, {{"name", {{comparison, name}}}}}};
}

// An empty list of wanted values means no restriction, so every value passes.
template <class T>
bool filter_lists(std::span<const T> wanted, const T& value) {
  return wanted.empty() || std::ranges::find(wanted, value) != wanted.end();
}

}  // namespace

// With neither team nor project configured the list is empty. The team is matched by its key
// whatever the case, the project by its exact id.
std::vector<nlohmann::json> task_scope_conditions(const LinearConfig& config) {
  std::vector<nlohmann::json> conditions;
  if (config.team) conditions.push_back({{"team", {{"key", {{"eqIgnoreCase", *config.team}}}}}});
  if (config.project) conditions.push_back({{"project", {{"id", {{"eq", *config.project}}}}}});
  return conditions;
}

std::vector<nlohmann::json> project_scope_conditions(const LinearConfig& config) {
  std::vector<nlohmann::json> conditions;
  if (config.team) {
    // An issue is compared with one `team`, but a project has a list of accessible teams, so one
    // match among them is enough.
    conditions.push_back(
        {{"accessibleTeams", {{"some", {{"key", {{"eqIgnoreCase", *config.team}}}}}}}});
  }
  if (config.project) conditions.push_back({{"id", {{"eq", *config.project}}}});
  return conditions;
}

// The returned conditions are meant to be joined with "and". For example any_of {a, b}, all_of {c,
// d} and none_of {e} give four: one "or" over a and b, one each for c and d, and one for e.
std::vector<nlohmann::json> label_filter_conditions(const api::LabelFilter& filter) {
  std::vector<nlohmann::json> conditions;
  if (!filter.any_of.empty()) {
    nlohmann::json any = nlohmann::json::array();
    for (const auto& name : filter.any_of) {
      any.push_back(label_name_condition("some", "eqIgnoreCase", name));
    }
    conditions.push_back({{"or", std::move(any)}});
  }
  for (const auto& name : filter.all_of) {
    conditions.push_back(label_name_condition("some", "eqIgnoreCase", name));
  }
  // Excluding a name has to hold for every label. With "some", an item labelled both e and f would
  // pass a filter against e, because f differs from it.
  for (const auto& name : filter.none_of) {
    conditions.push_back(label_name_condition("every", "neqIgnoreCase", name));
  }
  return conditions;
}

std::optional<nlohmann::json> status_filter_condition(const api::StatusMapping& mapping,
                                                      api::ItemKind kind,
                                                      std::span<const api::StatusCategory> asked) {
  const std::string_view member = kind == api::ItemKind::task ? "state" : "status";
  std::vector<nlohmann::json> gathered;
  for (const api::StatusCategory category : asked) {
    if (auto name = api::mapped_status_name(mapping, category, kind)) {
      gathered.push_back(status_name_condition(member, "eqIgnoreCase", *name));
    }
    // A known category without a mapped name adds no alternative. `unknown` goes on to be
    // described by exclusion: any name the mapping does not list for this kind.
    if (category != api::StatusCategory::unknown) continue;
    std::vector<nlohmann::json> others;
    for (const api::StatusMappingEntry& entry : mapping.entries) {
      if (auto name = status_entry_name_for(entry, kind)) {
        others.push_back(status_name_condition(member, "neqIgnoreCase", *name));
      }
    }
    // With no name for the kind every state reads as unknown: nothing to narrow.
    if (others.empty()) return std::nullopt;
    gathered.push_back(all_of_conditions(std::move(others)));
  }
  // Nothing asked has a name, so no item can qualify, and an empty `in` list says so. Returning no
  // condition would instead drop the restriction. An empty `asked` ends here too, so callers test
  // for that first.
  if (gathered.empty())
    return nlohmann::json{{member, {{"name", {{"in", nlohmann::json::array()}}}}}};
  if (gathered.size() == 1) return std::move(gathered.front());
  return nlohmann::json{{"or", std::move(gathered)}};
}

// Conditions are moved out of the by-value list. An empty list gives {"and": []}, which is the
// filter of a query with no scope and no restrictions.
nlohmann::json all_of_conditions(std::vector<nlohmann::json> conditions) {
  if (conditions.size() == 1) return std::move(conditions.front());
  // Started as an explicit array because a default json value is null, and an empty list would
  // then send null under "and".
  nlohmann::json list = nlohmann::json::array();
  for (auto& condition : conditions) list.push_back(std::move(condition));
  return {{"and", std::move(list)}};
}

nlohmann::json name_variables(std::string_view name) {
  return {{"name", name}};
}

// Orphans are issues whose project is null, `Is` compares one id, and any other alternative sets
// no condition.
std::optional<nlohmann::json> project_filter_condition(const api::ProjectFilter& filter) {
  if (std::holds_alternative<api::ProjectFilter::Orphans>(filter.value)) {
    return nlohmann::json{{"project", {{"null", true}}}};
  }
  if (const auto* is = std::get_if<api::ProjectFilter::Is>(&filter.value)) {
    return nlohmann::json{{"project", {{"id", {{"eq", is->id}}}}}};
  }
  return std::nullopt;
}

nlohmann::json priorities_condition(std::span<const api::Priority> priorities) {
  // Linear numbers its priorities 0 none, 1 urgent, 2 high, 3 medium, 4 low,
  // the order of the contract's words.
  nlohmann::json numbers = nlohmann::json::array();
  // The enumerator's own value is sent, so reordering `api::Priority` would silently change which
  // issues Linear returns.
  for (const api::Priority priority : priorities) numbers.push_back(static_cast<int>(priority));
  return {{"priority", {{"in", std::move(numbers)}}}};
}

// A comment counts when it was created or edited at or after the instant; the bound itself is
// included.
nlohmann::json commented_since_condition(api::Timestamp since) {
  const std::string instant = platform::format_rfc3339(since);
  return {{"comments",
           {{"some",
             {{"or", nlohmann::json::array({{{"createdAt", {{"gte", instant}}}},
                                            {{"updatedAt", {{"gte", instant}}}}})}}}}}};
}

nlohmann::json text_condition(const api::TextQuery& text) {
  nlohmann::json title = {{"title", {{"containsIgnoreCase", text.terms}}}};
  nlohmann::json content = {{"description", {{"containsIgnoreCase", text.terms}}}};
  // A search in one field returns its condition bare; the remaining case leaves the switch and
  // puts both under "or". The terms are sent as one string, not split into words.
  switch (text.fields) {
    case api::TextFields::title:
      return title;
    case api::TextFields::content:
      return content;
    case api::TextFields::title_or_content:
      break;
  }
  return {{"or", nlohmann::json::array({std::move(title), std::move(content)})}};
}

// Conditions are added in a fixed order: scope, labels, statuses, project, priorities, comments,
// metadata, origin, text. A configured project and a project asked for by the query both stay in
// the "and", so the query cannot widen the scope.
nlohmann::json task_query_filter(const LinearConfig& config, const api::TaskQuery& query) {
  std::vector<nlohmann::json> conditions = task_scope_conditions(config);
  for (auto& condition : label_filter_conditions(query.labels)) {
    conditions.push_back(std::move(condition));
  }
  // Both tests are needed: an empty status list would produce a condition matching nothing, and a
  // non-empty one can still yield no condition when `unknown` is asked.
  if (!query.statuses.empty()) {
    if (auto status =
            status_filter_condition(config.status_mapping, api::ItemKind::task, query.statuses)) {
      conditions.push_back(std::move(*status));
    }
  }
  if (auto project = project_filter_condition(query.project)) {
    conditions.push_back(std::move(*project));
  }
  if (!query.priorities.empty()) conditions.push_back(priorities_condition(query.priorities));
  if (query.commented_since) {
    conditions.push_back(commented_since_condition(*query.commented_since));
  }
  // Only the value is passed on, not its key, so the same text elsewhere in a description may
  // match. `task_matches_query` settles it on the item's metadata.
  for (const api::MetadataMatch& match : query.metadata) {
    if (auto quoted = description_contains_filter(match.value())) {
      conditions.push_back(std::move(*quoted));
    }
  }
  if (query.origin) {
    if (auto quoted = description_contains_filter(*query.origin)) {
      conditions.push_back(std::move(*quoted));
    }
  }
  if (query.text) conditions.push_back(text_condition(*query.text));
  return all_of_conditions(std::move(conditions));
}

// The query's text adds no condition here; `project_matches_query` applies it to the title and
// content once projects are read.
nlohmann::json project_query_filter(const LinearConfig& config, const api::ProjectQuery& query) {
  std::vector<nlohmann::json> conditions = project_scope_conditions(config);
  for (auto& condition : label_filter_conditions(query.labels)) {
    conditions.push_back(std::move(condition));
  }
  if (!query.statuses.empty()) {
    if (auto status = status_filter_condition(config.status_mapping, api::ItemKind::project,
                                              query.statuses)) {
      conditions.push_back(std::move(*status));
    }
  }
  return all_of_conditions(std::move(conditions));
}

// Statuses are compared here by category, while the filter sent to Linear compares state names.
bool task_matches_query(const api::TaskQuery& query, const api::Task& task) {
  return filter_lists<api::StatusCategory>(query.statuses, task.status.category) &&
         api::matches_metadata_filters(query, task.metadata) &&
         api::matches_origin_filter(query, task.metadata) &&
         filter_lists<api::Priority>(query.priorities, task.priority) &&
         (!query.text || api::text_query_matches(*query.text, task.title, task.content));
}

bool project_matches_query(const api::ProjectQuery& query, const api::Project& project) {
  return filter_lists<api::StatusCategory>(query.statuses, project.status.category) &&
         (!query.text || api::text_query_matches(*query.text, project.title, project.content));
}

bool document_matches_query(const api::DocumentQuery& query, const api::Document& document,
                            const std::optional<std::string>& scoped_project) {
  // The query's project filter and the source's own project are separate tests, and both must
  // pass. Without a scoped project the second places no limit.
  return api::project_filter_matches(query.project, document.project) &&
         api::label_filter_matches(query.labels, document.labels) &&
         (!scoped_project || document.project == scoped_project) &&
         (!query.text || api::text_query_matches(*query.text, document.title, document.content));
}

}  // namespace veltrax::linear
