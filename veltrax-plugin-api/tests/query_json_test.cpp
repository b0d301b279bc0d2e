/*
 * Checks the JSON that the query, filter and page-request writers produce, and that the matching
 * schemas accept it. The first tests compare exact texts, which come out in name order because the
 * values are JSON objects. The last one feeds writer output into a validator compiled from each
 * schema, so a writer and its schema cannot drift apart on the members used here. A few hand-made
 * instances confirm that the schemas also refuse something.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/json_schema/builder.hpp"
#include "platform/json_schema/validator.hpp"
#include "platform/json_value.hpp"
#include "veltrax-plugin-api/query.hpp"
#include "veltrax-plugin-api/update.hpp"

namespace veltrax::api {
namespace {

using nlohmann::json;

// Unwraps the result at once, so the key and the path segments passed in must be non-empty.
MetadataMatch match(std::string key, std::vector<std::string> path, std::string value) {
  return MetadataMatch::make(std::move(key), std::move(path), std::move(value)).value();
}

TEST(QueryWriters, TaskQueryLeavesNewerMembersOutWhileEmpty) {
  // An empty query still writes labels, project, statuses and text. Priorities, metadata,
  // commented_since and origin appear once they hold something, and a match with an empty path is
  // written without `path`.
  TaskQuery query;
  EXPECT_EQ(write_task_query_value(query).dump(),
            R"({"labels":{"all_of":[],"any_of":[],"none_of":[]},"project":"any","statuses":[],)"
            R"("text":null})");

  query.priorities = {Priority::high};
  query.metadata = {match("a.b", {}, "v")};
  EXPECT_EQ(write_task_query_value(query).dump(),
            R"({"labels":{"all_of":[],"any_of":[],"none_of":[]},"metadata":[{"key":"a.b",)"
            R"("value":"v"}],"priorities":["high"],"project":"any","statuses":[],"text":null})");

  query.text = TextQuery{"x", TextFields::title_or_content};
  query.labels = {{"a"}, {"b"}, {"c"}};
  query.statuses = {StatusCategory::in_progress, StatusCategory::todo};
  query.project = ProjectFilter::is("p1");
  query.commented_since = Timestamp(std::chrono::seconds(0));
  query.metadata = {match("a.b", {"c", "d"}, "v")};
  query.origin = "work:42";
  // With each member set, the names are collected by iterating the object, which yields them
  // sorted. The list below is therefore in name order and not in the order of assignment.
  const json written = write_task_query_value(query);
  std::vector<std::string> names;
  for (const auto& [name, _] : written.items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"commented_since", "labels", "metadata", "origin",
                                             "priorities", "project", "statuses", "text"}));
  // The extra parentheses keep the commas in the braces from splitting the macro's arguments.
  // Pairs in braces make an object, whereas `json{"c", "d"}` further down makes an array of two
  // strings.
  EXPECT_EQ(written["text"], (json{{"terms", "x"}, {"fields", "title-or-content"}}));
  EXPECT_EQ(written["project"], (json{{"is", "p1"}}));
  EXPECT_EQ(written["statuses"], (json{"in-progress", "todo"}));
  EXPECT_EQ(written["metadata"][0]["path"], (json{"c", "d"}));
  EXPECT_EQ(written["origin"], "work:42");
}

TEST(QueryWriters, FiltersAndPageRequests) {
  EXPECT_EQ(write_project_filter_value(ProjectFilter::any()), json("any"));
  EXPECT_EQ(write_project_filter_value(ProjectFilter::orphans()), json("orphans"));
  // An empty id is still an id to compare with, so it is written as an object and does not turn
  // into `any` or `orphans`.
  EXPECT_EQ(write_project_filter_value(ProjectFilter::is("")).dump(), R"({"is":""})");
  EXPECT_EQ(write_page_request_value({std::nullopt, 25}).dump(), R"({"cursor":null,"limit":25})");
  EXPECT_EQ(write_page_request_value({Cursor{"c2"}, 1}).dump(), R"({"cursor":"c2","limit":1})");
  EXPECT_EQ(write_project_query_value({}).dump(),
            R"({"labels":{"all_of":[],"any_of":[],"none_of":[]},"statuses":[],"text":null})");
  DocumentQuery documents;
  documents.project = ProjectFilter::orphans();
  EXPECT_EQ(write_document_query_value(documents).dump(),
            R"({"labels":{"all_of":[],"any_of":[],"none_of":[]},"project":"orphans","text":null})");
  EXPECT_EQ(write_text_fields_word(TextFields::title_or_content), json("title-or-content"));
}

namespace js = platform::json_schema;

bool accepted(const js::TypeDef& type, const json& instance) {
  const auto validator = js::Validator::compile(js::root_schema(type));
  EXPECT_TRUE(validator) << type.name;
  // The expectation above does not stop the function, so the validator is tested again before it
  // is used; a schema that fails to compile counts as not accepting.
  return validator && validator->accepts(instance);
}

TEST(QuerySchemas, AcceptWhatTheWritersWrite) {
  TaskQuery query;
  EXPECT_TRUE(accepted(task_query_schema(), write_task_query_value(query)));
  query.text = TextQuery{"x", TextFields::content};
  query.project = ProjectFilter::is("p");
  query.priorities = {Priority::low};
  query.commented_since = Timestamp(std::chrono::seconds(5));
  query.metadata = {match("a.b", {"c"}, "v")};
  query.origin = "w:1";
  EXPECT_TRUE(accepted(task_query_schema(), write_task_query_value(query)));
  // The members that an empty query still writes are required, so an object without them is
  // refused.
  EXPECT_FALSE(accepted(task_query_schema(), json::object()));
  EXPECT_TRUE(accepted(project_query_schema(), write_project_query_value({})));
  EXPECT_TRUE(accepted(document_query_schema(), write_document_query_value({})));
  EXPECT_TRUE(accepted(page_request_schema(), write_page_request_value({Cursor{"c"}, 3})));
  EXPECT_FALSE(accepted(project_filter_schema(), json{{"is", "p"}, {"x", 1}}));
  EXPECT_TRUE(accepted(page_of_label_schema(), platform::to_value(Page<Label>{})));

  TaskUpdate update;
  update.title = "t";
  update.metadata_set.emplace(MetadataKey::create("a.b").value(), json::array());
  // A list that is set but empty is a change to nothing delivered, which differs from leaving
  // `delivers` unset, and the schema has to let it through.
  update.delivers = std::vector<TaskRef>{};
  EXPECT_TRUE(accepted(task_update_schema(), platform::to_value(update)));
  EXPECT_TRUE(accepted(updated_field_schema(), platform::to_value(UpdatedField::depends_on)));
}

}  // namespace
}  // namespace veltrax::api
