#include "veltrax-core/engine/copy/write_phase.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "veltrax-core/engine/boundary.hpp"
#include "veltrax-core/engine/copy/comments.hpp"
#include "veltrax-core/engine/copy/compose.hpp"
#include "veltrax-core/engine/copy/documents.hpp"
#include "veltrax-core/engine/copy/holds.hpp"
#include "veltrax-core/engine/copy/lookup.hpp"
#include "veltrax-core/engine/copy/members.hpp"
#include "veltrax-core/engine/copy/record.hpp"
#include "veltrax-core/engine/copy/references.hpp"
#include "veltrax-core/engine/copy/request.hpp"
#include "veltrax-core/engine/copy/resolve.hpp"
#include "veltrax-core/engine/engine.hpp"

namespace veltrax::core {

namespace {

void add_private_id(std::vector<GlobalId>& ids, GlobalId id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
}

const ItemRead* written_counterpart_read(const PreparedItem& item) {
  if (!item.counterpart || !item.counterpart->read) return nullptr;
  return &*item.counterpart->read;
}

// The project a task or document is filed under; none for a project.
std::optional<api::NativeId> filed_project_of(const CopiedItem& item) {
  if (const auto* task = std::get_if<api::Task>(&item)) return task->project;
  if (const auto* document = std::get_if<api::Document>(&item)) return document->project;
  return std::nullopt;
}

const api::Task* counterpart_task_of(const PreparedItem& item) {
  const ItemRead* read = written_counterpart_read(item);
  return read ? std::get_if<api::Task>(&read->item) : nullptr;
}

// An endpoint from a rewritten text; none when the text forms none.
std::optional<api::DependencyEndpoint> endpoint_from_text(const std::string& text, bool local,
                                                          api::ItemKind kind) {
  if (text.empty()) return std::nullopt;
  if (local) return api::DependencyEndpoint::local(text, kind);
  if (!GlobalId::from_str(text)) return std::nullopt;
  auto endpoint = api::parse_dependency_endpoint(text, kind);
  if (!endpoint) return std::nullopt;
  return std::move(*endpoint);
}

// The edges and `delivers` of one item in destination form, already
// filtered for what its destination may hold.
struct DestinationForm {
  std::vector<DestinationEdge> edges;
  std::vector<DestinationDelivers> delivers;

  bool pending() const {
    return std::any_of(edges.begin(), edges.end(), [](const auto& edge) { return !edge.to; }) ||
           std::any_of(delivers.begin(), delivers.end(), [](const auto& entry) { return !entry; });
  }
  // The edges to write: the ones with a target.
  std::vector<api::DependencyEdge> written_edges(const PreparedItem& item) const {
    const api::ItemKind kind = kind_of(item.item) == api::RenderedItemKind::project
                                   ? api::ItemKind::project
                                   : api::ItemKind::task;
    std::vector<api::DependencyEdge> out;
    for (const DestinationEdge& edge : edges) {
      if (edge.to) {
        out.push_back(api::DependencyEdge{api::DependencyEndpoint::local(id_of(item.item), kind),
                                          *edge.to, edge.kind});
      }
    }
    return out;
  }
  std::vector<api::TaskRef> written_delivers() const {
    std::vector<api::TaskRef> out;
    for (const DestinationDelivers& entry : delivers) {
      if (entry) out.push_back(*entry);
    }
    return out;
  }
};

DestinationForm destination_form_of(const Engine& engine, const PreparedItem& item,
                                    const CopyContext& context) {
  DestinationForm form{
      resolve_project_edges(item, item.destination, context.planned, context.landed,
                            context.outside),
      destination_delivers(item, item.destination, context.planned, context.landed)};
  filter_copied_edges(engine, item.destination, form.edges, context.planned);
  filter_copied_delivers(engine, item.destination, form.delivers, context.planned);
  return form;
}

// Two delivery lists read the same in `destination`: entry by entry, each
// qualified with it; an entry that reads as no qualified id compares as
// empty.
bool same_delivers_in(const std::vector<api::TaskRef>& a, const std::vector<api::TaskRef>& b,
                      std::string_view destination) {
  if (a.size() != b.size()) return false;
  const auto read = [&](const api::TaskRef& ref) -> std::optional<GlobalId> {
    auto id = GlobalId::from_str(ref.is_qualified() ? ref.str()
                                                    : std::string(destination) + ":" + ref.str());
    if (!id) return std::nullopt;
    return std::move(*id);
  };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (read(a[i]) != read(b[i])) return false;
  }
  return true;
}

std::optional<GlobalId> own_origin_of(const PreparedItem& item) {
  return recorded_origin(metadata_of(item.item));
}

std::optional<GlobalId> counterpart_id_of(const PreparedItem& item) {
  if (!item.counterpart) return std::nullopt;
  return GlobalId{item.destination, item.counterpart->id};
}

// The comment plan of a task. Each comment copy records the origin
// `carried_origin` gives it. Copied out of a source declared private into
// one that is not, every origin is withheld: a comment that is itself a copy
// of the destination task's own is still never sent back, and the
// destination task's own copies are the ones kept in step.
CommentSyncPlan comment_plan_of(const Engine& engine, const PreparedItem& item) {
  const ItemRead* read = written_counterpart_read(item);
  const std::vector<api::Comment> none;
  const std::vector<api::Comment>& held = read && read->comments ? *read->comments : none;
  const std::optional<GlobalId> counterpart = counterpart_id_of(item);
  const std::string destination_text = counterpart ? counterpart->to_string() : std::string();
  std::vector<api::Comment> carried;
  for (const api::Comment& comment : *item.comments) {
    if (item.private_into_public && counterpart &&
        comment_origin_of(comment, item.id.to_string()).task == destination_text) {
      continue;
    }
    api::Comment copy = comment;
    const CarriedOrigin origin = carried_origin(engine, item, comment, destination_text);
    if (origin.withheld) copy.origin = origin.origin;
    carried.push_back(std::move(copy));
  }
  if (!item.private_into_public) {
    return plan_comment_sync(item.id, own_origin_of(item), carried, counterpart, held);
  }
  // The destination task stands in for the source task's own origin among
  // the tasks whose copies are kept in step.
  return plan_comment_sync(item.id, counterpart, carried, std::nullopt, held);
}

// `writes` with every withheld origin naming destination task `task`, once
// a created task has its id.
std::vector<CommentSyncWrite> naming_task(std::vector<CommentSyncWrite> writes,
                                          const GlobalId& task) {
  for (CommentSyncWrite& entry : writes) {
    std::visit(
        [&](auto& step) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(step)>, CommentSyncWrite::Delete>) {
            if (step.origin.task.empty()) step.origin.task = task.to_string();
          }
        },
        entry.write);
  }
  return writes;
}

