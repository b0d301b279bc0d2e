// A copy into Linear and into GitHub through a proxy that lets the service
// apply one mutation and then closes the connection without its answer, as
// a proxy or load balancer that loses an answer does: for every mutation of
// the copy in turn, no write reaches the service twice, the copy fails
// saying the outcome is unknown (or lands), and the copy run again lands
// exactly one item, relation and comment per origin.
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/fake_github.hpp"
#include "tests/support/fake_github_board.hpp"
#include "tests/support/fake_github_uploads.hpp"
#include "tests/support/fake_linear.hpp"
#include "tests/support/fake_linear_items.hpp"
#include "tests/support/loopback_tcp.hpp"
#include "veltrax/tests/e2e_support.hpp"

namespace veltrax::e2e {
namespace {

using test::AnswerDroppingProxy;

constexpr std::string_view kLostLinearKey = "lin_api_lost_answers_0123456789";
constexpr std::string_view kLostGitHubToken = "ghp_lost_answers_0123456789abcdef";

// Project P with tasks T1 and T2 (T2 blocked by T1) and a comment on T1.
const std::string kLostSource =
    "  mem:\n"
    "    plugin: in-memory\n"
    "    config:\n"
    "      capabilities: {comments: native}\n"
    "      projects:\n"
    "        - {id: P, title: Plan, status: {category: todo, name: Todo}, labels: []}\n"
    "      tasks:\n"
    "        - {id: T1, title: One, status: {category: todo, name: Todo}, labels: [], project: P}\n"
    "        - {id: T2, title: Two, status: {category: todo, name: Todo}, labels: [], project: P}\n"
    "      task_dependencies:\n"
    "        - {from: T2, to: T1, kind: blocks}\n"
    "      comments:\n"
    "        - {task: T1, comment: {id: c1, author: Ada, created_at: \"2025-03-01T09:00:00Z\","
    " body: \"First.\"}}\n";

const std::vector<std::string> kLostCopy = {"project", "copy", "mem:P",
                                            "--to",    "dst",  "--comments"};

// How many times `text` occurs in `within`.
std::size_t occurrences(std::string_view within, std::string_view text) {
  std::size_t count = 0;
  for (auto at = within.find(text); at != std::string_view::npos;
       at = within.find(text, at + text.size())) {
    ++count;
  }
  return count;
}

std::string origin_mark(std::string_view origin) {
  return "\"veltrax.origin\":\"" + std::string(origin) + "\"";
}

// What the service holds of the copy, counted per origin.
struct Landed {
  std::size_t project = 0;
  std::size_t one = 0;
  std::size_t two = 0;
  std::size_t comments = 0;   // "First." on the copies of T1
  std::size_t relations = 0;  // between the copies of T1 and T2

  bool at_most_one() const {
    return project <= 1 && one <= 1 && two <= 1 && comments <= 1 && relations <= 1;
  }
  bool exactly_one() const {
    return project == 1 && one == 1 && two == 1 && comments == 1 && relations == 1;
  }
  std::string text() const {
    return "project " + std::to_string(project) + ", T1 " + std::to_string(one) + ", T2 " +
           std::to_string(two) + ", comments " + std::to_string(comments) + ", relations " +
           std::to_string(relations);
  }
};

// Runs the copy through a proxy dropping the answer of its `nth` mutation
// (none for 0), then again; `landed` reads the service; answers the number
// of mutations the first run sent.
std::size_t check_lost_answer(std::size_t nth, int upstream_port, const Sandbox& sandbox,
                              const std::function<void(const std::string&)>& configure,
                              const std::map<std::string, std::string>& env,
                              const std::function<Landed()>& landed) {
  SCOPED_TRACE("the answer of mutation " + std::to_string(nth) + " is lost");
  auto proxy = AnswerDroppingProxy::start(upstream_port, nth);
  configure(proxy->origin());
  const Run first = sandbox.run(kLostCopy, env);
  const std::size_t sent = proxy->mutations();
  if (nth == 0) {
    EXPECT_EQ(first.exit_code, 0) << first.err;
    EXPECT_TRUE(landed().exactly_one()) << landed().text();
    return sent;
  }
  EXPECT_TRUE(proxy->dropped());
  if (first.exit_code != 0) {
    // The outcome is unknown, so running it again is no step of its own,
    // unless the undo took back what the lost write went to.
    const bool settled =
        first.err.find("\nnext: copy again; there is nothing to look for first.") !=
            std::string::npos ||
        first.err.find(", was deleted again, so nothing of the write is left") != std::string::npos;
    if (!settled) {
      EXPECT_NE(first.err.find(" is unknown; next: "), std::string::npos) << first.err;
      EXPECT_EQ(first.err.find("then copy again"), std::string::npos) << first.err;
    }
  }
  EXPECT_TRUE(landed().at_most_one()) << landed().text() << "\n" << first.err;
  const Run again = sandbox.run(kLostCopy, env);
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(landed().exactly_one()) << landed().text() << "\n" << again.err;
  return sent;
}

// Runs the copy over a fresh `Fixture` once with every answer given, then
// once for each mutation it sent, that mutation's answer lost.
template <class Fixture>
void lose_each_answer_in_turn(const std::map<std::string, std::string>& env) {
  const auto check = [&](std::size_t nth, Fixture& fixture) {
    return check_lost_answer(
        nth, fixture.fake->port(), fixture.sandbox,
        [&](const std::string& origin) { fixture.configure(origin); }, env,
        [&] { return fixture.landed(); });
  };
  std::size_t mutations = 0;
  {
    Fixture clean;
    mutations = check(0, clean);
  }
  ASSERT_GE(mutations, 5u);
  for (std::size_t nth = 1; nth <= mutations; ++nth) {
    Fixture fixture;
    check(nth, fixture);
  }
}

// ---- Linear --------------------------------------------------------------------

struct LostLinear {
  std::unique_ptr<test::FakeLinear> fake = test::FakeLinear::start(std::string(kLostLinearKey));
  std::shared_ptr<test::FakeLinearState> state;
  Sandbox sandbox;

