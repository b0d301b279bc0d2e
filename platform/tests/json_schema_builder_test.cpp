/*
 * Checks the JSON Schema documents that the builder makes from type definitions. A definition
 * pairs a name with a function that builds its schema; root_schema writes the root's schema in
 * place, adds the title and draft marker, and gathers the types met through references under
 * "$defs". Most tests compare the whole document with expected JSON text, so a surplus keyword
 * fails as surely as a missing one. Two text fragments for the sample task are shared by the tests
 * that expect it, as root or nested.
 */
#include "platform/json_schema/builder.hpp"

#include "platform/tests/json_schema_samples.hpp"

#include <gtest/gtest.h>

namespace veltrax::platform::json_schema {
namespace {

using namespace samples;  // NOLINT(google-build-using-namespace)

// Expected text that is not valid JSON makes the parse throw, so a slip in a literal shows up as
// an exception and not as a mismatch. Both documents are dumped with indentation because they are
// hard to compare on one line.
void expect_schema(const TypeDef& type, std::string_view expected) {
  const json actual = root_schema(type);
  const json wanted = json::parse(expected);
  EXPECT_EQ(actual, wanted) << "got:\n" << actual.dump(2) << "\nwanted:\n" << wanted.dump(2);
}

// A fragment without outer braces, so that it can be spliced into a "$defs" object beside other
// entries; the caller supplies the braces and commas.
constexpr const char* kTaskDefs = R"(
    "NativeId": {"type": "string", "minLength": 1, "description": "A native id."},
    "Priority": {"description": "How urgent.",
                 "oneOf": [{"type": "string", "const": "high", "description": "Do it now."},
                           {"type": "string", "const": "low"}]})";

// Gives the members of the task's schema without the enclosing braces, since the root form puts
// "$schema" and "title" into the same object. The argument is the reference by which "parent"
// points back to the task: "#" when the task is the root, "#/$defs/Task" when it is nested.
std::string task_shape(std::string_view self) {
  // The first raw string stops just after the opening quote of the last "$ref" and the next begins
  // with its closing quote, so the argument lands between the two.
  return std::string(R"(
    "type": "object",
    "additionalProperties": false,
    "description": "A task.",
    "properties": {
      "id": {"$ref": "#/$defs/NativeId", "description": "Its id."},
      "title": {"type": ["string", "null"], "description": "Its title."},
      "priority": {"anyOf": [{"$ref": "#/$defs/Priority"}, {"type": "null"}],
                   "description": "How urgent it is."},
      "count": {"type": ["integer", "null"], "format": "uint32", "minimum": 0,
                "description": "How many."},
      "labels": {"type": "array", "items": {"type": "string"}, "default": [],
                 "description": "Its labels."},
      "extra": {"description": "Anything."},
      "parent": {"anyOf": [{"$ref": ")") +
         std::string(self) + R"("}, {"type": "null"}], "description": "Its parent."}
    },
    "required": ["id"])";
}

TEST(JsonSchemaBuilder, RecordWithEveryMemberKind) {
  // The root refers to itself as "#", so "$defs" holds only the two other types. Optional members
  // admit null in one of two ways: a plain type grows into a list with "null", while a reference
  // is wrapped in "anyOf" because it has no type of its own to extend.
  expect_schema(task(), R"({
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "title": "Task",)" + task_shape("#") +
                            R"(, "$defs": {)" + kTaskDefs + "}}");
}

