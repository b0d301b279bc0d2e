/*
 * Pins how the GitHub projects config block is read, written back and described by its JSON
 * schema. JSON text goes through a parser first, then to the reader, which answers either a config
 * or one exact error text; the tests compare both. The same block may come as an object with named
 * members or as an array by position, and both must end in equal configs. Later tests write the
 * parts out and read them back, hold the schemas against golden files, and run sample instances
 * through the schema validator. The checks are about shape, type and width; rules such as the
 * owner's spelling are tested with the connect code.
 */
#include "veltrax-github-projects/config.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/json_schema/builder.hpp"
#include "platform/json_schema/validator.hpp"
#include "platform/json_value.hpp"
#include "platform/json_write.hpp"
#include "veltrax-github-projects/reports.hpp"

namespace veltrax::github {
namespace {

using nlohmann::json;

// Text that is not JSON makes json::parse throw, so a typing slip in a test literal ends that test
// with an exception and cannot pass for a reader refusal.
json parsed(std::string_view text) {
  return json::parse(text);
}

// Folds both outcomes into one string so that a table can compare them directly: "read" stands for
// success, and a refusal gives the reader's own message.
std::string read_config_error(std::string_view text) {
  auto config = read_github_projects_config_value(parsed(text));
  if (config) return "read";
  return config.error();
}

// An array with no elements behaves like an object with no members: positions that are left off
// the end take the same defaults as absent names.
TEST(GitHubProjectsConfigRead, EmptyObjectAndEmptyArrayTakeEveryDefault) {
  for (const char* text : {"{}", "[]"}) {
    auto config = read_github_projects_config_value(parsed(text));
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->owner, "");
    // Zero is what an absent number reads as, not a usable project; building a source later
    // refuses 0 and asks for 1 to 2147483647.
    EXPECT_EQ(config->project_number, 0u);
    EXPECT_EQ(config->repository, std::nullopt);
    EXPECT_EQ(config->token_env, "GH_PROJECTS_TOKEN");
    EXPECT_EQ(config->endpoint, "https://api.github.com/graphql");
    EXPECT_TRUE(config->status_mapping.entries.empty());
    EXPECT_EQ(config->priority_mapping, std::nullopt);
    EXPECT_TRUE(config->metadata_fields.empty());
    EXPECT_EQ(config->pacing, PacingConfig{});
  }
}

TEST(GitHubProjectsConfigRead, FullBlockInObjectAndArrayFormReadsAlike) {
  // Mixes the two forms on purpose: the outer block is an object, yet its second metadata field is
  // given by position. "high" is null and retry_backoff_ms is left out, to be matched by nulls in
  // the array below.
  const char* object = R"({
    "owner": "acme", "project_number": 7, "repository": "acme/app", "token_env": "GH_X",
    "endpoint": "http://127.0.0.1:9/graphql",
    "status_mapping": {"unknown": "Triage", "backlog": {"task": "Ideas"}, "done": null},
    "priority_mapping": {"urgent": " P0 ", "high": null},
    "metadata_fields": [{"field": "Team", "key": "acme.team", "path": ["name"]},
                        ["Area", "acme.area"]],
    "pacing": {"min_mutation_interval_ms": 0, "retry_budget_ms": 3600000}})";
  // The positions follow the member order owner, project_number, repository, token_env, endpoint,
  // status_mapping, priority_mapping, metadata_fields, pacing. In the nested pacing array, the
  // null at index 1 stands for the retry_backoff_ms that the object leaves out. status_mapping
  // stays an object here because it has no array form.
  const char* array = R"(["acme", 7, "acme/app", "GH_X", "http://127.0.0.1:9/graphql",
    {"unknown": "Triage", "backlog": {"task": "Ideas"}, "done": null},
    [" P0 ", null], [["Team", "acme.team", ["name"]], {"key": "acme.area", "field": "Area"}],
    [0, null, 3600000]])";
  auto from_object = read_github_projects_config_value(parsed(object));
  auto from_array = read_github_projects_config_value(parsed(array));
  ASSERT_TRUE(from_object) << from_object.error();
  ASSERT_TRUE(from_array) << from_array.error();
  // Once the two are known to be equal, the checks below need to look at only one of them.
  EXPECT_EQ(*from_object, *from_array);
  const auto& config = *from_object;
  EXPECT_EQ(config.owner, "acme");
  EXPECT_EQ(config.project_number, 7u);
  EXPECT_EQ(config.repository, "acme/app");
  // Categories are held in category order whatever the document's order.
  ASSERT_EQ(config.status_mapping.entries.size(), 3u);
  // The block spells unknown first, but backlog, done and unknown end up at 0, 1 and 2.
  EXPECT_EQ(config.status_mapping.entries[0].category, api::StatusCategory::backlog);
  EXPECT_EQ(config.status_mapping.entries[1].category, api::StatusCategory::done);
  // A null status is kept as an entry without names, which sets it apart from a category the block
  // does not mention and which has no entry.
  EXPECT_FALSE(config.status_mapping.entries[1].names);
  EXPECT_EQ(config.status_mapping.entries[2].category, api::StatusCategory::unknown);
  ASSERT_TRUE(config.priority_mapping);
  EXPECT_EQ(config.priority_mapping->urgent->str(), " P0 ");  // held untrimmed
  EXPECT_FALSE(config.priority_mapping->high);
  ASSERT_EQ(config.metadata_fields.size(), 2u);
  EXPECT_EQ(config.metadata_fields[0].path, std::vector<std::string>{"name"});
  // A metadata field given without a path reads as an empty path, not as an error.
  EXPECT_TRUE(config.metadata_fields[1].path.empty());
  EXPECT_EQ(config.pacing.min_mutation_interval_ms, 0u);
  // Unset pacing values stay empty here instead of being filled with a default, while the explicit
  // 0 above is held as a real value.
  EXPECT_FALSE(config.pacing.retry_backoff_ms);
  EXPECT_EQ(config.pacing.retry_budget_ms, 3600000u);
}

