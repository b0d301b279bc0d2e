#include "veltrax-core/engine/copy/copy.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "veltrax-core/engine/boundary.hpp"
#include "veltrax-core/engine/copy/batch.hpp"
#include "veltrax-core/engine/copy/members.hpp"
#include "veltrax-core/engine/copy/place.hpp"
#include "veltrax-core/engine/copy/plan.hpp"
#include "veltrax-core/engine/copy/qualify.hpp"
#include "veltrax-core/engine/copy/read.hpp"
#include "veltrax-core/engine/copy/record.hpp"
#include "veltrax-core/engine/copy/request.hpp"
#include "veltrax-core/engine/copy/resolve.hpp"
#include "veltrax-core/engine/copy/spent.hpp"
#include "veltrax-core/engine/copy/undo.hpp"
#include "veltrax-core/engine/copy/write_phase.hpp"
#include "veltrax-core/engine/delivery.hpp"
#include "veltrax-core/engine/engine.hpp"
#include "veltrax-core/engine/list.hpp"
#include "veltrax-core/failure.hpp"

namespace veltrax::core {

namespace {

constexpr std::string_view kListingForCopy = "the tasks a copy names were being listed";

// Clears the `--expect` version however the copy ends.
struct ExpectationGuard {
  const Engine& engine;
  bool armed = false;
  ~ExpectationGuard() {
    if (armed) reset_cache_note(engine);
  }
};

std::expected<void, EngineError> check_request(const Engine& engine, const CopyRequest& request,
                                               ExpectationGuard& guard) {
  const auto* ids = std::get_if<CopyItems::ByIds>(&request.items.value);
  const bool tasks = std::holds_alternative<CopyKind::Tasks>(request.kind.value);
  if (request.expect) {
    auto note = set_copy_expectation(engine, request.expect, ids && ids->ids.size() == 1 && tasks,
                                     request.to);
    if (!note) return std::unexpected(std::move(note.error()));
    guard.armed = true;
  }
  if (request.create && request.match_by) {
    return std::unexpected(EngineError(engine_error::CreateWith{CreateFlag::match_by}));
  }
  if (request.create && request.recreate) {
    return std::unexpected(EngineError(engine_error::CreateWith{CreateFlag::recreate}));
  }
  if (!ids && !tasks) return std::unexpected(EngineError(engine_error::QueryNotTasks{}));
  const bool documents = std::holds_alternative<CopyKind::Documents>(request.kind.value);
  if (request.comments && documents) {
    return std::unexpected(EngineError(engine_error::CommentsNotDocuments{}));
  }
  auto destination = resolve_destination_for_copy(engine, request.to);
  if (!destination) return std::unexpected(std::move(destination.error()));
  if (documents && destination->get().source->capabilities().documents != api::Support::native) {
    return std::unexpected(
        EngineError(engine_error::NoDocuments{request.to, source_kind(*destination)}));
  }
  if (request.comments) {
    for (const std::string& name : engine::placement_candidates(engine.routing, request.to)) {
      auto target = resolve_destination_for_copy(engine, name);
      if (!target) return std::unexpected(std::move(target.error()));
      if (target->get().source->capabilities().comments != api::Support::native) {
        return std::unexpected(EngineError(engine_error::NoComments{name, source_kind(*target)}));
      }
    }
  }
  return {};
}

// The destination, its route targets, then the items' sources, each once.
std::vector<api::TaskSource*> involved_sources(const Engine& engine, const CopyRequest& request) {
  std::vector<std::string> names = engine::placement_candidates(engine.routing, request.to);
  if (const auto* ids = std::get_if<CopyItems::ByIds>(&request.items.value)) {
    for (const GlobalId& id : ids->ids) names.push_back(id.source);
  } else {
    const auto& query = std::get<CopyItems::ByQuery>(request.items.value);
    if (!query.selection.empty()) {
      names.insert(names.end(), query.selection.begin(), query.selection.end());
    } else {
      names.insert(names.end(), engine.default_sources.begin(), engine.default_sources.end());
    }
  }
  std::vector<api::TaskSource*> sources;
  std::set<std::string> seen;
  for (const std::string& name : names) {
    if (!seen.insert(name).second) continue;
    auto built = built_source_named(engine, name);
    if (built) sources.push_back(built->get().source.get());
  }
  return sources;
}

// The qualified ids of the tasks the query selects, each once, in the order
// the walk answers them.
std::expected<std::vector<GlobalId>, EngineError> query_ids(const Engine& engine,
                                                            const CopyItems::ByQuery& query) {
  TaskNarrowing narrowing = query.narrowing;
  narrowing.commented_since.reset();
  ListPage page{query.selection, 100, std::nullopt};
  std::set<std::string> sent;
  std::vector<GlobalId> ids;
  std::set<std::string> seen;
  while (true) {
    auto response = list_tasks(engine, page, narrowing, false);
    if (!response) return std::unexpected(std::move(response.error()));
    if (!response->errors.empty()) {
      const SourceFailure& failure = response->errors.front();
      return std::unexpected(source_failure(failure.source, failure.error));
    }
    for (const auto& row : response->items) {
      if (seen.insert(row.id.to_string()).second) ids.push_back(row.id);
    }
    if (!response->next) return ids;
    if (!sent.insert(response->next->text).second) {
      // A source handing back the cursor it was given would loop the copy.
      const std::string source =
          query.selection.empty()
              ? (engine.default_sources.empty() ? std::string() : engine.default_sources.front())
              : query.selection.front();
      return std::unexpected(source_failure(
          source, api::SourceError::malformed("the source returned the cursor it was given while " +
                                              std::string(kListingForCopy) +
                                              ", so the walk would never end")));
    }
    page.token = response->next->text;
  }
}

// A task read for a query with `--commented-since` that holds no comment
// created or edited since then is not copied, as the listing would not
// have listed it.
bool commented_since(const PreparedItem& item, api::Timestamp since) {
  if (!item.comments) return false;
  return std::any_of(item.comments->begin(), item.comments->end(), [&](const api::Comment& c) {
    return (c.created_at && *c.created_at >= since) || (c.updated_at && *c.updated_at >= since);
  });
}

std::expected<std::vector<CopyOutcome>, EngineError> copy_named_items(
    const Engine& engine, const CopyRequest& request, CopyContext& context,
    const std::vector<GlobalId>& ids, api::RenderedItemKind kind) {
  std::optional<api::Timestamp> since;
  if (const auto* query = std::get_if<CopyItems::ByQuery>(&request.items.value)) {
    since = query->narrowing.commented_since;
  }
  context.planned = ids;
  read_task_details_for_copy(engine, request, ids, context);
  // One slot per item: a decided outcome, or the index of its planned item.
  std::vector<std::variant<CopyOutcome, std::size_t>> slots;
  std::vector<PreparedItem> planned;
  for (const GlobalId& id : ids) {
    auto item = read_and_plan_item(engine, request, context, id, kind);
    if (!item) {
      if (!item.error().get_if<engine_error::ChangedWhileCopied>()) {
        return std::unexpected(std::move(item.error()));
      }
      slots.emplace_back(
          CopyOutcome{id, CopyAction{CopyAction::Failed{failure_from_engine_error(item.error())}}});
      continue;
    }
    if (since && !commented_since(*item, *since)) continue;
    slots.emplace_back(planned.size());
    planned.push_back(std::move(*item));
  }
  auto written = write_copied_items(std::move(planned), engine, request, context, std::nullopt);
  if (!written) return std::unexpected(std::move(written.error()));
  std::vector<CopyOutcome> outcomes;
  for (auto& slot : slots) {
    if (auto* decided = std::get_if<CopyOutcome>(&slot)) {
      outcomes.push_back(std::move(*decided));
      continue;
    }
    const std::size_t index = std::get<std::size_t>(slot);
    if (index >= written->size()) throw std::logic_error("every item planned is reported once");
    outcomes.push_back((*written)[index]);
  }
  return outcomes;
}

std::expected<ProjectBatch, EngineError> read_batch(const Engine& engine,
                                                    const CopyRequest& request,
                                                    CopyContext& context,
                                                    const std::vector<GlobalId>& projects) {
  ProjectBatch batch;
  const auto* members = std::get_if<CopyKind::Members>(&request.kind.value);
  const auto* whole = std::get_if<CopyKind::Project>(&request.kind.value);
  std::vector<GlobalId> all_tasks;
  for (const GlobalId& project : projects) {
    ProjectGroup group{project, {}};
    if (members || whole->with_tasks) {
      auto tasks = read_project_tasks_for_copy(engine, project, "for a copy");
      if (!tasks) return std::unexpected(std::move(tasks.error()));
      for (const auto& task : *tasks) {
        all_tasks.push_back(task.id);
        if (!members) {
          group.tasks.push_back(task.id);
        } else if (std::find(members->tasks.begin(), members->tasks.end(), task.id) !=
                   members->tasks.end()) {
          if (std::find(group.tasks.begin(), group.tasks.end(), task.id) == group.tasks.end()) {
            group.tasks.push_back(task.id);
          }
        } else {
          batch.left_out.push_back(task.id);
        }
      }
    }
    batch.groups.push_back(std::move(group));
  }
  if (members) {
    for (const GlobalId& member : members->tasks) {
      if (std::find(all_tasks.begin(), all_tasks.end(), member) == all_tasks.end()) {
        return std::unexpected(EngineError(engine_error::NotAMember{member, projects}));
      }
    }
  }
  for (const ProjectGroup& group : batch.groups) {
    context.planned.push_back(group.project);
    context.planned.insert(context.planned.end(), group.tasks.begin(), group.tasks.end());
  }
  return batch;
}

std::optional<CopyLink>* link_of(CopyAction& action) {
  return std::visit(
      [](auto& value) -> std::optional<CopyLink>* {
        using A = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<A, CopyAction::Created> ||
                      std::is_same_v<A, CopyAction::Updated> ||
                      std::is_same_v<A, CopyAction::Unchanged>) {
          return &value.link;
        } else {
          return nullptr;
        }
      },
      action.value);
}

api::SourceResult<std::optional<api::Metadata>> read_metadata(api::TaskSource& source,
                                                              api::RenderedItemKind kind,
                                                              const api::NativeId& id) {
  const auto metadata = [](auto read) -> api::SourceResult<std::optional<api::Metadata>> {
    if (!read) return std::unexpected(std::move(read.error()));
    if (!*read) return std::optional<api::Metadata>{};
    return std::optional<api::Metadata>((*read)->metadata);
  };
  switch (kind) {
    case api::RenderedItemKind::task:
      return metadata(source.get_task(id));
    case api::RenderedItemKind::project:
      return metadata(source.get_project(id));
    case api::RenderedItemKind::document:
      return metadata(source.get_document(id));
  }
  return std::optional<api::Metadata>{};
}

// What the link of one landed item becomes, writing it when it must be.
std::expected<CopyLink, EngineError> record_link(const Engine& engine, const CopyRequest& request,
                                                 CopyContext& context, const LinkEntry& entry) {
  if (request.no_link) return CopyLink::skipped;
  if (entry.via == CopyVia::origin || entry.already_linked) return CopyLink::unchanged;
  auto source = resolve_source_for_copy(engine, entry.source.source);
  if (!source) return std::unexpected(std::move(source.error()));
  api::TaskSource& held = *source->get().source;
  if (held.writes() == api::WriteSupport::unsupported) return CopyLink::unrecorded;
  const bool private_destination =
      declared_visibility(engine, entry.destination.source) == config::SourceVisibility::Private;
  const bool private_source =
      declared_visibility(engine, entry.source.source) == config::SourceVisibility::Private;
  if (private_destination && !private_source) return CopyLink::unrecorded;
  // The link names the destination item inside the source item: a source
  // declared private must really keep that item private before it is told.
  if (private_source) {
    if (auto kept = verify_declared_private(engine, entry.source.source, entry.source.native,
                                            entry.source.to_string());
        !kept) {
      return std::unexpected(std::move(kept.error()));
    }
  }
  auto metadata = read_metadata(held, entry.kind, entry.source.native);
  if (!metadata) {
    return std::unexpected(copy_source_failure(entry.source.source, std::move(metadata.error())));
  }
  if (!*metadata) return CopyLink::unrecorded;
  auto value = copy_links_after_landing(**metadata, entry.destination);
  if (!value) return CopyLink::unchanged;
  const auto before = (*metadata)->find(kCopiesKey);
  context.undo.links.push_back(
      LinkChange{entry.source.source, entry.source.native, entry.kind,
                 before == (*metadata)->end() ? std::nullopt : std::optional(before->second)});
  auto wrote = write_copies_link(source->get(), entry.kind, entry.source.native, *value);
  if (!wrote) {
    if (wrote.error().kind == api::SourceErrorKind::malformed) return CopyLink::unrecorded;
    context.undo.links.pop_back();
    if (wrote.error().kind == api::SourceErrorKind::refused) return CopyLink::unrecorded;
    return std::unexpected(copy_source_failure(entry.source.source, std::move(wrote.error())));
  }
  if (!*wrote) {
    context.undo.links.pop_back();
    return CopyLink::unrecorded;
  }
  return CopyLink::recorded;
}

std::expected<void, EngineError> link_pass(const Engine& engine, const CopyRequest& request,
                                           CopyContext& context,
                                           std::vector<CopyOutcome>& outcomes) {
  for (const LinkEntry& entry : context.links) {
    std::optional<CopyLink>* slot = nullptr;
    for (CopyOutcome& outcome : outcomes) {
      if (outcome.source != entry.source) continue;
      std::optional<CopyLink>* link = link_of(outcome.action);
      if (link && !*link) {
        slot = link;
        break;
      }
    }
    if (!slot) throw std::logic_error("every item a copy landed is reported");
    auto link = record_link(engine, request, context, entry);
    if (!link) return std::unexpected(std::move(link.error()));
    *slot = *link;
  }
  return {};
}

std::vector<Delivered> keep_deliveries_in_step(const Engine& engine, const CopyContext& context) {
  std::vector<Delivered> delivered;
  for (const DeliveryEntry& entry : context.deliveries) {
    const std::string& destination = entry.destination.source;
    std::vector<api::TaskRef> now;
    for (const auto& mapped : map_delivers_entries(entry.delivers, entry.source.source, destination,
                                                   context.planned, context.landed)) {
      if (mapped) now.push_back(*mapped);
    }
    auto more = keep_delivered_in_step(engine, entry.destination, entry.category, entry.is_private,
                                       qualified_delivers(now, destination),
                                       qualified_delivers(entry.counterpart_delivers, destination));
    delivered.insert(delivered.end(), more.begin(), more.end());
  }
  return delivered;
}

}  // namespace

