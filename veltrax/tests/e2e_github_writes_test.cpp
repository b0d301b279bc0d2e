// The create, copy and delete verbs of the built program over a
// github-projects source whose GitHub is a fake board on loopback: the
// requests each sends, counted, and what the board holds after.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/fake_clock_server.hpp"
#include "tests/support/fake_github.hpp"
#include "tests/support/fake_github_board.hpp"
#include "veltrax/tests/e2e_support.hpp"

namespace veltrax::e2e {
namespace {

using nlohmann::json;
using Keys = std::vector<std::string>;

constexpr std::string_view kWritesToken = "ghp_e2e_writes_0123456789abcdef";

// Board acme/7 with the origin text field, the repository acme/web, task
// T_1 and project P_1 (an issue with a sub-issue); beside it a Markdown
// folder `md` holding task T-1 and project P-1 with two tasks.
struct GitHubWriteRun {
  std::unique_ptr<test::FakeGitHub> fake = test::FakeGitHub::start();
  std::shared_ptr<test::FakeBoard> board = std::make_shared<test::FakeBoard>();
  // The pause between writes is waited out on a simulated clock, which
  // the fake answers at once.
  test::FakeClockServer clock{test::FakeClockServer::Answering{}};
  Sandbox sandbox;
  std::size_t seen = 0;

  GitHubWriteRun() {
    test::FakeBoardProject project = test::roadmap_project();
    project.fields.push_back(test::text_field("F_ORIGIN", "veltrax.origin"));
    board->projects.push_back(project);
    add("T_1", "Existing");
    add("P_1", "Plan");
    add("C_1", "Child").issue.parent = "P_1";
    test::serve_board(*fake, board);
    const std::filesystem::path md = sandbox.work() / "md";
    std::filesystem::create_directories(md / "tasks");
    std::filesystem::create_directories(md / "projects");
    write(md / "tasks" / "T-1.md", "---\ntitle: Copied\nstatus: Todo\n---\nThe body.\n");
    write(md / "projects" / "P-1.md", "---\ntitle: Launch\nstatus: Todo\n---\nThe plan.\n");
    write(md / "tasks" / "A.md", "---\ntitle: First\nstatus: Todo\nproject: P-1\n---\nOne.\n");
    write(md / "tasks" / "B.md",
          "---\ntitle: Second\nstatus: Done\nproject: P-1\ndepends_on:\n  - A\n---\nTwo.\n");
    sandbox.write_user_config(
        "sources:\n  gh:\n    plugin: github-projects\n    config: {owner: acme, "
        "project_number: 7, repository: acme/web, endpoint: \"" +
        fake->endpoint() + "\"}\n  md:\n    plugin: local-md\n    config: {root: \"" + md.string() +
        "\"}\n");
  }

  static void write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  test::FakeBoardIssue& add(const std::string& id, const std::string& title) {
    test::FakeBoardIssue issue;
    issue.issue.id = id;
    issue.issue.number = board->issues.size() + 1;
    issue.issue.title = title;
    issue.memberships.push_back({"PVTI_" + id, "PVT_1", {{"Status", "Todo"}}});
    board->issues.push_back(std::move(issue));
    return board->issues.back();
  }

  const test::FakeBoardIssue* issue(std::string_view id) const {
    for (const test::FakeBoardIssue& held : board->issues) {
      if (held.issue.id == id) return &held;
    }
    return nullptr;
  }

  Run run(const std::vector<std::string>& args) {
    Run run = sandbox.run(args, {{"GH_PROJECTS_TOKEN", std::string(kWritesToken)},
                                 {"QZV_SIMULATED_CLOCK", clock.variable()}});
    EXPECT_EQ(run.out.find(kWritesToken.substr(0, 12)), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find(kWritesToken.substr(0, 12)), std::string::npos) << run.err;
    return run;
  }

  json run_json(std::vector<std::string> args) {
    args.insert(args.begin(), "--json");
    const Run result = run(args);
    EXPECT_EQ(result.exit_code, 0) << result.err << result.out;
    return result.out.empty() ? json() : json::parse(result.out);
  }

