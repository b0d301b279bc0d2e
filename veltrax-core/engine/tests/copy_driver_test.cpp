// The copy as a command runs it: its refusals, a copy and its repetition,
// and a copy that fails part way.
#include <chrono>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/scripted_source.hpp"
#include "veltrax-core/engine/copy/copy.hpp"
#include "veltrax-core/engine/copy/request.hpp"
#include "veltrax-core/engine/tests/copy_fixtures.hpp"
#include "veltrax-in-memory/source.hpp"

namespace veltrax::core::copy_driver_test {
namespace {

std::shared_ptr<in_memory::InMemorySource> driver_home() {
  in_memory::InMemoryConfig config;
  config.capabilities.documents = api::Support::native;
  config.tasks = {copy_test::task("T-1", "first", "v1"), copy_test::task("T-2", "second", "v1")};
  return std::make_shared<in_memory::InMemorySource>(config);
}

CopyRequest copy_of(std::vector<GlobalId> ids, std::string to = "work") {
  CopyRequest request;
  request.to = std::move(to);
  request.items = CopyItems{CopyItems::ByIds{std::move(ids)}};
  request.kind = CopyKind{CopyKind::Tasks{}};
  return request;
}

TEST(Copy, RefusesABadRequestBeforeReadingAnything) {
  auto home = std::make_shared<test::ScriptedSource>();
  auto work = std::make_shared<test::ScriptedSource>();
  auto holds_neither = test::plain_capabilities();
  holds_neither.documents = api::Support::unsupported;
  holds_neither.comments = api::Support::unsupported;
  work->set_capabilities(holds_neither);
  const Engine engine({config::BuiltSource{"home", home}, config::BuiltSource{"work", work}}, {},
                      {}, {}, {});
  const GlobalId t1{"home", "T-1"}, t2{"home", "T-2"};
  struct Case {
    const char* name;
    CopyRequest request;
    std::size_t tag;
  };
  auto with = [&](auto change) {
    CopyRequest request = copy_of({t1});
    change(request);
    return request;
  };
  const std::vector<Case> cases{
      {"expect with two ids", with([&](CopyRequest& r) {
         r.expect = "v1";
         r.items = CopyItems{CopyItems::ByIds{{t1, t2}}};
         r.to = "nowhere";
       }),
       EngineError::index_of<engine_error::ExpectOneTask>},
      {"create with match-by and recreate", with([](CopyRequest& r) {
         r.create = r.recreate = true;
         r.match_by = MatchBy::title();
       }),
       EngineError::index_of<engine_error::CreateWith>},
      {"query of documents", with([](CopyRequest& r) {
         r.items = CopyItems{CopyItems::ByQuery{}};
         r.kind = CopyKind{CopyKind::Documents{}};
       }),
       EngineError::index_of<engine_error::QueryNotTasks>},
      {"comments of documents", with([](CopyRequest& r) {
         r.comments = true;
         r.kind = CopyKind{CopyKind::Documents{}};
       }),
       EngineError::index_of<engine_error::CommentsNotDocuments>},
      {"unknown destination", with([](CopyRequest& r) { r.to = "nowhere"; }),
       EngineError::index_of<engine_error::UnknownSource>},
      {"documents into a source without",
       with([](CopyRequest& r) { r.kind = CopyKind{CopyKind::Documents{}}; }),
       EngineError::index_of<engine_error::NoDocuments>},
      {"comments into a source without", with([](CopyRequest& r) { r.comments = true; }),
       EngineError::index_of<engine_error::NoComments>},
  };
  for (const Case& c : cases) {
    auto report = copy(engine, c.request);
    ASSERT_FALSE(report) << c.name;
    EXPECT_EQ(report.error().tag(), c.tag) << c.name << ": " << report.error().text();
  }
  EXPECT_TRUE(home->calls().empty());
}

TEST(Copy, LandsEachIdOnceRecordsLinksAndASecondCopyChangesNothing) {
  auto home = driver_home();
  auto work = std::make_shared<in_memory::InMemorySource>(in_memory::InMemoryConfig{});
  const Engine engine({config::BuiltSource{"home", home}, config::BuiltSource{"work", work}}, {},
                      {}, {}, {});
  const GlobalId t1{"home", "T-1"}, t2{"home", "T-2"};
  auto first = copy(engine, copy_of({t1, t2, t1}));
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->items.size(), 2u);
  for (const CopyOutcome& outcome : first->items) {
    const auto& created = std::get<CopyAction::Created>(outcome.action.value);
    EXPECT_EQ(created.link, CopyLink::recorded);
    auto source = home->get_task(outcome.source.native);
    EXPECT_EQ((*source)->metadata.at("veltrax.copies"),
              (nlohmann::json{{"work", created.destination->to_string()}}));
  }
  EXPECT_FALSE(first->spent);