  LostLinear() {
    fake->serve_workspace(test::FakeLinearWorkspace::every_status_type());
    state = test::FakeLinearState::attach(*fake, test::FakeLinearItems::generate(1));
  }

  void configure(const std::string& origin) const {
    sandbox.write_user_config(
        "sources:\n  dst:\n    plugin: linear\n    config:\n      endpoint: \"" + origin +
        "/graphql\"\n      team: ENG\n      status_mapping: {backlog: "
        "Backlog, todo: Todo, in-progress: In Progress, done: Done, "
        "cancelled: Canceled}\n" +
        kLostSource);
  }

  Landed landed() const {
    const test::FakeLinearItems items = state->items();
    Landed counted;
    std::vector<std::string> ones;
    std::vector<std::string> twos;
    for (const test::FakeLinearProject& project : items.projects) {
      counted.project += occurrences(project.content.value_or(""), origin_mark("mem:P"));
    }
    for (const test::FakeLinearIssue& issue : items.issues) {
      const std::string description = issue.description.value_or("");
      if (description.find(origin_mark("mem:T1")) != std::string::npos) {
        ++counted.one;
        ones.push_back(issue.id);
        for (const test::FakeLinearComment& comment : issue.comments) {
          counted.comments += occurrences(comment.body, "First.");
        }
      }
      if (description.find(origin_mark("mem:T2")) != std::string::npos) {
        ++counted.two;
        twos.push_back(issue.id);
      }
    }
    const auto among = [](const std::vector<std::string>& ids, const std::string& id) {
      return std::ranges::find(ids, id) != ids.end();
    };
    for (const test::FakeLinearRelation& relation : items.relations) {
      if ((among(ones, relation.item) && among(twos, relation.related)) ||
          (among(twos, relation.item) && among(ones, relation.related))) {
        ++counted.relations;
      }
    }
    return counted;
  }
};

TEST(E2eLinearLostAnswers, EveryMutationOfACopyIsSentOnce) {
  lose_each_answer_in_turn<LostLinear>({{"LINEAR_API_KEY", std::string(kLostLinearKey)}});
}

// ---- GitHub --------------------------------------------------------------------

struct LostGitHub {
  std::unique_ptr<test::FakeGitHub> fake = test::FakeGitHub::start();
  std::shared_ptr<test::FakeBoard> board = std::make_shared<test::FakeBoard>();
  Sandbox sandbox;

  LostGitHub() {
    test::FakeBoardProject project = test::roadmap_project();
    project.fields.push_back(test::text_field("F_ORIGIN", "veltrax.origin"));
    board->projects.push_back(project);
    test::serve_board(*fake, board);
  }