  // The keys of the requests since the last call.
  Keys take_keys() {
    const auto keys = fake->keys();
    Keys fresh(keys.begin() + static_cast<std::ptrdiff_t>(seen), keys.end());
    seen = keys.size();
    return fresh;
  }
};

// A task is always filed under a project: the project is resolved first,
// then one read brings the board's fields and the repository's id; after
// the creation, the board addition and the Status value, the issue is filed
// under the project. The command then shows the task, reading it whole.
TEST(E2eGitHubWrites, TaskCreate) {
  GitHubWriteRun r;
  r.run_json({"task", "create", "gh", "--project", "gh:P_1", "--title", "Plain"});
  EXPECT_EQ(r.take_keys(),
            (Keys{"READ_ISSUE", "READ_BOARD_FIELDS_AND_REPOSITORY", "CREATE_ISSUE",
                  "ADD_BOARD_ITEM", "WRITE_FIELD", "ADD_SUB_ISSUE", "READ_ISSUE_WITH_COMMENTS"}));
  const test::FakeBoardIssue& created = r.board->issues.back();
  EXPECT_EQ(created.issue.title, "Plain");
  EXPECT_EQ(created.issue.parent, "P_1");
  EXPECT_EQ(created.memberships.at(0).values.at("Status"), "Todo");

  // A closing status closes the issue after its fields.
  r.run_json(
      {"task", "create", "gh", "--project", "gh:P_1", "--title", "Shipped", "--status", "done"});
  EXPECT_EQ(r.take_keys(), (Keys{"READ_ISSUE", "READ_BOARD_FIELDS_AND_REPOSITORY", "CREATE_ISSUE",
                                 "ADD_BOARD_ITEM", "WRITE_FIELD", "UPDATE_ISSUE", "ADD_SUB_ISSUE",
                                 "READ_ISSUE_WITH_COMMENTS"}));
  EXPECT_EQ(r.board->issues.back().issue.state, "CLOSED");
  EXPECT_EQ(r.board->issues.back().memberships.at(0).values.at("Status"), "Done");

  // A dependency on a task of the board is looked up before anything is
  // written, read for the write, and recorded as a blocked-by relation.
  r.run_json({"task", "create", "gh", "--project", "gh:P_1", "--title", "Blocked", "--depends-on",
              "gh:T_1"});
  EXPECT_EQ(r.take_keys(), (Keys{"READ_ISSUE", "READ_ISSUE", "READ_BOARD_FIELDS_AND_REPOSITORY",
                                 "READ_ISSUE", "CREATE_ISSUE", "ADD_BOARD_ITEM", "WRITE_FIELD",
                                 "ADD_SUB_ISSUE", "ADD_BLOCKED_BY", "READ_ISSUE_WITH_COMMENTS"}));
  EXPECT_EQ(r.board->issues.back().blocked_by, (std::vector<std::string>{"T_1"}));
}

// A dependency that would close a cycle on the board is refused before
// anything is sent: through `task update`, of the issue itself, and through
// a copy (dry run or not) that would update an issue with an edge back to
// one waiting on it.
TEST(E2eGitHubWrites, ADependencyClosingACycleIsRefusedWithNothingSent) {
  GitHubWriteRun r;
  const auto writes = [&r] {
    Keys sent;
    for (const std::string& key : r.take_keys()) {
      if (!key.starts_with("READ_")) sent.push_back(key);
    }
    return sent;
  };
  // Each issue with the issues it is blocked by.
  const auto edges = [&r] {
    std::vector<std::pair<std::string, std::vector<std::string>>> held;
    for (const test::FakeBoardIssue& issue : r.board->issues) {
      held.emplace_back(issue.issue.id, issue.blocked_by);
    }
    return held;
  };
  r.run_json({"task", "update", "gh:C_1", "--depends-on", "gh:T_1"});
  r.take_keys();
  const auto held = edges();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"task", "update", "gh:T_1", "--depends-on", "gh:C_1"},
       "veltrax: task gh:T_1 cannot depend on gh:C_1: gh:C_1 already waits on gh:T_1, so this "
       "dependency would close the cycle gh:T_1 → gh:C_1 → gh:T_1 (each waiting on the next), "
       "and none of them could ever start; nothing was written\nnext: leave gh:C_1 out of "
       "gh:T_1's dependencies, or first remove the dependency that closes the cycle — `veltrax "
       "task deps gh:C_1` lists what gh:C_1 depends on.\n"},
      {{"task", "update", "gh:T_1", "--depends-on", "gh:T_1"},
       "veltrax: task gh:T_1 cannot depend on itself: it would wait for its own end, which never "
       "comes; nothing was written\nnext: leave gh:T_1 out of its own dependencies.\n"},
  };
  for (const Case& c : cases) {
    const e2e::Run refused = r.run(c.args);
    EXPECT_EQ(refused.exit_code, 1) << refused.err;
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, c.err);
    EXPECT_EQ(writes(), Keys{}) << c.args[4];
  }
  EXPECT_EQ(edges(), held);

  // md:T-1 lands as a new issue; gh:C_1 then waits on it too, and md:T-1
  // is made to depend on gh:C_1 in its folder, where nothing waits on it.
  const json copied = r.run_json({"task", "copy", "md:T-1", "--to", "gh"});
  const std::string copy = copied.at("items")[0].at("destination").get<std::string>();
  r.run_json({"task", "update", "gh:C_1", "--depends-on", "gh:T_1", "--depends-on", copy});
  r.run_json({"task", "update", "md:T-1", "--depends-on", "gh:C_1"});
  r.take_keys();
  const auto before_copy = edges();
  for (const bool dry_run : {true, false}) {
    std::vector<std::string> args = {"task", "copy", "md:T-1", "--to", "gh"};
    if (dry_run) args.emplace_back("--dry-run");
    const e2e::Run refused = r.run(args);
    EXPECT_EQ(refused.exit_code, 1) << refused.out << refused.err;
    EXPECT_EQ(refused.err,
              "veltrax: task " + copy +
                  ", the copy of md:T-1, cannot depend on gh:C_1: gh:C_1 "
                  "already waits on " +
                  copy + ", so this dependency would close the cycle " + copy + " → gh:C_1 → " +
                  copy +
                  " (each waiting on the next), and none of them could ever start; nothing was "
                  "written\nnext: take off md:T-1 its dependency that lands as gh:C_1, or first "
                  "remove the dependency that closes the cycle — `veltrax task deps gh:C_1` lists "
                  "what gh:C_1 depends on.\n")
        << dry_run;
    EXPECT_EQ(writes(), Keys{}) << dry_run;
  }
  EXPECT_EQ(edges(), before_copy);
}

