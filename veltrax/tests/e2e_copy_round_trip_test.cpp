// Round trips of the copy verbs between a Markdown folder, the fake Linear
// and the fake GitHub board: what each copy writes as references (the
// project an item is filed under, its status word, its dependencies) keeps
// what the item held on the way back, and names nothing its destination
// does not hold.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/fake_clock_server.hpp"
#include "tests/support/fake_github.hpp"
#include "tests/support/fake_github_board.hpp"
#include "tests/support/fake_linear.hpp"
#include "tests/support/fake_linear_items.hpp"
#include "veltrax/tests/e2e_support.hpp"

namespace veltrax::e2e::round_trip {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kLinearKey = "lin_api_round_trip_0123456789";
constexpr std::string_view kGitHubToken = "ghp_round_trip_0123456789abcdef";

// The front matter line `key: ...` of an item file, or "" when it has none.
std::string front_line(const std::string& text, const std::string& key) {
  const std::string head = text.substr(0, text.find("\n---", 3));
  std::istringstream lines(head);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(key + ":")) return line;
  }
  return "";
}

// The qualified ids a task depends on, as `task deps` lists them.
std::vector<std::string> depends_on(const json& deps) {
  std::vector<std::string> to;
  for (const json& edge : deps.at("items")) to.push_back(edge.at("to").at("id"));
  return to;
}

// Where each item of a copy report landed, by its source id.
std::map<std::string, std::string> landed(const json& report) {
  std::map<std::string, std::string> out;
  for (const json& item : report.at("items")) {
    if (item.contains("destination") && item.at("destination").is_string()) {
      out[item.at("source")] = item.at("destination");
    }
  }
  return out;
}

// A Markdown folder `md`, a Linear team `lin` on the fake Linear and a
// board `gh` on the fake GitHub, in one sandbox.
class Hosted {
 public:
  // `more` is appended to the configuration: further sources, then
  // top-level settings.
  explicit Hosted(test::FakeLinearItems items = {}, const std::string& more = "")
      : linear_(test::FakeLinear::start(std::string(kLinearKey))) {
    linear_->serve_workspace(test::FakeLinearWorkspace::every_status_type());
    linear_state_ = test::FakeLinearState::attach(*linear_, std::move(items));

    test::FakeBoardProject project = test::roadmap_project();
    project.fields.push_back(test::text_field("F_ORIGIN", "veltrax.origin"));
    board_->projects.push_back(project);
    test::serve_board(*github_, board_);

    fs::create_directories(md());
    sandbox_.write_user_config(
        "sources:\n"
        "  lin:\n    plugin: linear\n    config:\n      endpoint: \"" +
        linear_->endpoint() +
        "\"\n      team: ENG\n      status_mapping: {backlog: Backlog, todo: Todo, in-progress: "
        "In Progress, done: Done, cancelled: Canceled}\n"
        "  gh:\n    plugin: github-projects\n    config: {owner: acme, project_number: 7, "
        "repository: acme/web, endpoint: \"" +
        github_->endpoint() +
        "\"}\n"
        "  md:\n    plugin: local-md\n    config: {root: \"" +
        md().string() + "\"}\n" + more);
  }

  fs::path md() const { return sandbox_.work() / "md"; }
  fs::path work() const { return sandbox_.work(); }
  const Sandbox& sandbox() const { return sandbox_; }
  test::FakeBoard& board() { return *board_; }
  test::FakeLinearItems linear_items() { return linear_state_->items(); }
  std::vector<test::LinearRequest> linear_requests() const { return linear_->requests(); }

  Run run(const std::vector<std::string>& args, const std::string& input = "") const {
    return sandbox_.run_with_input(args, input,
                                   {{"LINEAR_API_KEY", std::string(kLinearKey)},
                                    {"GH_PROJECTS_TOKEN", std::string(kGitHubToken)},
                                    {"QZV_SIMULATED_CLOCK", clock_.variable()}});
  }
  json run_json(std::vector<std::string> args) const {
    args.insert(args.begin(), "--json");
    const Run done = run(args);
    EXPECT_EQ(done.exit_code, 0) << done.err << done.out;
    return done.out.empty() ? json() : json::parse(done.out);
  }

