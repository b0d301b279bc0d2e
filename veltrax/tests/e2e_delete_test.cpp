// `task delete`, `project delete` and `document delete` end to end: over a
// Markdown folder (whose files show what went) and in-memory sources, the
// refusals that leave everything in place (held items, no terminal without
// --yes, a source that cannot delete), --dry-run, the report's JSON form
// against its published schema, and the question at a terminal.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/terminal_session.hpp"
#include "veltrax/tests/e2e_support.hpp"

namespace veltrax::e2e {
namespace {

namespace fs = std::filesystem;

// Runs the delete commands against a sandbox and compares the exit code, both output streams and
// the files left on disk. Most tests use the FolderDelete fixture, which writes this configuration
// and a full set of notes before each test, so a deletion in one test never reaches the next. Two
// tests build their own Sandbox instead, and at_terminal takes the place of Sandbox::run where a
// question has to be answered. The three sources cover different cases: md keeps real files, mem
// accepts writes in memory, and frozen declares its writes unsupported.
constexpr const char* kFolder = R"(sources:
  md:
    plugin: local-md
    config:
      root: notes
  mem:
    plugin: in-memory
    config:
      tasks:
        - {id: T-1, title: One, status: {category: todo, name: Todo}, labels: []}
  frozen:
    plugin: in-memory
    config:
      capabilities: {writes: unsupported}
      tasks:
        - {id: F-1, title: Frozen, status: {category: todo, name: Todo}, labels: []}
)";

// The notes are linked on purpose: b depends on a, c is filed under p, and e borrows an image from
// d's asset folder. So md:a and md:p are held, while nothing holds md:c, which makes c the task to
// use for a plain delete. Changing one of these links changes the expected text of several tests.
class FolderDelete : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_.write_config(kFolder);
    note("tasks/a.md", "---\ntitle: Alpha\nstatus: todo\n---\nSee ![plan](./plan.png).\n");
    note("tasks/a.assets/plan.png", "png");
    // The dependency is written as the bare id a, yet the reports below name both ends with their
    // source, as md:a and md:b.
    note("tasks/b.md", "---\ntitle: Beta\nstatus: todo\ndepends_on:\n  - a\n---\n");
    note("tasks/c.md", "---\ntitle: Gamma\nstatus: todo\nproject: p\n---\n");
    note("projects/p.md", "---\ntitle: Plan\nstatus: todo\n---\n");
    note("documents/d.md", "---\ntitle: Design\n---\n![x](./x.png)\n");
    note("documents/d.assets/x.png", "x");
    note("documents/e.md", "---\ntitle: Echo\n---\nBorrowed: ![x](./d.assets/x.png)\n");
  }
  // An output stream does not create directories, so the parents are made first. The temporary
  // stream closes at the end of the statement, which puts the text on disk before a command is
  // run.
  void note(const std::string& relative, const std::string& text) const {
    const fs::path path = sandbox_.work() / "notes" / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  bool exists(const std::string& relative) const {
    return fs::exists(sandbox_.work() / "notes" / relative);
  }
  Sandbox sandbox_;
};

