#include "veltrax-core/engine/copy/batch.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "veltrax-core/engine/boundary.hpp"
#include "veltrax-core/engine/copy/compose.hpp"
#include "veltrax-core/engine/copy/deps.hpp"
#include "veltrax-core/engine/copy/members.hpp"
#include "veltrax-core/engine/copy/orphans.hpp"
#include "veltrax-core/engine/copy/place.hpp"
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

// Says why each item of a group the planning made private as one is
// private, where its own classification does not: the first task
// classified private names it.
void explain_group_privacy(GroupPlan& plan) {
  const auto own_private = [](const PreparedItem& item) {
    return std::visit([](const auto& held) { return held.classification; }, item.item) ==
           api::Classification::private_;
  };
  const auto member = std::find_if(plan.tasks.begin(), plan.tasks.end(), own_private);
  const std::string project = plan.project.id.to_string();
  if (plan.project.classification == api::Classification::private_ && !own_private(plan.project) &&
      plan.project.private_by.empty()) {
    plan.project.private_by =
        member != plan.tasks.end()
            ? fmt::format("it holds the private item {}", member->id.to_string())
            : std::string("an item filed under it, or one of its repositories, is not public");
  }
  for (PreparedItem& task : plan.tasks) {
    if (task.classification != api::Classification::private_ || own_private(task)) continue;
    if (member != plan.tasks.end()) {
      task.private_by = fmt::format("the project {} it is filed under holds the private item {}",
                                    project, member->id.to_string());
    } else if (task.private_by.empty()) {
      task.private_by = fmt::format("the project {} it is filed under is private", project);
    }
  }
}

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

// A carried task read for the copy, with the comments the planning keeps.
struct CarriedRead {
  NamedItemRead read;
  std::optional<std::vector<api::Comment>> comments;
};

// Reads each carried task consistently, in order: one that changed under
// both reads becomes a `failed` outcome of the group; any other failure
// ends the copy.
std::expected<std::vector<CarriedRead>, EngineError> read_carried_tasks(
    const Engine& engine, const CopyRequest& request, CopyContext& context,
    const ProjectGroup& group, std::vector<CopyOutcome>& failed) {
  read_task_details_for_copy(engine, request, group.tasks, context);
  std::vector<CarriedRead> reads;
  for (const GlobalId& id : group.tasks) {
    auto read = read_named_item_for_copy(engine, request, id, api::RenderedItemKind::task, context);
    if (!read) {
      if (!read.error().get_if<engine_error::ChangedWhileCopied>()) {
        return std::unexpected(std::move(read.error()));
      }
      failed.push_back(
          CopyOutcome{id, CopyAction{CopyAction::Failed{failure_from_engine_error(read.error())}}});
      continue;
    }
    std::optional<std::vector<api::Comment>> comments;
    if (request.comments) {
      auto source = resolve_source_for_copy(engine, id.source);
      if (!source) return std::unexpected(std::move(source.error()));
      if (source->get().source->capabilities().comments == api::Support::native) {
        comments = std::move(read->comments);
      }
    }
    reads.push_back(CarriedRead{std::move(*read), std::move(comments)});
  }
  return reads;
}

api::Classification effective_classification(const Engine& engine,
                                             api::Classification classification,
                                             const std::vector<api::Repository>& repositories) {
  return classify_repositories(engine, classification == api::Classification::private_,
                               repositories)
             ? api::Classification::private_
             : api::Classification::public_;
}

std::vector<std::string> repository_texts(const std::vector<api::Repository>& repositories) {
  std::vector<std::string> texts;
  for (const api::Repository& repository : repositories) texts.push_back(repository.str());
  return texts;
}