// On a source declared private, a new task is judged by where its issue
// will be created: the one repository it names, else its project's issue's
// repository. One naming a public repository is refused before any mutation.
TEST(E2eGitHubWrites, TaskCreateOnAPrivateSourceIsJudgedByItsOwnRepository) {
  GitHubWriteRun r;
  r.sandbox.write_user_config(
      "sources:\n  gh:\n    plugin: github-projects\n    visibility: private\n    config: "
      "{owner: acme, project_number: 7, repository: acme/web, endpoint: \"" +
      r.fake->endpoint() + "\"}\n");
  r.board->repositories.emplace("acme/public-site", "R_public_site");
  r.board->repositories.emplace("acme/secret", "R_secret");
  for (const auto& [name, visibility] :
       {std::pair{"web", "private"}, std::pair{"public-site", "public"},
        std::pair{"secret", "internal"}}) {
    const std::string answer = json{{"visibility", visibility}}.dump();
    r.fake->handle_rest("GET", std::string("/repos/acme/") + name, [answer](const auto&) {
      return test::FakeAnswer{200, {{"Content-Type", "application/json"}}, answer};
    });
  }
  const auto rest_since = [&r](std::size_t& seen) {
    const auto requests = r.fake->requests();
    Keys taken;
    for (; seen < requests.size(); ++seen) {
      if (requests[seen].path != "/graphql") {
        taken.push_back(requests[seen].method + " " + requests[seen].path);
      }
    }
    return taken;
  };
  std::size_t rest_seen = 0;

  const std::size_t issues = r.board->issues.size();
  const e2e::Run refused = r.run({"task", "create", "gh", "--project", "gh:P_1", "--title",
                                  "Secret thing", "--repository", "github.com/acme/public-site"});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.err.find("source gh is declared private, but its backend reads public for "
                             "the new task, so nothing was written"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(rest_since(rest_seen), (Keys{"GET /repos/acme/public-site"}));
  for (const std::string& key : r.take_keys()) {
    EXPECT_FALSE(key.starts_with("CREATE") || key.starts_with("ADD") || key.starts_with("WRITE") ||
                 key.starts_with("UPDATE"))
        << key;
  }
  EXPECT_EQ(r.board->issues.size(), issues);

  // One private repository named: the issue is created there.
  r.run_json({"task", "create", "gh", "--project", "gh:P_1", "--title", "Kept", "--repository",
              "github.com/acme/secret"});
  EXPECT_EQ(rest_since(rest_seen), (Keys{"GET /repos/acme/secret"}));
  EXPECT_EQ(r.board->issues.back().issue.title, "Kept");
  EXPECT_EQ(r.board->issues.back().issue.repository, "acme/secret");

  // None named: the project's issue's repository decides, as it holds it.
  r.run_json({"task", "create", "gh", "--project", "gh:P_1", "--title", "Filed"});
  EXPECT_EQ(rest_since(rest_seen), (Keys{"GET /repos/acme/web"}));
  EXPECT_EQ(r.board->issues.back().issue.title, "Filed");
  EXPECT_EQ(r.board->issues.back().issue.repository, "acme/web");
}

TEST(E2eGitHubWrites, ProjectAndDocumentCreate) {
  GitHubWriteRun r;
  r.run_json({"project", "create", "gh", "--id", "launch", "--title", "Launch"});
  EXPECT_EQ(r.take_keys(), (Keys{"READ_ISSUE", "READ_BOARD_FIELDS_AND_REPOSITORY", "CREATE_ISSUE",
                                 "ADD_BOARD_ITEM", "WRITE_FIELD"}));
  const std::optional<std::string> project_body = r.board->issues.back().issue.body;
  ASSERT_TRUE(project_body);
  EXPECT_NE(project_body->find("\"veltrax.item_kind\":\"project\""), std::string::npos)
      << *project_body;

  // A document has no Status.
  r.run_json({"document", "create", "gh", "--project", "gh:P_1", "--title", "Notes"});
  EXPECT_EQ(r.take_keys(), (Keys{"READ_ISSUE", "READ_BOARD_FIELDS_AND_REPOSITORY", "CREATE_ISSUE",
                                 "ADD_BOARD_ITEM", "ADD_SUB_ISSUE"}));
  EXPECT_EQ(r.board->issues.back().issue.title, "DESIGN: Notes");
  EXPECT_EQ(r.board->issues.back().issue.parent, "P_1");
}

TEST(E2eGitHubWrites, TaskCopyFromAFolderAndBack) {
  GitHubWriteRun r;
  const json copied = r.run_json({"task", "copy", "md:T-1", "--to", "gh"});
  ASSERT_EQ(copied.at("items").size(), 1u) << copied.dump();
  const std::string to = copied.at("items")[0].at("destination").get<std::string>();
  ASSERT_TRUE(to.starts_with("gh:")) << copied.dump();
  const Keys first = r.take_keys();

  EXPECT_EQ(std::ranges::count(first, "CREATE_ISSUE"), 1) << json(first).dump();
  const test::FakeBoardIssue* created = r.issue(to.substr(3));
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->memberships.at(0).values.at("veltrax.origin"), "md:T-1");

  // Again: GitHub holds the copy as it was left, and nothing is written.
  r.run_json({"task", "copy", "md:T-1", "--to", "gh"});
  EXPECT_EQ(r.take_keys(), (Keys{"READ_ISSUE"}));

  // And back into the folder: the copy's origin leads to the Markdown task,
  // which already reads as the copy, so nothing is written on either side.
  const json back = r.run_json({"task", "copy", to, "--to", "md"});
  ASSERT_EQ(back.at("items").size(), 1u) << back.dump();
  EXPECT_EQ(back.at("items")[0].at("destination"), "md:T-1") << back.dump();
  EXPECT_EQ(back.at("items")[0].at("action"), "unchanged") << back.dump();
  EXPECT_EQ(r.take_keys(), (Keys{"READ_ISSUE"}));
}

