// The handshake answer and the settings of a `subprocess` source: their
// readers, the host's writer and the published schema.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/json_schema/validator.hpp"
#include "veltrax-core/subprocess/handshake.hpp"
#include "veltrax-core/subprocess/source.hpp"

namespace veltrax::core::subprocess {
namespace {

using nlohmann::json;

// Holds the capabilities member that both the object answers and the positional array below use.
// Its max_page_size of 100 is the number the first test reads back.
json minimal_capabilities() {
  return {{"projects", "native"},
          {"orphan_tasks", "unsupported"},
          {"filter_by_label", "native"},
          {"filter_by_status", "native"},
          {"search_title", "native"},
          {"search_content", "native"},
          {"task_dependencies", "both-directions"},
          {"project_dependencies", "forward-only"},
          {"max_page_size", 100}};
}

// Builds a full answer and lays `members` over it as a JSON merge patch. A null in a merge patch
// deletes the member, so passing `{"capabilities", nullptr}` yields an answer with no capabilities
// at all, which is why the refusal expected below is a missing field and not a wrong type.
json answer_with(json members) {
  json answer = {
      {"protocol_version", 2}, {"kind", "fake"}, {"capabilities", minimal_capabilities()}};
  answer.merge_patch(members);
  return answer;
}

// Gives the refusal text, or the word "read" when the value was accepted, so a case that wrongly
// passes shows up as a plain text mismatch.
std::string refusal(const json& value) {
  auto read = api::read_value<InitializeResult>(value);
  return read ? "read" : read.error().message;
}

// An unknown member such as `extra` is ignored here, unlike in the settings of a source, where an
// unknown field is refused.
TEST(InitializeResult, ReadsTheAnswerWithItsDefaults) {
  auto read = api::read_value<InitializeResult>(answer_with({{"extra", 1}}));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->protocol_version, 2u);
  EXPECT_EQ(read->kind, "fake");
  EXPECT_EQ(read->capabilities.max_page_size, 100u);
  EXPECT_EQ(read->writes, api::WriteSupport::unsupported);
  EXPECT_FALSE(read->meters);
  EXPECT_FALSE(read->statuses);
  EXPECT_FALSE(read->task_details);

  // The nulls remove protocol_version and statuses, so this checks absent members. The kind " a "
  // keeps its spaces: blankness is tested, but the text is not trimmed.
  auto bare = api::read_value<InitializeResult>(
      answer_with({{"protocol_version", nullptr}, {"kind", " a "}, {"statuses", nullptr}}));
  ASSERT_TRUE(bare) << bare.error().message;
  EXPECT_FALSE(bare->protocol_version);
  EXPECT_EQ(bare->kind, " a ");

  // The same record given by position. It has 13 of the 15 elements, so the trailing ones may be
  // left out, whereas the two-element array in the next test stops before the capabilities and is
  // refused.
  const json array = {1,           "fake", minimal_capabilities(),
                      "supported", true,   {"queued"},
                      false,       false,  true,
                      false,       true,   false,
                      true};
  auto from_array = api::read_value<InitializeResult>(array);
  ASSERT_TRUE(from_array) << from_array.error().message;
  EXPECT_EQ(from_array->protocol_version, 1u);
  EXPECT_EQ(from_array->writes, api::WriteSupport::supported);
  EXPECT_TRUE(from_array->meters);
  EXPECT_TRUE(from_array->content_updates);
  EXPECT_TRUE(from_array->ends_commands);
  EXPECT_TRUE(from_array->task_details);
  EXPECT_FALSE(from_array->comment_copies);
  // The record kept from the handshake reports lists_queued; the array's sixth element is a list
  // holding `queued`.
  const auto kept = kept_handshake(*from_array);
  EXPECT_TRUE(kept.lists_queued);
  EXPECT_EQ(kept.kind, "fake");
}

TEST(InitializeResult, RefusesWhatIsNotAnAnswer) {
  struct Case {
    json value;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {answer_with({{"kind", "   "}}), "plugin kind must contain a non-whitespace character"},
      {answer_with({{"capabilities", nullptr}}), "missing field `capabilities`"},
      {answer_with({{"meters", "yes"}}), "invalid type: string \"yes\", expected a boolean"},
      {answer_with({{"writes", "sometimes"}}),
       "unknown variant `sometimes`, expected `supported` or `unsupported`"},
      {json::array({2, "fake"}),
       "invalid length 2, expected struct InitializeResult with 15 elements"},
      {json("fake"), "invalid type: string \"fake\", expected struct InitializeResult"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.value), c.refusal) << c.value.dump();
}

// Ten members are written at first, with statuses present as null. Setting task_details adds the
// eleventh, while setting statuses only replaces that null, so the size is 11 and not 12.
TEST(InitializeResult, TheHostWritesTheLaterFlagsOnlyWhenSet) {
  InitializeResult result;
  result.protocol_version = 2;
  result.kind = "local-md";
  const json plain = write_initialize_result(result);
  EXPECT_EQ(plain.size(), 10u);
  EXPECT_TRUE(plain.at("statuses").is_null());
  result.task_details = true;
  result.statuses = std::vector<std::string>{"todo"};
  const json flagged = write_initialize_result(result);
  EXPECT_EQ(flagged.size(), 11u);
  EXPECT_EQ(flagged.at("task_details"), true);
  // Reading the written form back must give an equal record, which ties the host's writer to the
  // reader.
  auto back = api::read_value<InitializeResult>(flagged);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, result);
}