TEST(GitHubProjectsConfigRead, AbsentAndNullDifferOnlyWhereTheMemberSaysSo) {
  // For these two members null means the same as leaving them out. Other members, such as owner
  // and token_env, refuse null, as the refusal table shows.
  auto none = read_github_projects_config_value(parsed(R"({"repository": null,
      "priority_mapping": null, "metadata_fields": []})"));
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->repository);
  EXPECT_FALSE(none->priority_mapping);
  // An empty priority mapping keeps every shipped level, unlike none at all.
  auto empty = read_github_projects_config_value(parsed(R"({"priority_mapping": {}})"));
  ASSERT_TRUE(empty) << empty.error();
  // Comparing an optional with a plain value fails when the optional is empty, so this proves that
  // a mapping is present as well as that its four levels are unset.
  EXPECT_EQ(empty->priority_mapping, PriorityMappingConfig{});
  auto pacing = read_github_projects_config_value(parsed(R"({"pacing": {}})"));
  ASSERT_TRUE(pacing);
  EXPECT_EQ(pacing->pacing, PacingConfig{});
}

// One block that must be refused, with the whole message expected for it.
struct RefusalCase {
  const char* block;
  const char* message;
};

TEST(GitHubProjectsConfigRead, RefusesWithTheReaderTexts) {
  // Messages are matched in full, so rewording one in the reader breaks its row. Some rows sit on
  // an edge: 4294967296 is 2^32, one more than u32 holds; 7.0 is refused as floating point
  // although it is whole; names are case-sensitive, so Owner is unknown beside owner. A short
  // metadata array reports its length, while an object without key names the missing field. In the
  // array form, null passes at index 2 (repository) but not at index 3 (token_env), and a tenth
  // element is one too many.
  const RefusalCase cases[] = {
      {R"("acme")", R"(invalid type: string "acme", expected struct GitHubProjectsConfig)"},
      {"7", "invalid type: integer `7`, expected struct GitHubProjectsConfig"},
      {R"({"owner": "a", "Owner": "b"})",
       "unknown field `Owner`, expected one of `owner`, `project_number`, `repository`, "
       "`token_env`, `endpoint`, `status_mapping`, `priority_mapping`, `metadata_fields`, "
       "`pacing`"},
      {R"({"owner": null})", "invalid type: null, expected a string"},
      {R"({"owner": 1})", "invalid type: integer `1`, expected a string"},
      {R"({"token_env": null})", "invalid type: null, expected a string"},
      {R"({"endpoint": true})", "invalid type: boolean `true`, expected a string"},
      {R"({"repository": ["a/b"]})", "invalid type: sequence, expected a string"},
      {R"({"project_number": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"project_number": -5})", "invalid value: integer `-5`, expected u32"},
      {R"({"project_number": 7.0})", "invalid type: floating point `7.0`, expected u32"},
      {R"({"project_number": "7"})", R"(invalid type: string "7", expected u32)"},
      {R"({"status_mapping": null})",
       "invalid type: null, expected a status_mapping object keyed by status category"},
      {R"({"status_mapping": []})",
       "invalid type: sequence, expected a status_mapping object keyed by status category"},
      {R"({"status_mapping": {"Done": "Shipped"}})",
       "status_mapping names \"Done\", which is not a status category; the categories are "
       "draft, backlog, todo, queued, in-progress, done, cancelled, unknown"},
      {R"({"status_mapping": {"done": 5}})",
       "status_mapping.done is 5, which is none of a status name, null, or an object with the "
       "keys task and project"},
      {R"({"priority_mapping": "High"})",
       R"(invalid type: string "High", expected struct PriorityMappingConfig)"},
      {R"({"priority_mapping": {"none": "X"}})",
       "unknown field `none`, expected one of `urgent`, `high`, `medium`, `low`"},
      {R"({"priority_mapping": {"Urgent": "X"}})",
       "unknown field `Urgent`, expected one of `urgent`, `high`, `medium`, `low`"},
      {R"({"priority_mapping": {"low": "   "}})", "a priority_mapping option name cannot be blank"},
      {"{\"priority_mapping\": {\"low\": \"\\t\u00a0\"}}",
       "a priority_mapping option name cannot be blank"},
      {R"({"priority_mapping": {"low": 3}})", "invalid type: integer `3`, expected a string"},
      {R"({"priority_mapping": ["a", "b", "c", "d", "e"]})",
       "invalid length 5, expected fewer elements in array"},
      {R"({"metadata_fields": null})", "invalid type: null, expected a sequence"},
      {R"({"metadata_fields": [{"field": "Team"}]})", "missing field `key`"},
      {R"({"metadata_fields": [{}]})", "missing field `field`"},
      {R"({"metadata_fields": [{"field": "T", "key": "k", "path": null}]})",
       "invalid type: null, expected a sequence"},
      {R"({"metadata_fields": [{"field": "T", "key": "k", "path": [1]}]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"metadata_fields": [{"field": "T", "key": "k", "paths": []}]})",
       "unknown field `paths`, expected one of `field`, `key`, `path`"},
      {R"({"metadata_fields": [["Team"]]})",
       "invalid length 1, expected struct MetadataFieldConfig with 3 elements"},
      {R"({"metadata_fields": [["T", "k", null]]})", "invalid type: null, expected a sequence"},
      {R"({"metadata_fields": [["T", "k", [], 4]]})",
       "invalid length 4, expected fewer elements in array"},
      {R"({"metadata_fields": ["Team"]})",
       R"(invalid type: string "Team", expected struct MetadataFieldConfig)"},
      {R"({"pacing": null})", "invalid type: null, expected struct PacingConfig"},
      {R"({"pacing": {"retry_budget": 5}})",
       "unknown field `retry_budget`, expected one of `min_mutation_interval_ms`, "
       "`retry_backoff_ms`, `retry_budget_ms`"},
      {R"({"pacing": {"retry_backoff_ms": -1}})", "invalid value: integer `-1`, expected u64"},
      {R"({"pacing": {"retry_backoff_ms": 1.5}})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"pacing": {"retry_backoff_ms": "5"}})", R"(invalid type: string "5", expected u64)"},
      {R"({"pacing": [1, 2, 3, 4]})", "invalid length 4, expected fewer elements in array"},
      // Array form of the block itself.
      {R"(["acme", 7, 8])", "invalid type: integer `8`, expected a string"},
      {R"(["a", 1, null, null])", "invalid type: null, expected a string"},
      {R"(["a", 1, null, "T", "E", {}, null, [], null])",
       "invalid type: null, expected struct PacingConfig"},
      {R"(["a", 1, null, "T", "E", {}, null, [], {}, 10])",
       "invalid length 10, expected fewer elements in array"},
  };
  // The block is streamed after the check so that a failing row can be told from its neighbours.
  for (const auto& c : cases) EXPECT_EQ(read_config_error(c.block), c.message) << c.block;
}

