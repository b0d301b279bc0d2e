/*
 * Follows a search from the query to the filtered records: building GitHub search terms, refusing
 * values the search cannot answer, reading result pages and selecting among records. Term building
 * and the selections are plain functions, tested with tables or hand-made records. The page tests
 * run a source against a fake GitHub server that gives canned pages and records the requests. The
 * search is only a first narrowing: page reading drops nodes that are not issues of this board,
 * and the filters at the end compare records with the query locally.
 */
#include "veltrax-github-projects/search.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/rfc3339.hpp"
#include "tests/support/fake_github.hpp"
#include "veltrax-github-projects/narrowed.hpp"
#include "veltrax-github-projects/source.hpp"
#include "veltrax-github-projects/tests/test_source.hpp"

namespace veltrax::github {
namespace {

using nlohmann::json;
using test::FakeGitHub;

// The result is unwrapped without a check, so the value and path must be ones that make accepts.
api::MetadataMatch search_match(std::string value, std::vector<std::string> path = {}) {
  return api::MetadataMatch::make("acme.ticket", std::move(path), std::move(value)).value();
}

api::TaskQuery text_query(std::string terms, api::TextFields fields,
                          std::vector<api::MetadataMatch> metadata = {}) {
  api::TaskQuery query;
  query.text = api::TextQuery{std::move(terms), fields};
  query.metadata = std::move(metadata);
  return query;
}

TEST(SearchTerms, QualifierAndQuotedTermsByQuery) {
  api::TaskQuery metadata_only;
  metadata_only.metadata = {search_match("v1")};
  api::TaskQuery blank_text = text_query("  ", api::TextFields::title);
  struct Case {
    const char* name;
    api::TaskQuery query;
    // No terms at all means that the query does not narrow the search.
    std::optional<std::string> terms;
  };
  // The text's fields choose the qualifier, and a metadata value adds the body to it: a title
  // query becomes in:title,body once v1 must be found too. Each value is its own quoted phrase,
  // text first. In the text a double quote becomes a space; in a metadata value it becomes two
  // backslashes and a space. The OR and repo: in the longest value thus stay inside the phrase
  // instead of acting as search syntax.
  const std::vector<Case> cases = {
      {"title", text_query("login timeout", api::TextFields::title), "in:title \"login timeout\""},
      {"title with metadata", text_query("login", api::TextFields::title, {search_match("v1")}),
       "in:title,body \"login\" \"v1\""},
      {"content", text_query("x", api::TextFields::content), "in:body \"x\""},
      {"either", text_query("x", api::TextFields::title_or_content), "in:title,body \"x\""},
      {"metadata alone", metadata_only, "in:body \"v1\""},
      {"blank text does not narrow", blank_text, std::nullopt},
      {"nothing", api::TaskQuery{}, std::nullopt},
      // A quote cannot end the phrase; a backslash stays doubled.
      {"quote and OR in a value",
       text_query("a", api::TextFields::content, {search_match("x\" OR repo:other/app \"y")}),
       "in:body \"a\" \"x\\\\  OR repo:other/app \\\\ y\""},
      {"a\"b", text_query("a\"b", api::TextFields::content, {search_match("a\"b")}),
       "in:body \"a b\" \"a\\\\ b\""},
  };
  for (const Case& c : cases) {
    // The placeholder lets an absent result and a text be compared directly, and a failure prints
    // both sides.
    EXPECT_EQ(task_search_terms(c.query).value_or("(none)"), c.terms.value_or("(none)")) << c.name;
  }
}

TEST(SearchTerms, TheWholeSearchTextOfACommentedSinceQuery) {
  auto source = make_test_source();
  api::TaskQuery query = text_query("login timeout", api::TextFields::title, {search_match("v1")});
  // The fraction .75 is dropped, not rounded up. With >= the earlier bound can only let in more
  // issues; rounding up to second 01 would miss one updated at 00:00:00.80.
  const auto since = platform::parse_rfc3339("2024-05-01T00:00:00.75Z").value();
  EXPECT_EQ(commented_since_term(since), "updated:>=2024-05-01T00:00:00+00:00");
  // The order is fixed: the board and issue qualifiers, then the time bound, then the terms.
  // Without further text the first part stands alone.
  EXPECT_EQ(board_search_query(
                *source, commented_since_term(since) + " " + task_search_terms(query).value()),
            "project:acme/7 is:issue updated:>=2024-05-01T00:00:00+00:00 in:title,body "
            "\"login timeout\" \"v1\"");
  EXPECT_EQ(board_search_query(*source, std::nullopt), "project:acme/7 is:issue");
}

TEST(SearchTerms, ProjectAndDocumentTexts) {
  EXPECT_EQ(search_text_for_query(api::TextQuery{"x", api::TextFields::title}).value(),
            "in:title \"x\"");
  // An empty text and a query without text both give no search text, so there is no qualifier
  // without a phrase after it.
  EXPECT_FALSE(search_text_for_query(api::TextQuery{"", api::TextFields::title}));
  EXPECT_FALSE(search_text_for_query(std::nullopt));
}

TEST(SearchTerms, ValuesWithoutALetterOrDigitAreRefused) {
  // The text and metadata refusals share this middle part; the value concerned comes before it and
  // the advice after it.
  const std::string reason =
      "GitHub's issue search indexes words, so it cannot answer a value with no letter or digit "
      "with a bounded query";
  EXPECT_EQ(validate_search_text(text_query("***", api::TextFields::title)).error().message,
            "cannot search for the text \"***\": " + reason +
                "; search for a text holding a letter or a digit");
  // The text and the first metadata value pass, so the refusal has to come from the second one,
  // which shows that the check does not stop at the first match.
  api::TaskQuery value = text_query("ok", api::TextFields::title,
                                    {search_match("v1"), search_match("--", {"a", "b"})});
  const auto refused = validate_search_text(value);
  EXPECT_EQ(refused.error().kind, api::SourceErrorKind::refused);
  // The value's place is written as the key and its path joined by slashes: acme.ticket with a and
  // b gives acme.ticket/a/b.
  EXPECT_EQ(refused.error().message,
            "cannot filter by the metadata value \"--\" at "
            "\"acme.ticket/a/b\": " +
                reason + "; filter by a value holding a letter or a digit");
  // A blank text passes although it has no letter or digit, because it adds no search term.
  EXPECT_TRUE(validate_search_text(text_query(" ", api::TextFields::title)));
  // Letters and digits are judged beyond ASCII: an accented letter passes, and so does the
  // Arabic-Indic digit three.
  EXPECT_TRUE(validate_search_text(text_query("é", api::TextFields::title)));
  EXPECT_TRUE(validate_text_query(api::TextQuery{"٣", api::TextFields::title}));
  EXPECT_FALSE(validate_text_query(api::TextQuery{"!?", api::TextFields::title}));
}

// more and cursor are set apart so that a test can also build pages that contradict themselves,
// such as one that reports another page with an empty cursor.
json search_answer(std::vector<json> nodes, bool more = false,
                   std::optional<std::string> cursor = std::nullopt) {
  return {{"search", test::connection(std::move(nodes), more, std::move(cursor))}};
}

// The issue belongs to the default ProjectRef, which matches the board of the test source; an
// issue with a membership of another board is dropped by the page reader.
json board_issue(std::string id, std::string title = "An issue") {
  test::IssueShape shape;
  // id is copied, not moved, because the membership's item id is built from it below.
  shape.id = id;
  shape.title = std::move(title);
  return test::with_memberships(test::issue_node(shape),
                                {test::membership_node("PVTI_" + id, test::ProjectRef{}, {})});
}

class SearchPages : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake starts first because the source is built with its endpoint.
    fake = FakeGitHub::start();
    source = make_test_source(fake->endpoint());
  }
  // Members are destroyed in reverse order, so the source goes before the server it talks to.
  std::unique_ptr<FakeGitHub> fake;
  std::unique_ptr<GitHubProjectsSource> source;
};