 private:
  std::unique_ptr<test::FakeLinear> linear_;
  std::shared_ptr<test::FakeLinearState> linear_state_;
  std::unique_ptr<test::FakeGitHub> github_ = test::FakeGitHub::start();
  std::shared_ptr<test::FakeBoard> board_ = std::make_shared<test::FakeBoard>();
  // The board's pause between writes is waited out on a simulated clock.
  test::FakeClockServer clock_{test::FakeClockServer::Answering{}};
  Sandbox sandbox_;
};

// A folder project `site` with three tasks: `fonts` depends on `layout` by
// its bare id, `words` on `layout` by its qualified id; their status words
// are the folder's own, one of them ("doing") not the word the folder writes
// for its category.
void write_site(const Hosted& hosted) {
  write_file_bytes(hosted.md() / "projects" / "site.md",
                   "---\ntitle: Site\nstatus: in progress\n---\nThe site.\n");
  write_file_bytes(hosted.md() / "tasks" / "layout.md",
                   "---\ntitle: Layout\nstatus: done\nproject: site\n---\nLay it out.\n");
  write_file_bytes(hosted.md() / "tasks" / "fonts.md",
                   "---\ntitle: Fonts\nstatus: doing\nproject: site\ndepends_on:\n  - layout\n---\n"
                   "Pick the fonts.\n");
  write_file_bytes(hosted.md() / "tasks" / "words.md",
                   "---\ntitle: Words\nstatus: todo\nproject: site\n"
                   "depends_on: [{\"id\":\"md:layout\",\"kind\":\"blocks\",\"item\":\"task\"}]\n"
                   "---\nWrite them.\n");
}

// md -> `to` -> md with nothing changed between: the way back finds every
// file it came from and leaves it as the way out left it, its project,
// status word and dependencies included.
void check_folder_project_comes_back(const std::string& to) {
  {
    Hosted hosted;
    write_site(hosted);

    const json out = hosted.run_json({"project", "copy", "md:site", "--to", to});
    const std::map<std::string, std::string> at = landed(out);
    ASSERT_EQ(at.size(), 4u) << out.dump();
    // The qualified dependency lands as the bare one does.
    for (const std::string task : {"md:fonts", "md:words"}) {
      EXPECT_EQ(depends_on(hosted.run_json({"task", "deps", at.at(task)})),
                std::vector<std::string>{at.at("md:layout")})
          << to << " " << task;
    }
    const auto before = folder_files(hosted.md());

    const json back = hosted.run_json({"project", "copy", at.at("md:site"), "--to", "md"});
    EXPECT_EQ(copy_actions(back), std::vector<std::string>(4, "unchanged")) << to << back.dump();
    for (const auto& [source, destination] : landed(back)) {
      EXPECT_EQ(at.at(destination), source) << to << " " << destination;
    }
    EXPECT_EQ(folder_files(hosted.md()), before) << to;

    // A task alone comes back under its project, in its own status word.
    const json task_back = hosted.run_json({"task", "copy", at.at("md:fonts"), "--to", "md"});
    EXPECT_EQ(copy_actions(task_back), std::vector<std::string>{"unchanged"}) << task_back.dump();
    EXPECT_FALSE(task_back.contains("references_unresolved")) << task_back.dump();
    EXPECT_EQ(folder_files(hosted.md()), before) << to;
    const std::string fonts = file_bytes(hosted.md() / "tasks" / "fonts.md");
    EXPECT_EQ(front_line(fonts, "project"), "project: site") << fonts;
    EXPECT_EQ(front_line(fonts, "status"), "status: doing") << fonts;
  }
}