  void configure(const std::string& origin) const {
    sandbox.write_user_config(
        "sources:\n  dst:\n    plugin: github-projects\n    config: {owner: acme, "
        "project_number: 7, repository: acme/web, pacing: {min_mutation_interval_ms: 0}, "
        "endpoint: \"" +
        origin + "/graphql\"}\n" + kLostSource);
  }

  Landed landed() const {
    const std::lock_guard lock(board->mutex);
    Landed counted;
    std::vector<std::string> ones;
    std::vector<std::string> twos;
    for (const test::FakeBoardIssue& issue : board->issues) {
      const std::string body = issue.issue.body.value_or("");
      counted.project += occurrences(body, origin_mark("mem:P"));
      if (body.find(origin_mark("mem:T1")) != std::string::npos) {
        ++counted.one;
        ones.push_back(issue.issue.id);
        for (const test::CommentShape& comment : issue.comments) {
          counted.comments += occurrences(comment.body, "First.");
        }
      }
      if (body.find(origin_mark("mem:T2")) != std::string::npos) {
        ++counted.two;
        twos.push_back(issue.issue.id);
      }
    }
    for (const test::FakeBoardIssue& issue : board->issues) {
      for (const std::string& blocker : issue.blocked_by) {
        const bool two_by_one = std::ranges::find(twos, issue.issue.id) != twos.end() &&
                                std::ranges::find(ones, blocker) != ones.end();
        const bool one_by_two = std::ranges::find(ones, issue.issue.id) != ones.end() &&
                                std::ranges::find(twos, blocker) != twos.end();
        if (two_by_one || one_by_two) ++counted.relations;
      }
    }
    return counted;
  }
};

TEST(E2eGitHubLostAnswers, EveryMutationOfACopyIsSentOnce) {
  lose_each_answer_in_turn<LostGitHub>({{"GH_PROJECTS_TOKEN", std::string(kLostGitHubToken)}});
}

// ---- The source's link ---------------------------------------------------------

// A board issue copied into a folder or into Linear, the board reached
// through a proxy: the only write the board sees is the issue's link to its
// copy, `veltrax.copies`.
struct LinkFromBoard {
  std::unique_ptr<test::FakeGitHub> github = test::FakeGitHub::start();
  std::shared_ptr<test::FakeBoard> board = std::make_shared<test::FakeBoard>();
  std::unique_ptr<test::FakeLinear> linear = test::FakeLinear::start(std::string(kLostLinearKey));
  std::shared_ptr<test::FakeLinearState> linear_state;
  Sandbox sandbox;
  std::map<std::string, std::string> env{{"GH_PROJECTS_TOKEN", std::string(kLostGitHubToken)},
                                         {"LINEAR_API_KEY", std::string(kLostLinearKey)}};

  LinkFromBoard() {
    test::FakeBoardProject project = test::roadmap_project();
    project.fields.push_back(test::text_field("F_ORIGIN", "veltrax.origin"));
    board->projects.push_back(project);
    test::FakeBoardIssue issue;
    issue.issue.id = "I_1";
    issue.issue.title = "Broken";
    issue.issue.body = "It breaks.";
    issue.memberships.push_back({"PVTI_I_1", "PVT_1", {{"Status", "Todo"}}});
    board->issues.push_back(std::move(issue));
    test::serve_board(*github, board);
    linear->serve_workspace(test::FakeLinearWorkspace::every_status_type());
    linear_state = test::FakeLinearState::attach(*linear, test::FakeLinearItems::generate(0));
    for (const char* kind : {"tasks", "projects", "documents"}) {
      std::filesystem::create_directories(sandbox.work() / "md" / kind);
    }
  }

  void configure(const std::string& board_origin) const {
    sandbox.write_user_config(
        "sources:\n  gh:\n    plugin: github-projects\n    config: {owner: acme, project_number: "
        "7, repository: acme/web, pacing: {min_mutation_interval_ms: 0}, endpoint: \"" +
        board_origin +
        "/graphql\"}\n"
        "  md:\n    plugin: local-md\n    config: {root: \"" +
        (sandbox.work() / "md").string() +
        "\"}\n"
        "  lin:\n    plugin: linear\n    config:\n      endpoint: \"" +
        linear->endpoint() +
        "\"\n      team: ENG\n      status_mapping: {backlog: Backlog, todo: Todo, in-progress: "
        "In Progress, done: Done, cancelled: Canceled}\n");
  }

