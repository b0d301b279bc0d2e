/*
 * Checks the building blocks beneath all configuration layers: setting paths and their order,
 * origins in text and JSON, merging, and rebuilding a nested document. A setting ties a path to a
 * value and an origin; merging folds layers from first to last into one map sorted by path, and
 * the tree is built from that map. The tree relies on the merge never leaving both a key and
 * something beneath it.
 */
#include "veltrax-core/config/layer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrax::core::config {
namespace {

using nlohmann::json;

// For well-formed text only: value() throws on a refusal, so the test for bad paths calls the
// parser itself.
SettingPath path(std::string_view text) {
  return parse_setting_path(text).value();
}

Setting setting(std::string_view key, json value, Origin origin) {
  return Setting{path(key), std::move(value), std::move(origin)};
}

TEST(SettingPathTest, ParsesDottedText) {
  EXPECT_EQ(path("page_size").segments(), std::vector<std::string>{"page_size"});
  EXPECT_EQ(path("sources.work.config.root").size(), 4u);
  EXPECT_EQ(path("Sources.Work").text(), "Sources.Work");
  // Case is kept and is significant, so the two spellings name different settings.
  EXPECT_NE(path("Page_size"), path("page_size"));
}

TEST(SettingPathTest, RefusesEmptySegmentsNamingTheText) {
  // Covers an empty segment in each position: alone, on both sides of a dot, in the middle, at the
  // start and at the end.
  for (const std::string text : {"", ".", "a..b", ".a", "a."}) {
    const auto result = parse_setting_path(text);
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error().text(),
              text +
                  ": that is not a setting path; a path is one or more dot-separated names, none "
                  "of them empty\nnext: write it as a dotted path, for example `page_size` or "
                  "`sources.work.config.root`.");
    EXPECT_EQ(result.error().kind_word(), "config-setting");
  }
}

TEST(SettingPathTest, OrdersSegmentBySegment) {
  // Segments are compared one at a time, so a comes before a-b whatever follows it. As joined
  // text, sources.a.z would sort after sources.a-b, since the hyphen's byte is lower than the
  // dot's.
  EXPECT_LT(SettingPath({"sources", "a", "z"}), SettingPath({"sources", "a-b"}));
  EXPECT_LT(path("output"), path("page_size"));
  // A path sorts directly ahead of the paths beneath it, its parent being the shorter prefix.
  EXPECT_LT(path("a"), path("a.b"));
  // With signed characters 0xc3 would be negative and sort before 0x7f, making the order depend on
  // the platform.
  EXPECT_LT(SettingPath({"\x7f"}), SettingPath({"\xc3\xa9"}));  // bytes compare unsigned
}

TEST(OriginTest, TextAndJsonForms) {
  struct Case {
    Origin origin;
    std::string text;
    std::string json;
  };
  // The byte 0xff in a file name is replaced by U+FFFD in both forms. The JSON library throws by
  // default when asked to write invalid UTF-8, so the path has to be made valid before dump.
  const std::vector<Case> cases = {
      {Origin::builtin_default(), "default", R"({"layer":"default"})"},
      {Origin::file("/p/veltrax.yaml"), "file /p/veltrax.yaml",
       R"({"layer":"file","path":"/p/veltrax.yaml"})"},
      {Origin::file("/p/\xff.yaml"), "file /p/\xEF\xBF\xBD.yaml",
       "{\"layer\":\"file\",\"path\":\"/p/\xEF\xBF\xBD.yaml\"}"},
      {Origin::environment("VELTRAX_PAGE_SIZE"), "environment VELTRAX_PAGE_SIZE",
       R"({"layer":"environment","variable":"VELTRAX_PAGE_SIZE"})"},
      {Origin::flag("--set page_size"), "flag --set page_size",
       R"({"layer":"flag","flag":"--set page_size"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.origin.text(), c.text);
    EXPECT_EQ(c.origin.to_json().dump(), c.json);
  }
}

// The comparison is on the text, since comparing json objects would not reveal a change in member
// order.
TEST(SettingTest, JsonFormKeepsDeclaredOrder) {
  const auto s = setting("sources.work.plugin", "local-md", Origin::flag("--set sources.work"));
  EXPECT_EQ(
      s.to_json().dump(),
      R"({"key":"sources.work.plugin","value":"local-md","origin":{"layer":"flag","flag":"--set sources.work"}})");
}

// Also confirms for every entry that the map's key matches the path inside its setting, as the two
// are stored separately.
std::vector<std::pair<std::string, std::string>> listing(const Merged& merged) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [key, s] : merged) {
    EXPECT_EQ(key, s.key);
    out.emplace_back(key.text() + "=" + s.value.dump(), s.origin.text());
  }
  return out;
}