// (The tests over the fake Linear are named E2eLinear..., so that the
// Linear schema check reads their requests.)
TEST(E2eLinearCopyRoundTrip, AFolderProjectComesBackAsItWas) {
  check_folder_project_comes_back("lin");
}

TEST(E2eCopyRoundTrip, AFolderProjectComesBackFromABoardAsItWas) {
  check_folder_project_comes_back("gh");
}

// Linear project-1 holds issue-1 and issue-2 (no labels), project-2 holds
// issue-3, in progress; document doc-1 belongs to project-1.
test::FakeLinearItems launch_items() {
  test::FakeLinearItems items;
  items.projects = {{"project-1", "Launch", "The launch.", "Todo", "planned", {}, {"ENG"}, false},
                    {"project-2", "Later", "Later.", "Todo", "planned", {}, {"ENG"}, false}};
  const auto issue = [](std::string id, std::string title, std::string project) {
    test::FakeLinearIssue held;
    held.identifier = "ENG-" + id.substr(6);
    held.id = std::move(id);
    held.title = std::move(title);
    held.description = "About " + held.title + ".";
    held.project = std::move(project);
    return held;
  };
  items.issues = {issue("issue-1", "Api", "project-1"), issue("issue-2", "Ui", "project-1"),
                  issue("issue-3", "Docs", "project-2")};
  items.issues[2].state = "In Progress";
  items.issues[2].state_type = "started";
  items.documents = {{"doc-1", "Plan", "The plan.", "project-1", false}};
  return items;
}

// A dependency added in the folder with `task update --depends-on` (which
// writes it qualified, `md:issue-1`) reaches Linear as a relation on the
// way back, and the next copy out keeps it in the folder.
TEST(E2eLinearCopyRoundTrip, ADependencyAddedInTheFolderReachesLinearAndStays) {
  Hosted hosted(launch_items());
  const std::map<std::string, std::string> out =
      landed(hosted.run_json({"project", "copy", "lin:project-1", "--to", "md"}));
  ASSERT_EQ(out.size(), 3u);
  const std::string api = out.at("lin:issue-1");
  const std::string ui = out.at("lin:issue-2");
  EXPECT_EQ(hosted.run({"task", "update", ui, "--depends-on", api}).exit_code, 0);

  const json back = hosted.run_json({"project", "copy", out.at("lin:project-1"), "--to", "lin"});
  EXPECT_EQ(landed(back).at(ui), "lin:issue-2") << back.dump();
  EXPECT_EQ(depends_on(hosted.run_json({"task", "deps", "lin:issue-2"})),
            std::vector<std::string>{"lin:issue-1"});

  hosted.run_json({"project", "copy", "lin:project-1", "--to", "md"});
  EXPECT_EQ(depends_on(hosted.run_json({"task", "deps", ui})), std::vector<std::string>{api});
  EXPECT_EQ(front_line(file_bytes(hosted.md() / "tasks" / (ui.substr(3) + ".md")), "project"),
            "project: " + out.at("lin:project-1").substr(3));
}

// A first copy out of a task whose project the folder does not hold files
// it under no project, says so, and writes its status in the folder's word.
TEST(E2eLinearCopyRoundTrip, AFirstCopyOutNamesNoProjectTheFolderLacks) {
  Hosted hosted(launch_items());
  const json copied = hosted.run_json({"task", "copy", "lin:issue-3", "--to", "md"});
  EXPECT_EQ(copied.value("references_unresolved", 0), 1) << copied.dump();
  const std::string to = landed(copied).at("lin:issue-3");
  const std::string text = file_bytes(hosted.md() / "tasks" / (to.substr(3) + ".md"));
  EXPECT_EQ(front_line(text, "project"), "") << text;
  EXPECT_EQ(front_line(text, "status"), "status: in progress") << text;
  EXPECT_EQ(text.find("project-2"), std::string::npos) << text;
  const e2e::Run shown = hosted.run({"task", "copy", "lin:issue-3", "--to", "md"});
  EXPECT_NE(shown.out.find("references: 0 rewritten, 1 unresolved (0 ambiguous)"),
            std::string::npos)
      << shown.out;
}

