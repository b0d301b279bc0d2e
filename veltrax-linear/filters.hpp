// The `filter` variables of the Linear source's list queries, and the local
// checks that run again on every item read.
//
// A condition is a JSON object in Linear's filter language; the query
// operations gather their conditions in a fixed order and join them with
// `all_of_conditions`. The description conditions are prefilters only: a
// value Linear could not match literally sends none, and the local check
// alone decides.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "veltrax-linear/config.hpp"
#include "veltrax-plugin-api/query.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::linear {

// The team and project scope of issues, each when configured.
std::vector<nlohmann::json> task_scope_conditions(const LinearConfig& config);
// The same for projects: teams that can see the project, the project itself.
std::vector<nlohmann::json> project_scope_conditions(const LinearConfig& config);
// Any of (one "or"), then all of, then none of.
std::vector<nlohmann::json> label_filter_conditions(const api::LabelFilter& filter);
// The condition on the state (tasks) or status (projects) name for the
// categories asked; none when `unknown` is asked and the mapping names
// nothing for the kind, so nothing can be narrowed.
std::optional<nlohmann::json> status_filter_condition(const api::StatusMapping& mapping,
                                                      api::ItemKind kind,
                                                      std::span<const api::StatusCategory> asked);
// One condition alone, any other number under "and".
nlohmann::json all_of_conditions(std::vector<nlohmann::json> conditions);
// The variables of the label lookup by name.
nlohmann::json name_variables(std::string_view name);

// The project membership of issues; none for "any".
std::optional<nlohmann::json> project_filter_condition(const api::ProjectFilter& filter);
nlohmann::json priorities_condition(std::span<const api::Priority> priorities);
nlohmann::json commented_since_condition(api::Timestamp since);
nlohmann::json text_condition(const api::TextQuery& text);

// The whole `filter` of a task list and of a project list.
nlohmann::json task_query_filter(const LinearConfig& config, const api::TaskQuery& query);
nlohmann::json project_query_filter(const LinearConfig& config, const api::ProjectQuery& query);

// What is checked again on every item read: statuses, metadata, origin,
// priorities and text for a task (labels, project and comment activity are
// left to Linear); statuses and text for a project; project, labels, the
// source's own project and text for a document.
bool task_matches_query(const api::TaskQuery& query, const api::Task& task);
bool project_matches_query(const api::ProjectQuery& query, const api::Project& project);
bool document_matches_query(const api::DocumentQuery& query, const api::Document& document,
                            const std::optional<std::string>& scoped_project);

}  // namespace veltrax::linear
