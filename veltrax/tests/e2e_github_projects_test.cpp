// The built program over a github-projects source whose GitHub is a fake on
// loopback, answering from a board held in state.
#include <gtest/gtest.h>

#include "tests/support/fake_github.hpp"
#include "tests/support/fake_github_board.hpp"
#include "veltrax/tests/e2e_support.hpp"

namespace veltrax::e2e {
namespace {

// Runs the program against a fake GitHub on loopback and checks its exit code and output along
// with the requests that reached the fake. A run helper owns the fake, a shared board and a
// sandbox whose config points at the fake, so issues added after construction are served to later
// runs. The fake's request log keeps growing across runs, so a test that wants one command's
// requests notes the log's length first and compares only the tail.
constexpr std::string_view kGitHubE2eToken = "ghp_e2e_0123456789abcdef";

struct GitHubBoardRun {
  std::unique_ptr<test::FakeGitHub> fake = test::FakeGitHub::start();
  std::shared_ptr<test::FakeBoard> board = std::make_shared<test::FakeBoard>();
  Sandbox sandbox;

  // `extra` is appended straight after the source's `config` line, so it has to bring its own
  // four-space indent and closing newline to stay inside the `gh` block.
  explicit GitHubBoardRun(const std::string& extra = "") {
    board->projects.push_back(test::roadmap_project());
    test::serve_board(*fake, board);
    sandbox.write_user_config(
        "sources:\n  gh:\n    plugin: github-projects\n    config: {owner: acme, "
        "project_number: 7, endpoint: \"" +
        fake->endpoint() + "\"}\n" + extra);
  }

  test::FakeBoardIssue& issue(const std::string& id, std::uint64_t number,
                              const std::string& title) {
    test::FakeBoardIssue issue;
    issue.issue.id = id;
    issue.issue.number = number;
    issue.issue.title = title;
    issue.memberships.push_back({"PVTI_" + id, "PVT_1", {{"Status", "Todo"}}});
    board->issues.push_back(std::move(issue));
    return board->issues.back();
  }

  Run run(const std::vector<std::string>& args) {
    Run run = sandbox.run(args, {{"GH_PROJECTS_TOKEN", std::string(kGitHubE2eToken)}});
    // Looks for the first 12 characters, `ghp_e2e_0123`, rather than the whole token, so a
    // shortened token in the output fails too. Both streams are checked on every run made through
    // this helper.
    EXPECT_EQ(run.out.find(kGitHubE2eToken.substr(0, 12)), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find(kGitHubE2eToken.substr(0, 12)), std::string::npos) << run.err;
    return run;
  }