// Linear -> board -> Linear: a task or a document copied back alone from
// the board onto its Linear original stays under its Linear project, which
// the board's project records as its origin.
TEST(E2eLinearCopyRoundTrip, ACopyBackFromTheBoardKeepsTheLinearProject) {
  Hosted hosted(launch_items());
  const std::map<std::string, std::string> out =
      landed(hosted.run_json({"project", "copy", "lin:project-1", "--to", "gh"}));
  const json document = hosted.run_json({"document", "copy", "lin:doc-1", "--to", "gh"});
  const std::string board_document = landed(document).at("lin:doc-1");

  const json task_back = hosted.run_json({"task", "copy", out.at("lin:issue-1"), "--to", "lin"});
  EXPECT_EQ(landed(task_back).at(out.at("lin:issue-1")), "lin:issue-1") << task_back.dump();
  hosted.run_json({"document", "copy", board_document, "--to", "lin"});
  for (const test::FakeLinearIssue& issue : hosted.linear_items().issues) {
    if (issue.id == "issue-1") {
      EXPECT_EQ(issue.project, "project-1");
    }
  }
  for (const test::FakeLinearDocument& held : hosted.linear_items().documents) {
    if (held.id == "doc-1") {
      EXPECT_EQ(held.project, "project-1");
    }
  }
}

// The board's project P_1 holds A_1 and B_1; a dependency added in the
// folder reaches the board as a blocked-by relation and stays.
TEST(E2eCopyRoundTrip, ADependencyAddedInTheFolderReachesTheBoardAndStays) {
  Hosted hosted;
  const auto add = [&](const std::string& id, const std::string& title,
                       std::optional<std::string> parent) {
    test::FakeBoardIssue issue;
    issue.issue.id = id;
    issue.issue.number = hosted.board().issues.size() + 1;
    issue.issue.title = title;
    issue.issue.parent = std::move(parent);
    issue.memberships.push_back({"PVTI_" + id, "PVT_1", {{"Status", "Todo"}}});
    hosted.board().issues.push_back(std::move(issue));
  };
  add("P_1", "Launch", std::nullopt);
  add("A_1", "Api", "P_1");
  add("B_1", "Ui", "P_1");

  const std::map<std::string, std::string> out =
      landed(hosted.run_json({"project", "copy", "gh:P_1", "--to", "md"}));
  ASSERT_EQ(out.size(), 3u);
  const std::string api = out.at("gh:A_1");
  const std::string ui = out.at("gh:B_1");
  EXPECT_EQ(hosted.run({"task", "update", ui, "--depends-on", api}).exit_code, 0);

  hosted.run_json({"project", "copy", out.at("gh:P_1"), "--to", "gh"});
  for (const test::FakeBoardIssue& issue : hosted.board().issues) {
    if (issue.issue.id == "B_1") {
      EXPECT_EQ(issue.blocked_by, std::vector<std::string>{"A_1"});
    }
  }
  hosted.run_json({"project", "copy", "gh:P_1", "--to", "md"});
  EXPECT_EQ(depends_on(hosted.run_json({"task", "deps", ui})), std::vector<std::string>{api});
}

// ---- What a copy into a public source may name ----------------------------------------

