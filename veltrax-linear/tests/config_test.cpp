/*
 * Checks how a JSON block is read into a Linear config or refused with an exact text, and how the
 * published schema judges similar blocks. The two differ on purpose: the schema lets through blank
 * names and bad schemes that the reader refuses, and rejects the array form that the reader takes.
 * A change to a rule may therefore need a new row in the refusal table, in the verdict table, or
 * in both. The tests share only constant texts, and the last one can also write its verdicts to a
 * file.
 */
#include "veltrax-linear/config.hpp"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/json_schema/validator.hpp"

namespace veltrax::linear {
namespace {

using nlohmann::json;

TEST(LinearConfig, EmptyFormsReadAsTheDefaults) {
  // A null team or project means the same as leaving it out. That does not hold for api_key_env or
  // status_mapping, whose nulls are refused in the table further down.
  for (const json& block :
       {json::object(), json::array(), json{{"team", nullptr}, {"project", nullptr}}}) {
    const auto config = read_linear_config(block);
    ASSERT_TRUE(config.has_value()) << block.dump() << ": " << config.error();
    EXPECT_EQ(*config, default_linear_config());
  }
  EXPECT_EQ(default_linear_config().api_key_env, "LINEAR_API_KEY");
  EXPECT_EQ(default_linear_config().endpoint, "https://api.linear.app/graphql");
}

TEST(LinearConfig, ReadsEveryMember) {
  // Values are kept as written: the spaces around ENG and the capitals in HTTP survive reading.
  // The key name shows that a leading underscore and later digits are allowed, while 1KEY is
  // refused below.
  const auto config = read_linear_config(json{{"api_key_env", "_KEY_2"},
                                              {"team", " ENG "},
                                              {"endpoint", "HTTP://127.0.0.1:8080/graphql"},
                                              {"status_mapping", {{"todo", "Todo"}}},
                                              {"project", "p-1"}});
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->api_key_env, "_KEY_2");
  EXPECT_EQ(config->team, " ENG ");
  EXPECT_EQ(config->endpoint, "HTTP://127.0.0.1:8080/graphql");
  EXPECT_EQ(config->status_mapping.entries.size(), 1u);
  EXPECT_EQ(config->project, "p-1");
}

TEST(LinearConfig, ArrayFormFillsMembersInOrder) {
  // Two plain strings in braces make a JSON array, not an object. Elements are matched by
  // position, and members past the end, here from endpoint on, keep their defaults.
  const auto config = read_linear_config(json{"KEY", "ENG"});
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->api_key_env, "KEY");
  EXPECT_EQ(config->team, "ENG");
  EXPECT_EQ(config->endpoint, default_linear_config().endpoint);
}

// Shared by the four rows with an `@` before the host. Two of them have an empty user name and
// password, so the `@` alone is enough to refuse, and a loopback address is no exception.
const std::string kUserInfo =
    "must not carry a user name or password; give the API key through the variable api_key_env "
    "names";

// Shared by two rows; one ends in a bare `#`, so an empty fragment is refused too.
const std::string kFragment =
    "must not carry a fragment (a `#` and what follows): it is never sent; remove it";

TEST(LinearConfig, RefusesWithTheCheckTexts) {
  // Texts are compared whole, so rewording a message means changing its row. The name localhost is
  // refused over http because the exception is for IP addresses, not names. %7F decodes to a
  // control character, which no hostname may hold. In the six-element array the first five values
  // are acceptable, which leaves the length as the only reason to refuse.
  const std::pair<json, std::string> cases[] = {
      {{{"api_key_env", "lower"}}, "must be an uppercase environment-variable name"},
      {{{"api_key_env", "A-B"}}, "must be an uppercase environment-variable name"},
      {{{"api_key_env", "1KEY"}}, "must be an uppercase environment-variable name"},
      {{{"api_key_env", ""}}, "must be an uppercase environment-variable name"},
      {{{"api_key_env", nullptr}}, "invalid type: null, expected a string"},
      {{{"team", "   "}}, "must not be empty"},
      {{{"team", ""}}, "must not be empty"},
      {{{"project", " \t"}}, "a project id cannot be blank"},
      {{{"endpoint", "ftp://127.0.0.1/"}}, "must use http or https"},
      {{{"endpoint", "api.linear.app/graphql"}}, "relative URL without a base"},
      {{{"endpoint", "http://localhost:8080/"}},
       "must use https, or http to a loopback IP address such as 127.0.0.1"},
      {{{"endpoint", "http://example.com/graphql"}},
       "must use https, or http to a loopback IP address such as 127.0.0.1"},
      {{{"endpoint", "https://user:pw@api.linear.app/graphql"}}, kUserInfo},
      {{{"endpoint", "http://user@127.0.0.1:9/graphql"}}, kUserInfo},
      {{{"endpoint", "https://@api.linear.app/graphql"}}, kUserInfo},
      {{{"endpoint", "https://:@api.linear.app/graphql"}}, kUserInfo},
      {{{"endpoint", "http://127.0.0.1:9/graphql#x"}}, kFragment},
      {{{"endpoint", "https://api.linear.app/graphql#"}}, kFragment},
      {{{"endpoint", "https://%7Fa/graphql"}}, "bad hostname"},
      {{{"endpoint", "https://a%7F.example/graphql"}}, "bad hostname"},
      {{{"status_mapping", nullptr}},
       "invalid type: null, expected a status_mapping object keyed by status category"},
      {{{"extra", 1}, {"team", "ENG"}},
       "unknown field `extra`, expected one of `api_key_env`, `team`, `endpoint`, "
       "`status_mapping`, `project`"},
      {json::array({"A", nullptr, "https://x.test/", json::object(), nullptr, 6}),
       "invalid length 6, expected fewer elements in array"},
      {json("text"), "invalid type: string \"text\", expected struct LinearConfig"},
  };
  for (const auto& [block, message] : cases) {
    const auto config = read_linear_config(block);
    // Stops the test at the first block wrongly accepted, since there is then no error to read; a
    // wrong text below only marks its row and lets the loop go on.
    ASSERT_FALSE(config.has_value()) << block.dump();
    EXPECT_EQ(config.error(), message) << block.dump();
  }
}

