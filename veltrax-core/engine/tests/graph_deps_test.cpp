// Dependency walks: the direct walk and the emulated reverse scan.
#include <gtest/gtest.h>

#include "veltrax-core/engine/deps.hpp"
#include "veltrax-core/engine/tests/graph_fixtures.hpp"

namespace veltrax::core {
namespace {

using graph_test::BentSource;
using graph_test::edge;
using graph_test::nth_edge;
using graph_test::task_row;

// Starts from the plain test capabilities and changes only the page size, the value that decides
// where pages break in these tests.
api::Capabilities capabilities_with_pages(std::uint32_t max_page_size) {
  auto capabilities = test::plain_capabilities();
  capabilities.max_page_size = max_page_size;
  return capabilities;
}

// "from>to" of each row, then "@cursor/position".
std::vector<std::string> described(const StreamFetch<api::DependencyEdge>& fetch) {
  // The cursor is the one that opened the row's page, with "-" for the first page, and the
  // position counts from the start of that page. Together they are what a later read needs to
  // resume at that row.
  std::vector<std::string> out;
  for (const auto& row : fetch.rows) {
    out.push_back(row.row.from.id() + ">" + row.row.to.id() + "@" +
                  (row.page_cursor ? row.page_cursor->text : "-") + "/" +
                  std::to_string(row.position));
  }
  return out;
}

TEST(GraphDirectWalk, AsksPagesOfTheLimitAndStopsOnceItIsHeld) {
  BentSource source;
  source.set_capabilities(capabilities_with_pages(100));
  for (const char* to : {"a", "b", "c", "d", "e"}) source.hold_task_edge(edge("1", to));
  PageCounter pages{0};
  auto fetch = walk_direct_dependencies(source, api::ItemKind::task, "1",
                                        api::Direction::depends_on, {}, pages, 2);
  ASSERT_TRUE(fetch.has_value());
  // The limit of 2 is below the page size of 100, so the walk asks for 2 rows and stops after one
  // page. It hands back cursor "2" for the rest without reading ahead.
  EXPECT_EQ(described(*fetch), (std::vector<std::string>{"1>a@-/0", "1>b@-/1"}));
  EXPECT_EQ(fetch->next, (api::Cursor{"2"}));
  EXPECT_EQ(pages.load(), 1u);
  EXPECT_EQ(source.requests("task_dependencies"),
            (std::vector<api::PageRequest>{{std::nullopt, 2}}));

  // Resumed at the second page, the third edge comes first.
  PageCounter more{0};
  // The start position is a page cursor plus a number of rows to skip on that page, here none.
  // Positions begin again at 0 because they belong to the page, not to the whole walk.
  auto next = walk_direct_dependencies(source, api::ItemKind::task, "1", api::Direction::depends_on,
                                       {api::Cursor{"2"}, 0}, more, 2);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(described(*next), (std::vector<std::string>{"1>c@2/0", "1>d@2/1"}));
}

TEST(GraphDirectWalk, AsksTheSourceForTheRequestedDirection) {
  BentSource source;
  // The edge is held from Q to P and asked for from P's side.
  source.hold_project_edge(edge("Q", "P", api::ItemKind::project));
  PageCounter pages{0};
  auto fetch = walk_direct_dependencies(source, api::ItemKind::project, "P",
                                        api::Direction::depended_on_by, {}, pages, 10);
  ASSERT_TRUE(fetch.has_value());
  // The direction chooses which edges come back, not how they are written: Q stays the "from" end.
  EXPECT_EQ(described(*fetch), (std::vector<std::string>{"Q>P@-/0"}));
  EXPECT_EQ(source.calls().at(0),
            (test::SourceCall{"project_dependencies", {"P", "depended-on-by"}}));
}

// Items in pages of 4. The first item page holds 3 edges to T (two of them
// from one item, whose edges span two edge pages), the second holds 5.
void hold_scan_fixture(BentSource& source) {
  // The items fall into three pages: 1 to 4, 5 to 8, and T alone. The matches per page are 3, 5
  // and 0.
  source.set_capabilities(capabilities_with_pages(4));
  for (const char* id : {"1", "2", "3", "4", "5", "6", "7", "8", "T"}) {
    source.hold_task(task_row(id, id));
  }
  // With the parallel edge added below, item 1 has five edges: T, x, y and z fill one edge page of
  // 4 and the second edge to T lands on the next. A scan that read only the first edge page would
  // miss it.
  for (const char* to : {"T", "x", "y", "z"}) source.hold_task_edge(edge("1", to));
  source.hold_task_edge(nth_edge("1", "T", 1));
  source.hold_task_edge(edge("3", "T"));
  source.hold_task_edge(edge("5", "T"));
  source.hold_task_edge(nth_edge("5", "T", 1));
  for (const char* from : {"6", "7", "8"}) source.hold_task_edge(edge(from, "T"));
  source.hold_task_edge(edge("6", "x"));
}

// Runs reverse scans over the shared layout, where a reverse read is answered by listing the items
// and reading each one's forward edges.
class GraphReverseScan : public ::testing::Test {
 protected:
  GraphReverseScan() { hold_scan_fixture(source_); }