// A folder's task and the task depending on it, copied onto the board three
// times, settle: the folder's status name "todo" is no difference to write
// to a board that stores the option its category maps to. With comments the
// second copy may bring the copy records up to date once; the third sends
// reads only.
TEST(E2eGitHubWrites, ARepeatedCopySettles) {
  for (const bool comments : {false, true}) {
    GitHubWriteRun r;
    const std::filesystem::path tasks = r.sandbox.work() / "md" / "tasks";
    GitHubWriteRun::write(tasks / "api.md", "---\ntitle: Api\nstatus: todo\n---\nThe api.\n");
    GitHubWriteRun::write(tasks / "ui.md",
                          "---\ntitle: Ui\nstatus: todo\ndepends_on:\n  - api\n---\nThe ui.\n");
    std::vector<std::string> args = {"task", "copy", "md:api", "md:ui", "--to", "gh"};
    if (comments) args.push_back("--comments");
    const auto writes = [](const Keys& keys) {
      return std::ranges::count_if(keys, [](const std::string& key) {
        return !key.starts_with("READ_") && !key.starts_with("SEARCH_");
      });
    };
    const std::vector<std::string> unchanged = {"unchanged", "unchanged"};

    EXPECT_EQ(copy_actions(r.run_json(args)), (std::vector<std::string>{"created", "created"}));
    r.take_keys();
    const json second = r.run_json(args);
    const Keys second_keys = r.take_keys();
    EXPECT_EQ(copy_actions(second), unchanged) << comments << second.dump();
    EXPECT_LE(writes(second_keys), comments ? 2 : 0) << json(second_keys).dump();
    const json third = r.run_json(args);
    const Keys third_keys = r.take_keys();
    EXPECT_EQ(copy_actions(third), unchanged) << comments << third.dump();
    EXPECT_EQ(writes(third_keys), 0) << comments << json(third_keys).dump();
  }
}

// GitHub took a copy's creation but the answer was lost: the copy fails
// saying where to look, and copying again puts the issue it left on the
// board instead of creating another.
TEST(E2eGitHubWrites, ACopyWhoseCreationLostItsAnswerIsAdoptedByTheRetry) {
  GitHubWriteRun r;
  r.board->fail("CREATE_ISSUE", 1, test::lost_answer_fault(502));
  const e2e::Run lost = r.run({"task", "copy", "md:T-1", "--to", "gh"});
  EXPECT_EQ(lost.exit_code, 1) << lost.err;
  EXPECT_NE(lost.err.find("the request creating task \"Copied\" in acme/web was sent, so "
                          "whether GitHub created it is unknown"),
            std::string::npos)
      << lost.err;
  ASSERT_EQ(r.board->issues.size(), 4u);
  const std::string orphan = r.board->issues.back().issue.id;

  const json again = r.run_json({"task", "copy", "md:T-1", "--to", "gh"});
  ASSERT_EQ(again.at("items").size(), 1u) << again.dump();
  EXPECT_EQ(again.at("items")[0].at("destination"), "gh:" + orphan) << again.dump();
  EXPECT_EQ(r.board->issues.size(), 4u);
  const test::FakeBoardIssue* held = r.issue(orphan);
  ASSERT_EQ(held->memberships.size(), 1u);
  EXPECT_EQ(held->memberships[0].values.at("veltrax.origin"), "md:T-1");
}

// A plain create whose creation lost its answer cannot be found by an
// origin: the failure gives the one next step that makes no second issue,
// and no other.
TEST(E2eGitHubWrites, ACreateWhoseAnswerWasLostGivesOneSafeNextStep) {
  GitHubWriteRun r;
  r.board->fail("CREATE_ISSUE", 1, test::lost_answer_fault(502));
  const e2e::Run lost = r.run({"task", "create", "gh", "--project", "gh:P_1", "--title", "Plain"});
  EXPECT_EQ(lost.exit_code, 1) << lost.err;
  EXPECT_NE(lost.err.find("the request creating task \"Plain\" in acme/web was sent, so whether "
                          "GitHub created it is unknown; next: look in acme/web for an issue "
                          "titled \"Plain\" that is on no board: if there is one, GitHub created "
                          "it, so add that issue to the board instead of creating the item again; "
                          "if there is none, create the item again\n"),
            std::string::npos)
      << lost.err;
  EXPECT_EQ(lost.err.find("next:"), lost.err.rfind("next:")) << lost.err;
  EXPECT_EQ(lost.err.find("run the command again"), std::string::npos) << lost.err;
}