TEST_F(SearchPages, KeepsThisBoardsIssuesAndFollowsCursors) {
  test::ProjectRef other;
  // The test source reads board 7 of acme, so an issue on number 8 belongs elsewhere.
  other.number = 8;
  test::IssueShape shape;
  shape.id = "I_9";
  json elsewhere =
      test::with_memberships(test::issue_node(shape), {test::membership_node("PVTI_9", other, {})});
  // Of the three nodes only I_1 is kept: the second is a pull request and the third sits on
  // another board. Dropping nodes must not end the paging, since the page still reports another
  // one after cursor c1.
  fake->answer_data(
      "SEARCH_BOARD_ISSUES",
      search_answer({board_issue("I_1"), json{{"__typename", "PullRequest"}}, elsewhere}, true,
                    "c1"));
  fake->answer_data("SEARCH_BOARD_ISSUES", search_answer({board_issue("I_2")}));
  const auto records = read_search_pages(*source, "in:title \"x\"");
  ASSERT_TRUE(records) << records.error().display();
  EXPECT_FALSE(records->capped);
  ASSERT_EQ(records->records.size(), 2u);
  EXPECT_EQ(records->records[0].id, "I_1");
  EXPECT_EQ(records->records[1].id, "I_2");
  const auto sent = fake->graphql_requests();
  ASSERT_EQ(sent.size(), 2u);
  // The caller passes only the terms; the project and issue qualifiers are put in front. A null
  // after asks for the first page, and the next request repeats the cursor c1.
  EXPECT_EQ(sent[0].variables, (json{{"search", "project:acme/7 is:issue in:title \"x\""},
                                     {"type", "ISSUE"},
                                     {"first", 20},
                                     {"after", nullptr},
                                     {"nestedFirst", 50},
                                     {"boardItems", 3},
                                     {"duplicates", true}}));
  EXPECT_EQ(sent[1].variables["after"], "c1");
}