  auto second = copy(engine, copy_of({t1, t2}));
  ASSERT_TRUE(second) << second.error().text();
  for (const CopyOutcome& outcome : second->items) {
    const auto& unchanged = std::get<CopyAction::Unchanged>(outcome.action.value);
    EXPECT_EQ(unchanged.via, CopyVia::link);
    EXPECT_EQ(unchanged.link, CopyLink::unchanged);
  }
}

TEST(Copy, AFailedWriteTakesBackEverythingTheCopyWrote) {
  auto home = driver_home();
  auto work = std::make_shared<test::ScriptedSource>();
  work->refuse_nth("write_task", 2, api::SourceError::unavailable("down"));
  const Engine engine({config::BuiltSource{"home", home}, config::BuiltSource{"work", work}}, {},
                      {}, {}, {});
  auto report = copy(engine, copy_of({{"home", "T-1"}, {"home", "T-2"}}));
  ASSERT_FALSE(report);
  EXPECT_NE(report.error().text().find("source work could not do it"), std::string::npos)
      << report.error().text();
  EXPECT_FALSE((*home->get_task("T-1"))->metadata.contains("veltrax.copies"));
}

TEST(Copy, ALinkIsWrittenIntoAPrivateSourceOnlyWhenItsBackendKeepsTheItemPrivate) {
  copy_test::CopyWorld world;
  auto home = world.add("home");  // answers the store's visibility as unknown
  home->hold_task(copy_test::task("T-1", "first", "v1"));
  world.add_source("work",
                   std::make_shared<in_memory::InMemorySource>(in_memory::InMemoryConfig{}));
  world.declare("home", config::SourceVisibility::Private);
  world.declare("work", config::SourceVisibility::Private);
  const Engine engine = world.engine();
  auto report = copy(engine, copy_of({{"home", "T-1"}}));
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().tag(), EngineError::index_of<engine_error::DestinationNotPrivate>)
      << report.error().text();
  EXPECT_FALSE(home->held_task("T-1")->metadata.contains("veltrax.copies"));
}

// ---- Copies that name their tasks by a query -----------------------------------------------

CopyRequest query_copy(std::vector<std::string> selection,
                       std::optional<api::Timestamp> since = std::nullopt, bool comments = false) {
  CopyRequest request;
  request.to = "work";
  TaskNarrowing narrowing;
  narrowing.commented_since = since;
  request.items = CopyItems{CopyItems::ByQuery{std::move(selection), std::move(narrowing)}};
  request.kind = CopyKind{CopyKind::Tasks{}};
  request.comments = comments;
  return request;
}

api::Timestamp at_second(int second) {
  return api::Timestamp(std::chrono::seconds(second));
}

// Four pages of 100 tasks, the last of which points back at the second.
class CyclingSource : public test::ScriptedSource {
 public:
  CyclingSource() {
    for (int i = 0; i < 400; ++i) hold_task(copy_test::task("B-" + std::to_string(i)));
  }
  api::SourceResult<api::Page<api::Task>> query_tasks(const api::TaskQuery& query,
                                                      const api::PageRequest& page) override {
    auto answer = ScriptedSource::query_tasks(query, page);
    if (answer && page.cursor && page.cursor->text == "300") answer->next = api::Cursor{"100"};
    return answer;
  }
};

TEST(CopyByQuery, AWalkHandedBackAPageItSentBeforeIsRefusedNamingTheCyclingSource) {
  auto alpha = std::make_shared<test::ScriptedSource>();
  alpha->hold_task(copy_test::task("A-1"));
  auto beta = std::make_shared<CyclingSource>();
  auto work = std::make_shared<test::ScriptedSource>();
  const Engine engine({config::BuiltSource{"alpha", alpha}, config::BuiltSource{"beta", beta},
                       config::BuiltSource{"work", work}},
                      {}, {}, {}, {});
  auto report = copy(engine, query_copy({"alpha", "beta"}));
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(),
            source_failure("beta", api::SourceError::malformed(
                                       "the source returned the cursor it was given while the "
                                       "tasks a copy names were being listed, so the walk would "
                                       "never end")))
      << report.error().text();
  EXPECT_NE(report.error().text().find("then run the command again."), std::string::npos);
  EXPECT_TRUE(work->calls().empty());
}

