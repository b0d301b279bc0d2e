// The write phase of a copy over engines of two or three sources: items
// planned, written, compared again, filed under member projects, and a
// failure at each write taken back by the undo.
#include <algorithm>
#include <array>
#include <functional>
#include <set>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "platform/sha256.hpp"
#include "tests/support/scripted_source.hpp"
#include "veltrax-core/engine/copy/comments.hpp"
#include "veltrax-core/engine/copy/compose.hpp"
#include "veltrax-core/engine/copy/members.hpp"
#include "veltrax-core/engine/copy/plan.hpp"
#include "veltrax-core/engine/copy/request.hpp"
#include "veltrax-core/engine/copy/write_phase.hpp"
#include "veltrax-core/engine/tests/copy_fixtures.hpp"
#include "veltrax-in-memory/source.hpp"

namespace veltrax::core::write_phase_test {
namespace {

using copy_test::comment;
using copy_test::edge_to;

using copy_test::task;
using nlohmann::json;

// Dereferences the parse result unchecked, so the text must be a valid repository origin.
api::Repository repo(std::string_view text) {
  return *api::parse_repository_origin(text);
}

// Sets the origin in its own field, as a reader sees a copied comment once its marker is read out.
// stored_copy below gives the raw form with the marker still in the body.
api::Comment copied_comment(std::string id, std::string body, std::string task,
                            std::string origin_id) {
  api::Comment out = comment(std::move(id), std::move(body));
  out.origin = api::CommentOrigin{std::move(task), std::move(origin_id)};
  return out;
}

// A copied comment as a source that keeps its origin in the body stores it.
api::Comment stored_copy(std::string id, std::string body, std::string task,
                         std::string origin_id) {
  return comment(std::move(id),
                 api::write_comment_origin_marker(
                     api::CommentOrigin{std::move(task), std::move(origin_id)}, body));
}

in_memory::InMemoryConfig memory_block() {
  in_memory::InMemoryConfig config;
  config.capabilities.comments = api::Support::native;
  config.capabilities.documents = api::Support::native;
  return config;
}

// Sources by name, and the routes of the destination.
struct WriteWorld {
  // Tests keep using these pointers after an engine is built, so they read the very objects the
  // copy wrote to.
  std::map<std::string, std::shared_ptr<api::TaskSource>> sources;
  config::RouteTable routing;