// Whether the counterpart of a task still reads as the last copy left it,
// references to items of the copy included.
bool reads_unchanged(const Engine& engine, const PreparedItem& item, const CopyContext& context) {
  const auto* source = std::get_if<api::Task>(&item.item);
  const api::Task* counterpart = counterpart_task_of(item);
  if (!source || !counterpart || !source->version || item.unchanged_by_tokens) return false;
  const DestinationForm form = destination_form_of(engine, item, context);
  if (form.pending()) return false;
  const std::vector<api::DependencyEdge> edges = form.written_edges(item);
  const ItemRead& read = *written_counterpart_read(item);
  return api::same_dependency_edges(read.dependencies, edges) &&
         same_delivers_in(counterpart->delivers, form.written_delivers(), item.destination) &&
         reads_as_copy_left(source->version, *counterpart, edges, read.comments,
                            item.comments.has_value(), item.destination);
}

// Raises the item's private flag as the destination's own check of the
// project it is filed under leaves it; a private item then needs a
// destination declared private.
std::expected<void, EngineError> check_filed_privacy(const Engine& engine, PreparedItem& item,
                                                     const api::NativeId& home) {
  auto destination = resolve_destination_for_copy(engine, item.destination);
  if (!destination) return std::unexpected(std::move(destination.error()));
  const std::string described = boundary_description(item);
  const config::SourceVisibility declared = declared_visibility(engine, item.destination);
  if (declared == config::SourceVisibility::Private) {
    auto classified = classify_under_project(
        engine, item.destination, described, home,
        item.is_private ? api::Classification::private_ : api::Classification::public_, true);
    if (!classified) return std::unexpected(std::move(classified.error()));
    item.is_private = *classified == api::Classification::private_;
    const std::optional<api::NativeId> target =
        item.counterpart ? std::optional(item.counterpart->id) : std::nullopt;
    if (auto backend =
            read_backend_privacy(engine, item.destination,
                                 write_target(target, repositories_of(item.item), home), described);
        !backend) {
      return std::unexpected(std::move(backend.error()));
    }
    return {};
  }
  if (item.is_private) {
    return std::unexpected(
        engine_error::NotPrivateDestination{described, item.destination, declared});
  }
  return {};
}

// The project a dry run checks the item's write as filed under: none when
// that is a project this copy would create first, which has no id yet.
std::optional<api::NativeId> dry_run_home(const PreparedItem& item,
                                          const std::optional<api::NativeId>& home,
                                          const CopyContext& context) {
  std::optional<api::NativeId> project;
  if (const auto* task = std::get_if<api::Task>(&item.item)) project = task->project;
  if (const auto* document = std::get_if<api::Document>(&item.item)) project = document->project;
  if (!home || !project || *home != *project) return home;
  const GlobalId own{item.id.source, *project};
  if (context.planned.contains(own) && !context.landed.contains(own.to_string())) {
    return std::nullopt;
  }
  return home;
}

// Brings the copy record of counterpart task `target`, which reads as the
// composed task, up to date: the task is written back as it read, with only
// `keys` changed. The undo puts it back as it read.
std::expected<void, EngineError> write_record_alone(
    const Engine& engine, const config::BuiltSource& destination, const PreparedItem& item,
    const api::NativeId& target, const std::vector<std::pair<std::string, nlohmann::json>>& keys,
    UndoLog& log) {
  const ItemBefore before = item_before(*written_counterpart_read(item));
  ItemBefore restamped = before;
  for (const auto& [key, value] : keys) metadata_of(restamped.item).insert_or_assign(key, value);
  log_item_write(log, ItemChange{destination.name, target, api::RenderedItemKind::task,
                                 ItemChange::Updated{before}});
  if (auto put = put_back_item(
          engine, destination, target, restamped,
          fmt::format("the copy record of {}", GlobalId{destination.name, target}.to_string()));
      !put) {
    return std::unexpected(std::move(put.error()));
  }
  return {};
}

// What the planning noted of a counterpart, noted again after it was read
// again.
std::expected<void, EngineError> note_counterpart_read_again(const Engine& engine,
                                                             PreparedItem& item) {
  auto source = resolve_source_for_copy(engine, item.id.source);
  if (!source) return std::unexpected(std::move(source.error()));
  note_status_in_source_words(*source->get().source, item);
  return {};
}

