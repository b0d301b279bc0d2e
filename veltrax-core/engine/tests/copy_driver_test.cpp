// The copy as a command runs it: its refusals, a copy and its repetition,
// and a copy that fails part way.
#include <algorithm>
#include <array>
#include <chrono>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/scripted_source.hpp"
#include "veltrax-core/engine/copy/copy.hpp"
#include "veltrax-core/engine/copy/request.hpp"
#include "veltrax-core/engine/tests/copy_fixtures.hpp"
#include "veltrax-in-memory/source.hpp"

namespace veltrax::core::copy_driver_test {
namespace {

// Runs copy() against engines built over in-memory and scripted sources, then checks both the
// returned report or error and what the sources hold afterwards. Requests come from copy_of, which
// names ids, or query_copy, which names sources to walk; a report is read by taking the expected
// alternative out of each outcome's action. Scripted sources add call counts, refusals and changes
// timed to a given call. The closing test depends on order: it records the writes of one
// successful copy, then replays that copy in a new world for each write, failing there and
// comparing the state before and after.
std::shared_ptr<in_memory::InMemorySource> driver_home() {
  in_memory::InMemoryConfig config;
  config.capabilities.documents = api::Support::native;
  config.tasks = {copy_test::task("T-1", "first", "v1"), copy_test::task("T-2", "second", "v1")};
  return std::make_shared<in_memory::InMemorySource>(config);
}

// The ids are passed on as given, duplicates included, so a test can see how copy() treats them.
// The destination defaults to the source name "work", which the tests must configure in their
// engine unless they want an unknown destination.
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
  // With neither documents nor comments at the destination, the last two cases are refused for
  // that alone. The two earlier cases that ask for documents are bad in this way too, yet expect
  // another error, so they also pin that the shape of the request is judged before what the
  // destination can hold.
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
    // The position of the expected alternative within EngineError. Only the kind of error is
    // compared, not its contents.
    std::size_t tag;
  };
  // Each case starts from a fresh request that copies home:T-1 into work, so what the case changes
  // is what gets it refused.
  auto with = [&](auto change) {
    CopyRequest request = copy_of({t1});
    change(request);
    return request;
  };
  const std::vector<Case> cases{
      {"expect with two ids", with([&](CopyRequest& r) {
         // This request is wrong twice, with an expected version for two tasks and a destination
         // that is not configured. Expecting ExpectOneTask fixes which of the two is reported.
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
       EngineError::index_of<engine_error::CommentsNotCarried>},
  };
  for (const Case& c : cases) {
    auto report = copy(engine, c.request);
    ASSERT_FALSE(report) << c.name;
    EXPECT_EQ(report.error().tag(), c.tag) << c.name << ": " << report.error().text();
  }
  // Checked once after all the cases, so a single call to home during any of the refusals fails
  // the test.
  EXPECT_TRUE(home->calls().empty());
}

TEST(Copy, LandsEachIdOnceRecordsLinksAndASecondCopyChangesNothing) {
  auto home = driver_home();
  auto work = std::make_shared<in_memory::InMemorySource>(in_memory::InMemoryConfig{});
  const Engine engine({config::BuiltSource{"home", home}, config::BuiltSource{"work", work}}, {},
                      {}, {}, {});
  const GlobalId t1{"home", "T-1"}, t2{"home", "T-2"};
  // T-1 is named twice among three ids, and the report must hold two outcomes, not three.
  auto first = copy(engine, copy_of({t1, t2, t1}));
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->items.size(), 2u);
  for (const CopyOutcome& outcome : first->items) {
    // std::get throws when the outcome holds another alternative, so taking Created out is itself
    // a check that the task was created.
    const auto& created = std::get<CopyAction::Created>(outcome.action.value);
    EXPECT_EQ(created.link, CopyLink::recorded);
    // The link is read back from the source side: metadata on the home task maps the destination's
    // name to the qualified id of the copy. This is what lets the second copy below find its
    // counterparts via the link.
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
  // Refusing the second write_task rather than the first lets one task land in work, so there is
  // something to take back when the copy fails.
  work->refuse_nth("write_task", 2, api::SourceError::unavailable("down"));
  const Engine engine({config::BuiltSource{"home", home}, config::BuiltSource{"work", work}}, {},
                      {}, {}, {});
  auto report = copy(engine, copy_of({{"home", "T-1"}, {"home", "T-2"}}));
  ASSERT_FALSE(report);
  EXPECT_NE(report.error().text().find("source work could not do it"), std::string::npos)
      << report.error().text();
  // T-1 had no link before the copy, so finding the key here would mean that the failed copy left
  // its mark on the source.
  EXPECT_FALSE((*home->get_task("T-1"))->metadata.contains("veltrax.copies"));
}

TEST(Copy, ALinkIsWrittenIntoAPrivateSourceOnlyWhenItsBackendKeepsTheItemPrivate) {
  copy_test::CopyWorld world;
  auto home = world.add("home");  // answers the store's visibility as unknown
  home->hold_task(copy_test::task("T-1", "first", "v1"));
  world.add_source("work",
                   std::make_shared<in_memory::InMemorySource>(in_memory::InMemoryConfig{}));
  // Declaring both sources private is not enough to get the link written: home still answers its
  // visibility as unknown, and the copy is refused with DestinationNotPrivate. Here the
  // "destination" of that error is the place the link would be written to.
  world.declare("home", config::SourceVisibility::Private);
  world.declare("work", config::SourceVisibility::Private);
  const Engine engine = world.engine();
  auto report = copy(engine, copy_of({{"home", "T-1"}}));
  ASSERT_FALSE(report);
  // The task it had created is taken back, and the failure says so.
  const auto* undone = report.error().get_if<engine_error::CopyUndone>();
  // An assertion rather than an expectation, because the pointer is dereferenced next. The refusal
  // is the cause inside CopyUndone, so it is not the outermost error.
  ASSERT_NE(undone, nullptr) << report.error().text();
  EXPECT_EQ(undone->cause->tag(), EngineError::index_of<engine_error::DestinationNotPrivate>)
      << report.error().text();
  EXPECT_FALSE(home->held_task("T-1")->metadata.contains("veltrax.copies"));
}

api::Metering metered(std::uint64_t requests, std::vector<api::Metered> budgets) {
  return api::Metering{requests, std::move(budgets)};
}

TEST(Copy, ReportsWhatTheSourcesItInvolvesSpentAlsoInADryRun) {
  for (const bool dry_run : {false, true}) {
    SCOPED_TRACE(dry_run ? "dry run" : "copy");
    // The sources are made anew for each mode, since their meters, call counts and the changes
    // tied to a first call would otherwise carry over from the real copy into the dry run.
    auto home = std::make_shared<test::ScriptedSource>();
    home->hold_task(copy_test::task("T-1", "first"));
    auto work = std::make_shared<test::ScriptedSource>();
    auto other = std::make_shared<test::ScriptedSource>();
    // These are the levels before the copy starts. Home begins above zero, so a report that gave
    // the meter's reading instead of its rise would come out too high.
    home->set_metering(metered(1, {{"graphql", "points", 10, 0}}));
    work->set_metering(metered(0, {{"rest", "requests", 0, 0}}));
    other->set_metering(metered(1, {}));
    // Each source spends while the copy reads it; `other`, which the copy
    // does not involve, spends too and is not counted.
    home->change_before("get_task", 1, [other](test::ScriptedSource& source) {
      source.set_metering(metered(3, {{"graphql", "points", 12, 1}}));
      // If this source were counted, its rise from 1 to 50 would add 49 requests and the total
      // would be 55 instead of 6.
      other->set_metering(metered(50, {}));
    });
    work->change_before("query_tasks", 1, [](test::ScriptedSource& source) {
      source.set_metering(metered(4, {{"rest", "requests", 4, 0}}));
    });
    const Engine engine({config::BuiltSource{"home", home}, config::BuiltSource{"other", other},
                         config::BuiltSource{"work", work}},
                        {}, {}, {}, {});
    CopyRequest request = copy_of({{"home", "T-1"}});
    request.dry_run = dry_run;
    auto report = copy(engine, request);
    ASSERT_TRUE(report) << report.error().text();
    // Requests rise by 3 - 1 = 2 at home and 4 - 0 = 4 at work, making 6. The graphql budget rises
    // by 12 - 10 = 2 in its first figure and 1 in its second, making 3, and the rise in the second
    // figure sets the flag. The rest budget rises by 4 in its first figure alone, so its flag
    // stays false.
    EXPECT_EQ(report->spent,
              (Spent{6, {{"graphql", "points", 3, true}, {"rest", "requests", 4, false}}}));
    EXPECT_TRUE(report->delivered.empty());
    const auto writes = work->operations();
    // The spending expected above is the same in both modes; the single write_task is what tells a
    // real copy from a dry run.
    EXPECT_EQ(std::count(writes.begin(), writes.end(), "write_task"), dry_run ? 0 : 1);
  }
}

// ---- Copies that name their tasks by a query -----------------------------------------------

CopyRequest query_copy(std::vector<std::string> selection,
                       std::optional<api::Timestamp> since = std::nullopt, bool comments = false) {
  CopyRequest request;
  request.to = "work";
  TaskNarrowing narrowing;
  // Left empty, this narrows nothing and the query takes every task of the selected sources.
  narrowing.commented_since = since;
  request.items = CopyItems{CopyItems::ByQuery{std::move(selection), std::move(narrowing)}};
  request.kind = CopyKind{CopyKind::Tasks{}};
  request.comments = comments;
  return request;
}

// Counts from the epoch, as copy_test::comment does, so the two can be compared directly:
// at_second(3) falls between comments made at 1 and at 5.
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
    // The cursor text is an offset, so "300" asks for the fourth page. Its answer then points to
    // "100", and a walk that followed it would go 100, 200, 300, 100 without end. The repeated
    // cursor is not the one just sent but an earlier one, so comparing with only the latest cursor
    // would not catch the cycle. A failed answer is passed on untouched.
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
  // The whole error is compared, not just its kind, so the cycle must be blamed on beta although
  // alpha is part of the same selection.
  EXPECT_EQ(report.error(),
            source_failure("beta", api::SourceError::malformed(
                                       "the source returned the cursor it was given while the "
                                       "tasks a copy names were being listed, so the walk would "
                                       "never end")))
      << report.error().text();
  EXPECT_NE(report.error().text().find("then run the command again."), std::string::npos);
  // The destination sees no call at all, not even a read: the listing has to finish before the
  // copy turns to work.
  EXPECT_TRUE(work->calls().empty());
}

TEST(CopyByQuery, TheWalkAsksPagesOfTheConfiguredSize) {
  auto home = std::make_shared<test::ScriptedSource>();
  for (const char* id : {"T-1", "T-2", "T-3"}) home->hold_task(copy_test::task(id));
  auto work = std::make_shared<test::ScriptedSource>();
  const Engine engine({config::BuiltSource{"home", home}, config::BuiltSource{"work", work}}, {},
                      {}, {}, {});
  CopyRequest request = query_copy({"home"});
  // The page size belongs to the by-query alternative, so this line works only on a request made
  // by query_copy; on one naming ids std::get would throw.
  std::get<CopyItems::ByQuery>(request.items.value).page_limit = 2;
  auto report = copy(engine, request);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->items.size(), 3u);
  // Three rows in pages of two: two pages.
  const auto operations = home->operations();
  EXPECT_EQ(std::count(operations.begin(), operations.end(), "query_tasks"), 2);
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
  // Without this capability a request that carries comments would be refused with
  // CommentsNotCarried before it copied anything.
  config.capabilities.comments = api::Support::native;
  return std::make_shared<in_memory::InMemorySource>(config);
}

