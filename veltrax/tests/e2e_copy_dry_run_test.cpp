// `--dry-run` copies into a Linear team, a GitHub board and a Markdown
// folder that the destination would refuse: the dry run fails with the
// message the real copy fails with, and neither of them writes anything.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/fake_clock_server.hpp"
#include "tests/support/fake_github.hpp"
#include "tests/support/fake_github_board.hpp"
#include "tests/support/fake_linear.hpp"
#include "tests/support/fake_linear_items.hpp"
#include "veltrax/tests/e2e_support.hpp"

namespace veltrax::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kLinearKey = "lin_api_dry_run_e2e_0123456789";
constexpr std::string_view kGitHubToken = "ghp_e2e_dry_run_0123456789abcdef";

// Every file under `root` with its bytes, and every folder (its name ending
// in "/", with no bytes).
std::map<std::string, std::string> folder_bytes(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_directory()) {
      files.emplace(entry.path().lexically_relative(root).string() + "/", "");
      continue;
    }
    std::ifstream in(entry.path(), std::ios::binary);
    files.emplace(entry.path().lexically_relative(root).string(),
                  std::string(std::istreambuf_iterator<char>(in), {}));
  }
  return files;
}

// Linear team ENG (five generated issues, their projects and documents;
// labels bug, feature and chore; no mapping for `cancelled`), board acme/7
// with task T_1, a Markdown folder `md` of tasks that Linear or GitHub
// would refuse, and inside it a folder `desk` whose words are its own.
class DryRunCopies : public testing::Test {
 protected:
  DryRunCopies() {
    test::FakeLinearWorkspace team;
    team.workflow_states = {{"s-backlog", "Backlog", "backlog"},
                            {"s-todo", "Todo", "unstarted"},
                            {"s-doing", "In Progress", "started"},
                            {"s-done", "Done", "completed"}};
    team.project_statuses = {{"ps-backlog", "Backlog", "backlog", 1.0},
                             {"ps-todo", "Todo", "planned", 2.0},
                             {"ps-doing", "In Progress", "started", 3.0},
                             {"ps-done", "Done", "completed", 4.0}};
    linear_->serve_workspace(team);
    test::FakeLinearItems items = test::FakeLinearItems::generate(5);
    state_ = test::FakeLinearState::attach(*linear_, std::move(items));

    test::FakeBoardProject project = test::roadmap_project();
    project.fields.push_back(test::text_field("F_ORIGIN", "veltrax.origin"));
    board_->projects.push_back(project);
    test::FakeBoardIssue issue;
    issue.issue.id = "T_1";
    issue.issue.number = 1;
    issue.issue.title = "Existing";
    issue.memberships.push_back({"PVTI_T_1", "PVT_1", {{"Status", "Todo"}}});
    board_->issues.push_back(std::move(issue));
    test::serve_board(*github_, board_);

    const fs::path md = md_root();
    write_file_bytes(md / "tasks" / "qa-plan.md",
                     "---\ntitle: QA plan\nstatus: Todo\nlabels: [qa]\n---\nTest it.\n");
    write_file_bytes(md / "tasks" / "dropped.md", "---\ntitle: Dropped\nstatus: cancelled\n---\n");
    write_file_bytes(md / "tasks" / "labelled.md",
                     "---\ntitle: Labelled\nstatus: Todo\nlabels: [bug]\n---\nA bug.\n");
    write_file_bytes(md / "tasks" / "plain.md", "---\ntitle: Plain\nstatus: Todo\n---\nPlain.\n");
    write_file_bytes(md / "projects" / "kept.md", "---\ntitle: Kept\nstatus: Todo\n---\n");
    fs::create_directories(md / "desk");
    sandbox_.write_user_config(
        "sources:\n"
        "  lin:\n    plugin: linear\n    config:\n      endpoint: \"" +
        linear_->endpoint() +
        "\"\n      team: ENG\n      status_mapping: {backlog: Backlog, todo: Todo, in-progress: "
        "In Progress, done: Done}\n"
        "  gh:\n    plugin: github-projects\n    config: {owner: acme, project_number: 7, "
        "repository: acme/web, endpoint: \"" +
        github_->endpoint() +
        "\"}\n"
        "  md:\n    plugin: local-md\n    config: {root: \"" +
        md.string() +
        "\"}\n"
        "  desk:\n    plugin: local-md\n    config: {root: \"" +
        (md / "desk").string() + "\", status_mapping: {todo: todo, doing: in-progress}}\n");
  }