TEST(JsonSchemaBuilder, GenericInstancesAreNumberedDepthFirst) {
  // The hit over a task is met first and takes the name "Qualified"; the one over a project has
  // the same name but another schema and becomes "Qualified2". Each of those two alternatives sets
  // the "kind" tag beside its "$ref", which this draft allows, so a value must satisfy both the
  // payload's schema and the tag.
  expect_schema(search_hit(), R"({
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "title": "SearchHit",
    "description": "One hit.",
    "oneOf": [
      {"$ref": "#/$defs/Qualified", "type": "object", "description": "A task.",
       "properties": {"kind": {"type": "string", "const": "task"}}, "required": ["kind"]},
      {"$ref": "#/$defs/Qualified2", "type": "object", "description": "A project.",
       "properties": {"kind": {"type": "string", "const": "project"}}, "required": ["kind"]},
      {"type": "object", "description": "Nothing found.",
       "properties": {"kind": {"type": "string", "const": "none"}}, "required": ["kind"]},
      {"type": "object", "description": "A note.",
       "properties": {"kind": {"type": "string", "const": "note"},
                      "text": {"type": "string", "description": "The note."}},
       "required": ["kind", "text"]}
    ],
    "$defs": {
      "Qualified": {"type": "object", "description": "An item with its source.",
        "properties": {"source": {"type": "string", "description": "Where it lives."},
                       "item": {"$ref": "#/$defs/Task", "description": "The item."}},
        "required": ["source", "item"]},
      "Qualified2": {"type": "object", "description": "An item with its source.",
        "properties": {"source": {"type": "string", "description": "Where it lives."},
                       "item": {"$ref": "#/$defs/Project", "description": "The item."}},
        "required": ["source", "item"]},
      "Project": {"type": "object", "description": "A project.",
        "properties": {"name": {"type": "string", "description": "Its name."}},
        "required": ["name"]},
      "Task": {)" + task_shape("#/$defs/Task") +
                                  "}," + kTaskDefs + "}}");
}

TEST(JsonSchemaBuilder, RootOfGenericInstanceTakesNoName) {
  // The root writes its own type in place: a nested instance of the same
  // generic is the first to take the plain name.
  const TypeDef nested = qualified(qualified(project()));
  // The outer type is written in place under the title "Qualified" and reserves no entry. The
  // inner one therefore becomes "#/$defs/Qualified" with no number, and its item leads on to the
  // project.
  const json schema = root_schema(nested);
  EXPECT_EQ(schema["title"], "Qualified");
  EXPECT_EQ(schema["properties"]["item"]["$ref"], "#/$defs/Qualified");
  EXPECT_EQ(schema["$defs"]["Qualified"]["properties"]["item"]["$ref"], "#/$defs/Project");
}

TEST(JsonSchemaBuilder, NewtypeAndWordRootsHaveNoDefs) {
  // With no references met, the "$defs" key is left out altogether; an empty object there would
  // fail the comparison.
  expect_schema(native_id(), R"({
    "$schema": "https://json-schema.org/draft/2020-12/schema", "title": "NativeId",
    "type": "string", "minLength": 1, "description": "A native id."})");
  expect_schema(priority(), R"({
    "$schema": "https://json-schema.org/draft/2020-12/schema", "title": "Priority",
    "description": "How urgent.",
    "oneOf": [{"type": "string", "const": "high", "description": "Do it now."},
              {"type": "string", "const": "low"}]})");
}

