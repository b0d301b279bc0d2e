/*
 * Follows rows from a source's pages to one merged answer. The first tests walk a single stream
 * page by page, with the engine's own filters applied on the way, and check where a walk stops,
 * what position it records for a row and which answers from a source make it fail. The merge tests
 * then interleave fetched streams in turn and decode the token that says where each one resumes.
 * The plan tests check which predicates are handed to the source and which stay with the engine,
 * and how plan entries of one source are joined.
 */
#include <gtest/gtest.h>

#include "tests/support/scripted_source.hpp"
#include "veltrax-core/engine/fetch.hpp"
#include "veltrax-core/engine/join.hpp"

namespace veltrax::core {
namespace {

using api::Cursor;
using api::Page;
using api::PageRequest;

// A source of pages given by cursor text ("" for the first page), logging
// every request it answers.
struct PagedRows {
  // A cursor that is not scripted here makes at() throw, so a walk that asks for an unexpected
  // page fails its test.
  std::map<std::string, Page<std::string>> pages;
  std::vector<PageRequest> requests;

  PageFetch<std::string> fetch() {
    // The function holds a pointer to this object, so the object must outlive the walk and stay
    // where it is. The request is logged before the lookup.
    return [this](const PageRequest& request) -> api::SourceResult<Page<std::string>> {
      requests.push_back(request);
      return pages.at(request.cursor ? request.cursor->text : "");
    };
  }
};

Page<std::string> page(std::vector<std::string> rows, std::optional<std::string> next) {
  Page<std::string> p{std::move(rows), std::nullopt};
  if (next) p.next = Cursor{*next};
  return p;
}

// Rows starting with "x" fail the engine's own predicates.
RowKeep<std::string> keep_unmarked() {
  return [](const std::string& row) -> api::SourceResult<bool> { return !row.starts_with("x"); };
}

std::vector<std::string> texts(const StreamFetch<std::string>& fetch) {
  std::vector<std::string> out;
  for (const auto& row : fetch.rows) out.push_back(row.row);
  return out;
}

TEST(EngineReadsWalk, PageSizeAsked) {
  // When the flag is false the 20 is asked for, and when it is true the 50 is. A 0 becomes 1, so
  // that a request still asks for a row.
  EXPECT_EQ(page_request_size(false, 20, 50), 20u);
  EXPECT_EQ(page_request_size(true, 20, 50), 50u);
  EXPECT_EQ(page_request_size(false, 0, 50), 1u);
  api::Capabilities zero;
  // A source that declares a page size of 0 is treated as serving one row a page.
  zero.max_page_size = 0;
  EXPECT_EQ(source_page_size(zero), 1u);
}

TEST(EngineReadsWalk, SkipCarriesAcrossPagesAndPositionsCountKeptRows) {
  // The skip of 3 counts kept rows only: a and b on the first page, then c on the second. Counting
  // x0 as well would have used it up on the first page and let c through.
  PagedRows source;
  source.pages[""] = page({"x0", "a", "b"}, "c1");
  source.pages["c1"] = page({"x1", "c", "d", "e"}, std::nullopt);
  PageCounter pages{0};
  auto walked =
      walk_pages(source.fetch(), keep_unmarked(), 4, StartPosition{std::nullopt, 3}, pages, 10);
  ASSERT_TRUE(walked.has_value());
  EXPECT_EQ(texts(*walked), (std::vector<std::string>{"d", "e"}));
  // Positions start again at 0 on each page and leave out dropped rows. On page c1 the row x1 has
  // none, c is 0 and d is 1, so cursor c1 with a skip of 1 leads back to d.
  EXPECT_EQ(walked->rows[0].position, 1u);
  EXPECT_EQ(walked->rows[0].page_cursor, Cursor{"c1"});
  EXPECT_EQ(walked->next, std::nullopt);
  EXPECT_EQ(pages.load(), 2u);
}

TEST(EngineReadsWalk, StopsAtTheBudgetButKeepsTheWholePage) {
  PagedRows source;
  source.pages[""] = page({"a", "b", "c"}, "c1");
  source.pages["c1"] = page({"d"}, std::nullopt);
  PageCounter pages{0};
  // The 3 is the page size and the 2 the number of rows wanted. The page is kept whole although it
  // overshoots by one, so the walk can go on from c1 without a skip, and c1 itself is not
  // requested.
  auto walked = walk_pages(source.fetch(), keep_unmarked(), 3, StartPosition{}, pages, 2);
  ASSERT_TRUE(walked.has_value());
  EXPECT_EQ(texts(*walked), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(walked->next, Cursor{"c1"});
  // Rows of the first page carry no cursor, because that page was asked for without one.
  EXPECT_EQ(walked->rows[0].page_cursor, std::nullopt);
  EXPECT_EQ(source.requests.size(), 1u);
}

// Only a missing next cursor ends this walk. Pages whose rows are all dropped, and pages with no
// row at all, are still counted.
TEST(EngineReadsWalk, EmptyPagesWithANextCursorAreFollowed) {
  PagedRows source;
  source.pages[""] = page({"x"}, "c1");
  source.pages["c1"] = page({}, "c2");
  source.pages["c2"] = page({"x"}, std::nullopt);
  PageCounter pages{0};
  auto walked = walk_pages(source.fetch(), keep_unmarked(), 5, StartPosition{}, pages, 5);
  ASSERT_TRUE(walked.has_value());
  EXPECT_TRUE(walked->rows.empty());
  EXPECT_EQ(walked->next, std::nullopt);
  EXPECT_EQ(pages.load(), 3u);
}

TEST(EngineReadsWalk, RefusesUntrustworthyPages) {
  struct Case {
    std::string name;
    std::map<std::string, Page<std::string>> pages;
    std::uint32_t limit;
    std::string message;
  };
  const std::string loop =
      "the source returned the cursor it was given while one of its streams was being walked, so "
      "the walk would never end";
  // In the first case only "a" would survive the filter, so the length must be measured on the
  // rows as sent, before any are dropped. In the cycle, c2 is answered with c1, which differs from
  // the cursor just given, so the walk has to remember all the cursors it has used and not just
  // the latest.
  std::vector<Case> cases = {
      {"too long",
       {{"", page({"a", "x", "x"}, std::nullopt)}},
       2,
       "the source returned 3 rows for a page of at most 2; a source may return fewer than it "
       "was asked for and never more"},
      {"same cursor", {{"", page({"a"}, "c1")}, {"c1", page({"b"}, "c1")}}, 1, loop},
      // A cycle through an earlier cursor is refused too, not only a repeat.
      {"cycle", {{"", page({"a"}, "c1")}, {"c1", page({}, "c2")}, {"c2", page({}, "c1")}}, 1, loop},
  };
  for (Case& c : cases) {
    PagedRows source;
    source.pages = c.pages;
    PageCounter pages{0};
    auto walked = walk_pages(source.fetch(), keep_unmarked(), c.limit, StartPosition{}, pages, 10);
    ASSERT_FALSE(walked.has_value()) << c.name;
    EXPECT_EQ(walked.error(), api::SourceError::malformed(c.message)) << c.name;
  }
}

TEST(EngineReadsWalk, FirstPageNeverRefusedByTheGuard) {
  PagedRows source;
  source.pages[""] = page({"a"}, "");
  source.pages[""].next = Cursor{"c1"};
  source.pages["c1"] = page({"b"}, std::nullopt);
  PageCounter pages{0};
  // A resumed walk starting at c1 that is answered c1 is refused; a fresh
  // one is not.
  auto fresh = walk_pages(source.fetch(), keep_unmarked(), 1, StartPosition{}, pages, 10);
  ASSERT_TRUE(fresh.has_value());
  // The page now names itself as next. The resumed walk was given c1 as its start, so that cursor
  // already counts as used.
  source.pages["c1"] = page({"b"}, "c1");
  auto resumed =
      walk_pages(source.fetch(), keep_unmarked(), 1, StartPosition{Cursor{"c1"}, 0}, pages, 10);
  EXPECT_FALSE(resumed.has_value());
}

// A time passed as nullopt stays unset, which lets a test hold a comment that was never edited and
// has only its creation time.
api::Comment comment_at(std::string id, std::optional<std::string> created,
                        std::optional<std::string> updated) {
  api::Comment c;
  c.id = std::move(id);
  c.body = "b";
  if (created) c.created_at = platform::parse_rfc3339(*created).value();
  if (updated) c.updated_at = platform::parse_rfc3339(*updated).value();
  return c;
}

api::Task task(std::string id) {
  api::Task t;
  t.id = id;
  t.title = "Task " + id;
  return t;
}

TEST(EngineReadsWalk, CommentedSinceReadsCommentsWhenTheSourceCannot) {
  test::ScriptedSource source;
  api::Capabilities caps = test::plain_capabilities();
  caps.comments = api::Support::native;
  // One row a page puts each of the four tasks on a page of its own, which is where the count of 4
  // below comes from.
  caps.max_page_size = 1;
  source.set_capabilities(caps);
  for (const char* id : {"quiet", "edited", "late", "none"}) source.hold_task(task(id));
  source.hold_comment("quiet", comment_at("c1", "2024-01-01T00:00:00Z", std::nullopt));
  source.hold_comment("edited", comment_at("c2", "2024-01-01T00:00:00Z", "2024-06-01T00:00:00Z"));
  source.hold_comment("late", comment_at("c3", "2024-01-01T00:00:00Z", std::nullopt));
  source.hold_comment("late", comment_at("c4", "2024-07-01T00:00:00Z", std::nullopt));
  // The edit of c2 falls exactly on this instant and its task is kept, so the bound is inclusive.
  // "late" is kept for its second comment, created in July, although its first is too old. "quiet"
  // has only an old comment and "none" has no comment.
  auto since = platform::parse_rfc3339("2024-06-01T00:00:00Z").value();
  PlacedTaskQuery query =
      place_task_predicates(caps, {}, api::ProjectFilter::any(), {}, since, {}, std::nullopt);
  // The source has comments but no filter of its own for this predicate, so the engine must read
  // each task's comments during the walk.
  ASSERT_EQ(query.placement.at(Predicate::commented_since), PredicateOutcome::applied_locally);
  PageCounter pages{0};
  auto walked = walk_task_stream(source, query, {}, pages, 10);
  ASSERT_TRUE(walked.has_value());
  ASSERT_EQ(walked->rows.size(), 2u);
  EXPECT_EQ(walked->rows[0].row.id, "edited");
  EXPECT_EQ(walked->rows[1].row.id, "late");
  // Comment pages do not count as the stream's pages.
  EXPECT_EQ(pages.load(), 4u);

  // The query placed earlier is used again unchanged, so the walk itself has to notice that the
  // source no longer offers comments. It then keeps no task, and does not ask for comments that
  // cannot be had.
  caps.comments = api::Support::unsupported;
  source.set_capabilities(caps);
  // Drops the calls logged by the first walk, which did read comments and would spoil the count
  // below.
  source.clear_calls();
  PageCounter again{0};
  auto none = walk_task_stream(source, query, {}, again, 10);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->rows.empty());
  std::vector<std::string> operations = source.operations();
  EXPECT_EQ(std::count(operations.begin(), operations.end(), "task_comments"), 0);
}

// Answers every comment page with the cursor it was given.
class LoopingComments : public test::ScriptedSource {
 public:
  api::SourceResult<std::optional<Page<api::Comment>>> task_comments(
      const api::NativeId&, const PageRequest& request) override {
    Page<api::Comment> p;
    // The first request has no cursor and is answered "c". The second is given "c" and gets it
    // back, and that is the repeat the walk must refuse.
    p.next = request.cursor ? *request.cursor : Cursor{"c"};
    return p;
  }
};

TEST(EngineReadsWalk, RepeatedCommentCursorFailsTheStream) {
  LoopingComments source;
  api::Capabilities caps = test::plain_capabilities();
  caps.comments = api::Support::native;
  source.set_capabilities(caps);
  source.hold_task(task("t"));
  auto since = platform::parse_rfc3339("2024-06-01T00:00:00Z").value();
  PlacedTaskQuery query =
      place_task_predicates(caps, {}, api::ProjectFilter::any(), {}, since, {}, std::nullopt);
  PageCounter pages{0};
  auto walked = walk_task_stream(source, query, {}, pages, 10);
  // The failure reaches the whole stream: the task is not quietly dropped or kept on comments that
  // were read only in part.
  ASSERT_FALSE(walked.has_value());
  EXPECT_EQ(walked.error().message,
            "the source returned the cursor it was given while walking a task's comments, so the "
            "walk would never end");
}

// Answers every page of tasks with one task (none while `empty` holds a
// page number at or above it) and a cursor never seen before, up to
// `last` pages; every task's comments with two pages holding none.
class EndlessTasks : public test::ScriptedSource {
 public:
  // The request is ignored and pages are numbered by a counter from 1, so the answer depends on
  // how many calls came before. A second walk over the same object needs the counter set back.
  api::SourceResult<Page<api::Task>> query_tasks(const api::TaskQuery&,
                                                 const PageRequest&) override {
    ++asked;
    const std::uint64_t page = ++task_pages;
    Page<api::Task> p;
    // The empty stretch is half open: a page at empty_from is empty, a page at empty_until is not.
    const bool empty_page = empty_from && page >= *empty_from && page < empty_until;
    // With fresh unset each page that is not empty repeats the task "t", while its cursor is still
    // new.
    if (!empty_page) p.items.push_back(task(fresh ? "t" + std::to_string(page) : "t"));
    if (!last || page < *last) p.next = Cursor{"c" + std::to_string(page)};
    return p;
  }
  api::SourceResult<std::optional<Page<api::Comment>>> task_comments(
      const api::NativeId&, const PageRequest& request) override {
    ++asked;
    Page<api::Comment> p;
    // Two empty comment pages a task: the first names "more" as next, and the request that carries
    // a cursor gets the last one.
    if (!request.cursor) p.next = Cursor{"more"};
    return p;
  }
  bool fresh = true;
  std::optional<std::uint64_t> last;
  std::optional<std::uint64_t> empty_from;
  std::uint64_t empty_until = UINT64_MAX;
  // Counts task pages and comment pages together, unlike task_pages, which also numbers the pages.
  std::uint64_t asked = 0;
  std::uint64_t task_pages = 0;
};

// A walk is not bounded by its page count: one that keeps bringing rows
// runs to its end however small its pages are, also when the engine's own
// filter keeps none of them and when each row's comments are read.
TEST(EngineReadsWalk, AWalkOfSmallPagesRunsToItsEnd) {
  EndlessTasks source;
  source.last = 5000;
  api::Capabilities caps = test::plain_capabilities();
  caps.comments = api::Support::native;
  source.set_capabilities(caps);
  PlacedTaskQuery narrowed = place_task_predicates(caps, {}, api::ProjectFilter::any(), {},
                                                   std::nullopt, {}, std::nullopt);
  // Set by hand on the engine's side of the query. The scripted tasks are given no priority, so
  // each is fetched and then dropped.
  narrowed.local.priorities = {api::Priority::urgent};
  PageCounter pages{0};
  auto walked = walk_task_stream(source, narrowed, {}, pages, 10);
  ASSERT_TRUE(walked.has_value()) << walked.error().message.value_or("");
  EXPECT_TRUE(walked->rows.empty());
  EXPECT_FALSE(walked->next.has_value());
  // Since no row is kept, this also shows that the limit on empty pages looks at what the source
  // sent and not at what the filter left. No comment is read either, or the number would be
  // higher.
  EXPECT_EQ(source.asked, 5000u);

  source.asked = 0;
  // Without this the next task page would be number 5001, past last, and so would name no next
  // page: the walk would end after one page.
  source.task_pages = 0;
  auto since = platform::parse_rfc3339("2024-06-01T00:00:00Z").value();
  PlacedTaskQuery commented =
      place_task_predicates(caps, {}, api::ProjectFilter::any(), {}, since, {}, std::nullopt);
  PageCounter again{0};
  auto tested = walk_task_stream(source, commented, {}, again, 10);
  ASSERT_TRUE(tested.has_value()) << tested.error().message.value_or("");
  // A task page and two comment pages a task.
  EXPECT_EQ(source.asked, 3u * 5000u);
}

// Pages that bring nothing stop the walk once they come a hundred in a
// row; fewer in a row, between pages that do bring rows, are borne.
TEST(EngineReadsWalk, AWalkOfEmptyPagesStopsAfterAHundredInARow) {
  struct Case {
    std::uint64_t empty_from;
    std::uint64_t empty_until;
    std::optional<std::uint64_t> last;
    bool fails;
    std::uint64_t asked;
  };
  // The limit is 100. In the first case pages 1 to 100 are empty and the walk stops on the
  // hundredth. In the second, two pages bring rows and 3 to 102 are empty, which makes 102
  // requests. In the third, pages 3 to 101 are empty, only 99 in a row, and page 102 brings a row
  // again, so the walk reaches its last page, 300.
  const std::vector<Case> cases{
      {1, UINT64_MAX, std::nullopt, true, kMaxEmptyPages},
      {3, UINT64_MAX, std::nullopt, true, 2 + kMaxEmptyPages},
      {3, 3 + kMaxEmptyPages - 1, 300, false, 300},
  };
  for (const auto& c : cases) {
    EndlessTasks source;
    source.empty_from = c.empty_from;
    source.empty_until = c.empty_until;
    source.last = c.last;
    api::Capabilities caps = test::plain_capabilities();
    source.set_capabilities(caps);
    PlacedTaskQuery query = place_task_predicates(caps, {}, api::ProjectFilter::any(), {},
                                                  std::nullopt, {}, std::nullopt);
    PageCounter pages{0};
    // The number of rows wanted is set far above what these sources give. With 10, the last case
    // would have its rows after page 109 and stop there, short of 300.
    auto walked = walk_task_stream(source, query, {}, pages, 100000);
    EXPECT_EQ(walked.has_value(), !c.fails) << c.empty_from;
    if (c.fails && !walked) {
      EXPECT_EQ(walked.error().message,
                "the source answered 100 pages in a row with no row while one of its streams was "
                "being walked, each naming a next page, so the walk was getting nowhere; a source "
                "with more to give fills its pages");
    }
    EXPECT_EQ(source.asked, c.asked) << c.empty_from;
  }
}

TEST(EngineReadsWalk, ATaskAnsweredTwiceFailsTheWalk) {
  EndlessTasks source;
  // Pages one and two both hold the task "t" but name the new cursors c1 and c2, so the cursor
  // check has nothing to object to and the repeated id alone fails the walk, on the second
  // request.
  source.fresh = false;
  api::Capabilities caps = test::plain_capabilities();
  source.set_capabilities(caps);
  PlacedTaskQuery query = place_task_predicates(caps, {}, api::ProjectFilter::any(), {},
                                                std::nullopt, {}, std::nullopt);
  PageCounter pages{0};
  auto walked = walk_task_stream(source, query, {}, pages, 10);
  ASSERT_FALSE(walked.has_value());
  EXPECT_EQ(walked.error().message,
            "the source answered the task t twice while one of its streams was being walked, and "
            "a walk holds each item once");
  EXPECT_EQ(source.asked, 2u);
}

// ---- The merge ----------------------------------------------------------------------

FetchedStream<api::Label> stream_of(std::string source, std::vector<std::string> rows,
                                    std::optional<std::string> next = std::nullopt) {
  FetchedStream<api::Label> s;
  s.source = std::move(source);
  std::uint32_t position = 0;
  for (std::string& id : rows) {
    api::Label label;
    label.id = id;
    label.name = id;
    // Each row gets a page cursor made from its own id and a position that runs through the whole
    // list. A token built from these shows exactly which row it resumes at: a3 is "p-a3" with a
    // skip of 2.
    s.rows.push_back({label, Cursor{"p-" + id}, position++});
  }
  if (next) s.next = Cursor{*next};
  return s;
}

std::vector<std::string> ids(const QueryResponse<Qualified<api::Label>>& response) {
  std::vector<std::string> out;
  for (const auto& item : response.items) out.push_back(item.id.to_string());
  return out;
}

api::SourceName sn(std::string_view s) {
  return api::SourceName::create(s).value();
}

TEST(EngineReadsMerge, InterleavesAndOwesTheStoppingStream) {
  std::vector<FetchedStream<api::Label>> streams;
  streams.push_back(stream_of("a", {"a1", "a2", "a3"}));
  streams.push_back(stream_of("b", {"b1"}, "nb"));
  streams.push_back(stream_of("c", {"c1", "c2"}));
  // Four rows are wanted. The first round takes a1, b1 and c1, the second takes a2 and the answer
  // is full.
  auto response = round_robin_merge(ReadAccumulator{}, std::move(streams), 4, std::nullopt, "fp");
  EXPECT_EQ(ids(response), (std::vector<std::string>{"a:a1", "b:b1", "c:c1", "a:a2"}));
  ASSERT_TRUE(response.next.has_value());
  auto token = decode_page_token(response.next->text);
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->query, "fp");
  // After "a" the turn would pass to "b", but it has no fetched row left, so the next row is owed
  // to "c", which still holds c2.
  EXPECT_EQ(token->owed, (api::Owed{sn("c"), api::StreamKind::items}));
  ASSERT_EQ(token->streams.size(), 3u);
  // A stream with rows left over resumes at the first one not returned, by that row's page and
  // position. Stream "b" below has given all its rows, so it resumes at the start of its next page
  // with a skip of 0.
  EXPECT_EQ(token->streams[0],
            (api::StreamState{sn("a"), api::StreamKind::items, Cursor{"p-a3"}, 2}));
  EXPECT_EQ(token->streams[1],
            (api::StreamState{sn("b"), api::StreamKind::items, Cursor{"nb"}, 0}));
  EXPECT_EQ(token->streams[2],
            (api::StreamState{sn("c"), api::StreamKind::items, Cursor{"p-c2"}, 1}));
}

TEST(EngineReadsMerge, StartsAtTheOwedStreamAndEndsWithoutToken) {
  std::vector<FetchedStream<api::Label>> streams;
  streams.push_back(stream_of("a", {"a1"}));
  streams.push_back(stream_of("b", {"b1", "b2", "b3"}));
  // The owed stream takes the first turn and the order wraps round from there: b1, a1, then "b"
  // alone once "a" has run out. All four rows fit in 10 and no stream has a next page, so there is
  // nothing to resume.
  auto response = round_robin_merge(ReadAccumulator{}, std::move(streams), 10,
                                    api::Owed{sn("b"), api::StreamKind::items}, "fp");
  EXPECT_EQ(ids(response), (std::vector<std::string>{"b:b1", "a:a1", "b:b2", "b:b3"}));
  EXPECT_EQ(response.next, std::nullopt);

  // An owed stream that is not among those fetched, here because there are none, is no error and
  // simply gives an empty answer.
  auto empty = round_robin_merge(ReadAccumulator{}, std::vector<FetchedStream<api::Label>>{}, 3,
                                 api::Owed{sn("z"), api::StreamKind::items}, "fp");
  EXPECT_TRUE(empty.items.empty());
  EXPECT_EQ(empty.next, std::nullopt);
}

TEST(EngineReadsMerge, FullAtTheLastTurnOwesTheNextStreamWithARow) {
  std::vector<FetchedStream<api::Label>> streams;
  streams.push_back(stream_of("a", {"a1"}, "na"));
  streams.push_back(stream_of("b", {"b1"}));
  streams.push_back(stream_of("c", {"c1", "c2"}));
  auto response = round_robin_merge(ReadAccumulator{}, std::move(streams), 3, std::nullopt, "fp");
  auto token = decode_page_token(response.next->text);
  ASSERT_TRUE(token.has_value());
  // The third row fills the answer on the last stream's turn, and the search for the next one
  // wraps round. "a" has a next page but no fetched row and "b" is finished, so "c" is owed for
  // c2.
  EXPECT_EQ(token->owed, (api::Owed{sn("c"), api::StreamKind::items}));
  // "b" has neither rows nor a next page and is left out. "a" stays for its next page, although it
  // is not the one owed.
  EXPECT_EQ(token->streams.size(), 2u);
}

TEST(EngineReadsPlan, FinishMergesEntriesOfOneSource) {
  SourcePlan b1{"b", "k", {}, {Predicate::search_title}, {}, {Predicate::project}, 0};
  SourcePlan a{"a", "k", {}, {}, {}, {}, 2};
  SourcePlan b2{"b", "other", {}, {Predicate::search_title, Predicate::label}, {}, {}, 4294967295u};
  // Entries are joined by source name and keep the order in which a source first appears, so "b"
  // stays ahead of "a". The kind comes from its first entry, "k", and "other" is dropped.
  QueryPlan plan = finish_query_plan({b1, a, b2});
  ASSERT_EQ(plan.per_source.size(), 2u);
  EXPECT_EQ(plan.per_source[0].source, "b");
  EXPECT_EQ(plan.per_source[0].kind, "k");
  // search_title stands in both entries but is listed once, and label comes first although b2
  // names it last, so the joined list is not in order of arrival.
  EXPECT_EQ(plan.per_source[0].applied_locally,
            (std::vector<Predicate>{Predicate::label, Predicate::search_title}));
  EXPECT_EQ(plan.per_source[0].unavailable, (std::vector<Predicate>{Predicate::project}));
  // The pages of both entries, 0 and 4294967295, give the largest value 32 bits can hold.
  EXPECT_EQ(plan.per_source[0].pages_fetched, 4294967295u);
  EXPECT_EQ(plan.per_source[1], a);
}

TEST(EngineReadsPlan, PlacesEachPredicateByCapability) {
  api::Capabilities caps = test::plain_capabilities();
  caps.filter_by_label = api::Support::native;
  caps.search_title = api::Support::native;
  caps.projects = api::Support::native;
  Filters filters;
  filters.labels.all_of = {"bug"};
  // The text may match in the title or the content, and this source searches titles only. Pushing
  // down the title half would lose tasks that match in their content alone, so the whole text
  // stays with the engine.
  filters.text = api::TextQuery{"x", api::TextFields::title_or_content};
  auto placed =
      place_task_predicates(caps, filters, api::ProjectFilter::orphans(), {api::Priority::high},
                            std::nullopt, {}, GlobalId{"work", "T-1"});
  // The label goes to the source. Asking for tasks with no project stays local even though the
  // source has native projects, and so do priority and origin.
  EXPECT_EQ(placed.placement,
            (Placement{{Predicate::label, PredicateOutcome::pushed_down},
                       {Predicate::priority, PredicateOutcome::applied_locally},
                       {Predicate::origin, PredicateOutcome::applied_locally},
                       {Predicate::search_title, PredicateOutcome::applied_locally},
                       {Predicate::search_content, PredicateOutcome::applied_locally},
                       {Predicate::project, PredicateOutcome::applied_locally}}));
  EXPECT_EQ(placed.pushed.labels.all_of, (std::vector<std::string>{"bug"}));
  EXPECT_EQ(placed.pushed.text, std::nullopt);
  EXPECT_EQ(placed.local.text, filters.text);
  EXPECT_EQ(placed.local.origin, (GlobalId{"work", "T-1"}));
  EXPECT_TRUE(placed.filters_locally());

  // Searching the title alone is something the source can do in full, so the text is now pushed
  // down and search_content is not listed at all.
  filters.text->fields = api::TextFields::title;
  caps.filter_by_origin = api::Support::native;
  auto title_only = place_task_predicates(caps, filters, api::ProjectFilter::is("P"), {},
                                          std::nullopt, {}, GlobalId{"work", "T-1"});
  EXPECT_EQ(title_only.placement.at(Predicate::search_title), PredicateOutcome::pushed_down);
  EXPECT_FALSE(title_only.placement.contains(Predicate::search_content));
  // The origin is handed to the source as text, source and native id joined by a colon, while the
  // local side above keeps it as a GlobalId.
  EXPECT_EQ(title_only.pushed.origin, "work:T-1");
  EXPECT_EQ(title_only.placement.at(Predicate::project), PredicateOutcome::pushed_down);
  // Label, title, project and origin are all pushed down and no priority is asked for this time,
  // so nothing is left for the engine to filter.
  EXPECT_FALSE(title_only.filters_locally());
}

}  // namespace
}  // namespace veltrax::core
