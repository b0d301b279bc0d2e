/*
 * Runs the paged board queries against a fake GitHub held by BoardFixture and checks two things
 * side by side: the answers, and which requests were sent to get them. A test fills the fixture
 * with issues or scripted answers, runs queries through f.state(), then compares f.keys(), the
 * running list of request names. The state remembers what earlier calls read, so the order of
 * calls within a test matters: a repeated query is often expected to add no request. Cursors come
 * in two forms, a JSON position for the text search and a plain offset for the board listing, and
 * much of the file pins when a walk uses which.
 */
#include "veltrax-github-projects/task_queries.hpp"

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/rfc3339.hpp"
#include "veltrax-github-projects/delete.hpp"
#include "veltrax-github-projects/reads.hpp"
#include "veltrax-github-projects/search_position.hpp"
#include "veltrax-github-projects/setters.hpp"
#include "veltrax-github-projects/tests/board_fixture.hpp"

namespace veltrax::github {
namespace {

using nlohmann::json;

api::TaskQuery titled_query(std::string terms) {
  api::TaskQuery query;
  query.text = api::TextQuery{std::move(terms), api::TextFields::title};
  return query;
}

// The cursor text is passed on untouched, so a test can hand in malformed or misplaced cursors as
// easily as real ones. No cursor means the first page.
api::PageRequest page_at(std::optional<std::string> cursor, std::uint32_t limit) {
  return {cursor ? std::optional(api::Cursor{*cursor}) : std::nullopt, limit};
}

// Keeps the page's order, so comparing the result with a list checks the sorting as well as the
// membership.
std::vector<std::string> task_ids(const api::Page<api::Task>& page) {
  std::vector<std::string> ids;
  for (const api::Task& task : page.items) ids.push_back(task.id);
  return ids;
}

// With a limit of 1, the three matches take three calls. The offset counts matches, not board
// issues: after I_3 it is 2, although I_2 lies between the two hits. The connection state stays
// "initial" because the walk is still inside the first search page, which is why a single request
// serves all three calls.
TEST(TaskQueries, TheSearchWalkResumesInsideAPageItReadOnce) {
  BoardFixture f;
  f.add_issue("I_1", 1, "Login one");
  f.add_issue("I_2", 2, "Other");
  f.add_issue("I_3", 3, "Login two");
  f.add_issue("I_4", 4, "Login three");
  std::vector<std::string> seen;
  std::vector<std::string> cursors;
  std::optional<std::string> cursor;
  for (int call = 0; call < 3; ++call) {
    const auto page = query_tasks(f.state(), titled_query("login"), page_at(cursor, 1));
    ASSERT_TRUE(page) << page.error().display();
    for (const auto& id : task_ids(*page)) seen.push_back(id);
    // Each call is fed the cursor of the one before. The third page carries none, so only two
    // cursors are collected for three pages.
    cursor = page->next ? std::optional(page->next->text) : std::nullopt;
    if (cursor) cursors.push_back(*cursor);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"I_1", "I_3", "I_4"}));
  EXPECT_EQ(cursors, (std::vector<std::string>{
                         R"({"version":4,"connection":{"state":"initial"},"offset":1})",
                         R"({"version":4,"connection":{"state":"initial"},"offset":2})"}));
  EXPECT_EQ(f.keys(), std::vector<std::string>{"SEARCH_BOARD_ISSUES"});
}

TEST(TaskQueries, AnIssueOfThisRunTheSearchMissesComesAfterIt) {
  BoardFixture f;
  f.add_issue("I_1", 1, "Login one");
  f.add_issue("I_NEW", 2, "Login new");
  // The issue has to be read while the fake board still holds it; the pop_back below removes it,
  // and it works on I_NEW only because that issue was added last.
  auto fresh = read_issue(f.state(), "I_NEW");
  ASSERT_TRUE(fresh && *fresh);
  f.board->issues.pop_back();  // the search index has not caught up
  (**f.state().views.created_this_run.lock()).push_back(**fresh);
  const auto page = query_tasks(f.state(), titled_query("login"), page_at(std::nullopt, 10));
  ASSERT_TRUE(page) << page.error().display();
  EXPECT_EQ(task_ids(*page), (std::vector<std::string>{"I_1", "I_NEW"}));
  EXPECT_FALSE(page->next);
}