TEST(JsonSchemaBuilder, EmptyAndAllOptionalRecords) {
  // An empty description, an empty property list and an empty required list are each omitted,
  // leaving only the type.
  expect_schema({"Empty", [] { return record(""); }}, R"({
    "$schema": "https://json-schema.org/draft/2020-12/schema", "title": "Empty",
    "type": "object"})");
  expect_schema({"Loose",
                 [] {
                   // Covers the ways a member can be left out of "required". An unconstrained
                   // schema without a description shrinks to true. For defaulted members,
                   // std::nullopt writes no "default" at all, while nullptr writes a default of
                   // null, so "mode" has none and "pick" has null.
                   return record("Loose.")
                       .optional("any", any(), "")
                       .optional("n", positive_u64(), "N.")
                       .defaulted("on", boolean(), "On.", true)
                       .defaulted("mode", ref(priority()), "Mode.", std::nullopt)
                       .defaulted("pick", nullable(ref(priority())), "Pick.", nullptr)
                       .defaulted("name", nullable(text()), "", nullptr);
                 }},
                R"({
    "$schema": "https://json-schema.org/draft/2020-12/schema", "title": "Loose",
    "type": "object", "description": "Loose.",
    "properties": {
      "any": true,
      "n": {"type": ["integer", "null"], "format": "uint64", "minimum": 1, "description": "N."},
      "on": {"type": "boolean", "default": true, "description": "On."},
      "mode": {"$ref": "#/$defs/Priority", "description": "Mode."},
      "pick": {"anyOf": [{"$ref": "#/$defs/Priority"}, {"type": "null"}], "default": null,
               "description": "Pick."},
      "name": {"type": ["string", "null"], "default": null}
    },
    "$defs": {"Priority": {"description": "How urgent.",
      "oneOf": [{"type": "string", "const": "high", "description": "Do it now."},
                {"type": "string", "const": "low"}]}}})");
}

TEST(JsonSchemaBuilder, NullableFormOfInPlaceSchemas) {
  // Each row holds a schema and its form that also admits null. True already does, and a null
  // present in a list is not added twice. A "const" turns into an "enum", since a const admits a
  // single value and both "type" and "enum" must accept null. Schemas with neither "type" nor
  // "enum" are wrapped in "anyOf" with a null alternative.
  const struct {
    json schema;
    json nullable;
  } cases[] = {
      {true, true},
      {{{"type", "string"}}, {{"type", {"string", "null"}}}},
      {{{"type", {"string", "integer"}}}, {{"type", {"string", "integer", "null"}}}},
      {{{"type", {"string", "null"}}}, {{"type", {"string", "null"}}}},
      {{{"type", "string"}, {"const", "x"}},
       {{"type", {"string", "null"}}, {"enum", {"x", nullptr}}}},
      {{{"enum", {1, 2}}}, {{"enum", {1, 2, nullptr}}}},
      {{{"enum", {1, nullptr}}}, {{"enum", {1, nullptr}}}},
      {{{"oneOf", json::array()}}, {{"anyOf", {{{"oneOf", json::array()}}, {{"type", "null"}}}}}},
      {{{"if", true}}, {{"anyOf", {{{"if", true}}, {{"type", "null"}}}}}},
  };
  for (const auto& c : cases) {
    const json actual = root_schema({"T", [&] { return nullable(literal(c.schema)); }});
    // A root must be an object to carry the title and draft marker, so true is expected as an
    // empty object, which accepts the same values.
    json wanted = c.nullable.is_boolean() ? json::object() : c.nullable;
    wanted["title"] = "T";
    wanted["$schema"] = kDraft202012;
    EXPECT_EQ(actual, wanted) << c.schema.dump();
  }
}

