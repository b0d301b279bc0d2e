// The plug-in protocol's request records and the board's option colours.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/json_value.hpp"
#include "veltrax-plugin-api/request.hpp"
#include "veltrax-plugin-api/status_option_color.hpp"

namespace veltrax::api {
namespace {

using nlohmann::json;
using platform::to_compact;

TEST(RequestText, PrintsParametersInNameOrder) {
  // The parameters are put in as `query`, then `page`, and the cursor after the limit. The
  // expected line has them sorted, because the JSON object orders its members by name and not by
  // insertion.
  nlohmann::json params;
  params["query"] = nlohmann::json{{"text", nullptr}};
  params["page"] = nlohmann::json{{"limit", 5}, {"cursor", nullptr}};
  Request request{.id = "4", .method = "query_tasks", .params = params};
  EXPECT_EQ(to_compact(request),
            R"({"id":"4","method":"query_tasks","params":{"page":{"cursor":null,"limit":5},)"
            R"("query":{"text":null}}})");
}

TEST(StatusOptionColorRead, TakesTheUpperCaseWordInEitherForm) {
  EXPECT_EQ(read_value<StatusOptionColor>(json("BLUE")), StatusOptionColor::blue);
  // A word without data may also be written as an object with the word as its one member and null
  // as its content.
  EXPECT_EQ(read_value<StatusOptionColor>(json::parse(R"({"BLUE": null})")),
            StatusOptionColor::blue);
  auto lower = read_value<StatusOptionColor>(json("blue"));
  ASSERT_FALSE(lower.has_value());
  EXPECT_EQ(lower.error().message,
            "unknown variant `blue`, expected one of `GRAY`, `BLUE`, `GREEN`, `YELLOW`, `PURPLE`, "
            "`RED`, `ORANGE`, `PINK`");
  // Runs over the word table and casts the index to a colour, which relies on the enumerators
  // counting up from zero in step with that table. The table sets the end of the loop, so a colour
  // without a word would not be reached.
  for (std::size_t i = 0; i < kStatusOptionColorWords.size(); ++i) {
    auto color = static_cast<StatusOptionColor>(i);
    EXPECT_EQ(read_value<StatusOptionColor>(platform::to_value(color)), color);
  }
}

// Fills the optional members too, so a round trip has something to lose in each. The protocol
// version is left at its default, which is written as 2.
InitializeParams handshake() {
  InitializeParams params;
  params.engine = EngineIdentity{"veltrax", "0.6.0"};
  params.source_name = "work";
  params.config = json{{"root", "board"}};
  params.secrets = {{"TOKEN", "t"}};
  params.statuses = std::vector<std::string>{"draft", "todo"};
  params.document_dir = "/home/kim";
  return params;
}

TEST(InitializeParamsRead, RoundTripsInBothForms) {
  auto params = handshake();
  auto value = platform::to_value(params);
  auto read = read_value<InitializeParams>(value);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, params);

  auto text = read_text<InitializeParams>(platform::to_compact(params));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, params);

  // The elements are version, engine, source name, config, secrets, statuses and document
  // directory. Null is fine for the config and the two optional members, while secrets still need
  // an object, here an empty one.
  auto array = read_value<InitializeParams>(json::array(
      {2, json::array({"veltrax", "0.6.0"}), "work", nullptr, json::object(), nullptr, nullptr}));
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->engine.name, "veltrax");
  EXPECT_FALSE(array->statuses.has_value());
  EXPECT_TRUE(array->secrets.empty());

  // Unset optional members are left out of the text and not written as null. The text also keeps a
  // fixed order starting with the version, unlike the name order of a value tree.
  params.statuses.reset();
  params.document_dir.reset();
  EXPECT_EQ(platform::to_compact(params),
            R"({"protocol_version":2,"engine":{"name":"veltrax","version":"0.6.0"},)"
            R"("source_name":"work","config":{"root":"board"},"secrets":{"TOKEN":"t"}})");
}

TEST(InitializeParamsRead, SecretsAreRequiredAndHoldOnlyStrings) {
  auto value = platform::to_value(handshake());
  value.erase("secrets");
  auto missing = read_value<InitializeParams>(value);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "missing field `secrets`");

  // Puts the erased member back with a null inside, so this refusal concerns the secret's value
  // and not a missing field.
  value["secrets"] = json{{"TOKEN", nullptr}};
  auto null_secret = read_value<InitializeParams>(value);
  ASSERT_FALSE(null_secret.has_value());
  EXPECT_EQ(null_secret.error().message, "invalid type: null, expected a string");

  auto short_array = read_value<InitializeParams>(json::array({2}));
  ASSERT_FALSE(short_array.has_value());
  EXPECT_EQ(short_array.error().message,
            "invalid length 1, expected struct InitializeParams with 7 elements");

  // Starts from a fresh handshake, as the null secret above would be refused as well and could
  // hide the path's refusal.
  value = platform::to_value(handshake());
  value["document_dir"] = "relative/dir";
  auto relative = read_value<InitializeParams>(value);
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error().message,
            "the document directory \"relative/dir\" is not an absolute path, so there is no one "
            "directory to measure this source's relative paths from");
}

}  // namespace
}  // namespace veltrax::api