// Where a public group's project goes by its tasks' repositories and its
// own: where they all agree, else the destination itself.
config::Placement place_public_group(const Engine& engine, const std::string& to,
                                     const api::Project& project,
                                     const std::vector<CarriedRead>& tasks) {
  std::vector<config::Placement> placements;
  for (const CarriedRead& task : tasks) {
    const auto& repositories = std::get<api::Task>(task.read.item).repositories;
    placements.push_back(
        repositories.empty()
            ? config::Placement{to, std::nullopt}
            : engine::place_public_item(engine.routing, to, repository_texts(repositories)));
  }
  if (!project.repositories.empty()) {
    placements.push_back(
        engine::place_public_item(engine.routing, to, repository_texts(project.repositories)));
  }
  const bool agree =
      !placements.empty() &&
      std::all_of(placements.begin(), placements.end(), [&](const config::Placement& placement) {
        return placement.destination == placements.front().destination;
      });
  return agree ? placements.front() : engine::place_at(engine.routing, to, to);
}

// The route target other than `chosen` that holds an earlier copy of the
// project: the item its link (else its own origin) names there, confirmed
// when that item names the project as its origin or is the project's
// origin. None when no target holds one.
std::expected<std::optional<std::string>, EngineError> earlier_project_copy(
    const Engine& engine, const std::string& to, const std::string& chosen, const GlobalId& id,
    const api::Project& project) {
  const std::optional<GlobalId> origin = recorded_origin(project.metadata);
  for (const std::string& name : engine::placement_candidates(engine.routing, to)) {
    if (name == chosen) continue;
    auto candidate = resolve_destination_for_copy(engine, name);
    if (!candidate) return std::unexpected(std::move(candidate.error()));
    std::optional<GlobalId> named = recorded_link(project.metadata, name);
    if (!named && origin && origin->source == name) named = origin;
    if (!named) continue;
    auto read = read_source_item_for_copy(engine, *candidate, named->native,
                                          api::RenderedItemKind::project, false);
    if (!read) return std::unexpected(std::move(read.error()));
    if (!*read) continue;
    if (recorded_origin(metadata_of((*read)->item)) == id || origin == named) return name;
  }
  return std::nullopt;
}

// A group copied into a destination that routes: classified and placed as
// one, the project by its earlier copy where it has one, each task beside
// the project (private) or by its own repositories (public).
std::expected<GroupPlan, EngineError> plan_routed_group(const Engine& engine,
                                                        const CopyRequest& request,
                                                        CopyContext& context,
                                                        const ProjectGroup& group) {
  auto project_read = read_named_item_for_copy(engine, request, group.project,
                                               api::RenderedItemKind::project, context);
  if (!project_read) return std::unexpected(std::move(project_read.error()));
  const api::Project project = std::get<api::Project>(project_read->item);

  std::vector<CopyOutcome> failed;
  auto tasks = read_carried_tasks(engine, request, context, group, failed);
  if (!tasks) return std::unexpected(std::move(tasks.error()));

  auto source = resolve_source_for_copy(engine, group.project.source);
  if (!source) return std::unexpected(std::move(source.error()));
  api::Classification classification =
      effective_classification(engine, project.classification, project.repositories);
  for (const CarriedRead& task : *tasks) {
    const auto& held = std::get<api::Task>(task.read.item);
    classification = api::strictest(
        classification, effective_classification(engine, held.classification, held.repositories));
  }
  if (engine.boundary.active &&
      source->get().source->capabilities().documents == api::Support::native) {
    auto documents = read_project_documents_for_copy(engine, group.project);
    if (!documents) return std::unexpected(std::move(documents.error()));
    for (const auto& document : *documents) {
      classification = api::strictest(classification,
                                      effective_classification(engine, document.item.classification,
                                                               document.item.repositories));
    }
  }

  const bool is_private = classification == api::Classification::private_;
  config::Placement placement =
      is_private ? engine::place_item(engine.routing, request.to, classification, {})
                 : place_public_group(engine, request.to, project, *tasks);
  if (!is_private) {
    auto earlier =
        earlier_project_copy(engine, request.to, placement.destination, group.project, project);
    if (!earlier) return std::unexpected(std::move(earlier.error()));
    if (*earlier) placement = engine::place_at(engine.routing, request.to, **earlier);
  }

  auto planned_project =
      prepare_item_for_copy(engine, request, std::move(project_read->item), group.project,
                            std::nullopt, placement, std::nullopt, false);
  if (!planned_project) return std::unexpected(std::move(planned_project.error()));
  GroupPlan plan{std::move(*planned_project), {}, std::move(failed)};
  for (CarriedRead& task : *tasks) {
    const config::Placement at =
        is_private ? placement
                   : engine::place_item(
                         engine.routing, request.to, classification,
                         repository_texts(std::get<api::Task>(task.read.item).repositories));
    auto planned = prepare_item_for_copy(engine, request, std::move(task.read.item), task.read.id,
                                         std::move(task.comments), at, std::nullopt, false);
    if (!planned) return std::unexpected(std::move(planned.error()));
    plan.tasks.push_back(std::move(*planned));
  }
  plan.project.classification = classification;
  for (PreparedItem& task : plan.tasks) task.classification = classification;
  explain_group_privacy(plan);
  return plan;
}

