/*
 * Checks the JSON Schemas for work items against what readers accept and writers produce. Every
 * test starts from a type definition and expands it with `js::root_schema`. The earlier tests then
 * look at the resulting document, while the last one compiles it and runs the writers' JSON
 * through it. Tasks, projects, documents and labels have two forms: the read form requires only
 * what a reader insists on, the written form everything a writer puts out. A change to a writer, a
 * reader or a schema therefore has to keep the other two in step.
 */
#include <gtest/gtest.h>

#include "platform/json_schema/builder.hpp"
#include "platform/json_schema/validator.hpp"
#include "veltrax-plugin-api/id_schema.hpp"
#include "veltrax-plugin-api/work_json.hpp"
#include "veltrax-plugin-api/work_schema.hpp"

namespace veltrax::api {
namespace {

using js::json;

TEST(SchemaTest, DependencyEndpointIsAStringOrAClosedObject) {
  const json schema = js::root_schema(dependency_endpoint_schema());
  const json expected = json::parse(R"({
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "title": "DependencyEndpoint",
    "description": "A dependency endpoint. A bare string is a native id of the source reporting it, and this decoding reads one as a task; a reader that knows the level it was written at — a source's own configuration, say — may read it at that level instead.",
    "oneOf": [
      {"type": "string", "minLength": 1},
      {"type": "object", "additionalProperties": false, "required": ["id", "kind"],
       "properties": {"id": {"type": "string", "minLength": 1},
                      "kind": {"type": "string", "enum": ["task", "project"]}}}
    ]})");
  // The whole document is compared, so an added or dropped keyword fails here. Array order counts
  // too: the bare string must stay the first `oneOf` branch and `id` must come before `kind` in
  // `required`.
  EXPECT_EQ(schema, expected) << schema.dump(2);
}

TEST(SchemaTest, SourceNameCarriesItsPattern) {
  const json schema = js::root_schema(source_name_schema());
  EXPECT_EQ(schema["type"], "string");
  // The first character has to be a letter or digit: `work-2` matches, while `-work`, `Work` and
  // the empty name do not.
  EXPECT_EQ(schema["pattern"], "^[a-z0-9][a-z0-9-]*$");
  EXPECT_EQ(schema["description"],
            "The name a configuration document gives one configured source.");
  // A type that refers to no other named type must come out without a `$defs` section at all, not
  // with an empty one.
  EXPECT_FALSE(schema.contains("$defs"));
}

TEST(SchemaTest, ReadFormsRequireOnlyWhatReadersRequire) {
  // Each braced list of names becomes a JSON array, so a row fixes the order of `required` as well
  // as its contents.
  const struct {
    js::TypeDef type;
    json required;
  } cases[] = {
      {task_schema(), {"id", "title", "status", "labels"}},
      {project_schema(), {"id", "title", "status", "labels"}},
      {document_schema(), {"id", "title", "labels"}},
      {label_schema(), {"id", "name"}},
      {status_schema(), {"category", "name"}},
      {dependency_edge_schema(), {"from", "to", "kind"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(js::root_schema(c.type)["required"], c.required) << c.type.name;
  }
}

TEST(SchemaTest, WrittenFormsRequireWhatWritersAlwaysWrite) {
  // Members that may be null, such as `key` or `project`, are still required, because the writer
  // spells out null instead of leaving them off. `delivers`, `version` and `classification` are
  // not in the task row, so a written task may lack them.
  const struct {
    js::TypeDef type;
    json required;
  } cases[] = {
      {task_written_schema(),
       {"id", "key", "title", "content", "status", "priority", "labels", "project", "url",
        "location", "created_at", "updated_at", "metadata", "repositories"}},
      {project_written_schema(),
       {"id", "title", "content", "status", "labels", "url", "location", "created_at", "updated_at",
        "metadata", "repositories"}},
      {document_written_schema(),
       {"id", "title", "content", "project", "labels", "url", "location", "created_at",
        "updated_at", "metadata", "repositories"}},
      {label_written_schema(), {"id", "name", "color"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(js::root_schema(c.type)["required"], c.required) << c.type.name;
  }
}

TEST(SchemaTest, TaskMembersReferToTheirDefinitions) {
  const json schema = js::root_schema(task_schema());
  const auto& p = schema["properties"];
  EXPECT_EQ(p["id"]["$ref"], "#/$defs/NativeId");
  // A nullable plain string is expressed as a list of types. `project` below is a nullable
  // reference, which needs `anyOf` instead, with the reference as its first branch.
  EXPECT_EQ(p["key"]["type"], json({"string", "null"}));
  EXPECT_EQ(p["key"]["default"], nullptr);
  EXPECT_EQ(p["priority"]["default"], "none");
  EXPECT_EQ(p["project"]["anyOf"][0]["$ref"], "#/$defs/NativeId");
  EXPECT_EQ(p["created_at"]["format"], "date-time");
  EXPECT_EQ(p["metadata"]["additionalProperties"], true);
  EXPECT_EQ(p["metadata"]["default"], json::object());
  EXPECT_EQ(p["delivers"]["items"]["$ref"], "#/$defs/TaskRef");
  EXPECT_FALSE(p["version"].contains("default"));
  EXPECT_EQ(p["classification"]["default"], "public");
  // References have the form `#/$defs/...` and resolve from the root, so nested types must be
  // lifted there too: StatusCategory belongs to a task by way of its Status.
  for (const char* name : {"NativeId", "Status", "StatusCategory", "Priority", "Label", "Location",
                           "Repository", "TaskRef", "Classification"}) {
    EXPECT_TRUE(schema["$defs"].contains(name)) << name;
  }
}

TEST(SchemaTest, WordSetsListTheirWordsInOrder) {
  const json schema = js::root_schema(status_category_schema());
  std::vector<std::string> words;
  // Each word is its own `oneOf` branch holding a `const`, and the branches must keep the category
  // order.
  for (const auto& entry : schema["oneOf"]) words.push_back(entry["const"]);
  EXPECT_EQ(words, (std::vector<std::string>{"draft", "backlog", "todo", "queued", "in-progress",
                                             "done", "cancelled", "unknown"}));
  const json location = js::root_schema(location_schema());
  // The second branch is the path variant. It is closed, so an object with `path` and some other
  // member does not match it.
  EXPECT_EQ(location["oneOf"][1]["required"], json({"path"}));
  EXPECT_EQ(location["oneOf"][1]["additionalProperties"], false);
}

// Returns one line per violation, and thus an empty string for a valid instance. A schema that
// does not compile yields its own message, so a comparison with "" fails on that too and shows
// why.
std::string validation_errors(const js::TypeDef& type, const json& instance) {
  auto validator = js::Validator::compile(js::root_schema(type));
  if (!validator) return validator.error().message;
  std::string out;
  for (const auto& error : validator->validate(instance)) out += error.text() + "\n";
  return out;
}

TEST(SchemaTest, WhatTheWritersWriteMeetsBothForms) {
  // `minimal` leaves the optional members unset, to show that the writer still produces each one
  // the written form requires; `full` sets them, to check their shapes.
  Task minimal;
  minimal.id = "T-1";
  minimal.title = "t";
  Task full = minimal;
  full.key = "K-1";
  full.location = Location::url("https://example.test");
  full.created_at = platform::parse_rfc3339("2024-05-01T12:00:00Z").value();
  full.labels = {{"L", "ui", std::nullopt}};
  full.metadata = {{"x", json::array({1})}};
  full.repositories = {parse_repository_origin("h/o/r").value()};
  full.delivers = {parse_task_ref("work:T-2").value()};
  full.version = "v1";
  full.classification = Classification::private_;
  for (const Task& task : {minimal, full}) {
    // One piece of JSON has to satisfy both forms, as whatever is written must be readable again.
    const json written = write_task(task);
    EXPECT_EQ(validation_errors(task_written_schema(), written), "") << written.dump();
    EXPECT_EQ(validation_errors(task_schema(), written), "") << written.dump();
  }
  // The title keeps its default here, and the document below sets neither id nor title: the
  // writers must still put those members out, and the schemas must take the default values.
  Project project;
  project.id = "P";
  const json written_project = write_project(project);
  EXPECT_EQ(validation_errors(project_written_schema(), written_project), "");
  EXPECT_EQ(validation_errors(project_schema(), written_project), "");
  Document document;
  document.project = "P";
  const json written_document = write_document(document);
  EXPECT_EQ(validation_errors(document_written_schema(), written_document), "");
  EXPECT_EQ(validation_errors(document_schema(), written_document), "");
  const DependencyEdge edge{DependencyEndpoint::local("A", ItemKind::task),
                            parse_dependency_endpoint("w:B", ItemKind::project).value(),
                            DependencyKind::related};
  EXPECT_EQ(validation_errors(dependency_edge_schema(), write_dependency_edge_value(edge)), "");
  // The read form requires what readers require.
  EXPECT_NE(validation_errors(task_schema(), json::parse(R"({"id": "T", "title": "t"})")), "");
}

}  // namespace
}  // namespace veltrax::api
