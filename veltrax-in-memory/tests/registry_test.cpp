// A configuration document loaded through a plug-in registry holding the
// `in-memory` kind: validated against the kind's schema, then assembled into
// working sources.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "veltrax-core/config/load.hpp"
#include "veltrax-core/config/plugins.hpp"
#include "veltrax-in-memory/source.hpp"

namespace veltrax::in_memory {
namespace {

namespace fs = std::filesystem;
using core::config::ConfigError;

// Every test works in its own directory tree with an environment snapshot that points there, so
// the settings come from the document passed to load() and not from the machine running the test.
// The registry holds one factory, which lets a test tell a kind that is known from a kind that can
// be built.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps test binaries running side by side, and tests within one
    // binary, out of each other's files.
    root_ = fs::path(::testing::TempDir()) /
            ("veltrax-registry-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can come round again, so whatever an earlier run left under this name is
    // cleared first. A path that does not exist is no error for remove_all.
    fs::remove_all(root_);
    fs::create_directories(root_ / "config/veltrax");
    fs::create_directories(root_ / "work");
    // HOME names a directory that is not created, so the document has to be found through
    // XDG_CONFIG_HOME.
    env_.values = {{"XDG_CONFIG_HOME", (root_ / "config").string()},
                   {"HOME", (root_ / "home").string()}};
    registry_.add(in_memory_plugin());
  }
  void TearDown() override { fs::remove_all(root_); }

  std::expected<core::config::LoadedConfig, ConfigError> load(std::string_view document) {
    // The stream is a temporary: it is destroyed, and so flushed and closed, at the end of this
    // statement, before the loader opens the file. Opening it truncates, so a test may call load()
    // repeatedly and each call sees its own document.
    std::ofstream(root_ / "config/veltrax/config.yaml", std::ios::binary) << document;
    return core::config::load_configuration(root_ / "work", env_, {},
                                            core::config::known_plugins(registry_));
  }