  std::vector<std::string> keys_since(std::size_t before) const {
    // The named copy gives both iterators one vector to point into; `before` must not exceed its
    // size.
    const auto keys = fake->keys();
    return {keys.begin() + static_cast<std::ptrdiff_t>(before), keys.end()};
  }
};

test::CommentShape e2e_comment(std::string id, std::string body) {
  test::CommentShape comment;
  comment.id = std::move(id);
  comment.body = std::move(body);
  return comment;
}

TEST(E2eGitHubProjects, SourcesListSendsNothing) {
  GitHubBoardRun r;
  const e2e::Run run = r.run({"sources", "list"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out,
            "gh  github-projects  native: label, status, search-title, search-content, project, "
            "orphan-tasks; deps: task both-directions, project both-directions; page <= 100\n\n");
  EXPECT_TRUE(r.fake->requests().empty());
}

TEST(E2eGitHubProjects, ReadsByIdTakeOneRequestEach) {
  GitHubBoardRun r;
  r.issue("I_1", 1, "First").comments = {e2e_comment("IC_1", "hello"),
                                         e2e_comment("IC_2", "again")};
  r.issue("I_2", 2, "Second").blocked_by = {"I_1"};
  r.issue("I_P", 3, "A project");
  // The first issue added is I_1. Making it a child of I_P is what the `project:   gh:I_P` line
  // expected below rests on.
  r.board->issues[0].issue.parent = "I_P";
  r.issue("I_DOC", 4, "DESIGN: The plan");
  test::FakeBoardDraft draft;
  draft.draft.id = "DI_1";
  draft.draft.title = "A draft";
  draft.memberships.push_back({"PVTI_DI_1", "PVT_1", {{"Status", "Todo"}}});
  r.board->drafts.push_back(draft);

  // Each command's requests, and the start of what it printed.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> keys;
    // Matched as a prefix, so later output such as comments can change without failing the case.
    std::string out;
  };
  const Case cases[] = {
      {{"task", "show", "gh:I_1"},
       {"READ_ISSUE_WITH_COMMENTS"},
       "id:        gh:I_1\nkey:       1\ntitle:     First\nstatus:    todo (Todo)\nproject:   "
       "gh:I_P\nurl:       https://github.com/acme/web/issues/1\n"},
      {{"task", "show-many", "gh:I_1", "gh:I_2"}, {"READ_ISSUE_BATCH"}, "id:        gh:I_1\n"},
      {{"task", "deps", "gh:I_2"},
       {"READ_DEPENDENCIES"},
       "task gh:I_2  depends on  task gh:I_1\n\n"},
      {{"task", "deps", "gh:I_1", "--direction", "depended-on-by"},
       {"READ_DEPENDENCIES"},
       "task gh:I_2  depends on  task gh:I_1\n\n"},
      {{"task", "comment", "list", "gh:I_1"}, {"READ_ISSUE_WITH_COMMENTS"}, "comment:  IC_1\n"},
      {{"project", "show", "gh:I_P"},
       {"READ_ISSUE"},
       "id:        gh:I_P\ntitle:     A project\nstatus:    todo (Todo)\n"},
      {{"document", "show", "gh:I_DOC"},
       {"READ_ISSUE"},
       "id:        gh:I_DOC\ntitle:     The plan\nproject:   none\n"},
  };
  for (const Case& c : cases) {
    // Taken anew for each case, because the log still holds the requests of the cases before it.
    const std::size_t before = r.fake->keys().size();
    const e2e::Run run = r.run(c.args);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(run.out.starts_with(c.out)) << run.out;
    EXPECT_EQ(run.err, "") << c.args[1];
    EXPECT_EQ(r.keys_since(before), c.keys) << c.args[1];
  }

  const e2e::Run draft_comments = r.run({"task", "comment", "list", "gh:DI_1"});
  EXPECT_EQ(draft_comments.exit_code, 1);
  EXPECT_EQ(draft_comments.err,
            "veltrax: source gh could not do it: the source refused the request: task DI_1 of "
            "source gh is a draft item on the board, and GitHub keeps comments on issues alone, so "
            "a draft has none to read or write; next: convert the draft to an issue on the board, "
            "then comment on the issue it becomes\nnext: fix what the source named above, then "
            "run the command again.\n");
}

TEST(E2eGitHubProjects, ShowManyReadsTwentyFourIdsARequest) {
  GitHubBoardRun r;
  std::vector<std::string> args{"task", "show-many", "--no-comments"};
  // 25 ids overflow one batch by a single id when a batch holds 24, so exactly two requests are
  // expected.
  for (int i = 1; i <= 25; ++i) {
    r.issue("I_" + std::to_string(i), i, "Task " + std::to_string(i));
    args.push_back("gh:I_" + std::to_string(i));
  }
  const e2e::Run run = r.run(args);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(r.fake->keys(), (std::vector<std::string>{"READ_ISSUE_BATCH", "READ_ISSUE_BATCH"}));
  // The last id falls in the second batch, so finding it shows that both answers were printed.
  EXPECT_NE(run.out.find("id:        gh:I_25\n"), std::string::npos);
  for (const auto& request : r.fake->graphql_requests()) {
    EXPECT_EQ(request.http.header("Authorization"), "Bearer " + std::string(kGitHubE2eToken));
  }
}

TEST(E2eGitHubProjects, APinnedShowAfterAShowSendsNothing) {
  GitHubBoardRun r("    cache: {enabled: true}\n");
  r.issue("I_1", 1, "First");
  const e2e::Run shown = r.run({"task", "show", "gh:I_1", "--json"});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  const std::size_t version_at = shown.out.find("\"version\": \"");
  ASSERT_NE(version_at, std::string::npos) << shown.out;
  // 12 is the length of the searched text, `"version": "`, so `start` is the version's first
  // character and the next quote ends it.
  const std::size_t start = version_at + 12;
  const std::string version = shown.out.substr(start, shown.out.find('"', start) - start);
  // Counted after the first show, which may send requests to fill the cache; only the pinned show
  // has to send none.
  const std::size_t before = r.fake->keys().size();
  const e2e::Run pinned = r.run({"task", "show", "gh:I_1", "--pin", version});
  EXPECT_EQ(pinned.exit_code, 0) << pinned.err;
  EXPECT_TRUE(pinned.out.starts_with("id:        gh:I_1\n")) << pinned.out;
  EXPECT_EQ(r.keys_since(before), std::vector<std::string>{});
}

}  // namespace
}  // namespace veltrax::e2e