CopyAction unchanged_action(const GlobalId& destination, CopyVia via, bool skipped,
                            std::optional<CommentCounts> counts) {
  CopyAction::Unchanged unchanged;
  unchanged.destination = destination;
  unchanged.via = via;
  unchanged.skipped = skipped;
  unchanged.comments = counts;
  return CopyAction{unchanged};
}

// The comment writes that bring the counterpart's copies in step with the
// item's comments, planned from the counterpart as read.
void plan_comments(const Engine& engine, PreparedItem& item) {
  if (!item.comments || item.unchanged_by_tokens) return;
  item.comment_plan = comment_plan_of(engine, item);
}

bool settles_by_tokens(const CopyRequest& request) {
  return request.comments || std::holds_alternative<CopyItems::ByQuery>(request.items.value);
}

// The public-boundary check of one item's write, with the counterpart's own
// classification as read.
std::expected<void, EngineError> check_copied_write(const Engine& engine,
                                                    const CopyContext& context,
                                                    const PreparedItem& item) {
  auto destination = resolve_destination_for_copy(engine, item.destination);
  if (!destination) return std::unexpected(std::move(destination.error()));
  const ItemRead* read = written_counterpart_read(item);
  bool is_private = item.is_private;
  if (read) {
    is_private = is_private || std::visit(
                                   [](const auto& held) {
                                     return held.classification == api::Classification::private_;
                                   },
                                   read->item);
  }
  // Edges to items this copy has yet to create are known only once those
  // land; with none such, the check is shown the edges as they are written.
  const DestinationForm form = destination_form_of(engine, item, context);
  const std::vector<api::DependencyEdge> edges = form.written_edges(item);
  const GuardedWrite guarded{
      boundary_description(item),
      boundary_surface_of_copy(item, engine, context.private_ids,
                               form.pending() ? nullptr : &edges),
      is_private,
      write_target(item.counterpart ? std::optional(item.counterpart->id) : std::nullopt,
                   repositories_of(item.item), std::nullopt)};
  return check_write_destination(engine, item.destination, guarded);
}

api::Classification classification_read(const std::optional<ItemRead>& read) {
  if (!read) return api::Classification::public_;
  return std::visit([](const auto& held) { return held.classification; }, read->item);
}