TEST_F(SearchPages, StopsAtThePageThatReachesGitHubsCap) {
  int page = 0;
  // Each answer claims another page and brings a new cursor, so neither the last-page flag nor the
  // repeated-cursor check can end the loop; only the cap does.
  fake->handle("SEARCH_BOARD_ISSUES", [&page](const test::GitHubRequest&) {
    std::vector<json> nodes(20, json{{"__typename", "PullRequest"}});
    ++page;
    return test::graphql_data_answer(search_answer(nodes, true, "c" + std::to_string(page)));
  });
  const auto records = read_search_pages(*source, "in:body \"x\"");
  ASSERT_TRUE(records) << records.error().display();
  // GitHub's search gives at most 1000 results, and 50 pages of 20 nodes reach that. The nodes
  // count even though none of them becomes a record, so capped is set with an empty list.
  EXPECT_TRUE(records->capped);
  EXPECT_TRUE(records->records.empty());
  EXPECT_EQ(page, 50);
}

TEST_F(SearchPages, MalformedAnswersEndThePage) {
  struct Case {
    json data;
    std::string message;
  };
  // The first three cases break off one layer further in each time: no connection, no node array,
  // no pageInfo. The last two have a whole shape and fail on the cursor: c0 is the one the page
  // was asked with, so following it would fetch the same page again.
  const std::vector<Case> cases = {
      {json::object(), "GitHub search response has no search connection"},
      {{{"search", {{"nodes", nullptr}}}}, "GitHub search nodes is not an array"},
      {{{"search", {{"nodes", json::array()}}}}, "GitHub search connection has no pageInfo"},
      {search_answer({}, true, ""), "GitHub pagination cursor is empty or did not advance"},
      {search_answer({}, true, "c0"), "GitHub pagination cursor is empty or did not advance"},
  };
  for (const Case& c : cases) {
    fake->answer_data("SEARCH_BOARD_ISSUES", c.data);
    const auto page = search_page(*source, "q", std::string("c0"), 20);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().message, c.message);
  }
}

TEST(SearchPageInfo, ReadsAConnectionAgainstItsCursor) {
  struct Case {
    json connection;
    std::optional<std::string> previous;
    // Set when the read should succeed; otherwise the message is compared.
    std::optional<SearchPageInfo> info;
    std::string message;
  };
  // When no page follows, a null endCursor keeps the previous cursor A, while a given one, C,
  // replaces it. When a page follows, the cursor must be there and must differ from the previous
  // one; a missing cursor and a repeated one have separate messages.
  const std::vector<Case> cases = {
      {{{"pageInfo", test::page_info(true, "B")}}, "A", SearchPageInfo{true, "B"}, ""},
      {{{"pageInfo", test::page_info(false)}}, "A", SearchPageInfo{false, "A"}, ""},
      {{{"pageInfo", test::page_info(false, "C")}}, "A", SearchPageInfo{false, "C"}, ""},
      {json::object(), std::nullopt, std::nullopt, "GitHub connection has no pageInfo"},
      {{{"pageInfo", {{"hasNextPage", true}, {"endCursor", 3}}}},
       std::nullopt,
       std::nullopt,
       "GitHub response field endCursor is not a string or null"},
      {{{"pageInfo", {{"endCursor", "B"}}}},
       std::nullopt,
       std::nullopt,
       "GitHub response is missing boolean field hasNextPage"},
      {{{"pageInfo", test::page_info(true)}},
       std::nullopt,
       std::nullopt,
       "GitHub connection reports another page and no endCursor"},
      {{{"pageInfo", test::page_info(true, "A")}},
       "A",
       std::nullopt,
       "GitHub pagination cursor is empty or did not advance"},
  };
  for (const Case& c : cases) {
    const auto info = read_search_page_info(c.connection, c.previous);
    if (c.info) {
      ASSERT_TRUE(info) << info.error().display();
      EXPECT_EQ(info->more, c.info->more);
      EXPECT_TRUE(info->cursor == c.info->cursor);
    } else {
      ASSERT_FALSE(info);
      EXPECT_EQ(info.error().message, c.message);
    }
  }
}