// Keeps the order of the report, so comparing the result checks the order of the outcomes as well
// as which tasks they are for.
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
  // With the limit at second 3, T-1 qualifies through its comment at second 5. T-2's comment at
  // second 1 is too old and T-3 has none, so neither is reported.
  auto report = copy(engine, query_copy({"home"}, at_second(3)));
  ASSERT_TRUE(report) << report.error().text();
  ASSERT_EQ(reported_ids(*report), (std::vector<std::string>{"home:T-1"}));
  const auto& created = std::get<CopyAction::Created>(report->items[0].action.value);
  EXPECT_FALSE(created.comments);
  auto comments = work->task_comments(created.destination->native, {std::nullopt, 100});
  // Two layers are checked before the page is used: the call must succeed, and it must return a
  // page rather than an empty optional.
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

  // Drops the calls of the first copy, which had to read the tasks and comments. The check on
  // operations further down would fail on them.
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
  // T-1's one comment is counted as unchanged even though no comment is read in this run. T-3 has
  // none, so its counts are all zero.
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
  // Only T-1 has a comment as late as second 3, and no task has one as late as second 10. The
  // second case must still succeed, with an empty report.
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
  // Only the version changes, so once T-1 is read it compares equal. The outcome is therefore
  // still Unchanged, but no longer skipped, while T-2 keeps its version and is settled from the
  // listing as before.
  moved.version = "v2";
  home->hold_task(moved);
  auto third = copy(engine, query_copy({"home"}, std::nullopt, true));
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_FALSE(std::get<CopyAction::Unchanged>(third->items[0].action.value).skipped);
  EXPECT_TRUE(std::get<CopyAction::Unchanged>(third->items[1].action.value).skipped);
}

