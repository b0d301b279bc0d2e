// Dependency reads through the engine: placement, paging, page tokens and
// failures.
#include <gtest/gtest.h>

#include <memory>

#include "veltrax-core/engine/deps.hpp"
#include "veltrax-core/engine/engine.hpp"
#include "veltrax-core/engine/tests/graph_fixtures.hpp"
#include "veltrax-core/engine/token.hpp"

namespace veltrax::core {
namespace {

using graph_test::BentSource;
using graph_test::edge;
using graph_test::nth_edge;
using graph_test::task_row;

namespace ee = engine_error;

// Sets up a working source beside one that is already broken, so a test can reach either by name.
// The caller keeps its own pointer to the working source if it wants to inspect the calls.
Engine engine_over(std::shared_ptr<BentSource> source) {
  std::vector<ConfiguredSource> sources{
      config::BuiltSource{"work", std::move(source)},
      config::BrokenSource{"broken", "linear", api::SourceError::auth("no token")},
  };
  return Engine(std::move(sources), {}, {}, {}, {});
}

// The two parameters decide how a read is carried out: the page size caps each request, and the
// dependency support decides whether a reverse read goes to the source or is emulated by scanning
// items.
std::shared_ptr<BentSource> source_with(std::uint32_t max_page_size, api::DependencySupport tasks) {
  auto source = std::make_shared<BentSource>();
  auto capabilities = test::plain_capabilities();
  capabilities.max_page_size = max_page_size;
  capabilities.task_dependencies = tasks;
  source->set_capabilities(capabilities);
  return source;
}

// "from>to" with both ends qualified.
std::vector<std::string> edges_of(const QueryResponse<QualifiedEdge>& response) {
  std::vector<std::string> out;
  for (const auto& e : response.items) {
    out.push_back(e.from.id.to_string() + ">" + e.to.id.to_string());
  }
  return out;
}

// Every page of a read, following its tokens; the edges of all pages.
std::vector<std::string> read_all(const Engine& engine, DependencyReadArgs args,
                                  std::size_t* pages = nullptr) {
  // The arguments are taken by value, so moving the page token forward here leaves the caller's
  // copy alone.
  std::vector<std::string> all;
  std::size_t count = 0;
  while (true) {
    auto response = dependency_read(engine, args);
    EXPECT_TRUE(response.has_value()) << (response ? "" : response.error().text());
    // A failed read returns the edges gathered so far and leaves the page count unwritten. The
    // EXPECT above has already failed the test by then.
    if (!response) return all;
    EXPECT_TRUE(response->errors.empty());
    ++count;
    for (auto& e : edges_of(*response)) all.push_back(std::move(e));
    if (!response->next) break;
    // Only the token changes between reads. The item, kind and direction must stay as they were,
    // since a token is refused by a different query.
    args.page = response->next->text;
  }
  if (pages) *pages = count;
  return all;
}

TEST(GraphDependencyRead, PagesAForwardReadByTheLimit) {
  auto source = source_with(100, api::DependencySupport::both_directions);
  for (const char* to : {"a", "b", "c", "d", "e"}) source->hold_task_edge(edge("1", to));
  // The far end names another source, "ops". Local ends are qualified with the name of the source
  // being read, while this one must keep its own, giving "work:1>ops:9".
  source->hold_task_edge({api::DependencyEndpoint::local("1", api::ItemKind::task),
                          api::DependencyEndpoint::qualified(*api::SourceName::create("ops"), "9",
                                                             api::ItemKind::task),
                          api::DependencyKind::related});
  const Engine engine = engine_over(source);
  DependencyReadArgs args{{"work", "1"}, api::ItemKind::task, api::Direction::depends_on, 2, {}};

  auto first = dependency_read(engine, args);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(edges_of(*first), (std::vector<std::string>{"work:1>work:a", "work:1>work:b"}));
  ASSERT_TRUE(first->next.has_value());
  // The source could serve 100 rows but is asked for 2, the smaller of the limit and its page
  // size. This is checked before the later reads add to the same log.
  EXPECT_EQ(source->requests("task_dependencies"),
            (std::vector<api::PageRequest>{{std::nullopt, 2}}));
  // A forward read is not recorded as a pushed-down predicate; only the reverse direction appears
  // in the plan.
  EXPECT_TRUE(first->plan.per_source.at(0).pushed_down.empty());

  args.page = first->next->text;
  auto second = dependency_read(engine, args);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(edges_of(*second), (std::vector<std::string>{"work:1>work:c", "work:1>work:d"}));

  // Drops the token so that the walk starts over. Six edges at a limit of 2 make three pages, and
  // the third must carry no token, or a fourth read would follow.
  args.page.reset();
  std::size_t pages = 0;
  EXPECT_EQ(read_all(engine, args, &pages),
            (std::vector<std::string>{"work:1>work:a", "work:1>work:b", "work:1>work:c",
                                      "work:1>work:d", "work:1>work:e", "work:1>ops:9"}));
  EXPECT_EQ(pages, 3u);
}

TEST(GraphDependencyRead, ReverseReadIsPushedDownOrEmulatedBySupport) {
  // Runs the same data through both kinds of support. The edges must come out equal, and only the
  // plan and the source calls may differ.
  for (auto support :
       {api::DependencySupport::both_directions, api::DependencySupport::forward_only}) {
    const bool emulated = support == api::DependencySupport::forward_only;
    SCOPED_TRACE(emulated ? "forward-only" : "both directions");
    auto source = source_with(2, support);
    for (const char* id : {"1", "2", "3", "T"}) source->hold_task(task_row(id, id));
    source->hold_task_edge(edge("1", "T"));
    // This edge and the next miss T. They give item 1 three edges, which takes a second edge page
    // at a page size of 2, and the scan has to filter them out.
    source->hold_task_edge(edge("1", "x"));
    source->hold_task_edge(edge("1", "y"));
    source->hold_task_edge(edge("3", "T"));
    const Engine engine = engine_over(source);
    auto response = dependency_read(
        engine, {{"work", "T"}, api::ItemKind::task, api::Direction::depended_on_by, 10, {}});
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(edges_of(*response), (std::vector<std::string>{"work:1>work:T", "work:3>work:T"}));
    const SourcePlan& plan = response->plan.per_source.at(0);
    const std::vector<Predicate> reverse{Predicate::reverse_dependencies};
    // The reverse predicate appears in exactly one of the two lists, depending on who did the
    // work.
    EXPECT_EQ(plan.emulated, emulated ? reverse : std::vector<Predicate>{});
    EXPECT_EQ(plan.pushed_down, emulated ? std::vector<Predicate>{} : reverse);
    // Emulated: two item pages, two edge pages for item 1, one for each other.
    EXPECT_EQ(plan.pages_fetched, emulated ? 2u + 5u : 1u);
    if (!emulated) {
      EXPECT_EQ(source->calls().at(0),
                (test::SourceCall{"task_dependencies", {"T", "depended-on-by"}}));
    }
  }
}

// Items in pages of 2; item 1 holds three edges to T and item 2 two, so the
// first item page alone matches five edges: more than the page size.
TEST(GraphDependencyRead, EmulatedTokensResumeMidItemPageEvenPastThePageSize) {
  auto source = source_with(2, api::DependencySupport::forward_only);
  for (const char* id : {"1", "2", "3", "T"}) source->hold_task(task_row(id, id));
  // Parallel edges between the same two items count as separate matches. They are not merged, so
  // item 1 alone gives three rows.
  for (int n = 0; n < 3; ++n) source->hold_task_edge(nth_edge("1", "T", n));
  for (int n = 0; n < 2; ++n) source->hold_task_edge(nth_edge("2", "T", n));
  source->hold_task_edge(edge("3", "T"));
  const Engine engine = engine_over(source);
  DependencyReadArgs args{
      {"work", "T"}, api::ItemKind::task, api::Direction::depended_on_by, 4, {}};

  auto first = dependency_read(engine, args);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->items.size(), 4u);
  ASSERT_TRUE(first->next.has_value());
  // Skip 4 into the first item page, whose source serves pages of 2.
  auto state = decode_page_token(first->next->text);
  ASSERT_TRUE(state.has_value());
  // The first item page holds 5 matches and 4 were handed out. The token therefore points back at
  // the start of that page, without a cursor, and skips 4. Moving on to the next item page would
  // lose the fifth match.
  EXPECT_EQ(state->streams.at(0).skip, 4u);
  EXPECT_FALSE(state->streams.at(0).cursor.has_value());

