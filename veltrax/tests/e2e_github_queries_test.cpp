// The list verbs of the built program over a github-projects source whose
// GitHub is a fake board on loopback: which requests each sends, and what
// it lists.
#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/fake_github.hpp"
#include "tests/support/fake_github_board.hpp"
#include "veltrax/tests/e2e_support.hpp"

namespace veltrax::e2e {
namespace {

using nlohmann::json;

constexpr std::string_view kQueriesToken = "ghp_e2e_queries_0123456789abcdef";

struct GitHubQueryRun {
  std::unique_ptr<test::FakeGitHub> fake = test::FakeGitHub::start();
  std::shared_ptr<test::FakeBoard> board = std::make_shared<test::FakeBoard>();
  Sandbox sandbox;

  GitHubQueryRun() {
    test::FakeBoardProject project = test::roadmap_project();
    project.fields.push_back(test::text_field("F_ORIGIN", "veltrax.origin"));
    board->projects.push_back(project);
    test::serve_board(*fake, board);
    sandbox.write_user_config(
        "sources:\n  gh:\n    plugin: github-projects\n    config: {owner: acme, "
        "project_number: 7, endpoint: \"" +
        fake->endpoint() + "\"}\n");
  }

  test::FakeBoardIssue& issue(const std::string& id, const std::string& title,
                              std::vector<test::LabelShape> labels = {},
                              std::optional<std::string> parent = std::nullopt) {
    test::FakeBoardIssue issue;
    issue.issue.id = id;
    issue.issue.number = board->issues.size() + 1;
    issue.issue.title = title;
    issue.issue.labels = std::move(labels);
    issue.issue.parent = std::move(parent);
    issue.memberships.push_back({"PVTI_" + id, "PVT_1", {{"Status", "Todo"}}});
    board->issues.push_back(std::move(issue));
    return board->issues.back();
  }

  Run run(const std::vector<std::string>& args) {
    Run run = sandbox.run(args, {{"GH_PROJECTS_TOKEN", std::string(kQueriesToken)}});
    EXPECT_EQ(run.out.find(kQueriesToken.substr(0, 12)), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find(kQueriesToken.substr(0, 12)), std::string::npos) << run.err;
    return run;
  }

  json run_json(std::vector<std::string> args) {
    args.insert(args.begin(), "--json");
    const Run result = run(args);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return json::parse(result.out);
  }

  std::vector<std::string> keys_since(std::size_t before) const {
    const auto keys = fake->keys();
    return {keys.begin() + static_cast<std::ptrdiff_t>(before), keys.end()};
  }

  std::vector<test::GitHubRequest> requests_since(std::size_t before) const {
    const auto all = fake->graphql_requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
  }
};

std::vector<std::string> listed_titles(const json& page) {
  std::vector<std::string> titles;
  for (const json& row : page["items"]) titles.push_back(row["item"]["title"]);
  return titles;
}

// GitHub's search takes a `project:` qualifier naming no board as matching
// nothing: a search-answered list that finds nothing asks whether the board
// is there, and one that is not fails the source as the board listing does.
TEST(E2eGitHubQueries, AnEmptySearchOfABoardGitHubDoesNotHaveFails) {
  struct Case {
    std::string setting;
    std::vector<std::string> args;
    std::string board;
  };
  const std::vector<Case> cases = {
      {"sources.gh.config.project_number=8", {"project", "list"}, "acme/8"},
      {"sources.gh.config.owner=nobody", {"search", "login"}, "nobody/7"},
      {"sources.gh.config.project_number=8", {"task", "list", "--search", "login"}, "acme/8"},
      {"sources.gh.config.project_number=8", {"task", "list", "--project", "I_1"}, "acme/8"},
      {"sources.gh.config.project_number=8", {"document", "list", "--project", "I_9"}, "acme/8"},
  };
  for (const Case& c : cases) {
    GitHubQueryRun r;
    r.issue("I_1", "Login timeout");
    std::vector<std::string> args = {"--json", "--set", c.setting};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const e2e::Run run = r.run(args);
    EXPECT_EQ(run.exit_code, 4) << run.err;
    const json answer = json::parse(run.out);
    EXPECT_TRUE(answer.at("items").empty());
    ASSERT_FALSE(answer.at("errors").empty()) << run.out;
    for (const json& failure : answer.at("errors")) {
      EXPECT_EQ(failure["error"]["message"],
                "GitHub project " + c.board + " was not found or is not visible to the token");
    }
  }
  // The board that is there, searched for what it does not hold: empty.
  GitHubQueryRun r;
  r.issue("I_1", "Login timeout");
  const std::size_t before = r.fake->keys().size();
  EXPECT_TRUE(r.run_json({"project", "list", "--search", "nothing"}).at("items").empty());
  EXPECT_EQ(r.keys_since(before),
            (std::vector<std::string>{"SEARCH_BOARD_ISSUES", "READ_PROJECT_PUBLIC"}));
}

// One item read of a board GitHub does not have names the board, not a
// missing item: a wrong owner or number is what is wrong.
TEST(E2eGitHubQueries, AShowOfABoardGitHubDoesNotHaveNamesTheBoard) {
  const std::string partial =
      "veltrax: source gh could not answer: the source refused the request: GitHub project "
      "nobody/7 was not found or is not visible to the token\nveltrax: next: no source answered, "
      "so there is no answer to accept without the source(s) named above; fix them — each line "
      "says what failed — then run the command again.\n";
  struct Case {
    std::vector<std::string> read;
    int exit_code;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"task", "show", "gh:I_1"}, 4, "\n", partial},
      {{"task", "show", "gh:I_1", "--no-comments"}, 4, "\n", partial},
      {{"project", "show", "gh:I_1"}, 4, "\n", partial},
      {{"document", "show", "gh:I_1"}, 4, "\n", partial},
      // A graph is drawn whole or not at all.
      {{"project", "graph", "gh:I_1"},
       1,
       "",
       "veltrax: source gh could not do it: the source refused the request: GitHub project "
       "nobody/7 was not found or is not visible to the token\nnext: fix what the source named "
       "above, then run the command again.\n"},
  };
  for (const Case& c : cases) {
    GitHubQueryRun r;
    r.issue("I_1", "Login timeout");
    std::vector<std::string> args = {"--set", "sources.gh.config.owner=nobody"};
    args.insert(args.end(), c.read.begin(), c.read.end());
    const e2e::Run run = r.run(args);
    const std::string row = c.read[0] + " " + c.read[1];
    EXPECT_EQ(run.exit_code, c.exit_code) << row;
    EXPECT_EQ(run.out, c.out) << row;
    EXPECT_EQ(run.err, c.err) << row;
  }
}