TEST(TaskQueries, CursorsBelongToTheirRoad) {
  BoardFixture f;
  f.add_issue("I_1", 1, "Login one");
  // A well-formed search position, so its refusal on the board road below comes from being used on
  // the wrong road and not from bad syntax.
  const std::string position = write_search_position(fresh_search_position());
  struct Case {
    const char* name;
    api::TaskQuery query;
    api::PageRequest page;
    std::string message;
  };
  // Each case has one thing wrong and is matched against the exact message. The punctuation case
  // has a valid page request, so its refusal can only come from the text.
  const std::vector<Case> cases = {
      {"a zero limit", api::TaskQuery{}, page_at(std::nullopt, 0), "page limit must be at least 1"},
      {"a word on the search road", titled_query("login"), page_at("one", 5),
       "page cursor is invalid"},
      {"a position on the board road", api::TaskQuery{}, page_at(position, 5),
       "page cursor is invalid"},
      {"a negative offset", api::TaskQuery{}, page_at("-1", 5), "page cursor is invalid"},
      {"punctuation", titled_query("***"), page_at(std::nullopt, 5),
       "cannot search for the text \"***\": GitHub's issue search indexes words, so it cannot "
       "answer a value with no letter or digit with a bounded query; search for a text holding a "
       "letter or a digit"},
  };
  for (const Case& c : cases) {
    const auto page = query_tasks(f.state(), c.query, c.page);
    ASSERT_FALSE(page) << c.name;
    EXPECT_EQ(page.error().message, c.message) << c.name;
  }
  // The board road offset: +1 skips one, and past the end is an empty page;
  // on the search road an offset continues the board listing that a search
  // past GitHub's cap turned to.
  for (const api::TaskQuery& query : {api::TaskQuery{}, titled_query("login")}) {
    // The board holds one issue, so skipping one lands exactly on the end: no items, no next
    // cursor and no error.
    const auto resumed = query_tasks(f.state(), query, page_at("+1", 5));
    ASSERT_TRUE(resumed) << resumed.error().display();
    EXPECT_TRUE(resumed->items.empty());
    EXPECT_FALSE(resumed->next);
  }
}

// Answers built here differ only in their cursor, which leaves the cursor as the one thing the
// pagination check can react to.
json cursor_board(std::optional<std::string> cursor) {
  return test::board_data("PVT_1", "Roadmap", test::roadmap_project().fields, {}, true,
                          std::move(cursor));
}

// The cursors run A, B, A. No two neighbours are equal, so comparing a cursor with just the
// previous one would miss the loop; the walk has to remember the earlier ones. It fails on the
// third answer, hence three requests.
TEST(TaskQueries, BoardCursorsThatGoRoundStop) {
  BoardFixture f;
  f.fake->answer_data("READ_BOARD", cursor_board("A"));
  f.fake->answer_data("READ_BOARD", cursor_board("B"));
  f.fake->answer_data("READ_BOARD", cursor_board("A"));
  const auto page = query_tasks(f.state(), api::TaskQuery{}, page_at(std::nullopt, 5));
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message, "GitHub pagination cursor is empty or did not advance");
  EXPECT_EQ(f.keys().size(), 3u);
}

// Ten scripted pages of 100 nodes use up the thousand results a GitHub search returns, though the
// tenth still announces another page. The listing that follows yields one issue, as the draft is
// not an issue.
TEST(TaskQueries, BoardIssuesPastTheSearchCapComeFromTheBoardListing) {
  BoardFixture f;
  f.add_issue("I_1", 1, "One");
  f.add_draft("DI_1", "A draft");
  for (int page = 0; page < 10; ++page) {
    // Pull requests fill the search pages without adding an issue, so I_1 can only have come from
    // the board listing.
    std::vector<json> nodes(100, json{{"__typename", "PullRequest"}});
    f.fake->answer_data("SEARCH_BOARD_ISSUES",
                        {{"search", test::connection(nodes, true, "p" + std::to_string(page))}});
  }
  const auto issues = read_board_issues(f.state());
  ASSERT_TRUE(issues) << issues.error().display();
  ASSERT_EQ(issues->size(), 1u);
  EXPECT_EQ((*issues)[0].id, "I_1");
  const auto keys = f.keys();
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "SEARCH_BOARD_ISSUES"), 10);
  EXPECT_EQ(keys.back(), "READ_BOARD");
  // A second read is answered from what the state kept: the request count stays equal to the copy
  // taken before it.
  EXPECT_TRUE(read_board_issues(f.state()));
  EXPECT_EQ(f.keys().size(), keys.size());
}

