// The schema bundle as the program assembles it, and the command surface it
// publishes.
#include "veltrax/driver/schema_bundle.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/cli/command.hpp"
#include "platform/json_write.hpp"
#include "veltrax-core/schema/roots.hpp"
#include "veltrax/cli/cli.hpp"

namespace veltrax::driver {
namespace {

using nlohmann::json;

TEST(SchemaBundle, HoldsEveryRootAndEachBuiltInKind) {
  const json bundle = build_schema_bundle();
  ASSERT_TRUE(bundle.at("version").is_number_integer());
  // Written as a literal, so a change to kSchemaBundleVersion has to be made here too.
  EXPECT_EQ(bundle.at("version").get<int>(), 39);

  const auto& roots = bundle.at("roots");
  // The total takes in LinearConfig, which build_schema_bundle sets outside the schema_roots loop.
  // The containment check on the next line would not notice an extra root, but this count does, so
  // adding or removing one means updating it.
  EXPECT_EQ(roots.size(), 126U);
  for (const auto& root : core::schema::schema_roots()) EXPECT_TRUE(roots.contains(root.name));
  // A root's key and its title may differ: the key here is PageOfTask and the title is Page.
  EXPECT_EQ(roots.at("PageOfTask").at("title"), "Page");

  std::vector<std::string> kinds;
  // nlohmann::json keeps object keys sorted, so the kinds come out alphabetically whatever order
  // they were inserted in.
  for (const auto& [kind, schema] : bundle.at("plugin_config").items()) {
    kinds.push_back(kind);
    EXPECT_EQ(schema.at("$schema"), "https://json-schema.org/draft/2020-12/schema") << kind;
    EXPECT_TRUE(schema.at("title").is_string()) << kind;
    EXPECT_EQ(schema.at("additionalProperties"), false) << kind;
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"github-projects", "in-memory", "linear", "local-md",
                                             "subprocess"}));
  EXPECT_EQ(bundle.at("plugin_config").at("github-projects").at("title"), "GitHubProjectsConfig");
  EXPECT_EQ(bundle.at("plugin_config").at("in-memory").at("title"), "InMemoryConfig");
  EXPECT_EQ(bundle.at("plugin_config").at("local-md").at("title"), "LocalMdConfig");
  // The Linear schema reaches the bundle by two routes, linear_config_schema and the plugin's own
  // config_schema, and the two must agree.
  EXPECT_TRUE(
      platform::json_equal(roots.at("LinearConfig"), bundle.at("plugin_config").at("linear")));
  EXPECT_FALSE(roots.contains("SubprocessConfig"));
}

// Removes a root from one bundle and expects it in the next, which would fail if the calls shared
// their state.
TEST(SchemaBundle, IsBuiltAfreshOnEveryCall) {
  json first = build_schema_bundle();
  first["roots"].erase("Task");
  EXPECT_TRUE(build_schema_bundle().at("roots").contains("Task"));
}

// Makes a bare command for the hand-built trees below; the walk reads just the name, the hidden
// flag and the subcommands.
platform::cli::Command named(std::string name, bool hidden = false) {
  platform::cli::Command c;
  c.name = std::move(name);
  c.hidden = hidden;
  return c;
}

TEST(PublicCommandPaths, WalksVisibleLeavesDepthFirst) {
  auto root = named("veltrax");
  root.subcommand(named("serve", true));
  root.subcommand(named("schema"));
  auto sources = named("sources");
  // Children are attached before the parent is moved into root, because the moved-from local is no
  // longer the command in the tree.
  sources.subcommand(named("list"));
  sources.subcommand(named("secret", true));
  auto deep = named("deep");
  deep.subcommand(named("leaf"));
  sources.subcommand(std::move(deep));
  root.subcommand(std::move(sources));
  // A command whose subcommands are all hidden is itself the leaf.
  auto cache = named("cache");
  cache.subcommand(named("internal", true));
  root.subcommand(std::move(cache));

  const auto paths = public_command_paths(root);
  ASSERT_TRUE(paths) << paths.error().message;
  // serve and secret are hidden and drop out. sources and deep have visible children, so they
  // appear only as the start of longer paths. "sources list" precedes "sources deep leaf" because
  // list was added first.
  EXPECT_EQ(*paths,
            (std::vector<std::string>{"schema", "sources list", "sources deep leaf", "cache"}));
}

TEST(PublicCommandPaths, RefusesAnEmptySegment) {
  auto root = named("veltrax");
  auto sources = named("sources");
  // The empty name sits under a named parent, so the path becomes "sources " and its trailing
  // space is what gets it refused.
  sources.subcommand(named(""));
  root.subcommand(std::move(sources));
  const auto paths = public_command_paths(root);
  ASSERT_FALSE(paths);
  EXPECT_EQ(paths.error().kind, "render");
  EXPECT_EQ(paths.error().message, "invalid public command path sources ");
}

TEST(PublicCommandPaths, TheProgramsTreeListsItsVerbs) {
  const auto paths = public_command_paths(cli::build_cli_command());
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->front(), "schema");
  EXPECT_EQ(paths->back(), "template render");
  // Fixes the size of the real command tree: a new visible leaf verb changes this count, and one
  // placed first or last also changes the checks above.
  EXPECT_EQ(paths->size(), 48U);
  for (const char* path : {"sources status-options", "sources fields", "sources route",
                           "sources list", "cache clear", "project graph", "config trust"}) {
    EXPECT_NE(std::find(paths->begin(), paths->end(), path), paths->end()) << path;
  }
  // These two names must stay out of the published list.
  EXPECT_EQ(std::find(paths->begin(), paths->end(), "plugin-serve"), paths->end());
  EXPECT_EQ(std::find(paths->begin(), paths->end(), "help"), paths->end());
}

}  // namespace
}  // namespace veltrax::driver