// A board copy stopped after its item was added to the board and before the
// item's fields were written leaves the origin in the body alone: the copy
// run again finds that item by it and finishes it, rather than making a
// second one.
TEST(E2eGitHubWrites, ACopyStoppedBeforeItsFieldsIsFinishedByTheNextRun) {
  struct Case {
    std::vector<std::string> copy;
    std::string origin;
    std::string title;
    std::string slot;  // what the stopped copy's body records
  };
  const std::vector<Case> cases = {
      {{"task", "copy", "md:T-1", "--to", "gh"},
       "md:T-1",
       "Copied",
       R"({"veltrax.origin":"md:T-1"})"},
      {{"project", "copy", "md:P-1", "--to", "gh", "--no-tasks"},
       "md:P-1",
       "Launch",
       R"({"veltrax.item_kind":"project","veltrax.origin":"md:P-1"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    GitHubWriteRun r;
    test::FakeBoardIssue& stopped = r.add("I_STOPPED", c.title);
    stopped.issue.body = "Left.\n\n<!-- veltrax.metadata\n" + c.slot + "\n-->";
    const std::size_t issues = r.board->issues.size();
    const json copied = r.run_json(c.copy);
    ASSERT_EQ(copied.at("items").size(), 1u) << copied.dump();
    EXPECT_EQ(copied.at("items")[0].at("destination"), "gh:I_STOPPED") << copied.dump();
    EXPECT_EQ(r.board->issues.size(), issues);
    EXPECT_EQ(r.issue("I_STOPPED")->memberships.at(0).values.at("veltrax.origin"), c.origin);
  }
}

// A copy onto an item it copied before holds the item from its read to its
// write: while another process holds it, the copy waits, then fails having
// written nothing; let go, the copy goes through.
TEST(E2eGitHubWrites, ACopyHoldsItsCounterpartFromItsReadToItsWrite) {
  GitHubWriteRun r;
  const json first = r.run_json({"task", "copy", "md:T-1", "--to", "gh"});
  const std::string to = first.at("items")[0].at("destination");
  ASSERT_TRUE(to.starts_with("gh:")) << first.dump();
  const std::string item = to.substr(3);
  const std::filesystem::path file = r.sandbox.work() / "md" / "tasks" / "T-1.md";
  std::ifstream in(file, std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), {}};
  in.close();
  text.replace(text.find("The body."), 9, "The body, changed.");
  GitHubWriteRun::write(file, text);
  const std::string body = r.issue(item)->issue.body.value_or("");
  r.take_keys();
  {
    const api::ItemLock held =
        hold_item_lock(r.sandbox, "github-projects", r.fake->endpoint(), item);
    const e2e::Run waited = r.run({"task", "copy", "md:T-1", "--to", "gh"});
    EXPECT_EQ(waited.exit_code, 1) << waited.err;
    EXPECT_NE(waited.err.find("item " + item +
                              " of source gh is being written by another process on this machine"),
              std::string::npos)
        << waited.err;
    // The lock's own next step alone, and no word of an unreachable source.
    EXPECT_TRUE(
        waited.err.ends_with(" after 10 s; nothing was written; next: run the command "
                             "again\n"))
        << waited.err;
    EXPECT_EQ(waited.err.find("could not be reached"), std::string::npos) << waited.err;
    // Nothing of the item was read: the hold comes first.
    const Keys keys = r.take_keys();
    for (const std::string& key : keys) {
      EXPECT_TRUE(key.starts_with("READ_") || key.starts_with("SEARCH_")) << key;
    }
    EXPECT_EQ(std::ranges::count(keys, "READ_ISSUE"), 0) << json(keys).dump();
    EXPECT_EQ(r.issue(item)->issue.body.value_or(""), body);
  }
  const json copied = r.run_json({"task", "copy", "md:T-1", "--to", "gh"});
  EXPECT_EQ(copied.at("items")[0].at("action"), "updated") << copied.dump();
  EXPECT_NE(r.issue(item)->issue.body.value_or("").find("The body, changed."), std::string::npos);
}

