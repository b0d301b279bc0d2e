/*
 * Holds a JSON Schema validator to known verdicts and to the exact wording of its errors and
 * refusals. `Validator::compile` turns a schema into a validator or a message; the validator then
 * answers with a yes or no from `accepts` or a list of errors from `validate`. The verdict table
 * joins cases read from a data file with instances of the sample types' built schemas, and the
 * test can write out the verdicts it reached.
 */
#include "platform/json_schema/validator.hpp"

#include <cstdlib>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/json_schema/builder.hpp"
#include "platform/tests/json_schema_samples.hpp"

namespace veltrax::platform::json_schema {
namespace {

// For schemas a test expects to compile; a refusal is recorded as a failure with its message.
// Schemas that must be refused go to `Validator::compile` directly.
Validator compiled(const json& schema) {
  auto validator = Validator::compile(schema);
  if (!validator) ADD_FAILURE() << validator.error().message << " in " << schema.dump();
  return *validator;
}

struct Verdict {
  json schema;
  json instance;
  bool valid;
};

// The shared table of schemas and instances, whose verdicts python3-jsonschema
// checks too, and instances of schemas the builder writes.
std::vector<Verdict> oracle_cases() {
  std::ifstream file(VELTRAX_SOURCE_DIR "/platform/tests/data/json_schema_cases.json");
  std::vector<Verdict> cases;
  // A file that is missing or does not parse makes `json::parse` throw, so the test fails instead
  // of passing on a shorter table.
  for (const auto& group : json::parse(file)) {
    for (const auto& test : group["tests"]) {
      cases.push_back({group["schema"], test[0], test[1].get<bool>()});
    }
  }
  const json task = root_schema(samples::task());
  const json hit = root_schema(samples::search_hit());
  // The null `title` is valid: an optional member may be null as well as absent. Later rows reuse
  // this task as a parent and as a hit's item.
  const json ok_task = {{"id", "7"}, {"title", nullptr}, {"count", 3}, {"priority", "high"}};
  // The refused rows break one rule each: an empty `id` is under its `minLength` of 1, -1 is below
  // what uint32 holds, and `unknown` meets a closed record. The last row lacks an `id` two parents
  // down, which is caught only if the `parent` reference is followed at each level.
  const std::pair<json, bool> task_instances[] = {
      {ok_task, true},
      {{{"id", "7"}, {"labels", {"a"}}, {"parent", ok_task}, {"extra", {1, 2}}}, true},
      {{{"id", ""}}, false},
      {{{"title", "no id"}}, false},
      {{{"id", "7"}, {"priority", "medium"}}, false},
      {{{"id", "7"}, {"count", -1}}, false},
      {{{"id", "7"}, {"unknown", 1}}, false},
      {{{"id", "7"}, {"parent", {{"id", "8"}, {"parent", {{"title", "x"}}}}}}, false},
  };
  for (const auto& [instance, valid] : task_instances) cases.push_back({task, instance, valid});
  // The tag stands in the same object as `source` and `item`, and decides what `item` must be: the
  // task that passes under `task` fails under `project`, because it has no `name`.
  const std::pair<json, bool> hit_instances[] = {
      {{{"kind", "task"}, {"source", "s"}, {"item", ok_task}}, true},
      {{{"kind", "project"}, {"source", "s"}, {"item", {{"name", "p"}}}}, true},
      {{{"kind", "project"}, {"source", "s"}, {"item", ok_task}}, false},
      {{{"kind", "none"}}, true},
      {{{"kind", "note"}}, false},
      {{{"kind", "note"}, {"text", "t"}}, true},
      {{{"text", "t"}}, false},
  };
  for (const auto& [instance, valid] : hit_instances) cases.push_back({hit, instance, valid});
  return cases;
}

TEST(JsonSchemaOracle, VerdictsMatchTheTable) {
  json written = json::array();
  for (const auto& c : oracle_cases()) {
    const bool ours = compiled(c.schema).accepts(c.instance);
    EXPECT_EQ(ours, c.valid) << "schema " << c.schema.dump() << "\ninstance " << c.instance.dump();
    // Records the validator's own answer, not the expected one, so that a comparison with the
    // written file tests the validator and not the table.
    written.push_back({{"schema", c.schema}, {"instance", c.instance}, {"valid", ours}});
  }
  // The oracle test runs this test with a file to write our verdicts into.
  if (const char* path = std::getenv("VELTRAX_SCHEMA_VERDICTS")) {
    std::ofstream(path) << written.dump(1) << "\n";
  }
}

struct ErrorCase {
  json schema;
  json instance;
  std::vector<std::string> texts;  // location and message of each error, in order
  // Runs parallel to `texts`: entry i is the keyword of the error whose text is entry i.
  std::vector<std::string> keywords;
};

TEST(JsonSchemaValidator, ErrorsNameTheLocationAndTheKeyword) {
  // Locations are JSON Pointers, so member `b/c` of `a` is written /a/b~1c. Alternatives count
  // from 1 but item positions from 0: in [1, 2, 1.0] the first and last items are equal as
  // numbers, hence positions 0 and 2. Unexpected members share one error, in name order. Keywords
  // beside `$ref` still apply, yet 7 gets only the `type` error, since `minLength` passes over
  // what is not a string.
  const ErrorCase cases[] = {
      {{{"type", "string"}},
       5,
       {"at the document's root: is an integer, but `type` asks for string"},
       {"type"}},
      {{{"type", {"string", "integer", "null"}}},
       1.5,
       {"at the document's root: is a number, but `type` asks for string, integer or null"},
       {"type"}},
      {{{"properties", {{"a", {{"properties", {{"b/c", {{"minimum", 2}}}}}}}}}},
       {{"a", {{"b/c", 1}}}},
       {"at /a/b~1c: 1 is less than the `minimum` of 2"},
       {"minimum"}},
      {{{"items", {{"maxLength", 1}}}},
       {"a", "bc", "d", "ef"},
       {"at /1: has 2 characters, more than the `maxLength` of 1",
        "at /3: has 2 characters, more than the `maxLength` of 1"},
       {"maxLength", "maxLength"}},
      {{{"required", {"a", "b"}}},
       json::object(),
       {"at the document's root: lacks the member \"a\" that `required` lists",
        "at the document's root: lacks the member \"b\" that `required` lists"},
       {"required", "required"}},
      {{{"properties", {{"a", true}}}, {"additionalProperties", false}},
       {{"z", 1}, {"a", 1}, {"b", 2}},
       {"at the document's root: has the members \"b\", \"z\", which `additionalProperties` does "
        "not allow"},
       {"additionalProperties"}},
      {{{"enum", {"a", 1}}},
       "b",
       {"at the document's root: is not one of the values `enum` lists: \"a\", 1"},
       {"enum"}},
      {{{"oneOf", {{{"type", "integer"}}, {{"minimum", 0}}}}},
       1,
       {"at the document's root: matches the alternatives 1 and 2 of `oneOf`, which allows only "
        "one"},
       {"oneOf"}},
      {{{"anyOf", {{{"type", "integer"}}}}},
       "x",
       {"at the document's root: matches none of the alternatives `anyOf` lists"},
       {"anyOf"}},
      {{{"prefixItems", {true}}, {"items", false}},
       {1, 2},
       {"at the document's root: has 2 items, but `items` allows no more than the 1 that "
        "`prefixItems` lists"},
       {"items"}},
      {{{"properties", {{"x", false}}}},
       {{"x", 1}},
       {"at /x: is not allowed here (the schema is `false`)"},
       {"false"}},
      {{{"$defs", {{"S", {{"type", "string"}}}}}, {"$ref", "#/$defs/S"}, {"minLength", 3}},
       json(7),
       {"at the document's root: is an integer, but `type` asks for string"},
       {"type"}},
      {{{"$defs", {{"S", {{"type", "string"}}}}}, {"$ref", "#/$defs/S"}, {"minLength", 3}},
       json("ab"),
       {"at the document's root: has 2 characters, fewer than the `minLength` of 3"},
       {"minLength"}},
      {{{"pattern", "^[a-z]+$"}},
       "A",
       {"at the document's root: does not match the `pattern` \"^[a-z]+$\""},
       {"pattern"}},
      {{{"uniqueItems", true}},
       {1, 2, 1.0},
       {"at the document's root: repeats an item (positions 0 and 2), which `uniqueItems` "
        "forbids"},
       {"uniqueItems"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> texts;
    std::vector<std::string> keywords;
    for (const auto& error : compiled(c.schema).validate(c.instance)) {
      texts.push_back(error.text());
      keywords.push_back(error.keyword);
    }
    EXPECT_EQ(texts, c.texts) << c.schema.dump();
    EXPECT_EQ(keywords, c.keywords) << c.schema.dump();
  }
}

TEST(JsonSchemaValidator, AdditionalPropertiesNamesTheFirstUnexpectedMember) {
  const json schema = {
      {"type", "object"},
      {"properties", {{"inner", {{"type", "object"}, {"additionalProperties", false}}}}},
      {"additionalProperties", false}};
  // The outer `additionalProperties` stays silent because `inner` is listed in `properties`.
  // `beta` is named although `zeta` is written first, as the object keeps its members sorted by
  // name.
  const auto errors = compiled(schema).validate({{"inner", {{"zeta", 1}, {"beta", 2}}}});
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].instance_location, "/inner");
  EXPECT_EQ(errors[0].keyword, "additionalProperties");
  EXPECT_EQ(errors[0].unexpected_member, "beta");
  EXPECT_TRUE(compiled(schema).validate({{"inner", json::object()}}).empty());
}

TEST(JsonSchemaValidator, RefusesSchemasItCannotHonour) {
  // A keyword that is malformed or not implemented fails the whole compile; skipping it would
  // accept more than the schema says. In the last row A leads through `anyOf` to B and B back to A
  // without stepping into a member or item, so checking one instance would never end. A task's
  // reference to itself through `parent` is no such loop, since each step goes deeper into the
  // instance.
  const std::pair<json, std::string> cases[] = {
      {json::array(), "the schema root is neither an object nor a boolean"},
      {{{"type", "text"}},
       "the schema root has a `type` that is not a type name or a list of them"},
      {{{"properties", {{"a", {{"minimum", "1"}}}}}},
       "the schema at /properties/a has a `minimum` that is not a number"},
      {{{"minLength", -1}}, "the schema root has a `minLength` that is not a non-negative integer"},
      {{{"required", {1}}},
       "the schema root has a `required` that is not an array of member names"},
      {{{"anyOf", json::array()}},
       "the schema root has a `anyOf` that is not a non-empty array of "
       "schemas"},
      {{{"$ref", "#/$defs/Missing"}},
       "the schema root refers to \"#/$defs/Missing\", which is not a place in this schema"},
      {{{"$ref", "other.json#/x"}},
       "the schema root refers to \"other.json#/x\", which is not a place in this schema"},
      {{{"pattern", "("}},
       "the schema root holds the pattern \"(\", which is not a valid regular expression"},
      {{{"unevaluatedProperties", false}},
       "the schema root uses `unevaluatedProperties`, which this validator does not implement"},
      {{{"$ref", "#"}}, "the schema refers to itself in a loop"},
      {{{"$defs", {{"A", {{"anyOf", {{{"$ref", "#/$defs/B"}}}}}}, {"B", {{"$ref", "#/$defs/A"}}}}},
        {"$ref", "#/$defs/A"}},
       "the schema refers to itself in a loop"},
  };
  for (const auto& [schema, message] : cases) {
    auto validator = Validator::compile(schema);
    // Stops the test here, because there is an error to read only when compiling failed.
    ASSERT_FALSE(validator.has_value()) << schema.dump();
    EXPECT_EQ(validator.error().message, message);
  }
}

TEST(JsonSchemaValidator, ValidatesBuilderSchemasWithTheirDefinitions) {
  // Definitions reached only through a reference are checked as well.
  const Validator task = compiled(root_schema(samples::task()));
  // The inner task fails on `priority`, yet the one error stands at /parent: when no alternative
  // of an `anyOf` matches, the failures inside the alternatives are not listed.
  const auto errors = task.validate({{"id", "1"}, {"parent", {{"id", "2"}, {"priority", 5}}}});
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].instance_location, "/parent");
  EXPECT_EQ(errors[0].keyword, "anyOf");
}

}  // namespace
}  // namespace veltrax::platform::json_schema
