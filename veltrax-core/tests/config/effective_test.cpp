/*
 * Checks the report of the settings in force, both as aligned text and as JSON. Merged settings
 * supply values with their origins, the validated configuration supplies what the defaults depend
 * on, and a secrets report adds where each credential was found. The last test holds the JSON form
 * against its published schema, with documents that must pass and others that must fail.
 */
#include "veltrax-core/config/effective.hpp"

#include <gtest/gtest.h>

#include "platform/json_schema/builder.hpp"
#include "platform/json_schema/validator.hpp"

#include <string>
#include <vector>

namespace veltrax::core::config {
namespace {

using nlohmann::json;

// Puts all settings into a single layer, so if a key occurred twice the later setting would win.
Merged merged_of(std::vector<Setting> settings) {
  const std::vector<Layer> layers{std::move(settings)};
  return merge_layers(layers);
}

// Takes the segments one by one instead of dotted text, so no parsing is involved.
Setting file_setting(std::vector<std::string> key, json value) {
  return Setting{SettingPath(std::move(key)), std::move(value), Origin::file("/p/veltrax.yaml")};
}

// With nothing merged, the four defaults still appear. An absent secrets path is explained by the
// two unset variables instead of being left blank.
TEST(EffectiveTest, NothingSetListsTheFourDefaults) {
  const auto report = effective_settings({}, ValidatedConfig{}, SecretsReport{});
  EXPECT_EQ(render_effective_config(report),
            "default_sources  []      default\n"
            "interactive      true    default\n"
            "output           \"text\"  default\n"
            "page_size        50      default\n"
            "\n"
            "secrets file  none — neither XDG_CONFIG_HOME nor HOME is set\n"
            "  (it defines no variables, or is not there)\n");
}

TEST(EffectiveTest, SetValuesReplaceDefaultsAndKeysSortBySegment) {
  ValidatedConfig config;
  config.page_size = 30;
  // The default for default_sources is derived from the names in this map, which gives
  // [\"a\",\"a-b\"]. The plugin settings below only produce their own rows.
  config.sources["a"] = ConfiguredSource{};
  config.sources["a-b"] = ConfiguredSource{};
  const Merged merged = merged_of({
      file_setting({"sources", "a-b", "plugin"}, "in-memory"),
      file_setting({"sources", "a", "plugin"}, "in-memory"),
      Setting{SettingPath({"page_size"}), 30, Origin::flag("--page-size")},
      file_setting({"output", "text"}, nullptr),
  });
  SecretsReport secrets{"/c/veltrax/secrets.env",
                        {{"GH_PROJECTS_TOKEN", CredentialLayer::Environment},
                         {"LINEAR_API_KEY", CredentialLayer::SecretsFile}}};
  // Sorting by segment puts sources.a before sources.a-b. Sorting the dotted text would reverse
  // them, because a hyphen has a lower byte value than a dot.
  const auto report = effective_settings(merged, config, secrets);
  EXPECT_EQ(render_effective_config(report),
            "default_sources     [\"a\",\"a-b\"]  default\n"
            "interactive         true         default\n"
            "output              \"text\"       default\n"
            "output.text         null         file /p/veltrax.yaml\n"
            "page_size           30           flag --page-size\n"
            "sources.a.plugin    \"in-memory\"  file /p/veltrax.yaml\n"
            "sources.a-b.plugin  \"in-memory\"  file /p/veltrax.yaml\n"
            "\n"
            "secrets file  /c/veltrax/secrets.env\n"
            "  GH_PROJECTS_TOKEN  resolved from the environment\n"
            "  LINEAR_API_KEY     resolved from the secrets file\n");
  const auto document = report.to_json();
  // Index 4 follows from the sorted rows: default_sources, interactive, output, output.text,
  // page_size.
  EXPECT_EQ(document["settings"][4].dump(),
            R"({"key":"page_size","value":30,"origin":{"layer":"flag","flag":"--page-size"}})");
  EXPECT_EQ(document["secrets"].dump(),
            R"({"path":"/c/veltrax/secrets.env","variables":[)"
            R"({"variable":"GH_PROJECTS_TOKEN","resolved_from":"environment"},)"
            R"({"variable":"LINEAR_API_KEY","resolved_from":"secrets-file"}]})");
}

TEST(EffectiveTest, LongValuesDoNotWidenTheColumnAndWidthsCountCharacters) {
  ValidatedConfig config;
  // An empty list set explicitly prints as [], just like the default when there are no sources.
  config.default_sources = std::vector<std::string>{};
  const std::string long_text(43, 'x');  // 45 characters with its quotes
  const Merged merged = merged_of({
      file_setting({"a"}, long_text),
      file_setting({"é"}, "é"),
  });
  const std::string text = render_effective_config(effective_settings(merged, config, {}));
  // The key column is 15 characters, from default_sources, plus 2 spaces, so a is followed by 16
  // spaces. The value column is 6, from \"text\" with its quotes, plus 2; the 45 characters of the
  // long value overflow it without widening it for other rows.
  EXPECT_NE(text.find("a                \"" + long_text + "\"  file"), std::string::npos) << text;
  // The letter é takes two bytes but one column. Its quoted value counts as 3 characters, so 5
  // spaces fill the 8 of the column; counting bytes would leave one too few.
  EXPECT_NE(text.find("é                \"é\"     file"), std::string::npos) << text;
  EXPECT_NE(text.find("default_sources  []      default"), std::string::npos) << text;
}

TEST(EffectiveTest, SchemaAcceptsWhatIsWritten) {
  namespace js = platform::json_schema;
  const auto validator = js::Validator::compile(js::root_schema(effective_config_schema()));
  ASSERT_TRUE(validator);
  // One setting per kind of origin, so each form an origin can take is put to the schema.
  const Merged merged = merged_of({
      Setting{SettingPath({"a"}), 1, Origin::builtin_default()},
      Setting{SettingPath({"b"}), json::array(), Origin::file("/p/veltrax.yaml")},
      Setting{SettingPath({"c"}), "x", Origin::environment("VELTRAX_C")},
      Setting{SettingPath({"d"}), nullptr, Origin::flag("--set d")},
  });
  SecretsReport secrets{"/c/veltrax/secrets.env",
                        {{"GH_PROJECTS_TOKEN", CredentialLayer::Environment},
                         {"LINEAR_API_KEY", CredentialLayer::SecretsFile}}};
  // The second report is built from empty input, so the schema must also accept a report without a
  // secrets path or variables.
  for (auto report : {effective_settings(merged, {}, secrets), effective_settings({}, {}, {})}) {
    // Going through text means the validator judges the document as a reader would parse it.
    const json written = json::parse(report.to_json().dump());
    EXPECT_TRUE(validator->accepts(written)) << written.dump(2);
  }

  json written = json::parse(effective_settings(merged, {}, secrets).to_json().dump());
  // Each entry breaks the schema in its own way: no secrets at all; an origin layer called shell;
  // secrets without a path whose variable has no name; and file where the accepted word is
  // secrets-file.
  const json refused[] = {
      json{{"settings", json::array()}},
      json{{"settings",
            json::array({{{"key", "a"}, {"value", 1}, {"origin", {{"layer", "shell"}}}}})},
           {"secrets", written["secrets"]}},
      json{{"settings", json::array()},
           {"secrets", {{"variables", json::array({{{"resolved_from", "environment"}}})}}}},
      json{{"settings", json::array()},
           {"secrets",
            {{"path", nullptr},
             {"variables", json::array({{{"variable", "X"}, {"resolved_from", "file"}}})}}}},
  };
  for (const auto& value : refused) EXPECT_FALSE(validator->accepts(value)) << value.dump();
}

}  // namespace
}  // namespace veltrax::core::config
