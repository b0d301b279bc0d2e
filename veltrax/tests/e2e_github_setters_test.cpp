// The field-set verbs of the built program over a github-projects source
// whose GitHub is a fake board on loopback: the requests each sends, and
// what the board holds after it.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/sha256.hpp"
#include "platform/url.hpp"
#include "tests/support/fake_clock_server.hpp"
#include "tests/support/fake_github.hpp"
#include "tests/support/fake_github_board.hpp"
#include "veltrax/tests/e2e_support.hpp"

namespace veltrax::e2e {
namespace {

using nlohmann::json;

constexpr std::string_view kSettersToken = "ghp_e2e_setters_0123456789abcdef";

// A board with a priority mapping and the metadata key acme.team projected
// onto its "Team" text field: an open issue, a closed one, and a project
// with one task.
struct GitHubSetterRun {
  std::unique_ptr<test::FakeGitHub> fake = test::FakeGitHub::start();
  std::shared_ptr<test::FakeBoard> board = std::make_shared<test::FakeBoard>();
  // The pause between writes is waited out on a simulated clock, which
  // the fake answers at once.
  test::FakeClockServer clock{test::FakeClockServer::Answering{}};
  Sandbox sandbox;

  // `gh_settings` are more lines of the gh source's block.
  explicit GitHubSetterRun(const std::string& gh_settings = "") {
    test::FakeBoardProject project = test::roadmap_project();
    project.fields.push_back(test::text_field("F_TEAM", "Team"));
    board->projects.push_back(project);
    issue("I_OPEN", "Open", "Todo").issue.body = "Words";
    issue("I_CLOSED", "Closed", "Done").issue.state = "CLOSED";
    issue("I_P", "A project", "Todo");
    issue("I_T", "Its task", "Todo").issue.parent = "I_P";
    test::serve_board(*fake, board);
    sandbox.write_user_config("sources:\n  gh:\n    plugin: github-projects\n" + gh_settings +
                              "    config:\n      owner: acme\n"
                              "      project_number: 7\n      endpoint: \"" +
                              fake->endpoint() +
                              "\"\n      priority_mapping: {}\n"
                              "      metadata_fields: [{field: Team, key: acme.team}]\n");
  }

  test::FakeBoardIssue& issue(const std::string& id, const std::string& title,
                              const std::string& status) {
    test::FakeBoardIssue issue;
    issue.issue.id = id;
    issue.issue.number = board->issues.size() + 1;
    issue.issue.title = title;
    issue.memberships.push_back({"PVTI_" + id, "PVT_1", {{"Status", status}}});
    board->issues.push_back(std::move(issue));
    return board->issues.back();
  }

  const test::FakeBoardIssue& held(const std::string& id) const {
    for (const test::FakeBoardIssue& issue : board->issues) {
      if (issue.issue.id == id) return issue;
    }
    throw std::logic_error("no issue " + id);
  }

  Run run(const std::vector<std::string>& args) {
    Run run = sandbox.run(args, {{"GH_PROJECTS_TOKEN", std::string(kSettersToken)},
                                 {"QZV_SIMULATED_CLOCK", clock.variable()}});
    EXPECT_EQ(run.out.find(kSettersToken.substr(0, 12)), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find(kSettersToken.substr(0, 12)), std::string::npos) << run.err;
    return run;
  }

  std::vector<test::GitHubRequest> requests_since(std::size_t before) const {
    const auto all = fake->graphql_requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
  }
};

std::vector<std::string> setter_keys(const std::vector<test::GitHubRequest>& sent) {
  std::vector<std::string> keys;
  for (const test::GitHubRequest& request : sent) keys.push_back(request.key);
  return keys;
}

TEST(E2eGitHubSetters, EachSetVerbSendsTheReadAndItsWrites) {
  GitHubSetterRun r;
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> keys;
    std::string out;
  };
  const Case cases[] = {
      {{"task", "status", "set", "gh:I_OPEN", "done"},
       {"READ_ISSUE", "WRITE_FIELD", "UPDATE_ISSUE"},
       "\"status\": {\n    \"category\": \"done\",\n    \"name\": \"Done\"\n  }"},
      {{"task", "status", "set", "gh:I_CLOSED", "todo"},
       {"READ_ISSUE", "UPDATE_ISSUE", "WRITE_FIELD"},
       "\"status\": {\n    \"category\": \"todo\",\n    \"name\": \"Todo\"\n  }"},
      {{"task", "priority", "set", "gh:I_OPEN", "high"},
       {"READ_ISSUE", "WRITE_FIELD"},
       "\"priority\": \"high\""},
      {{"task", "metadata", "set", "gh:I_T", "acme.team", "\"infra\""},
       {"READ_ISSUE", "WRITE_FIELD", "UPDATE_ISSUE"},
       "\"value\": \"infra\""},
      {{"project", "metadata", "set", "gh:I_P", "acme.area", "\"web\""},
       {"READ_ISSUE", "UPDATE_ISSUE"},
       "\"value\": \"web\""},
  };
  for (const Case& c : cases) {
    const std::size_t before = r.fake->graphql_requests().size();
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "--json");
    const e2e::Run run = r.run(args);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
    EXPECT_EQ(setter_keys(r.requests_since(before)), c.keys) << c.args[0] << " " << c.args[3];
  }

