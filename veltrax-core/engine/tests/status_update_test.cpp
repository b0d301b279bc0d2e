// The status-set and task-update routines over scripted sources: what each
// refuses before anything is sent, when the tasks a task delivers are
// re-evaluated, and what an update reports it spent.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/scripted_source.hpp"
#include "veltrax-core/engine/field_writes.hpp"
#include "veltrax-core/engine/update.hpp"
#include "veltrax-core/failure.hpp"

namespace veltrax::core::status_update_test {

using api::StatusCategory;

// A scripted source that meters its own requests: one per call it
// received, and one modelled point per call against `graphql`.
class MeteredSource : public test::ScriptedSource {
 public:
  api::SourceResult<std::optional<api::Metering>> metering() override {
    // The `this->` is needed because the local variable already hides the method of the same name
    // inside its own initialiser.
    const auto calls = static_cast<std::uint64_t>(this->calls().size());
    // The measured amount stays 0 and the whole count goes into the modelled part, so whatever is
    // spent between two readings comes out as a lower bound.
    return api::Metering{calls, {api::Metered{"graphql", "points", 0, calls}}};
  }
};

// Each reference is dereferenced without a check, so the entries must parse. A bare `T-2` names a
// task of the holding source, while `ops:O-1` names another source's.
api::Task task_of(std::string id, StatusCategory category, std::vector<std::string> delivers = {},
                  std::vector<std::string> delivered_by = {}) {
  api::Task task;
  task.id = std::move(id);
  task.title = "task " + task.id;
  task.status = {category, std::string(api::word(category))};
  for (const auto& entry : delivers) task.delivers.push_back(*api::parse_task_ref(entry));
  for (const auto& entry : delivered_by) task.delivered_by.push_back(*api::parse_task_ref(entry));
  return task;
}

// `work` holds T-1, which delivers T-2 (bare) and ops:O-1; `ops` holds O-1.
// `vault` is declared private, so the boundary is active.
struct StatusUpdateWorld {
  // Both sources are shared with the engines built below, so a test can look at held tasks and
  // recorded calls after the engine has run.
  std::shared_ptr<MeteredSource> work = std::make_shared<MeteredSource>();
  std::shared_ptr<test::ScriptedSource> ops = std::make_shared<test::ScriptedSource>();

  StatusUpdateWorld() {
    // The link is stored on both ends: T-1 lists what it delivers, and T-2 and O-1 each list T-1
    // as what delivers them. O-1 needs the qualified form because it lives in a different source.
    work->hold_task(task_of("T-1", StatusCategory::todo, {"T-2", "ops:O-1"}));
    work->hold_task(task_of("T-2", StatusCategory::todo, {}, {"T-1"}));
    ops->hold_task(task_of("O-1", StatusCategory::queued, {}, {"work:T-1"}));
  }

  // Each call builds a new engine over the same `work` and `ops`, so what one engine writes stays
  // visible through the world.
  Engine engine() const {
    std::vector<ConfiguredSource> sources = {
        config::BuiltSource{"ops", ops},
        config::BuiltSource{"vault", std::make_shared<test::ScriptedSource>()},
        config::BuiltSource{"work", work}};
    config::RouteTable routing;
    routing.visibility = {{"vault", config::SourceVisibility::Private}};
    // A check command that passes every write to a source not declared
    // private.
    auto boundary = build_write_policy_from_config(
        config::WritePolicyConfig{
            std::nullopt,
            config::PolicyCommand{"sh", "-c", R"(cat >/dev/null; printf '{"verdict":"pass"}')"}},
        routing.visibility);
    // The policy has already been built from `routing.visibility`, so the table can be moved away
    // here. Moving it earlier would hand the policy an emptied map.
    return Engine(std::move(sources), {}, std::move(boundary), std::move(routing), {});
  }
};

const GlobalId kWorkTask{"work", "T-1"};

// Keeps the order of the report, so the comparisons below check the order of re-evaluation as well
// as the set of tasks.
std::vector<std::string> tickets_of(const std::vector<Delivered>& delivered) {
  std::vector<std::string> out;
  for (const auto& entry : delivered) out.push_back(entry.ticket.to_string());
  return out;
}

TEST(EngineSetStatus, ReportsTheStatusReadBackAndKeepsEachDeliveredTaskInStep) {
  StatusUpdateWorld world;
  const Engine engine = world.engine();

  auto report = engine_set_status(engine, kWorkTask, StatusCategory::in_progress);

  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->status.category, StatusCategory::in_progress);
  // The order follows T-1's own `delivers` list, and the bare T-2 comes back qualified with the
  // source that holds T-1.
  EXPECT_EQ(tickets_of(report->delivered), (std::vector<std::string>{"work:T-2", "ops:O-1"}));
  for (const auto& entry : report->delivered) {
    // The outcome is a variant whose first alternative means the status was written, so any other
    // index is a delivered task that did not follow.
    EXPECT_EQ(entry.outcome.value.index(), 0u) << entry.ticket.to_string();  // written
  }
  // Reads the task held by the other source itself, so the test does not rest on the report alone.
  EXPECT_EQ(world.ops->held_task("O-1")->status.category, StatusCategory::in_progress);
}