// Writes (or, in a dry run, decides) one planned item; answers its outcome
// and fills the context's bookkeeping of a landed item.
std::expected<CopyOutcome, EngineError> write_one_copied_item(
    const Engine& engine, const CopyRequest& request, CopyContext& context, PreparedItem& item,
    const config::BuiltSource& destination, const DestinationForm& form,
    const std::optional<api::NativeId>& home) {
  std::optional<CommentCounts> counts;
  if (item.unchanged_by_tokens) {
    if (item.comments) {
      const ItemRead* read = written_counterpart_read(item);
      counts = unchanged_comment_counts(
          read ? read->comments : std::nullopt, item.id,
          item.private_into_public ? counterpart_id_of(item) : own_origin_of(item));
    }
  } else if (item.comment_plan) {
    counts = item.comment_plan->counts;
  }

  const std::optional<api::NativeId> target =
      item.counterpart ? std::optional(item.counterpart->id) : std::nullopt;
  const std::vector<api::DependencyEdge> edges = form.written_edges(item);
  const std::vector<api::TaskRef> delivers = form.written_delivers();

  std::optional<CopyOutcome> outcome;
  std::optional<api::NativeId> landed_at;
  bool differs = true;
  bool write = false;
  std::vector<std::pair<std::string, nlohmann::json>> record_keys;
  if (item.unchanged_by_tokens && target) {
    outcome = outcome_for_item(
        item, unchanged_action({item.destination, *target}, item.counterpart->via, true, counts));
    landed_at = target;
  } else {
    const bool comment_writes = item.comment_plan && !item.comment_plan->writes.empty();
    differs = comment_writes || !target ||
              needs_write(item, target, home, delivers, edges, item.destination);
    // Reading as the composed item, a copy this copy made earlier may still
    // want its record brought up to date: the record alone is written. A
    // copy back onto the item a copy came from gives it none.
    const ItemRead* read = written_counterpart_read(item);
    if (!differs && read && item.counterpart->via != CopyVia::origin) {
      if (const auto* counterpart = std::get_if<api::Task>(&read->item)) {
        const CopiedItem composed = compose_destination_item(
            item, *target, home, origin_of_copy(item), delivers, &read->item);
        record_keys = record_refresh(
            copy_record_of_item(item, std::get<api::Task>(composed), edges, item.destination),
            counterpart->metadata);
        // Worth a write only when the next copy is then decided from change
        // tokens: the task as it reads must match the record.
        api::Task restamped = *counterpart;
        for (const auto& [key, value] : record_keys)
          restamped.metadata.insert_or_assign(key, value);
        const auto* source = std::get_if<api::Task>(&item.item);
        if (!record_keys.empty() &&
            !(source && reads_as_copy_left(source->version, restamped, edges, read->comments,
                                           item.comments.has_value(), item.destination))) {
          record_keys.clear();
        }
      }
    }
    // A dry run fails wherever the write it stands for would be refused.
    if (request.dry_run && (!target || differs)) {
      if (auto checked =
              check_destination_item(engine, item, target, dry_run_home(item, home, context),
                                     delivers, edges, destination);
          !checked) {
        return std::unexpected(std::move(checked.error()));
      }
    }
    if (!target) {
      if (request.dry_run) {
        CopyAction::Created created;
        created.comments = counts;
        outcome = outcome_for_item(item, CopyAction{created});
      } else {
        write = true;
      }
    } else if (!differs && (record_keys.empty() || request.dry_run)) {
      outcome = outcome_for_item(item, unchanged_action({item.destination, *target},
                                                        item.counterpart->via, false, counts));
      landed_at = target;
    } else if (request.dry_run) {
      if (differs) {
        CopyAction::Updated updated;
        updated.destination = {item.destination, *target};
        updated.via = item.counterpart->via;
        updated.comments = counts;
        outcome = outcome_for_item(item, CopyAction{updated});
      } else {
        outcome = outcome_for_item(item, unchanged_action({item.destination, *target},
                                                          item.counterpart->via, false, counts));
      }
      landed_at = target;
    } else {
      write = true;
    }
  }

  // The copy let go of the item since it read it (to wait for another
  // writer, or to keep its holds few): held again, it is read again, and
  // one that reads otherwise now is decided afresh from what it reads.
  if (write && target && item.counterpart->hold && !item.counterpart->hold->held()) {
    if (auto again = hold_again(*item.counterpart->hold); !again) {
      return std::unexpected(std::move(again.error()));
    }
    auto now = read_source_item_for_copy(engine, destination, *target, kind_of(item.item),
                                         request.comments);
    if (!now) return std::unexpected(std::move(now.error()));
    if (*now != item.counterpart->read) {
      // Decided afresh in place, so that a write of the reference pass
      // builds on this read too.
      const bool classified_otherwise =
          classification_read(*now) != classification_read(item.counterpart->read);
      item.counterpart->read = std::move(*now);
      if (auto noted = note_counterpart_read_again(engine, item); !noted) {
        return std::unexpected(std::move(noted.error()));
      }
      item.comment_plan.reset();
      if (settles_by_tokens(request) && reads_unchanged(engine, item, context)) {
        item.unchanged_by_tokens = true;
      }
      plan_comments(engine, item);
      if (classified_otherwise && !item.unchanged_by_tokens) {
        if (auto checked = check_copied_write(engine, context, item); !checked) {
          return std::unexpected(std::move(checked.error()));
        }
      }
      return write_one_copied_item(engine, request, context, item, destination, form, home);
    }
  }

  std::optional<ExpectedWrite> sent;
  if (write && target && !differs) {
    if (auto refreshed =
            write_record_alone(engine, destination, item, *target, record_keys, context.undo);
        !refreshed) {
      return std::unexpected(std::move(refreshed.error()));
    }
    if (has_cache(engine, destination.name)) {
      sent = take_sent_write(engine, GlobalId{destination.name, *target});
    }
    outcome = outcome_for_item(
        item, unchanged_action({item.destination, *target}, item.counterpart->via, false, counts));
    landed_at = target;
  } else if (write) {
    auto written = write_destination_item(engine, item, target, home, delivers, edges, destination,
                                          context.undo);
    if (!written) return std::unexpected(std::move(written.error()));
    if (has_cache(engine, destination.name)) {
      sent = take_sent_write(engine, GlobalId{destination.name, *written});
    }
    if (item.comment_plan && !item.comment_plan->writes.empty()) {
      auto synced = write_comment_actions(
          destination, *written,
          naming_task(item.comment_plan->writes, GlobalId{destination.name, *written}),
          context.undo);
      if (!synced) return std::unexpected(std::move(synced.error()));
    }
    const GlobalId landed{destination.name, *written};
    if (!target) {
      CopyAction::Created created;
      created.destination = landed;
      created.comments = counts;
      outcome = outcome_for_item(item, CopyAction{created});
    } else {
      CopyAction::Updated updated;
      updated.destination = landed;
      updated.via = item.counterpart->via;
      updated.comments = counts;
      outcome = outcome_for_item(item, CopyAction{updated});
    }
    landed_at = *written;
  }
  if (sent) {
    outcome->result = std::move(sent->result);
    outcome->fallback = std::move(sent->fallback);
    outcome->spent = std::move(sent->spent);
  }

  if (landed_at) {
    const GlobalId landed{item.destination, *landed_at};
    context.landed.insert_or_assign(item.id.to_string(), LandedItem{item.destination, *landed_at});
    if (item.is_private) add_private_id(context.private_ids, landed);
    if (!request.dry_run) {
      const bool created = !target;
      LinkEntry link{kind_of(item.item),
                     created ? std::nullopt : std::optional<CopyVia>(item.counterpart->via),
                     item.id,
                     landed,
                     links_to(metadata_of(item.item), landed),
                     std::nullopt};
      const auto* task = std::get_if<api::Task>(&item.item);
      if (write && task && task->version && item.comments) {
        link.read_source = LinkEntry::ReadSource{*task, item.dependencies, *item.comments};
      }
      context.links.push_back(std::move(link));
      if (task && !item.unchanged_by_tokens) {
        const api::Task* counterpart = counterpart_task_of(item);
        context.deliveries.push_back(
            DeliveryEntry{landed, item.id, task->delivers,
                          counterpart ? counterpart->delivers : std::vector<api::TaskRef>{},
                          task->status.category, item.is_private});
      }
    }
  }
  return std::move(*outcome);
}

}  // namespace