TEST(LinearConfig, AcceptsLoopbackAndHttpsEndpoints) {
  // Covers both loopback families, with the IPv6 address in brackets, and a scheme in capitals.
  for (const std::string endpoint :
       {"http://127.0.0.1:8080/graphql", "http://[::1]:9/", "https://api.linear.app/graphql",
        "HTTPS://Example.test/graphql"}) {
    EXPECT_TRUE(check_endpoint(endpoint).has_value()) << endpoint;
  }
}

TEST(LinearConfig, SchemaCarriesEachDefault) {
  const json schema = linear_config_schema();
  EXPECT_EQ(schema["title"], "LinearConfig");
  EXPECT_EQ(schema["additionalProperties"], false);
  // No member is required because each can fall back on a default, which is also why {} passes
  // below.
  EXPECT_FALSE(schema.contains("required"));
  EXPECT_EQ(schema["properties"]["api_key_env"]["default"], "LINEAR_API_KEY");
  EXPECT_EQ(schema["properties"]["endpoint"]["default"], "https://api.linear.app/graphql");
  EXPECT_EQ(schema["properties"]["team"]["default"], nullptr);
  EXPECT_EQ(schema["properties"]["status_mapping"]["default"], json::object());
  // Rejects "" but not "   ", whose length is 3; blank names are left to the reader.
  EXPECT_EQ(schema["$defs"]["LinearTeam"]["minLength"], 1);
}

TEST(JsonSchemaOracle, LinearConfigSchemaVerdicts) {
  const json schema = linear_config_schema();
  auto validator = platform::json_schema::Validator::compile(schema);
  ASSERT_TRUE(validator) << validator.error().message;
  // A status_mapping entry may be a string, an object with task and project, or null, as the first
  // row shows. Member names are case-sensitive, so "Team" beside "team" counts as an unknown
  // member.
  const std::pair<const char*, bool> cases[] = {
      {R"({"api_key_env": "_KEY_2", "team": " ENG ", "endpoint": "http://127.0.0.1:9/graphql",
           "status_mapping": {"todo": {"task": "Todo", "project": "Planned"}, "done": "Done",
                              "cancelled": null},
           "project": "p-1"})",
       true},
      {"{}", true},
      {R"({"team": null, "project": null})", true},
      // The reader alone holds these rules: blank names, key names, schemes.
      {R"({"team": "   ", "project": " "})", true},
      {R"({"api_key_env": "lower-case", "endpoint": "ftp://x/"})", true},
      {R"({"team": ""})", false},
      {R"({"project": ""})", false},
      {R"({"team": 5})", false},
      {R"({"api_key_env": null})", false},
      {R"({"endpoint": null})", false},
      {R"({"status_mapping": null})", false},
      {R"({"status_mapping": {"finished": "Done"}})", false},
      {R"({"status_mapping": {"todo": ""}})", false},
      {R"({"team": "ENG", "Team": "ENG"})", false},
      // The array form is the reader's; the published schema is the object.
      {R"(["KEY", "ENG"])", false},
      {R"("ENG")", false},
  };
  json written = json::array();
  for (const auto& [text, valid] : cases) {
    const json instance = json::parse(text);
    const bool ours = validator->accepts(instance);
    EXPECT_EQ(ours, valid) << text;
    // Records the validator's own verdict, not the expected one, so a row that fails here is still
    // written out as judged. Each entry carries the whole schema and can be checked by itself.
    written.push_back({{"schema", schema}, {"instance", instance}, {"valid", ours}});
  }
  // The oracle test runs this test with a file to write our verdicts into.
  if (const char* path = std::getenv("VELTRAX_SCHEMA_VERDICTS")) {
    // Replaces any earlier content of that file. When the variable is unset nothing is written and
    // the test only checks the table.
    std::ofstream(path) << written.dump(1) << "\n";
  }
}

}  // namespace
}  // namespace veltrax::linear