std::expected<GroupPlan, EngineError> plan_group(const Engine& engine, const CopyRequest& request,
                                                 CopyContext& context, const ProjectGroup& group) {
  if (engine::routes_declared(engine.routing, request.to)) {
    return plan_routed_group(engine, request, context, group);
  }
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
  explain_group_privacy(plan);
  return plan;
}

// The destination project a task of `plan` would be filed under, for a
// dry run's filing check: the project's counterpart in the project's
// destination, the home's member project in another one (an id a new member
// would be created under when the home lists none), and the id the project
// would be created under when it has no counterpart.
std::expected<api::NativeId, EngineError> would_be_home(const Engine& engine, CopyContext& context,
                                                        const GroupPlan& plan,
                                                        const PreparedItem& task) {
  const PreparedItem& project = plan.project;
  if (!project.counterpart) return created_item_id(project, std::nullopt);
  if (task.destination == project.destination) return project.counterpart->id;
  const GlobalId home{project.destination, project.counterpart->id};
  auto member = ensure_member_project(engine, context, home, task.destination, true);
  if (!member) return std::unexpected(std::move(member.error()));
  return *member ? (*member)->native : home.native;
}

// The project a new task of `plan` is filed under in the project's own
// destination, as its write will be: the project's counterpart, else the id
// the project is shown under and will take there. None for any other item.
std::optional<api::NativeId> new_task_home(const GroupPlan& plan, const PreparedItem& item,
                                           const config::BuiltSource& destination) {
  const PreparedItem& project = plan.project;
  if (&item == &project || item.counterpart || item.destination != project.destination) {
    return std::nullopt;
  }
  if (project.counterpart) return project.counterpart->id;
  api::NativeId offered = created_item_id(project, std::nullopt);
  auto taken = destination.source->created_id(api::RenderedItemKind::project, offered);
  return taken && *taken ? std::move(**taken) : std::move(offered);
}