TEST(SubprocessConfig, ReadsTheSettingsWithTheirDefaults) {
  auto bare = read_subprocess_config({{"command", "plug"}});
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->command.text, "plug");
  EXPECT_EQ(bare->deadline_ms, 30000u);
  EXPECT_TRUE(bare->settings.is_null());
  EXPECT_TRUE(bare->args.empty());

  // By position the command comes first and the args second, and members after the end of the
  // array take their defaults. The spaces around the command are kept.
  auto array = read_subprocess_config(json::array({" plug ", {"--serve"}}));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->command.text, " plug ");
  EXPECT_EQ(array->args, std::vector<std::string>{"--serve"});
  EXPECT_EQ(array->deadline_ms, 30000u);

  struct Case {
    json value;
    std::string refusal;
  };
  // Zero and 1.5 get different refusals: zero is an integer with a forbidden value, 1.5 has the
  // wrong type. An empty array fails on its length because the command has no default.
  const std::vector<Case> cases = {
      {{{"command", "  "}}, "`command` must name the program that serves this source"},
      {{{"command", "plug"}, {"deadline_ms", 0}},
       "invalid value: integer `0`, expected a nonzero u64"},
      {{{"command", "plug"}, {"deadline_ms", 1.5}},
       "invalid type: floating point `1.5`, expected a nonzero u64"},
      {{{"command", "plug"}, {"timeout", 5}},
       "unknown field `timeout`, expected one of `command`, `args`, `secrets`, `settings`, "
       "`deadline_ms`"},
      {{{"args", json::array()}}, "missing field `command`"},
      {json::array(), "invalid length 0, expected struct SubprocessConfig with 5 elements"},
      {json(5), "invalid type: integer `5`, expected struct SubprocessConfig"},
  };
  for (const auto& c : cases) {
    auto read = read_subprocess_config(c.value);
    // Stops the test when a value was read, since the next line needs an error to look at.
    ASSERT_FALSE(read) << c.value.dump();
    EXPECT_EQ(read.error(), c.refusal) << c.value.dump();
  }
}

// The published default of 30000 must match the one the reader applies in the test above, or the
// schema would describe settings other than those in force.
TEST(SubprocessConfig, TheKindsSchemaChecksTheBlockAsLoadingDoes) {
  const json schema = subprocess_plugin()->config_schema();
  EXPECT_EQ(schema.at("title"), "SubprocessConfig");
  EXPECT_TRUE(schema.at("$defs").contains("Program"));
  EXPECT_TRUE(schema.at("$defs").contains("CredentialName"));
  EXPECT_EQ(schema.at("properties").at("deadline_ms").at("default"), 30000);
  EXPECT_TRUE(schema.at("properties").at("settings").at("default").is_null());
  auto validator = platform::json_schema::Validator::compile(schema);
  ASSERT_TRUE(validator) << validator.error().message;
  // A blank command passes here: the reader refuses it, naming the member.
  for (const json& valid : {json{{"command", ""}}, json{{"command", "p"}, {"deadline_ms", 1}},
                            json{{"command", "p"}, {"settings", json::array({1})}}}) {
    EXPECT_TRUE(validator->accepts(valid)) << valid.dump();
  }
  // Zero, a fraction, an unknown member and a missing command are refused by the reader too, so
  // schema and reader have to change together.
  for (const json& invalid :
       {json{{"command", "p"}, {"deadline_ms", 0}}, json{{"command", "p"}, {"deadline_ms", -1}},
        json{{"command", "p"}, {"deadline_ms", 2.5}}, json{{"command", "p"}, {"timeout", 1}},
        json{{"args", json::array()}}}) {
    EXPECT_FALSE(validator->accepts(invalid)) << invalid.dump();
  }
}

}  // namespace
}  // namespace veltrax::core::subprocess