// The board is asked about only on the path that found nothing: a show that
// finds its item, and a create that reads its id first, send no more; a
// show of an id the board that is there does not hold still says so.
TEST(E2eGitHubQueries, OnlyAShowThatFindsNothingAsksAboutTheBoard) {
  GitHubQueryRun r;
  r.issue("I_1", "Login timeout");
  r.issue("P_1", "Plan");
  r.issue("C_1", "Child", {}, "P_1");
  struct Case {
    std::vector<std::string> args;
    int exit_code;
  };
  for (const Case& c : std::vector<Case>{
           {{"project", "show", "gh:P_1"}, 0},
           {{"project", "graph", "gh:P_1"}, 0},
           {{"task", "show", "gh:I_1"}, 0},
           {{"project", "show", "gh:I_404"}, 1},
       }) {
    const std::size_t before = r.fake->keys().size();
    const e2e::Run run = r.run(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.args[0] << run.err;
    const auto keys = r.keys_since(before);
    EXPECT_EQ(std::ranges::count(keys, "READ_PROJECT_PUBLIC"), c.exit_code == 0 ? 0 : 1)
        << c.args[0] << " " << c.args[2];
    if (c.exit_code != 0) {
      EXPECT_TRUE(run.err.starts_with("veltrax: no project with the id gh:I_404\n")) << run.err;
    }
  }
}

// The dependencies of an id the board does not hold are refused as its
// show is, rather than passed on as GitHub's refusal of the node id.
TEST(E2eGitHubQueries, DependenciesOfAnIdTheBoardLacksAreRefused) {
  GitHubQueryRun r;
  r.issue("I_1", "Login timeout");
  const std::vector<std::vector<std::string>> refused = {
      {"task", "deps", "gh:I_999"},
      {"task", "deps", "gh:I_999", "--direction", "depended-on-by"},
  };
  for (const auto& args : refused) {
    const e2e::Run run = r.run(args);
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_TRUE(run.err.starts_with("veltrax: no task with the id gh:I_999\nnext: check the id"))
        << run.err;
    EXPECT_EQ(run.out, "");
  }
  const e2e::Run held = r.run({"task", "deps", "gh:I_1"});
  EXPECT_EQ(held.exit_code, 0) << held.err;
}

TEST(E2eGitHubQueries, TaskListReadsTheBoardAndItsIssuesOnceAndPages) {
  GitHubQueryRun r;
  for (int i = 0; i < 120; ++i) r.issue("I_" + std::to_string(i), "Task " + std::to_string(i));
  json first = r.run_json({"task", "list", "--limit", "100"});
  EXPECT_EQ(first["items"].size(), 100u);
  EXPECT_EQ(r.keys_since(0),
            (std::vector<std::string>{"READ_BOARD", "READ_BOARD", "SEARCH_BOARD_ISSUES",
                                      "SEARCH_BOARD_ISSUES"}));
  ASSERT_TRUE(first["next"].is_string());
  json second = r.run_json({"task", "list", "--limit", "100", "--page", first["next"]});
  EXPECT_EQ(second["items"].size(), 20u);
  EXPECT_EQ(second["items"][19]["item"]["title"], "Task 119");
  EXPECT_TRUE(second["next"].is_null());
}

TEST(E2eGitHubQueries, NarrowedTaskListsSendTheExactSearch) {
  GitHubQueryRun r;
  r.issue("I_1", "Login timeout").issue.body = "a\n";
  r.issue("I_2", "Other");
  struct Case {
    std::vector<std::string> args;
    std::string search;
    std::vector<std::string> titles;
  };
  const std::vector<Case> cases = {
      {{"--search", "login", "--in", "title"},
       "project:acme/7 is:issue in:title \"login\"",
       {"Login timeout"}},
      {{"--metadata", "acme.ticket=x\" OR repo:other/app \"y"},
       "project:acme/7 is:issue in:body \"x\\\\  OR repo:other/app \\\\ y\"",
       {}},
      {{"--commented-since", "2024-05-01T00:00:00Z"},
       "project:acme/7 is:issue updated:>=2024-05-01T00:00:00+00:00",
       {}},
  };
  for (const Case& c : cases) {
    const std::size_t before = r.fake->keys().size();
    std::vector<std::string> args = {"task", "list"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(listed_titles(r.run_json(args)), c.titles) << c.search;
    const auto sent = r.requests_since(before);
    // A search that finds nothing asks once whether the board is there at all.
    ASSERT_EQ(sent.size(), c.titles.empty() ? 2u : 1u) << c.search;
    EXPECT_EQ(sent[0].key, "SEARCH_BOARD_ISSUES");
    EXPECT_EQ(sent[0].variables.value("search", sent[0].variables.dump()), c.search);
    if (c.titles.empty()) {
      EXPECT_EQ(sent[1].key, "READ_PROJECT_PUBLIC");
    }
  }
}

// GitHub's search answers at most 1,000 results of one search: a narrowed
// list whose matches pass that is read from the board listing instead,
// every issue tested here, so no match is missing. One that matches fewer
// walks the search as before.
TEST(E2eGitHubQueries, NarrowedListsPastGitHubsSearchCapListEveryMatch) {
  GitHubQueryRun r;
  for (int i = 1; i <= 1100; ++i) {
    r.issue("I_" + std::to_string(i), "Issue " + std::to_string(i)).issue.body =
        "Body\n\n<!-- veltrax.metadata\n{\"acme.team\":\"" +
        std::string(i <= 1050 ? "core" : "web") + "\"}\n-->";
  }
  struct Case {
    std::vector<std::string> args;
    int first;
    int last;
    bool listed;  // read from the board listing
  };
  const std::vector<Case> cases = {
      {{"--search", "Issue"}, 1, 1100, true},
      {{"--metadata", "acme.team=core"}, 1, 1050, true},
      {{"--metadata", "acme.team=web"}, 1051, 1100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const std::size_t before = r.fake->keys().size();
    std::vector<std::string> args = {"task", "list", "--limit", "5000"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const json listed = r.run_json(args);
    std::vector<std::string> titles = listed_titles(listed);
    std::ranges::sort(titles);
    std::vector<std::string> expected;
    for (int i = c.first; i <= c.last; ++i) expected.push_back("Issue " + std::to_string(i));
    std::ranges::sort(expected);
    EXPECT_EQ(titles, expected);
    EXPECT_TRUE(listed["next"].is_null());
    const auto sent = r.requests_since(before);
    const auto board_pages = std::ranges::count_if(
        sent, [](const test::GitHubRequest& request) { return request.key == "READ_BOARD"; });
    EXPECT_EQ(board_pages, c.listed ? 11 : 0);
    if (c.listed) {
      // Only the first page of the query's own search is asked for.
      const auto searched = std::ranges::count_if(sent, [&](const test::GitHubRequest& request) {
        return request.key == "SEARCH_BOARD_ISSUES" &&
               request.variables["search"] != "project:acme/7 is:issue";
      });
      EXPECT_EQ(searched, 1);
    }
  }
}

TEST(E2eGitHubQueries, ProjectOriginDocumentAndLabelLists) {
  GitHubQueryRun r;
  r.issue("I_P", "Roadmap work", {{"L_2", "infra"}});
  r.issue("I_T1", "First", {{"L_1", "bug"}}, "I_P");
  r.issue("I_T2", "Second", {}, "I_P");
  r.issue("I_D", "DESIGN: Notes");
  r.issue("I_C", "Copied").memberships[0].values["veltrax.origin"] = "lin:ENG-1";
  // Items of the board's project are the project issue's sub-issues.
  json by_title = r.run_json({"task", "list", "--project", "roadmap WORK"});
  EXPECT_EQ(listed_titles(by_title), (std::vector<std::string>{"First", "Second"}));
  json by_id = r.run_json({"task", "list", "--project", "gh:I_P"});
  EXPECT_EQ(listed_titles(by_id), (std::vector<std::string>{"First", "Second"}));

  const std::size_t before = r.fake->keys().size();
  json origin = r.run_json({"task", "list", "--origin", "lin:ENG-1"});
  EXPECT_EQ(listed_titles(origin), std::vector<std::string>{"Copied"});
  const auto sent = r.requests_since(before);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].key, "READ_ORIGIN_COPIES");
  EXPECT_EQ(sent[0].variables["filter"], "veltrax.origin:\"lin:ENG-1\"");

  EXPECT_EQ(listed_titles(r.run_json({"document", "list", "--no-project"})),
            std::vector<std::string>{"Notes"});
  json labels = r.run_json({"label", "list"});
  ASSERT_EQ(labels["items"].size(), 2u);
  EXPECT_EQ(labels["items"][0]["item"]["name"], "bug");
  EXPECT_EQ(labels["items"][1]["item"]["name"], "infra");
}

TEST(E2eGitHubQueries, ProjectListSearchAndAProjectNarrowedByText) {
  GitHubQueryRun r;
  r.issue("I_P", "Roadmap work");
  r.issue("I_T1", "Login form", {}, "I_P");
  r.issue("I_T2", "Second", {}, "I_P");
  r.issue("I_Q", "Login revamp");
  r.issue("I_T3", "Other login", {}, "I_Q");
  r.issue("I_D", "DESIGN: Login notes");

  // Projects without a text come from the board's issues alone.
  std::size_t before = r.fake->keys().size();
  EXPECT_EQ(listed_titles(r.run_json({"project", "list"})),
            (std::vector<std::string>{"Roadmap work", "Login revamp"}));
  EXPECT_EQ(r.keys_since(before), std::vector<std::string>{"SEARCH_BOARD_ISSUES"});

  // A project's tasks are read whole; the text is tested on them, not searched.
  before = r.fake->keys().size();
  EXPECT_EQ(listed_titles(r.run_json({"task", "list", "--project", "gh:I_P", "--search", "login"})),
            std::vector<std::string>{"Login form"});
  EXPECT_EQ(r.keys_since(before), std::vector<std::string>{"READ_PROJECT_TASKS"});

  // The search walks the tasks and reads the projects' search, one request each.
  before = r.fake->keys().size();
  const json found = r.run_json({"search", "login"});
  std::vector<std::string> titles = listed_titles(found);
  std::ranges::sort(titles);
  EXPECT_EQ(titles, (std::vector<std::string>{"Login form", "Login revamp", "Other login"}));
  const auto sent = r.requests_since(before);
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& request : sent) {
    EXPECT_EQ(request.key, "SEARCH_BOARD_ISSUES");
    EXPECT_EQ(request.variables["search"], "project:acme/7 is:issue in:title,body \"login\"");
  }
}

TEST(E2eGitHubQueries, AnOriginWithCommentActivityReadsTheCommentsOfRecentCopiesOnly) {
  GitHubQueryRun r;
  test::FakeBoardIssue& recent = r.issue("I_C1", "Copied and discussed");
  recent.issue.updated_at = "2024-06-02T00:00:00Z";
  recent.memberships[0].values["veltrax.origin"] = "lin:ENG-1";
  test::CommentShape comment;
  comment.created_at = comment.updated_at = "2024-06-01T00:00:00Z";
  recent.comments.push_back(comment);
  r.issue("I_C2", "Copied long ago").memberships[0].values["veltrax.origin"] = "lin:ENG-1";
  const json page = r.run_json(
      {"task", "list", "--origin", "lin:ENG-1", "--commented-since", "2024-05-01T00:00:00Z"});
  EXPECT_EQ(listed_titles(page), std::vector<std::string>{"Copied and discussed"});
  // The older copy cannot hold a newer comment: only the recent one's are read.
  EXPECT_EQ(r.keys_since(0), (std::vector<std::string>{"READ_ORIGIN_COPIES", "READ_COMMENTS"}));
  EXPECT_EQ(r.requests_since(1)[0].variables["id"], "I_C1");
}

}  // namespace
}  // namespace veltrax::e2e