// ---- A failure at each write of a whole copy -----------------------------------------------

api::Comment marked_copy(std::string id, std::string body, std::string origin) {
  // Builds a comment as an earlier copy of home:T-1 would have left it, with its origin written
  // into the body as a marker. OriginInBodySource reads that marker back out when the engine lists
  // the comments.
  return copy_test::comment(
      std::move(id),
      api::write_comment_origin_marker(api::CommentOrigin{"home:T-1", std::move(origin)}, body));
}

// home: P-1 with T-1 (linked to another destination already; its copy
// work:W-1 is found by a scan and updated: one comment edited, one added,
// one deleted) and T-2 (routed to `side`, where a member project of
// work:W-P is created and then recorded on that home). Each copy writes
// the two links back into home.
struct WholeCopyWorld {
  // Ordered by name, so every walk over it goes home, side, work. The pointers are shared with the
  // engines built from it, which is why the test can inspect a source after the copy has run.
  std::map<std::string, std::shared_ptr<test::ScriptedSource>> sources;

  WholeCopyWorld() {
    for (const char* name : {"home", "work", "side"}) {
      sources[name] = std::make_shared<copy_test::OriginInBodySource>();
    }
    auto& home = *sources["home"];
    home.hold_project(copy_test::project("P-1", "Launch"));
    auto t1 = copy_test::task("T-1", "first, now");
    t1.project = "P-1";
    // A link that has to survive. The copy adds its own entry beside this one, and an undo that
    // removed the whole key instead of restoring its old value would show as a difference in
    // state().
    t1.metadata["veltrax.copies"] = {{"other", "other:O-1"}};
    auto t2 = copy_test::task("T-2", "second");
    t2.project = "P-1";
    // Matches the pattern of the route set up in engine(), so T-2 goes to side although the
    // request names work. T-1 has no repository and stays with work.
    t2.repositories = {*api::parse_repository_origin("github.com/acme/side")};
    home.hold_task(t1);
    home.hold_task(t2);
    home.hold_comment("T-1", copy_test::comment("c1", "edited", 1));
    home.hold_comment("T-1", copy_test::comment("c2", "new", 2));

    auto& work = *sources["work"];
    auto project = copy_test::project("W-P", "Launch");
    project.metadata["veltrax.origin"] = "home:P-1";
    work.hold_project(project);
    work.hold_project(copy_test::project("W-Q"));
    // This edge and the one on W-1 take no part in the copy's expected result, but state() records
    // them, so a write or an undo that dropped them would be noticed.
    work.hold_project_edge(copy_test::edge_to("W-P", "W-Q", api::ItemKind::project));
    auto w1 = copy_test::task("W-1", "first");
    w1.project = "W-P";
    w1.metadata["veltrax.origin"] = "home:T-1";
    work.hold_task(w1);
    work.hold_task_edge(copy_test::edge_to("W-1", "W-9"));
    // The three comments on W-1 give the expected counts. k1 stands for c1, whose body is now
    // different, so it is edited; k9 stands for c9, which home does not hold, so it is deleted; c2
    // has no copy yet, so it is added. k0 carries no marker and must be left alone.
    work.hold_comment("W-1", marked_copy("k1", "original", "c1"));
    work.hold_comment("W-1", marked_copy("k9", "gone", "c9"));
    work.hold_comment("W-1", copy_test::comment("k0", "a person wrote this"));
  }