CopyOutcome outcome_for_item(const PreparedItem& item, CopyAction action) {
  return CopyOutcome{item.id, std::move(action), item.placed};
}

std::uint64_t count_delivers_in_copy(const std::vector<api::TaskRef>& delivers,
                                     std::string_view source, const CarriedIds& planned) {
  std::uint64_t count = 0;
  for (const api::TaskRef& entry : delivers) {
    auto id = GlobalId::from_str(entry.is_qualified() ? entry.str()
                                                      : std::string(source) + ":" + entry.str());
    if (id && planned.contains(*id)) ++count;
  }
  return count;
}

void register_private_ids(CopyContext& context, const PreparedItem& item) {
  if (!item.is_private && item.classification != api::Classification::private_) return;
  add_private_id(context.private_ids, item.id);
  if (item.counterpart) {
    add_private_id(context.private_ids, GlobalId{item.destination, item.counterpart->id});
  }
}

std::vector<DestinationEdge> resolve_project_edges(const PreparedItem& item,
                                                   std::string_view destination,
                                                   const CarriedIds& planned,
                                                   const LandedItems& landed,
                                                   const OutsideCounterparts& outside) {
  const std::string_view source = item.id.source;
  std::vector<DestinationEdge> out;
  for (const api::DependencyEdge& edge : item.dependencies) {
    const api::DependencyEndpoint& to = edge.to;
    DestinationEdge rewritten{std::nullopt, edge.kind};
    std::optional<GlobalId> qualified;
    if (to.is_qualified()) {
      if (auto id = GlobalId::from_str(to.id())) qualified = std::move(*id);
    }
    // A target qualified with the item's own source names the item its bare
    // id names (`task update --depends-on` writes it so): it is rewritten
    // the same way, never left naming the source id of a copied item.
    if (to.is_qualified() && !(qualified && qualified->source == source)) {
      if (qualified && qualified->source == destination) {
        rewritten.to = endpoint_from_text(qualified->native, true, to.kind());
      } else {
        rewritten.to = to;
      }
    } else {
      const GlobalId id{std::string(source), qualified ? qualified->native : to.id()};
      if (planned.contains(id)) {
        if (const auto found = landed.find(id.to_string()); found != landed.end()) {
          const LandedItem& at = found->second;
          rewritten.to = at.destination == destination
                             ? endpoint_from_text(at.id, true, to.kind())
                             : endpoint_from_text(GlobalId{at.destination, at.id}.to_string(),
                                                  false, to.kind());
        }
      } else if (source != destination) {
        const auto found = outside.find({id.to_string(), std::string(destination)});
        rewritten.to = found != outside.end() && found->second
                           ? endpoint_from_text(*found->second, true, to.kind())
                           : endpoint_from_text(id.to_string(), false, to.kind());
      } else {
        rewritten.to = endpoint_from_text(id.native, true, to.kind());
      }
    }
    out.push_back(std::move(rewritten));
  }
  return out;
}

std::vector<DestinationDelivers> map_delivers_entries(const std::vector<api::TaskRef>& entries,
                                                      std::string_view source,
                                                      std::string_view destination,
                                                      const CarriedIds& planned,
                                                      const LandedItems& landed) {
  std::vector<DestinationDelivers> out;
  for (const api::TaskRef& entry : entries) {
    auto id = GlobalId::from_str(entry.is_qualified() ? entry.str()
                                                      : std::string(source) + ":" + entry.str());
    if (!id) {
      out.emplace_back(entry);
      continue;
    }
    std::string text = id->to_string();
    if (planned.contains(*id)) {
      const auto found = landed.find(text);
      if (found == landed.end()) {
        out.emplace_back(std::nullopt);
        continue;
      }
      const LandedItem& at = found->second;
      text = at.destination == destination && at.id.find(':') == std::string::npos
                 ? at.id
                 : GlobalId{at.destination, at.id}.to_string();
    }
    auto ref = api::parse_task_ref(text);
    out.emplace_back(ref ? DestinationDelivers(std::move(*ref)) : DestinationDelivers(entry));
  }
  return out;
}

std::vector<DestinationDelivers> destination_delivers(const PreparedItem& item,
                                                      std::string_view destination,
                                                      const CarriedIds& planned,
                                                      const LandedItems& landed) {
  const auto* task = std::get_if<api::Task>(&item.item);
  if (!task) return {};
  return map_delivers_entries(task->delivers, item.id.source, destination, planned, landed);
}

std::expected<HomeProject, EngineError> destination_home_project(const PreparedItem& item,
                                                                 const Engine& engine,
                                                                 const CopyRequest& request,
                                                                 CopyContext& context) {
  const std::optional<api::NativeId> project = filed_project_of(item.item);
  if (!project) return HomeProject{};

  const GlobalId source_project{item.id.source, *project};
  auto key = std::make_pair(source_project.to_string(), item.destination);
  if (const auto cached = context.home_projects.find(key); cached != context.home_projects.end()) {
    return cached->second;
  }
  // Looked for among the copy's destination and all its route targets: a
  // counterpart in another of them than the item's makes it the home.
  auto counterpart = find_project_counterpart(engine, context, source_project, request.to);
  if (!counterpart) return std::unexpected(std::move(counterpart.error()));
  HomeProject home;
  if (!*counterpart) {
    // Not copied there: its source id names nothing in the destination.
    home.unresolved = true;
  } else if ((*counterpart)->source == item.destination) {
    home.id = (*counterpart)->native;
  } else {
    auto member =
        ensure_member_project(engine, context, **counterpart, item.destination, request.dry_run);
    if (!member) return std::unexpected(std::move(member.error()));
    if (*member) home.id = (*member)->native;
  }
  context.home_projects.insert_or_assign(std::move(key), home);
  return home;
}