TEST(EngineUpdateTask, RefusesInItsFixedOrderBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    GlobalId task;
    api::TaskUpdate update;
    // Left empty, the source keeps the write support it starts with.
    std::optional<api::WriteSupport> writes;
    bool priority_unsupported;
    std::string verdict;  // the failure's kind, or "passed"
  };
  const auto key = [](const char* text) { return *api::MetadataKey::create(text); };
  // Breaks two rules at once, a key both set and removed and a priority the source may not hold,
  // so the verdict shows which check runs first. Without a write side the answer is
  // `not-writable`; with one it is `refused`, ahead of `no-priority`.
  api::TaskUpdate conflicting;
  conflicting.metadata_set[key("team.owner")] = "ann";
  conflicting.metadata_remove = {key("team.owner")};
  conflicting.priority = api::Priority::high;
  // Also names a task of the private source, so getting `no-priority` shows that the priority
  // check comes before the one on private references.
  api::TaskUpdate high;
  high.priority = api::Priority::high;
  high.delivers = std::vector<api::TaskRef>{*api::parse_task_ref("vault:V-1")};
  // Setting the priority to none passes even where the source holds no priority, since there is
  // nothing to store. `engine_set_priority` refuses the same value on such a source.
  api::TaskUpdate cleared;
  cleared.priority = api::Priority::none;
  // The edge runs from the task's own T-1 to an item of `vault`, so the dependency list alone
  // carries the private name.
  api::TaskUpdate naming_private;
  naming_private.depends_on = std::vector<api::DependencyEdge>{
      {api::DependencyEndpoint::local("T-1", api::ItemKind::task),
       *api::parse_dependency_endpoint("vault:V-1", api::ItemKind::task),
       api::DependencyKind::blocks}};

  const std::vector<Case> cases = {
      {"unknown source", {"nowhere", "T-1"}, cleared, {}, false, "unknown-source"},
      {"no write side", kWorkTask, conflicting, api::WriteSupport::unsupported, true,
       "not-writable"},
      {"a key both set and removed", kWorkTask, conflicting, {}, true, "refused"},
      {"a priority the source cannot hold", kWorkTask, high, {}, true, "no-priority"},
      {"clearing a priority where none is held", kWorkTask, cleared, {}, true, "passed"},
      {"a dependency on an item of a private source",
       kWorkTask,
       naming_private,
       {},
       false,
       "private-reference"},
  };
  for (const auto& c : cases) {
    // A new world for each case keeps the recorded operations to that case alone.
    StatusUpdateWorld world;
    if (c.writes) world.work->set_writes(*c.writes);
    if (c.priority_unsupported) {
      auto capabilities = test::plain_capabilities();
      capabilities.priority = api::Support::unsupported;
      world.work->set_capabilities(capabilities);
    }
    auto updated = engine_update_task(world.engine(), c.task, c.update);
    EXPECT_EQ(updated ? "passed" : failure_from_engine_error(updated.error()).kind, c.verdict)
        << c.name;
    const auto asked = world.work->operations();
    // Counts only the write itself, so reads made while checking do not matter: one `update_task`
    // when the update passes, none when it is refused.
    EXPECT_EQ(std::ranges::count(asked, "update_task"), c.verdict == "passed" ? 1 : 0) << c.name;
  }
}