// The checks every item of the batch passes before anything is written.
std::expected<void, EngineError> check_batch(const Engine& engine, const CopyRequest& request,
                                             CopyContext& context, std::vector<GroupPlan>& plans,
                                             const std::vector<GlobalId>& left_out) {
  std::vector<std::pair<const GroupPlan*, PreparedItem*>> items;
  for (GroupPlan& plan : plans) {
    items.emplace_back(&plan, &plan.project);
    for (PreparedItem& task : plan.tasks) items.emplace_back(&plan, &task);
  }
  LeftOutCopies looked_up;
  for (const auto& [plan, item] : items) {
    if (auto guarded = check_unrecorded_member(engine, *item, left_out, looked_up); !guarded) {
      return guarded;
    }
  }
  for (const auto& [plan, item] : items) register_private_ids(context, *item);
  if (engine.boundary.active) {
    CopyPlacements placements;
    for (const auto& [plan, item] : items) placements[item->id.to_string()] = item->destination;
    for (const auto& [plan, item] : items) {
      const auto* task = std::get_if<api::Task>(&item->item);
      auto checked = check_copied_references(
          engine, item->id, item->destination, item->dependencies,
          task ? task->delivers : std::vector<api::TaskRef>{}, placements, context);
      if (!checked) return checked;
    }
  }
  // (destination, target) pairs whose backend has been asked already.
  std::vector<std::pair<std::string, api::StoreTarget>> asked;
  const auto ask_once = [&asked](const std::string& destination, const api::StoreTarget& target) {
    if (std::ranges::find(asked, std::pair(destination, target)) != asked.end()) return false;
    asked.emplace_back(destination, target);
    return true;
  };
  for (const auto& [plan, item] : items) {
    auto destination = resolve_destination_for_copy(engine, item->destination);
    if (!destination) return std::unexpected(std::move(destination.error()));
    const bool is_private =
        item->is_private || item->classification == api::Classification::private_;
    const std::optional<api::NativeId> target =
        item->counterpart ? std::optional(item->counterpart->id) : std::nullopt;
    const std::vector<api::Repository>& repositories = repositories_of(item->item);
    const GuardedWrite guarded{
        boundary_description(*item),
        boundary_surface_of_copy(*item, engine, context.private_ids, nullptr,
                                 new_task_home(*plan, *item, destination->get())),
        is_private, write_target(target, repositories, std::nullopt)};
    if (auto checked = check_write_destination(engine, item->destination, guarded); !checked) {
      return checked;
    }
    ask_once(item->destination, guarded.target);
    // A real run checks where the item is filed just before its write; a
    // dry run writes nothing, so it checks here what that write would. For
    // an update, or an item filed under nothing, that is the target the
    // check above already asked about.
    const bool filed_elsewhere = !target && item != &plan->project;
    if (request.dry_run && filed_elsewhere &&
        declared_visibility(engine, item->destination) == config::SourceVisibility::Private) {
      auto home = would_be_home(engine, context, *plan, *item);
      if (!home) return std::unexpected(std::move(home.error()));
      const api::StoreTarget filed_target = write_target(std::nullopt, repositories, *home);
      if (!ask_once(item->destination, filed_target)) continue;
      if (auto filed = verify_declared_private(engine, item->destination, filed_target,
                                               item->id.to_string());
          !filed) {
        return filed;
      }
    }
  }
  context.checks_passed = true;
  for (const auto& [plan, item] : items) register_private_ids(context, *item);
  return {};
}

// The project's edges in its destination's terms, resolved through `table`;
// none while one of them names an item of the copy the table does not hold.
std::optional<std::vector<api::DependencyEdge>> composed_project_edges(const Engine& engine,
                                                                       const CopyContext& context,
                                                                       const PreparedItem& project,
                                                                       const LandedItems& table) {
  const CarriedIds& planned = context.planned;
  std::vector<DestinationEdge> resolved =
      resolve_project_edges(project, project.destination, planned, table, context.outside);
  filter_copied_edges(engine, project.destination, resolved, planned);
  std::vector<api::DependencyEdge> edges;
  for (DestinationEdge& edge : resolved) {
    if (!edge.to) return std::nullopt;
    edges.push_back(api::DependencyEdge{
        api::DependencyEndpoint::local(id_of(project.item), api::ItemKind::project),
        std::move(*edge.to), edge.kind});
  }
  return edges;
}

// Whether the project, with its edges resolved through the landed items
// (or, failing that, through the group's copied set), already reads as its
// counterpart. Edges to the group's own tasks cannot resolve through the
// landed items before the tasks are written, which alone would report an
// untouched project as updated.
bool project_reads_as_composed(const Engine& engine, const CopyContext& context,
                               const PreparedItem& project, const LandedItems& copied) {
  const auto landed = composed_project_edges(engine, context, project, context.landed);
  if (landed && reads_as_composed(project, *landed)) return true;
  const auto grouped = composed_project_edges(engine, context, project, copied);
  return grouped && reads_as_composed(project, *grouped);
}

