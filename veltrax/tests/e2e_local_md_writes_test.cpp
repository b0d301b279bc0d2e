// The write verbs over a folder of hand-written Markdown files, checking the
// files' bytes after each command: only the lines a command names change, a
// comment lands in the task's comments section, a status set keeps a task
// delivered from another file in step, a refused write leaves the file as it
// was, and an update already held writes nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "veltrax/tests/e2e_support.hpp"

namespace veltrax::e2e::local_md_writes {
namespace {

// Runs write commands on a small folder of notes and compares whole files with the text they
// should then hold. The fixture lays out the same four files for every test: a task, the task it
// delivers, a project and a document. `run` starts a command and `read` fetches the result, while
// `replaced` derives the expected text from the starting constants, so whatever is not named as an
// edit must be unchanged to the byte. Two checks go further than one file's text: `stamp` tells
// whether a file was written at all, and a snapshot of the folder shows stray files.
constexpr const char* kNotesConfig =
    "sources:\n  md:\n    plugin: local-md\n    config:\n      root: notes\n";

// A task written by hand: quoting, YAML comments, a metadata block with a
// comment, and a task it delivers in a file of its own.
constexpr const char* kShip =
    "---\n"
    "title: \"Ship it\" # the name\n"
    "status: todo\n"
    "priority: low\n"
    "metadata:\n"
    "  # who owns it\n"
    "  team.owner: ada\n"
    "delivers: [\"md:sub\"]\n"
    "---\n"
    "Body text.\n";

// The counterpart of the first task: `delivered_by` here and `delivers` there record the same link
// from both ends. The spacing and comment on the status line show what a rewrite of that line does
// to them.
constexpr const char* kSub =
    "---\n"
    "title: Sub\n"
    "status: todo   # set by hand\n"
    "delivered_by: [md:ship]\n"
    "---\n"
    "Sub body.\n";

// The comment after the title has to survive an edit elsewhere in the front matter.
constexpr const char* kProject = "---\ntitle: P # kept\nstatus: todo\n---\nPlan.\n";
// Neither this file nor the project has a `metadata` key, so setting a metadata entry has to add
// the block itself.
constexpr const char* kDocument = "---\ntitle: D\nlabels: [a]\n---\nText.\n";

class LocalMdWriteRuns : public ::testing::Test {
 protected:
  // Runs before each test on a fresh sandbox, so no edit carries over to another test. A test that
  // needs other settings calls `write_config` again with a complete configuration.
  void SetUp() override {
    sandbox_.write_config(kNotesConfig);
    write("tasks/ship.md", kShip);
    write("tasks/sub.md", kSub);
    write("projects/p.md", kProject);
    write("documents/d.md", kDocument);
  }

