// The copy verbs run end to end between two folders of Markdown files: a
// copy lands and records its link, the same copy again changes nothing, an
// edited copy carries back to its origin, and the refusals that end a copy
// before anything is read.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "veltrax/tests/e2e_support.hpp"

namespace veltrax::e2e::copy_verbs {
namespace {

// Drives the command line against a sandbox holding two local-md sources, a and b, and judges each
// run by its exit code, its output and the bytes left on disk. The fixture seeds one task in a and
// leaves b empty. Tests that repeat a copy snapshot both folders after the first run and compare
// them after the second, because the first run is expected to write. Copies back from b rely on
// what the earlier copy recorded, so the order of runs within a test matters.
constexpr const char* kTwoFolders =
    "sources:\n"
    "  a:\n    plugin: local-md\n    config:\n      root: a\n"
    "  b:\n    plugin: local-md\n    config:\n      root: b\n";

class CopyRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_.write_config(kTwoFolders);
    // The shared starting task; tests that need comments or a project overwrite this same file
    // before their first run.
    write("a/tasks/one.md", "---\ntitle: One\nstatus: todo\n---\nFirst.\n");
    // b has to exist even while empty: files() walks it with a directory iterator that throws on a
    // missing folder, and the refusal test snapshots b without any copy having landed there.
    std::filesystem::create_directories(sandbox_.work() / "b");
  }
  void write(const std::string& relative, const std::string& text) const {
    const auto path = sandbox_.work() / relative;
    std::filesystem::create_directories(path.parent_path());
    // Binary mode keeps the newlines exactly as given, and the temporary stream closes at the end
    // of the statement, so the bytes are on disk before a later run reads them.
    std::ofstream(path, std::ios::binary) << text;
  }
  // Every file under the folder with its bytes.
  std::map<std::string, std::string> files(const std::string& folder) const {
    // Keyed by full path, so comparing two of these maps catches an added, removed or renamed file
    // as well as changed bytes. Empty directories and timestamps don't count.
    std::map<std::string, std::string> out;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(sandbox_.work() / folder)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      out[entry.path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
  }
  e2e::Run run(const std::vector<std::string>& args) { return sandbox_.run(args); }

  Sandbox sandbox_;
};

TEST_F(CopyRuns, ACopyLandsAndTheSameCopyAgainChangesNothing) {
  const auto first = run({"--json", "task", "copy", "a:one", "--to", "b"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.err, "");
  const auto report = nlohmann::json::parse(first.out);
  ASSERT_EQ(report["items"].size(), 1u);
  EXPECT_EQ(report["items"][0]["source"], "a:one");
  EXPECT_EQ(report["items"][0]["action"], "created");
  EXPECT_EQ(report["items"][0]["link"], "recorded");
  EXPECT_FALSE(report.contains("spent"));
  // Taken from the report instead of spelled out, since it serves twice: in the expected text of
  // the repeat and as the source id of the copy back.
  const std::string landed = report["items"][0]["destination"];

  // Snapshots come after the first copy, which may write to both folders; taken earlier, they
  // would differ for a legitimate reason.
  const auto a_before = files("a");
  const auto b_before = files("b");
  const auto second = run({"task", "copy", "a:one", "--to", "b"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out, "a:one  " + landed +
                            "  unchanged\nreferences: 0 rewritten, 0 unresolved (0 ambiguous)\n\n");
  EXPECT_EQ(files("a"), a_before);
  EXPECT_EQ(files("b"), b_before);

  // Back from b: found by its own origin, so a's task is updated in place.
  const auto back = run({"--json", "task", "copy", landed, "--to", "a"});
  ASSERT_EQ(back.exit_code, 0) << back.err;
  const auto back_report = nlohmann::json::parse(back.out);
  EXPECT_EQ(back_report["items"][0]["destination"], "a:one");
  EXPECT_EQ(back_report["items"][0]["via"], "origin");
  EXPECT_EQ(back_report["items"][0]["link"], "unchanged");
}

// With comments, the link the first copy writes into the source changes the
// source's version; the first copy records that version, so the very next
// identical copy is settled from change tokens and writes nothing. An edit
// made at the copy carries back to the original through its origin,
// comments and all.
TEST_F(CopyRuns, WithCommentsARepeatSettlesAndAnEditCarriesBack) {
  write("a/tasks/one.md",
        "---\ntitle: One\nstatus: todo\n---\nFirst.\n\n## Comments\n\n"
        "<!-- veltrax:comment id=\"c1\" author=\"Ada\" created_at=\"2025-03-01T09:00:00Z\" "
        "updated_at=\"2025-03-01T09:00:00Z\" -->\n### Ada — 2025-03-01T09:00:00Z\n\n"
        "Looks right.\n\n<!-- /veltrax:comment -->\n");
  // Uses EXPECT because ASSERT returns without a value and cannot stand in a lambda that returns
  // one. After a failed run the parse or at(0) may throw, which gtest reports as a failure too.
  // The item is returned by value, as the parsed document dies with the statement.
  const auto copy = [&] {
    const auto done = run({"--json", "task", "copy", "a:one", "--to", "b", "--comments"});
    EXPECT_EQ(done.exit_code, 0) << done.err;
    return nlohmann::json::parse(done.out)["items"].at(0);
  };
  const auto first = copy();
  EXPECT_EQ(first["action"], "created");
  // One, for the single comment block c1 in the source; the repeat below counts the same comment
  // as unchanged.
  EXPECT_EQ(first["comments"]["added"], 1);

  const auto a_before = files("a");
  const auto b_before = files("b");
  const auto settled = copy();
  EXPECT_EQ(settled["action"], "unchanged");
  EXPECT_EQ(settled["skipped"], true);
  EXPECT_EQ(settled["comments"]["unchanged"], 1);
  EXPECT_EQ(files("a"), a_before);
  EXPECT_EQ(files("b"), b_before);

  const auto copied = sandbox_.work() / "b/tasks/one.md";
  // The snapshot still matches the disk, as the check just above shows. The key must be spelled as
  // files() built it, and at() throws if the copy landed under another path.
  std::string text = b_before.at(copied.string());
  // Replaces the six characters of "First." so the body reads "First, edited at b." and leaves
  // everything else the copy wrote, its front matter and comment block, as it was. If the text
  // were missing, replace() would throw on npos.
  text.replace(text.find("First."), 6, "First, edited at b.");
  std::ofstream(copied, std::ios::binary) << text;
  const auto back = run({"--json", "task", "copy", "b:one", "--to", "a", "--comments"});
  ASSERT_EQ(back.exit_code, 0) << back.err;
  const auto outcome = nlohmann::json::parse(back.out)["items"].at(0);
  EXPECT_EQ(outcome["action"], "updated");
  EXPECT_EQ(outcome["destination"], "a:one");
  EXPECT_EQ(outcome["via"], "origin");
  const std::string original = files("a").at((sandbox_.work() / "a/tasks/one.md").string());
  EXPECT_NE(original.find("First, edited at b."), std::string::npos) << original;
  // The original's own comment stays, once; its copy at b is not sent back.
  EXPECT_EQ(original.find("Looks right."), original.rfind("Looks right.")) << original;
  // The equality above also holds when both searches return npos, so this check rules out a
  // comment that was lost altogether.
  EXPECT_NE(original.find("Looks right."), std::string::npos) << original;
}

TEST_F(CopyRuns, ASecondIdenticalProjectCopyWithCommentsWritesNothing) {
  write("a/projects/p.md", "---\ntitle: P\nstatus: todo\n---\nProject.\n");
  // Both tasks name project p, which is what makes them travel with it when only a:p is given to
  // the copy.
  write("a/tasks/one.md", "---\ntitle: One\nstatus: todo\nproject: p\n---\nFirst.\n");
  write("a/tasks/two.md", "---\ntitle: Two\nstatus: todo\nproject: p\n---\nSecond.\n");
  const auto first = run({"project", "copy", "a:p", "--to", "b", "--comments"});
  ASSERT_EQ(first.exit_code, 0) << first.err;

  const auto a_before = files("a");
  const auto b_before = files("b");
  const auto second = run({"--json", "project", "copy", "a:p", "--to", "b", "--comments"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  const auto items = nlohmann::json::parse(second.out)["items"];
  // Three items: the project and its two tasks. Without this check the loop below would pass on an
  // empty list.
  ASSERT_EQ(items.size(), 3u);
  for (const auto& item : items) EXPECT_EQ(item["action"], "unchanged") << item;
  EXPECT_EQ(files("a"), a_before);
  EXPECT_EQ(files("b"), b_before);
}

TEST_F(CopyRuns, RefusalsEndTheCopyBeforeAnythingIsWritten) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  };
  // Messages are compared whole, so the last one depends on the source names a and b in
  // kTwoFolders.
  const std::vector<Case> cases{
      {{"task", "copy", "--to", "b"},
       1,
       "veltrax: no id to copy\nnext: name at least one qualified id — `veltrax task list` "
       "reports them — or, for `task copy`, the narrowing `task list` takes: --source, "
       "--commented-since, --metadata.\n"},
      {{"task", "copy", "a:one", "--to", "b", "--create", "--recreate"},
       1,
       "veltrax: --create cannot be given with --recreate: --create asserts the destination "
       "holds no counterpart, so there is nothing for --recreate to look for\nnext: drop "
       "--recreate to create each item without looking, or drop --create to look.\n"},
      {{"task", "copy", "a:one", "--to", "nowhere"},
       1,
       "veltrax: no source named \"nowhere\" is configured\nnext: name one of the configured "
       "sources (a, b), or add \"nowhere\" under `sources` — `veltrax sources list` shows what "
       "this configuration has.\n"},
  };
  // Taken once for the whole table: a file left in b by any of the three runs shows up in the
  // comparison after the loop.
  const auto b_before = files("b");
  for (const Case& c : cases) {
    const auto refused = run(c.args);
    // The fourth argument labels a failure, so each row needs at least four; the shortest has
    // exactly that many.
    EXPECT_EQ(refused.exit_code, c.exit_code) << c.args[3];
    EXPECT_EQ(refused.out, "") << c.args[3];
    EXPECT_EQ(refused.err, c.err) << c.args[3];
  }
  EXPECT_EQ(files("b"), b_before);
}

}  // namespace
}  // namespace veltrax::e2e::copy_verbs
