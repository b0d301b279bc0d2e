// Creating items and rendering them from templates, end to end over an
// in-memory source (each run starts from the seeded state): a plain create
// in text and JSON, what a source that keeps no stored answers answers, and
// renders of a task made from a plain body.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "veltrax/tests/e2e_support.hpp"

namespace veltrax::e2e::create_render {
namespace {

// Runs create, answers and render commands against a seeded configuration and pins their exit
// codes and messages. One source accepts writes and the other declares them unsupported, so the
// same render can be refused on one and still succeed there as a dry run. Neither seeded task
// records a template, which is the state the refusals and dry runs depend on. One test leaves the
// fixture aside and builds a real folder, because its message concerns a task's file.
constexpr const char* kCreateWorld = R"(sources:
  work:
    plugin: in-memory
    config:
      capabilities: {documents: native}
      projects:
        - {id: P-1, title: Launch, status: {category: todo, name: Todo}, labels: []}
      tasks:
        - {id: T-1, title: One, content: "plain body", status: {category: todo, name: Todo}, labels: [], project: P-1}
  frozen:
    plugin: in-memory
    config:
      capabilities: {writes: unsupported}
      tasks:
        - {id: F-1, title: Frozen, content: "old", status: {category: todo, name: Todo}, labels: []}
)";

// The one variable declares no default, so a render without an answer for title is refused; with
// title=Ship the body becomes "# Ship" and a newline.
constexpr const char* kTemplate = R"(---
veltrax_template: 1
variables:
  title:
    description: The title
---
# {{ title }}
)";

class CreateRenderRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_.write_config(kCreateWorld);
    // The tests name this file simply as t.md. The temporary stream closes here, before any run
    // opens it.
    std::ofstream(sandbox_.work() / "t.md") << kTemplate;
  }
  Sandbox sandbox_;
};

TEST_F(CreateRenderRuns, PlainCreatePrintsTheIdOrTheTask) {
  const auto text = sandbox_.run_with_input(
      {"task", "create", "work", "--project", "P-1", "--title", "Fix: login (v2)!"}, "Body.\n");
  EXPECT_EQ(text.err, "");
  EXPECT_EQ(text.exit_code, 0);
  // The id comes from the title: "Fix: login (v2)!" is lowercased, each run of spaces and
  // punctuation between words becomes one hyphen, and the trailing ")!" leaves nothing behind.
  EXPECT_EQ(text.out, "work:fix-login-v2\n");

  const auto json = sandbox_.run_with_input({"--json", "task", "create", "work", "--project", "P-1",
                                             "--title", "Fix it", "--status", "done"},
                                            "Body.\n");
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_TRUE(nlohmann::json::accept(json.out));
  // Created without a template, the task must show no template provenance in its JSON.
  EXPECT_EQ(json.out.find("veltrax.template"), std::string::npos);
  EXPECT_NE(json.out.find("\"work:fix-it\""), std::string::npos) << json.out;
  // The search runs over raw JSON text, where the newline is still a backslash and an n. The
  // surrounding quotes pin the whole value, so the piped input must arrive as the body with
  // nothing added or trimmed.
  EXPECT_NE(json.out.find("\"Body.\\n\""), std::string::npos) << json.out;
}