  Engine engine() const {
    std::vector<ConfiguredSource> built;
    for (const auto& [name, source] : sources) built.push_back(config::BuiltSource{name, source});
    config::RouteTable routing;
    routing.routes["work"].push_back(config::Route{
        "side", std::vector{*config::RepositoryPattern::parse("github.com/acme/side")}});
    return Engine(std::move(built), {}, {}, std::move(routing), {});
  }

  // What a reader sees of each item, by qualified id: its fields, edges
  // and comments (origins read out; their order is no state, since a
  // comment put back stands last).
  std::map<std::string, std::string> state() const {
    std::map<std::string, std::string> out;
    // One page is read and no cursor is followed, which is enough for the few items held here.
    // With more than 100 tasks or projects in a source, the rest would be missed without notice.
    const api::PageRequest all{std::nullopt, 100};
    for (const auto& [name, source] : sources) {
      const auto tasks = source->query_tasks({}, all);
      for (const api::Task& held : tasks->items) {
        // Only what is put into this entry can count as a difference. Status and version are not
        // in it, so a change to those alone goes unseen.
        nlohmann::json entry = {{"title", held.title},
                                {"project", held.project.value_or("")},
                                {"metadata", nlohmann::json(held.metadata)}};
        for (const auto& edge : source->held_task_edges(held.id)) {
          // Pushing to a key that does not exist yet creates the array, so an item without edges
          // has no such key. Edges keep their order, which means a reordering does count as a
          // change, unlike with comments.
          entry["edges"].push_back(edge.to.id());
        }
        for (const api::Comment& comment : source->held_comments(held.id)) {
          const api::Comment read = api::parse_comment_origin_marker(comment);
          entry["comments"].push_back(
              {read.body, read.origin ? read.origin->task + "/" + read.origin->id : ""});
        }
        if (entry.contains("comments"))
          std::sort(entry["comments"].begin(), entry["comments"].end());
        // The library keeps object keys sorted, so equal entries give equal text and the states
        // can be compared as strings.
        out[name + ":" + held.id] = entry.dump();
      }
      const auto projects = source->query_projects({}, all);
      for (const api::Project& held : projects->items) {
        nlohmann::json entry = {{"title", held.title}, {"metadata", nlohmann::json(held.metadata)}};
        for (const auto& edge : source->held_project_edges(held.id)) {
          entry["edges"].push_back(edge.to.id());
        }
        out[name + ":" + held.id] = entry.dump();
      }
    }
    return out;
  }
};

