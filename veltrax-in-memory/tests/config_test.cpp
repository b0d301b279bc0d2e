/*
 * Pins three things about the `config` block: what the reader accepts or refuses, what
 * `InMemoryConfig::validate` finds in a block already read, and the JSON schema that describes the
 * block. The reader stops at one message about shape, while `validate` looks at ids and declared
 * capabilities and joins its faults with "; ". The helpers `refusal` and `faults` reduce these two
 * stages to plain strings, so the tables compare whole messages and a reworded message has to be
 * changed here too. The schema tests then check that schema and reader agree on sample blocks.
 */
#include "veltrax-in-memory/config.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/json_schema/validator.hpp"

namespace veltrax::in_memory {
namespace {

using nlohmann::json;

// If the read succeeds against expectation, the failure is recorded and an empty string comes
// back, because `error()` may not be asked of a result that holds a value. The caller's comparison
// then fails as well.
std::string refusal(const json& value) {
  auto read = read_in_memory_config(value);
  EXPECT_FALSE(read.has_value()) << value.dump();
  return read ? std::string() : read.error();
}

// Holds just the members a task needs to be read; the `Refusals` table shows that a task without
// `title` is refused.
json task_value(std::string id) {
  return {{"id", std::move(id)},
          {"title", "t"},
          {"status", {{"category", "todo"}, {"name", "Open"}}},
          {"labels", json::array()}};
}

// An empty array counts as the positional form with no element given, so it must yield the same
// defaults as an empty object, both for the whole block and for `capabilities`.
TEST(InMemoryConfigRead, EmptyObjectAndArrayAreAllDefaults) {
  for (const json& value : {json::object(), json::array(), json{{"capabilities", json::object()}},
                            json{{"capabilities", json::array()}}}) {
    auto read = read_in_memory_config(value);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, InMemoryConfig{});
  }
  // These defaults decide what `validate` complains about: documents and comments start as
  // unsupported, so configuring one without declaring the capability is a fault in the `Faults`
  // table below.
  const CapabilityConfig defaults;
  EXPECT_EQ(defaults.documents, api::Support::unsupported);
  EXPECT_EQ(defaults.comments, api::Support::unsupported);
  EXPECT_EQ(defaults.assets, api::Support::unsupported);
  EXPECT_EQ(defaults.search_content, api::Support::native);
  EXPECT_EQ(defaults.max_page_size, 100u);
  EXPECT_EQ(defaults.capabilities().task_dependencies, api::DependencySupport::both_directions);
}

TEST(InMemoryConfigRead, OneCapabilityChangesOnlyItself) {
  auto read = read_in_memory_config({{"capabilities", {{"documents", "native"}}}});
  ASSERT_TRUE(read.has_value());
  CapabilityConfig expected;
  expected.documents = api::Support::native;
  // Comparing the whole struct catches a reader that resets or changes a neighbouring capability
  // while it sets `documents`.
  EXPECT_EQ(read->capabilities, expected);
}

TEST(InMemoryConfigRead, Refusals) {
  struct Case {
    const char* value;
    std::string message;
  };
  // The order of the names is part of the message. The positional form has one place for each of
  // these eight fields, which is why an array of nine is refused for its length.
  const std::string config_fields =
      "one of `capabilities`, `tasks`, `projects`, `documents`, `comments`, `labels`, "
      "`task_dependencies`, `project_dependencies`";
  const std::string nine(R"([[],[],[],[],[],[],[],[],[]])");
  // Some rows pin limits. 4294967296 is 2^32, one more than a u32 holds, and 5.0 is refused
  // although it is whole. The long `capabilities` array has 23 elements, one more than the 22
  // capabilities, so its length is the error. Too short an array is told how many elements the
  // struct has; too long a one is told to have fewer. Where `bogus` and a wrong `tasks` meet,
  // `bogus` is reported; it also sorts first, and json objects iterate in key order.
  const Case cases[] = {
      {"null", "invalid type: null, expected struct InMemoryConfig"},
      {R"("x")", "invalid type: string \"x\", expected struct InMemoryConfig"},
      {R"({"task": []})", "unknown field `task`, expected " + config_fields},
      {R"({"tasks": {}})", "invalid type: map, expected a sequence"},
      {R"({"tasks": null})", "invalid type: null, expected a sequence"},
      {R"({"bogus": 1, "tasks": 5})", "unknown field `bogus`, expected " + config_fields},
      {R"({"capabilities": {"max_page_size": 0}})",
       "max_page_size must be at least 1; a source that serves no rows cannot be paged"},
      {R"({"capabilities": {"max_page_size": 4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"capabilities": {"max_page_size": -1}})", "invalid value: integer `-1`, expected u32"},
      {R"({"capabilities": {"max_page_size": 5.0}})",
       "invalid type: floating point `5.0`, expected u32"},
      {R"({"capabilities": {"projects": "maybe"}})",
       "unknown variant `maybe`, expected `native` or `unsupported`"},
      {R"({"capabilities": {"uncreatable_titles": [1]}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"capabilities": ["native", "native", "native", "native", "native", "native", "native",
                            "native", "native", "native", "native", "native", "native", "native",
                            "forward-only", "forward-only", 7, "supported", [], [], [], [], 0]})",
       "invalid length 23, expected fewer elements in array"},
      {"[[],[],[],[],[],[],[],[],[]]", "invalid length 9, expected fewer elements in array"},
      {R"({"comments": [{"task": "T-1"}]})", "missing field `comment`"},
      {R"({"comments": [{"task": "T-1", "comment": {"id": "C-1", "body": "b"}, "note": 1}]})",
       "unknown field `note`, expected `task` or `comment`"},
      {R"({"comments": [[]]})", "invalid length 0, expected struct HeldComment with 2 elements"},
      {R"({"tasks": [{"id": "T-1", "title": "t", "status": {"category": "todo", "name": "O"},
                      "labels": []}, {"id": "T-2"}]})",
       "missing field `title`"},
      {R"({"task_dependencies": [["A", "B"]]})",
       "invalid length 2, expected struct EdgeInput with 3 elements"},
      {R"({"task_dependencies": [["A", "B", "blocks", 1]]})",
       "invalid length 4, expected fewer elements in array"},
      {R"({"task_dependencies": [{"from": "A", "to": "B"}]})", "missing field `kind`"},
      {R"({"task_dependencies": [{"from": "A", "to": "B", "kind": "blocks", "x": 1}]})",
       "unknown field `x`, expected one of `from`, `to`, `kind`"},
      {R"({"task_dependencies": [{"from": {"id": "A"}, "to": "B", "kind": "blocks"}]})",
       "data did not match any variant of untagged enum EndpointInput"},
      {R"({"task_dependencies": [{"from": 5, "to": "B", "kind": "blocks"}]})",
       "data did not match any variant of untagged enum EndpointInput"},
      {R"({"task_dependencies": [{"from": {"task": "A"}, "to": "B", "kind": "blocks"}]})",
       "data did not match any variant of untagged enum EndpointInput"},
      {R"({"task_dependencies": [[{"id": "", "kind": "task"}, "B", "blocks"]]})",
       "a dependency endpoint id cannot be empty"},
      // Every edge's shape is read before any endpoint is converted.
      {R"({"task_dependencies": [[{"id": "", "kind": "task"}, "B", "blocks"],
                                 ["A", "B", "sideways"]]})",
       "unknown variant `sideways`, expected `blocks` or `related`"},
  };
  // The loop uses EXPECT, so one wrong row does not hide the rows after it, and the printed value
  // tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(refusal(json::parse(c.value)), c.message) << c.value;
}