namespace {

// Item `id` of `kind` as `source` holds it: its metadata, or none when it
// holds no such item (a source without projects holds no project).
std::expected<std::optional<api::Metadata>, EngineError> metadata_held(
    const config::BuiltSource& source, const api::NativeId& id, api::ItemKind kind) {
  const auto failed = [&](api::SourceError error) {
    return std::unexpected(copy_source_failure(source.name, std::move(error)));
  };
  if (kind == api::ItemKind::project) {
    if (source.source->capabilities().projects != api::Support::native) return std::nullopt;
    auto read = source.source->get_project(id);
    if (!read) return failed(std::move(read.error()));
    if (!*read) return std::nullopt;
    return std::move((*read)->metadata);
  }
  auto read = source.source->get_task(id);
  if (!read) return failed(std::move(read.error()));
  if (!*read) return std::nullopt;
  return std::move((*read)->metadata);
}

// The counterpart in `destination` of item `id` (of `kind`), which is no
// item of the copy: as the item lookup trusts them, its own origin there
// (the destination still holding it), else its link there when the linked
// item names it back.
std::expected<std::optional<api::NativeId>, EngineError> outside_counterpart(
    const Engine& engine, const GlobalId& id, api::ItemKind kind, std::string_view destination) {
  auto source = resolve_source_for_copy(engine, id.source);
  if (!source) return std::unexpected(std::move(source.error()));
  auto held = metadata_held(*source, id.native, kind);
  if (!held) return std::unexpected(std::move(held.error()));
  if (!*held) return std::nullopt;
  std::optional<GlobalId> origin = recorded_origin(**held);
  if (origin && origin->source != destination) origin.reset();
  const std::optional<GlobalId> link = origin ? std::nullopt : recorded_link(**held, destination);
  if (!origin && !link) return std::nullopt;

  auto target = resolve_destination_for_copy(engine, destination);
  if (!target) return std::unexpected(std::move(target.error()));
  const GlobalId& named = origin ? *origin : *link;
  auto there = metadata_held(*target, named.native, kind);
  if (!there) return std::unexpected(std::move(there.error()));
  if (!*there) return std::nullopt;
  if (link && recorded_origin(**there) != id) return std::nullopt;
  return named.native;
}

}  // namespace

std::expected<void, EngineError> find_outside_counterparts(const Engine& engine,
                                                           const std::vector<PreparedItem>& items,
                                                           CopyContext& context) {
  for (const PreparedItem& item : items) {
    const std::string& source = item.id.source;
    // An item settled from change tokens is not read again, its edges
    // neither.
    if (source == item.destination || item.private_into_public || item.unchanged_by_tokens) {
      continue;
    }
    for (const api::DependencyEdge& edge : item.dependencies) {
      std::optional<GlobalId> id;
      if (!edge.to.is_qualified()) {
        id = GlobalId{source, edge.to.id()};
      } else if (auto read = GlobalId::from_str(edge.to.id()); read && read->source == source) {
        id = std::move(*read);
      }
      if (!id || context.planned.contains(*id)) continue;
      auto key = std::make_pair(id->to_string(), item.destination);
      if (context.outside.contains(key)) continue;
      auto found = outside_counterpart(engine, *id, edge.to.kind(), item.destination);
      if (!found) return std::unexpected(std::move(found.error()));
      context.outside.emplace(std::move(key), std::move(*found));
    }
  }
  return {};
}

namespace {

// The project the counterpart of an item is filed under, when the item's
// own source holds no copy of that project: the item could never have named
// it there (a copy out that could not resolve it left the item filed as it
// was), so whatever project the item names is no move made there, and its
// update keeps the counterpart's. None otherwise.
std::expected<std::optional<api::NativeId>, EngineError> project_unheld_at_source(
    const Engine& engine, CopyContext& context, const PreparedItem& item) {
  const ItemRead* read = written_counterpart_read(item);
  if (!read || read->item.index() != item.item.index() || item.id.source == item.destination) {
    return std::nullopt;
  }
  std::optional<api::NativeId> held = filed_project_of(read->item);
  if (!held) return std::nullopt;
  const GlobalId project{item.destination, *held};
  auto key = std::make_pair(project.to_string(), item.id.source);
  auto known = context.projects_held_at_source.find(key);
  if (known == context.projects_held_at_source.end()) {
    auto source = resolve_source_for_copy(engine, item.id.source);
    if (!source) return std::unexpected(std::move(source.error()));
    // No copy writes into a source without a write side.
    bool copy_held = false;
    if (source->get().source->writes() != api::WriteSupport::unsupported) {
      auto found = find_project_counterpart(engine, context, project, item.id.source);
      if (!found) return std::unexpected(std::move(found.error()));
      copy_held = found->has_value();
    }
    known = context.projects_held_at_source.emplace(std::move(key), copy_held).first;
  }
  if (known->second) return std::nullopt;
  return held;
}

}  // namespace