  // What the board's issue holds under `veltrax.copies`: null for none.
  nlohmann::json link() const {
    const std::lock_guard lock(board->mutex);
    const nlohmann::json slot = slot_between(board->issues.front().issue.body.value_or(""),
                                             "<!-- veltrax.metadata\n", "\n-->");
    return slot.contains("veltrax.copies") ? slot["veltrax.copies"] : nlohmann::json();
  }
  std::size_t copies_in(const std::string& destination) const {
    if (destination == "md") return folder_files(sandbox.work() / "md").size();
    return linear_state->items().issues.size();
  }
};

// The link write answered with no answer, or with GitHub's own failure
// after it applied the write or before: the copy fails, its undo deletes
// the copy and leaves the board's link as it read before (none), and says
// there is nothing left to look for; copying again lands without
// --recreate.
TEST(E2eGitHubLostAnswers, ALinkWriteOfUnknownOutcomeLeavesNoStaleLink) {
  struct Case {
    std::string name;
    std::optional<test::FakeBoardFault> fault;  // none: the proxy drops the answer
    std::string said;                           // what the board's failure says
  };
  const std::string unknown =
      ", so whether GitHub applied it is unknown; next: see on the board whether it did before "
      "running the command again";
  const std::string failed =
      "GitHub GraphQL returned HTTP 500 Internal Server Error; GitHub failed on its own side while "
      "it handled the request updating an issue" +
      unknown;
  const Case cases[] = {
      {"the answer is lost", std::nullopt,
       " broke off: Empty reply from server; the request updating an issue may have reached "
       "GitHub" +
           unknown},
      {"applied, then a 500", test::lost_answer_fault(500), failed},
      {"a 500, not applied", test::http_status_fault(500), failed},
  };
  for (const Case& c : cases) {
    for (const std::string destination : {"md", "lin"}) {
      SCOPED_TRACE(c.name + ", into " + destination);
      LinkFromBoard f;
      std::unique_ptr<AnswerDroppingProxy> proxy;
      if (c.fault) {
        f.board->fail("UPDATE_ISSUE", 1, *c.fault);
        f.configure(f.github->origin());
      } else {
        proxy = AnswerDroppingProxy::start(f.github->port(), 1);
        f.configure(proxy->origin());
      }
      const std::vector<std::string> copy = {"task", "copy", "gh:I_1", "--to", destination};
      const e2e::Run first = f.sandbox.run(copy, f.env);
      if (proxy) {
        EXPECT_TRUE(proxy->dropped());
      }
      EXPECT_EQ(first.exit_code, 1) << first.err;
      EXPECT_EQ(f.link(), nlohmann::json()) << first.err;
      EXPECT_EQ(f.copies_in(destination), 0u);
      // The undo takes back the link only where the write landed.
      const bool landed = !c.fault || c.fault->kind == test::FakeBoardFault::Kind::lost_answer;
      const std::string copied = destination == "md" ? "md:I_1" : "lin:issue-new-1";
      const std::string opening =
          "veltrax: the copy failed and was undone: nothing it wrote is left, whatever the write "
          "whose outcome was unknown did, since the undo read gh:I_1 back and left it as before "
          "the copy.\nit failed because: source gh could not do it: the source could not be "
          "reached: ";
      const std::string closing =
          c.said + "\nit took back what it had written to: " + (landed ? "gh:I_1, " : "") + copied +
          "\nnext: copy again; there is nothing to look for first.\n";
      EXPECT_TRUE(first.err.starts_with(opening)) << first.err;
      EXPECT_TRUE(first.err.ends_with(closing)) << first.err;
      if (c.fault) {
        EXPECT_EQ(first.err, opening + closing);
      }
      if (!landed) {
        // The undo read the link as it was and wrote nothing over it.
        const std::lock_guard lock(f.board->mutex);
        EXPECT_EQ(f.board->requests_seen["UPDATE_ISSUE"], 1u);
      }

      const e2e::Run again = f.sandbox.run(copy, f.env);
      EXPECT_EQ(again.exit_code, 0) << again.err;
      const nlohmann::json link = f.link();
      ASSERT_TRUE(link.is_object() && link.size() == 1 && link.contains(destination)) << link;
      EXPECT_TRUE(link[destination].get<std::string>().starts_with(destination + ":")) << link;
      EXPECT_EQ(f.copies_in(destination), 1u);
    }
  }
}

// The same from a Linear team, the team reached through the proxy: its
// issue's link is put back as it read before, and copying again lands.
TEST(E2eLinearLostAnswers, ALostAnswerToTheLinkLeavesNoStaleLink) {
  const auto fake = test::FakeLinear::start(std::string(kLostLinearKey));
  fake->serve_workspace(test::FakeLinearWorkspace::every_status_type());
  const auto state = test::FakeLinearState::attach(*fake, test::FakeLinearItems::generate(1));
  const auto link = [&]() -> nlohmann::json {
    const nlohmann::json slot = slot_between(state->items().issues.front().description.value_or(""),
                                             "<!-- veltrax.metadata `", "` -->");
    return slot.contains("veltrax.copies") ? slot["veltrax.copies"] : nlohmann::json();
  };
  Sandbox sandbox;
  for (const char* kind : {"tasks", "projects", "documents"}) {
    std::filesystem::create_directories(sandbox.work() / "md" / kind);
  }
  auto proxy = AnswerDroppingProxy::start(fake->port(), 1);
  sandbox.write_user_config(
      "sources:\n  lin:\n    plugin: linear\n    config:\n      endpoint: \"" + proxy->origin() +
      "/graphql\"\n      team: ENG\n      status_mapping: {backlog: Backlog, todo: Todo, "
      "in-progress: In Progress, done: Done, cancelled: Canceled}\n"
      "  md:\n    plugin: local-md\n    config: {root: \"" +
      (sandbox.work() / "md").string() + "\"}\n");
  const std::map<std::string, std::string> env{{"LINEAR_API_KEY", std::string(kLostLinearKey)}};
  const nlohmann::json before = link();
  ASSERT_EQ(before, nlohmann::json());
  const std::vector<std::string> copy = {"task", "copy", "lin:issue-1", "--to", "md"};
  const e2e::Run first = sandbox.run(copy, env);
  EXPECT_TRUE(proxy->dropped());
  EXPECT_EQ(first.exit_code, 1) << first.err;
  EXPECT_EQ(link(), before) << first.err;
  EXPECT_EQ(folder_files(sandbox.work() / "md").size(), 0u);
  EXPECT_TRUE(first.err.starts_with(
      "veltrax: the copy failed and was undone: nothing it wrote is left, whatever the write "
      "whose outcome was unknown did, since the undo read lin:issue-1 back and left it as before "
      "the copy.\n"))
      << first.err;
  EXPECT_TRUE(first.err.ends_with("\nnext: copy again; there is nothing to look for first.\n"))
      << first.err;

  const e2e::Run again = sandbox.run(copy, env);
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(link().is_object() && link().contains("md")) << link();
  EXPECT_EQ(folder_files(sandbox.work() / "md").size(), 1u);
}

// A copy whose second item fails after the first uploaded its image: the
// undo deletes the first item, and the failure names the upload it cannot
// take back rather than saying nothing is left.
TEST(E2eGitHubLostAnswers, AnUndoneCopyNamesTheUploadsItLeaves) {
  LinkFromBoard f;
  const auto uploads = test::FakeGitHubUploads::attach(*f.github, std::string(kLostGitHubToken));
  f.configure(f.github->origin());
  write_file_bytes(f.sandbox.work() / "md/tasks/a.md",
                   "---\ntitle: Shot\nstatus: todo\n---\nSee ![shot](./a.png)\n");
  write_file_bytes(f.sandbox.work() / "md/tasks/a.assets/a.png", "\x89PNG\r\n\x1a\nshot");
  write_file_bytes(f.sandbox.work() / "md/tasks/b.md", "---\ntitle: Plain\nstatus: todo\n---\n");
  const std::map<std::string, std::string> before = folder_files(f.sandbox.work() / "md");
  f.board->fail("CREATE_ISSUE", 2, test::graphql_error_fault("No more issues"));
  const e2e::Run run = f.sandbox.run({"task", "copy", "md:a", "md:b", "--to", "gh"}, f.env);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(uploads->stored().size(), 1u);
  EXPECT_EQ(folder_files(f.sandbox.work() / "md"), before);
  EXPECT_EQ(run.err,
            "veltrax: the copy failed and was undone: nothing it wrote is left but the images it "
            "uploaded.\nit failed because: source gh could not do it: the source refused the "
            "request: No more issues\nnext: fix what the source named above, then copy again.\nit "
            "took back what it had written to: gh:I_new1\nno source can take an upload back, so "
            "these images stay where the copy sent them, and copying again uploads them anew: "
            "a.png of md:a, uploaded to gh.\nnext: fix what stopped the copy, as said above, then "
            "copy again.\n");
}

}  // namespace
}  // namespace veltrax::e2e