TEST(GitHubProjectsConfigRead, BoundaryValuesRead) {
  // Values at the edge that the reader must let through. 4294967295 is the largest u32 and
  // 18446744073709551615 the largest u64. 2147483648 fits u32 and reads, though building a source
  // stops at 2147483647. Sending high to "urgent" also reads here; the clash with the urgent level
  // is found only when the mappings are resolved at build time.
  const char* reads[] = {
      R"({"project_number": 4294967295})",
      R"({"project_number": 2147483648})",
      R"({"pacing": {"retry_backoff_ms": 18446744073709551615}})",
      R"({"pacing": {"retry_budget_ms": 3600001, "retry_backoff_ms": 0}})",
      R"({"priority_mapping": {"high": "urgent"}})",
      R"(["acme", 7])",
      R"({"metadata_fields": [{"field": " ", "key": "veltrax.x"}]})",
  };
  for (const char* block : reads) EXPECT_EQ(read_config_error(block), "read") << block;
}

TEST(GitHubProjectsConfigMembers, ReadersOfEachMemberStandAlone) {
  // Blankness is judged on the name without its surrounding spaces, but the name itself is kept
  // with them, so " Urgent " comes back unchanged.
  EXPECT_EQ(read_priority_option_name(json(" Urgent "))->str(), " Urgent ");
  EXPECT_EQ(read_priority_option_name(json(nullptr)).error(),
            "invalid type: null, expected a string");
  EXPECT_EQ(read_priority_option_name(json(" ")).error(),
            "a priority_mapping option name cannot be blank");
  EXPECT_EQ(read_pacing_value(json("x")).error(),
            R"(invalid type: string "x", expected struct PacingConfig)");
  EXPECT_EQ(read_metadata_field_value(parsed(R"(["F", "k"])"))->key, "k");
  // Index 0 is urgent and index 1 is high, so the null skips urgent and "Hi" lands on high; medium
  // and low may be left off.
  EXPECT_EQ(read_priority_mapping_value(parsed("[null, \"Hi\"]"))->high->str(), "Hi");
  // Status names share the blank rule of priority names, no-break space included, but the message
  // names their own mapping.
  EXPECT_EQ(validate_status_option_name("\u00a0").error(),
            "a status_mapping option name cannot be blank");
  EXPECT_EQ(validate_status_option_name(" Todo ")->str(), " Todo ");
}

