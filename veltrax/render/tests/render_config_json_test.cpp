/*
 * Checks that rendering the effective configuration as JSON fails with an error value when a path
 * is not valid UTF-8, and keeps a valid non-ASCII path unescaped.
 */
#include <gtest/gtest.h>

#include "veltrax/render/config_json.hpp"

namespace veltrax::cli::render {
namespace {

using core::config::EffectiveConfig;
using core::config::Origin;
using core::config::Setting;
using core::config::SettingPath;

// Puts one path in a setting's file origin and the other in the secrets entry, so that a test can
// spoil either alone.
EffectiveConfig report(std::filesystem::path document, std::filesystem::path secrets) {
  EffectiveConfig config;
  config.settings.push_back({SettingPath({"page_size"}), 5, Origin::file(std::move(document))});
  config.settings.push_back({SettingPath({"output"}), "json", Origin::flag("--json")});
  config.secrets.path = std::move(secrets);
  return config;
}

TEST(EffectiveConfigJson, PathsThatAreNotUtf8CannotBeWritten) {
  // The byte 0xff never occurs in UTF-8. The slash ends the hex escape, as it is no hex digit.
  const std::string bad = "/w/d\xff/veltrax.yaml";
  for (const auto& config : {report(bad, "/h/secrets.env"), report("/w/veltrax.yaml", bad)}) {
    const auto json = render_effective_config_json(config, "the configuration");
    ASSERT_FALSE(json.has_value());
    EXPECT_EQ(json.error().kind, "render");
    EXPECT_EQ(json.error().message,
              "could not render the configuration: path contains invalid UTF-8 characters");
    EXPECT_EQ(json.error().source, std::nullopt);
  }

  const auto json =
      render_effective_config_json(report("/w/é/veltrax.yaml", "/h/s.env"), "the configuration");
  ASSERT_TRUE(json.has_value()) << json.error().message;
  EXPECT_NE(json->find("\"path\": \"/w/é/veltrax.yaml\""), std::string::npos) << *json;
  // The text carries no final newline.
  EXPECT_NE(json->back(), '\n');
}

}  // namespace
}  // namespace veltrax::cli::render