// Besides `md`, `lin` and `gh`: the folder `work` (undeclared) with the
// public task `pubtask` of project `pubproj`, depending on `secret-dep`,
// classified private; the folder `priv` (declared private) with the public
// task `p1` of project `pp`; the folder `pub`, declared public like `lin`;
// and a check command that logs every request it is shown, one a line, and
// lets everything through.
class PublicCopies {
 public:
  PublicCopies() {
    const fs::path at = hosted_.work();
    // Every source and the check command live in the user's configuration,
    // with `lin` declared public.
    std::ifstream in(user_config());
    std::string text{std::istreambuf_iterator<char>(in), {}};
    text.replace(text.find("    plugin: linear\n"), 0, "    visibility: public\n");
    for (const auto& [name, visibility] : std::vector<std::pair<std::string, std::string>>{
             {"work", ""}, {"priv", "private"}, {"pub", "public"}}) {
      text += "  " + name + ":\n    plugin: local-md\n" +
              (visibility.empty() ? "" : "    visibility: " + visibility + "\n") +
              "    config: {root: \"" + (at / name).string() + "\"}\n";
    }
    text += "write_policy:\n  check_command: [sh, \"" + (at / "check.sh").string() + "\"]\n";
    hosted_.sandbox().write_user_config(text);
    write_file_bytes(at / "check.sh", "cat >> \"" + log().string() + "\"\necho >> \"" +
                                          log().string() + "\"\necho '{\"verdict\":\"pass\"}'\n");
    write_file_bytes(at / "work" / "projects" / "pubproj.md", "---\ntitle: Public project\n---\n");
    write_file_bytes(
        at / "work" / "tasks" / "pubtask.md",
        "---\ntitle: Public task\nstatus: todo\nproject: pubproj\ndepends_on: [secret-dep]\n"
        "---\nPlain public text.\n");
    write_file_bytes(
        at / "work" / "tasks" / "secret-dep.md",
        "---\ntitle: Secret dep\nstatus: todo\nclassification: private\n---\nHidden.\n");
    write_file_bytes(at / "priv" / "projects" / "pp.md", "---\ntitle: Shared project\n---\n");
    write_file_bytes(at / "priv" / "tasks" / "p1.md",
                     "---\ntitle: Shared task\nstatus: todo\nproject: pp\n---\nShared text.\n");
    fs::create_directories(at / "pub");
  }

  Hosted& hosted() { return hosted_; }
  fs::path user_config() const { return hosted_.sandbox().user_config() / "config.yaml"; }
  fs::path log() const { return hosted_.work() / "check.log"; }
  // Every request the check was shown, as one text.
  std::string shown() const { return file_bytes(log()); }
  // Every file of the public folder, as one text.
  std::string published() const {
    std::string all;
    for (const auto& [path, bytes] : folder_files(hosted_.work() / "pub")) all += bytes;
    return all;
  }

 private:
  Hosted hosted_;
};

// A copy naming a private item's id into a public source is refused as a
// single write naming it is, before anything is shown, sent or written.
TEST(E2eLinearCopyPublic, APrivateItemsIdRefusesTheCopy) {
  PublicCopies copies;
  Hosted& hosted = copies.hosted();
  ASSERT_TRUE(fs::exists(copies.user_config()));
  const std::vector<std::vector<std::string>> commands = {
      {"task", "copy", "work:pubtask", "--to", "pub"},
      {"project", "copy", "work:pubproj", "--to", "pub"},
      {"task", "copy", "work:pubtask", "--to", "lin"},
      {"task", "copy", "work:pubtask", "--to", "pub", "--dry-run"}};
  for (const auto& command : commands) {
    std::vector<std::string> args = command;
    args.insert(args.begin(), "--json");
    const e2e::Run refused = hosted.run(args);
    EXPECT_EQ(refused.exit_code, 1) << refused.out;
    const json failure = json::parse(refused.out).at("failure");
    EXPECT_EQ(failure.at("kind"), "private-reference") << refused.out;
    const std::string to = command[4];
    EXPECT_EQ(failure.at("message"),
              "work:pubtask names work:secret-dep, which is private, and source " + to +
                  " is not declared private; a reference to a private item is never written "
                  "where it would name it, so nothing was written\nnext: write it to a source "
                  "declared private, or take the dependency or the delivery that names it off "
                  "first.");
  }
  EXPECT_EQ(copies.published(), "");
  EXPECT_EQ(copies.shown(), "");
  for (const test::LinearRequest& request : hosted.linear_requests()) {
    EXPECT_EQ(request.variables.dump().find("secret-dep"), std::string::npos)
        << request.variables.dump();
  }
  EXPECT_TRUE(hosted.linear_items().issues.empty());
}