  fs::path md_root() const { return sandbox_.work() / "md"; }

  e2e::Run run(const std::vector<std::string>& args) {
    return sandbox_.run(args, {{"LINEAR_API_KEY", std::string(kLinearKey)},
                               {"GH_PROJECTS_TOKEN", std::string(kGitHubToken)},
                               {"QZV_SIMULATED_CLOCK", clock_.variable()}});
  }

  // The requests of either fake since the last call that change something.
  std::vector<std::string> take_mutations() {
    std::vector<std::string> changes;
    const std::vector<std::string> names = linear_->names();
    for (std::size_t i = linear_seen_; i < names.size(); ++i) {
      if (names[i].ends_with("_mutation")) changes.push_back(names[i]);
    }
    linear_seen_ = names.size();
    const std::vector<std::string> keys = github_->keys();
    for (std::size_t i = github_seen_; i < keys.size(); ++i) {
      if (!keys[i].starts_with("READ_") && !keys[i].starts_with("SEARCH_")) {
        changes.push_back(keys[i]);
      }
    }
    github_seen_ = keys.size();
    return changes;
  }

  // Runs the copy as a dry run, then for real: both fail alike, and
  // neither changes the folder or either service (the real copy's undo may
  // put an item it read back as it was: `undo_writes`).
  void expect_refused_alike(const std::vector<std::string>& copy, const std::string& refusal,
                            const std::vector<std::string>& undo_writes = {}) {
    std::vector<std::string> dry = copy;
    dry.push_back("--dry-run");
    const auto before = folder_bytes(md_root());
    take_mutations();
    const e2e::Run previewed = run(dry);
    EXPECT_EQ(previewed.exit_code, 1) << previewed.out << previewed.err;
    EXPECT_NE(previewed.err.find(refusal), std::string::npos) << previewed.err;
    EXPECT_EQ(take_mutations(), std::vector<std::string>{});
    EXPECT_EQ(folder_bytes(md_root()), before);

    const e2e::Run copied = run(copy);
    EXPECT_EQ(copied.exit_code, previewed.exit_code);
    EXPECT_EQ(copied.err, previewed.err);
    EXPECT_EQ(copied.out, previewed.out);
    EXPECT_EQ(take_mutations(), undo_writes);
    EXPECT_EQ(folder_bytes(md_root()), before);
  }

  std::unique_ptr<test::FakeLinear> linear_ = test::FakeLinear::start(std::string(kLinearKey));
  std::shared_ptr<test::FakeLinearState> state_;
  std::unique_ptr<test::FakeGitHub> github_ = test::FakeGitHub::start();
  std::shared_ptr<test::FakeBoard> board_ = std::make_shared<test::FakeBoard>();
  test::FakeClockServer clock_{test::FakeClockServer::Answering{}};
  Sandbox sandbox_;
  std::size_t linear_seen_ = 0;
  std::size_t github_seen_ = 0;
};

struct Refusal {
  std::string name;
  std::vector<std::string> copy;
  std::string message;
};

std::ostream& operator<<(std::ostream& out, const Refusal& refusal) {
  return out << refusal.name;
}

class DryRunRefusal : public DryRunCopies, public testing::WithParamInterface<Refusal> {};