TEST(InMemoryConfigRead, Edges) {
  // In a json brace list, a list made up of pairs that start with a string becomes an object, and
  // other lists become arrays. The first edge is therefore an object, while the three-element ones
  // are positional arrays. The `extra` member inside the typed endpoint is ignored, whereas an
  // unknown member of the edge itself is refused.
  auto read =
      read_in_memory_config({{"task_dependencies",
                              {{{"from", {{"id", "P-1"}, {"kind", "project"}, {"extra", true}}},
                                {"to", "T-2"},
                                {"kind", "blocks"}},
                               {"other:T-9", {{"id", "other:T-9"}, {"kind", "task"}}, "related"},
                               {"", "B", "blocks"}}},
                             {"project_dependencies", {{"A", "B", "blocks"}}}});
  ASSERT_TRUE(read.has_value()) << read.error();
  const auto& edges = read->task_dependencies;
  // Stops the test here on a wrong count, since the lines below index into the list.
  ASSERT_EQ(edges.size(), 3u);
  // The typed form states its own kind, so an edge in `task_dependencies` can start at a project.
  EXPECT_EQ(edges[0].from, api::DependencyEndpoint::local("P-1", api::ItemKind::project));
  // A bare id takes its kind from the list it stands in: a task here, a project under
  // `project_dependencies`.
  EXPECT_EQ(edges[0].to, api::DependencyEndpoint::local("T-2", api::ItemKind::task));
  // A bare id with a colon is a local id; the typed form qualifies it.
  EXPECT_EQ(edges[1].from, api::DependencyEndpoint::local("other:T-9", api::ItemKind::task));
  EXPECT_TRUE(edges[1].to.is_qualified());
  EXPECT_EQ(edges[1].to.id(), "other:T-9");
  EXPECT_EQ(edges[1].kind, api::DependencyKind::related);
  // An empty bare id gets through the reader, while the typed form with an empty id is refused in
  // the `Refusals` table.
  EXPECT_EQ(edges[2].from.id(), "");
  ASSERT_EQ(read->project_dependencies.size(), 1u);
  EXPECT_EQ(read->project_dependencies[0].from,
            api::DependencyEndpoint::local("A", api::ItemKind::project));
}