// Deletes a task nothing holds first, then a held task together with its holder. The second
// command needs no --force, because b goes in the same run.
TEST_F(FolderDelete, DeletesTheFileAndItsAssetFolder) {
  const e2e::Run run = sandbox_.run({"task", "delete", "md:c", "--yes"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "deleted task md:c: Gamma\n\n");
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(exists("tasks/c.md"));

  // Named together, a holder deleted too holds nothing.
  const e2e::Run both = sandbox_.run({"--json", "task", "delete", "md:a", "md:b", "md:a", "--yes"});
  EXPECT_EQ(both.exit_code, 0) << both.err;
  // The schema check returns its problems as text, so an empty string means the report conforms;
  // the raw output is added to the failure message.
  EXPECT_EQ(bundle_conformance_problems("ItemsDeleted", both.out), "") << both.out;
  // md:a is named twice in the command but reported once, at its first position. Its held_by list
  // is empty although b depends on it, since b is deleted too.
  EXPECT_EQ(both.out,
            "{\n  \"dry_run\": false,\n  \"items\": [\n    {\n      \"id\": \"md:a\",\n      "
            "\"kind\": \"task\",\n      \"title\": \"Alpha\",\n      \"held_by\": [],\n      "
            "\"more_held_by\": false\n    },\n    {\n      \"id\": \"md:b\",\n      \"kind\": "
            "\"task\",\n      \"title\": \"Beta\",\n      \"held_by\": [],\n      "
            "\"more_held_by\": false\n    }\n  ]\n}\n");
  EXPECT_FALSE(exists("tasks/a.md"));
  EXPECT_FALSE(exists("tasks/a.assets"));
  EXPECT_FALSE(exists("tasks/b.md"));
}

// The order matters: d goes first, while e still links into d.assets, so the note disappears and
// its image stays. For the later deletion of e only the note itself is checked; nothing is
// asserted about the folder once its last borrower is gone.
TEST_F(FolderDelete, KeepsAnAssetFolderAnotherItemLinksInto) {
  const e2e::Run run = sandbox_.run({"document", "delete", "md:d", "--yes"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "deleted document md:d: Design\n\n");
  EXPECT_FALSE(exists("documents/d.md"));
  EXPECT_TRUE(exists("documents/d.assets/x.png"));

  const e2e::Run other = sandbox_.run({"document", "delete", "md:e", "--yes"});
  EXPECT_EQ(other.exit_code, 0) << other.err;
  EXPECT_FALSE(exists("documents/e.md"));
}

// Each refusal names what to do and leaves every file where it was.
TEST_F(FolderDelete, RefusalsDeleteNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  // Where md:c comes before an id that fails, c is free to go by itself. It must still be there
  // afterwards, which shows that all ids are checked before the first one is deleted.
  const std::vector<Case> cases = {
      {"held by a dependent",
       {"task", "delete", "md:c", "md:a", "--yes"},
       "veltrax: task md:a is held by other items, so nothing was deleted: md:b depends on it\n"
       "next: remove those references first, or pass --force to delete it all the same\n"},
      {"a project with items filed under it",
       {"project", "delete", "md:p", "--yes"},
       "veltrax: project md:p is held by other items, so nothing was deleted: md:c is filed "
       "under it\nnext: remove those references first, or pass --force to delete it all the "
       "same\n"},
      {"no terminal and no --yes",
       {"task", "delete", "md:c"},
       "veltrax: nothing was deleted: a delete is confirmed at a terminal, and there is none to "
       "ask at\nnext: pass --yes to delete without asking, or --dry-run to see what would go\n"},
      {"an id its source does not hold",
       {"task", "delete", "md:c", "md:zzz", "--yes"},
       "veltrax: no task with the id md:zzz\n"},
      {"a source that is not written",
       {"task", "delete", "frozen:F-1", "--yes"},
       "veltrax: source frozen (plugin in-memory) cannot delete tasks: it is not writable; "
       "nothing was deleted\nnext: delete frozen:F-1 where the source keeps it\n"},
      {"--with-issue off a board",
       {"task", "delete", "md:c", "--yes", "--with-issue"},
       "veltrax: --with-issue deletes the issue behind a GitHub board's item, and source md uses "
       "plugin local-md; nothing was deleted\nnext: leave --with-issue out\n"},
  };
  // All cases share one sandbox, so a file lost in one case would make the later ones fail as
  // well.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const e2e::Run run = sandbox_.run(c.args);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    // Only the start of the error stream is compared, so a message may go on after the expected
    // part, as a further hint would. Output shorter than the expected text still fails, because
    // substr then returns the shorter string.
    EXPECT_EQ(run.err.substr(0, c.err.size()), c.err);
    for (const char* kept : {"tasks/a.md", "tasks/b.md", "tasks/c.md", "projects/p.md"}) {
      EXPECT_TRUE(exists(kept)) << kept;
    }
  }
}

// With --force a holder no longer blocks the delete and becomes a line of the report instead. The
// dry run passes without --yes and without a terminal, since it has nothing to confirm.
TEST_F(FolderDelete, ForceAndDryRun) {
  const e2e::Run dry = sandbox_.run({"task", "delete", "md:a", "--force", "--dry-run"});
  EXPECT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_EQ(dry.out, "would delete task md:a: Alpha\n  held by md:b (depends-on)\n\n");
  EXPECT_TRUE(exists("tasks/a.md"));

  const e2e::Run forced = sandbox_.run({"project", "delete", "md:p", "--force", "--yes"});
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_EQ(forced.out, "deleted project md:p: Plan\n  held by md:c (filed-under)\n\n");
  EXPECT_FALSE(exists("projects/p.md"));
}

// Each holder is named by how it holds on: a related edge is no dependency.
TEST(E2eDelete, HoldersAreNamedByTheirKindOfEdge) {
  Sandbox sandbox;
  sandbox.write_config("sources:\n  md:\n    plugin: local-md\n    config:\n      root: notes\n");
  const fs::path tasks = sandbox.work() / "notes" / "tasks";
  fs::create_directories(tasks);
  // x has two holders: y names it in the long form with kind related, z by its bare id, which
  // counts as a dependency. The refusal therefore says "is related to it" for y and "depends on
  // it" for z.
  std::ofstream(tasks / "x.md") << "---\ntitle: X\nstatus: todo\n---\n";
  std::ofstream(tasks / "y.md")
      << "---\ntitle: Y\nstatus: todo\ndepends_on:\n  - id: x\n    kind: related\n---\n";
  std::ofstream(tasks / "z.md") << "---\ntitle: Z\nstatus: todo\ndepends_on:\n  - x\n---\n";
  const e2e::Run held = sandbox.run({"task", "delete", "md:x", "--yes"});
  EXPECT_EQ(held.exit_code, 1);
  EXPECT_EQ(held.err,
            "veltrax: task md:x is held by other items, so nothing was deleted: md:y is related "
            "to it, md:z depends on it\nnext: remove those references first, or pass --force to "
            "delete it all the same\n");
  const e2e::Run dry = sandbox.run({"--json", "task", "delete", "md:x", "--force", "--dry-run"});
  EXPECT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_EQ(bundle_conformance_problems("ItemsDeleted", dry.out), "") << dry.out;
  const auto report = nlohmann::json::parse(dry.out);
  // Comparing parsed values ignores spacing and key order, but the array order still counts: y has
  // to come before z.
  EXPECT_EQ(report["items"][0]["held_by"],
            nlohmann::json::parse(R"([{"id": "md:y", "hold": "related-to"},
                                      {"id": "md:z", "hold": "depends-on"}])"));
  // Neither the refused delete nor the forced dry run may have removed the file.
  EXPECT_TRUE(fs::exists(tasks / "x.md"));
}

// This source has no files to look at, so the exit code and the report are the only evidence of
// the delete.
TEST(E2eDelete, InMemorySourceAnswersItsReport) {
  Sandbox sandbox;
  sandbox.write_config(kFolder);
  const e2e::Run run = sandbox.run({"task", "delete", "mem:T-1", "--yes"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "deleted task mem:T-1: One\n\n");
}

// ---- At a terminal ---------------------------------------------------------------

testing::TerminalSession at_terminal(const Sandbox& sandbox, const std::vector<std::string>& args) {
  // The session takes a complete argument vector, so the program's path goes first; Sandbox::run
  // is given the arguments alone.
  std::vector<std::string> argv{VELTRAX_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  // Passing the sandbox's environment and working directory lets the session find the same
  // configuration and notes as Sandbox::run.
  return testing::TerminalSession(argv, sandbox.environment(), sandbox.work());
}

// Neither command passes --yes, so each has to ask. The first block declines and leaves c in
// place, which the second block relies on when it deletes c.
TEST_F(FolderDelete, AsksAtATerminalAndDeletesOnlyOnAYes) {
  {
    auto session = at_terminal(sandbox_, {"task", "delete", "md:c"});
    EXPECT_EQ(session.expect("[y/N] "), "Delete task md:c: Gamma? [y/N] ");
    // An empty line takes the default, the capital N of the prompt, and counts as a refusal with
    // exit code 1.
    session.send("\n");
    const auto end = session.finish();
    EXPECT_EQ(end.exit_code, 1);
    EXPECT_EQ(end.out, "");
    EXPECT_EQ(end.terminal_rest, "veltrax: nothing was deleted: the deletion was not confirmed\n");
    EXPECT_TRUE(exists("tasks/c.md"));
  }
  {
    auto session = at_terminal(sandbox_, {"task", "delete", "md:a", "md:c", "--force"});
    // Two ids turn the single question into a list, with the holder shown below the task it holds.
    // Without --force, md:a would be refused for being held by md:b.
    EXPECT_EQ(session.expect("[y/N] "),
              "About to delete 2 tasks:\n  md:a: Alpha\n    held: md:b depends on it\n"
              "  md:c: Gamma\nDelete them? [y/N] ");
    session.send("maybe\n");
    // An answer that is neither yes nor no deletes nothing and asks again, repeating only the last
    // line of the question and not the list.
    EXPECT_EQ(session.expect("[y/N] "), "error: answer y or n, not maybe\nDelete them? [y/N] ");
    session.send("y\n");
    const auto end = session.finish();
    EXPECT_EQ(end.exit_code, 0) << end.terminal_rest;
    // The report arrives on standard output, which the session keeps apart from the terminal text,
    // so the question and its answers do not appear here.
    EXPECT_EQ(
        end.out,
        "deleted task md:a: Alpha\n  held by md:b (depends-on)\ndeleted task md:c: Gamma\n\n");
    EXPECT_FALSE(exists("tasks/a.md"));
    EXPECT_FALSE(exists("tasks/c.md"));
  }
}

}  // namespace
}  // namespace veltrax::e2e
