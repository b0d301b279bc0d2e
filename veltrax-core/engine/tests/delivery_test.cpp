// Keeping delivered tasks in step with a deliverer, over in-memory sources:
// which tasks are re-evaluated, what each entry comes to, and what each
// delivered task's `delivered_by` holds afterwards.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "veltrax-core/engine/copy/boundary.hpp"
#include "veltrax-core/engine/delivery.hpp"
#include "veltrax-in-memory/source.hpp"

namespace veltrax::core::delivery_test {

using api::StatusCategory;
using V = config::SourceVisibility;

// Entries in `delivered_by` keep the order given and may be bare ("T-1") or qualified
// ("work:T-1"); a bare one is read against the source that holds the task. Each must parse, since
// the result is dereferenced unchecked.
api::Task held_task(std::string id, StatusCategory category,
                    std::vector<std::string> delivered_by = {}) {
  api::Task task;
  task.id = std::move(id);
  task.title = "task " + task.id;
  task.status = {category, std::string(api::word(category))};
  for (const auto& entry : delivered_by) task.delivered_by.push_back(*api::parse_task_ref(entry));
  return task;
}

// Takes and returns the task by value so that it can wrap `held_task` inside a table row.
api::Task filed_under(api::Task task, std::string project) {
  task.project = std::move(project);
  return task;
}

std::shared_ptr<api::TaskSource> memory(std::vector<api::Task> tasks, bool writable = true) {
  in_memory::InMemoryConfig config;
  config.tasks = std::move(tasks);
  // Only the write capability is changed; the tasks can still be read, so a row can reach the
  // point where the edge itself is refused.
  if (!writable) config.capabilities.writes = api::WriteSupport::unsupported;
  return std::make_shared<in_memory::InMemorySource>(std::move(config));
}

// Sources `work` (the deliverer's), `ops`, `frozen` (no write side) and
// `vault`. With `vault` declared private the boundary is active, and a
// check command passes every write.
struct DeliveryWorld {
  std::vector<api::Task> work;
  std::vector<api::Task> ops;
  std::vector<api::Task> vault;
  // Switches on both the visibility entry and the write policy in `engine()`; left false, neither
  // is configured.
  bool vault_private = false;