TEST(MergeTest, LaterLayersAndSettingsWin) {
  const auto user = Origin::file("/home/u/.config/veltrax/config.yaml");
  const auto project = Origin::file("/p/veltrax.yaml");
  const auto env = Origin::environment("VELTRAX_X");
  const auto flag = Origin::flag("--set x");
  using Listing = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    std::vector<Layer> layers;
    Listing expected;
  };
  // A new setting removes whatever conflicts with it in the hierarchy: text at sources.work.config
  // drops everything below it, and a later config.root drops the config above it. Relations are
  // judged by whole segments, so sources.a and sources.ab do not affect each other, and siblings
  // such as plugin and cache.enabled both survive.
  const std::vector<Case> cases = {
      {"project over user",
       {{setting("page_size", 10, user)}, {setting("page_size", 20, project)}},
       {{"page_size=20", project.text()}}},
      {"later setting in one layer",
       {{setting("page_size", 10, env), setting("page_size", 30, env)}},
       {{"page_size=30", env.text()}}},
      {"scalar replaces subtree",
       {{setting("sources.work.config.root", "r", project),
         setting("sources.work.config.status_mapping.done", "Done", project)},
        {setting("sources.work.config", "text", env)}},
       {{"sources.work.config=\"text\"", env.text()}}},
      {"leaf drops ancestor",
       {{setting("sources.work.config", json::object(), project)},
        {setting("sources.work.config.root", "/r", flag)}},
       {{"sources.work.config.root=\"/r\"", flag.text()}}},
      {"unrelated survive",
       {{setting("sources.work.plugin", "local-md", project)},
        {setting("sources.work.cache.enabled", true, env)}},
       {{"sources.work.cache.enabled=true", env.text()},
        {"sources.work.plugin=\"local-md\"", project.text()}}},
      {"path order",
       {{setting("sources.a-b.plugin", "x", user), setting("sources.a.plugin", "y", user),
         setting("page_size", 1, user), setting("output", "json", user)}},
       {{"output=\"json\"", user.text()},
        {"page_size=1", user.text()},
        {"sources.a.plugin=\"y\"", user.text()},
        {"sources.a-b.plugin=\"x\"", user.text()}}},
      {"sibling prefix is not related",
       {{setting("sources.a", 1, user)}, {setting("sources.ab", 2, env)}},
       {{"sources.a=1", user.text()}, {"sources.ab=2", env.text()}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(listing(merge_layers(c.layers)), c.expected) << c.name;
  }
}

TEST(SettingsTreeTest, RebuildsNestedDocument) {
  const auto flag = Origin::flag("--set x");
  // The empty config of work gives way to the root set in the second layer, while that of home has
  // nothing beneath it and remains as an empty object.
  const std::vector<Layer> layers = {
      {setting("sources.work.config", json::object(), flag), setting("page_size", 5, flag)},
      {setting("sources.work.config.root", "/r", flag),
       setting("sources.work.plugin", "local-md", flag),
       setting("sources.home.config", json::object(), flag)}};
  EXPECT_EQ(settings_tree(merge_layers(layers)), json::parse(R"({
    "page_size": 5,
    "sources": {"work": {"config": {"root": "/r"}, "plugin": "local-md"},
                "home": {"config": {}}}})"));
  // No settings give an empty object, not null.
  EXPECT_EQ(settings_tree(Merged{}), json::object());
}

TEST(SettingsTreeTest, BrokenInvariantIsADefect) {
  // Filled by hand, because merging would drop a as soon as a.b arrived. A value of 1 at a cannot
  // also hold a child b, and the tree builder treats that as a programming error, so it throws
  // instead of returning a refusal.
  Merged merged;
  const auto flag = Origin::flag("--set x");
  merged.emplace(path("a"), setting("a", 1, flag));
  merged.emplace(path("a.b"), setting("a.b", 2, flag));
  EXPECT_THROW(settings_tree(merged), std::logic_error);
}

}  // namespace
}  // namespace veltrax::core::config