TEST(EngineUpdateTask, ReEvaluatesDeliveredTasksOnlyWhenStatusOrDeliversIsNamed) {
  struct Case {
    const char* name;
    api::TaskUpdate update;
    std::vector<std::string> tickets;
  };
  api::TaskUpdate title;
  title.title = "renamed";
  // Copied from the title update, so this case names both fields and shows that adding a status is
  // enough to trigger the re-evaluation.
  api::TaskUpdate status = title;
  status.status = api::Status{StatusCategory::done, "Done"};
  // An engaged but empty list replaces the links with none, unlike an unset optional, which leaves
  // them alone. The tasks dropped are still re-evaluated, because they have lost a deliverer.
  api::TaskUpdate none_delivered;
  none_delivered.delivers = std::vector<api::TaskRef>{};

  for (const Case& c : std::vector<Case>{
           {"a title alone", title, {}},
           {"a status", status, {"work:T-2", "ops:O-1"}},
           {"an empty delivers list drops both", none_delivered, {"work:T-2", "ops:O-1"}},
       }) {
    StatusUpdateWorld world;
    auto updated = engine_update_task(world.engine(), kWorkTask, c.update);
    ASSERT_TRUE(updated) << c.name << ": " << updated.error().text();
    // For the empty list the expected tickets come from the links held before the write, as the
    // updated task no longer names them.
    EXPECT_EQ(tickets_of(updated->delivered), c.tickets) << c.name;
    // No delivered task is read when none is re-evaluated.
    EXPECT_EQ(world.ops->operations().empty(), c.tickets.empty()) << c.name;
  }
}

TEST(EngineUpdateTask, ReportsTheTaskQualifiedAndWhatTheMeterSaysItSpent) {
  StatusUpdateWorld world;
  api::TaskUpdate update;
  update.status = api::Status{StatusCategory::done, "Done"};

  auto updated = engine_update_task(world.engine(), kWorkTask, update);

  ASSERT_TRUE(updated) << updated.error().text();
  EXPECT_EQ(updated->written, std::set<api::UpdatedField>{api::UpdatedField::status});
  // The held task lists `T-2` bare; the reported one names the source on every reference, so a
  // caller can use it without knowing where it came from.
  std::vector<std::string> delivers;
  for (const auto& entry : updated->task.delivers) delivers.push_back(entry.str());
  EXPECT_EQ(delivers, (std::vector<std::string>{"work:T-2", "ops:O-1"}));
  // Between the two readings: the update and the reads and writes of
  // keeping work:T-2 in step, each one request and one modelled point.
  ASSERT_TRUE(updated->spent);
  // The update alone is one request, so anything above one shows that the follow-up calls fall
  // between the two readings too.
  EXPECT_GT(updated->spent->requests, 1u);
  ASSERT_EQ(updated->spent->budgets.size(), 1u);
  // Both figures grow by one for each call, so their differences must agree whatever the number of
  // calls.
  EXPECT_EQ(updated->spent->budgets[0].amount, updated->spent->requests);
  EXPECT_TRUE(updated->spent->budgets[0].lower_bound);

  // A source that keeps no meter reports nothing spent, never zero.
  StatusUpdateWorld plain;
  // O-1 is held by `ops`, a plain scripted source. The result is empty although the same engine
  // also holds the metered `work`.
  auto unmetered = engine_update_task(plain.engine(), {"ops", "O-1"}, update);
  ASSERT_TRUE(unmetered) << unmetered.error().text();
  EXPECT_FALSE(unmetered->spent);
}

}  // namespace veltrax::core::status_update_test