  // Each call copies the world's tasks into new in-memory sources. Writes made through one engine
  // therefore show neither in the world nor in another engine, and a change to the world needs a
  // new call to take effect.
  Engine engine() const {
    std::vector<ConfiguredSource> sources = {
        config::BuiltSource{"frozen", memory({held_task("F-1", StatusCategory::todo)}, false)},
        config::BuiltSource{"ops", memory(ops)}, config::BuiltSource{"vault", memory(vault)},
        config::BuiltSource{"work", memory(work)}};
    std::map<std::string, V> visibility;
    std::optional<config::WritePolicyConfig> policy;
    if (vault_private) {
      visibility["vault"] = V::Private;
      // The command reads its input to the end before it prints the verdict, so that a caller
      // feeding it through a pipe does not find the pipe closed halfway.
      policy = config::WritePolicyConfig{
          std::nullopt,
          config::PolicyCommand{"sh", "-c", R"(cat >/dev/null; printf '{"verdict":"pass"}')"}};
    }
    config::RouteTable routing;
    // Copied, not moved: the same map is passed to the policy builder in the next statement, and
    // both must agree on which sources are private.
    routing.visibility = visibility;
    return Engine(std::move(sources), {}, build_write_policy_from_config(policy, visibility),
                  std::move(routing), {});
  }
};

DeliveryWorld world_of(std::vector<api::Task> work, std::vector<api::Task> ops,
                       std::vector<api::Task> vault = {}, bool vault_private = false) {
  return DeliveryWorld{std::move(work), std::move(ops), std::move(vault), vault_private};
}

// No world in the KeepDeliveredInStep tests holds this task. Its status there comes from the
// category passed in, and its own entry is not pruned although `work` could not produce it.
const GlobalId kDeliverer{"work", "T-1"};

// Dereferences the parse result unchecked, so the text must be a valid `source:id`.
GlobalId id_of(const std::string& text) {
  return *GlobalId::from_str(text);
}

// Keeps order and duplicates; the row that lists ops:O-1 twice in `before` depends on it to show
// that the task still gets one entry.
std::vector<GlobalId> ids_of(const std::vector<std::string>& texts) {
  std::vector<GlobalId> ids;
  for (const auto& text : texts) ids.push_back(id_of(text));
  return ids;
}

std::string word_of(StatusCategory category) {
  return std::string(api::word(category));
}

// "<ticket>: <outcome>", a failure by its kind, then "; pruned <ids>".
std::string describe(const Delivered& entry) {
  // Checked here so that each entry a test describes is also tested for its deliverer, which the
  // text leaves out.
  EXPECT_EQ(entry.deliverer, kDeliverer);
  std::string text = entry.ticket.to_string() + ": ";
  const auto& value = entry.outcome.value;
  if (const auto* o = std::get_if<DeliveryOutcome::Written>(&value)) {
    text += fmt::format("written from {} to {}", word_of(o->from), word_of(o->to));
  } else if (const auto* o = std::get_if<DeliveryOutcome::Unchanged>(&value)) {
    text += "unchanged at " + word_of(o->from);
  } else if (const auto* o = std::get_if<DeliveryOutcome::Left>(&value)) {
    text += "left at " + word_of(o->from);
  } else {
    // The last alternative is taken with `std::get`, which throws if the variant holds anything
    // else, so an outcome kind added later fails loudly instead of being described as a failure.
    const auto& failed = std::get<DeliveryOutcome::Failed>(value);
    text +=
        "failed" + (failed.from ? " at " + word_of(*failed.from) : "") + ": " + failed.failure.kind;
  }
  for (std::size_t i = 0; i < entry.pruned.size(); ++i) {
    text += (i == 0 ? "; pruned " : ", ") + entry.pruned[i].to_string();
  }
  return text;
}

// The task's `delivered_by` as its source holds it now.
std::vector<std::string> delivered_by_now(const Engine& engine, const std::string& task) {
  const GlobalId id = id_of(task);
  // The result is used without a check, so the task's source must be one the engine was built
  // with.
  auto source = built_source_named(engine, id.source);
  auto read = source->get().source->get_task(id.native);
  std::vector<std::string> out;
  // Two ways to have no task: the read failed, or it succeeded and found nothing. The marker text
  // keeps both apart from a task whose list is empty.
  if (!read || !*read) return {"(unreadable)"};
  for (const auto& entry : (*read)->delivered_by) out.push_back(entry.str());
  return out;
}

struct DeliveryCase {
  const char* name;
  DeliveryWorld world;
  StatusCategory category;  // the deliverer's, after its write
  bool deliverer_private;
  // What the deliverer delivers after its write, against `before`, what it delivered until then. A
  // task in `now` gains or keeps the deliverer; one in `before` alone loses it.
  std::vector<std::string> now;
  std::vector<std::string> before;
  // Expected texts from `describe`, in order: the tasks of `now` first, then those found in
  // `before` alone.
  std::vector<std::string> entries;
  // Each task's `delivered_by` afterwards.
  std::map<std::string, std::vector<std::string>> delivered_by;
};

TEST(KeepDeliveredInStep, ReEvaluatesEachDeliveredTaskWithinTheRuleLimits) {
  using C = StatusCategory;
  const std::vector<DeliveryCase> cases = {
      {"a deliverer that delivers nothing and delivered nothing",
       {},
       C::done,
       false,
       {},
       {},
       {},
       {}},
      {"a status write re-evaluates every task it delivers",
       world_of({held_task("T-2", C::todo)}, {held_task("O-1", C::queued, {"work:T-1"})}),
       C::in_progress,
       false,
       {"work:T-2", "ops:O-1"},
       {"work:T-2", "ops:O-1"},
       {"work:T-2: written from todo to in-progress",
        "ops:O-1: written from queued to in-progress"},
       {{"work:T-2", {"work:T-1"}}, {"ops:O-1", {"work:T-1"}}}},
      {"a deliverer moving to done takes an in-progress task to done",
       world_of({}, {held_task("O-1", C::in_progress, {"work:T-1"})}),
       C::done,
       false,
       {"ops:O-1"},
       {"ops:O-1"},
       {"ops:O-1: written from in-progress to done"},
       {{"ops:O-1", {"work:T-1"}}}},
      {"a dropped task loses the deliverer and, with none left, is claimed for todo",
       world_of({}, {held_task("O-1", C::in_progress, {"work:T-1"}),
                     held_task("O-2", C::queued, {"T-1", "work:T-1", "ops:O-1"})}),
       C::done,
       false,
       {},
       {"ops:O-1", "ops:O-2"},
       // O-2's other deliverer has just been moved to todo.
       {"ops:O-1: written from in-progress to todo",
        "ops:O-2: written from queued to todo; pruned ops:T-1"},
       {{"ops:O-1", {}}, {"ops:O-2", {"ops:O-1"}}}},
      {"a claim never moves a task that is closed, parked or unknown",
       world_of({}, {held_task("O-1", C::done), held_task("O-2", C::cancelled),
                     held_task("O-3", C::draft), held_task("O-4", C::backlog),
                     held_task("O-5", C::unknown)}),
       C::done,
       false,
       {"ops:O-1", "ops:O-2", "ops:O-3", "ops:O-4", "ops:O-5"},
       {},
       {"ops:O-1: left at done", "ops:O-2: left at cancelled", "ops:O-3: left at draft",
        "ops:O-4: left at backlog", "ops:O-5: left at unknown"},
       {{"ops:O-1", {"work:T-1"}}, {"ops:O-5", {"work:T-1"}}}},
      {"a claim equal to what it holds, or no claim at all, leaves the status",
       world_of({held_task("T-5", C::draft)}, {held_task("O-1", C::in_progress, {"work:T-1"}),
                                               held_task("O-2", C::todo, {"work:T-5"})}),
       C::in_progress,
       false,
       {"ops:O-1"},
       {"ops:O-2"},
       {"ops:O-1: unchanged at in-progress", "ops:O-2: unchanged at todo"},
       {{"ops:O-1", {"work:T-1"}}, {"ops:O-2", {"work:T-5"}}}},
      {"a deliverer its source no longer holds is pruned and plays no part",
       world_of({held_task("T-3", C::done)}, {held_task("O-1", C::todo, {"work:T-9", "work:T-3"})}),
       C::done,
       false,
       {"ops:O-1"},
       {"ops:O-1"},
       {"ops:O-1: written from todo to done; pruned work:T-9"},
       {{"ops:O-1", {"work:T-3", "work:T-1"}}}},
      {"a private deliverer is written only into tasks of its own source",
       world_of({held_task("T-2", C::todo)}, {held_task("O-1", C::todo)}),
       C::in_progress,
       true,
       {"ops:O-1", "work:T-2"},
       {},
       {"ops:O-1: written from todo to in-progress", "work:T-2: written from todo to in-progress"},
       {{"ops:O-1", {}}, {"work:T-2", {"work:T-1"}}}},
      {"a task in both lists gets one entry, as delivered",
       world_of({held_task("T-2", C::queued, {"T-1"})}, {held_task("O-1", C::todo)}),
       C::in_progress,
       false,
       {"ops:O-1"},
       {"ops:O-1", "work:T-2", "ops:O-1"},
       {"ops:O-1: written from todo to in-progress", "work:T-2: written from queued to todo"},
       {{"ops:O-1", {"work:T-1"}}, {"work:T-2", {}}}},
      {"a deliverer that cannot be read keeps the edge in step, prunes nothing, writes no status",
       world_of({}, {held_task("O-1", C::todo, {"work:T-9", "ghost:G-1"})}),
       C::in_progress,
       false,
       {"ops:O-1"},
       {"ops:O-1"},
       {"ops:O-1: failed at todo: unknown-source"},
       {{"ops:O-1", {"work:T-9", "ghost:G-1", "work:T-1"}}}},
      {"a task that cannot be read, or whose source cannot be found, fails alone",
       world_of({}, {held_task("O-1", C::todo)}),
       C::in_progress,
       false,
       {"ops:O-404", "ghost:G-1", "ops:O-1"},
       {},
       {"ops:O-404: failed: no-such-item", "ghost:G-1: failed: unknown-source",
        "ops:O-1: written from todo to in-progress"},
       {{"ops:O-1", {"work:T-1"}}}},
      {"a task whose source refuses the edge fails and keeps nothing it pruned",
       {},
       C::in_progress,
       false,
       {"frozen:F-1"},
       {},
       {"frozen:F-1: failed at todo: refused"},
       {{"frozen:F-1", {}}}},
      {"entries of a source declared private stay out of a task of another source",
       world_of({}, {held_task("O-1", C::todo, {"vault:V-1"})},
                {held_task("V-1", C::in_progress), held_task("V-2", C::todo, {"ops:O-1"})}, true),
       C::todo,
       false,
       {"ops:O-1", "vault:V-2"},
       {},
       // V-2's other deliverer has just been moved to in-progress.
       {"ops:O-1: written from todo to in-progress", "vault:V-2: written from todo to in-progress"},
       {{"ops:O-1", {"work:T-1"}}, {"vault:V-2", {"ops:O-1", "work:T-1"}}}},
      {"a task filed under a project that cannot be classified is written nothing",
       world_of({}, {filed_under(held_task("O-1", C::todo), "P-404")},
                {filed_under(held_task("V-1", C::todo), "P-404")}, true),
       C::done,
       false,
       {"ops:O-1", "vault:V-1"},
       {},
       {"ops:O-1: failed at todo: project-unclassified", "vault:V-1: written from todo to done"},
       {{"ops:O-1", {}}, {"vault:V-1", {"work:T-1"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One engine serves the whole row, because `delivered_by_now` has to read the same sources the
    // call wrote to.
    const Engine engine = c.world.engine();
    const auto entries = keep_delivered_in_step(engine, kDeliverer, c.category, c.deliverer_private,
                                                ids_of(c.now), ids_of(c.before));
    std::vector<std::string> described;
    for (const auto& entry : entries) described.push_back(describe(entry));
    // Comparing the whole list fixes the order and the number of entries as well as their texts.
    EXPECT_EQ(described, c.entries);
    // Only the tasks a row names are looked up; the row on closed and parked tasks, for one, names
    // two of its five.
    for (const auto& [task, expected] : c.delivered_by) {
      EXPECT_EQ(delivered_by_now(engine, task), expected) << task;
    }
  }
}

// An entry that reads as no task, even with the task's own source put
// before it, is neither a deliverer nor pruned, and stays where it stood.
TEST(KeepDeliveredInStep, KeepsAnEntryThatNamesNoTaskWhereItStands) {
  // A name the source-name rule refuses makes every bare entry of its
  // tasks unreadable.
  std::vector<ConfiguredSource> sources = {
      config::BuiltSource{"Legacy",
                          memory({held_task("L-1", StatusCategory::todo, {"X-1", "work:T-3"})})},
      config::BuiltSource{"work", memory({held_task("T-3", StatusCategory::done)})}};
  const Engine engine(std::move(sources), {}, {}, {}, {});
  // Built from its two parts, because `id_of` needs text that parses and this source name is one
  // the rule refuses.
  const GlobalId ticket{"Legacy", "L-1"};

  const auto entries =
      keep_delivered_in_step(engine, kDeliverer, StatusCategory::in_progress, false, {ticket}, {});

  // Stops the test here if the count is wrong, since the next line indexes the first entry.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(describe(entries[0]), "Legacy:L-1: written from todo to in-progress");
  // Read directly rather than through `delivered_by_now`, which would have to parse "Legacy:L-1"
  // as an id. The claim comes from T-3 at done and T-1 at in-progress, with X-1 left out; T-1 is
  // added at the end, so X-1 stays first.
  auto read = built_source_named(engine, "Legacy")->get().source->get_task("L-1");
  std::vector<std::string> delivered_by;
  for (const auto& entry : (*read)->delivered_by) delivered_by.push_back(entry.str());
  EXPECT_EQ(delivered_by, (std::vector<std::string>{"X-1", "work:T-3", "work:T-1"}));
}

TEST(DelivererIsPrivate, TakesItsOwnClassificationOrWhatCannotBeEstablishedAsPrivate) {
  // No source is declared private here, so the answer follows the classification on the task
  // passed in, and an unclassified task counts as not private.
  DeliveryWorld inactive;
  api::Task task = held_task("T-1", StatusCategory::todo);
  EXPECT_FALSE(deliverer_is_private(inactive.engine(), kDeliverer, task));
  task.classification = api::Classification::private_;
  EXPECT_TRUE(deliverer_is_private(inactive.engine(), kDeliverer, task));

  // With the boundary active the deliverer is read again; one its source
  // no longer holds cannot be shown public.
  DeliveryWorld active = world_of({}, {}, {}, true);
  // The task passed in says public, but no source holds T-1 yet, so the answer must come from the
  // failed lookup and not from this argument.
  task.classification = api::Classification::public_;
  EXPECT_TRUE(deliverer_is_private(active.engine(), kDeliverer, task));
  // Once `work` holds the same public task, the lookup succeeds and the answer turns. The
  // `engine()` call below builds new sources, which is how this change reaches them.
  active.work = {task};
  EXPECT_FALSE(deliverer_is_private(active.engine(), kDeliverer, task));
}

}  // namespace veltrax::core::delivery_test