std::expected<std::vector<CopyOutcome>, EngineError> run_copy(const Engine& engine,
                                                              const CopyRequest& request,
                                                              CopyContext& context) {
  std::vector<GlobalId> ids;
  if (const auto* named = std::get_if<CopyItems::ByIds>(&request.items.value)) {
    // An id given twice is copied, and reported, once.
    for (const GlobalId& id : named->ids) {
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
  } else {
    auto listed = query_ids(engine, std::get<CopyItems::ByQuery>(request.items.value));
    if (!listed) return std::unexpected(std::move(listed.error()));
    ids = std::move(*listed);
  }

  std::expected<std::vector<CopyOutcome>, EngineError> outcomes;
  if (std::holds_alternative<CopyKind::Tasks>(request.kind.value)) {
    outcomes = copy_named_items(engine, request, context, ids, api::RenderedItemKind::task);
  } else if (std::holds_alternative<CopyKind::Documents>(request.kind.value)) {
    outcomes = copy_named_items(engine, request, context, ids, api::RenderedItemKind::document);
  } else {
    auto batch = read_batch(engine, request, context, ids);
    if (!batch) return std::unexpected(std::move(batch.error()));
    outcomes = copy_project_batch(engine, request, context, *batch);
  }
  if (!outcomes) return outcomes;
  if (!request.dry_run) {
    if (auto rewritten = write_set_aside_items(engine, context); !rewritten) {
      return std::unexpected(std::move(rewritten.error()));
    }
    if (auto members = record_home_members(engine, context); !members) {
      return std::unexpected(std::move(members.error()));
    }
  }
  if (auto linked = link_pass(engine, request, context, *outcomes); !linked) {
    return std::unexpected(std::move(linked.error()));
  }
  return outcomes;
}

std::expected<CopyReport, EngineError> copy(const Engine& engine, const CopyRequest& request) {
  ExpectationGuard guard{engine};
  if (auto checked = check_request(engine, request, guard); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  const std::vector<api::TaskSource*> sources = involved_sources(engine, request);
  const auto before = read_meterings(sources);
  CopyContext context;
  auto outcomes = run_copy(engine, request, context);
  if (!outcomes)
    return std::unexpected(undo_copy(std::move(outcomes.error()), context.undo, engine));
  CopyReport report;
  report.items = std::move(*outcomes);
  report.references_rewritten = context.totals.references_rewritten;
  report.references_unresolved = context.totals.references_unresolved;
  report.references_ambiguous = context.totals.references_ambiguous;
  report.delivers_rewritten = context.totals.delivers_rewritten;
  report.delivered = keep_deliveries_in_step(engine, context);
  report.spent = spent_between(before, read_meterings(sources));
  return report;
}

}  // namespace veltrax::core