// ---- selections over records --------------------------------------------

Resolved listed_record(std::string id, BoardKind kind, std::string title,
                       std::vector<api::Label> labels = {},
                       std::optional<std::string> parent = std::nullopt) {
  // Fields not passed in, such as status, keep their defaults; a test that needs one sets it
  // afterwards.
  Resolved record;
  record.id = std::move(id);
  record.kind = kind;
  record.title = std::move(title);
  record.labels = std::move(labels);
  record.parent = std::move(parent);
  return record;
}

TEST(BoardLabels, FirstOccurrenceByIdWins) {
  const api::Label bug{"L_1", "bug", "d73a4a"};
  // Labels are told apart by id, not by name. The second L_1 is dropped although its name and
  // colour differ, and L_2 is kept although its name repeats that of the first label.
  const std::vector<Resolved> items = {
      listed_record("I_1", BoardKind::work(api::ItemKind::task), "a", {bug}),
      listed_record("I_2", BoardKind::document(), "b",
                    {api::Label{"L_1", "Bug", "ffffff"}, api::Label{"L_2", "bug", "000000"}}),
  };
  const auto labels = collect_board_labels(items, {});
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_EQ(labels[0], bug);
  EXPECT_EQ(labels[1].id, "L_2");
  // Labels handed in as the second argument are kept even when no record carries them, so a list
  // can be built up over several batches.
  EXPECT_EQ(collect_board_labels({}, labels), labels);
}

TEST(BoardLabels, ProjectTitleMatchFoldsAsciiCaseOnly) {
  // The lookup must pass over the task with the exact title and the project whose title merely
  // begins with it, and return I_3. É and é stay different because only ASCII letters are folded.
  const std::vector<Resolved> items = {
      listed_record("I_1", BoardKind::work(api::ItemKind::task), "ROADMAP"),
      listed_record("I_2", BoardKind::work(api::ItemKind::project), "Roadmap 2"),
      listed_record("I_3", BoardKind::work(api::ItemKind::project), "Roadmap"),
      listed_record("I_4", BoardKind::work(api::ItemKind::project), "É"),
  };
  EXPECT_EQ(find_project_titled(items, "ROADMAP").value().id, "I_3");
  EXPECT_FALSE(find_project_titled(items, "é"));
  EXPECT_FALSE(find_project_titled(items, "Road"));
}

TEST(NarrowedFilters, DocumentsByProjectAndProjectsByStatus) {
  // I_3 serves twice: as the project that holds the first document and as the one record with a
  // status.
  Resolved done = listed_record("I_3", BoardKind::work(api::ItemKind::project), "Beta");
  done.status = api::Status{api::StatusCategory::done, "Done"};
  const std::vector<Resolved> records = {
      listed_record("I_1", BoardKind::document(), "Notes", {}, "I_3"),
      listed_record("I_2", BoardKind::document(), "Notes"),
      listed_record("I_4", BoardKind::work(api::ItemKind::project), "Alpha"),
      done,
      listed_record("I_5", BoardKind::work(api::ItemKind::task), "Beta task"),
  };
  api::DocumentQuery orphans;
  // An orphan is a document without a parent, so I_2 alone remains, though the two projects and
  // the task have no parent either.
  orphans.project = api::ProjectFilter::orphans();
  ASSERT_EQ(filter_documents(records, orphans).size(), 1u);
  EXPECT_EQ(filter_documents(records, orphans)[0].id, "I_2");
  api::DocumentQuery in_beta;
  in_beta.project = api::ProjectFilter::is("I_3");
  EXPECT_EQ(filter_documents(records, in_beta).at(0).id, "I_1");

  api::ProjectQuery finished;
  // Alpha has no status at all and does not match a status filter.
  finished.statuses = {api::StatusCategory::done};
  EXPECT_EQ(filter_projects(records, finished).size(), 1u);
  api::ProjectQuery beta;
  // A part of the title is enough and case is ignored, so bet finds Beta. Beta task holds the same
  // letters but is not a project.
  beta.text = api::TextQuery{"bet", api::TextFields::title};
  ASSERT_EQ(filter_projects(records, beta).size(), 1u);
  EXPECT_EQ(filter_projects(records, beta)[0].id, "I_3");
}

}  // namespace
}  // namespace veltrax::github