// A copy whose third item the board refuses (the board's issue carries a
// label the copied task does not) is checked whole before anything is
// sent: it writes none of the three, so there is nothing to put back.
TEST(E2eGitHubWrites, ACopyRefusedOnItsThirdItemWritesNoneOfThem) {
  GitHubWriteRun r;
  const std::filesystem::path tasks = r.sandbox.work() / "md" / "tasks";
  for (const auto& [id, title] :
       {std::pair{"i10", "Ten"}, std::pair{"i11", "Eleven"}, std::pair{"i12", "Twelve"}}) {
    GitHubWriteRun::write(tasks / (std::string(id) + ".md"),
                          "---\ntitle: " + std::string(title) + "\nstatus: Todo\n---\nCopied.\n");
    r.add("I_" + std::string(id).substr(1), title);
  }
  r.board->issues.back().issue.labels = {{"L_1", "bug"}};
  r.take_keys();
  const e2e::Run failed =
      r.run({"task", "copy", "md:i10", "md:i11", "md:i12", "--to", "gh", "--match-by", "title"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err,
            "veltrax: source gh could not do it: GitHub issue "
            "labels differ from the labels being written\nnext: fix what the source named above, "
            "then copy again.\n");
  for (const std::string& key : r.take_keys()) {
    EXPECT_TRUE(key.starts_with("READ_") || key.starts_with("SEARCH_")) << key;
  }
  for (const std::string id : {"I_10", "I_11", "I_12"}) {
    EXPECT_EQ(r.issue(id)->issue.body, std::string()) << id;
  }
}

TEST(E2eGitHubWrites, ProjectCopyWithTwoTasks) {
  GitHubWriteRun r;
  const json copied = r.run_json({"project", "copy", "md:P-1", "--to", "gh"});
  // The project's search for its tasks and one origin lookup per kind, one
  // prefetch, one search of the repository for issues an earlier copy left
  // on no board, then each item created with its origin and Status in one field
  // write; the tasks filed under the project, the second closed and blocked
  // by the first.
  EXPECT_EQ(r.take_keys(),
            (Keys{"SEARCH_BOARD_ISSUES", "READ_ORIGIN_COPIES", "READ_ORIGIN_COPIES",
                  "READ_BOARD_FIELDS_AND_REPOSITORY", "SEARCH_BOARD_ISSUES", "CREATE_ISSUE",
                  "ADD_BOARD_ITEM", "WRITE_FIELDS", "CREATE_ISSUE", "ADD_BOARD_ITEM",
                  "WRITE_FIELDS", "ADD_SUB_ISSUE", "CREATE_ISSUE", "ADD_BOARD_ITEM", "WRITE_FIELDS",
                  "UPDATE_ISSUE", "ADD_SUB_ISSUE", "ADD_BLOCKED_BY"}));
  const test::FakeBoardIssue* second = nullptr;
  for (const test::FakeBoardIssue& issue : r.board->issues) {
    if (issue.issue.title == "Second") second = &issue;
  }
  ASSERT_NE(second, nullptr) << copied.dump();
  EXPECT_EQ(second->issue.state, "CLOSED");
  EXPECT_EQ(second->blocked_by.size(), 1u);
}

// A project copy the board refuses names every problem of its batch, the
// project's and its tasks', dry run or not, as a copy of the tasks does.
TEST(E2eGitHubWrites, ARefusedProjectCopyNamesEveryProblemOfItsBatch) {
  GitHubWriteRun r;
  const std::filesystem::path md = r.sandbox.work() / "md";
  GitHubWriteRun::write(md / "projects" / "P-1.md", "---\ntitle: Launch\nstatus: queued\n---\n");
  GitHubWriteRun::write(md / "tasks" / "A.md",
                        "---\ntitle: First\nstatus: Todo\nproject: P-1\nlabels: [bug]\n---\n");
  const std::string both =
      "veltrax: source gh could not do it: project status queued of source gh needs the board "
      "Status option \"Queued\", and this board does not have it; next: add that option to the "
      "board, which `veltrax sources fields gh --apply` does, or point "
      "status_mapping.queued.project of this source at one it has\nGitHub items created by this "
      "destination carry no labels: task \"First\" carries \"bug\"; next: take that label off it "
      "before writing it here\nnext: fix what the source named above, then copy again.\n";
  for (const bool dry_run : {true, false}) {
    SCOPED_TRACE(dry_run ? "a dry run" : "a real run");
    std::vector<std::string> args{"project", "copy", "md:P-1", "--to", "gh"};
    if (dry_run) args.push_back("--dry-run");
    const e2e::Run run = r.run(args);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, both);
  }
  for (const std::string& key : r.take_keys()) {
    EXPECT_TRUE(key.starts_with("READ_") || key.starts_with("SEARCH_")) << key;
  }
}