// Holds more operations than this copy uses, such as the document writes, so a copy that began to
// use one would show up in the set of kinds checked below. A write missing from this list would
// never be made to fail by the test.
constexpr std::array<std::string_view, 9> kCopyWrites{
    "write_task",        "write_project",        "write_document",
    "add_comment",       "edit_comment",         "delete_comment",
    "set_task_metadata", "set_project_metadata", "set_document_metadata"};

// (source, operation, nth call of it) of every write a copy made, in order
// within each source.
std::vector<std::tuple<std::string, std::string, std::size_t>> copy_writes(
    const WholeCopyWorld& world) {
  std::vector<std::tuple<std::string, std::string, std::size_t>> writes;
  for (const auto& [name, source] : world.sources) {
    // Started afresh for each source, because refuse_nth and change_before count calls per source
    // and operation.
    std::map<std::string, std::size_t> seen;
    for (const std::string& operation : source->operations()) {
      if (std::find(kCopyWrites.begin(), kCopyWrites.end(), operation) != kCopyWrites.end()) {
        // Increments before reading, so numbering starts at 1: the second link written into home
        // becomes ("home", "set_task_metadata", 2), ready to be handed to refuse_nth.
        writes.emplace_back(name, operation, ++seen[operation]);
      }
    }
  }
  return writes;
}

// The items the copy still holds its writes in, by the text of their ids.
std::set<std::string> differing(const std::map<std::string, std::string>& before,
                                const std::map<std::string, std::string>& after) {
  std::set<std::string> out;
  for (const auto& [id, text] : after) {
    const auto was = before.find(id);
    if (was == before.end() || was->second != text) out.insert(id);
  }
  // The first loop finds items that are new or changed; this one adds those that have disappeared.
  // An item taken away and not put back would otherwise look like no difference.
  for (const auto& [id, text] : before) {
    if (!after.contains(id)) out.insert(id);
  }
  return out;
}