// Four label entries hold three distinct ids, since L_9 appears on both issues. Sorted by name and
// then id they run L_2 "api", L_1 "bug", L_9 "bug", so a limit of 2 splits the two labels named
// "bug" across pages and the id decides which comes first.
TEST(TaskQueries, LabelsSortByNameThenIdAndRefuseABadCursorFirst) {
  BoardFixture f;
  f.add_issue("I_1", 1, "One").issue.labels = {{"L_9", "bug"}, {"L_2", "api"}};
  f.add_issue("I_2", 2, "Two").issue.labels = {{"L_1", "bug"}, {"L_9", "Bug again"}};
  const auto refused = board_labels(f.state(), page_at("2x", 5));
  ASSERT_FALSE(refused);
  // The malformed offset is refused before anything is sent, unlike in query_projects, which reads
  // its candidates first.
  EXPECT_TRUE(f.keys().empty());
  const auto labels = board_labels(f.state(), page_at(std::nullopt, 2));
  ASSERT_TRUE(labels) << labels.error().display();
  ASSERT_EQ(labels->items.size(), 2u);
  EXPECT_EQ(labels->items[0].id, "L_2");
  EXPECT_EQ(labels->items[1].id, "L_1");
  EXPECT_EQ(labels->next, api::Cursor{"2"});
  const auto rest = board_labels(f.state(), page_at("2", 2));
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->items.size(), 1u);
  EXPECT_EQ(rest->items[0].name, "bug");  // L_9 keeps its first name
  EXPECT_FALSE(rest->next);
}

// Five issues mention the origin in their bodies, more than one answer of the fake carries. The
// first request has no searchAfter, and the second continues from "s:3", the position where the
// first answer stopped. All five are then dropped, because a mention in free text does not count
// as a recorded origin.
TEST(TaskQueries, TheOriginLookupReadsBothConnectionsToTheirEnds) {
  BoardFixture f;
  for (int i = 0; i < 5; ++i) {
    f.add_issue("I_" + std::to_string(i), i + 1, "Copy " + std::to_string(i)).issue.body =
        "copied from lin:ENG-1\n";
  }
  api::TaskQuery query;
  query.origin = "lin:ENG-1";
  const auto page = query_tasks(f.state(), query, page_at(std::nullopt, 10));
  ASSERT_TRUE(page) << page.error().display();
  EXPECT_TRUE(page->items.empty());  // none records the origin in its slot
  const auto sent = f.fake->graphql_requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].variables["search"], "project:acme/7 is:issue in:body \"lin:ENG-1\"");
  EXPECT_FALSE(sent[0].variables.contains("searchAfter"));
  EXPECT_EQ(sent[1].variables["searchAfter"], "s:3");
  // Kept for the command, unless the query asks for comment activity.
  EXPECT_TRUE(query_tasks(f.state(), query, page_at(std::nullopt, 10)));
  EXPECT_EQ(f.keys().size(), 2u);
  query.commented_since = platform::parse_rfc3339("2024-05-01T00:00:00Z").value();
  // With commented_since set, nothing is reused: each of the two calls sends both requests again,
  // taking the total from 2 to 6.
  for (int call = 0; call < 2; ++call) {
    EXPECT_TRUE(query_tasks(f.state(), query, page_at(std::nullopt, 10)));
  }
  EXPECT_EQ(f.keys(), std::vector<std::string>(6, "READ_ORIGIN_COPIES"));
}