// Shown, the progress of a project copy onto the board counts each of its
// three items once per phase against that phase's total of three, and says
// when it waits out the board's pacing between writes.
TEST(E2eGitHubWrites, ProjectCopyProgressCountsEachItemOncePerPhase) {
  GitHubWriteRun r;
  const e2e::Run run = r.run({"--progress", "project", "copy", "md:P-1", "--to", "gh"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::vector<std::string> lines;
  for (std::size_t at = run.err.find('\r'); at != std::string::npos;
       at = run.err.find('\r', at + 1)) {
    const std::size_t end = run.err.find("\x1b[K", at);
    if (end == std::string::npos) break;
    if (end > at + 1) lines.push_back(run.err.substr(at + 1, end - at - 1));
  }
  ASSERT_FALSE(lines.empty()) << run.err;
  bool waited = false;
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    ASSERT_TRUE(line.starts_with("copy: ")) << line;
    waited = waited || line.ends_with(" — waiting out the board's write pacing");
    // The listing that finds the project's tasks counts its rows alone;
    // every phase after it counts against the batch's three items.
    if (line.find(", page ") != std::string::npos && line.find(" of ") == std::string::npos) {
      continue;
    }
    const std::size_t of = line.find(" of 3 items — ");
    ASSERT_NE(of, std::string::npos) << line;
    const int done = std::stoi(line.substr(6, of - 6));
    EXPECT_LE(done, 3);
  }
  EXPECT_TRUE(waited) << run.err;
}

// A task of a project copy fails: the copy is undone, deleting what it
// made. When the failure came after the task's own issue was created, the
// write deletes that issue itself first.
TEST(E2eGitHubWrites, ACopyRolledBackDeletesWhatItCreated) {
  struct Case {
    std::string key;
    std::size_t nth;
    long deletes;
  };
  const std::vector<Case> cases = {{"CREATE_ISSUE", 3, 2}, {"ADD_SUB_ISSUE", 2, 3}};
  for (const Case& c : cases) {
    GitHubWriteRun r;
    r.board->fail(c.key, c.nth, test::graphql_error_fault("Something went wrong"));
    const e2e::Run copied = r.run({"project", "copy", "md:P-1", "--to", "gh"});
    EXPECT_NE(copied.exit_code, 0) << copied.out;
    EXPECT_NE(copied.err.find("Something went wrong"), std::string::npos) << copied.err;
    const Keys keys = r.take_keys();
    EXPECT_EQ(std::ranges::count(keys, "DELETE_ISSUE"), c.deletes) << c.key << json(keys).dump();
    EXPECT_EQ(r.board->issues.size(), 3u) << c.key;
  }
}

// A delete takes the item off the board and leaves its issue; with
// --with-issue it deletes the issue. Each sends its one mutation and no
// other, and a project with a task filed under it is refused.
TEST(E2eGitHubWrites, TaskDeleteRemovesTheBoardItemOrTheIssue) {
  GitHubWriteRun r;
  r.add("T_2", "Second");
  const e2e::Run held = r.run({"project", "delete", "gh:P_1", "--yes"});
  EXPECT_EQ(held.exit_code, 1);
  EXPECT_NE(held.err.find("gh:C_1 is filed under it"), std::string::npos) << held.err;
  r.take_keys();

  const json removed = r.run_json({"task", "delete", "gh:T_1", "--yes"});
  EXPECT_EQ(bundle_conformance_problems("ItemsDeleted", removed.dump()), "") << removed.dump();
  Keys keys = r.take_keys();
  EXPECT_EQ(std::ranges::count(keys, "REMOVE_BOARD_ITEM"), 1) << json(keys).dump();
  EXPECT_EQ(std::ranges::count(keys, "DELETE_ISSUE"), 0) << json(keys).dump();
  ASSERT_NE(r.issue("T_1"), nullptr);
  EXPECT_TRUE(r.issue("T_1")->memberships.empty());

  const json deleted = r.run_json({"task", "delete", "gh:T_2", "--yes", "--with-issue"});
  keys = r.take_keys();
  EXPECT_EQ(std::ranges::count(keys, "DELETE_ISSUE"), 1) << json(keys).dump();
  EXPECT_EQ(std::ranges::count(keys, "REMOVE_BOARD_ITEM"), 0) << json(keys).dump();
  EXPECT_EQ(r.issue("T_2"), nullptr);
}

// A write that read its item before another writer took the item's lock
// reads it again once it holds the lock itself: here the other writer took
// the item off the board meanwhile, as a delete does, and the write finds
// it gone rather than writing onto an issue that is off the board.
TEST(E2eGitHubWrites, AWriteReadsItsItemAgainAfterAnotherWritersTurn) {
  GitHubWriteRun r;
  std::future<e2e::Run> writer;
  {
    const api::ItemLock held =
        hold_item_lock(r.sandbox, "github-projects", r.fake->endpoint(), "T_1");
    // On the real clock, so that the writer waits for the lock. A status
    // write checks the item's board options before it takes the lock.
    writer = std::async(std::launch::async, [&r] {
      return r.sandbox.run({"task", "status", "set", "gh:T_1", "done"},
                           {{"GH_PROJECTS_TOKEN", std::string(kWritesToken)}});
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (std::ranges::count(r.fake->keys(), "READ_ISSUE") == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The writer read the item before it could take the lock.
    ASSERT_GT(std::ranges::count(r.fake->keys(), "READ_ISSUE"), 0) << json(r.fake->keys()).dump();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::lock_guard lock(r.board->mutex);
    for (test::FakeBoardIssue& issue : r.board->issues) {
      if (issue.issue.id == "T_1") issue.memberships.clear();
    }
  }
  const e2e::Run written = writer.get();
  EXPECT_EQ(written.exit_code, 1) << written.out << written.err;
  EXPECT_NE(written.err.find("gh:T_1"), std::string::npos) << written.err;
  EXPECT_EQ(r.issue("T_1")->issue.state, "OPEN");
  for (const std::string& key : r.fake->keys()) {
    EXPECT_TRUE(key.starts_with("READ_")) << key;
  }
}

// A copy made again with `--recreate` after its board items were deleted
// makes new issues: the issues the delete left on no board are not put back
// (with the comments they hold, which the copy would add again) and stay as
// they were. Each comment is then held once on the board, the report's
// `created` is true, and the next copy writes nothing; cached or not, a
// task alone or a whole project.
TEST(E2eGitHubWrites, ARecreateAfterADeleteMakesNewIssuesAndDoublesNoComment) {
  const std::string comment =
      "\n## Comments\n\n<!-- veltrax:comment id=\"c1\" author=\"Ada\" "
      "created_at=\"2025-03-01T09:00:00Z\" updated_at=\"2025-03-01T09:00:00Z\" -->\n"
      "### Ada — 2025-03-01T09:00:00Z\n\nLooks right.\n\n<!-- /veltrax:comment -->\n";
  struct Case {
    std::string name;
    bool cached;
    std::vector<std::string> copy;
    // The deletes after the first copy, by the source id whose copy goes.
    std::vector<std::vector<std::string>> deletes;
    bool comments = true;
  };
  const std::vector<Case> cases{
      {"a task", false, {"task", "copy", "md:T-1"}, {{"task", "delete", "md:T-1"}}},
      {"a task, cached", true, {"task", "copy", "md:T-1"}, {{"task", "delete", "md:T-1"}}},
      {"a task without comments",
       false,
       {"task", "copy", "md:T-1"},
       {{"task", "delete", "md:T-1"}},
       false},
      {"a project",
       false,
       {"project", "copy", "md:P-1"},
       {{"task", "delete", "md:A", "md:B"}, {"project", "delete", "md:P-1", "--force"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GitHubWriteRun r;
    const std::filesystem::path md = r.sandbox.work() / "md";
    for (const char* task : {"T-1", "A", "B"}) {
      const std::filesystem::path path = md / "tasks" / (std::string(task) + ".md");
      GitHubWriteRun::write(path, file_bytes(path) + comment);
    }
    if (c.cached) {
      r.sandbox.write_user_config(
          "sources:\n  gh:\n    plugin: github-projects\n    cache: {enabled: true}\n    "
          "config: {owner: acme, project_number: 7, repository: acme/web, endpoint: \"" +
          r.fake->endpoint() + "\"}\n  md:\n    plugin: local-md\n    config: {root: \"" +
          md.string() + "\"}\n");
    }
    const auto copy = [&](std::vector<std::string> extra) {
      std::vector<std::string> args = c.copy;
      args.insert(args.end(), {"--to", "gh"});
      if (c.comments) args.push_back("--comments");
      args.insert(args.end(), extra.begin(), extra.end());
      return r.run_json(args);
    };
    const auto landed = [](const json& report) {
      std::map<std::string, std::string> out;
      for (const json& item : report.at("items")) out[item.at("source")] = item.at("destination");
      return out;
    };
    const auto first = landed(copy({}));
    for (const auto& words : c.deletes) {
      std::vector<std::string> args{words[0], words[1]};
      for (std::size_t i = 2; i < words.size(); ++i) {
        args.push_back(words[i].starts_with("md:") ? first.at(words[i]) : words[i]);
      }
      args.push_back("--yes");
      ASSERT_EQ(r.run(args).exit_code, 0);
    }
    const std::size_t issues_before = r.board->issues.size();
    r.take_keys();

    const json dry = copy({"--recreate", "--dry-run"});
    for (const json& item : dry.at("items")) EXPECT_EQ(item.at("action"), "created") << dry.dump();
    for (const std::string& key : r.take_keys()) {
      EXPECT_TRUE(key.starts_with("READ_") || key.starts_with("SEARCH_")) << key;
    }

    const json again = copy({"--recreate"});
    const Keys keys = r.take_keys();
    EXPECT_EQ(std::ranges::count(keys, "CREATE_ISSUE"), static_cast<long>(first.size()))
        << json(keys).dump();
    EXPECT_EQ(std::ranges::count(keys, "ADD_BOARD_ITEM"), static_cast<long>(first.size()))
        << json(keys).dump();
    EXPECT_EQ(r.board->issues.size(), issues_before + first.size());
    for (const json& item : again.at("items")) {
      EXPECT_EQ(item.at("action"), "created") << again.dump();
      const std::string was = first.at(item.at("source"));
      EXPECT_NE(item.at("destination"), was);
      // The old issue is left as the delete left it: off the board, its
      // comment once.
      const auto* old = r.issue(was.substr(3));
      ASSERT_NE(old, nullptr) << was;
      EXPECT_TRUE(old->memberships.empty()) << was;
      const auto* made = r.issue(item.at("destination").get<std::string>().substr(3));
      ASSERT_NE(made, nullptr) << item.dump();
      if (item.contains("comments")) {
        EXPECT_EQ(item.at("comments").at("added"), 1) << item.dump();
      }
      // A task's comment, copied or not, is once on each issue or on none.
      if (item.at("source") != "md:P-1") {
        EXPECT_EQ(old->comments.size(), c.comments ? 1u : 0u) << was;
        EXPECT_EQ(made->comments.size(), c.comments ? 1u : 0u) << item.dump();
      }
    }

    const json settled = copy({});
    for (const json& item : settled.at("items")) {
      EXPECT_EQ(item.at("action"), "unchanged") << settled.dump();
    }
    for (const std::string& key : r.take_keys()) {
      EXPECT_TRUE(key.starts_with("READ_") || key.starts_with("SEARCH_")) << key;
    }
  }
}

}  // namespace
}  // namespace veltrax::e2e
