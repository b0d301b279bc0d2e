/*
 * Exercises reading an item's dependencies page by page from a fake board. Relations that GitHub
 * holds come first; when they are used up, a cursor of the form veltrax.depends_on:N leads on to
 * the edges recorded in the item's body, which belong to the forward direction only. The tests
 * seed the board with issues or drafts and compare pages as short from>to texts. Some also look at
 * the requests sent, to tell an answer from memory from one that was fetched.
 */
#include "veltrax-github-projects/dependencies.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "veltrax-github-projects/item_reads.hpp"
#include "veltrax-github-projects/slot.hpp"
#include "veltrax-github-projects/tests/board_fixture.hpp"

namespace veltrax::github {
namespace {

using nlohmann::json;

// Writes the far ends into a metadata slot over an empty body, each recorded as a task. The ids
// may name another source, as in other:T_9.
std::string recorded_body(const std::vector<std::string>& far_ends) {
  json endpoints = json::array();
  for (const std::string& id : far_ends) endpoints.push_back({{"id", id}, {"kind", "task"}});
  api::Metadata metadata;
  metadata.emplace("veltrax.depends_on", endpoints);
  return write_metadata_slot("", metadata).value();
}

// The dependent item stands first, so I_1>I_2 says that I_1 is blocked by I_2. That holds for a
// reverse read too, where the item asked about is the one on the right.
std::vector<std::string> edge_ends(const api::Page<api::DependencyEdge>& page) {
  std::vector<std::string> ends;
  for (const auto& edge : page.items) ends.push_back(edge.from.id() + ">" + edge.to.id());
  return ends;
}

// I_1 is blocked by I_2, I_3 and I_4, and records one dependency on another
// source's task.
void seed_blocked_issue(BoardFixture& f, bool recorded) {
  f.add_issue("I_1", 1, "Blocked");
  // The body and the blockers are set through back(), so both must happen before the loop adds
  // further issues. The loop numbers each issue from the count so far, giving I_2 number 2 and I_4
  // number 4.
  if (recorded) f.board->issues.back().issue.body = recorded_body({"other:T_9"});
  f.board->issues.back().blocked_by = {"I_2", "I_3", "I_4"};
  for (const char* id : {"I_2", "I_3", "I_4"}) f.add_issue(id, f.board->issues.size() + 1, id);
}

TEST(Dependencies, GitHubRelationsThenRecordedEdges) {
  BoardFixture f;
  seed_blocked_issue(f, true);
  const auto first = read_dependencies(f.state(), "I_1", api::ItemKind::task,
                                       api::Direction::depends_on, {std::nullopt, 10});
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(edge_ends(*first), (std::vector<std::string>{"I_1>I_2", "I_1>I_3", "I_1>I_4"}));
  // The page has room for ten yet stops after the three relations: recorded edges are not mixed in
  // but start on the next page, at offset 0.
  ASSERT_TRUE(first->next);
  EXPECT_EQ(first->next->text, "veltrax.depends_on:0");
  const auto rest = read_dependencies(f.state(), "I_1", api::ItemKind::task,
                                      api::Direction::depends_on, {first->next, 10});
  ASSERT_TRUE(rest) << rest.error().display();
  EXPECT_EQ(edge_ends(*rest), (std::vector<std::string>{"I_1>other:T_9"}));
  EXPECT_FALSE(rest->next);

  // Read from the other end, I_2 reports the relation with I_1 and stops. No recorded-edge cursor
  // follows in this direction.
  const auto reverse = read_dependencies(f.state(), "I_2", api::ItemKind::task,
                                         api::Direction::depended_on_by, {std::nullopt, 10});
  ASSERT_TRUE(reverse) << reverse.error().display();
  EXPECT_EQ(edge_ends(*reverse), (std::vector<std::string>{"I_1>I_2"}));
  EXPECT_FALSE(reverse->next);
}

TEST(Dependencies, WithoutRecordedEdgesThePageEnds) {
  BoardFixture f;
  seed_blocked_issue(f, false);
  const auto page = read_dependencies(f.state(), "I_1", api::ItemKind::task,
                                      api::Direction::depends_on, {std::nullopt, 500});
  ASSERT_TRUE(page) << page.error().display();
  EXPECT_EQ(page->items.size(), 3u);
  EXPECT_FALSE(page->next);
  // The page size of 500 is cut to 100 before it is sent, which is the most GitHub accepts for one
  // connection.
  EXPECT_EQ(f.fake->graphql_requests().at(0).variables["first"], 100);
}

TEST(Dependencies, AHeldWholeListAnswersWithoutARequestWhenThePageHoldsIt) {
  BoardFixture f;
  f.add_issue("I_1", 1, "Blocked").blocked_by = {"I_2", "I_3"};
  f.add_issue("I_2", 2, "Two");
  f.add_issue("I_3", 3, "Three");
  // Reading the task first leaves its whole list of two relations in memory. A page of two can be
  // answered from that, so the request count stays put; a page of one cannot hold the list and is
  // read from GitHub.
  ASSERT_TRUE(get_task(f.state(), "I_1"));
  const std::size_t before = f.keys().size();
  const auto two = read_dependencies(f.state(), "I_1", api::ItemKind::task,
                                     api::Direction::depends_on, {std::nullopt, 2});
  ASSERT_TRUE(two) << two.error().display();
  EXPECT_EQ(two->items.size(), 2u);
  EXPECT_EQ(f.keys().size(), before);
  const auto one = read_dependencies(f.state(), "I_1", api::ItemKind::task,
                                     api::Direction::depends_on, {std::nullopt, 1});
  ASSERT_TRUE(one) << one.error().display();
  EXPECT_EQ(f.keys().back(), "READ_DEPENDENCIES");
}

TEST(Dependencies, RecordedEdgeCursors) {
  // An empty refusal means that decoding must succeed. An empty offset then means the cursor is
  // not a recorded-edge cursor, as with the last row, and no offset is taken from it.
  struct Case {
    std::string cursor;
    api::Direction direction;
    std::optional<std::uint64_t> offset;
    std::string refusal;
  };
  const auto forward = api::Direction::depends_on;
  // A leading plus is accepted, so +2 gives 2, while a minus, a letter or no digits at all is
  // refused. In the reverse direction the same malformed ":x" gets the message about direction, so
  // the direction is judged before the number is.
  const Case cases[] = {
      {"veltrax.depends_on:5", forward, 5, ""},
      {"veltrax.depends_on:+2", forward, 2, ""},
      {"veltrax.depends_on:", forward, std::nullopt,
       "veltrax.depends_on: is not a recorded-edge cursor"},
      {"veltrax.depends_on:-1", forward, std::nullopt,
       "veltrax.depends_on:-1 is not a recorded-edge cursor"},
      {"veltrax.depends_on:x", forward, std::nullopt,
       "veltrax.depends_on:x is not a recorded-edge cursor"},
      {"veltrax.depends_on:x", api::Direction::depended_on_by, std::nullopt,
       "veltrax.depends_on:x resumes recorded forward edges, which a reverse dependency read "
       "never issues; resume it in the direction that reported it"},
      {"Y3Vyc29y", forward, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const auto decoded = decode_edge_cursor(api::Cursor{c.cursor}, c.direction);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(decoded) << c.cursor;
      EXPECT_EQ(decoded.error().display(), api::SourceError::config(c.refusal).display());
      continue;
    }
    ASSERT_TRUE(decoded) << c.cursor;
    EXPECT_EQ(*decoded, c.offset) << c.cursor;
  }
  // Five equal edges are enough, as only counts and offsets matter. Offset 5 lies just past the
  // last edge and gives an empty page, not an error. Offset 2 with a limit of 2 covers edges 2 and
  // 3, and as edge 4 remains the next cursor points there.
  const std::vector<api::DependencyEdge> five(
      5, {api::DependencyEndpoint::local("I_1", api::ItemKind::task),
          api::DependencyEndpoint::local("x", api::ItemKind::task), api::DependencyKind::blocks});
  EXPECT_TRUE(recorded_edge_page(five, 5, 10).items.empty());
  const auto middle = recorded_edge_page(five, 2, 2);
  EXPECT_EQ(middle.items.size(), 2u);
  EXPECT_EQ(middle.next, api::Cursor{"veltrax.depends_on:4"});
}

TEST(Dependencies, ADraftAnswersItsRecordedEdgesAndNothingIsRefused) {
  BoardFixture f;
  // A draft has no relations to page through first, so its recorded edges arrive on the very first
  // page. An id the board does not hold is refused instead of giving an empty page.
  f.add_draft("DI_1", "A draft").draft.body = recorded_body({"other:T_1", "other:T_2"});
  const auto page = read_dependencies(f.state(), "DI_1", api::ItemKind::task,
                                      api::Direction::depends_on, {std::nullopt, 10});
  ASSERT_TRUE(page) << page.error().display();
  EXPECT_EQ(edge_ends(*page), (std::vector<std::string>{"DI_1>other:T_1", "DI_1>other:T_2"}));

  const auto gone = read_dependencies(f.state(), "I_GONE", api::ItemKind::task,
                                      api::Direction::depends_on, {std::nullopt, 10});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, api::SourceErrorKind::refused);
}

TEST(Dependencies, ADocumentOnTheOtherEndRefusesThePage) {
  BoardFixture f;
  f.add_issue("I_1", 1, "Blocked").blocked_by = {"I_DOC"};
  // The title prefix makes this issue a document, although it is stored like any other issue.
  // Finding it among the blockers fails the whole page; the edge is not just left out.
  f.add_issue("I_DOC", 2, "DESIGN: A design");
  const auto page = read_dependencies(f.state(), "I_1", api::ItemKind::task,
                                      api::Direction::depends_on, {std::nullopt, 10});
  ASSERT_FALSE(page);
  EXPECT_NE(page.error().message->find("is a document of this board"), std::string::npos);
}

}  // namespace
}  // namespace veltrax::github