TEST(InMemoryConfigRead, HeldCommentArrayFormReadsLikeTheObject) {
  const json comment = {{"id", "C-1"}, {"body", "hello"}};
  auto object = read_in_memory_config({{"comments", {{{"task", "T-1"}, {"comment", comment}}}}});
  // Parsed from text because a brace list holding the pair `"T-1"` and a comment would turn into
  // an object with the key `T-1` instead of an array of one array.
  auto array = read_in_memory_config(
      json::parse(R"({"comments": [["T-1", {"id": "C-1", "body": "hello"}]]})"));
  ASSERT_TRUE(object.has_value()) << object.error();
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_EQ(object->comments, array->comments);
  EXPECT_EQ(object->comments[0].task, "T-1");
}

// ---- validate ----

std::string faults(const json& value) {
  // Meant for blocks the reader accepts, since only a config that was read can be validated. An
  // empty string stands for no fault at all.
  auto read = read_in_memory_config(value);
  EXPECT_TRUE(read.has_value()) << read.error();
  return InMemoryConfig::validate(*read).value_or("");
}

TEST(InMemoryConfigValidate, Faults) {
  struct Case {
    std::string value;
    std::string message;
  };
  // A task of the given id with further members.
  const auto t = [](std::string id, std::string more = "") {
    // `more` is pasted in right after `labels`, so it must be empty or start with a comma, as in
    // `, "project": "P-9"`. The id is inserted without escaping.
    return R"({"id": ")" + id +
           R"(", "title": "t", "status": {"category": "todo", "name": "O"}, "labels": [])" + more +
           "}";
  };
  // The order of the faults is pinned too. Shared task ids come out sorted, T-1 before T-2
  // although T-2 is listed first, and the label T-1 does not clash with the task T-1. The missing
  // project of T-1 precedes the key of T-0, so faults are grouped by check and not by task. Of the
  // comments, only C-1 is named although C-2 repeats as well. A typed `other:T-9` is not looked up
  // here, but a bare `other:T-9` is a local id and must be held. Project edges look among
  // projects, so the task T-1 does not satisfy them.
  const Case cases[] = {
      {"{}", ""},
      {R"({"labels": [{"id": "T-1", "name": "x"}], "tasks": [)" + t("T-2") + "," + t("T-1") + "," +
           t("T-2") + "," + t("T-1") + "]}",
       "two or more tasks share the id T-1; ids address one item each, so a duplicate makes which "
       "one a lookup returns arbitrary; two or more tasks share the id T-2; ids address one item "
       "each, so a duplicate makes which one a lookup returns arbitrary"},
      {R"({"tasks": [)" + t("T-0", R"(, "key": "ABC-1")") + "," +
           t("T-1", R"(, "project": "P-9")") + "]}",
       "task T-1 is filed under project P-9, which this source does not hold; task T-0 is "
       "configured with the key ABC-1; `key` is the short handle a backend shows people, and an "
       "in-memory source has none of its own — remove it, or configure this work under a source "
       "whose backend issues one"},
      {R"({"capabilities": {"priority": "unsupported"}, "tasks": [)" +
           t("T-1", R"(, "priority": "high")") + "," + t("T-2", R"(, "priority": "none")") + "]}",
       "task T-1 is configured with the priority high under a source that declares it holds "
       "none; set `capabilities.priority: native`, or remove the priority"},
      {R"({"tasks": [)" + t("T-1", R"(, "priority": "high")") + "]}", ""},
      {R"({"tasks": [)" + t("T-1", R"(, "delivers": ["T-1"])") + "," +
           t("T-2", R"(, "delivers": ["T-3", "T-3"], "delivered_by": ["T-2"])") + "]}",
       "delivers on task T-1 names T-1, which is that task itself; a task cannot be listed in its "
       "own delivers; delivers on task T-2 names T-3 more than once (as T-3 and T-3); name each "
       "task once; delivered_by on task T-2 names T-2, which is that task itself; a task cannot "
       "be listed in its own delivered_by"},
      {R"({"documents": [{"id": "D-1", "title": "d", "labels": [], "project": "P-1"},
                         {"id": "D-2", "title": "d", "labels": []}]})",
       "document D-1 is filed under project P-1, which this source does not hold; 2 document(s) "
       "are configured under a source that declares it has none; set `capabilities.documents: "
       "native`, or remove them — a source declaring no documents is never asked for one, so "
       "these could never be read"},
      {R"({"capabilities": {"comments": "native"}, "tasks": [)" + t("T-1") +
           R"(], "comments": [["T-1", {"id": "C-2", "body": "b"}], ["T-1", {"id": "C-1", "body": "b"}],
                              ["T-1", {"id": "C-2", "body": "b"}], ["T-7", {"id": "C-1", "body": "b"}]]})",
       "comment C-1 is on task T-7, which this source does not hold; two or more comments share "
       "the id C-1; a comment id addresses one comment, so a duplicate makes which one an edit or "
       "a delete reaches arbitrary"},
      {R"({"tasks": [)" + t("T-1") + R"(], "comments": [["T-1", {"id": "C-1", "body": "b"}]]})",
       "1 comment(s) are configured under a source that declares its tasks have none; set "
       "`capabilities.comments: native`, or remove them — a source declaring no comments is never "
       "asked for one, so these could never be read"},
      {R"({"tasks": [)" + t("T-1") + R"(], "task_dependencies": [
             ["T-1", "T-9", "blocks"], ["T-1", {"id": "other:T-9", "kind": "task"}, "blocks"],
             ["T-1", "other:T-9", "blocks"]],
           "project_dependencies": [["T-1", "T-1", "related"]]})",
       "a task dependency edge's `to` names T-9, which this source does not hold; a task "
       "dependency edge's `to` names other:T-9, which this source does not hold; a project "
       "dependency edge's `from` names T-1, which this source does not hold; a project dependency "
       "edge's `to` names T-1, which this source does not hold"},
  };
  for (const auto& c : cases) EXPECT_EQ(faults(json::parse(c.value)), c.message) << c.value;
}