  const test::FakeBoardIssue& open = r.held("I_OPEN");
  EXPECT_EQ(open.issue.state, "CLOSED");
  EXPECT_EQ(open.memberships[0].values.at("Status"), "Done");
  EXPECT_EQ(open.memberships[0].values.at("Priority"), "High");
  const test::FakeBoardIssue& closed = r.held("I_CLOSED");
  EXPECT_EQ(closed.issue.state, "OPEN");
  EXPECT_EQ(closed.memberships[0].values.at("Status"), "Todo");
  const test::FakeBoardIssue& task = r.held("I_T");
  EXPECT_EQ(task.memberships[0].values.at("Team"), "infra");
  EXPECT_EQ(task.issue.body, "<!-- veltrax.metadata\n{\"acme.team\":\"infra\"}\n-->");
  EXPECT_EQ(r.held("I_P").issue.body, "<!-- veltrax.metadata\n{\"acme.area\":\"web\"}\n-->");

  // The state inputs sent: closing with its reason, then reopening.
  std::vector<json> state_inputs;
  for (const test::GitHubRequest& sent : r.fake->graphql_requests()) {
    if (sent.key == "UPDATE_ISSUE" && sent.variables["input"].contains("stateInput")) {
      state_inputs.push_back(sent.variables["input"]["stateInput"]);
    }
  }
  EXPECT_EQ(state_inputs, (std::vector<json>{{{"value", "CLOSED"}, {"stateReason", "COMPLETED"}},
                                             {{"value", "OPEN"}}}));

  // Asked again, the status and the metadata are already there.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"task", "status", "set", "gh:I_OPEN", "done"},
        std::vector<std::string>{"task", "metadata", "set", "gh:I_T", "acme.team", "\"infra\""}}) {
    const std::size_t before = r.fake->graphql_requests().size();
    EXPECT_EQ(r.run(args).exit_code, 0) << args[0];
    EXPECT_EQ(setter_keys(r.requests_since(before)), std::vector<std::string>{"READ_ISSUE"});
  }
}

TEST(E2eGitHubSetters, TaskUpdateSendsOneFieldWriteAndOneIssueUpdate) {
  GitHubSetterRun r;
  r.issue("I_A", "Blocker A", "Todo");
  r.issue("I_B", "Blocker B", "Todo");
  r.board->issues[0].blocked_by = {"I_A", "I_B"};
  test::FakeBoardDraft draft;
  draft.draft.id = "DI_1";
  draft.draft.title = "A draft";
  draft.memberships.push_back({"PVTI_DI_1", "PVT_1", {{"Status", "Todo"}}});
  r.board->drafts.push_back(draft);

  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> keys;
    std::vector<json> inputs;  // of the issue or draft update
  };
  const Case cases[] = {
      {{"gh:I_OPEN", "--title", "Renamed"},
       {"READ_ISSUE", "UPDATE_ISSUE"},
       {{{"id", "I_OPEN"}, {"title", "Renamed"}}}},
      {{"gh:I_OPEN", "--status", "done", "--priority", "high"},
       {"READ_ISSUE", "WRITE_FIELDS", "UPDATE_ISSUE"},
       {{{"id", "I_OPEN"}, {"stateInput", {{"value", "CLOSED"}, {"stateReason", "COMPLETED"}}}}}},
      // The blockers the issue holds, named in another order: each is
      // looked up, no relation is touched and nothing else changes.
      {{"gh:I_OPEN", "--depends-on", "gh:I_B", "--depends-on", "gh:I_A"},
       {"READ_ISSUE", "READ_ISSUE", "READ_ISSUE"},
       {}},
      {{"gh:DI_1", "--title", "Retitled draft", "--status", "in-progress"},
       {"READ_ISSUE", "READ_DRAFT", "READ_BOARD_FIELDS", "WRITE_FIELD", "UPDATE_DRAFT"},
       {{{"draftIssueId", "DI_1"}, {"title", "Retitled draft"}}}},
  };
  for (const Case& c : cases) {
    const std::size_t before = r.fake->graphql_requests().size();
    std::vector<std::string> args = {"--json", "task", "update"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const e2e::Run run = r.run(args);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const auto sent = r.requests_since(before);
    EXPECT_EQ(setter_keys(sent), c.keys) << c.args[1];
    std::vector<json> inputs;
    for (const test::GitHubRequest& request : sent) {
      if (request.key.starts_with("UPDATE_")) inputs.push_back(request.variables["input"]);
    }
    EXPECT_EQ(inputs, c.inputs) << c.args[1];
  }
  const test::FakeBoardIssue& open = r.held("I_OPEN");
  EXPECT_EQ(open.issue.title, "Renamed");
  EXPECT_EQ(open.issue.state, "CLOSED");
  EXPECT_EQ(open.memberships[0].values.at("Priority"), "High");
  EXPECT_EQ(open.blocked_by, (std::vector<std::string>{"I_A", "I_B"}));
  EXPECT_EQ(r.board->drafts[0].draft.title, "Retitled draft");
  EXPECT_EQ(r.board->drafts[0].memberships[0].values.at("Status"), "In Progress");
}

}  // namespace
}  // namespace veltrax::e2e