  void write(const std::string& relative, const std::string& text) const {
    const auto path = sandbox_.work() / "notes" / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // A file that cannot be opened reads as empty text, so a missing file shows up as a failed
  // comparison rather than an exception.
  std::string read(const std::string& relative) const {
    std::ifstream in(sandbox_.work() / "notes" / relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The file's inode and modification time: what a replacement changes.
  std::pair<ino_t, std::int64_t> stamp(const std::string& relative) const {
    // Zeroed first, so the fields have a defined value even if the call does not fill them.
    struct stat st {};
    ::stat((sandbox_.work() / "notes" / relative).c_str(), &st);
    // Seconds and nanoseconds are joined into one count, so 2 s and 5 ns give 2000000005 and two
    // writes within the same second still differ.
    return {st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
  }
  e2e::Run run(const std::vector<std::string>& args, const std::string& input = "") const {
    return sandbox_.run_with_input(args, input);
  }

  Sandbox sandbox_;
};

// `text` with the first occurrence of `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  // An ASSERT cannot be used in a function that returns a value. If `from` is absent, the failure
  // is recorded with its text, and the replace below then throws because npos lies past the end,
  // so no unedited text passes as the expected one.
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

TEST_F(LocalMdWriteRuns, FieldSettersChangeOnlyTheirLines) {
  const auto priority = run({"task", "priority", "set", "md:ship", "high"});
  EXPECT_EQ(priority.exit_code, 0) << priority.err;
  // `ship` is carried from step to step, so each later check also proves that the earlier edits
  // are still there.
  std::string ship = replaced(kShip, "priority: low", "priority: high");
  EXPECT_EQ(read("tasks/ship.md"), ship);

  const auto metadata = run({"task", "metadata", "set", "md:ship", "team.size", "3"});
  EXPECT_EQ(metadata.exit_code, 0) << metadata.err;
  // The new entry goes after the last one in the block and takes its two-space indent. Its key is
  // quoted although the handwritten `team.owner` is not, and that older line is left as it was.
  ship = replaced(ship, "  team.owner: ada\n", "  team.owner: ada\n  \"team.size\": 3\n");
  EXPECT_EQ(read("tasks/ship.md"), ship);

  std::ofstream(sandbox_.work() / "content.md") << "New body.\n";
  const auto content = run({"task", "content", "set", "md:ship", "--file", "content.md"});
  EXPECT_EQ(content.exit_code, 0) << content.err;
  // The body file's own newline is kept and one more follows it, hence the two line ends.
  ship = replaced(ship, "Body text.\n", "New body.\n\n");
  EXPECT_EQ(read("tasks/ship.md"), ship);

  const auto project = run({"project", "metadata", "set", "md:p", "team.size", "2"});
  EXPECT_EQ(project.exit_code, 0) << project.err;
  // With no metadata block to extend, a new one is added as the last key of the front matter, and
  // the comment on the title line stays.
  EXPECT_EQ(read("projects/p.md"),
            replaced(kProject, "status: todo\n", "status: todo\nmetadata:\n  \"team.size\": 2\n"));

  const auto document =
      run({"document", "metadata", "set", "md:d", "team.tags", R"({"b":1,"a":[true]})"});
  EXPECT_EQ(document.exit_code, 0) << document.err;
  // The value is stored as compact JSON with its keys in sorted order: `b` was given first, but
  // `a` is written first.
  EXPECT_EQ(read("documents/d.md"),
            replaced(kDocument, "labels: [a]\n",
                     "labels: [a]\nmetadata:\n  \"team.tags\": {\"a\":[true],\"b\":1}\n"));
}

TEST_F(LocalMdWriteRuns, ACommentLandsInTheCommentsSectionAndNothingElseMoves) {
  const auto added = run({"task", "comment", "add", "md:ship", "--author", "ann"}, "On it.");
  EXPECT_EQ(added.exit_code, 0) << added.err;
  const std::string file = read("tasks/ship.md");
  // The old file must be an unbroken prefix of the new one. The test stops here otherwise, since
  // the cut below takes everything after that many bytes as the added part.
  ASSERT_TRUE(file.starts_with(kShip)) << file;
  EXPECT_TRUE(
      std::regex_match(file.substr(std::string(kShip).size()),
                       std::regex("\n## Comments\n\n"
                                  "<!-- veltrax:comment id=\"\\d{8}T\\d{6}Z-\\d+\" author=\"ann\" "
                                  "created_at=\"[^\"]+\" updated_at=\"[^\"]+\" -->\n"
                                  "### ann — [^\n]+\n\nOn it\\.\n\n<!-- /veltrax:comment -->\n")))
      << file;

  // The comments section stays as it is through a change of the front matter.
  const std::string with_comment = read("tasks/ship.md");
  const auto status = run({"task", "priority", "set", "md:ship", "none"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  // Setting `none` removes the priority line instead of writing the word, and the rest, comment
  // block included, is compared byte for byte.
  EXPECT_EQ(read("tasks/ship.md"), replaced(with_comment, "priority: low\n", ""));
}

TEST_F(LocalMdWriteRuns, StatusSetKeepsADeliveredTaskInAnotherFileInStep) {
  const auto set = run({"task", "status", "set", "md:ship", "in-progress"});
  EXPECT_EQ(set.exit_code, 0) << set.err;
  // The category `in-progress` is written to the file as `in progress`, the word shown in
  // brackets. The second task is reported separately, with its old and new category.
  EXPECT_EQ(set.out,
            "id:      md:ship\n"
            "status:  in-progress (in progress)\n"
            "delivered md:sub by md:ship: written from todo to in-progress\n\n");
  EXPECT_EQ(set.err, "");
  EXPECT_EQ(read("tasks/ship.md"), replaced(kShip, "status: todo", "status: in progress"));
  // The status line is written anew as a whole, so the handwritten comment and the spaces before
  // it go with the old value.
  EXPECT_EQ(read("tasks/sub.md"),
            replaced(kSub, "status: todo   # set by hand", "status: in progress"));
}

TEST_F(LocalMdWriteRuns, UpdateWritesWhatItNamesOnceAndThenNothing) {
  // The title contains a colon followed by a space, which plain YAML would read as a key, so it
  // can only be stored in quotes. The same argument list is used for both runs below.
  const std::vector<std::string> update = {"task",        "update",       "md:ship", "--title",
                                           "Ship: now",   "--priority",   "urgent",  "--metadata",
                                           "team.size=4", "--depends-on", "md:sub"};
  const auto first = run(update);
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out,
            "id:       md:ship\n"
            "written:  title, priority, metadata, depends-on\n"
            "status:   todo (todo)\n\n");
  // Written out in full because four edits meet in one file: two lines replaced, one entry added
  // inside the metadata block and one new key after the last. The comment inside the block stays,
  // while the one after the title goes with the old title.
  const std::string expected =
      "---\n"
      "title: \"Ship: now\"\n"
      "status: todo\n"
      "priority: urgent\n"
      "metadata:\n"
      "  # who owns it\n"
      "  team.owner: ada\n"
      "  \"team.size\": 4\n"
      "delivers: [\"md:sub\"]\n"
      // The folder's own task is named by its bare id, as a create names it.
      "depends_on: [{\"id\":\"sub\",\"kind\":\"blocks\",\"item\":\"task\"}]\n"
      "---\n"
      "Body text.\n";
  EXPECT_EQ(read("tasks/ship.md"), expected);

  // Taken between the two runs, so only the second can change it.
  const auto before = stamp("tasks/ship.md");
  const auto second = run(update);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out,
            "id:       md:ship\nwritten:  nothing: every field named already held that value\n"
            "status:   todo (todo)\n\n");
  EXPECT_EQ(read("tasks/ship.md"), expected);
  // Equal text alone would also be seen after a rewrite with the same bytes; an unchanged inode
  // and time show that the file was not replaced.
  EXPECT_EQ(stamp("tasks/ship.md"), before);
}

TEST_F(LocalMdWriteRuns, ARefusedWriteLeavesTheFileAsItWas) {
  // The metadata stands on one line in braces, so there is no block of entries to add a line to.
  write("tasks/flow.md", "---\ntitle: Flow\nmetadata: {team.a: 1}\n---\n");
  const auto metadata = run({"task", "metadata", "set", "md:flow", "team.b", "2"});
  EXPECT_EQ(metadata.exit_code, 1);
  EXPECT_EQ(sandbox_.scrub(metadata.err),
            "veltrax: source md could not do it: the source refused the request: "
            "{work}/notes/tasks/flow.md: cannot set the metadata key `team.b` without changing "
            "anything else: its `metadata` is written on one line as `{team.a: 1}` rather than as "
            "a block of entries; next: write the file's `metadata:` as a block mapping indented "
            "with spaces, one `key: value` entry to a line, and set the key again\n"
            "next: fix what the source named above, then run the command again.\n");
  EXPECT_EQ(read("tasks/flow.md"), "---\ntitle: Flow\nmetadata: {team.a: 1}\n---\n");

  // The body ends in a well-formed comment section. Stored as it is, it would be read back as the
  // task's comments and no longer as its content, so the update has to refuse it.
  std::ofstream(sandbox_.work() / "content.md")
      << "Text\n\n## Comments\n\n<!-- veltrax:comment id=\"c\" created_at=\"2025-01-01T00:00:00Z\" "
         "updated_at=\"2025-01-01T00:00:00Z\" -->\n### x\n\nHi\n\n<!-- /veltrax:comment -->";
  const auto content = run({"task", "update", "md:ship", "--body-file", "content.md"});
  EXPECT_EQ(content.exit_code, 1);
  EXPECT_NE(content.err.find("cannot represent the field `content`: it ends in a `## Comments` "
                             "section of comment blocks"),
            std::string::npos)
      << content.err;
  EXPECT_EQ(read("tasks/ship.md"), kShip);
}

// A write that names a project, a dependency or a delivered task of its own
// folder that the folder does not hold is refused before anything is
// written; an item of another source is that source's, and is kept.
TEST_F(LocalMdWriteRuns, AWriteNamingWhatItsFolderLacksIsRefusedUnwritten) {
  // Adds a second source, so that an id with another prefix can be told apart from one the folder
  // itself should hold.
  sandbox_.write_config(std::string(kNotesConfig) +
                        "  mem:\n    plugin: in-memory\n    config: {}\n");
  // `refusal` is the start of the expected error output, which lets some cases give only the
  // opening words.
  struct Case {
    std::vector<std::string> args;
    std::string refusal;
  };
  // Covers each kind of reference, on creates and on updates. Two cases name the existing `md:sub`
  // before the missing `md:ghost`, so checking only the first entry of a list would not be enough.
  const std::vector<Case> cases = {
      {{"task", "create", "md", "--project", "nope", "--title", "New"},
       "veltrax: the new task would be filed under the project md:nope, which source md does not "
       "hold\nnext: check the id — `veltrax project list --source md` reports the projects it "
       "holds — or create that project first.\n"},
      {{"task", "create", "md", "--project", "p", "--title", "New", "--depends-on", "md:sub",
        "--depends-on", "md:ghost"},
       "veltrax: the new task would depend on the task md:ghost, which source md does not hold\n"
       "next: check the id — `veltrax task list --source md` reports the tasks it holds — or "
       "create that task first.\n"},
      {{"task", "create", "md", "--project", "p", "--title", "New", "--delivers", "md:ghost"},
       "veltrax: the new task would deliver the task md:ghost"},
      {{"document", "create", "md", "--project", "nope", "--title", "New"},
       "veltrax: the document would be filed under the project md:nope"},
      {{"task", "update", "md:ship", "--depends-on", "md:ghost"},
       "veltrax: md:ship would depend on the task md:ghost"},
      {{"task", "update", "md:ship", "--delivers", "md:sub", "--delivers", "md:ghost"},
       "veltrax: md:ship would deliver the task md:ghost"},
  };
  // Taken once, before any case: the folder has to equal it after each refusal, so a file created
  // and left behind would show as well as a changed one.
  const auto before = folder_files(sandbox_.work() / "notes");
  for (const Case& c : cases) {
    const auto refused = run(c.args, "Body.\n");
    EXPECT_EQ(refused.exit_code, 1) << c.args[0] << " " << c.args[1];
    EXPECT_TRUE(refused.err.starts_with(c.refusal)) << refused.err;
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(folder_files(sandbox_.work() / "notes"), before) << refused.err;
  }
  const auto json_refused =
      run({"--json", "task", "create", "md", "--project", "nope", "--title", "New"}, "x\n");
  // With `--json` the failure is read from standard output, as an object under `failure`, and not
  // from the error text.
  const auto failure = nlohmann::json::parse(json_refused.out).at("failure");
  EXPECT_EQ(failure.at("kind"), "dangling-reference");
  EXPECT_EQ(failure.at("source"), "md");

  // Held in the folder, or in another source: written as before.
  const auto created = run({"task", "create", "md", "--project", "p", "--title", "New",
                            "--depends-on", "md:sub", "--depends-on", "mem:elsewhere"},
                           "Body.\n");
  ASSERT_EQ(created.exit_code, 0) << created.err;
  // The folder's own task loses its prefix and becomes `sub`, while `mem:elsewhere` keeps it, as a
  // bare id would point into this folder. It is accepted although the `mem` configuration lists no
  // such task.
  EXPECT_EQ(read("tasks/new.md"),
            "---\ntitle: New\nstatus: todo\nproject: p\ndepends_on:\n  - id: sub\n    kind: "
            "blocks\n    item: task\n  - id: mem:elsewhere\n    kind: blocks\n    item: task\n---\n"
            "Body.\n\n");
}

// With a folder's own status words, a create takes a category as the other
// writes do and writes the word the folder maps to it.
TEST_F(LocalMdWriteRuns, ACreateWritesTheFoldersOwnWordForItsStatus) {
  // The mapping runs from the folder's word to the category, so a create has to look it up
  // backwards: `backlog` is found under `waiting`. No word maps to `queued`, which the last
  // command relies on.
  sandbox_.write_config(
      "sources:\n  md:\n    plugin: local-md\n    config:\n      root: notes\n      "
      "status_mapping: {todo: todo, in progress: in-progress, done: done, waiting: backlog}\n");
  struct Case {
    std::vector<std::string> args;
    std::string file;
    std::string status_line;
  };
  // In each case the word differs from the category given, so a create that copied its argument
  // into the file would fail.
  const std::vector<Case> cases = {
      {{"task", "create", "md", "--project", "p", "--title", "Going", "--status", "in-progress"},
       "tasks/going.md",
       "status: in progress\n"},
      {{"task", "create", "md", "--project", "p", "--title", "Later", "--status", "backlog"},
       "tasks/later.md",
       "status: waiting\n"},
      {{"project", "create", "md", "--id", "q", "--title", "Q", "--status", "in-progress"},
       "projects/q.md",
       "status: in progress\n"},
  };
  for (const Case& c : cases) {
    const auto created = run(c.args, "Body.\n");
    ASSERT_EQ(created.exit_code, 0) << created.err;
    EXPECT_NE(read(c.file).find(c.status_line), std::string::npos) << read(c.file);
  }
  // A category the folder has no word for is still refused, naming the fix.
  const auto refused = run(
      {"task", "create", "md", "--project", "p", "--title", "Queued", "--status", "queued"}, "x\n");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("this source reads \"queued\" as unknown, not queued; next: map "
                             "\"queued\" to queued under this source's status_mapping"),
            std::string::npos)
      << refused.err;
  // The refusal comes before the file is made, so the name the title would have given is still
  // free.
  EXPECT_FALSE(std::filesystem::exists(sandbox_.work() / "notes/tasks/queued.md"));
}

// The dependencies of an id its source does not hold are refused as its
// show is; an item without dependencies answers an empty list.
TEST_F(LocalMdWriteRuns, DependenciesOfAnIdTheFolderLacksAreRefused) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  };
  // The missing id is asked for in both directions, as a reverse lookup could otherwise pass off
  // "nothing points here" as an answer. The last two items exist and have no `depends_on`, so they
  // succeed.
  const std::vector<Case> cases = {
      {{"task", "deps", "md:nope"},
       1,
       "veltrax: no task with the id md:nope\nnext: check the id, or list what is there — "
       "`veltrax task list` reports every task the configured sources hold.\n"},
      {{"task", "deps", "md:nope", "--direction", "depended-on-by"},
       1,
       "veltrax: no task with the id md:nope\n"},
      {{"project", "deps", "md:nope"}, 1, "veltrax: no project with the id md:nope\n"},
      {{"task", "deps", "md:ship"}, 0, ""},
      {{"project", "deps", "md:p"}, 0, ""},
  };
  for (const Case& c : cases) {
    const auto ran = run(c.args);
    EXPECT_EQ(ran.exit_code, c.exit_code) << ran.err;
    EXPECT_TRUE(ran.err.starts_with(c.err)) << ran.err;
    // A refused lookup must leave standard output empty, so that it cannot be mistaken for an item
    // without dependencies.
    if (c.exit_code == 1) {
      EXPECT_EQ(ran.out, "");
    }
  }
  const auto json_refused = run({"--json", "task", "deps", "md:nope"});
  // Asking about a missing item has its own kind, unlike the `dangling-reference` of a write that
  // names one.
  EXPECT_EQ(nlohmann::json::parse(json_refused.out).at("failure").at("kind"), "no-such-item");
}

}  // namespace
}  // namespace veltrax::e2e::local_md_writes