// ---- schema ----

TEST(InMemoryConfigSchema, Shape) {
  const json schema = in_memory_config_schema();
  EXPECT_EQ(schema, in_memory_config_schema());
  // Equality of json values treats 1 and 1.0 as the same number; comparing the dumped text also
  // catches such a difference between two calls.
  EXPECT_EQ(schema.dump(2), in_memory_config_schema().dump(2));
  EXPECT_EQ(schema["title"], "InMemoryConfig");
  EXPECT_EQ(schema["$schema"], "https://json-schema.org/draft/2020-12/schema");
  // No field is required, in line with the reader taking an empty object as all defaults.
  EXPECT_FALSE(schema.contains("required"));
  EXPECT_EQ(schema["additionalProperties"], false);
  for (auto& [name, property] : schema["properties"].items()) {
    // These two properties carry no `default` in the schema, though the reader lets both be left
    // out; the list properties besides `comments` show an empty array.
    const bool no_default = name == "capabilities" || name == "comments";
    EXPECT_EQ(property.contains("default"), !no_default) << name;
    if (!no_default) {
      EXPECT_EQ(property["default"], json::array()) << name;
    }
  }
  const json& caps = schema["$defs"]["CapabilityConfig"];
  EXPECT_EQ(caps["additionalProperties"], false);
  EXPECT_FALSE(caps.contains("required"));
  // Has to match the number of places in the positional form, so a new capability changes this
  // count and the 23-element row in `Refusals`.
  EXPECT_EQ(caps["properties"].size(), 22u);
  EXPECT_EQ(caps["properties"]["assets"]["default"], "unsupported");
  EXPECT_EQ(caps["properties"]["search_content"]["default"], "native");
  EXPECT_EQ(caps["properties"]["project_dependencies"]["default"], "both-directions");
  EXPECT_EQ(caps["properties"]["writes"]["default"], "supported");
  // The description is compared with itself, which leaves its wording free, while any other added,
  // missing or changed member fails. The outer parentheses keep the macro from splitting its
  // arguments at the commas inside the braces.
  EXPECT_EQ(caps["properties"]["max_page_size"],
            (json{{"type", "integer"},
                  {"format", "uint32"},
                  {"minimum", 1},
                  {"default", 100},
                  {"description", caps["properties"]["max_page_size"]["description"]}}));
  const json& held = schema["$defs"]["HeldComment"];
  // Two plain strings in braces make an array, so this compares the required names in this order.
  EXPECT_EQ(held["required"], (json{"task", "comment"}));
  EXPECT_EQ(held["additionalProperties"], false);
  for (const char* name : {"Task", "Project", "Document", "Label", "Comment", "DependencyEdge",
                           "NativeId", "Support", "DependencySupport", "WriteSupport"}) {
    EXPECT_TRUE(schema["$defs"].contains(name)) << name;
  }
}