// The member projects of `home` as this copy has them, else as the home
// records them at its destination now.
std::expected<std::vector<GlobalId>, EngineError> home_members(const Engine& engine,
                                                               const CopyContext& context,
                                                               const GlobalId& home) {
  if (const auto record = context.homes.find(home.to_string()); record != context.homes.end()) {
    return record->second.members;
  }
  auto source = resolve_destination_for_copy(engine, home.source);
  if (!source) return std::unexpected(std::move(source.error()));
  auto read = source->get().source->get_project(home.native);
  if (!read) return std::unexpected(copy_source_failure(home.source, std::move(read.error())));
  if (!*read) return std::vector<GlobalId>{};
  auto record = read_home(home, **read);
  if (!record) return std::unexpected(std::move(record.error()));
  return std::move(record->members);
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

  std::optional<bool> composed;
  if (had_counterpart) {
    LandedItems copied;
    copied.insert_or_assign(plan.project.id.to_string(),
                            LandedItem{plan.project.destination, plan.project.counterpart->id});
    for (const PreparedItem& task : plan.tasks) {
      if (task.counterpart) {
        copied.insert_or_assign(task.id.to_string(),
                                LandedItem{task.destination, task.counterpart->id});
      }
    }
    // Its edges to projects outside the copy name their counterparts there.
    if (auto found = find_outside_counterparts(engine, {plan.project}, context); !found) {
      return std::unexpected(std::move(found.error()));
    }
    composed = project_reads_as_composed(engine, context, plan.project, copied);
  }

  // The tasks' writes are checked with the project's, before the project is
  // written: a task the destination refuses leaves no project to take back,
  // and a dry run names every problem of the batch, as the real run would.
  // A project not yet created has no id to file them under, as in a dry run.
  if (carries_tasks) {
    std::vector<const PreparedItem*> checked{&plan.project};
    std::vector<std::optional<api::NativeId>> homes{std::nullopt};
    for (const PreparedItem& task : plan.tasks) {
      checked.push_back(&task);
      homes.push_back(had_counterpart && task.destination == project_destination
                          ? std::optional(plan.project.counterpart->id)
                          : std::nullopt);
    }
    if (auto passed = check_every_write(engine, checked, homes, context); !passed) {
      return std::unexpected(std::move(passed.error()));
    }
  }

  std::vector<PreparedItem> alone;
  alone.push_back(std::move(plan.project));
  auto written = write_copied_items(std::move(alone), engine, request, context, std::nullopt);
  if (!written) return std::unexpected(std::move(written.error()));
  if (written->empty()) throw std::logic_error("the write phase answered no outcome for a project");
  std::vector<CopyOutcome> outcomes{written->front()};
  const std::optional<GlobalId> home = destination_of(outcomes.front());

  // The project's action is whether it reads as composed, not whether this
  // write found something to change.
  if (composed && home) {
    CopyAction& action = outcomes.front().action;
    std::optional<std::pair<CopyVia, std::optional<CopyLink>>> kept;
    if (const auto* updated = std::get_if<CopyAction::Updated>(&action.value)) {
      kept.emplace(updated->via, updated->link);
    } else if (const auto* unchanged = std::get_if<CopyAction::Unchanged>(&action.value)) {
      kept.emplace(unchanged->via, unchanged->link);
    }
    if (kept && *composed) {
      CopyAction::Unchanged unchanged;
      unchanged.destination = *home;
      unchanged.via = kept->first;
      unchanged.link = kept->second;
      action = CopyAction{unchanged};
    } else if (kept) {
      CopyAction::Updated updated;
      updated.destination = *home;
      updated.via = kept->first;
      updated.link = kept->second;
      action = CopyAction{updated};
    }
  }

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
    } else if (request.dry_run) {
      // The project a dry run would create has no id yet; its tasks would
      // be filed under it, so no other project is looked up for them.
      homes.emplace();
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
      if (engine::routes_declared(engine.routing, request.to)) {
        auto members = home_members(engine, context, *home);
        if (!members) return std::unexpected(std::move(members.error()));
        for (const GlobalId& member : *members) {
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

// Whether `dependency`, a task the copy leaves out, holds a copy in
// `destination`: the item its link names there still names it back (or,
// copied from a private source into a public one, names nothing), or the
// item its own origin names there still exists.
std::expected<bool, EngineError> left_out_copy_in(const Engine& engine, const GlobalId& dependency,
                                                  const std::string& destination) {
  auto source = resolve_source_for_copy(engine, dependency.source);
  if (!source) return std::unexpected(std::move(source.error()));
  auto read = source->get().source->get_task(dependency.native);
  if (!read) {
    return std::unexpected(copy_source_failure(dependency.source, std::move(read.error())));
  }
  if (!*read) return false;
  auto target = resolve_destination_for_copy(engine, destination);
  if (!target) return std::unexpected(std::move(target.error()));
  const auto held_there =
      [&](const api::NativeId& id) -> std::expected<std::optional<api::Task>, EngineError> {
    auto there = target->get().source->get_task(id);
    if (!there) return std::unexpected(copy_source_failure(destination, std::move(there.error())));
    return std::move(*there);
  };
  if (auto link = recorded_link((*read)->metadata, destination)) {
    auto there = held_there(link->native);
    if (!there) return std::unexpected(std::move(there.error()));
    if (*there) {
      const std::optional<GlobalId> back = recorded_origin((*there)->metadata);
      if (back == dependency ||
          (!back && private_into_public(engine, dependency.source, destination))) {
        return true;
      }
    }
  }
  if (auto origin = recorded_origin((*read)->metadata); origin && origin->source == destination) {
    auto there = held_there(origin->native);
    if (!there) return std::unexpected(std::move(there.error()));
    if (*there) return true;
  }
  return false;
}

}  // namespace

std::expected<void, EngineError> check_unrecorded_member(const Engine& engine,
                                                         const PreparedItem& item,
                                                         const std::vector<GlobalId>& left_out,
                                                         LeftOutCopies& looked_up) {
  if (item.destination == item.id.source) return {};
  for (const api::DependencyEdge& edge : item.dependencies) {
    auto dependency = resolve_edge_target(edge.to, item.id.source);
    if (!dependency) continue;
    if (std::find(left_out.begin(), left_out.end(), *dependency) == left_out.end()) continue;
    auto key = std::make_pair(dependency->to_string(), item.destination);
    auto known = looked_up.find(key);
    if (known == looked_up.end()) {
      auto held = left_out_copy_in(engine, *dependency, item.destination);
      if (!held) return std::unexpected(std::move(held.error()));
      known = looked_up.emplace(std::move(key), *held).first;
    }
    if (!known->second) {
      return std::unexpected(
          EngineError(engine_error::UnrecordedMember{item.id, *dependency, item.destination}));
    }
  }
  return {};
}

bool reads_as_composed(const PreparedItem& project, const std::vector<api::DependencyEdge>& edges) {
  if (!project.counterpart) return false;
  return !needs_write(project, project.counterpart->id, std::nullopt, {}, edges,
                      project.destination);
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
  if (auto checked = check_batch(engine, request, context, plans, batch.left_out); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // Writing: each project and task planned once.
  std::size_t writes = 0;
  for (const GroupPlan& plan : plans) writes += 1 + plan.tasks.size();
  begin_phase(engine.progress, writes);
  std::vector<CopyOutcome> outcomes;
  for (GroupPlan& plan : plans) {
    auto group = write_group(engine, request, context, std::move(plan));
    if (!group) return std::unexpected(std::move(group.error()));
    outcomes.insert(outcomes.end(), group->begin(), group->end());
  }
  return outcomes;
}

}  // namespace veltrax::core