TEST(TaskQueries, NarrowedListsPastTheSearchCapComeFromTheBoardListing) {
  // A thousand issues answer the search before the project and the
  // document it looks for, which only the board listing reaches.
  BoardFixture f;
  // These thousand come first and match "login" too. With I_P and I_D the title search has 1002
  // matches, more than the 1000 it can return.
  for (int n = 0; n < 1000; ++n) f.add_issue("I_" + std::to_string(n), n + 1, "Login task");
  f.add_issue("I_P", 1001, "Login epic");
  // I_C's parent link makes I_P a project, and I_E does the same for I_Q. I_Q is there to show
  // that the text is still tested on the listing: it is a project, but its title lacks "login".
  f.add_issue("I_C", 1002, "Child").issue.parent = "I_P";
  f.add_issue("I_D", 1003, "DESIGN: Login notes");
  f.add_issue("I_Q", 1004, "Other epic");
  f.add_issue("I_E", 1005, "Other child").issue.parent = "I_Q";
  api::ProjectQuery projects;
  projects.text = api::TextQuery{"login", api::TextFields::title};
  api::DocumentQuery documents;
  documents.text = projects.text;

  auto project_page = query_projects(f.state(), projects, page_at(std::nullopt, 10));
  ASSERT_TRUE(project_page) << project_page.error().display();
  ASSERT_EQ(project_page->items.size(), 1u);
  EXPECT_EQ(project_page->items[0].id, "I_P");
  // The first search page counts more matches than the search answers, so
  // no further page is asked for.
  const auto keys = f.keys();
  EXPECT_EQ(std::ranges::count(keys, "SEARCH_BOARD_ISSUES"), 1);
  // The board holds 1005 issues, read 100 at a time: ten full pages and one of five. With the
  // single search request that makes 12.
  EXPECT_EQ(std::ranges::count(keys, "READ_BOARD"), 11);
  EXPECT_EQ(keys.size(), 12u);

  // The same text answers documents from what this run read already.
  auto document_page = query_documents(f.state(), documents, page_at(std::nullopt, 10));
  ASSERT_TRUE(document_page) << document_page.error().display();
  ASSERT_EQ(document_page->items.size(), 1u);
  EXPECT_EQ(document_page->items[0].id, "I_D");
  EXPECT_EQ(f.keys().size(), keys.size());
}

// Every page of a walk, from the first to the one without a cursor.
std::vector<std::string> walked_ids(BoardFixture& f, const api::TaskQuery& query,
                                    std::uint32_t limit) {
  std::vector<std::string> ids;
  std::optional<std::string> cursor;
  do {
    const auto page = query_tasks(f.state(), query, page_at(cursor, limit));
    EXPECT_TRUE(page) << page.error().display();
    // The expectation above does not stop the function, and gtest's ASSERT macros cannot be used
    // where a value is returned. Leaving the loop here avoids dereferencing a failed page, and the
    // caller then compares a shortened list.
    if (!page) break;
    for (const auto& id : task_ids(*page)) ids.push_back(id);
    cursor = page->next ? std::optional(page->next->text) : std::nullopt;
  } while (cursor);
  return ids;
}

// A search whose matches pass GitHub's cap never answers them all: the
// first page's count turns the walk to the board listing, whose offset
// cursors carry it to the end; every task is tested here as a hit is.
TEST(TaskQueries, ATaskSearchPastTheCapWalksTheBoardListingToTheEnd) {
  BoardFixture f;
  std::vector<std::string> commented;
  for (int n = 1; n <= 1001; ++n) {
    const std::string id = "I_" + std::to_string(n);
    test::FakeBoardIssue& issue = f.add_issue(id, n, "Issue " + std::to_string(n));
    // All 1001 issues share an update time after the queried date, so the "updated" search passes
    // the cap as well. Only the 500 even-numbered ones have a comment, so the odd ones must be
    // dropped by a check on the comments themselves.
    issue.issue.updated_at = "2024-06-01T00:00:00Z";
    if (n % 2 == 0) {
      issue.comments.push_back(
          {"C_" + id, "octocat", "Seen", "2024-06-02T00:00:00Z", "2024-06-02T00:00:00Z", ""});
      commented.push_back(id);
    }
  }
  std::vector<std::string> all;
  for (int n = 1; n <= 1001; ++n) all.push_back("I_" + std::to_string(n));

  EXPECT_EQ(walked_ids(f, titled_query("issue"), 100), all);
  api::TaskQuery since;
  since.commented_since = platform::parse_rfc3339("2024-05-01T00:00:00Z").value();
  EXPECT_EQ(walked_ids(f, since, 100), commented);
  // Each search is asked for its first page alone.
  for (const std::string& text : {std::string("project:acme/7 is:issue in:title \"issue\""),
                                  std::string("project:acme/7 is:issue "
                                              "updated:>=2024-05-01T00:00:00+00:00")}) {
    // The request log covers both walks, so the search text tells them apart. Requests without a
    // search variable count as an empty text and match neither.
    const auto sent = f.fake->graphql_requests();
    EXPECT_EQ(std::ranges::count_if(sent,
                                    [&](const test::GitHubRequest& request) {
                                      return request.variables.value("search", "") == text;
                                    }),
              1)
        << text;
  }
}