  // A second call with the same name replaces the earlier source. The returned pointer and the map
  // share one object.
  std::shared_ptr<in_memory::InMemorySource> memory(const std::string& name,
                                                    in_memory::InMemoryConfig config) {
    auto source = std::make_shared<in_memory::InMemorySource>(std::move(config));
    sources[name] = source;
    return source;
  }
  std::shared_ptr<test::ScriptedSource> scripted(const std::string& name) {
    // This source keeps a comment's origin inside the body, which is why its seeded copies are
    // built with stored_copy and why state_of reads the markers out.
    auto source = std::make_shared<copy_test::OriginInBodySource>();
    auto capabilities = test::plain_capabilities();
    capabilities.comments = api::Support::native;
    source->set_capabilities(capabilities);
    sources[name] = source;
    return source;
  }
  void route(const std::string& from, const std::string& to, std::string_view pattern) {
    // Routes are appended, and a placement names its route by index in this order, so the first
    // route added for a destination is 0.
    routing.routes[from].push_back(
        config::Route{to, std::vector{*config::RepositoryPattern::parse(pattern)}});
  }
  // Sources are collected at the time of the call, so all of them, and the routes, have to be in
  // place before the engine is asked for.
  Engine engine() const {
    std::vector<ConfiguredSource> built;
    for (const auto& [name, source] : sources) built.push_back(config::BuiltSource{name, source});
    return Engine(std::move(built), {}, {}, routing, {});
  }
};

// The destination is always "work"; a test sends an item elsewhere through a route and not through
// the request.
CopyRequest task_copy(std::vector<GlobalId> ids, bool comments, bool dry_run = false) {
  CopyRequest request;
  request.to = "work";
  request.items = CopyItems{CopyItems::ByIds{std::move(ids)}};
  request.kind = CopyKind{CopyKind::Tasks{}};
  request.comments = comments;
  request.dry_run = dry_run;
  return request;
}

struct CopyRun {
  // Starts as an error on purpose: a default expected would hold an empty list of outcomes and
  // look like a copy that succeeded with nothing to do.
  std::expected<std::vector<CopyOutcome>, EngineError> outcomes =
      std::unexpected(EngineError(engine_error::NoSources{}));
  // Kept beside the outcomes because it holds the undo log, which is needed most when the outcomes
  // are an error.
  CopyContext context;
};

// Plans every id of the request in order, runs the write phase, then (not
// in a dry run) the membership pass, as the copy driver would.
CopyRun copy_tasks(const Engine& engine, const CopyRequest& request) {
  CopyRun run;
  const auto& ids = std::get<CopyItems::ByIds>(request.items.value).ids;
  // The whole list is recorded before the first item is read, so the context already knows the ids
  // that come later. Without that, T-1 delivering a later T-2 could not be told from a task
  // outside the copy.
  run.context.planned = CarriedIds(ids);
  std::vector<PreparedItem> planned;
  for (const GlobalId& id : ids) {
    // All items are planned before the first write. If one cannot be planned, the run ends here
    // with nothing written and nothing to undo.
    auto item = read_and_plan_item(engine, request, run.context, id, api::RenderedItemKind::task);
    if (!item) {
      run.outcomes = std::unexpected(item.error());
      return run;
    }
    planned.push_back(std::move(*item));
  }
  run.outcomes = write_copied_items(std::move(planned), engine, request, run.context, std::nullopt);
  // Membership is recorded after the items have landed, and not in a dry run or after a failure.
  // An error of this pass replaces the outcomes, while the context keeps its log.
  if (run.outcomes && !request.dry_run) {
    if (auto recorded = record_home_members(engine, run.context); !recorded) {
      run.outcomes = std::unexpected(recorded.error());
    }
  }
  return run;
}

// Everything a source holds that a reader sees, in one comparable text:
// tasks and projects as read, their edges, and each task's comments as
// (body, origin) pairs with their copy markers read out.
std::string state_of(api::TaskSource& source) {
  json state = json::object();
  // One page of 100 is read and no second one is asked for, so the comparison is complete only
  // while a test holds no more than that of each kind.
  const api::PageRequest all{std::nullopt, 100};
  auto tasks = source.query_tasks({}, all);
  auto projects = source.query_projects({}, all);
  for (const api::Task& held : tasks->items) {
    // Url, key, version and times are left out, so two states can compare equal although an undo
    // gave an item a new version or time.
    json entry = {{"title", held.title},
                  {"content", held.content.value_or("")},
                  {"project", held.project.value_or("")},
                  {"metadata", json(held.metadata)}};
    for (const auto& d : held.delivers) entry["delivers"].push_back(d.str());
    auto edges = source.task_dependencies(held.id, api::Direction::depends_on, all);
    for (const auto& edge : edges->items) entry["edges"].push_back(edge.to.id());
    auto comments = source.task_comments(held.id, all);
    // Two checks: the call may fail, and a source may answer that it has no comments at all.
    // Either way the entry simply has no comments.
    if (comments && *comments) {
      for (const auto& raw : (*comments)->items) {
        const api::Comment read = api::parse_comment_origin_marker(raw);
        json c = {{"body", read.body}};
        if (read.origin) c["origin"] = {read.origin->task, read.origin->id};
        entry["comments"].push_back(c);
      }
      // A comment put back after a delete stands last: order is not state.
      if (entry.contains("comments")) {
        std::sort(entry["comments"].begin(), entry["comments"].end());
      }
    }
    // Entries are keyed by id in a JSON object, which sorts its keys, so the order in which a
    // source lists its tasks does not affect the text.
    state["tasks"][held.id] = entry;
  }
  for (const api::Project& held : projects->items) {
    json entry = {{"title", held.title}, {"metadata", json(held.metadata)}};
    auto edges = source.project_dependencies(held.id, api::Direction::depends_on, all);
    for (const auto& edge : edges->items) entry["edges"].push_back(edge.to.id());
    state["projects"][held.id] = entry;
  }
  return state.dump();
}

template <class Action>
const Action& action_of(const CopyOutcome& outcome) {
  // Throws when the outcome holds another action, so a test that names the wrong action fails here
  // and not later on a misread field.
  return std::get<Action>(outcome.action.value);
}

// ---- A copy, then the same copy again ------------------------------------------------

// home: project P-1 (copied before as work:W-P), T-2 and T-1 under it, T-1
// delivering T-2 (planned before it), depending on X-9 (not copied) and
// carrying two comments; T-3 carries no version and one comment.
WriteWorld first_copy_world() {
  WriteWorld world;
  auto home = memory_block();
  home.projects.push_back(copy_test::project("P-1", "Launch"));
  auto t2 = task("T-2", "second", "v1");
  t2.project = "P-1";
  auto t1 = task("T-1", "first", "v1");
  t1.project = "P-1";
  t1.delivers = {copy_test::ref("T-2")};
  // T-3 is the one task here without a version, which forces a full comparison on the second copy
  // where the others can be skipped. X-9 exists but is never requested, so its edge points outside
  // the copy.
  home.tasks = {t2, t1, task("T-3", "third"), task("X-9", "outside", "v1")};
  home.comments = {{"T-1", comment("c1", "hello", 1)},
                   {"T-1", comment("c2", "again", 2)},
                   {"T-3", comment("c3", "note", 3)}};
  home.task_dependencies = {edge_to("T-1", "X-9")};
  world.memory("home", home);

  auto work = memory_block();
  auto counterpart = copy_test::project("W-P", "Launch");
  // This origin is the sole tie between the two projects: P-1 itself holds no link, so the
  // counterpart has to be found from the destination's side.
  counterpart.metadata["veltrax.origin"] = "home:P-1";
  work.projects.push_back(counterpart);
  world.memory("work", work);
  return world;
}

TEST(WriteCopiedItems, LandsACopyAndAnIdenticalSecondCopyWritesNothing) {
  WriteWorld world = first_copy_world();
  const Engine engine = world.engine();
  // T-2 comes before T-1, so that when T-1 is written the task it delivers already has an id in
  // the destination.
  const std::vector<GlobalId> ids{{"home", "T-2"}, {"home", "T-1"}, {"home", "T-3"}};

  CopyRun first = copy_tasks(engine, task_copy(ids, true));
  ASSERT_TRUE(first.outcomes) << first.outcomes.error().text();
  ASSERT_EQ(first.outcomes->size(), 3u);
  const auto& t2 = action_of<CopyAction::Created>((*first.outcomes)[0]);
  const auto& t1 = action_of<CopyAction::Created>((*first.outcomes)[1]);
  // Both ids must exist before they are dereferenced; a create reports none in a dry run.
  ASSERT_TRUE(t1.destination && t2.destination);
  EXPECT_EQ(t1.comments, (CommentCounts{.added = 2}));

  auto written = world.sources["work"]->get_task(t1.destination->native);
  ASSERT_TRUE(written && *written);
  const api::Task& w1 = **written;
  EXPECT_EQ(w1.project, "W-P");
  // The delivered task is named by the id it got in the destination and not by its source id,
  // which is the one rewrite counted in the totals below.
  EXPECT_EQ(w1.delivers, std::vector{copy_test::ref(t2.destination->native)});
  EXPECT_EQ(w1.metadata.at("veltrax.origin"), "home:T-1");
  // The version the source had is stored on the copy. The second run can compare it with the
  // source's version and skip T-1 without comparing the rest.
  EXPECT_EQ(w1.metadata.at("veltrax.copied_version"), "v1");
  auto edges = world.sources["work"]->task_dependencies(w1.id, api::Direction::depends_on,
                                                        {std::nullopt, 100});
  ASSERT_EQ(edges->items.size(), 1u);
  // X-9 has no counterpart in work, so the edge keeps its full source id. A bare X-9 would name an
  // item of work.
  EXPECT_EQ(edges->items[0].to.id(), "home:X-9");
  auto comments = world.sources["work"]->task_comments(w1.id, {std::nullopt, 100});
  ASSERT_EQ((*comments)->items.size(), 2u);
  EXPECT_EQ((*comments)->items[0].body, "hello");
  EXPECT_EQ((*comments)->items[0].origin->task, "home:T-1");
  EXPECT_EQ((*comments)->items[1].origin->id, "c2");
  EXPECT_TRUE(first.context.set_aside.empty());
  EXPECT_EQ(first.context.totals.delivers_rewritten, 1u);
  // One link for each of the three tasks, written to the source side.
  EXPECT_EQ(first.context.links.size(), 3u);
  EXPECT_EQ(first.context.deliveries.size(), 3u);

  // Taken after the first copy, so both sides already hold links and origins. The second copy has
  // to leave this text as it is, links included.
  const std::string home_before = state_of(*world.sources["home"]);
  const std::string work_before = state_of(*world.sources["work"]);
  CopyRun second = copy_tasks(engine, task_copy(ids, true));
  ASSERT_TRUE(second.outcomes) << second.outcomes.error().text();
  for (const CopyOutcome& outcome : *second.outcomes) {
    ASSERT_TRUE(std::holds_alternative<CopyAction::Unchanged>(outcome.action.value))
        << outcome.source.to_string();
  }
  EXPECT_TRUE(action_of<CopyAction::Unchanged>((*second.outcomes)[0]).skipped);
  const auto& again = action_of<CopyAction::Unchanged>((*second.outcomes)[1]);
  // A skipped item still has its comments compared: both are counted as unchanged, because a new
  // comment need not change the task's version.
  EXPECT_TRUE(again.skipped);
  EXPECT_EQ(again.comments, (CommentCounts{.unchanged = 2}));
  EXPECT_EQ(again.destination, *t1.destination);
  // No version: compared in full; its comment sync plans nothing.
  const auto& t3 = action_of<CopyAction::Unchanged>((*second.outcomes)[2]);
  EXPECT_FALSE(t3.skipped);
  EXPECT_EQ(t3.comments, (CommentCounts{.unchanged = 1}));
  // An empty log is the stronger check: it shows that no write was made, not merely that the
  // writes ended in the same state.
  EXPECT_TRUE(second.context.undo.empty());
  EXPECT_EQ(state_of(*world.sources["home"]), home_before);
  EXPECT_EQ(state_of(*world.sources["work"]), work_before);
}

TEST(WriteCopiedItems, ATaskDeliveringALaterTaskIsWrittenWithoutItAndSetAside) {
  WriteWorld world = first_copy_world();
  const Engine engine = world.engine();
  // The order is turned round: T-1 is written while the T-2 it delivers has no destination id yet.
  CopyRun run = copy_tasks(engine, task_copy({{"home", "T-1"}, {"home", "T-2"}}, false));
  ASSERT_TRUE(run.outcomes) << run.outcomes.error().text();
  const auto& t1 = action_of<CopyAction::Created>((*run.outcomes)[0]);
  auto written = world.sources["work"]->get_task(t1.destination->native);
  EXPECT_TRUE((*written)->delivers.empty());
  ASSERT_EQ(run.context.set_aside.size(), 1u);
  EXPECT_EQ(run.context.set_aside[0].item.id, (GlobalId{"home", "T-1"}));
  // The entry keeps where T-1 landed and the project it was filed under, W-P, so the delivers
  // entry can be filled in without looking either up again.
  EXPECT_EQ(run.context.set_aside[0].landed, *t1.destination);
  EXPECT_EQ(run.context.set_aside[0].home_project, "W-P");
  // By the time T-2 is written it names nothing pending.
  EXPECT_EQ(run.context.landed.at("home:T-2").destination, "work");
}

TEST(WriteCopiedItems, ADryRunWritesNothingAndACreateNamesNoDestination) {
  WriteWorld world = first_copy_world();
  const Engine engine = world.engine();
  const std::string before = state_of(*world.sources["work"]);
  // The two flags ask for comments and for a dry run, so the comment counts below come from the
  // plan alone.
  CopyRun run = copy_tasks(engine, task_copy({{"home", "T-1"}, {"home", "T-2"}}, true, true));
  ASSERT_TRUE(run.outcomes) << run.outcomes.error().text();
  const auto& created = action_of<CopyAction::Created>((*run.outcomes)[0]);
  // No id can be named, since the destination gives one only when it writes.
  EXPECT_FALSE(created.destination);
  EXPECT_EQ(created.comments, (CommentCounts{.added = 2}));
  // The same state is not enough by itself: the log, links, deliveries and set-aside list must be
  // empty too, or a later pass would act on items that never landed.
  EXPECT_EQ(state_of(*world.sources["work"]), before);
  EXPECT_TRUE(run.context.undo.empty());
  EXPECT_TRUE(run.context.links.empty());
  EXPECT_TRUE(run.context.deliveries.empty());
  EXPECT_TRUE(run.context.set_aside.empty());
}

// ---- Membership across sources -----------------------------------------------------

TEST(WriteCopiedItems, TasksRoutedAwayFromTheirProjectShareOneMemberAndTheHomeKeepsItsEdges) {
  WriteWorld world;
  auto home = memory_block();
  home.projects.push_back(copy_test::project("P-1", "Launch"));
  for (const char* id : {"T-1", "T-2"}) {
    auto t = task(id, id, "v1");
    t.project = "P-1";
    // The repository matches the route below, so each task goes to side while its project's
    // counterpart lives in work.
    t.repositories = {repo("github.com/acme/side")};
    home.tasks.push_back(t);
  }
  world.memory("home", home);
  auto work = memory_block();
  auto counterpart = copy_test::project("W-P", "Launch");
  counterpart.metadata["veltrax.origin"] = "home:P-1";
  work.projects = {counterpart, copy_test::project("W-Q", "Before")};
  // This edge belongs to W-P before the copy. Recording the members writes W-P again, and a write
  // without its edges would drop this one.
  work.project_dependencies = {edge_to("W-P", "W-Q", api::ItemKind::project)};
  world.memory("work", work);
  world.memory("side", memory_block());
  world.route("work", "side", "github.com/acme/*");
  const Engine engine = world.engine();

  {
    // The lookup gets a context of its own, so whatever it records cannot help the copy that
    // follows.
    CopyContext probe;
    auto found = find_project_counterpart(engine, probe, {"home", "P-1"}, "work");
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(*found, (GlobalId{"work", "W-P"}));
  }
  CopyRun run = copy_tasks(engine, task_copy({{"home", "T-1"}, {"home", "T-2"}}, false));
  ASSERT_TRUE(run.outcomes) << run.outcomes.error().text();
  for (const CopyOutcome& outcome : *run.outcomes) {
    const auto& created = action_of<CopyAction::Created>(outcome);
    EXPECT_EQ(created.destination->source, "side");
    // Index 0 says the first route chose side. An item that no route matched would carry no index.
    EXPECT_EQ(outcome.placed, (config::Placement{"side", 0}));
    EXPECT_EQ((*world.sources["side"]->get_task(created.destination->native))->project, "W-P");
  }
  auto projects = world.sources["side"]->query_projects({}, {std::nullopt, 100});
  // Two tasks of one project must share a member: the first creates it and the second finds it
  // again.
  ASSERT_EQ(projects->items.size(), 1u);
  EXPECT_EQ(projects->items[0].id, "W-P");
  // Compares the whole map, so the member may carry nothing but its tie to the home project.
  // Copying W-P's origin along would make side hold a second counterpart of home:P-1.
  EXPECT_EQ(projects->items[0].metadata, (api::Metadata{{"veltrax.member_of", "work:W-P"}}));

  auto home_project = world.sources["work"]->get_project("W-P");
  EXPECT_EQ((*home_project)->metadata.at("veltrax.members"), json::array({"side:W-P"}));
  auto edges = world.sources["work"]->project_dependencies("W-P", api::Direction::depends_on,
                                                           {std::nullopt, 100});
  ASSERT_EQ(edges->items.size(), 1u);
  EXPECT_EQ(edges->items[0].to.id(), "W-Q");
  // One created member, one update of the home, logged as it read before.
  const auto& items = run.context.undo.items;
  // The two are the member created in side and the single update of W-P, although two tasks were
  // filed.
  EXPECT_EQ(
      std::count_if(items.begin(), items.end(),
                    [](const ItemChange& c) { return c.kind == api::RenderedItemKind::project; }),
      2);
  const auto home_entry = std::find_if(items.begin(), items.end(), [](const ItemChange& c) {
    return c.destination == "work" && c.id == "W-P";
  });
  ASSERT_NE(home_entry, items.end());
  // The logged reading must include the old edge, or an undo would write W-P back without it.
  EXPECT_EQ(std::get<ItemChange::Updated>(home_entry->change).before.depends_on.size(), 1u);
}

// A project with no counterpart in the destination names nothing there, so
// its source id is never written: a created task is filed under no project
// (its proposed id keeps its source path), an updated one keeps the project
// its counterpart is filed under, and either counts one unresolved
// reference.
TEST(WriteCopiedItems, AProjectWithoutCounterpartIsNoProjectOfTheDestination) {
  for (const bool update : {false, true}) {
    WriteWorld world;
    auto home = memory_block();
    home.projects.push_back(copy_test::project("P-7"));
    // The id itself contains the project's path. That makes the created case telling: the proposed
    // id keeps the path even though the task ends up under no project.
    auto t = task("P-7/tasks/a", "nested");
    t.project = "P-7";
    home.tasks.push_back(t);
    world.memory("home", home);
    auto work = memory_block();
    if (update) {
      work.projects.push_back(copy_test::project("W-P"));
      auto held = task("W-1", "before");
      held.project = "W-P";
      // In the update round the counterpart is found through this origin, and it is already filed
      // under a project that has no tie to P-7.
      held.metadata["veltrax.origin"] = "home:P-7/tasks/a";
      work.tasks.push_back(held);
    }
    world.memory("work", work);
    const Engine engine = world.engine();
    CopyRun run = copy_tasks(engine, task_copy({{"home", "P-7/tasks/a"}}, false));
    ASSERT_TRUE(run.outcomes) << run.outcomes.error().text();
    auto landed = world.sources["work"]->get_task(update ? "W-1" : "P-7/tasks/a");
    ASSERT_TRUE(landed && *landed) << update;
    EXPECT_EQ((*landed)->title, "nested");
    // On an update the source's project cannot be expressed, so W-P stays. Writing none would take
    // the task out of a project over a reference that was merely not understood.
    EXPECT_EQ((*landed)->project, update ? std::optional<api::NativeId>("W-P") : std::nullopt);
    EXPECT_EQ(run.context.totals.references_unresolved, 1u) << update;
    // The lookup that found nothing is recorded as well, under the project's qualified id and the
    // destination.
    EXPECT_EQ(run.context.home_projects.at({"home:P-7", "work"}),
              (HomeProject{std::nullopt, true}));
  }
}

// A task filed under no project, copied back onto the task it came from,
// keeps the project that task is filed under while its own source holds no
// copy of that project: it could never have named it. Where its source holds
// one, being under none is a change, and the update takes it off.
TEST(WriteCopiedItems, AnItemUnderNoProjectKeepsAProjectItsSourceHoldsNoCopyOf) {
  for (const bool held_at_source : {false, true}) {
    WriteWorld world;
    auto home = memory_block();
    auto loose = task("T-1", "loose");
    // Makes W-1 the counterpart although the copy runs back towards where the task came from.
    loose.metadata["veltrax.origin"] = "work:W-1";
    home.tasks.push_back(loose);
    if (held_at_source) {
      auto copy = copy_test::project("P-1", "Launch");
      // With this copy present the source could have named W-P's counterpart and did not, so the
      // missing project becomes a real difference to write.
      copy.metadata["veltrax.origin"] = "work:W-P";
      home.projects.push_back(copy);
    }
    world.memory("home", home);
    auto work = memory_block();
    work.projects.push_back(copy_test::project("W-P", "Launch"));
    auto filed = task("W-1", "before");
    filed.project = "W-P";
    work.tasks.push_back(filed);
    world.memory("work", work);
    const Engine engine = world.engine();
    CopyRun run = copy_tasks(engine, task_copy({{"home", "T-1"}}, false));
    ASSERT_TRUE(run.outcomes) << run.outcomes.error().text();
    auto landed = world.sources["work"]->get_task("W-1");
    ASSERT_TRUE(landed && *landed) << held_at_source;
    EXPECT_EQ((*landed)->title, "loose");
    EXPECT_EQ((*landed)->project,
              held_at_source ? std::nullopt : std::optional<api::NativeId>("W-P"));
    // Keeping or clearing the project is no failed lookup: the task names none, so nothing counts
    // as unresolved in either round.
    EXPECT_EQ(run.context.totals.references_unresolved, 0u) << held_at_source;
  }
}

// Each edge target in the destination's terms: an item of the copy by
// where it landed, whether named bare or qualified with its own source; an
// item outside the copy by its counterpart there when it has one.
TEST(ResolveProjectEdges, NamesEachTargetInTheDestinationsTerms) {
  PreparedItem item;
  item.id = {"home", "T-1"};
  item.destination = "work";
  const struct {
    std::string to;
    std::optional<std::string> written;  // none: pending
    bool qualified = false;
  } cases[] = {
      {"T-2", "W-2"},
      {"home:T-2", "W-2"},
      {"T-3", std::nullopt},
      {"home:T-3", std::nullopt},
      {"home:T-5", "home:T-5", true},
      {"T-5", "home:T-5", true},
      {"T-9", "W-9"},
      {"home:T-9", "W-9"},
      {"work:W-7", "W-7"},
      {"other:O-1", "other:O-1", true},
  };
  // The targets are added in table order, and the result is compared by index, so an edge may be
  // pending but never left out or moved.
  for (const auto& c : cases) item.dependencies.push_back(edge_to("T-1", c.to));
  // T-2 has landed while T-3, which is in the copy as well, has not. That is the whole difference
  // between the first four rows: W-2 is written for one, and the other stays pending.
  const LandedItems landed{{"home:T-2", LandedItem{"work", "W-2"}}};
  // T-9 was looked up and has a counterpart. T-5 was looked up and has none, recorded as an empty
  // value, so it is written as home:T-5 even when the edge names it bare.
  const OutsideCounterparts outside{{{"home:T-9", "work"}, "W-9"}, {{"home:T-5", "work"}, {}}};
  const auto edges =
      resolve_project_edges(item, "work", {{"home", "T-2"}, {"home", "T-3"}}, landed, outside);
  ASSERT_EQ(edges.size(), std::size(cases));
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const auto& c = cases[i];
    ASSERT_EQ(edges[i].to.has_value(), c.written.has_value()) << c.to;
    // A pending edge has no target to read.
    if (!c.written) continue;
    EXPECT_EQ(edges[i].to->id(), *c.written) << c.to;
    EXPECT_EQ(edges[i].to->is_qualified(), c.qualified) << c.to;
  }
}

// An item outside the copy that an edge names is written as its
// counterpart's bare id where its own records lead there: its origin (the
// destination still holding that item), or its link when the linked item
// names it back; any other by its qualified id.
TEST(WriteCopiedItems, AnEdgeToAnItemOutsideTheCopyNamesItsCounterpart) {
  WriteWorld world;
  auto home = memory_block();
  auto came_from = task("T-2", "came from work");
  came_from.metadata["veltrax.origin"] = "work:W-2";
  auto went_to = task("T-3", "went to work");
  went_to.metadata["veltrax.copies"] = json{{"work", "work:W-3"}};
  auto not_named_back = task("T-4", "its link is not named back");
  not_named_back.metadata["veltrax.copies"] = json{{"work", "work:W-4"}};
  auto gone = task("T-5", "its origin is gone");
  gone.metadata["veltrax.origin"] = "work:W-5";
  home.tasks = {task("T-1", "copied"), came_from, went_to, not_named_back, gone};
  // The edges name their targets bare and qualified on purpose; both forms must resolve to the
  // same item of home.
  home.task_dependencies = {edge_to("T-1", "T-2"), edge_to("T-1", "home:T-3"),
                            edge_to("T-1", "T-4"), edge_to("T-1", "T-5")};
  world.memory("home", home);
  auto work = memory_block();
  auto w3 = task("W-3", "copy of T-3");
  w3.metadata["veltrax.origin"] = "home:T-3";
  auto w4 = task("W-4", "copy of another");
  // W-4 names another task as its origin, so T-4's link to it is one-sided and is not followed.
  w4.metadata["veltrax.origin"] = "home:T-9";
  work.tasks = {task("W-2", "original of T-2"), w3, w4};
  world.memory("work", work);
  const Engine engine = world.engine();

  CopyRun run = copy_tasks(engine, task_copy({{"home", "T-1"}}, false));
  ASSERT_TRUE(run.outcomes) << run.outcomes.error().text();
  const auto& created = action_of<CopyAction::Created>((*run.outcomes)[0]);
  auto edges = world.sources["work"]->task_dependencies(
      created.destination->native, api::Direction::depends_on, {std::nullopt, 100});
  ASSERT_TRUE(edges);
  // A multiset ignores the order of the edges but still catches one written twice.
  std::multiset<std::string> to;
  for (const api::DependencyEdge& edge : edges->items) to.insert(edge.to.id());
  // T-2 is followed by its origin and T-3 by a link that is named back. T-4's link is not named
  // back, and work holds no W-5 for T-5's origin, so those two stay qualified.
  EXPECT_EQ(to, (std::multiset<std::string>{"W-2", "W-3", "home:T-4", "home:T-5"}));
}

// ---- A failure at each write, then the undo ---------------------------------------------

// home (in memory): P-1 with T-1 (an update of work:W-1 with a changed, a
// new and a gone comment) and T-2 (routed to `side`, filed under a member of
// work:W-P created there). `side` and `work` are scripted, so each of their
// writes can be refused in turn.
struct FaultWorld {
  WriteWorld world;
  std::shared_ptr<test::ScriptedSource> work;
  std::shared_ptr<test::ScriptedSource> side;