TEST(GitHubProjectsConfigMembers, WrittenFormsReadBack) {
  PriorityMappingConfig mapping;
  mapping.high = *validate_priority_option_name("P1");
  // Unset levels are written as explicit nulls in the order urgent, high, medium, low. The reader
  // takes null for a level as unset, which is what lets the text read back equal.
  EXPECT_EQ(platform::to_compact(mapping),
            R"({"urgent":null,"high":"P1","medium":null,"low":null})");
  EXPECT_EQ(read_priority_mapping_value(platform::to_value(mapping)), mapping);
  // By position this sets only retry_backoff_ms, the middle member, to 5.
  const PacingConfig pacing{std::nullopt, 5, std::nullopt};
  EXPECT_EQ(platform::to_compact(pacing),
            R"({"min_mutation_interval_ms":null,"retry_backoff_ms":5,"retry_budget_ms":null})");
  EXPECT_EQ(read_pacing_value(platform::to_value(pacing)), pacing);
  // Covers both written shapes of a field: one whose empty path is dropped and one whose path is
  // written out.
  for (const MetadataFieldConfig& field :
       {MetadataFieldConfig{"Team", "acme.team", {}}, MetadataFieldConfig{"T", "k", {"a", "b"}}}) {
    EXPECT_EQ(read_metadata_field_value(platform::to_value(field)), field);
  }
  // Unlike the optional members above, an empty path is omitted instead of written as null. Null
  // would not read back, since the reader wants a sequence there.
  EXPECT_EQ(platform::to_compact(MetadataFieldConfig{"Team", "acme.team", {}}),
            R"({"field":"Team","key":"acme.team"})");
}

// ---- Schemas ----------------------------------------------------------------------