TEST_P(DryRunRefusal, FailsAsTheCopyFailsAndWritesNothing) {
  expect_refused_alike(GetParam().copy, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DryRunRefusal,
    testing::Values(
        Refusal{"LabelLinearLacks",
                {"task", "copy", "md:qa-plan", "--to", "lin"},
                "source lin cannot resolve label \"qa\": found 0 matches"},
        Refusal{
            "StatusLinearDoesNotMap", {"task", "copy", "md:dropped", "--to", "lin"}, "cancelled"},
        // A project the board does not hold is no refusal: the copy files the
        // item under no project and counts it unresolved (the round-trip tests).
        Refusal{"LabelsOnANewBoardItem",
                {"task", "copy", "md:labelled", "--to", "gh"},
                "GitHub items created by this destination carry no labels: task \"Labelled\" "
                "carries \"bug\"; next: take that label off it before writing it here"},
        Refusal{"StatusTheFolderReadsAsAnother",
                {"task", "copy", "lin:issue-3", "--to", "desk"},
                "cannot represent the field `status`: this source reads \"done\" as unknown, not "
                "done"}),
    [](const testing::TestParamInfo<Refusal>& info) { return info.param.name; });

// The copy an earlier run made is updated with labels its issue does not
// hold: refused alike, and the board keeps the issue as it was.
TEST_F(DryRunCopies, LabelsThatDifferFromTheIssuesAreRefusedOnUpdate) {
  const e2e::Run first = run({"task", "copy", "md:plain", "--to", "gh"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const fs::path plain = md_root() / "tasks" / "plain.md";
  std::string text = folder_bytes(md_root()).at("tasks/plain.md");
  text.insert(text.find("status:"), "labels: [bug]\n");
  write_file_bytes(plain, text);
  // The real copy's undo finds the issue as it read it, so it writes nothing.
  expect_refused_alike({"task", "copy", "md:plain", "--to", "gh"},
                       "GitHub issue labels differ from the labels being written");
}

// A project whose tasks the board cannot take (a label, a status it holds no
// option for): the copy checks every write before the first, so it creates
// nothing to delete again, and names every problem of the batch in one run,
// as the dry run does.
TEST_F(DryRunCopies, AProjectCopyNamesEveryProblemBeforeItsFirstWrite) {
  const fs::path md = md_root();
  write_file_bytes(md / "projects" / "rel.md", "---\ntitle: Release\nstatus: Todo\n---\n");
  write_file_bytes(md / "tasks" / "rel-labelled.md",
                   "---\ntitle: Rel labelled\nstatus: Todo\nproject: rel\nlabels: [docs]\n---\n");
  write_file_bytes(md / "tasks" / "rel-dropped.md",
                   "---\ntitle: Rel dropped\nstatus: cancelled\nproject: rel\n---\n");
  write_file_bytes(md / "tasks" / "rel-plain.md",
                   "---\ntitle: Rel plain\nstatus: Todo\nproject: rel\n---\n");
  const std::string refusal =
      "veltrax: source gh could not do it: task status cancelled "
      "of source gh needs the board Status option \"Cancelled\", and this board does not have it; "
      "next: add that option to the board, which `veltrax sources fields gh --apply` does, or "
      "point status_mapping.cancelled.task of this source at one it has\nGitHub items created by "
      "this destination carry no labels: task \"Rel labelled\" carries \"docs\"; next: take that "
      "label off it before writing it here\nnext: fix what the source named above, then copy "
      "again.\n";
  expect_refused_alike({"project", "copy", "md:rel", "--to", "gh"}, refusal);
}

// A project the copy creates first has no id yet: its tasks' writes are
// checked without it, so a dry run of a new project's copy is no refusal.
TEST_F(DryRunCopies, ANewProjectsTasksAreCheckedWithoutItsId) {
  write_file_bytes(md_root() / "tasks" / "kept-task.md",
                   "---\ntitle: Kept task\nstatus: Todo\nproject: kept\n---\n");
  for (const std::string to : {"lin", "gh"}) {
    take_mutations();
    const e2e::Run previewed =
        run({"--json", "project", "copy", "md:kept", "--to", to, "--dry-run"});
    EXPECT_EQ(previewed.exit_code, 0) << to << previewed.err << previewed.out;
    EXPECT_EQ(copy_actions(json::parse(previewed.out)),
              (std::vector<std::string>{"created", "created"}))
        << to;
    EXPECT_EQ(take_mutations(), std::vector<std::string>{}) << to;
  }
}

}  // namespace
}  // namespace veltrax::e2e
