// The copy as a command runs it: its refusals, a copy and its repetition,
// and a copy that fails part way.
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

}  // namespace
}  // namespace veltrax::core::copy_driver_test
