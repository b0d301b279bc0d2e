#include "veltrax-core/engine/copy/copy.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "veltrax-core/engine/answered.hpp"
#include "veltrax-core/engine/boundary.hpp"
#include "veltrax-core/engine/copy/batch.hpp"
#include "veltrax-core/engine/copy/comments.hpp"
#include "veltrax-core/engine/copy/lookup.hpp"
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
#include "veltrax-core/engine/metadata.hpp"
#include "veltrax-core/engine/token.hpp"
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
        return std::unexpected(
            EngineError(engine_error::CommentsNotCarried{name, source_kind(*target)}));
      }
    }
  }
  return {};
}

// The destination, its route targets, then the items' sources (`selected`
// for a query), each once.
std::vector<api::TaskSource*> involved_sources(const Engine& engine, const CopyRequest& request,
                                               const std::vector<std::string>& selected) {
  std::vector<std::string> names = engine::placement_candidates(engine.routing, request.to);
  if (const auto* ids = std::get_if<CopyItems::ByIds>(&request.items.value)) {
    for (const GlobalId& id : ids->ids) names.push_back(id.source);
  } else {
    names.insert(names.end(), selected.begin(), selected.end());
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

// The page tokens one query walk sent, and where each stream stood in them.
class SentTokens {
 public:
  // None for a token the walk has not sent before (it is recorded). For one
  // it has, the source to blame: the first whose position in it is one it
  // held earlier and then left (it moved and came back), else the first
  // source the token names; empty when the token names none.
  std::optional<std::string> repeated(const std::string& token) {
    const auto resumption = decode_page_token(token);
    if (sent_.insert(token).second) {
      if (resumption) {
        for (const api::StreamState& state : resumption->streams) {
          positions_[key_of(state)].push_back(state);
        }
      }
      return std::nullopt;
    }
    if (!resumption || resumption->streams.empty()) return std::string();
    for (const api::StreamState& state : resumption->streams) {
      const std::vector<api::StreamState>& held = positions_[key_of(state)];
      if (!held.empty() && held.back() != state &&
          std::find(held.begin(), held.end(), state) != held.end()) {
        return state.source.str();
      }
    }
    return resumption->streams.front().source.str();
  }

 private:
  static std::string key_of(const api::StreamState& state) {
    return state.source.str() + "/" + std::string(api::word(state.stream));
  }
  std::set<std::string> sent_;
  std::map<std::string, std::vector<api::StreamState>> positions_;
};

// The rows of the tasks the query selects from `selected`, each once, in
// the order the walk answers them. The walk asks without the
// `--commented-since` instant: the copy confirms it from the comments it
// reads anyway.
std::expected<std::vector<Qualified<api::Task>>, EngineError> query_rows(
    const Engine& engine, const CopyItems::ByQuery& query,
    const std::vector<std::string>& selected) {
  TaskNarrowing narrowing = query.narrowing;
  narrowing.commented_since.reset();
  ListPage page{query.selection, std::max<std::uint32_t>(query.page_limit, 1), std::nullopt};
  SentTokens sent;
  std::vector<Qualified<api::Task>> rows;
  std::set<std::string> seen;
  while (true) {
    auto response = list_tasks(engine, page, narrowing, false);
    if (!response) return std::unexpected(std::move(response.error()));
    if (!response->errors.empty()) {
      const SourceFailure& failure = response->errors.front();
      return std::unexpected(source_failure(failure.source, failure.error));
    }
    for (auto& row : response->items) {
      if (seen.insert(row.id.to_string()).second) rows.push_back(std::move(row));
    }
    if (!response->next) return rows;
    // A source handing back a cursor it was given before would loop the
    // copy forever.
    if (auto cycling = sent.repeated(response->next->text)) {
      const std::string source =
          !cycling->empty() ? *cycling : (selected.empty() ? std::string() : selected.front());
      return std::unexpected(source_failure(
          source, api::SourceError::malformed("the source returned the cursor it was given while " +
                                              std::string(kListingForCopy) +
                                              ", so the walk would never end")));
    }
    page.token = response->next->text;
  }
}

// Whether one of the counterpart's comments is a copy of a comment of
// `task` created or last edited at or after `since`, as its origin records.
bool copies_comment_active_since(const std::optional<std::vector<api::Comment>>& comments,
                                 const GlobalId& task, api::Timestamp since) {
  if (!comments) return false;
  const std::string own = task.to_string();
  return std::any_of(comments->begin(), comments->end(), [&](const api::Comment& comment) {
    if (!comment.origin || comment.origin->task != own) return false;
    return (comment.origin->created_at && *comment.origin->created_at >= since) ||
           (comment.origin->updated_at && *comment.origin->updated_at >= since);
  });
}

// A query row looked at before anything is read: without routes, a task
// that carries a version has its counterpart looked up now (and
// remembered for its planning); one whose counterpart still reads as the
// last copy of this very version left it is decided `unchanged` from change
// tokens alone, unless `since` asks for comment activity the destination's
// copies do not show. None: the row is to be read and planned.
std::expected<std::optional<CopyOutcome>, EngineError> screen_query_row(
    const Engine& engine, const CopyRequest& request, CopyContext& context,
    const Qualified<api::Task>& row, const std::optional<api::Timestamp>& since) {
  if (engine::routes_declared(engine.routing, request.to) || !row.item.version) {
    return std::nullopt;
  }
  auto destination = resolve_destination_for_copy(engine, request.to);
  if (!destination) return std::unexpected(std::move(destination.error()));
  auto found = find_counterpart(engine, destination->get(), request, row.id, CopiedItem{row.item},
                                private_into_public(engine, row.id.source, request.to));
  if (!found) return std::unexpected(std::move(found.error()));
  const std::string key = row.id.to_string();
  context.screened[key] = *found;
  if (!*found || !(*found)->read) return std::nullopt;
  const FoundCounterpart& counterpart = **found;
  const auto* task = std::get_if<api::Task>(&counterpart.read->item);
  if (!task || !reads_as_copy_left(row.item.version, *task, counterpart.read->dependencies,
                                   counterpart.read->comments, request.comments, request.to)) {
    return std::nullopt;
  }
  if (since && !copies_comment_active_since(counterpart.read->comments, row.id, *since)) {
    return std::nullopt;
  }

  const GlobalId landed{request.to, counterpart.id};
  CopyAction::Unchanged unchanged;
  unchanged.destination = landed;
  unchanged.via = counterpart.via;
  unchanged.skipped = true;
  if (request.comments) {
    unchanged.comments = unchanged_comment_counts(counterpart.read->comments, row.id,
                                                  recorded_origin(row.item.metadata));
  }
  // Items of the copy that name this one find it where it already is.
  context.landed[key] = LandedItem{request.to, counterpart.id};
  if (!request.dry_run) {
    context.links.push_back(LinkEntry{api::RenderedItemKind::task, counterpart.via, row.id, landed,
                                      recorded_link(row.item.metadata, request.to) == landed,
                                      std::nullopt});
  }
  context.screened.erase(key);
  return CopyOutcome{row.id, CopyAction{std::move(unchanged)}};
}

// Whether a task read for a query with `--commented-since` holds a comment
// created or edited since then; the listing would not have listed it
// otherwise.
bool commented_since(const NamedItemRead& read, api::Timestamp since) {
  return std::any_of(read.comments.begin(), read.comments.end(),
                     [&](const api::Comment& c) { return api::comment_active_since(c, since); });
}

std::expected<std::vector<CopyOutcome>, EngineError> copy_named_items(
    const Engine& engine, const CopyRequest& request, CopyContext& context,
    std::vector<std::variant<CopyOutcome, GlobalId>> considered, api::RenderedItemKind kind) {
  std::optional<api::Timestamp> since;
  if (const auto* query = std::get_if<CopyItems::ByQuery>(&request.items.value)) {
    since = query->narrowing.commented_since;
  }
  std::vector<GlobalId> to_read;
  for (const auto& entry : considered) {
    if (const auto* id = std::get_if<GlobalId>(&entry)) to_read.push_back(*id);
  }
  read_task_details_for_copy(engine, request, to_read, context);
  // One slot per item: a decided outcome, or the index of its planned item.
  std::vector<std::variant<CopyOutcome, std::size_t>> slots;
  std::vector<PreparedItem> planned;
  // The own ids of the items read so far.
  std::vector<GlobalId> copied;
  for (auto& entry : considered) {
    if (auto* decided = std::get_if<CopyOutcome>(&entry)) {
      slots.emplace_back(std::move(*decided));
      step_done(engine.progress);
      continue;
    }
    const GlobalId& id = std::get<GlobalId>(entry);
    // An item that kept changing while it was read fails alone; any other
    // failure fails the copy.
    auto failed_alone = [&](const EngineError& error) {
      if (!error.get_if<engine_error::ChangedWhileCopied>()) return false;
      slots.emplace_back(
          CopyOutcome{id, CopyAction{CopyAction::Failed{failure_from_engine_error(error)}}});
      return true;
    };
    auto read = read_named_item_for_copy(engine, request, id, kind, context);
    if (!read) {
      if (failed_alone(read.error())) continue;
      return std::unexpected(std::move(read.error()));
    }
    // Named by another of its names, the item is carried under its own;
    // two names of one item are that item, copied and reported once.
    const bool seen = std::find(copied.begin(), copied.end(), read->id) != copied.end();
    if (read->id != id) {
      context.planned.erase(id);
      if (!seen) context.planned.push_back(read->id);
    }
    if (seen) continue;
    copied.push_back(read->id);
    if (since && !commented_since(*read, *since)) {
      // Not listed, so not part of what the copy carries either.
      context.screened.erase(id.to_string());
      context.planned.erase(read->id);
      continue;
    }
    auto item = plan_named_read(engine, request, context, std::move(*read), kind);
    if (!item) {
      if (failed_alone(item.error())) continue;
      return std::unexpected(std::move(item.error()));
    }
    slots.emplace_back(planned.size());
    planned.push_back(std::move(*item));
  }
  begin_phase(engine.progress, planned.size());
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
  // Every name a member may be given by: each task's id, and its key.
  std::vector<GlobalId> all_tasks;
  for (const GlobalId& project : projects) {
    ProjectGroup group{project, {}};
    if (members || whole->with_tasks) {
      auto tasks = read_project_tasks_for_copy(engine, project, "for a copy");
      if (!tasks) return std::unexpected(std::move(tasks.error()));
      for (const auto& task : *tasks) {
        all_tasks.push_back(task.id);
        if (task.item.key) all_tasks.push_back(GlobalId{task.id.source, *task.item.key});
        const auto named = [&](const GlobalId& member) {
          return member.source == task.id.source && answers_to(task.item, member.native);
        };
        if (!members) {
          group.tasks.push_back(task.id);
        } else if (std::ranges::any_of(members->tasks, named)) {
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
    for (const GlobalId& task : group.tasks) context.planned.push_back(task);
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

// The task as it reads apart from its version and its copy link.
api::Task without_link(api::Task task) {
  task.version.reset();
  task.metadata.erase(std::string(kCopiesKey));
  return task;
}

// The first line of an error's text: the reason, without its advice.
std::string reason_of(const EngineError& error) {
  std::string text = error.text();
  if (const auto end = text.find('\n'); end != std::string::npos) text.erase(end);
  return text;
}

// After the link write moved the source's version: when the source reads as
// the copy read it in everything else, the destination's copy record takes
// the new version, so the next identical copy is settled from change tokens.
// A record left at the version read costs the next copy a full comparison,
// never a write; answers why the record could not be brought up to date
// when a read or the write failed (a source that moved is no failure).
std::optional<std::string> record_version_after_link(const Engine& engine,
                                                     const config::BuiltSource& source,
                                                     const LinkEntry& entry) {
  const auto failed = [&](std::string reason) -> std::optional<std::string> {
    return fmt::format(
        "the copy record of {} still names the version {} had before its copy link was "
        "written: {}\nnext: nothing was lost; the next copy of {} compares it in full and "
        "records the version again.",
        entry.destination.to_string(), entry.source.to_string(), reason, entry.source.to_string());
  };
  const LinkEntry::ReadSource& read_before = *entry.read_source;
  auto now = read_source_item_for_copy(engine, source, entry.source.native,
                                       api::RenderedItemKind::task, true);
  if (!now) return failed(reason_of(now.error()));
  if (!*now || !(*now)->comments) return std::nullopt;
  const auto* task = std::get_if<api::Task>(&(*now)->item);
  if (!task || !task->version || task->version == read_before.task.version ||
      without_link(*task) != without_link(read_before.task) ||
      !api::same_dependency_edges((*now)->dependencies, read_before.dependencies) ||
      *(*now)->comments != read_before.comments) {
    return std::nullopt;
  }
  auto destination = resolve_destination_for_copy(engine, entry.destination.source);
  if (!destination) return failed(reason_of(destination.error()));
  auto held = read_source_item_for_copy(engine, destination->get(), entry.destination.native,
                                        api::RenderedItemKind::task, false);
  if (!held) return failed(reason_of(held.error()));
  if (!*held) return std::nullopt;
  ItemBefore restamped = item_before(**held);
  api::Metadata& metadata = metadata_of(restamped.item);
  const auto recorded = metadata.find(std::string(kCopiedVersionKey));
  if (recorded == metadata.end() || recorded->second != nlohmann::json(*read_before.task.version)) {
    return std::nullopt;
  }
  recorded->second = *task->version;
  if (auto put = put_back_item(engine, destination->get(), entry.destination.native, restamped,
                               fmt::format("the copy record of {}", entry.destination.to_string()));
      !put) {
    return failed(reason_of(put.error()));
  }
  return std::nullopt;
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
  auto wrote = write_copies_link(engine, source->get(), entry.kind, entry.source.native, *value);
  if (!wrote) {
    const auto* failed = wrote.error().get_if<engine_error::CopySourceFailed>();
    if (!failed) {
      // The check did not pass the link, so nothing was sent: the source
      // item stays as it was, and what the copy landed stands without it.
      context.undo.links.pop_back();
      context.unrecorded_links.push_back(fmt::format(
          "{}\nnext: {} stands as the copy of {}, and the next copy of {} finds it by the "
          "origin it records.",
          reason_of(wrote.error()), entry.destination.to_string(), entry.source.to_string(),
          entry.source.to_string()));
      return CopyLink::unrecorded;
    }
    // A write whose outcome is unknown (its answer lost, or a failure of the
    // service's side) or whose answer does not read may have landed, so the
    // undo keeps it and puts the link back as it read before; any other
    // failure wrote nothing.
    const api::SourceErrorKind kind = failed->error.kind;
    if (says_outcome_unknown(failed->error)) {
      context.undo.links.back().outcome_unknown = true;
    } else if (kind != api::SourceErrorKind::malformed) {
      context.undo.links.pop_back();
    }
    if (kind == api::SourceErrorKind::malformed || kind == api::SourceErrorKind::refused) {
      return CopyLink::unrecorded;
    }
    return std::unexpected(std::move(wrote.error()));
  }
  if (!*wrote) {
    context.undo.links.pop_back();
    return CopyLink::unrecorded;
  }
  if (entry.read_source) {
    if (auto left = record_version_after_link(engine, source->get(), entry)) {
      context.unsettled_records.push_back(std::move(*left));
    }
  }
  return CopyLink::recorded;
}

std::expected<void, EngineError> link_pass(const Engine& engine, const CopyRequest& request,
                                           CopyContext& context,
                                           std::vector<CopyOutcome>& outcomes) {
  // Each landed item takes the first outcome of its source item whose link
  // is still open, in report order: found from a queue per source item
  // rather than by looking through every outcome for each item.
  std::map<std::pair<std::string_view, std::string_view>, std::deque<std::optional<CopyLink>*>>
      open;
  for (CopyOutcome& outcome : outcomes) {
    std::optional<CopyLink>* link = link_of(outcome.action);
    if (link && !*link) open[{outcome.source.source, outcome.source.native}].push_back(link);
  }
  if (!context.links.empty()) begin_phase(engine.progress, context.links.size());
  for (const LinkEntry& entry : context.links) {
    show_doing(engine.progress,
               "linking " + entry.source.to_string() + " back to " + entry.destination.to_string());
    std::optional<CopyLink>* slot = nullptr;
    if (const auto found = open.find({entry.source.source, entry.source.native});
        found != open.end() && !found->second.empty()) {
      slot = found->second.front();
      found->second.pop_front();
    }
    if (!slot) throw std::logic_error("every item a copy landed is reported");
    auto link = record_link(engine, request, context, entry);
    if (!link) return std::unexpected(std::move(link.error()));
    *slot = *link;
    step_done(engine.progress);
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
  const api::RenderedItemKind kind = std::holds_alternative<CopyKind::Documents>(request.kind.value)
                                         ? api::RenderedItemKind::document
                                         : api::RenderedItemKind::task;
  std::expected<std::vector<CopyOutcome>, EngineError> outcomes;
  if (const auto* named = std::get_if<CopyItems::ByIds>(&request.items.value)) {
    // An id given twice is copied, and reported, once.
    std::vector<GlobalId> ids;
    for (const GlobalId& id : named->ids) {
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    if (std::holds_alternative<CopyKind::Tasks>(request.kind.value) ||
        std::holds_alternative<CopyKind::Documents>(request.kind.value)) {
      context.planned = CarriedIds(ids);
      // Reading: each item once.
      begin_phase(engine.progress, ids.size());
      outcomes = copy_named_items(engine, request, context, {ids.begin(), ids.end()}, kind);
    } else {
      auto batch = read_batch(engine, request, context, ids);
      if (!batch) return std::unexpected(std::move(batch.error()));
      // Reading: each project and task of the batch once.
      begin_phase(engine.progress, context.planned.size());
      outcomes = copy_project_batch(engine, request, context, *batch);
    }
  } else {
    const auto& query = std::get<CopyItems::ByQuery>(request.items.value);
    auto selected = select_sources(engine, query.selection);
    if (!selected) return std::unexpected(std::move(selected.error()));
    auto rows = query_rows(engine, query, *selected);
    if (!rows) return std::unexpected(std::move(rows.error()));
    // Reading: each row once, the lookups the screening makes for them
    // included, and those it decides then count as read.
    begin_phase(engine.progress, rows->size());
    std::vector<std::variant<CopyOutcome, GlobalId>> considered;
    for (const auto& row : *rows) context.planned.push_back(row.id);
    for (const auto& row : *rows) {
      auto decided =
          screen_query_row(engine, request, context, row, query.narrowing.commented_since);
      if (!decided) return std::unexpected(std::move(decided.error()));
      if (*decided) {
        considered.emplace_back(std::move(**decided));
      } else {
        considered.emplace_back(row.id);
      }
    }
    outcomes = copy_named_items(engine, request, context, std::move(considered), kind);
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

namespace {

// The copy's writes land when its sources are told the command's work is
// done: a source that holds its writes until then is told now, before any
// delivered task is kept in step with them (the others, which hold nothing
// back, are told at the command's end as ever). A source that fails there
// may not hold what it was sent, so the copy failed: what it wrote to the
// other sources is undone, as for any failure. The items and comments it
// sent the failing ones are theirs to have kept or not, and are left to
// them; but a link it recorded on a failing source names items the undo
// takes back, so it is put back as it read too (sent to that source with
// the command's last end), lest a link it kept send the next copy to an
// item that no longer exists.
std::optional<EngineError> end_copy_writes(const Engine& engine, const UndoLog& log) {
  auto failed = end_holding_sources(engine);
  if (failed.empty()) return std::nullopt;
  const auto unkept = [&](const std::string& source) {
    return std::ranges::any_of(failed, [&](const auto& f) { return f.source == source; });
  };
  UndoLog others;
  others.links = log.links;
  for (const auto& comment : log.comments) {
    if (!unkept(comment.destination)) others.comments.push_back(comment);
  }
  for (const auto& item : log.items) {
    if (!unkept(item.destination)) log_item_write(others, item);
  }
  // Uploads are never taken back; the failure names them wherever they went.
  others.uploads = log.uploads;
  return undo_copy(EngineError(std::move(failed.front())), others, engine);
}

}  // namespace

std::expected<CopyReport, EngineError> copy(const Engine& engine, const CopyRequest& request) {
  ExpectationGuard guard{engine};
  if (auto checked = check_request(engine, request, guard); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  std::vector<std::string> selected;
  if (const auto* query = std::get_if<CopyItems::ByQuery>(&request.items.value)) {
    auto names = select_sources(engine, query->selection);
    if (!names) return std::unexpected(std::move(names.error()));
    selected = std::move(*names);
  }
  const std::vector<api::TaskSource*> sources = involved_sources(engine, request, selected);
  const auto before = read_meterings(sources);
  CopyContext context;
  auto outcomes = run_copy(engine, request, context);
  if (!outcomes)
    return std::unexpected(undo_copy(std::move(outcomes.error()), context.undo, engine));
  if (!request.dry_run) {
    if (auto unkept = end_copy_writes(engine, context.undo)) return std::unexpected(*unkept);
  }
  CopyReport report;
  report.items = std::move(*outcomes);
  report.references_rewritten = context.totals.references_rewritten;
  report.references_unresolved = context.totals.references_unresolved;
  report.references_ambiguous = context.totals.references_ambiguous;
  report.delivers_rewritten = context.totals.delivers_rewritten;
  report.delivered = keep_deliveries_in_step(engine, context);
  report.unsettled_records = std::move(context.unsettled_records);
  report.unrecorded_links = std::move(context.unrecorded_links);
  report.kept_projects = std::move(context.kept_projects);
  report.spent = spent_between(before, read_meterings(sources));
  return report;
}

}  // namespace veltrax::core
