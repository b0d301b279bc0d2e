// A configuration document naming a `local-md` source: its relative root is
// measured from the document's folder, the block is checked against the
// kind's schema, and assembly builds the source.
#include <gtest/gtest.h>

#include "veltrax-core/config/load.hpp"
#include "veltrax-core/config/plugins.hpp"
#include "veltrax-local-md/source.hpp"
#include "veltrax-local-md/tests/temp_tree.hpp"

namespace veltrax::local_md {
namespace {

using testing::TempTree;

// Runs a document through loading and assembly inside a temporary tree. Both environment paths
// point into that tree, so the document that assemble writes is the one loading finds there.
class LocalMdConfigured : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.mkdir("config/veltrax");
    tree_.mkdir("home/u/proj");
    env_.values = {{"XDG_CONFIG_HOME", (tree_ / "config").string()},
                   {"HOME", (tree_ / "home").string()}};
    // The plugin has to be registered before assemble runs, as both the known plugins for loading
    // and the builders for assembly come from this registry.
    registry_.add(local_md_plugin());
  }

  core::config::AssembledSources assemble(std::string_view document) {
    tree_.write("config/veltrax/config.yaml", document);
    auto loaded = core::config::load_configuration(tree_ / "home/u/proj", env_, {},
                                                   core::config::known_plugins(registry_));
    EXPECT_TRUE(loaded.has_value()) << loaded.error().text();
    // EXPECT_TRUE lets the function go on, and ASSERT_TRUE can't be used in one that returns a
    // value, so a failed load leaves here before loaded is dereferenced.
    if (!loaded) return {};
    return core::config::assemble_sources(
        loaded->config.sources, core::config::source_builders(registry_, api::make_system_clock()),
        [](std::string_view) { return std::nullopt; });
  }

  TempTree tree_;
  core::config::EnvironmentSnapshot env_;
  api::PluginRegistry registry_;
};

TEST_F(LocalMdConfigured, RelativeRootIsMeasuredFromTheDocument) {
  // The user document lives in config/veltrax, so its relative root is too.
  tree_.mkdir("config/veltrax/notes");
  const auto assembled = assemble(
      "sources:\n  md:\n    plugin: local-md\n    config:\n"
      "      root: notes\n");
  ASSERT_TRUE(assembled.broken.empty());
  ASSERT_EQ(assembled.built.size(), 1u);
  auto& source = assembled.built[0].source;
  EXPECT_EQ(source->kind(), "local-md");
  const auto health = source->health();
  ASSERT_TRUE(health.has_value()) << health.error().display();
  // The health text names the root in use, which shows `notes` resolved under config/veltrax and
  // not under the project folder passed to loading.
  EXPECT_EQ(health->detail, "reading Markdown under " + (tree_ / "config/veltrax/notes").string());
}

// A missing folder doesn't fail the load; the source lands in `broken` with its error. The message
// holds the absolute path, so the relative root was already resolved when the build refused it.
TEST_F(LocalMdConfigured, MissingRootLeavesTheSourceBroken) {
  const auto assembled = assemble(
      "sources:\n  md:\n    plugin: local-md\n    config:\n"
      "      root: nowhere\n");
  ASSERT_EQ(assembled.broken.size(), 1u);
  EXPECT_EQ(assembled.broken[0].kind, "local-md");
  EXPECT_EQ(assembled.broken[0].error,
            api::SourceError::config("source md: cannot canonicalize root " +
                                     (tree_ / "config/veltrax/nowhere").string() +
                                     ": No such file or directory"));
}

}  // namespace
}  // namespace veltrax::local_md