// home: T-1 commented at second 5, T-2 at second 1, T-3 without comments;
// every task carries version v1.
std::shared_ptr<test::ScriptedSource> commented_home() {
  auto home = std::make_shared<test::ScriptedSource>();
  for (const char* id : {"T-1", "T-2", "T-3"}) home->hold_task(copy_test::task(id, id, "v1"));
  home->hold_comment("T-1", copy_test::comment("c1", "late", 5));
  home->hold_comment("T-2", copy_test::comment("c2", "early", 1));
  return home;
}

std::shared_ptr<in_memory::InMemorySource> commented_work() {
  in_memory::InMemoryConfig config;
  config.capabilities.comments = api::Support::native;
  return std::make_shared<in_memory::InMemorySource>(config);
}

std::vector<std::string> reported_ids(const CopyReport& report) {
  std::vector<std::string> ids;
  for (const CopyOutcome& outcome : report.items) ids.push_back(outcome.source.to_string());
  return ids;
}

TEST(CopyByQuery, CommentedSinceCopiesOnlyTasksActiveSinceAndCarriesNoCommentsUnasked) {
  auto home = commented_home();
  auto work = commented_work();
  const Engine engine({config::BuiltSource{"home", home}, config::BuiltSource{"work", work}}, {},
                      {}, {}, {});
  auto report = copy(engine, query_copy({"home"}, at_second(3)));
  ASSERT_TRUE(report) << report.error().text();
  ASSERT_EQ(reported_ids(*report), (std::vector<std::string>{"home:T-1"}));
  const auto& created = std::get<CopyAction::Created>(report->items[0].action.value);
  EXPECT_FALSE(created.comments);
  auto comments = work->task_comments(created.destination->native, {std::nullopt, 100});
  ASSERT_TRUE(comments && *comments);
  EXPECT_TRUE((*comments)->items.empty());
}

TEST(CopyByQuery, ARowWhoseCounterpartReadsAsItsLastCopyLeftItIsSettledWithoutReadingIt) {
  auto home = commented_home();
  auto work = commented_work();
  const Engine engine({config::BuiltSource{"home", home}, config::BuiltSource{"work", work}}, {},
                      {}, {}, {});
  auto first = copy(engine, query_copy({"home"}, std::nullopt, true));
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->items.size(), 3u);

  home->clear_calls();
  auto second = copy(engine, query_copy({"home"}, std::nullopt, true));
  ASSERT_TRUE(second) << second.error().text();
  ASSERT_EQ(reported_ids(*second), (std::vector<std::string>{"home:T-1", "home:T-2", "home:T-3"}));
  for (const CopyOutcome& outcome : second->items) {
    const auto& unchanged = std::get<CopyAction::Unchanged>(outcome.action.value);
    EXPECT_TRUE(unchanged.skipped) << outcome.source.to_string();
    EXPECT_EQ(unchanged.via, CopyVia::link);
    EXPECT_EQ(unchanged.link, CopyLink::unchanged);
  }
  EXPECT_EQ(std::get<CopyAction::Unchanged>(second->items[0].action.value).comments,
            (CommentCounts{.unchanged = 1}));
  EXPECT_EQ(std::get<CopyAction::Unchanged>(second->items[2].action.value).comments,
            CommentCounts{});
  // Only the listing reached the source: no task, detail or comment read.
  for (const std::string& operation : home->operations()) EXPECT_EQ(operation, "query_tasks");

  // Under --commented-since a settled row still needs a copy of a comment
  // active since then; the others are read, and dropped for want of one.
  struct Case {
    int since;
    std::vector<std::string> reported;
  };
  for (const Case& c : {Case{3, {"home:T-1"}}, Case{10, {}}}) {
    auto since = copy(engine, query_copy({"home"}, at_second(c.since), true));
    ASSERT_TRUE(since) << since.error().text();
    EXPECT_EQ(reported_ids(*since), c.reported) << c.since;
    for (const CopyOutcome& outcome : since->items) {
      EXPECT_TRUE(std::get<CopyAction::Unchanged>(outcome.action.value).skipped);
    }
  }

  // A new version is read and compared, not settled.
  auto moved = *home->held_task("T-1");
  moved.version = "v2";
  home->hold_task(moved);
  auto third = copy(engine, query_copy({"home"}, std::nullopt, true));
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_FALSE(std::get<CopyAction::Unchanged>(third->items[0].action.value).skipped);
  EXPECT_TRUE(std::get<CopyAction::Unchanged>(third->items[1].action.value).skipped);
}

}  // namespace
}  // namespace veltrax::core::copy_driver_test