namespace veltrax::e2e {
namespace {

// The metadata the slot at the end of an issue's body carries.
json github_slot_of(GitHubSetterRun& r, const std::string& id) {
  const std::lock_guard lock(r.board->mutex);
  return slot_between(r.held(id).issue.body.value_or(""), "<!-- veltrax.metadata\n", "\n-->");
}

// The issue is on two boards, each a source of its own, the second's
// endpoint spelled another way: its writers take turns whichever board they
// name it through and whatever their environment says (a runtime folder or
// none, one home or another).
TEST(E2eGitHubSetters, WritersOfOneItemOnThisMachineTakeTurns) {
  GitHubSetterRun r("    cache: {enabled: true}\n");
  test::FakeBoardProject second = test::roadmap_project();
  second.id = "PVT_2";
  second.number = 8;
  second.title = "Second";
  r.board->projects.push_back(second);
  r.board->issues[0].memberships.push_back({"PVTI_I_OPEN_8", "PVT_2", {{"Status", "Todo"}}});
  r.sandbox.write_user_config(
      "sources:\n  gh:\n    plugin: github-projects\n    cache: {enabled: true}\n"
      "    config:\n      owner: acme\n      project_number: 7\n      endpoint: \"" +
      r.fake->endpoint() +
      "\"\n      priority_mapping: {}\n      metadata_fields: [{field: Team, key: acme.team}]\n"
      "  second:\n    plugin: github-projects\n    config:\n      owner: acme\n"
      "      project_number: 8\n      endpoint: \"HTTP" +
      r.fake->endpoint().substr(4) + "?spelt=1\"\n");
  const std::string token(kSettersToken);
  const std::filesystem::path elsewhere = r.sandbox.work() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  check_concurrent_metadata_writers(
      r.sandbox,
      {{"gh:I_OPEN", {{"GH_PROJECTS_TOKEN", token}}},
       {"second:I_OPEN", {{"GH_PROJECTS_TOKEN", token}, {"XDG_RUNTIME_DIR", kLeftOut}}},
       {"gh:I_OPEN", {{"GH_PROJECTS_TOKEN", token}, {"HOME", elsewhere.string()}}},
       {"second:I_OPEN",
        {{"GH_PROJECTS_TOKEN", token},
         {"XDG_RUNTIME_DIR", kLeftOut},
         {"HOME", elsewhere.string()}}}},
      [&] { return github_slot_of(r, "I_OPEN"); });
  EXPECT_EQ(r.held("I_OPEN").issue.body.value_or("").substr(0, 7), "Words\n\n");
}

// An issue that is no item of the configured board is none of its tasks:
// every verb naming it by id finds no such task, as `show` does, and sends
// no mutation.
TEST(E2eGitHubSetters, AnIssueOffTheBoardIsNoTaskOfItForAnyVerb) {
  GitHubSetterRun r;
  test::FakeBoardProject second = test::roadmap_project();
  second.id = "PVT_2";
  second.number = 8;
  second.title = "Second";
  r.board->projects.push_back(second);
  r.issue("I_OFF", "Elsewhere", "Todo").memberships[0] = {
      "PVTI_I_OFF_8", "PVT_2", {{"Status", "Todo"}}};
  const test::FakeBoardIssue before = r.held("I_OFF");
  const std::map<std::string, std::string> env{{"GH_PROJECTS_TOKEN", std::string(kSettersToken)}};
  const std::vector<std::vector<std::string>> verbs = {
      {"task", "show", "gh:I_OFF"},
      {"task", "status", "set", "gh:I_OFF", "done"},
      {"task", "update", "gh:I_OFF", "--status", "in-progress"},
      {"task", "update", "gh:I_OFF", "--title", "Moved"},
      {"task", "priority", "set", "gh:I_OFF", "none"},
      {"task", "metadata", "set", "gh:I_OFF", "team.area", "\"api\""},
      {"task", "deps", "gh:I_OFF"},
      {"task", "deps", "gh:I_OFF", "--direction", "depended-on-by"},
      {"task", "comment", "list", "gh:I_OFF"},
      {"task", "comment", "add", "gh:I_OFF"},
  };
  for (const auto& verb : verbs) {
    const std::size_t sent = r.fake->graphql_requests().size();
    const e2e::Run run = r.sandbox.run_with_input(verb, "Words.", env);
    EXPECT_EQ(run.exit_code, 1) << json(verb).dump() << run.out << run.err;
    EXPECT_TRUE(run.err.starts_with("veltrax: no task with the id gh:I_OFF\n") ||
                run.err.starts_with("veltrax: no task with the id gh:I_OFF\n"))
        << json(verb).dump() << run.err;
    for (const test::GitHubRequest& request : r.requests_since(sent)) {
      EXPECT_EQ(request.http.body.find("mutation"), std::string::npos)
          << json(verb).dump() << request.key;
    }
  }
  const test::FakeBoardIssue& after = r.held("I_OFF");
  EXPECT_EQ(after.issue.title, before.issue.title);
  EXPECT_EQ(after.issue.body, before.issue.body);
  EXPECT_EQ(after.memberships[0].values, before.memberships[0].values);
}

// Writers that each set their own key with `--expect` the version they
// read: each takes its base under the item's hold, from the cache only
// while no other writer has replaced the cached copy, so none undoes
// another's key.
TEST(E2eGitHubSetters, ExpectedWritersOfDifferentKeysKeepEveryKey) {
  GitHubSetterRun r("    cache: {enabled: true}\n");
  const std::map<std::string, std::string> env{{"GH_PROJECTS_TOKEN", std::string(kSettersToken)}};
  for (int round = 1; round <= 2; ++round) {
    const e2e::Run shown = r.sandbox.run({"--json", "task", "show", "gh:I_OPEN"}, env);
    ASSERT_EQ(shown.exit_code, 0) << shown.err;
    const std::string version = json::parse(shown.out)["items"][0]["item"]["version"];
    std::vector<std::vector<std::string>> commands;
    for (int writer = 0; writer < 20; ++writer) {
      commands.push_back({"task", "metadata", "set", "gh:I_OPEN",
                          "probe.p" + std::to_string(writer), std::to_string(round), "--expect",
                          version});
    }
    const std::vector<e2e::Run> runs = r.sandbox.run_together(commands, env);
    const json slot = github_slot_of(r, "I_OPEN");
    for (int writer = 0; writer < 20; ++writer) {
      EXPECT_EQ(runs[static_cast<std::size_t>(writer)].exit_code, 0)
          << runs[static_cast<std::size_t>(writer)].err;
      EXPECT_EQ(slot.value("probe.p" + std::to_string(writer), json()), round)
          << "round " << round << ": " << slot.dump();
    }
  }
}

// The same writers, all expecting the version read before the first round,
// while readers show the task through the same cache over and over, pinned
// to that version or not: a reader never stores a copy older than the
// entry it replaces, and a writer builds on the cached copy only when no
// writer took a turn on the item since it was stored.
TEST(E2eGitHubSetters, ExpectedWritersBesideReadersKeepEveryKey) {
  for (const bool pinned : {false, true}) {
    GitHubSetterRun r("    cache: {enabled: true}\n");
    const std::map<std::string, std::string> env{{"GH_PROJECTS_TOKEN", std::string(kSettersToken)}};
    const e2e::Run shown = r.sandbox.run({"--json", "task", "show", "gh:I_OPEN"}, env);
    ASSERT_EQ(shown.exit_code, 0) << shown.err;
    const std::string version = json::parse(shown.out)["items"][0]["item"]["version"];
    std::vector<std::string> read = {"task", "show", "gh:I_OPEN"};
    if (pinned) read.insert(read.end(), {"--pin", version});
    std::atomic<bool> writing{true};
    std::vector<std::thread> readers;
    for (int reader = 0; reader < 6; ++reader) {
      readers.emplace_back([&] {
        while (writing) (void)r.sandbox.run_with_stdout("/dev/null", read, env);
      });
    }
    // A writer may give up waiting for its turn on a loaded machine; it then
    // says so and writes nothing, which loses no key. Every writer that
    // answered success must have kept its key.
    std::vector<std::string> kept;
    for (int round = 1; round <= 3; ++round) {
      std::vector<std::string> keys;
      std::vector<std::vector<std::string>> commands;
      for (int writer = 0; writer < 12; ++writer) {
        keys.push_back("probe.r" + std::to_string(round) + ".w" + std::to_string(writer));
        commands.push_back(
            {"task", "metadata", "set", "gh:I_OPEN", keys.back(), "1", "--expect", version});
      }
      const std::vector<e2e::Run> runs = r.sandbox.run_together(commands, env);
      for (std::size_t writer = 0; writer < runs.size(); ++writer) {
        if (runs[writer].exit_code == 0) {
          kept.push_back(keys[writer]);
          continue;
        }
        EXPECT_NE(runs[writer].err.find("is being written by other processes on this machine"),
                  std::string::npos)
            << runs[writer].err;
      }
    }
    writing = false;
    for (std::thread& reader : readers) reader.join();
    EXPECT_GE(kept.size(), 18u) << "most writers should have had their turn";
    const json slot = github_slot_of(r, "I_OPEN");
    std::vector<std::string> lost;
    for (const std::string& key : kept) {
      if (!slot.contains(key)) lost.push_back(key);
    }
    EXPECT_EQ(lost, std::vector<std::string>{}) << (pinned ? "pinned readers" : "readers");
  }
}

// A user the password database gives no home, or a home that does not
// exist (a container's bare uid, `nobody`), still writes, and its writers
// still take turns: their locks live under /tmp (the sandbox's stand-in).
TEST(E2eGitHubSetters, WritersWithoutAHomeOfTheirOwnTakeTurns) {
  GitHubSetterRun r;
  const std::string token(kSettersToken);
  check_concurrent_metadata_writers(
      r.sandbox,
      {{"gh:I_OPEN", {{"GH_PROJECTS_TOKEN", token}, {"QZV_ITEM_LOCK_HOME", "none"}}},
       {"gh:I_OPEN",
        {{"GH_PROJECTS_TOKEN", token},
         {"QZV_ITEM_LOCK_HOME", (r.sandbox.work() / "nonexistent").string()}}}},
      [&] { return github_slot_of(r, "I_OPEN"); });
  EXPECT_FALSE(std::filesystem::exists(r.sandbox.home() / ".local"));
}

// Wherever the user's locks live, a writer waits for a held item, then
// fails saying what holds it and what to do, having sent nothing.
TEST(E2eGitHubSetters, AWriterWaitsForAHeldItemThenFailsHavingSentNothing) {
  GitHubSetterRun r;
  test::FakeClockServer clock;
  clock.start_answering();
  struct Case {
    std::string home;
    std::filesystem::path locks;
  };
  const Case cases[] = {
      {r.sandbox.home().string(), r.sandbox.home() / ".local" / "state" / "veltrax" / "locks"},
      {"none", r.sandbox.tmp() / ("veltrax-" + std::to_string(::geteuid())) / "locks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.home);
    const api::ItemLock held =
        hold_item_lock(r.sandbox, "github-projects", r.fake->endpoint(), "I_OPEN", c.home);
    const std::size_t before = r.fake->graphql_requests().size();
    const e2e::Run run =
        r.sandbox.run({"task", "metadata", "set", "gh:I_OPEN", "team.area", "\"api\""},
                      {{"GH_PROJECTS_TOKEN", std::string(kSettersToken)},
                       {"QZV_SIMULATED_CLOCK", clock.variable(1)},
                       {"QZV_ITEM_LOCK_HOME", c.home}});
    EXPECT_EQ(run.exit_code, 1);
    // The lock's state and the one next step, and no word of an
    // unreachable source.
    const std::filesystem::path lock =
        c.locks /
        platform::sha256_hex("github-projects\n" +
                             api::endpoint_lock_remote(*platform::Url::parse(r.fake->endpoint()))) /
        (platform::sha256_hex("I_OPEN") + ".lock");
    EXPECT_EQ(run.err,
              "veltrax: source gh could not do it: item I_OPEN of source gh is being written by "
              "another process on this machine, which still held its lock " +
                  lock.string() +
                  " after 10 s; nothing was written; next: run the command again\n");
    EXPECT_TRUE(r.requests_since(before).empty());
    EXPECT_EQ(github_slot_of(r, "I_OPEN"), json::object());
  }
}

}  // namespace
}  // namespace veltrax::e2e