// Out of a source declared private into a public one, a copy writes no id
// of that source: no origin, no project of it (its counterpart there, once
// it has one), and comment copies whose origin is the public task itself.
// Copied again, the comment copies are kept in step, not written twice.
TEST(E2eLinearCopyPublic, ACopyOutOfAPrivateSourceNamesNothingOfIt) {
  PublicCopies copies;
  Hosted& hosted = copies.hosted();
  for (const std::string body : {"First note.", "Second note."}) {
    ASSERT_EQ(hosted.run({"task", "comment", "add", "priv:p1", "--author", "Ada"}, body).exit_code,
              0);
  }
  const auto private_words = [&](const std::string& text) {
    for (const std::string word : {"priv:", "project: pp", "\"pp\""}) {
      EXPECT_EQ(text.find(word), std::string::npos) << word << " in\n" << text;
    }
  };

  const json first = hosted.run_json({"task", "copy", "priv:p1", "--to", "pub", "--comments"});
  EXPECT_EQ(first.value("references_unresolved", 0), 1) << first.dump();
  const std::string task = landed(first).at("priv:p1");
  const std::string file = file_bytes(hosted.work() / "pub" / "tasks" / (task.substr(4) + ".md"));
  private_words(file);
  EXPECT_EQ(front_line(file, "project"), "") << file;
  EXPECT_NE(file.find("task=\"" + task + "\""), std::string::npos) << file;
  EXPECT_NE(copies.shown().find("First note."), std::string::npos) << copies.shown();

  const json again = hosted.run_json({"task", "copy", "priv:p1", "--to", "pub", "--comments"});
  EXPECT_EQ(again.at("items")[0].at("comments"),
            json({{"added", 0}, {"edited", 0}, {"deleted", 0}, {"unchanged", 2}}))
      << again.dump();
  // A comment gone from the private task is gone from its copy.
  const json listed = hosted.run_json({"task", "comment", "list", "priv:p1"});
  ASSERT_EQ(listed.at("comments").size(), 2u) << listed.dump();
  ASSERT_EQ(hosted.run({"task", "comment", "delete", "priv:p1", listed.at("comments")[0].at("id")})
                .exit_code,
            0);
  const json fewer = hosted.run_json({"task", "copy", "priv:p1", "--to", "pub", "--comments"});
  EXPECT_EQ(fewer.at("items")[0].at("comments"),
            json({{"added", 0}, {"edited", 0}, {"deleted", 1}, {"unchanged", 1}}))
      << fewer.dump();

  // Its project copied there, the task is filed under that copy when it is
  // next written.
  const json project = hosted.run_json({"project", "copy", "priv:pp", "--to", "pub", "--no-tasks"});
  const std::string home = landed(project).at("priv:pp");
  const fs::path p1 = hosted.work() / "priv" / "tasks" / "p1.md";
  std::string revised = file_bytes(p1);
  revised.replace(revised.find("Shared text."), 12, "Shared text, revised.");
  write_file_bytes(p1, revised);
  hosted.run_json({"task", "copy", "priv:p1", "--to", "pub", "--comments"});
  const std::string filed = file_bytes(hosted.work() / "pub" / "tasks" / (task.substr(4) + ".md"));
  EXPECT_EQ(front_line(filed, "project"), "project: " + home.substr(4)) << filed;
  EXPECT_EQ(filed.find("priv:"), std::string::npos) << filed;
  EXPECT_EQ(copies.published().find("priv:"), std::string::npos) << copies.published();

  // Into Linear, declared public, the same.
  hosted.run_json({"task", "copy", "priv:p1", "--to", "lin", "--comments"});
  for (const test::LinearRequest& request : hosted.linear_requests()) {
    EXPECT_EQ(request.variables.dump().find("priv:"), std::string::npos)
        << request.variables.dump();
  }
}

}  // namespace
}  // namespace veltrax::e2e::round_trip