TEST(Copy, AFailureAtEachWriteOfAWholeCopyLeavesBothSidesAsTheyWereOrNamesWhatHoldsTheCopy) {
  CopyRequest request = copy_of({{"home", "T-1"}, {"home", "T-2"}});
  request.comments = true;
  std::vector<std::tuple<std::string, std::string, std::size_t>> writes;
  {
    WholeCopyWorld clean;
    auto report = copy(clean.engine(), request);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(std::get<CopyAction::Updated>(report->items[0].action.value).comments,
              (CommentCounts{.added = 1, .edited = 1, .deleted = 1}));
    EXPECT_EQ(std::get<CopyAction::Created>(report->items[1].action.value).link,
              CopyLink::recorded);
    writes = copy_writes(clean);
  }
  // Pins which writes the recorded run covers. Without it, a fixture that stopped causing one of
  // them would just shorten the loop below, and the test would pass having tried less.
  std::set<std::string> kinds;
  for (const auto& [name, operation, nth] : writes) kinds.insert(name + " " + operation);
  EXPECT_EQ(kinds,
            (std::set<std::string>{"home set_task_metadata", "side write_project",
                                   "side write_task", "work add_comment", "work delete_comment",
                                   "work edit_comment", "work write_project", "work write_task"}));

  const api::SourceError down = api::SourceError::unavailable("down");
  for (const auto& [name, operation, nth] : writes) {
    // In the first mode just the one call fails, so an undo that needs the same operation can
    // still use it. In the second the operation stays refused, and the undo may be unable to
    // finish.
    for (const bool stays_down : {false, true}) {
      SCOPED_TRACE(name + " " + operation + " #" + std::to_string(nth) +
                   (stays_down ? " and every later one" : ""));
      WholeCopyWorld world;
      // Taken before the failure is set up. state() makes no call listed in kCopyWrites, so it
      // does not shift the count that picks the write to fail.
      const auto before = world.state();
      auto& failing = *world.sources[name];
      if (stays_down) {
        // The undo meets the same refusal wherever it needs that write.
        failing.change_before(operation, nth, [operation, down](test::ScriptedSource& source) {
          // Runs just before the nth call, so the earlier ones go through and that call is the
          // first to be refused.
          source.refuse(operation, down);
        });
      } else {
        failing.refuse_nth(operation, nth, down);
      }
      auto report = copy(world.engine(), request);
      ASSERT_FALSE(report);
      const EngineError own = engine_error::CopySourceFailed{name, down};
      const std::set<std::string> held = differing(before, world.state());
      const auto* undone = report.error().get_if<engine_error::RollbackFailed>();
      // A RollbackFailed after a single refused call lands here too and fails the comparison with
      // `own`, since an undo that can repeat the operation is expected to succeed.
      if (!stays_down || !undone) {
        // The copy's own failure, saying what was taken back when anything was.
        const auto* taken = report.error().get_if<engine_error::CopyUndone>();
        // When the first write of all is refused, nothing has been written and the failure comes
        // back bare. Later failures arrive wrapped in CopyUndone, with the original as their
        // cause.
        EXPECT_EQ(taken ? *taken->cause : report.error(), own) << report.error().text();
        EXPECT_EQ(held, std::set<std::string>{});
        continue;
      }
      EXPECT_EQ(*undone->cause, own);
      EXPECT_EQ(undone->error, down);
      // GlobalId texts have the same "source:id" form as the keys of state(), which makes the two
      // sets comparable. Being std::set, both are sorted, as std::includes requires. The check
      // goes one way: naming an item that turns out to be restored is accepted, but leaving out
      // one that still differs is not.
      std::set<std::string> named;
      for (const GlobalId& id : undone->holding) named.insert(id.to_string());
      // Whatever still holds the copy's writes is named.
      EXPECT_TRUE(std::includes(named.begin(), named.end(), held.begin(), held.end()))
          << report.error().text();
    }
  }
}

}  // namespace
}  // namespace veltrax::core::copy_driver_test
