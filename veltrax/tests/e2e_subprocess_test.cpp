// `subprocess` sources end to end: the program lists a plug-in that
// answered its handshake with the kind and capabilities it declared, and
// one that could not be started or handshaken with the reason.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "veltrax/tests/e2e_support.hpp"

namespace veltrax::e2e {
namespace {

constexpr const char* kFakePlugin = VELTRAX_FAKE_PLUGIN;

std::string write_scenario(const Sandbox& sandbox, const std::string& steps) {
  const auto path = sandbox.work().parent_path() / "scenario";
  std::ofstream(path) << steps;
  return path.string();
}

TEST(E2eSubprocess, SourcesListShowsPluginsAndWhyOthersAreBroken) {
  Sandbox sandbox;
  const auto scenario = write_scenario(sandbox, "handshake\nserve\n");
  // A project document may not start programs; the user's own may.
  sandbox.write_user_config(
      "sources:\n"
      "  plug:\n"
      "    plugin: subprocess\n"
      "    config:\n"
      "      command: " +
      std::string(kFakePlugin) + "\n      args: [" + scenario +
      "]\n"
      "  gone:\n"
      "    plugin: subprocess\n"
      "    config: {command: no-such-veltrax-plugin}\n"
      "  blank:\n"
      "    plugin: subprocess\n"
      "    config: {command: '  '}\n"
      "  secretive:\n"
      "    plugin: subprocess\n"
      "    config: {command: " +
      std::string(kFakePlugin) + ", secrets: [UNSET_PLUGIN_TOKEN]}\n");
  const auto run = sandbox.run({"sources", "list"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out,
            "blank      subprocess  unavailable — configuration for this source is invalid: "
            "source blank: `command` must name the program that serves this source\n"
            "gone       subprocess  unavailable — the source could not be reached: could not run "
            "the plugin program \"no-such-veltrax-plugin\": No such file or directory (os error "
            "2)\n"
            "plug       fake        native: label, status, search-title, project; deps: task "
            "forward-only, project forward-only; page <= 50\n"
            "secretive  subprocess  unavailable — authentication for this source failed: source "
            "secretive: nothing defines UNSET_PLUGIN_TOKEN, which this source's `secrets` names; "
            "export it, or add it to the credentials file\n\n");
  EXPECT_EQ(run.err, "");
}

TEST(E2eSubprocess, ARelativeCommandIsFoundFromAFolderBelowItsDocument) {
  Sandbox sandbox;
  const auto scenario = write_scenario(sandbox, "handshake\nserve\n");
  std::filesystem::create_directories(sandbox.work() / "plugins");
  std::filesystem::copy_file(kFakePlugin, sandbox.work() / "plugins" / "fake-plugin");
  sandbox.write_config(
      "sources:\n  plug:\n    plugin: subprocess\n    config:\n"
      "      command: plugins/fake-plugin\n      args: [" +
      scenario + "]\n");
  std::filesystem::create_directories(sandbox.user_config());
  std::ofstream(sandbox.user_config() / "trusted-projects")
      << std::filesystem::canonical(sandbox.work() / "veltrax.yaml").string() << "\n";
  const auto below = sandbox.work() / "a" / "b";
  std::filesystem::create_directories(below);
  sandbox.run_in(below);
  const auto run = sandbox.run({"sources", "list"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out,
            "plug  fake  native: label, status, search-title, project; deps: task forward-only, "
            "project forward-only; page <= 50\n\n");
  EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace veltrax::e2e