std::expected<void, EngineError> check_every_write(
    const Engine& engine, const std::vector<const PreparedItem*>& items,
    const std::vector<std::optional<api::NativeId>>& homes, const CopyContext& context) {
  std::vector<EngineError> refusals;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const PreparedItem& item = *items[i];
    const std::optional<api::NativeId> target =
        item.counterpart ? std::optional(item.counterpart->id) : std::nullopt;
    if (item.unchanged_by_tokens && target) continue;
    auto destination = resolve_destination_for_copy(engine, item.destination);
    if (!destination) return std::unexpected(std::move(destination.error()));
    const DestinationForm form = destination_form_of(engine, item, context);
    const std::vector<api::DependencyEdge> edges = form.written_edges(item);
    const std::vector<api::TaskRef> delivers = form.written_delivers();
    if (target && !needs_write(item, target, homes[i], delivers, edges, item.destination)) continue;
    auto checked = check_destination_item(
        engine, item, target, dry_run_home(item, homes[i], context), delivers, edges, *destination);
    if (!checked) refusals.push_back(std::move(checked.error()));
  }
  if (refusals.empty()) return {};
  // Refusals of one source and one kind read as one failure; any other mix
  // is reported by its first.
  const auto* first = refusals.front().get_if<engine_error::CopySourceFailed>();
  const bool joinable =
      first != nullptr && first->error.message &&
      std::all_of(refusals.begin(), refusals.end(), [&](const EngineError& refusal) {
        const auto* failed = refusal.get_if<engine_error::CopySourceFailed>();
        return failed != nullptr && failed->source == first->source &&
               failed->error.kind == first->error.kind && failed->error.here == first->error.here &&
               failed->error.message && !failed->error.created;
      });
  if (!joinable || refusals.size() == 1) return std::unexpected(std::move(refusals.front()));
  std::vector<std::string> lines;
  for (const EngineError& refusal : refusals) {
    const std::string& line = *refusal.get_if<engine_error::CopySourceFailed>()->error.message;
    if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(line);
  }
  api::SourceError joined = first->error;
  joined.message = fmt::format("{}", fmt::join(lines, "\n"));
  return std::unexpected(
      EngineError(engine_error::CopySourceFailed{first->source, std::move(joined)}));
}