TEST(InMemoryConfigSchema, AcceptsWhatTheReaderReads) {
  auto validator = platform::json_schema::Validator::compile(in_memory_config_schema());
  ASSERT_TRUE(validator.has_value());
  // Mixes a bare and a typed endpoint in one edge, so the schema has to allow both a string and an
  // object there.
  const json config = {
      {"capabilities", {{"comments", "native"}, {"max_page_size", 2}}},
      {"tasks", {task_value("T-1")}},
      {"comments", {{{"task", "T-1"}, {"comment", {{"id", "C-1"}, {"body", "b"}}}}}},
      {"task_dependencies",
       {{{"from", "T-1"}, {"to", {{"id", "o:T-2"}, {"kind", "task"}}}, {"kind", "blocks"}}}}};
  // The reader goes first and must accept the block; otherwise the schema accepting it would show
  // no agreement between the two.
  ASSERT_TRUE(read_in_memory_config(config).has_value());
  EXPECT_TRUE(validator->accepts(config));
  // The reader refuses both of these blocks as well, so the schema must not be looser than the
  // reader on the page size minimum or on unknown fields.
  EXPECT_FALSE(validator->accepts(json{{"capabilities", {{"max_page_size", 0}}}}));
  EXPECT_FALSE(validator->accepts(json{{"bogus", 1}}));
}

}  // namespace
}  // namespace veltrax::in_memory