  args.page = first->next->text;
  auto second = dependency_read(engine, args);
  ASSERT_TRUE(second.has_value()) << second.error().text();
  // The resumed read scans the first item page again, drops 4 matches and returns item 2's second
  // edge. Two rows do not fill the limit of 4, so it goes on to item 3 and then to the end.
  EXPECT_EQ(edges_of(*second), (std::vector<std::string>{"work:2>work:T", "work:3>work:T"}));
  EXPECT_FALSE(second->next.has_value());

  args.page.reset();
  // At a limit of 1 the walk has to stop and resume several times inside the first item page. The
  // total of 3 + 2 + 1 edges shows that none is lost or returned twice.
  args.limit = 1;
  EXPECT_EQ(read_all(engine, args).size(), 6u);
}

TEST(GraphDependencyRead, RefusesTokensOfOtherReadsAndOverlongSkipsOfDirectReads) {
  auto source = source_with(100, api::DependencySupport::both_directions);
  source->hold_task_edge(edge("1", "a"));
  const Engine engine = engine_over(source);
  DependencyReadArgs args{{"work", "1"}, api::ItemKind::task, api::Direction::depends_on, 2, {}};

  const std::string selection[] = {"work"};
  // Has to match what the read works out for itself: verb, selected sources, kind, item and
  // direction. If it differed, the second case would be refused as another query's token before
  // its skip was looked at. The limit is not part of it.
  const auto fingerprint = query_fingerprint(
      kDependenciesVerb, selection,
      canonical_dependency_text(api::ItemKind::task, "1", api::Direction::depends_on));
  const auto work = *api::SourceName::create("work");
  struct Case {
    const char* name;
    std::string token;
    std::string reason;
  };
  // In a direct read the skip counts rows within one source page, so with pages of 100 the valid
  // values run from 0 to 99. An emulated read accepts larger skips, since it counts matches.
  const std::vector<Case> cases = {
      {"a task list token",
       encode_page_token(query_fingerprint(kTaskListVerb, selection, "()"), std::nullopt,
                         {{work, api::StreamKind::items, std::nullopt, 1}}),
       "this page token was written by a different query — resume the walk it came from, or "
       "drop --page to start this one from the beginning"},
      {"a skip at the page size",
       encode_page_token(fingerprint, std::nullopt,
                         {{work, api::StreamKind::items, std::nullopt, 100}}),
       "this page token resumes 100 rows into a page of source \"work\", which serves at most "
       "100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    args.page = c.token;
    auto response = dependency_read(engine, args);
    ASSERT_FALSE(response.has_value());
    const auto* refusal = response.error().get_if<ee::BadPageToken>();
    ASSERT_NE(refusal, nullptr) << response.error().text();
    EXPECT_EQ(refusal->reason, c.reason);
  }
  // Both tokens are refused before the source is asked anything.
  EXPECT_TRUE(source->calls().empty());

  // The largest skip allowed. The source holds just one edge for the item, and skipping past it is
  // not an error.
  args.page = encode_page_token(fingerprint, std::nullopt,
                                {{work, api::StreamKind::items, std::nullopt, 99}});
  EXPECT_TRUE(dependency_read(engine, args).has_value());
}

TEST(GraphDependencyRead, SourceTroubleIsTheResponsesFailure) {
  // Forward-only support forces the emulated scan, in which one failing edge page affects the
  // whole answer.
  auto source = source_with(2, api::DependencySupport::forward_only);
  for (const char* id : {"1", "2", "3"}) source->hold_task(task_row(id, id));
  source->hold_task_edge(edge("1", "T"));
  source->hold_task_edge(edge("1", "x"));
  source->hold_task_edge(edge("1", "y"));
  // Item 1's second edge page hands back its own cursor.
  source->bend({"task_dependencies", 2, true, false, std::nullopt});
  const Engine engine = engine_over(source);
  auto response = dependency_read(
      engine, {{"work", "T"}, api::ItemKind::task, api::Direction::depended_on_by, 10, {}});
  // Trouble in the source does not fail the call. The response arrives without rows or a token and
  // carries the error beside the source's name.
  ASSERT_TRUE(response.has_value());
  // The edge from 1 to T was on a page read before the fault, but it is dropped: a stream that
  // fails hands out no partial rows.
  EXPECT_TRUE(response->items.empty());
  EXPECT_FALSE(response->next.has_value());
  ASSERT_EQ(response->errors.size(), 1u);
  EXPECT_EQ(response->errors[0].source, "work");
  EXPECT_EQ(response->errors[0].error,
            api::SourceError::malformed("the source returned the cursor it was given while its "
                                        "forward edges were being scanned, so the walk would "
                                        "never end"));
  // One item page and item 1's two edge pages. The page that broke the walk is counted too.
  EXPECT_EQ(response->plan.per_source.at(0).pages_fetched, 3u);

  auto broken = dependency_read(
      engine, {{"broken", "T"}, api::ItemKind::task, api::Direction::depends_on, 10, {}});
  ASSERT_TRUE(broken.has_value());
  EXPECT_TRUE(broken->items.empty());
  // A source that is broken from the start is not read, so it gets no plan entry, only an error in
  // the response.
  EXPECT_TRUE(broken->plan.per_source.empty());
  ASSERT_EQ(broken->errors.size(), 1u);
  EXPECT_EQ(broken->errors[0].error, api::SourceError::auth("no token"));

  auto unknown = dependency_read(
      engine, {{"nowhere", "T"}, api::ItemKind::task, api::Direction::depends_on, 10, {}});
  // An unknown name fails the call itself, in contrast to the broken source above.
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().get_if<ee::UnknownSource>(), nullptr);
}

}  // namespace
}  // namespace veltrax::core