std::expected<std::vector<CopyOutcome>, EngineError> write_copied_items(
    std::vector<PreparedItem> items, const Engine& engine, const CopyRequest& request,
    CopyContext& context, const std::optional<std::map<std::string, api::NativeId>>& group_homes) {
  // A copied document's quotes of its project's items are rewritten before
  // anything of the batch is written.
  const bool holds_document = std::any_of(items.begin(), items.end(), [](const PreparedItem& item) {
    return std::holds_alternative<api::Document>(item.item);
  });
  if (holds_document) {
    if (auto rewritten = rewrite_document_references(items, engine, context); !rewritten) {
      return std::unexpected(std::move(rewritten.error()));
    }
  }

  if (auto found = find_outside_counterparts(engine, items, context); !found) {
    return std::unexpected(std::move(found.error()));
  }

  for (PreparedItem& item : items) {
    item.is_private = item.is_private || item.classification == api::Classification::private_;
    if (item.counterpart) {
      context.landed.insert_or_assign(item.id.to_string(),
                                      LandedItem{item.destination, item.counterpart->id});
    }
    if (const auto* task = std::get_if<api::Task>(&item.item)) {
      context.totals.delivers_rewritten +=
          count_delivers_in_copy(task->delivers, item.id.source, context.planned);
    }
  }

  if (settles_by_tokens(request)) {
    for (PreparedItem& item : items) {
      if (reads_unchanged(engine, item, context)) item.unchanged_by_tokens = true;
    }
  }

  for (PreparedItem& item : items) plan_comments(engine, item);

  if (!context.checks_passed) {
    for (const PreparedItem& item : items) {
      if (!item.unchanged_by_tokens) register_private_ids(context, item);
    }
    if (engine.boundary.active) {
      CopyPlacements placements;
      for (const PreparedItem& item : items) placements[item.id.to_string()] = item.destination;
      for (const PreparedItem& item : items) {
        if (item.unchanged_by_tokens) continue;
        const auto* task = std::get_if<api::Task>(&item.item);
        auto checked = check_copied_references(engine, item.id, item.destination, item.dependencies,
                                               task ? task->delivers : std::vector<api::TaskRef>{},
                                               placements, context);
        if (!checked) return std::unexpected(std::move(checked.error()));
      }
    }
    for (const PreparedItem& item : items) {
      if (item.unchanged_by_tokens) continue;
      if (auto checked = check_copied_write(engine, context, item); !checked) {
        return std::unexpected(std::move(checked.error()));
      }
    }
  }

  std::vector<std::optional<api::NativeId>> homes;
  for (PreparedItem& item : items) {
    if (kind_of(item.item) == api::RenderedItemKind::project) {
      homes.emplace_back();
    } else if (group_homes) {
      const auto found = group_homes->find(item.destination);
      homes.push_back(found == group_homes->end() ? std::nullopt : std::optional(found->second));
    } else if (item.unchanged_by_tokens) {
      homes.emplace_back();
    } else {
      auto home = destination_home_project(item, engine, request, context);
      if (!home) return std::unexpected(std::move(home.error()));
      if (home->unresolved) {
        // Counted among the references the copy could not carry; an update
        // keeps the project its counterpart is filed under.
        ++context.totals.references_unresolved;
        item.filing_unsettled = true;
        const ItemRead* read = written_counterpart_read(item);
        if (read && read->item.index() == item.item.index())
          home->id = filed_project_of(read->item);
      }
      homes.push_back(std::move(home->id));
    }
  }

  // A project the item's own source holds no copy of stays where the
  // counterpart is filed under it, whatever the item names (a group's home
  // included): the item could not have been moved out of it there.
  for (std::size_t i = 0; i < items.size(); ++i) {
    PreparedItem& item = items[i];
    if (item.unchanged_by_tokens || kind_of(item.item) == api::RenderedItemKind::project) continue;
    auto kept = project_unheld_at_source(engine, context, item);
    if (!kept) return std::unexpected(std::move(kept.error()));
    if (!*kept) continue;
    item.filing_unsettled = true;
    if (*kept == homes[i]) continue;
    const std::optional<api::NativeId> named = filed_project_of(item.item);
    context.kept_projects.push_back(fmt::format(
        "{} keeps its project {}: {} holds no copy of it for {} to be filed under, so that "
        "item's project ({}) is not carried",
        GlobalId{item.destination, item.counterpart->id}.to_string(),
        GlobalId{item.destination, **kept}.to_string(), item.id.source, item.id.to_string(),
        named ? GlobalId{item.id.source, *named}.to_string() : std::string("none")));
    homes[i] = std::move(*kept);
  }

  if (!group_homes) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      PreparedItem& item = items[i];
      if (!homes[i] || item.unchanged_by_tokens) continue;
      if (!engine.boundary.active && !item.is_private) continue;
      if (auto checked = check_filed_privacy(engine, item, *homes[i]); !checked) {
        return std::unexpected(std::move(checked.error()));
      }
    }
  }

  for (const PreparedItem& item : items) register_private_ids(context, item);

  std::vector<const PreparedItem*> checked_items;
  for (const PreparedItem& item : items) checked_items.push_back(&item);
  if (auto checked = check_every_write(engine, checked_items, homes, context); !checked) {
    return std::unexpected(std::move(checked.error()));
  }

  std::vector<CopyOutcome> outcomes;
  std::set<std::size_t> set_aside;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PreparedItem& item = items[i];
    auto destination = resolve_destination_for_copy(engine, item.destination);
    if (!destination) return std::unexpected(std::move(destination.error()));
    const DestinationForm form = destination_form_of(engine, item, context);
    const bool written_again = !item.unchanged_by_tokens && form.pending();
    if (written_again) set_aside.insert(i);
    show_doing(engine.progress,
               request.dry_run ? "checking " + item.id.to_string() + " against " + item.destination
                               : "writing " + item.id.to_string() + " to " + item.destination);
    auto outcome =
        write_one_copied_item(engine, request, context, item, *destination, form, homes[i]);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    outcomes.push_back(std::move(*outcome));
    step_done(engine.progress);
    // Written, or found to need no write: other writers need not wait for
    // it any longer, unless the reference pass writes it again.
    if (!written_again && item.counterpart && item.counterpart->hold) {
      let_go(*item.counterpart->hold);
    }
  }

  if (!request.dry_run) {
    for (const std::size_t i : set_aside) {
      const std::optional<GlobalId> landed = std::visit(
          [](const auto& action) -> std::optional<GlobalId> {
            using Action = std::decay_t<decltype(action)>;
            if constexpr (std::is_same_v<Action, CopyAction::Created>) {
              return action.destination;
            } else if constexpr (std::is_same_v<Action, CopyAction::Updated> ||
                                 std::is_same_v<Action, CopyAction::Unchanged>) {
              return action.destination;
            } else {
              return std::nullopt;
            }
          },
          outcomes[i].action.value);
      if (!landed) throw std::logic_error("a copy that writes lands every item it planned");
      context.set_aside.push_back(SetAsideItem{items[i], *landed, homes[i]});
    }
  }
  return outcomes;
}

}  // namespace veltrax::core

namespace veltrax::core {

std::expected<void, EngineError> write_set_aside_items(const Engine& engine, CopyContext& context) {
  if (!context.set_aside.empty()) begin_phase(engine.progress, context.set_aside.size());
  for (SetAsideItem& entry : context.set_aside) {
    show_doing(engine.progress, "writing " + entry.item.id.to_string() + " to " +
                                    entry.item.destination + " again, naming the items it names");
    auto destination = resolve_destination_for_copy(engine, entry.item.destination);
    if (!destination) return std::unexpected(std::move(destination.error()));
    const std::shared_ptr<CopyHold> hold =
        entry.item.counterpart ? entry.item.counterpart->hold : nullptr;
    // Let go since the first write: held again, the item is written over
    // what it reads now, which other writers may have added to meanwhile.
    if (hold && !hold->held()) {
      if (auto again = hold_again(*hold); !again) return std::unexpected(std::move(again.error()));
      auto now = read_source_item_for_copy(engine, destination->get(), entry.landed.native,
                                           kind_of(entry.item.item), false);
      if (!now) return std::unexpected(std::move(now.error()));
      if (*now) {
        entry.item.counterpart->read = std::move(**now);
        if (auto noted = note_counterpart_read_again(engine, entry.item); !noted) {
          return std::unexpected(std::move(noted.error()));
        }
      }
    }
    const DestinationForm form = destination_form_of(engine, entry.item, context);
    auto written = write_destination_item(
        engine, entry.item, entry.landed.native, entry.home_project, form.written_delivers(),
        form.written_edges(entry.item), *destination, context.undo);
    if (!written) return std::unexpected(std::move(written.error()));
    if (hold) let_go(*hold);
    step_done(engine.progress);
  }
  return {};
}

}  // namespace veltrax::core
