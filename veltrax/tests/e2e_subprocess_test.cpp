// `subprocess` sources end to end: the program lists a plug-in that
// answered its handshake with the kind and capabilities it declared, and
// one that could not be started or handshaken with the reason.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

// The plug-in sees none of the caller's open files, and what it started in a
// session of its own is gone once the command has ended.
TEST(E2eSubprocess, NothingOfTheCallersReachesThePluginAndNothingItStartedOutlivesTheCommand) {
  Sandbox sandbox;
  const auto log = sandbox.work().parent_path() / "plugin-log";
  const auto scenario =
      write_scenario(sandbox, "fds\ngrandchild escaped 30000\nhandshake\nserve\n");
  sandbox.write_user_config(
      "sources:\n  plug:\n    plugin: subprocess\n    config:\n"
      "      command: " +
      std::string(kFakePlugin) + "\n      args: [" + scenario + ", " + log.string() + "]\n");
  // Left open without close-on-exec, as a shell's `9<private.env` would be.
  const int left_open = ::fcntl(STDERR_FILENO, F_DUPFD, 100);
  ASSERT_GE(left_open, 100);
  const auto run = sandbox.run({"sources", "list"});
  ::close(left_open);
  EXPECT_EQ(run.exit_code, 0) << run.err;

  std::vector<std::string> open_fds;
  std::vector<std::string> grandchildren;
  std::ifstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("fd ")) open_fds.push_back(line);
    if (line.starts_with("grandchild ")) grandchildren.push_back(line.substr(11));
  }
  EXPECT_EQ(open_fds, std::vector<std::string>{});
  ASSERT_EQ(grandchildren.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists("/proc/" + grandchildren.front()));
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