// Past the cap the title search of a project reference, and the body search
// of an origin lookup, leave the board listing to find what they miss.
TEST(TaskQueries, AProjectTitleAndAnOriginPastTheSearchCapAreFoundOnTheBoard) {
  BoardFixture f;
  // These issues are near misses for both lookups. Their titles contain "Login epic" without being
  // equal to it, and their bodies name lin:ENG-9 outside a metadata block. They push each search
  // to 1001 matches, yet none may show up in an answer.
  for (int n = 1; n <= 1000; ++n) {
    f.add_issue("I_" + std::to_string(n), n, "Login epic notes").issue.body =
        "Mentions lin:ENG-9 in passing";
  }
  f.add_issue("I_P", 1001, "Login epic");
  f.add_issue("I_C", 1002, "Child").issue.parent = "I_P";
  // A copy whose origin field was never written: its body says it.
  f.add_issue("I_O", 1003, "Copied").issue.body =
      "Body\n\n<!-- veltrax.metadata\n{\"veltrax.origin\":\"lin:ENG-9\"}\n-->";

  api::TaskQuery in_project;
  in_project.project = api::ProjectFilter::is("Login epic");
  const auto children = query_tasks(f.state(), in_project, page_at(std::nullopt, 10));
  ASSERT_TRUE(children) << children.error().display();
  // The project is found by its exact title, and the answer holds its child, not the project
  // itself.
  EXPECT_EQ(task_ids(*children), std::vector<std::string>{"I_C"});

  api::TaskQuery origin;
  origin.origin = "lin:ENG-9";
  const auto copies = query_tasks(f.state(), origin, page_at(std::nullopt, 10));
  ASSERT_TRUE(copies) << copies.error().display();
  EXPECT_EQ(task_ids(*copies), std::vector<std::string>{"I_O"});
  EXPECT_EQ(std::ranges::count(f.keys(), "READ_ORIGIN_COPIES"), 1);
}

// A walk's later pages are cut from the tasks its first page selected,
// asking GitHub nothing more; a write or a delete between two pages shows
// on the next one, on the board road and on a project's.
TEST(TaskQueries, LaterPagesComeFromTheFirstSelectionUntilAWriteChangesTheViews) {
  api::TaskQuery in_project;
  in_project.project = api::ProjectFilter::is("I_P");
  for (const api::TaskQuery& query : {api::TaskQuery{}, in_project}) {
    // A fresh fixture per query keeps the second road from profiting from what the first one read.
    BoardFixture f;
    f.add_issue("I_P", 1, "Epic");
    for (int n = 1; n <= 4; ++n) {
      f.add_issue("I_" + std::to_string(n), 1 + n, "Task " + std::to_string(n)).issue.parent =
          "I_P";
    }
    const auto walk = [&](std::string cursor) {
      auto page = query_tasks(f.state(), query, page_at(std::move(cursor), 1));
      EXPECT_TRUE(page) << page.error().display();
      return page ? *page : api::Page<api::Task>{};
    };
    const auto first = query_tasks(f.state(), query, page_at(std::nullopt, 1));
    ASSERT_TRUE(first) << first.error().display();
    // I_P was added first, but having children makes it a project, so the task list starts at I_1
    // on the board road as well.
    EXPECT_EQ(task_ids(*first), std::vector<std::string>{"I_1"});
    const std::size_t read = f.keys().size();
    EXPECT_EQ(task_ids(walk("1")), std::vector<std::string>{"I_2"});
    EXPECT_EQ(f.keys().size(), read);

    ASSERT_TRUE(set_task_status(f.state(), "I_3", api::StatusCategory::done));
    // Counted again after the write, because the write sends requests of its own; the comparison
    // below covers only the page that follows it.
    std::size_t written = f.keys().size();
    const auto third = walk("2");
    ASSERT_EQ(task_ids(third), std::vector<std::string>{"I_3"});
    EXPECT_EQ(third.items[0].status.category, api::StatusCategory::done);
    EXPECT_EQ(f.keys().size(), written);
    ASSERT_TRUE(delete_item(f.state(), "I_4", BoardKind::work(api::ItemKind::task)));
    written = f.keys().size();
    // Three tasks are left after the delete, so offset 3 is exactly the end and gives an empty
    // last page. A selection kept from before the delete would still show I_4 here.
    const auto fourth = walk("3");
    EXPECT_TRUE(fourth.items.empty());
    EXPECT_FALSE(fourth.next);
    EXPECT_EQ(f.keys().size(), written);
  }
}

