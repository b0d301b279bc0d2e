/*
 * Pins the JSON filters built from the settings and a query, and the local checks made on items
 * themselves. Builders return lists of conditions; `all_of_conditions` joins them, and
 * `task_query_filter` produces the complete filter for a task query. Comparisons are on whole JSON
 * values, so the order of conditions in an array matters. Not every part of a query can be turned
 * into a condition, and the local checks in turn leave some parts to Linear.
 */
#include "veltrax-linear/filters.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace veltrax::linear {
namespace {

using api::StatusCategory;
using nlohmann::json;

// A null name makes an entry whose category is listed without a status name, which is not the same
// as having no entry for it.
api::StatusMapping filters_mapping(
    std::initializer_list<std::pair<StatusCategory, const char*>> names) {
  api::StatusMapping mapping;
  for (const auto& [category, name] : names) {
    if (name == nullptr) {
      mapping.entries.push_back({category, std::nullopt});
    } else {
      mapping.entries.push_back({category, api::StatusName::create(name).value()});
    }
  }
  return mapping;
}

TEST(LinearFilters, ScopesBySettings) {
  LinearConfig config = default_linear_config();
  // No conditions give an empty `and`, a single one stands bare, and only two or more are wrapped
  // in `and`.
  EXPECT_EQ(all_of_conditions(task_scope_conditions(config)), json::parse(R"({"and":[]})"));
  config.team = "ENG";
  EXPECT_EQ(all_of_conditions(task_scope_conditions(config)),
            json::parse(R"({"team":{"key":{"eqIgnoreCase":"ENG"}}})"));
  // A task has one team, while a project is matched if any of its accessible teams has the key.
  EXPECT_EQ(all_of_conditions(project_scope_conditions(config)),
            json::parse(R"({"accessibleTeams":{"some":{"key":{"eqIgnoreCase":"ENG"}}}})"));
  config.project = "p-1";
  // The same setting narrows tasks by their project's id, but projects by their own id.
  EXPECT_EQ(
      json(task_scope_conditions(config)),
      json::parse(R"([{"team":{"key":{"eqIgnoreCase":"ENG"}}},{"project":{"id":{"eq":"p-1"}}}])"));
  EXPECT_EQ(json(project_scope_conditions(config))[1], json::parse(R"({"id":{"eq":"p-1"}})"));
}

TEST(LinearFilters, BuildsLabelConditions) {
  api::LabelFilter filter;
  // The `any_of` names share one `or`, which stays even around a single name. Each `all_of` name
  // gets a condition of its own, and each `none_of` name must differ from every label.
  filter.any_of = {"bug"};
  filter.all_of = {"bug"};
  filter.none_of = {"wontfix", "Dup"};
  EXPECT_EQ(json(label_filter_conditions(filter)), json::parse(R"([
    {"or":[{"labels":{"some":{"name":{"eqIgnoreCase":"bug"}}}}]},
    {"labels":{"some":{"name":{"eqIgnoreCase":"bug"}}}},
    {"labels":{"every":{"name":{"neqIgnoreCase":"wontfix"}}}},
    {"labels":{"every":{"name":{"neqIgnoreCase":"Dup"}}}}])"));
}

TEST(LinearFilters, BuildsStatusConditions) {
  const auto three = filters_mapping({{StatusCategory::todo, "Todo"},
                                      {StatusCategory::done, "Done"},
                                      {StatusCategory::cancelled, "Gone"}});
  struct Case {
    api::StatusMapping mapping;
    std::vector<StatusCategory> asked;
    // Holds nullopt where no condition should be built at all.
    std::optional<json> condition;
  };
  const Case cases[] = {
      {three,
       {StatusCategory::todo, StatusCategory::done},
       json::parse(
           R"({"or":[{"state":{"name":{"eqIgnoreCase":"Todo"}}},{"state":{"name":{"eqIgnoreCase":"Done"}}}]})")},
      {three, {StatusCategory::done}, json::parse(R"({"state":{"name":{"eqIgnoreCase":"Done"}}})")},
      {filters_mapping({{StatusCategory::draft, nullptr}}),
       {StatusCategory::draft},
       json::parse(R"({"state":{"name":{"in":[]}}})")},
      {three,
       {StatusCategory::todo, StatusCategory::unknown},
       json::parse(R"({"or":[{"state":{"name":{"eqIgnoreCase":"Todo"}}},{"and":[
         {"state":{"name":{"neqIgnoreCase":"Todo"}}},{"state":{"name":{"neqIgnoreCase":"Done"}}},
         {"state":{"name":{"neqIgnoreCase":"Gone"}}}]}]})")},
      {{}, {StatusCategory::todo, StatusCategory::unknown}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(status_filter_condition(c.mapping, api::ItemKind::task, c.asked), c.condition);
  }
  // A name for the other kind only narrows nothing; projects use `status`.
  api::StatusMapping per_kind;
  // The first name is for tasks and the second for projects, so the same category gives an empty
  // list for one kind and "Shipped" for the other.
  per_kind.entries.push_back(
      {StatusCategory::done,
       api::StatusNamesPerKind{std::nullopt, api::StatusName::create("Shipped").value()}});
  const std::vector<StatusCategory> done{StatusCategory::done};
  EXPECT_EQ(status_filter_condition(per_kind, api::ItemKind::task, done),
            json::parse(R"({"state":{"name":{"in":[]}}})"));
  EXPECT_EQ(status_filter_condition(per_kind, api::ItemKind::project, done),
            json::parse(R"({"status":{"name":{"eqIgnoreCase":"Shipped"}}})"));
}