std::string golden_text(const std::string& name) {
  // A file that cannot be opened gives an empty string, not an error. The compared text ends in a
  // newline, so a missing golden file shows up as a difference.
  std::ifstream in(std::string(VELTRAX_SOURCE_DIR) + "/veltrax-github-projects/tests/golden/" +
                   name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Compares with the golden file; a differing text is left beside the build
// for review.
void expect_golden(const json& schema, const std::string& name) {
  // The golden files must hold exactly this form: two-space indentation and one newline at the
  // end. An editor that strips the last newline makes the comparison fail.
  const std::string text = schema.dump(2) + "\n";
  const bool same = text == golden_text(name);
  EXPECT_TRUE(same) << name << " differs; see " << VELTRAX_BINARY_DIR << "/" << name;
  // The temporary stream is flushed and closed at the end of this statement. Only the build
  // directory is written; the golden file stays as it was until someone copies the new text over
  // it.
  if (!same) std::ofstream(std::string(VELTRAX_BINARY_DIR) + "/" + name) << text;
}

TEST(GitHubProjectsSchemas, MatchTheirGoldenFiles) {
  namespace js = platform::json_schema;
  // The config schema is compared as returned, while the two report schemas are first passed
  // through root_schema. A failed comparison does not stop the test, so one run writes out each
  // schema that differs.
  expect_golden(github_projects_config_schema(), "github_projects_config_schema.json");
  expect_golden(js::root_schema(status_options_report_schema()),
                "status_options_report_schema.json");
  expect_golden(js::root_schema(fields_report_schema()), "fields_report_schema.json");
}

// An instance and whether the config schema should accept it.
struct SchemaVerdict {
  const char* instance;
  bool valid;
};

TEST(JsonSchemaOracle, GitHubProjectsConfigSchemaVerdicts) {
  namespace js = platform::json_schema;
  const json schema = github_projects_config_schema();
  // Compiling must succeed before any verdict means something, so a failure here ends the test
  // with the validator's own message.
  auto validator = js::Validator::compile(schema);
  ASSERT_TRUE(validator) << validator.error().message;
  // Schema and reader are meant to agree on most rows: both take null for priority_mapping and
  // repository, and both refuse it for pacing, token_env and metadata_fields. A negative project
  // number is refused by the schema too, although a too large one is not.
  const SchemaVerdict cases[] = {
      {R"({"owner": "acme", "project_number": 7, "repository": "acme/app",
           "token_env": "GH_X", "endpoint": "https://ghe.example/api/graphql",
           "status_mapping": {"done": "Shipped", "backlog": {"task": "Ideas"}, "draft": null},
           "priority_mapping": {"urgent": "P0", "high": null},
           "metadata_fields": [{"field": "Team", "key": "acme.team", "path": ["name"]}],
           "pacing": {"min_mutation_interval_ms": 0, "retry_budget_ms": null}})",
       true},
      {"{}", true},
      {R"({"priority_mapping": null, "repository": null})", true},
      // Formats are annotations: the reader refuses this, the schema does not.
      {R"({"project_number": 4294967296})", true},
      {R"({"owner": "a", "Owner": "b"})", false},
      {R"({"pacing": null})", false},
      {R"({"token_env": null})", false},
      {R"({"metadata_fields": null})", false},
      {R"({"project_number": -1})", false},
      {R"({"priority_mapping": {"none": "X"}})", false},
      {R"({"priority_mapping": {"low": ""}})", false},
      {R"({"metadata_fields": [{"field": "Team"}]})", false},
      {R"({"pacing": {"retry_budget": 1}})", false},
      {R"({"status_mapping": {"Done": "x"}})", false},
      {R"("acme")", false},
  };
  json written = json::array();
  for (const auto& c : cases) {
    const json instance = parsed(c.instance);
    const bool ours = validator->accepts(instance);
    EXPECT_EQ(ours, c.valid) << c.instance;
    // Records the verdict the validator gave, not the expected one, so a wrong answer reaches the
    // file as it was. Each inner pair starts with a string, which makes nlohmann build an object
    // here and not an array.
    written.push_back({{"schema", schema}, {"instance", instance}, {"valid", ours}});
  }
  // The oracle test runs this test with a file to write our verdicts into.
  if (const char* path = std::getenv("VELTRAX_SCHEMA_VERDICTS")) {
    // The expectations above do not stop the test, so the file is written even when some verdicts
    // were wrong. Without the variable, nothing is written.
    std::ofstream(path) << written.dump(1) << "\n";
  }
}

}  // namespace
}  // namespace veltrax::github
