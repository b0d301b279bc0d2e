/*
 * Checks `validate_configuration`, which takes a merged JSON tree and the known plug-ins and gives
 * either a usable configuration or the first fault as a `ConfigError` with key, message and next
 * step. It draws on the shape and route readers, whose refusals surface here under the same
 * messages, and adds checks of source names, plug-in kinds, default sources and each `config`
 * block. `test_plugins` supplies the kinds, a schema for each kind and the status-mapping reader,
 * so the expected texts depend on what it returns.
 */
#include "veltrax-core/config/validate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrax::core::config {
namespace {

using nlohmann::json;

// Stand-ins for the plug-in kinds: `local-md` takes only a text `root`,
// `in-memory` declares no fields and takes none, `linear` has a mapping of statuses.
KnownPlugins test_plugins(std::vector<std::string> kinds = {"github-projects", "in-memory",
                                                            "linear", "local-md", "subprocess"}) {
  // The three members are the kinds built in, a function from kind to schema, and the
  // status-mapping reader. The list alone decides whether a kind is known; the schema function
  // does not consult it.
  return KnownPlugins{
      std::move(kinds),
      [](std::string_view kind) -> json {
        if (kind == "local-md") {
          return {{"type", "object"},
                  {"properties", {{"root", {{"type", "string"}}}}},
                  {"additionalProperties", false}};
        }
        if (kind == "in-memory") {
          return {{"type", "object"}, {"additionalProperties", false}};
        }
        if (kind == "linear") {
          // Narrower than the status-mapping reader on purpose of the tests below: values must be
          // strings here, while the reader also takes null. That gap lets a test reach a schema
          // error on a mapping the reader accepts.
          return {{"type", "object"},
                  {"properties",
                   {{"status_mapping",
                     {{"type", "object"}, {"additionalProperties", {{"type", "string"}}}}}}}};
        }
        // An empty schema accepts any value, so the remaining kinds put no limit on their `config`
        // block.
        return json::object();
      },
      [](std::string_view, const json& value) {
        return api::contract_status_mapping_refusal(value);
      }};
}

TEST(ValidateTest, EmptyConfigurationValidates) {
  const auto config = validate_configuration(json::object(), test_plugins());
  ASSERT_TRUE(config);
  EXPECT_TRUE(config->sources.empty());
  EXPECT_FALSE(config->default_sources);
  EXPECT_EQ(config->page_size, 50u);
}

TEST(ValidateTest, RecordsSourcesRoutesAndDefaults) {
  // The route for private items goes to vault, which is declared private, as
  // `check_private_routes` demands of such a target.
  const json tree = {
      {"default_sources", {"work", "work"}},
      {"sources",
       {{"work",
         {{"plugin", "local-md"},
          {"config", {{"root", "/w"}}},
          {"routes", {{{"classification", "private"}, {"to", "vault"}}}}}},
        {"vault", {{"plugin", "in-memory"}, {"visibility", "private"}}}}},
  };
  const auto config = validate_configuration(tree, test_plugins());
  ASSERT_TRUE(config) << config.error().text();
  // Duplicates in the default sources are kept as given, neither merged nor refused.
  EXPECT_EQ(config->default_sources, (std::vector<std::string>{"work", "work"}));
  const ConfiguredSource& work = config->sources.at("work");
  EXPECT_EQ(work.kind, PluginKind::LocalMd);
  EXPECT_EQ(work.routes, (std::vector{Route{"vault", api::Classification::private_}}));
  const RouteTable table = build_route_table(config->sources);
  // Only work has routes, so the table holds one entry for them. Visibility is recorded for vault
  // too, though it has none, because checks on a route need to look up its target.
  EXPECT_EQ(table.routes.size(), 1u);
  EXPECT_EQ(table.visibility.at("vault"), SourceVisibility::Private);

  const auto empty_defaults =
      validate_configuration({{"default_sources", json::array()}}, test_plugins());
  // An empty list is kept as an empty list, distinct from the unset value that the first test gets
  // when the member is absent.
  EXPECT_EQ(empty_defaults->default_sources, std::vector<std::string>{});
}

// Trees with more than one fault fix which is reported, so reordering the checks can break these
// cases even when each check still works.
TEST(ValidateTest, RefusesTheFirstFault) {
  struct Case {
    json tree;
    std::string key;
    std::string message;
    std::string next;
  };
  const std::string rename =
      "rename the source to lower-case letters, digits and hyphens — an underscore would make the "
      "VELTRAX_SOURCES__<NAME>__ mapping ambiguous.";
  const std::string shape_next =
      "correct that setting, or remove it — `veltrax config show` lists every setting this build "
      "reads and the layer each came from.";
  // The shape reader's empty key becomes "the document's root". Uppercase sorts before lowercase,
  // so B is reached before a. The route to b lacks a pattern and b is not configured; the entry
  // itself is reported, as it is read before targets are compared. For the `in-memory` block the
  // fields are listed in sorted order, a then b, and the key names the first.
  const std::vector<Case> cases = {
      {{{"bogus", 1}},
       "the document's root",
       "unknown field `bogus`, expected one of `default_sources`, `page_size`, `output`, "
       "`interactive`, `sources`, `write_policy`",
       shape_next},
      {{{"page_size", 0}},
       "page_size",
       "invalid value: integer `0`, expected a nonzero u32",
       shape_next},
      {{{"sources", {{"Work_1", {{"plugin", "local-md"}}}}}},
       "sources.Work_1",
       "configuration for this source is invalid: source name \"Work_1\" is not usable; names "
       "must match ^[a-z0-9][a-z0-9-]*$ (lower-case letters, digits and hyphens, starting with a "
       "letter or digit)",
       rename},
      // The plug-in word is checked before the name, and source a before b.
      {{{"sources", {{"B", {{"plugin", "jira"}}}, {"a", {{"plugin", "jira"}}}}}},
       "sources.B.plugin",
       "no plugin named \"jira\" is built into this binary",
       "use one of: github-projects, in-memory, linear, local-md, subprocess."},
      {{{"default_sources", "x"}},
       "default_sources",
       "no source named \"x\" is configured",
       "name one of the configured sources (none are), or configure \"x\" under `sources`."},
      {{{"default_sources", {"a", "Bad"}}, {"sources", {{"a", {{"plugin", "in-memory"}}}}}},
       "default_sources",
       "configuration for this source is invalid: source name \"Bad\" is not usable; names must "
       "match ^[a-z0-9][a-z0-9-]*$ (lower-case letters, digits and hyphens, starting with a "
       "letter or digit)",
       "name a configured source; `veltrax config show` lists them."},
      {{{"sources", {{"a", {{"plugin", "in-memory"}, {"routes", {{{"to", "b"}}}}}}}}},
       "sources.a.routes.0.repositories",
       "a route names the repositories it matches, and this one names none",
       "list at least one pattern, such as `github.com/example-org/*`."},
      {{{"sources", {{"a", {{"plugin", "in-memory"}, {"config", {{"b", 1}, {"a", 2}}}}}}}},
       "sources.a.config.a",
       "the `in-memory` plugin declares no configuration fields, so its `config:` block must be "
       "empty or absent; this one sets a, b",
       "remove those fields — `veltrax schema` prints what this plugin accepts under "
       "`plugin_config.in-memory`."},
  };
  for (const auto& c : cases) {
    const auto config = validate_configuration(c.tree, test_plugins());
    ASSERT_FALSE(config) << c.tree;
    // Compares the complete error, remedy included, so a change to any of these texts must be made
    // here as well.
    EXPECT_EQ(config.error(), ConfigError::setting(c.key, c.message, c.next)) << c.tree;
  }
}

// The key goes as deep as the schema error does: to the field for a wrong type or an unknown
// field, but only to the block when the block itself is not a mapping. With `zeta` and `extra`
// both unknown, `extra` is named, being first in sorted order.
TEST(ValidateTest, ConfigBlockKeysFollowTheSchemaError) {
  struct Case {
    json config;
    std::string plugin;
    std::string key;
  };
  const std::vector<Case> cases = {
      {{{"root", 5}}, "local-md", "sources.w.config.root"},
      {{{"root", "/r"}, {"zeta", 1}, {"extra", 2}}, "local-md", "sources.w.config.extra"},
      {json::array(), "local-md", "sources.w.config"},
      // The schema refuses what the status-mapping reader accepts.
      {{{"status_mapping", {{"done", nullptr}}}}, "linear", "sources.w.config.status_mapping.done"},
  };
  for (const auto& c : cases) {
    const json tree = {{"sources", {{"w", {{"plugin", c.plugin}, {"config", c.config}}}}}};
    const auto config = validate_configuration(tree, test_plugins());
    ASSERT_FALSE(config) << c.config;
    EXPECT_EQ(config.error().key, c.key);
    EXPECT_EQ(config.error().next,
              "check that field against the `" + c.plugin +
                  "` plugin's schema — `veltrax schema` prints it under `plugin_config." +
                  c.plugin + "`.");
  }
}

// Both mappings also break the `linear` schema, whose values must be strings, yet the reader's
// text is the one reported. The key then stops at `status_mapping`, whereas a schema error goes on
// to the category, as in `status_mapping.done`.
TEST(ValidateTest, StatusMappingTheReaderRefusesGivesItsText) {
  const struct {
    json mapping;
    // In the second case both the name and the value 5 are wrong, and the name is what gets
    // reported.
    std::string message;
  } cases[] = {
      {{{"done", 3}},
       "status_mapping.done is 3, which is none of a status name, null, or an object with the "
       "keys task and project"},
      {{{"finished", 5}},
       "status_mapping names \"finished\", which is not a status category; the categories are "
       "draft, backlog, todo, queued, in-progress, done, cancelled, unknown"},
  };
  for (const auto& c : cases) {
    const json tree = {
        {"sources", {{"w", {{"plugin", "linear"}, {"config", {{"status_mapping", c.mapping}}}}}}}};
    const auto config = validate_configuration(tree, test_plugins());
    ASSERT_FALSE(config) << c.mapping;
    EXPECT_EQ(config.error().key, "sources.w.config.status_mapping");
    EXPECT_EQ(config.error().message, c.message);
    EXPECT_EQ(config.error().next,
              "write each category as a name, as null, or as an object naming a `task`, a "
              "`project` or both — `veltrax schema` prints the grammar under "
              "`roots.StatusMapping`.");
  }
}

// The kind is a real one, but it is absent from the list passed in, so it is refused like a
// made-up word. The remedy offers just the kinds in that list.
TEST(ValidateTest, KindsNotInThisBinaryAreUnknown) {
  const json tree = {{"sources", {{"gh", {{"plugin", "github-projects"}}}}}};
  const auto config = validate_configuration(tree, test_plugins({"in-memory", "local-md"}));
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message,
            "no plugin named \"github-projects\" is built into this binary");
  EXPECT_EQ(config.error().next, "use one of: in-memory, local-md.");
}

}  // namespace
}  // namespace veltrax::core::config