  FaultWorld() {
    // Home is held in memory and takes no injected refusals; the other two record their
    // operations, from which the list of writes to fail is built.
    auto home = memory_block();
    home.projects.push_back(copy_test::project("P-1", "Launch"));
    auto t1 = task("T-1", "first, now");
    t1.project = "P-1";
    auto t2 = task("T-2", "second");
    t2.project = "P-1";
    t2.repositories = {repo("github.com/acme/side")};
    home.tasks = {t1, t2};
    // Set against the copies seeded on W-1 below, c1 is an edit because its body changed and c2 is
    // an add. Nothing here has the id c9, so its copy is deleted.
    home.comments = {{"T-1", comment("c1", "edited", 1)}, {"T-1", comment("c2", "new", 2)}};
    world.memory("home", home);

    work = world.scripted("work");
    auto project = copy_test::project("W-P", "Launch");
    project.metadata["veltrax.origin"] = "home:P-1";
    work->hold_project(project);
    work->hold_project(copy_test::project("W-Q"));
    // The update of W-P that records its member writes the project again; this edge shows whether
    // the copy and the undo both keep it.
    work->hold_project_edge(edge_to("W-P", "W-Q", api::ItemKind::project));
    auto w1 = task("W-1", "first");
    w1.project = "W-P";
    w1.metadata["veltrax.origin"] = "home:T-1";
    // A key that T-1 does not have. state_of compares all metadata, so the undo must restore it if
    // the update changed it.
    w1.metadata["team.note"] = "kept";
    work->hold_task(w1);
    work->hold_task_edge(edge_to("W-1", "W-9"));
    work->hold_comment("W-1", stored_copy("k1", "original", "home:T-1", "c1"));
    work->hold_comment("W-1", stored_copy("k9", "gone", "home:T-1", "c9"));
    // A comment without an origin was not made by a copy, so the counts must leave it out and the
    // state must still hold it at the end.
    work->hold_comment("W-1", comment("k0", "a person wrote this"));
    side = world.scripted("side");
    world.route("work", "side", "github.com/acme/side");
  }
};

// The operations counted as writes of a copy. An operation missing here would never be made to
// fail, so a copy that begins to use a new one needs it added.
constexpr std::array<std::string_view, 8> kWriteOperations{
    "write_task",  "write_project", "write_document", "write_task_with_assets",
    "add_comment", "edit_comment",  "delete_comment", "write_document_with_assets"};

// (source, operation, nth call of that operation) of every write, in order.
std::vector<std::tuple<std::string, std::string, std::size_t>> writes_of(FaultWorld& fault) {
  std::vector<std::tuple<std::string, std::string, std::size_t>> writes;
  // Goes through work first and then side, so the order holds within each source and not across
  // the two.
  for (const auto& [name, source] :
       {std::pair{std::string("work"), fault.work}, std::pair{std::string("side"), fault.side}}) {
    std::map<std::string, std::size_t> seen;
    for (const std::string& operation : source->operations()) {
      if (std::find(kWriteOperations.begin(), kWriteOperations.end(), operation) ==
          kWriteOperations.end()) {
        continue;
      }
      // Counts from 1 for each operation, the same way refuse_nth does, so a recorded triple can
      // be handed to it as it is.
      writes.emplace_back(name, operation, ++seen[operation]);
    }
  }
  return writes;
}

TEST(WriteCopiedItems, AFailureAtEachWriteIsTakenBackWhole) {
  const std::vector<GlobalId> ids{{"home", "T-1"}, {"home", "T-2"}};
  std::vector<std::tuple<std::string, std::string, std::size_t>> writes;
  {
    // A run without refusals finds out which writes exist, so the loop below follows the copy when
    // its number of writes changes.
    FaultWorld clean;
    CopyRun run = copy_tasks(clean.world.engine(), task_copy(ids, true));
    ASSERT_TRUE(run.outcomes) << run.outcomes.error().text();
    const auto& updated = action_of<CopyAction::Updated>((*run.outcomes)[0]);
    EXPECT_EQ(updated.comments, (CommentCounts{.added = 1, .edited = 1, .deleted = 1}));
    writes = writes_of(clean);
  }
  std::set<std::string> kinds;
  for (const auto& write : writes) kinds.insert(std::get<1>(write));
  // Makes sure the loop covers all five kinds. With a shorter list it would pass while testing
  // less.
  EXPECT_EQ(kinds, (std::set<std::string>{"write_task", "write_project", "add_comment",
                                          "edit_comment", "delete_comment"}));

  for (const auto& [name, operation, nth] : writes) {
    SCOPED_TRACE(name + " " + operation + " #" + std::to_string(nth));
    // A fresh world with the same seeds repeats the same writes, so the nth call recorded in the
    // clean run is the same write here.
    FaultWorld fault;
    const Engine engine = fault.world.engine();
    std::map<std::string, std::string> before;
    // Home is included, since the copy writes links there, and those have to be taken back too
    // when a later write fails.
    for (const auto& [source_name, source] : fault.world.sources) {
      before[source_name] = state_of(*source);
    }
    auto target = name == "work" ? fault.work : fault.side;
    target->refuse_nth(operation, nth, api::SourceError::unavailable("down"));
    CopyRun run = copy_tasks(engine, task_copy(ids, true));
    // The copy must stop with the refusal under the name of the source that gave it; the taking
    // back is a separate call, made with the log the run left.
    ASSERT_FALSE(run.outcomes);
    EXPECT_EQ(run.outcomes.error(), EngineError(engine_error::CopySourceFailed{
                                        name, api::SourceError::unavailable("down")}));
    // The copy's own failure, saying what was taken back when anything was.
    const EngineError reported = undo_copy(run.outcomes.error(), run.context.undo, engine);
    // If the very first write is refused, nothing was logged and the undo returns the failure
    // itself. Otherwise it is wrapped, so the cause is compared in one case and the whole error in
    // the other.
    const auto* undone = reported.get_if<engine_error::CopyUndone>();
    EXPECT_EQ(undone ? *undone->cause : reported, run.outcomes.error()) << reported.text();
    for (const auto& [source_name, source] : fault.world.sources) {
      EXPECT_EQ(state_of(*source), before[source_name]) << source_name;
    }
  }
}

// ---- Tables -------------------------------------------------------------------------

TEST(WriteCommentActions, AnEditOfAVanishedCommentIsWrittenAsAnAdd) {
  auto destination = std::make_shared<test::ScriptedSource>();
  destination->hold_task(task("W-1"));
  const config::BuiltSource built{"work", destination};
  const api::CommentOrigin origin{"home:T-1", "c1"};
  // The edit names the comment "gone", which W-1 does not hold, as if it had been deleted after
  // the plan was made.
  const std::vector<CommentSyncWrite> writes{{CommentSyncWrite::Edit{
      "gone", copied_comment("gone", "old", "home:T-1", "c1"), origin, "new"}}};
  UndoLog log;
  ASSERT_TRUE(write_comment_actions(built, "W-1", writes, log));
  ASSERT_EQ(log.comments.size(), 1u);
  // The log must tell what happened and not what was planned: an add is taken back by a delete,
  // whereas an edit entry would look for an old comment that no longer exists.
  EXPECT_TRUE(std::holds_alternative<CommentChange::Added>(log.comments[0].change));
  const auto held = destination->held_comments("W-1");
  ASSERT_EQ(held.size(), 1u);
  // The added comment must carry the origin, or the next copy would take it for a native one and
  // add the text again.
  EXPECT_EQ(api::parse_comment_origin_marker(held[0]).origin, origin);
}

TEST(PlanCommentSync, EdgeCases) {
  const GlobalId source{"home", "T-1"};
  const GlobalId counterpart{"work", "W-1"};
  struct Case {
    std::string name;
    std::vector<api::Comment> source;
    std::vector<api::Comment> destination;
    CommentCounts counts;
    // Each planned write: "add <origin task>/<origin id>", "edit <id>" or
    // "delete <id>".
    std::vector<std::string> writes;
  };
  // In the duplicate-copy row, k2 already reads "now" as c1 does, yet k1 is edited from "then" to
  // "now" because the first copy of an origin is the one matched. k2 is neither edited nor
  // deleted.
  const std::vector<Case> cases{
      {"a copy of the destination's own comment is never sent back",
       {copied_comment("c1", "mine", "work:W-1", "k1")},
       {},
       {},
       {}},
      {"a copy of a third task's comment keeps that comment's origin",
       {copied_comment("c1", "theirs", "third:X-1", "x1")},
       {},
       {.added = 1},
       {"add third:X-1/x1"}},
      {"a native destination comment is never touched",
       {},
       {comment("k0", "a person wrote this")},
       {},
       {}},
      {"a copy of an unmanaged task's comment is left and not counted",
       {},
       {copied_comment("k1", "else", "third:X-1", "x1")},
       {},
       {}},
      {"an empty source comment is not copied, and its copy is deleted",
       {comment("c1", "")},
       {copied_comment("k1", "was", "home:T-1", "c1")},
       {.deleted = 1},
       {"delete k1"}},
      {"two source comments of one origin give one copy",
       {copied_comment("c1", "a", "third:X-1", "x1"), copied_comment("c2", "b", "third:X-1", "x1")},
       {},
       {.added = 1},
       {"add third:X-1/x1"}},
      {"of two copies of one origin only the first is brought in step",
       {comment("c1", "now")},
       {copied_comment("k1", "then", "home:T-1", "c1"),
        copied_comment("k2", "now", "home:T-1", "c1")},
       {.edited = 1},
       {"edit k1"}},
      {"a changed body with the same times is an edit",
       {comment("c1", "changed")},
       {copied_comment("k1", "same", "home:T-1", "c1")},
       {.edited = 1},
       {"edit k1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Destination copies of the source's own comments carry the full origin
    // the plan would want.
    std::vector<api::Comment> destination = c.destination;
    for (api::Comment& held : destination) {
      if (held.origin && held.origin->task == "home:T-1") {
        // The zero time is set on the held origin alone, so without it the plan could differ over
        // the time of the origin and not over what the row is about.
        held.origin->created_at = api::Timestamp(std::chrono::seconds(0));
      }
    }
    const CommentSyncPlan plan =
        plan_comment_sync(source, std::nullopt, c.source, counterpart, destination);
    EXPECT_EQ(plan.counts, c.counts);
    std::vector<std::string> writes;
    for (const CommentSyncWrite& write : plan.writes) {
      // The generic visitor turns each planned write into a short text. Add and edit are named,
      // and the last branch takes deletes, so a new kind of step would need a branch of its own.
      std::visit(
          [&](const auto& step) {
            using Step = std::decay_t<decltype(step)>;
            if constexpr (std::is_same_v<Step, CommentSyncWrite::Add>) {
              writes.push_back("add " + step.origin.task + "/" + step.origin.id);
            } else if constexpr (std::is_same_v<Step, CommentSyncWrite::Edit>) {
              writes.push_back("edit " + step.id);
            } else {
              // A delete carries the whole comment and not just its id, which gives the log the
              // body and origin it needs to add it back.
              writes.push_back("delete " + step.comment.id);
            }
          },
          write.write);
    }
    // Compares the order as well as the content of the writes.
    EXPECT_EQ(writes, c.writes);
  }
}

TEST(NeedsWrite, ComparesWhatAReaderSeesAndNothingElse) {
  // A planned task and the counterpart its last copy left.
  PreparedItem item;
  api::Task source = task("T-1", "first", "v1");
  source.labels = {api::Label{"l1", "a", std::nullopt}, api::Label{"l2", "b", std::nullopt}};
  item.item = source;
  item.id = {"home", "T-1"};
  item.destination = "work";
  // One target is bare and one qualified, and both the counterpart and the planned write start
  // from this list.
  const std::vector<api::DependencyEdge> edges{edge_to("W-1", "W-8"), edge_to("W-1", "home:X-9")};
  // The counterpart always gets the unchanged edges. A row that alters its edges alters the ones
  // to be written, and so creates a difference.
  const auto counterpart_of = [&](const api::Task& held) {
    ItemRead read;
    read.item = held;
    read.dependencies = edges;
    return FoundCounterpart{"W-1", CopyVia::scan, read};
  };
  // Left as a faithful copy: same title and labels, its own id and the origin. The first row shows
  // that this alone needs no write, so each later row tests its own change.
  api::Task left = task("W-1", "first");
  left.labels = source.labels;
  left.metadata["veltrax.origin"] = "home:T-1";

  struct Case {
    std::string name;
    // Changes the source task, the counterpart and the edges written.
    std::function<void(api::Task&, api::Task&, std::vector<api::DependencyEdge>&)> change;
    bool needs;
  };
  const std::vector<Case> cases{
      {"as left", [](api::Task&, api::Task&, auto&) {}, false},
      {"another url, time, key or version",
       [](api::Task&, api::Task& t, auto&) {
         t.url = "https://x";
         // These four belong to the destination or change at each write, so counting them would
         // make every repeated copy write again.
         t.created_at = api::Timestamp(std::chrono::seconds(5));
         t.key = "K-1";
         t.version = "v9";
       },
       false},
      {"edges in another order",
       [](api::Task&, api::Task&, auto& e) { std::reverse(e.begin(), e.end()); }, false},
      {"one edge fewer", [](api::Task&, api::Task&, auto& e) { e.pop_back(); }, true},
      {"labels in another order",
       [](api::Task&, api::Task& t, auto&) { std::reverse(t.labels.begin(), t.labels.end()); },
       true},
      {"only its copy record differs",
       [](api::Task&, api::Task& t, auto&) { t.metadata["veltrax.copied_version"] = "v0"; }, false},
      {"another title", [](api::Task&, api::Task& t, auto&) { t.title = "changed"; }, true},
      {"a metadata value 1.0 for 1",
       [](api::Task& s, api::Task& t, auto&) {
         // The JSON library's own equality calls 1 and 1.0 equal, so the comparison has to look at
         // the number's type itself to see this change.
         s.metadata["team.size"] = 1;
         t.metadata["team.size"] = 1.0;
       },
       true},
      {"delivered by two tasks",
       [](api::Task&, api::Task& t, auto&) {
         // The delivering side is recorded on other tasks and is not something the source's copy
         // can set, so it never asks for a write.
         t.delivered_by = {copy_test::ref("W-5"), copy_test::ref("other:Z-1")};
       },
       false},
      {"a delivers entry written bare against one written qualified",
       [](api::Task& s, api::Task& t, auto&) {
         // Within work the bare W-2 and work:W-2 name the same task; the destination's name is
         // passed in so that both can be read alike.
         s.delivers = {copy_test::ref("W-2")};
         t.delivers = {copy_test::ref("work:W-2")};
       },
       false},
      {"labels the destination holds under its own ids and colours",
       [](api::Task&, api::Task& t, auto&) {
         // Labels are matched by name without regard to case, so "a" meets "A". The ids and
         // colours are the destination's own and are ignored.
         t.labels = {api::Label{"lbl-9", "A", "#ff0000"}, api::Label{"lbl-8", "b", "#00ff00"}};
       },
       false},
      {"two spellings of one of the counterpart's labels",
       [](api::Task& s, api::Task& t, auto&) {
         // "bug" and "Bug" fold into one name, so the two lists agree although their lengths
         // differ. The next row checks the same the other way round.
         s.labels = {api::Label{"bug", "bug", std::nullopt},
                     api::Label{"Bug", "Bug", std::nullopt}};
         t.labels = {api::Label{"lbl-1", "bug", "#ff0000"}};
       },
       false},
      {"one label for the counterpart's two spellings of it",
       [](api::Task& s, api::Task& t, auto&) {
         s.labels = {api::Label{"lbl-1", "bug", "#ff0000"}};
         t.labels = {api::Label{"bug", "bug", std::nullopt},
                     api::Label{"Bug", "Bug", std::nullopt}};
       },
       false},
      {"one label for the counterpart's two labels",
       [](api::Task& s, api::Task& t, auto&) {
         s.labels = {api::Label{"bug", "bug", std::nullopt}};
         // Here the extra label has a name of its own, so the sets differ and the write is needed
         // to take "ui" off.
         t.labels = {api::Label{"bug", "bug", std::nullopt}, api::Label{"ui", "ui", std::nullopt}};
       },
       true},
      {"a label the counterpart lacks",
       [](api::Task&, api::Task& t, auto&) { t.labels.pop_back(); }, true},
      {"the mirrors of its fields left in its metadata",
       [](api::Task&, api::Task& t, auto&) {
         // These keys repeat what the repositories and edges already say, so finding them in the
         // metadata is no difference.
         t.metadata["veltrax.repositories"] = json::array({"github.com/acme/web"});
         t.metadata["veltrax.depends_on"] = json::array({{{"id", "home:X-9"}, {"kind", "task"}}});
       },
       false},
      {"an empty content read back as none",
       [](api::Task& s, api::Task& t, auto&) {
         s.content = "";
         t.content.reset();
       },
       false},
      {"a content read back as none",
       [](api::Task& s, api::Task& t, auto&) {
         s.content = "x";
         t.content.reset();
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row works on copies, so a change made for one cannot leak into the next.
    api::Task planned = source;
    api::Task held = left;
    std::vector<api::DependencyEdge> written = edges;
    c.change(planned, held, written);
    item.item = planned;
    item.counterpart = counterpart_of(held);
    const auto& delivers = planned.delivers;
    EXPECT_EQ(needs_write(item, "W-1", std::nullopt, delivers, written, "work"), c.needs);
  }
}

TEST(CreatedItemId, TakesTheDestinationProjectForANestedTask) {
  struct Case {
    std::string id;
    std::optional<std::string> destination_project;
    std::string expected;
  };
  // In the first row the leading PROJ-1 is replaced by P9 and the rest is kept, giving P9/tasks/a.
  // The id must go on past "PROJ-1/": the bare project id and the one ending in a slash stay as
  // they are, and so does a task without a destination project.
  for (const Case& c : std::vector<Case>{{"PROJ-1/tasks/a", "P9", "P9/tasks/a"},
                                         {"PROJ-1", "P9", "PROJ-1"},
                                         {"PROJ-1/", "P9", "PROJ-1/"},
                                         {"PROJ-1/tasks/a", std::nullopt, "PROJ-1/tasks/a"}}) {
    PreparedItem item;
    api::Task t = task(c.id);
    t.project = "PROJ-1";
    item.item = t;
    EXPECT_EQ(created_item_id(item, c.destination_project), c.expected) << c.id;
  }
}

TEST(ComposeDestinationItem, AnUpdateStaysAsPrivateAsItsCounterpart) {
  PreparedItem item;
  item.item = task("T-1");
  item.id = {"home", "T-1"};
  api::Task counterpart = task("W-1");
  // The source task sets no such mark. Writing the source's value would open up a task that the
  // destination holds as private.
  counterpart.classification = api::Classification::private_;
  counterpart.delivered_by = {copy_test::ref("W-4")};
  const CopiedItem held{counterpart};
  const CopiedItem composed =
      compose_destination_item(item, "W-1", std::nullopt, OriginEntry{}, {}, &held);
  EXPECT_EQ(std::get<api::Task>(composed).classification, api::Classification::private_);
  // Who delivers the task is known to the destination, so an update carries it over from the
  // counterpart and does not clear it.
  EXPECT_EQ(std::get<api::Task>(composed).delivered_by, std::vector{copy_test::ref("W-4")});
}

// An empty content and none read alike; an update keeps the counterpart's
// own form of it, and writes a content that differs as it is.
TEST(ComposeDestinationItem, KeepsTheCounterpartsFormOfAnEmptyContent) {
  const std::optional<std::string> none;
  // Each row reads source content, held content, composed content. In {none, "", ""} both sides
  // are empty, so the held form "" wins; in {none, "Text", none} they really differ, so the
  // source's none is written.
  const std::tuple<std::optional<std::string>, std::optional<std::string>,
                   std::optional<std::string>>
      cases[] = {
          {none, "", ""},       {"", none, none},     {none, none, none},
          {"Text", "", "Text"}, {none, "Text", none},
      };
  for (const auto& [source_content, held_content, composed_content] : cases) {
    PreparedItem item;
    api::Task source = task("T-1");
    // The changed title makes this a real update, and the last check shows that keeping the
    // content's form does not hold back the other fields.
    source.title = "Renamed";
    source.content = source_content;
    item.item = source;
    item.id = {"home", "T-1"};
    api::Task counterpart = task("W-1");
    counterpart.content = held_content;
    const CopiedItem held{counterpart};
    const auto composed = std::get<api::Task>(
        compose_destination_item(item, "W-1", std::nullopt, OriginEntry{}, {}, &held));
    EXPECT_EQ(composed.content, composed_content)
        << source_content.value_or("(none)") << " over " << held_content.value_or("(none)");
    EXPECT_EQ(composed.title, "Renamed");
  }
}

// Into a destination that stores the status its mapping gives a category,
// the composed task holds the status it will read back with: the
// counterpart's of the same category, else the one the destination names
// for the category; the labels the counterpart holds by the same name are
// its own.
TEST(ComposeDestinationItem, HoldsTheStatusAndLabelsTheDestinationReadsBack) {
  struct Case {
    std::string name;
    api::Status counterpart;
    // What the destination says it would read back for the category, or none if it names nothing.
    std::optional<api::Status> read_back;
    api::Status composed;
  };
  const api::Status done{api::StatusCategory::done, "done"};
  // In the first row both statuses are done, so "Shipped" is kept over the "Done" read back. In
  // the third, the name read back belongs to cancelled; taking it would change the category, so
  // the source's own "done" is written.
  const std::vector<Case> cases{
      {"the counterpart's of the same category",
       {api::StatusCategory::done, "Shipped"},
       api::Status{api::StatusCategory::done, "Done"},
       {api::StatusCategory::done, "Shipped"}},
      {"the one named for the category",
       {api::StatusCategory::todo, "Todo"},
       api::Status{api::StatusCategory::done, "Done"},
       {api::StatusCategory::done, "Done"}},
      {"a name read back as another category is not taken",
       {api::StatusCategory::todo, "Todo"},
       api::Status{api::StatusCategory::cancelled, "Done"},
       done},
      {"none named", {api::StatusCategory::todo, "Todo"}, std::nullopt, done},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreparedItem item;
    api::Task source = task("T-1");
    source.status = done;
    source.labels = {api::Label{"bug", "bug", std::nullopt}, api::Label{"new", "new", std::nullopt},
                     api::Label{"ui", "ui", std::nullopt}};
    item.item = source;
    item.id = {"home", "T-1"};
    item.status_by_category = true;
    item.status_read_back = c.read_back;
    api::Task counterpart = task("W-1");
    counterpart.status = c.counterpart;
    // Two held labels differ only in case. "bug" has just "Bug" to match and takes lbl-1, while
    // "ui" prefers the exact spelling and takes lbl-3 over lbl-2. "new" matches nothing and stays
    // as the source has it.
    counterpart.labels = {api::Label{"lbl-1", "Bug", "#ff0000"}, api::Label{"lbl-2", "UI", "red"},
                          api::Label{"lbl-3", "ui", "blue"}};
    const CopiedItem held{counterpart};
    const auto composed = std::get<api::Task>(
        compose_destination_item(item, "W-1", std::nullopt, OriginEntry{}, {}, &held));
    EXPECT_EQ(composed.status, c.composed);
    EXPECT_EQ(composed.labels, (std::vector<api::Label>{api::Label{"lbl-1", "Bug", "#ff0000"},
                                                        api::Label{"new", "new", std::nullopt},
                                                        api::Label{"lbl-3", "ui", "blue"}}));
  }
}

// A source that names statuses by words of its own (`by_category` false:
// `doing` is one, else `in progress` or `todo`) or stores the state it maps
// a category to (`by_category`: `In Progress`).
class WordedSource : public test::ScriptedSource {
 public:
  // The one flag picks which of the two status answers below is given; the other is then empty, so
  // a test sees one way of naming at a time.
  explicit WordedSource(bool by_category) : by_category_(by_category) {}
  bool maps_status_by_category() override { return by_category_; }
  std::optional<api::Status> status_read_back(api::ItemKind,
                                              api::StatusCategory category) override {
    if (!by_category_) return std::nullopt;
    return api::Status{category, "In Progress"};
  }
  std::optional<std::string> own_status_name(api::StatusCategory category,
                                             std::string_view name) override {
    if (by_category_) return std::nullopt;
    // A word of the source's own comes back unchanged; another name falls to the general word of
    // its category. "In Progress" therefore becomes "in progress".
    if (name == "doing") return std::string(name);
    return category == api::StatusCategory::in_progress ? "in progress" : "todo";
  }

 private:
  bool by_category_;
};

// A status the item's own source holds only as its word for the
// counterpart's is no change: the composed item keeps the counterpart's.
TEST(NoteStatusInSourceWords, TakesTheCounterpartsNameForTheSourcesOwnWord) {
  const auto started = [](std::string name) {
    return api::Status{api::StatusCategory::in_progress, std::move(name)};
  };
  struct Case {
    std::string name;
    bool by_category;
    api::Status own;
    api::Status counterpart;
    bool kept;
  };
  // In the first row the source would call "In Progress" its own "in progress", which is what the
  // item holds, so nothing was changed there. "doing" differs from that word and so counts as a
  // choice somebody made.
  const std::vector<Case> cases{
      {"its word for the counterpart's name", false, started("in progress"), started("In Progress"),
       true},
      {"a word of its own chosen", false, started("doing"), started("In Progress"), false},
      {"another category", false, started("in progress"),
       api::Status{api::StatusCategory::todo, "Todo"}, false},
      {"the state it reads back for the category", true, started("In Progress"), started("Started"),
       true},
      {"another state of the category", true, started("In Review"), started("Started"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WordedSource source(c.by_category);
    PreparedItem item;
    api::Task own = task("T-1");
    own.status = c.own;
    item.item = own;
    item.id = {"home", "T-1"};
    api::Task counterpart = task("W-1");
    counterpart.status = c.counterpart;
    ItemRead read;
    read.item = counterpart;
    item.counterpart = FoundCounterpart{"W-1", CopyVia::origin, read};
    // Must run once the counterpart is set and before composing, since composing reads the flag
    // this call leaves on the item.
    note_status_in_source_words(source, item);
    EXPECT_EQ(item.status_in_source_words, c.kept);
    const CopiedItem held{counterpart};
    const auto composed = std::get<api::Task>(
        compose_destination_item(item, "W-1", std::nullopt, OriginEntry{}, {}, &held));
    // Kept means the counterpart's "In Progress" is written back unchanged, so a copy there and
    // back does not reword the status.
    EXPECT_EQ(composed.status, c.kept ? c.counterpart : c.own);
  }
}

// An image the item holds as the upload of an asset the counterpart keeps
// itself (same name, same content) points at that asset again, the
// template's body digest along with it; another image stays as it is.
TEST(ComposeDestinationItem, PointsAnUploadOfTheCounterpartsOwnAssetBackAtIt) {
  const std::string sha = std::string(64, 'a');
  const std::string other = std::string(64, 'b');
  PreparedItem item;
  api::Task hosted = task("I-1");
  const std::string uploaded = "See ![p](https://cdn/p) and ![q](https://cdn/q).";
  hosted.content = uploaded;
  // Both uploads claim the same digest. The counterpart holds p.png with that digest but q.png
  // with another, so only the p image is the same asset.
  hosted.metadata["veltrax.assets"] = {{"p.png", {{"sha256", sha}, {"url", "https://cdn/p"}}},
                                       {"q.png", {{"sha256", sha}, {"url", "https://cdn/q"}}}};
  hosted.metadata["veltrax.template"] = {
      {"body_digest", "sha256:" + platform::sha256_hex(uploaded)}};
  item.item = hosted;
  item.id = {"lin", "I-1"};
  api::Task own = task("T-1");
  own.content = "See ![p](./p.png) and ![q](./q.png).";
  ItemRead read;
  read.item = own;
  read.assets = std::vector<ReadAsset>{
      {api::validate_asset_name("p.png").value(), sha, api::AssetContentType::png, std::nullopt},
      {api::validate_asset_name("q.png").value(), other, api::AssetContentType::png, std::nullopt}};
  item.counterpart = FoundCounterpart{"T-1", CopyVia::origin, read};
  const CopiedItem held{own};
  const auto composed = std::get<api::Task>(
      compose_destination_item(item, "T-1", std::nullopt, OriginEntry{}, {}, &held));
  // ./p.png comes back because name and digest agree. q keeps its uploaded address, since pointing
  // at the counterpart's q.png would show a different image.
  const std::string restored = "See ![p](./p.png) and ![q](https://cdn/q).";
  EXPECT_EQ(composed.content, restored);
  // The digest is worked out again over the restored body. With the old one the unchanged template
  // text would look edited.
  EXPECT_EQ(composed.metadata.at("veltrax.template").at("body_digest"),
            "sha256:" + platform::sha256_hex(restored));
  // The upload records describe the source's hosting, so they are dropped as a whole, even though
  // q still points at its upload.
  EXPECT_FALSE(composed.metadata.contains("veltrax.assets"));
}

TEST(PrepareItemForCopy, RefusesWhatTheDestinationCannotHoldOrWhatWasCopiedElsewhere) {
  WriteWorld world;
  auto home = memory_block();
  auto urgent = task("T-1");
  urgent.priority = api::Priority::high;
  auto misrouted = task("T-2");
  // This link and the origin on S-2 name each other, which proves an earlier copy in side. T-2 has
  // no repository, so no route sends it there and it would now go to work.
  misrouted.metadata["veltrax.copies"] = {{"side", "side:S-2"}};
  home.tasks = {urgent, misrouted, task("T-3")};
  world.memory("home", home);
  auto work = memory_block();
  // Taking the priority away from work is what makes T-1 impossible to hold there; the plan
  // refuses it and does not drop the field silently.
  work.capabilities.priority = api::Support::unsupported;
  world.memory("work", work);
  auto side = memory_block();
  auto copy = task("S-2");
  copy.metadata["veltrax.origin"] = "home:T-2";
  side.tasks = {copy};
  world.memory("side", side);
  world.route("work", "side", "github.com/acme/side");
  const Engine engine = world.engine();

  CopyContext context;
  const auto plan = [&](const std::string& id, bool comments) {
    // The request's own id list can stay empty, because the item to plan is passed separately.
    return read_and_plan_item(engine, task_copy({}, comments), context, {"home", id},
                              api::RenderedItemKind::task);
  };
  auto refused = plan("T-1", false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().get_if<engine_error::NoPriority>());
  auto moved = plan("T-2", false);
  ASSERT_FALSE(moved);
  // The error names the item, the copy that exists and the place it would go now. Going ahead
  // would leave one task with two copies.
  EXPECT_EQ(moved.error(),
            EngineError(engine_error::Misrouted{{"home", "T-2"}, {"side", "S-2"}, "work"}));
  auto plain = plan("T-3", true);
  ASSERT_TRUE(plain) << plain.error().text();
  // Comments were asked for and there were none, so the plan holds an empty list, which is not the
  // same as having no list at all.
  EXPECT_EQ(plain->comments, std::vector<api::Comment>{});
  // Without a matching route the item goes to the requested destination, and the missing index
  // records that no route chose it.
  EXPECT_EQ(plain->placed, (config::Placement{"work", std::nullopt}));
}

}  // namespace
}  // namespace veltrax::core::write_phase_test