TEST_F(CreateRenderRuns, FailuresOfASourceKeepingNoAnswersAndOfAPlainTask) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  };
  // The unanswered variable exits with 2, the other refusals with 1. That row passes
  // --no-interactive so the run fails instead of asking for the title. The read-only row does
  // supply the title, so the missing write capability is the only thing left to refuse.
  const std::vector<Case> cases = {
      {"answers of a source keeping none",
       {"task", "answers", "work:T-1"},
       1,
       "veltrax: task work:T-1 has no stored template answers: source work holds no stored "
       "answers for it — only a source that keeps an authoring file, such as local-md, stores "
       "them\nnext: regenerate it with every required answer (`veltrax task render work:T-1 "
       "--var NAME=VALUE`), or read its provenance with `veltrax task show work:T-1`.\n"},
      {"render of a plain task",
       {"task", "render", "work:T-1"},
       1,
       "veltrax: task work:T-1 records no template it was rendered from, and none was given\n"
       "next: name one with --template FILE or --template-loader FILE.\n"},
      {"answers of a missing task",
       {"task", "answers", "work:T-9"},
       1,
       "veltrax: no task with the id work:T-9\nnext: check the id, or list what is there — "
       "`veltrax task list` reports every task the configured sources hold.\n"},
      {"a required answer left unanswered",
       {"task", "render", "work:T-1", "--template", "t.md", "--no-interactive"},
       2,
       "veltrax: supply every required answer to regenerate work:T-1: title unanswered, and the "
       "stored answers were not used because it records no template provenance, so no stored "
       "answers are known to be its\nnext: answer it with --var NAME=VALUE or an answers file "
       "(--answers FILE), or run interactively to be asked.\n"},
      {"a read-only source",
       {"task", "render", "frozen:F-1", "--template", "t.md", "--var", "title=X"},
       1,
       "veltrax: source frozen cannot write a task's rendering: it is an in-memory source whose "
       "`capabilities.writes` is `unsupported`\nnext: set `capabilities.writes: supported` in "
       "the `config` block of source frozen, or render it with --dry-run to read the result, or "
       "regenerate a task of a source whose plugin can be written.\n"},
  };
  // EXPECT lets the remaining rows run after one fails, and the name tells which row it was.
  for (const Case& c : cases) {
    const auto run = sandbox_.run(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.name;
    EXPECT_EQ(run.err, c.err) << c.name;
  }
}

// A folder does keep answers beside its files, so of one of its tasks
// without them the refusal says what this task's file lacks.
TEST(CreateRenderFolder, AnswersOfAFolderTaskWithoutThemSayWhatItsFileLacks) {
  // A plain TEST with its own sandbox, since the fixture's configuration has only in-memory
  // sources.
  Sandbox sandbox;
  for (const char* kind : {"tasks", "projects", "documents"}) {
    std::filesystem::create_directories(sandbox.work() / "md" / kind);
  }
  // Front matter with just a title and status, and no answers block, which is the lack the message
  // must name.
  write_file_bytes(sandbox.work() / "md/tasks/plain.md",
                   "---\ntitle: Plain\nstatus: todo\n---\nNo template.\n");
  // The root is the md folder filled above, and the source carries the same name, hence the id
  // md:plain.
  sandbox.write_config("sources:\n  md:\n    plugin: local-md\n    config: {root: md}\n");
  const auto run = sandbox.run({"task", "answers", "md:plain"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err,
            "veltrax: task md:plain has no stored template answers: source md holds no stored "
            "answers for it — only a source that keeps an authoring file, such as local-md, stores "
            "them; source md is one, and the file of this item holds no answers block: it was "
            "written without a template, or the block was taken out of it\nnext: regenerate it "
            "with every required answer (`veltrax task render md:plain --var NAME=VALUE`), or read "
            "its provenance with `veltrax task show md:plain`.\n");
}

TEST_F(CreateRenderRuns, DryRunOfAPlainTaskReportsWhatAWriteWouldChange) {
  // The same render the frozen source refuses in the failure table, now with --dry-run: it
  // succeeds because nothing has to be written.
  const auto text = sandbox_.run(
      {"task", "render", "frozen:F-1", "--template", "t.md", "--var", "title=Ship", "--dry-run"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  // Cuts the output where the digest line starts, so the id and changed lines are matched exactly
  // without fixing a hash value in the test.
  EXPECT_EQ(text.out.substr(0, text.out.find("digest:")),
            "id:           frozen:F-1\nchanged:      yes (dry run: nothing written)\n");

  const auto json = sandbox_.run({"--json", "task", "render", "work:T-1", "--template", "t.md",
                                  "--var", "title=Ship", "--dry-run"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  const auto report = nlohmann::json::parse(json.out);
  EXPECT_EQ(report["id"], "work:T-1");
  // The seeded content is "plain body" and the render gives "# Ship", so a write would change the
  // task.
  EXPECT_EQ(report["changed"], true);
  EXPECT_EQ(report["body"], "# Ship\n");
  // Seven characters cover the "sha256:" prefix; the hash after it is left unchecked.
  EXPECT_EQ(report["body_digest"].get<std::string>().substr(0, 7), "sha256:");
}

}  // namespace
}  // namespace veltrax::e2e::create_render