TEST(TaskQueries, ProjectAndDocumentListsShareTheirReadsAndTestTheRestLocally) {
  BoardFixture f;
  f.add_issue("I_P", 1, "Login epic", "Done");
  f.add_issue("I_T", 2, "Login task").issue.parent = "I_P";
  f.add_issue("I_D", 3, "DESIGN: Login notes").issue.parent = "I_P";
  f.add_issue("I_Q", 4, "Other epic");
  f.add_issue("I_U", 5, "Other task").issue.parent = "I_Q";
  api::ProjectQuery login;
  login.text = api::TextQuery{"login", api::TextFields::title};
  api::ProjectQuery login_done = login;
  login_done.statuses = {api::StatusCategory::done};
  api::ProjectQuery login_todo = login;
  login_todo.statuses = {api::StatusCategory::todo};
  // The limit of 500 is far above the number of projects, so one page holds them all and no cursor
  // needs following.
  const auto project_ids = [&](const api::ProjectQuery& query) {
    std::vector<std::string> ids;
    auto page = query_projects(f.state(), query, page_at(std::nullopt, 500));
    EXPECT_TRUE(page) << page.error().display();
    if (page) {
      for (const api::Project& project : page->items) ids.push_back(project.id);
    }
    return ids;
  };
  // One search of the text serves both status filters.
  EXPECT_EQ(project_ids(login_done), std::vector<std::string>{"I_P"});
  EXPECT_EQ(project_ids(login_todo), std::vector<std::string>{});
  EXPECT_EQ(f.keys(), std::vector<std::string>{"SEARCH_BOARD_ISSUES"});
  // Without a text the board's issues are the candidates; a bad offset is
  // found only after they were read.
  EXPECT_EQ(project_ids(api::ProjectQuery{}), (std::vector<std::string>{"I_P", "I_Q"}));
  const auto bad_cursor = query_projects(f.state(), api::ProjectQuery{}, page_at("2x", 5));
  ASSERT_FALSE(bad_cursor);
  EXPECT_EQ(bad_cursor.error().message, "page cursor is invalid");
  EXPECT_EQ(f.keys().size(), 2u);

  // A project's documents are read with its tasks; a text there is tested
  // locally, so one without a letter is not refused.
  api::DocumentQuery in_project;
  in_project.project = api::ProjectFilter::is("I_P");
  // The same "***" is refused when it has to go to GitHub's search. Here it is compared with
  // titles already at hand, so it just matches nothing.
  in_project.text = api::TextQuery{"***", api::TextFields::title};
  const auto none = query_documents(f.state(), in_project, page_at(std::nullopt, 5));
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_TRUE(none->items.empty());
  // Upper case on purpose: it has to match "notes" in I_D's title, so the local test ignores case.
  // I_T has the same parent but is a task, and stays out.
  in_project.text = api::TextQuery{"NOTES", api::TextFields::title};
  const auto notes = query_documents(f.state(), in_project, page_at(std::nullopt, 5));
  ASSERT_TRUE(notes) << notes.error().display();
  ASSERT_EQ(notes->items.size(), 1u);
  EXPECT_EQ(notes->items[0].id, "I_D");
  EXPECT_EQ(f.keys().back(), "READ_PROJECT_TASKS");
  // One search, one read of the board's issues and one read of the project: the second document
  // query reused what the first had fetched.
  EXPECT_EQ(f.keys().size(), 3u);
}

}  // namespace
}  // namespace veltrax::github