  fs::path root_;
  core::config::EnvironmentSnapshot env_;
  api::PluginRegistry registry_;
};

TEST_F(RegistryTest, TwoSourcesLoadAndAnswer) {
  // The document names beta before alpha, while the assertions below expect alpha first: the built
  // sources come out in name order, not in document order.
  auto loaded = load(R"(sources:
  beta:
    plugin: in-memory
    config:
      tasks:
        - {id: B-1, title: Beta one, status: {category: todo, name: Open}, labels: []}
  alpha:
    plugin: in-memory
    config:
      capabilities: {max_page_size: 1}
      tasks:
        - {id: A-1, title: Alpha one, status: {category: todo, name: Open}, labels: []}
        - {id: A-2, title: Alpha two, status: {category: done, name: Done}, labels: []}
)");
  ASSERT_TRUE(loaded) << loaded.error().text();
  const auto assembled = core::config::assemble_sources(
      loaded->config.sources, core::config::source_builders(registry_, api::make_system_clock()),
      core::config::credential_lookup(
          std::make_shared<core::Credentials>(std::move(loaded->credentials))));
  EXPECT_TRUE(assembled.broken.empty());
  ASSERT_EQ(assembled.built.size(), 2u);
  EXPECT_EQ(assembled.built[0].name, "alpha");
  EXPECT_EQ(assembled.built[1].name, "beta");

  // Each source holds its own items, and alpha pages by its declared size.
  auto alpha = assembled.built[0].source->query_tasks({}, {std::nullopt, 10});
  ASSERT_TRUE(alpha.has_value());
  ASSERT_EQ(alpha->items.size(), 1u);
  EXPECT_EQ(alpha->items[0].title, "Alpha one");
  EXPECT_TRUE(alpha->next.has_value());
  auto beta = assembled.built[1].source->query_tasks({}, {std::nullopt, 10});
  ASSERT_TRUE(beta.has_value());
  ASSERT_EQ(beta->items.size(), 1u);
  EXPECT_EQ(beta->items[0].title, "Beta one");
}

TEST_F(RegistryTest, RefusesUnknownKindsAndInvalidBlocks) {
  // The first case misspells the kind, the second breaks a minimum deep inside the block, and the
  // third uses a member the schema does not know (`task` for `tasks`). The key has to lead to the
  // exact setting in each of them.
  const struct {
    std::string_view document;
    std::string key;
    std::string message;  // empty: the validator's own text
    std::string next;
  } cases[] = {
      // Every built-in kind is offered, with a factory here or not.
      {"sources:\n  mem:\n    plugin: inmemory\n", "sources.mem.plugin",
       "no plugin named \"inmemory\" is built into this binary",
       "use one of: github-projects, in-memory, linear, local-md, subprocess."},
      {"sources:\n  mem:\n    plugin: in-memory\n    config: {capabilities: {max_page_size: 0}}\n",
       "sources.mem.config.capabilities.max_page_size", "",
       "check that field against the `in-memory` plugin's schema — `veltrax schema` prints it "
       "under `plugin_config.in-memory`."},
      {"sources:\n  mem:\n    plugin: in-memory\n    config: {task: []}\n",
       "sources.mem.config.task", "",
       "check that field against the `in-memory` plugin's schema — `veltrax schema` prints it "
       "under `plugin_config.in-memory`."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    // The loaded result is a failure already at this stage; no source is assembled for these
    // documents.
    const auto loaded = load(c.document);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind_word(), "config-setting");
    EXPECT_EQ(loaded.error().key, c.key);
    // Each message ends naming the document the setting came from.
    EXPECT_TRUE(loaded.error().message.ends_with(")")) << loaded.error().message;
    if (!c.message.empty()) {
      EXPECT_TRUE(loaded.error().message.starts_with(c.message + " (set by the file "))
          << loaded.error().message;
    }
    EXPECT_EQ(loaded.error().next, c.next);
  }
}

TEST_F(RegistryTest, KindWithoutAFactoryIsABrokenSourceBesideTheOthers) {
  auto loaded = load(R"(sources:
  lin:
    plugin: linear
    config: {team: ENG}
  mem:
    plugin: in-memory
)");
  // Loading accepts `linear` because it is a known kind. That no factory stands behind it shows
  // only when the sources are assembled, and there it costs just that one source.
  ASSERT_TRUE(loaded) << loaded.error().text();
  const auto assembled = core::config::assemble_sources(
      loaded->config.sources, core::config::source_builders(registry_, api::make_system_clock()),
      [](std::string_view) { return std::nullopt; });
  ASSERT_EQ(assembled.built.size(), 1u);
  EXPECT_EQ(assembled.built[0].name, "mem");
  ASSERT_EQ(assembled.broken.size(), 1u);
  EXPECT_EQ(assembled.broken[0].name, "lin");
  EXPECT_EQ(assembled.broken[0].kind, "linear");
  EXPECT_EQ(assembled.broken[0].error,
            api::SourceError::config("no plugin named \"linear\" is built into this binary"));
}

TEST_F(RegistryTest, BlockTheFactoryRefusesLeavesTheSourceBroken) {
  // The schema admits a task filed under a project nobody holds; the
  // factory's own check refuses it.
  auto loaded = load(R"(sources:
  mem:
    plugin: in-memory
    config:
      tasks:
        - {id: T-1, title: One, status: {category: todo, name: Open}, labels: [], project: P-9}
)");
  ASSERT_TRUE(loaded) << loaded.error().text();
  const auto assembled = core::config::assemble_sources(
      loaded->config.sources, core::config::source_builders(registry_, api::make_system_clock()),
      [](std::string_view) { return std::nullopt; });
  // The refusal arrives as a broken entry carrying the factory's own error, so assembly itself
  // still returns normally.
  EXPECT_TRUE(assembled.built.empty());
  ASSERT_EQ(assembled.broken.size(), 1u);
  EXPECT_EQ(assembled.broken[0].kind, "in-memory");
  EXPECT_EQ(assembled.broken[0].error,
            api::SourceError::config(
                "source mem: task T-1 is filed under project P-9, which this source does not "
                "hold"));
}

}  // namespace
}  // namespace veltrax::in_memory