TEST(JsonSchemaBuilder, FlattenedRecordAndUnions) {
  const TypeDef inner{
      "Inner",
      [] { return record("Inner.").required("b", integer(), "B.").optional("c", text(), "C."); }};
  // The first alternative has only its tag; the second adds the fields of a record next to the
  // tag.
  const TypeDef choice{"Choice", [] {
                         return tagged("state", "A state.")
                             .unit("on", "")
                             .alternative("off", record("Off.").required("why", text(), ""));
                       }};
  const TypeDef words_of{"Either", [] { return any_of("", {text(), integer()}); }};
  // Flattened types are merged into the outer object and get no "$defs" entry, and their own
  // descriptions are dropped. The inner record's members land where flatten was called, so
  // "required" reads a, b, d, with the optional "c" left out. The flattened choice becomes a
  // "oneOf" beside the outer properties, so a value must match both.
  expect_schema({"Outer",
                 [=] {
                   return record("Outer.")
                       .required("a", text(), "A.")
                       .flatten(inner)
                       .required("d", set(map(any())), "D.")
                       .flatten(choice);
                 }},
                R"({
    "$schema": "https://json-schema.org/draft/2020-12/schema", "title": "Outer",
    "type": "object", "description": "Outer.",
    "properties": {
      "a": {"type": "string", "description": "A."},
      "b": {"type": "integer", "description": "B."},
      "c": {"type": ["string", "null"], "description": "C."},
      "d": {"type": "array", "uniqueItems": true, "description": "D.",
            "items": {"type": "object", "additionalProperties": true}}
    },
    "required": ["a", "b", "d"],
    "oneOf": [
      {"type": "object", "properties": {"state": {"type": "string", "const": "on"}},
       "required": ["state"]},
      {"type": "object", "description": "Off.",
       "properties": {"state": {"type": "string", "const": "off"}, "why": {"type": "string"}},
       "required": ["state", "why"]}
    ]})");
  // A record gaining a second choice of a kind it holds keeps both in `allOf`.
  const json twice = root_schema(
      {"Twice", [=] { return record("").flatten(choice).flatten(choice).flatten(words_of); }});
  // The keys read below exist only if this holds, so the test stops here otherwise.
  ASSERT_TRUE(twice.contains("allOf")) << twice.dump(2);
  EXPECT_FALSE(twice.contains("oneOf"));
  EXPECT_EQ(twice["allOf"].size(), 2u);
  EXPECT_EQ(twice["allOf"][0]["oneOf"], twice["allOf"][1]["oneOf"]);
  // The third flattened type is the only one that uses "anyOf", so that key has no rival and stays
  // at the top level beside "allOf".
  EXPECT_EQ(twice["anyOf"], json::parse(R"([{"type": "string"}, {"type": "integer"}])"));
}

TEST(JsonSchemaBuilder, SingleMemberUnion) {
  // Each alternative is an object with one required member and no others allowed, so the member's
  // name tells which alternative applies. The description goes on that object and not on the
  // member's schema.
  expect_schema({"Names",
                 [] {
                   return single_member("Names.")
                       .alternative("one", text(), "One name.")
                       .alternative("many", array(text()), "");
                 }},
                R"({
    "$schema": "https://json-schema.org/draft/2020-12/schema", "title": "Names",
    "description": "Names.",
    "oneOf": [
      {"type": "object", "properties": {"one": {"type": "string"}}, "required": ["one"],
       "additionalProperties": false, "description": "One name."},
      {"type": "object", "properties": {"many": {"type": "array", "items": {"type": "string"}}},
       "required": ["many"], "additionalProperties": false}
    ]})");
}

TEST(JsonSchemaBuilder, MapWithKeyNames) {
  // The key's definition is named before the value's: names follow the order
  // references are met.
  expect_schema({"ByPriority", [] { return map(nullable(ref(native_id())), ref(priority())); }},
                R"({
    "$schema": "https://json-schema.org/draft/2020-12/schema", "title": "ByPriority",
    "type": "object",
    "propertyNames": {"$ref": "#/$defs/Priority"},
    "additionalProperties": {"anyOf": [{"$ref": "#/$defs/NativeId"}, {"type": "null"}]},
    "$defs": {
      "NativeId": {"type": "string", "minLength": 1, "description": "A native id."},
      "Priority": {"description": "How urgent.",
                   "oneOf": [{"type": "string", "const": "high", "description": "Do it now."},
                             {"type": "string", "const": "low"}]}}})");
}

TEST(JsonSchemaBuilder, CopiedBuildersDoNotShareEdits) {
  Record base = record("Base.").required("a", text(), "");
  // The edit is made on the copy. If the two shared their underlying JSON, "b" would turn up in
  // the required list of the first record as well.
  Record more = base;
  more.required("b", text(), "");
  const json schema = root_schema({"Base", [base] { return base; }});
  EXPECT_EQ(schema["required"], json::array({"a"}));
}

}  // namespace
}  // namespace veltrax::platform::json_schema