TEST(LinearFilters, BuildsTheTaskFilterInOrder) {
  LinearConfig config = default_linear_config();
  api::TaskQuery query;
  // Default settings and an empty query add no conditions.
  EXPECT_EQ(task_query_filter(config, query), json::parse(R"({"and":[]})"));
  query.priorities = {api::Priority::low, api::Priority::urgent};
  // The numbers keep the order in which they were asked for, low (4) before urgent (1), and are
  // not sorted.
  EXPECT_EQ(task_query_filter(config, query), json::parse(R"({"priority":{"in":[4,1]}})"));

  config.team = "ENG";
  config.status_mapping = filters_mapping({{StatusCategory::todo, "Todo"}});
  query.labels.all_of = {"bug"};
  query.statuses = {StatusCategory::todo};
  // Orphans are tasks without a project, hence the test for null in place of an id.
  query.project = api::ProjectFilter::orphans();
  // The half second is written out as .500Z. A comment counts if it was created or updated since
  // then, so an edit to an old comment is enough.
  query.commented_since = platform::parse_rfc3339("2026-01-02T03:04:05.5Z").value();
  // Only the value is searched for, not the key, so the filter lets through any description that
  // holds "v1" in quotes. The value "a/b" adds no condition, because `description_contains_filter`
  // gives none for a slash; that leaves nine conditions in all.
  query.metadata = {api::MetadataMatch::make("k", {}, "v1").value(),
                    api::MetadataMatch::make("k2", {}, "a/b").value()};
  query.origin = "gh:7";
  query.text = api::TextQuery{"Fix", api::TextFields::title_or_content};
  // The order is fixed by the builder and not by the assignments above: the team comes first, and
  // priority follows project although it was set earlier.
  EXPECT_EQ(task_query_filter(config, query), json::parse(R"({"and":[
    {"team":{"key":{"eqIgnoreCase":"ENG"}}},
    {"labels":{"some":{"name":{"eqIgnoreCase":"bug"}}}},
    {"state":{"name":{"eqIgnoreCase":"Todo"}}},
    {"project":{"null":true}},
    {"priority":{"in":[4,1]}},
    {"comments":{"some":{"or":[{"createdAt":{"gte":"2026-01-02T03:04:05.500Z"}},{"updatedAt":{"gte":"2026-01-02T03:04:05.500Z"}}]}}},
    {"description":{"contains":"\"v1\""}},
    {"description":{"contains":"\"gh:7\""}},
    {"or":[{"title":{"containsIgnoreCase":"Fix"}},{"description":{"containsIgnoreCase":"Fix"}}]}]})"));

  api::TaskQuery in_project;
  in_project.project = api::ProjectFilter::is("p-9");
  // A search in one field gives a bare condition; the `or` appears only when both title and
  // content are searched.
  in_project.text = api::TextQuery{"x", api::TextFields::content};
  EXPECT_EQ(task_query_filter(default_linear_config(), in_project), json::parse(R"({"and":[
    {"project":{"id":{"eq":"p-9"}}},{"description":{"containsIgnoreCase":"x"}}]})"));
}

TEST(LinearFilters, ChecksTasksLocally) {
  api::Task task;
  task.title = "Fix the parser";
  task.priority = api::Priority::high;
  task.status.category = StatusCategory::todo;
  // The origin is compared with this metadata entry, so asking for "gh:8" below fails against
  // "gh:7".
  task.metadata.emplace("veltrax.origin", "gh:7");
  struct Case {
    // Changes a fresh, empty query, so each case tests its own narrowing alone.
    std::function<void(api::TaskQuery&)> narrow;
    bool matches;
  };
  const Case cases[] = {
      {[](api::TaskQuery&) {}, true},
      {[](api::TaskQuery& q) { q.priorities = {api::Priority::urgent}; }, false},
      {[](api::TaskQuery& q) {
         // One matching priority out of those listed is enough.
         q.priorities = {api::Priority::urgent, api::Priority::high};
       },
       true},
      {[](api::TaskQuery& q) { q.statuses = {StatusCategory::done}; }, false},
      {[](api::TaskQuery& q) { q.origin = "gh:8"; }, false},
      {[](api::TaskQuery& q) {
         // The search ignores case, so "PARSER" finds "parser" in the title.
         q.text = api::TextQuery{"PARSER", api::TextFields::title};
       },
       true},
      {[](api::TaskQuery& q) {
         // The word is in the title only, and a search limited to content must not find it there.
         q.text = api::TextQuery{"parser", api::TextFields::content};
       },
       false},
      // Labels, project and comment activity are Linear's to check.
      {[](api::TaskQuery& q) {
         q.labels.all_of = {"absent"};
         q.project = api::ProjectFilter::is("p");
       },
       true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    api::TaskQuery query;
    cases[i].narrow(query);
    // The index is printed because a lambda has nothing readable to show when a case fails.
    EXPECT_EQ(task_matches_query(query, task), cases[i].matches) << i;
  }
  api::Document document;
  document.project = "p-1";
  api::DocumentQuery all;
  EXPECT_TRUE(document_matches_query(all, document, std::nullopt));
  // The last argument is a project the document must belong to; nullopt, as above, sets no such
  // limit.
  EXPECT_FALSE(document_matches_query(all, document, std::string("p-2")));
  all.labels.any_of = {"x"};
  // Labels do count here, unlike in the task check: asking for one turns this document away.
  EXPECT_FALSE(document_matches_query(all, document, std::nullopt));
}

}  // namespace
}  // namespace veltrax::linear
