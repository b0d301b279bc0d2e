#include "veltrax-core/engine/copy/batch.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>

#include "veltrax-core/engine/boundary.hpp"
#include "veltrax-core/engine/copy/compose.hpp"
#include "veltrax-core/engine/copy/deps.hpp"
#include "veltrax-core/engine/copy/members.hpp"
#include "veltrax-core/engine/copy/orphans.hpp"
#include "veltrax-core/engine/copy/plan.hpp"
#include "veltrax-core/engine/copy/read.hpp"
#include "veltrax-core/engine/copy/references.hpp"
#include "veltrax-core/engine/copy/request.hpp"
#include "veltrax-core/engine/copy/resolve.hpp"
#include "veltrax-core/engine/copy/snapshot.hpp"
#include "veltrax-core/engine/copy/write_phase.hpp"
#include "veltrax-core/engine/engine.hpp"
#include "veltrax-core/failure.hpp"

namespace veltrax::core {

namespace {

struct GroupPlan {
  PreparedItem project;
  std::vector<PreparedItem> tasks;
  std::vector<CopyOutcome> failed;
};

std::optional<GlobalId> destination_of(const CopyOutcome& outcome) {
  return std::visit(
      [](const auto& action) -> std::optional<GlobalId> {
        using A = std::decay_t<decltype(action)>;
        if constexpr (std::is_same_v<A, CopyAction::Created>) {
          return action.destination;
        } else if constexpr (std::is_same_v<A, CopyAction::Updated> ||
                             std::is_same_v<A, CopyAction::Unchanged>) {
          return action.destination;
        } else {
          return std::nullopt;
        }
      },
      outcome.action.value);
}

std::expected<GroupPlan, EngineError> plan_group(const Engine& engine, const CopyRequest& request,
                                                 CopyContext& context, const ProjectGroup& group) {
  auto project =
      read_and_plan_item(engine, request, context, group.project, api::RenderedItemKind::project);
  if (!project) return std::unexpected(std::move(project.error()));
  GroupPlan plan{std::move(*project), {}, {}};
  read_task_details_for_copy(engine, request, group.tasks, context);
  api::Classification classification = plan.project.classification;
  for (const GlobalId& id : group.tasks) {
    auto task = read_and_plan_item(engine, request, context, id, api::RenderedItemKind::task);
    if (!task) {
      if (!task.error().get_if<engine_error::ChangedWhileCopied>()) {
        return std::unexpected(std::move(task.error()));
      }
      plan.failed.push_back(
          CopyOutcome{id, CopyAction{CopyAction::Failed{failure_from_engine_error(task.error())}}});
      continue;
    }
    classification = strictest(classification, task->classification);
    plan.tasks.push_back(std::move(*task));
  }
  if (engine.boundary.active) {
    auto project_class = classify_project(engine, group.project, context.project_classifications);
    if (!project_class) return std::unexpected(std::move(project_class.error()));
    classification = strictest(classification, *project_class);
  }
  plan.project.classification = classification;
  for (PreparedItem& task : plan.tasks) task.classification = classification;
  return plan;
}

// The checks every item of the batch passes before anything is written.
std::expected<void, EngineError> check_batch(const Engine& engine, CopyContext& context,
                                             std::vector<GroupPlan>& plans,
                                             const std::vector<GlobalId>& left_out) {
  std::vector<PreparedItem*> items;
  for (GroupPlan& plan : plans) {
    items.push_back(&plan.project);
    for (PreparedItem& task : plan.tasks) items.push_back(&task);
  }
  for (const PreparedItem* item : items) {
    if (auto guarded = check_unrecorded_member(*item, left_out, context.landed); !guarded) {
      return guarded;
    }
  }
  for (const PreparedItem* item : items) register_private_ids(context, *item);
  if (engine.boundary.active) {
    for (const PreparedItem* item : items) {
      const auto* task = std::get_if<api::Task>(&item->item);
      auto checked =
          check_copied_references(engine, item->id, item->destination, item->dependencies,
                                  task ? task->delivers : std::vector<api::TaskRef>{}, context);
      if (!checked) return checked;
    }
  }
  for (const PreparedItem* item : items) {
    auto destination = resolve_destination_for_copy(engine, item->destination);
    if (!destination) return std::unexpected(std::move(destination.error()));
    const bool is_private =
        item->is_private || item->classification == api::Classification::private_;
    const GuardedWrite guarded{
        item->id.to_string(), boundary_surface_of_copy(*item, engine, context.private_ids),
        is_private, item->counterpart ? std::optional(item->counterpart->id) : std::nullopt};
    if (auto checked = check_write_destination(engine, item->destination, guarded); !checked) {
      return checked;
    }
  }
  context.checks_passed = true;
  for (const PreparedItem* item : items) register_private_ids(context, *item);
  return {};
}

std::expected<std::vector<CopyOutcome>, EngineError> write_group(const Engine& engine,
                                                                 const CopyRequest& request,
                                                                 CopyContext& context,
                                                                 GroupPlan plan) {
  const auto* kind = std::get_if<CopyKind::Project>(&request.kind.value);
  const bool carries_tasks = !kind || kind->with_tasks;
  const bool looks_for_orphans = kind && kind->with_tasks;
  const bool had_counterpart = plan.project.counterpart.has_value();
  const std::string project_source = plan.project.id.source;
  const std::string project_destination = plan.project.destination;

  std::vector<PreparedItem> alone;
  alone.push_back(std::move(plan.project));
  auto written = write_copied_items(std::move(alone), engine, request, context, std::nullopt);
  if (!written) return std::unexpected(std::move(written.error()));
  if (written->empty()) throw std::logic_error("the write phase answered no outcome for a project");
  std::vector<CopyOutcome> outcomes{written->front()};
  const std::optional<GlobalId> home = destination_of(outcomes.front());

  if (carries_tasks) {
    std::optional<std::map<std::string, api::NativeId>> homes;
    if (home) {
      homes.emplace();
      homes->emplace(project_destination, home->native);
      for (const PreparedItem& task : plan.tasks) {
        if (homes->contains(task.destination)) continue;
        auto member =
            ensure_member_project(engine, context, *home, task.destination, request.dry_run);
        if (!member) return std::unexpected(std::move(member.error()));
        if (*member) homes->emplace(task.destination, (*member)->native);
      }
    }
    auto tasks =
        write_copied_items(std::move(plan.tasks), engine, request, context, std::move(homes));
    if (!tasks) return std::unexpected(std::move(tasks.error()));
    outcomes.insert(outcomes.end(), tasks->begin(), tasks->end());

    if (looks_for_orphans && had_counterpart && home) {
      auto destination = resolve_destination_for_copy(engine, home->source);
      if (!destination) return std::unexpected(std::move(destination.error()));
      auto orphans =
          find_orphans(destination->get(), project_source, home->native, context.planned);
      if (!orphans) return std::unexpected(std::move(orphans.error()));
      outcomes.insert(outcomes.end(), orphans->begin(), orphans->end());
      const auto record = context.homes.find(home->to_string());
      if (record != context.homes.end()) {
        for (const GlobalId& member : record->second.members) {
          auto source = resolve_destination_for_copy(engine, member.source);
          if (!source) return std::unexpected(std::move(source.error()));
          auto more = find_orphans(source->get(), project_source, member.native, context.planned);
          if (!more) return std::unexpected(std::move(more.error()));
          outcomes.insert(outcomes.end(), more->begin(), more->end());
        }
      }
    }
  }
  outcomes.insert(outcomes.end(), plan.failed.begin(), plan.failed.end());
  return outcomes;
}

}  // namespace

std::expected<void, EngineError> check_unrecorded_member(const PreparedItem& item,
                                                         const std::vector<GlobalId>& left_out,
                                                         const LandedItems& landed) {
  if (item.destination == item.id.source) return {};
  for (const api::DependencyEdge& edge : item.dependencies) {
    auto dependency = resolve_edge_target(edge.to, item.id.source);
    if (!dependency) continue;
    const auto resolved = landed.find(dependency->to_string());
    if (resolved != landed.end() && resolved->second.destination == item.destination) continue;
    if (std::find(left_out.begin(), left_out.end(), *dependency) != left_out.end()) {
      return std::unexpected(
          EngineError(engine_error::UnrecordedMember{item.id, *dependency, item.destination}));
    }
  }
  return {};
}

std::expected<std::vector<CopyOutcome>, EngineError> copy_project_batch(const Engine& engine,
                                                                        const CopyRequest& request,
                                                                        CopyContext& context,
                                                                        const ProjectBatch& batch) {
  std::vector<GroupPlan> plans;
  for (const ProjectGroup& group : batch.groups) {
    auto plan = plan_group(engine, request, context, group);
    if (!plan) return std::unexpected(std::move(plan.error()));
    plans.push_back(std::move(*plan));
  }
  if (auto checked = check_batch(engine, context, plans, batch.left_out); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  std::vector<CopyOutcome> outcomes;
  for (GroupPlan& plan : plans) {
    auto group = write_group(engine, request, context, std::move(plan));
    if (!group) return std::unexpected(std::move(group.error()));
    outcomes.insert(outcomes.end(), group->begin(), group->end());
  }
  return outcomes;
}

}  // namespace veltrax::core