  WalkOutcome<api::DependencyEdge> scan(const StartPosition& start, std::uint32_t limit) {
    // Starts the count again for each scan, so that it covers the latest one. The source's own
    // call log is not cleared and keeps growing across scans.
    pages_.store(0);
    return walk_reverse_dependencies(source_, api::ItemKind::task, "T", start, pages_, limit);
  }

  BentSource source_;
  PageCounter pages_{0};
};

TEST_F(GraphReverseScan, StopsAfterTheItemPageThatFillsTheLimit) {
  auto fetch = scan({}, 6);
  ASSERT_TRUE(fetch.has_value());
  // The limit is a point to stop at, not a cap. Three matches after the first item page are too
  // few for 6, so the second page is read in full and eight rows come back. Positions count the
  // matches across one item page, which is why item 3 follows item 1's two rows at 2.
  EXPECT_EQ(described(*fetch),
            (std::vector<std::string>{"1>T@-/0", "1>T@-/1", "3>T@-/2", "5>T@4/0", "5>T@4/1",
                                      "6>T@4/2", "7>T@4/3", "8>T@4/4"}));
  // The limit was reached before the last item page, so the cursor for it is returned even though
  // it turns out to hold no match.
  EXPECT_EQ(fetch->next, (api::Cursor{"8"}));
  // Two item pages; item 1 needs two edge pages, every other item one.
  EXPECT_EQ(pages_.load(), 2u + 9u);
  // Edge pages are requested at the source's page size of 4, not at the scan's limit of 6.
  for (const auto& request : source_.requests("task_dependencies")) EXPECT_EQ(request.limit, 4u);
  EXPECT_EQ(source_.requests("query_tasks"),
            (std::vector<api::PageRequest>{{std::nullopt, 4}, {api::Cursor{"4"}, 4}}));
}

TEST_F(GraphReverseScan, ResumesAtTheItemPageSkippingTheMatchesHandedOut) {
  // Skip 3 of the second page, and a skip at the page size (4) as well: the
  // scan's skip counts matched edges, not items.
  auto fetch = scan({api::Cursor{"4"}, 3}, 6);
  ASSERT_TRUE(fetch.has_value());
  // The skipped rows are item 5's two and item 6's one. The remaining rows keep positions 3 and 4,
  // counted from the start of the page, so a token made from them still fits.
  EXPECT_EQ(described(*fetch), (std::vector<std::string>{"7>T@4/3", "8>T@4/4"}));
  // Two rows do not fill the limit: the scan reads on to the end.
  EXPECT_FALSE(fetch->next.has_value());

  // Skipping 4 of the five matches leaves one, which fills the limit of 1.
  auto past_page_size = scan({api::Cursor{"4"}, 4}, 1);
  ASSERT_TRUE(past_page_size.has_value());
  EXPECT_EQ(described(*past_page_size), (std::vector<std::string>{"8>T@4/4"}));
}

TEST_F(GraphReverseScan, ReadsEverythingWhenNothingPointsAtTheItem) {
  PageCounter pages{0};
  auto fetch = walk_reverse_dependencies(source_, api::ItemKind::task, "nobody", {}, pages, 10);
  ASSERT_TRUE(fetch.has_value());
  EXPECT_TRUE(fetch->rows.empty());
  EXPECT_FALSE(fetch->next.has_value());
  EXPECT_EQ(source_.requests("query_tasks").size(), 3u);
  // With no match the limit is never reached, so all three item pages are read along with ten edge
  // pages: two for item 1 and one for each of the other eight items.
  EXPECT_EQ(pages.load(), 3u + 10u);
}

// The endpoint's id is "T", like the item asked for, but it is qualified with a source name. The
// scan is handed only the bare id and matches local endpoints alone, so the edge is left out.
TEST(GraphReverseScanOf, AQualifiedEndpointNeverNamesTheItem) {
  BentSource source;
  source.hold_task(task_row("1", "one"));
  source.hold_task_edge(
      api::DependencyEdge{api::DependencyEndpoint::local("1", api::ItemKind::task),
                          api::DependencyEndpoint::qualified(*api::SourceName::create("work"), "T",
                                                             api::ItemKind::task),
                          api::DependencyKind::blocks});
  PageCounter pages{0};
  auto fetch = walk_reverse_dependencies(source, api::ItemKind::task, "T", {}, pages, 10);
  ASSERT_TRUE(fetch.has_value());
  EXPECT_TRUE(fetch->rows.empty());
}

TEST(GraphReverseScanOf, RefusesWhatTheSourceGetsWrong) {
  const std::string walking =
      "the source returned the cursor it was given while one of its streams was being walked, "
      "so the walk would never end";
  const std::string scanning =
      "the source returned the cursor it was given while its forward edges were being scanned, "
      "so the walk would never end";
  struct Case {
    const char* name;
    BentSource::Bend bend;
    std::string message;
  };
  // The item listing and the edge pages report a repeated cursor in different words, which shows
  // where the walk got stuck. Both share one message for a page that is too long. Item 1 uses up
  // the first two edge calls and no other item holds more than two edges, so the five rows of the
  // third call come from the bend.
  const std::vector<Case> cases = {
      // Item 1's second edge page hands back its own cursor.
      {"edge cursor", {"task_dependencies", 2, true, false, std::nullopt}, scanning},
      {"item cursor", {"query_tasks", 2, true, false, std::nullopt}, walking},
      {"long edge page",
       {"task_dependencies", 3, false, true, std::nullopt},
       "the source returned 5 rows for a page of at most 4; a source may return fewer than it "
       "was asked for and never more"},
      {"long item page",
       {"query_tasks", 1, false, true, std::nullopt},
       "the source returned 5 rows for a page of at most 4; a source may return fewer than it "
       "was asked for and never more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BentSource source;
    hold_scan_fixture(source);
    source.bend(c.bend);
    PageCounter pages{0};
    // The limit of 6 matters: the first item page gives only 3 matches, so the scan has to ask for
    // a second one, which is the call the item cursor case bends.
    auto fetch = walk_reverse_dependencies(source, api::ItemKind::task, "T", {}, pages, 6);
    ASSERT_FALSE(fetch.has_value());
    // The walk returns the source's error in place of rows, even when earlier pages had already
    // matched.
    EXPECT_EQ(fetch.error(), api::SourceError::malformed(c.message));
  }
}

}  // namespace
}  // namespace veltrax::core
