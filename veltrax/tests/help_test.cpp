/*
 * Checks the text, output stream and exit code of help and version requests. Long pages are
 * compared with golden files, while other tests pin only the opening lines or the absence of a
 * word. Requested help goes to standard output with code 0; the same short page shown for an empty
 * command line goes to standard error with code 2.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "veltrax/tests/cli_test_support.hpp"

namespace veltrax::cli {
namespace {

using testing::parse_ok;
using testing::parse_stop;

std::string golden(const std::string& name) {
  // Binary mode keeps line endings as stored, so the comparison is byte for byte. A file that
  // cannot be opened gives an empty string, which then shows up as a mismatch.
  std::ifstream in(std::string(VELTRAX_SOURCE_DIR) + "/veltrax/tests/golden/" + name,
                   std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Help, PagesMatchTheirGoldenText) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-h"}, "top-short.txt"},
      {{"--help"}, "top-long.txt"},
      {{"task", "list", "-h"}, "task-list-short.txt"},
      {{"task", "list", "--help"}, "task-list-long.txt"},
      {{"project", "graph", "-h"}, "project-graph-short.txt"},
      {{"project", "graph", "--help"}, "project-graph-long.txt"},
  };
  for (const auto& [args, file] : cases) {
    const auto stop = parse_stop(args);
    EXPECT_EQ(stop.text, golden(file)) << file;
    EXPECT_TRUE(stop.to_stdout);
    EXPECT_EQ(stop.exit_code, 0);
  }
}

TEST(Help, BareTopLevelShowsTheShortHelpOnStandardError) {
  // Shares its golden file with -h, so both routes must give the same page; only the stream and
  // exit code differ.
  const auto stop = parse_stop({});
  EXPECT_EQ(stop.text, golden("top-short.txt"));
  EXPECT_FALSE(stop.to_stdout);
  EXPECT_EQ(stop.exit_code, 2);
}

TEST(Help, HelpVerbPrintsTheLongHelpOfTheNamedPath) {
  // The help verb works at the top and inside a group: both orders reach the page of project
  // graph.
  EXPECT_EQ(parse_stop({"help", "project", "graph"}).text, golden("project-graph-long.txt"));
  EXPECT_EQ(parse_stop({"project", "help", "graph"}).text, golden("project-graph-long.txt"));
  EXPECT_EQ(parse_stop({"help"}).text, golden("top-long.txt"));
  const auto task = parse_stop({"help", "task"});
  EXPECT_EQ(task.exit_code, 0);
  EXPECT_TRUE(task.text.starts_with(
      "List, show and walk tasks\n\nUsage: veltrax task [OPTIONS] <COMMAND>\n"));
}

TEST(Help, PluginServeIsListedNowhereYetParses) {
  // The --json row is a refusal, not help: its report lists the subcommands, and that list must
  // leave the name out too.
  for (const auto& args : std::vector<std::vector<std::string>>{{"-h"}, {"--help"}, {"--json"}}) {
    EXPECT_EQ(parse_stop(args).text.find("plugin-serve"), std::string::npos);
  }
  EXPECT_EQ(parse_stop({"plugin-serve", "--help"}).exit_code, 0);
  parse_ok({"plugin-serve", "subprocess"});
}

TEST(Help, VersionOnlyAtTheTop) {
  const auto version = parse_stop({"--version"});
  EXPECT_EQ(version.text, "veltrax 0.6.0\n");
  EXPECT_TRUE(version.to_stdout);
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(parse_stop({"-V"}).text, "veltrax 0.6.0\n");
  // Below the top level the flag is refused with code 2 like a wrong argument.
  EXPECT_EQ(parse_stop({"task", "list", "--version"}).exit_code, 2);
}

TEST(Help, VerbsCarryTheirOwnLongAbout) {
  const auto show = parse_stop({"config", "show", "--help"}).text;
  EXPECT_TRUE(
      show.starts_with("Show every setting, with the layer its value came from.\n\nThe layer is "
                       "named exactly: which "
                       "document, which environment variable, or which flag. Rendered as JSON when "
                       "`output` is `json` "
                       "— which `--json` sets.\n\nUsage: veltrax config show [OPTIONS]\n"));
  const auto metadata = parse_stop({"document", "metadata", "set", "-h"}).text;
  EXPECT_TRUE(metadata.starts_with(
      "Set one metadata key to one JSON value, adding the key or replacing what it holds\n\n"
      "Usage: veltrax document metadata set [OPTIONS] <ID> <KEY> <VALUE>\n"));
}

}  // namespace
}  // namespace veltrax::cli
