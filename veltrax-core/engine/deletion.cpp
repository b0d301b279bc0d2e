/*
 * Finds what still refers to a task, project or document, deletes the item through its source, and
 * reports the outcome as JSON. `plan_deletion` reads the item, swaps the id asked for with the one
 * the source answers, and collects holders into a capped `Holders`. The candidate it returns feeds
 * `run_deletion`, where the lock, the cache entries and the delete all go by that answered id.
 * `deletion_unsupported` is a separate question, settled from what the source declares without
 * reading an item. `write_json` and the schema functions describe one report, so a field or word
 * changed in one has to change in the other.
 */
#include "veltrax-core/engine/deletion.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "platform/json_schema/builder.hpp"
#include "veltrax-core/cache/source_cache.hpp"
#include "veltrax-core/cache/store.hpp"
#include "veltrax-core/engine/answered.hpp"
#include "veltrax-core/engine/deps.hpp"
#include "veltrax-core/engine/engine.hpp"
#include "veltrax-core/plan.hpp"
#include "veltrax-core/template/provenance.hpp"
#include "veltrax-plugin-api/source.hpp"

namespace veltrax::core {
namespace {

namespace ee = engine_error;

// The holders a refusal names at most; past them it says there are more.
constexpr std::size_t kHolderLimit = 20;

// Indexed by the numeric value of `HoldKind`, so the order must follow the enum's: `related_to` is
// 3 and gives "related-to". A new enumerator needs its word at the same position here, and in
// `hold_kind_schema` too.
const std::array<std::string_view, 4> kHoldWords = {"depends-on", "delivers", "filed-under",
                                                    "related-to"};

// Ties a plug-in's error to the source it came from; only the source part of `id` is kept.
EngineError failed(const GlobalId& id, api::SourceError error) {
  return ee::SourceFailed{id.source, std::move(error)};
}

// Holders are gathered until one more than the limit is known.
struct Holders {
  // In the order found, never longer than `kHolderLimit`, and without two equal entries.
  std::vector<Holder> found;
  // Set by `add` once the list is full, and directly by the readers below when a source reports a
  // further page.
  bool more = false;

  bool full() const { return found.size() >= kHolderLimit; }
  // With 20 holders stored, a further call stores nothing and only raises `more`, so callers can
  // go on adding without checking the size themselves.
  void add(GlobalId id, HoldKind hold) {
    if (full()) {
      more = true;
      return;
    }
    // Equality covers both id and hold, so a task that depends on the item and also delivers it is
    // listed twice, once for each hold.
    const Holder holder{std::move(id), hold};
    if (std::ranges::find(found, holder) == found.end()) found.push_back(holder);
  }
};

// A reference as a list names it: qualified, or a bare id of `source`.
GlobalId qualified_ref(const api::TaskRef& ref, const std::string& source) {
  // A qualified reference that does not parse as a global id is not dropped: it falls through and
  // its whole text is taken as a native id of `source`.
  if (ref.is_qualified()) {
    if (auto id = GlobalId::from_str(ref.str())) return *id;
  }
  return GlobalId{source, ref.str()};
}

// The items depending on this one, in either kind's graph.
std::expected<void, EngineError> add_dependents(const Engine& engine, const GlobalId& id,
                                                api::ItemKind kind, Holders& holders) {
  DependencyReadArgs args;
  args.id = id;
  args.item_kind = kind;
  args.direction = api::Direction::depended_on_by;
  // One more than can be listed: if 21 different holders come back, the 21st raises `more` even
  // when the read reports no further page.
  args.limit = static_cast<std::uint32_t>(kHolderLimit + 1);
  auto read = dependency_read(engine, args);
  if (!read) return std::unexpected(std::move(read).error());
  // The read can succeed as a whole and still carry errors. The first one fails the plan, because
  // a partial list would pass for a complete one and could make the item look unheld.
  if (!read->errors.empty()) return std::unexpected(failed(id, read->errors.front().error));
  for (const QualifiedEdge& edge : read->items) {
    // The edge points from the holder to the item, so `from` is the holder. Any kind other than
    // `related` counts as a dependency.
    holders.add(edge.from.id, edge.kind == api::DependencyKind::related ? HoldKind::related_to
                                                                        : HoldKind::depends_on);
  }
  // The next page is not fetched; that it exists is enough to say the list is incomplete.
  if (read->next) holders.more = true;
  return {};
}

// The first page of the source's items filed under the project is enough
// to name some; a further page only says there are more.
template <class Item>
void add_filed(const api::Page<Item>& page, const GlobalId& project, Holders& holders) {
  for (const Item& item : page.items) {
    // Checks each item again rather than relying on the query's filter, so an item the source
    // returns without it being filed here is not named as a holder. Native ids suffice, as page
    // and project come from the same source.
    if (item.project != project.native) continue;
    holders.add(GlobalId{project.source, item.id}, HoldKind::filed_under);
  }
  if (page.next) holders.more = true;
}

// Tasks are added before documents, so when the limit cuts the list short it is the documents that
// go unnamed. A failure of either query fails the whole plan.
std::expected<void, EngineError> add_filed_items(api::TaskSource& source, const GlobalId& project,
                                                 Holders& holders) {
  const auto capabilities = source.capabilities();
  // No cursor, so this asks for the first page, at the size derived from the source's
  // capabilities. Both queries share it.
  const api::PageRequest page{std::nullopt, source_page_size(capabilities)};
  api::TaskQuery tasks;
  tasks.project = api::ProjectFilter::is(project.native);
  auto filed = source.query_tasks(tasks, page);
  if (!filed) return std::unexpected(failed(project, std::move(filed).error()));
  add_filed(*filed, project, holders);
  // A source without documents is done here; asking it for them could turn a valid plan into a
  // failure.
  if (capabilities.documents == api::Support::unsupported) return {};
  api::DocumentQuery documents;
  documents.project = api::ProjectFilter::is(project.native);
  auto filed_documents = source.query_documents(documents, page);
  if (!filed_documents) return std::unexpected(failed(project, std::move(filed_documents).error()));
  add_filed(*filed_documents, project, holders);
  return {};
}

// Every cache of the engine that may keep a copy of a task deleted through
// a source of plug-in kind `kind`: each source of that kind's, whatever its
// settings, since sources that read one service differently keep apart
// caches of the same items. A copy forgotten needlessly is only read again.
std::vector<cache::SourceCache*> caches_of_kind(const Engine& engine, std::string_view kind) {
  std::vector<cache::SourceCache*> found;
  for (const ConfiguredSource& entry : engine.sources) {
    const auto* built = std::get_if<config::BuiltSource>(&entry);
    // An entry that holds no `BuiltSource` has no plug-in to compare kinds with, so it is passed
    // over.
    if (built == nullptr) continue;
    const auto cache = engine.caches.find(built->name);
    // A source may have no entry in `caches`; the lookup is tested first so that such a source is
    // skipped.
    if (cache != engine.caches.end() && built->source->kind() == kind) {
      found.push_back(cache->second.get());
    }
  }
  return found;
}

// The item as read, and `id` turned into the item's own name, which the
// holders, the lock and the delete use from here on.
template <class Item>
std::expected<Item, EngineError> held_item(api::SourceResult<std::optional<Item>> read,
                                           api::RenderedItemKind kind, GlobalId& id) {
  // Three outcomes end here: the read failed, the source holds no such item, or the id it answered
  // with was not accepted.
  if (!read) return std::unexpected(failed(id, std::move(read).error()));
  if (!*read) return std::unexpected(no_such_item_error(kind, id.source, id.native));
  auto own = answered_id(id, **read);
  if (!own) return std::unexpected(failed(id, std::move(own).error()));
  // Assigned last, so the errors above still name the id the caller asked for.
  id = std::move(*own);
  return std::move(**read);
}

}  // namespace

std::string_view word(HoldKind kind) {
  // The value is used as an index unchecked, so only declared enumerators may be passed.
  return kHoldWords[static_cast<std::size_t>(kind)];
}

// The first reason that applies is the one given: a project asked of a source that neither writes
// nor holds projects gets "it is not writable". A task is only put to the first two tests. An
// error, as opposed to a reason, means the source itself could not be looked up.
std::expected<std::optional<DeleteUnsupported>, EngineError> deletion_unsupported(
    const Engine& engine, api::RenderedItemKind kind, const GlobalId& id) {
  auto built = built_source_named(engine, id.source);
  if (!built) return std::unexpected(std::move(built).error());
  api::TaskSource& source = *built->get().source;
  const auto unsupported = [&](std::string reason) -> std::optional<DeleteUnsupported> {
    return DeleteUnsupported{id.source, source_kind(*built), std::move(reason)};
  };
  if (source.writes() == api::WriteSupport::unsupported) return unsupported("it is not writable");
  if (!source.deletes_items()) return unsupported("it declares no deletes");
  const auto capabilities = source.capabilities();
  if (kind == api::RenderedItemKind::project &&
      capabilities.projects == api::Support::unsupported) {
    return unsupported("it holds no projects");
  }
  if (kind == api::RenderedItemKind::document &&
      capabilities.documents == api::Support::unsupported) {
    return unsupported("it holds no documents");
  }
  return std::nullopt;
}

std::expected<DeletionCandidate, EngineError> plan_deletion(const Engine& engine,
                                                            api::RenderedItemKind kind,
                                                            const GlobalId& id) {
  auto built = built_source_named(engine, id.source);
  if (!built) return std::unexpected(std::move(built).error());
  api::TaskSource& source = *built->get().source;
  DeletionCandidate candidate{id, kind, {}, {}, false};
  // A reference into the candidate, so when `held_item` rewrites `own` the returned candidate
  // carries the answered id as well. The reads of holders must come after that call.
  GlobalId& own = candidate.id;
  Holders holders;
  switch (kind) {
    case api::RenderedItemKind::task: {
      auto task = held_item(source.get_task(id.native), kind, own);
      if (!task) return std::unexpected(std::move(task).error());
      candidate.title = task->title;
      if (auto added = add_dependents(engine, own, api::ItemKind::task, holders); !added) {
        return std::unexpected(std::move(added).error());
      }
      // The deliverers are on the task just read, so no further query is needed. A bare entry
      // `T-7` on a task of source `work` becomes the id `T-7` in `work`.
      for (const api::TaskRef& by : task->delivered_by) {
        holders.add(qualified_ref(by, own.source), HoldKind::delivers);
      }
      break;
    }
    case api::RenderedItemKind::project: {
      auto project = held_item(source.get_project(id.native), kind, own);
      if (!project) return std::unexpected(std::move(project).error());
      candidate.title = project->title;
      if (auto added = add_dependents(engine, own, api::ItemKind::project, holders); !added) {
        return std::unexpected(std::move(added).error());
      }
      // Comes after the dependents and shares their limit: if 20 dependents are already listed,
      // filed items can only raise `more`.
      if (auto added = add_filed_items(source, own, holders); !added) {
        return std::unexpected(std::move(added).error());
      }
      break;
    }
    case api::RenderedItemKind::document: {
      // Nothing depends on, delivers or is filed under a document.
      auto document = held_item(source.get_document(id.native), kind, own);
      if (!document) return std::unexpected(std::move(document).error());
      candidate.title = document->title;
      break;
    }
  }
  // Moved out only after the switch; a document gets here with an empty list and `more` false.
  candidate.held_by = std::move(holders.found);
  candidate.more_held_by = holders.more;
  return candidate;
}

std::expected<void, EngineError> run_deletion(const Engine& engine,
                                              const DeletionCandidate& candidate,
                                              DeletionReach reach) {
  // Looked up again from the candidate's id, as the plan keeps no handle to the source. `held_by`
  // is not consulted here, so a caller that wants holders to block the delete must stop before
  // this call.
  auto built = built_source_named(engine, candidate.id.source);
  if (!built) return std::unexpected(std::move(built).error());
  api::TaskSource& source = *built->get().source;
  // Held until the delete is answered, so no other writer of the item on
  // this machine falls in between.
  auto hold = source.hold_for_write(candidate.id.native, api::LockWait::up_to_limit);
  // Without the lock nothing has been touched yet: no cache entry is forgotten and no delete is
  // sent.
  if (!hold) return std::unexpected(failed(candidate.id, std::move(hold).error()));
  // A task's entries go before the delete is sent and again once it is
  // answered, so that neither a delete cut short nor a read in between
  // leaves a cached copy standing for an item that is gone.
  const auto caches = candidate.kind == api::RenderedItemKind::task
                          ? caches_of_kind(engine, source_kind(*built))
                          : std::vector<cache::SourceCache*>{};
  for (cache::SourceCache* cache : caches) cache::forget_task(*cache, candidate.id.native);
  auto removed =
      source.remove_item(candidate.kind, candidate.id.native, reach == DeletionReach::whole);
  for (cache::SourceCache* cache : caches) cache::forget_task(*cache, candidate.id.native);
  // Looked at only after the second round of forgetting, so the cached copies go even when the
  // delete reports a failure.
  if (!removed) return std::unexpected(failed(candidate.id, std::move(removed).error()));
  return {};
}

// ---- The report ----------------------------------------------------------------

void write_json(platform::JsonWriter& w, const ItemsDeleted& report) {
  // Every key is written each time, including an empty `held_by` and a false `more_held_by`,
  // because the schema below marks them all as required.
  w.begin_object();
  w.member("dry_run", report.dry_run);
  w.key("items");
  w.begin_array();
  for (const DeletionCandidate& item : report.items) {
    w.begin_object();
    w.member("id", item.id);
    w.member("kind", api::word(item.kind));
    w.member("title", item.title);
    w.key("held_by");
    w.begin_array();
    for (const Holder& holder : item.held_by) {
      w.begin_object();
      w.member("id", holder.id);
      w.member("hold", word(holder.hold));
      w.end_object();
    }
    w.end_array();
    w.member("more_held_by", item.more_held_by);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

namespace js = platform::json_schema;

namespace {

// Has to list the words `api::word` gives for the item kinds, since that call fills the `kind`
// field in `write_json`.
js::TypeDef deleted_kind_schema() {
  return {"DeletedKind", [] {
            return js::words("Which kind of item a delete verb named.")
                .word("task", "A task, named by `task delete`.")
                .word("document", "A document, named by `document delete`.")
                .word("project", "A project, named by `project delete`.");
          }};
}

// Repeats the words of `kHoldWords`, which is what the report prints. The two lists are not linked
// in code, so a word changed in one alone would make reports break their own schema.
js::TypeDef hold_kind_schema() {
  return {"HoldKind", [] {
            return js::words("How another item holds on to the item deleted.")
                .word("depends-on", "The holder depends on it.")
                .word("delivers", "The holder delivers it.")
                .word("filed-under", "The holder is filed under it, the item being a project.")
                .word("related-to", "The holder is related to it by a related edge.");
          }};
}

js::TypeDef holder_schema() {
  return {"Holder", [] {
            return js::record("An item that holds on to the item deleted.")
                .required("id", js::ref(global_id_schema()), "The holder's qualified id.")
                .required("hold", js::ref(hold_kind_schema()), "How it holds on to the item.");
          }};
}

// Mirrors the object `write_json` emits for one candidate, key by key.
js::TypeDef deleted_item_schema() {
  return {"DeletedItem", [] {
            return js::record("One item a delete verb deleted, or would delete.")
                .required("id", js::ref(global_id_schema()), "The item's qualified id.")
                .required("kind", js::ref(deleted_kind_schema()), "Its kind.")
                .required("title", js::text(), "Its title as its source held it.")
                .required("held_by", js::array(js::ref(holder_schema())),
                          "The items of its source holding on to it, which a delete only "
                          "overrides with --force: their references now name an item that is "
                          "gone. Empty for one nothing held.")
                .required("more_held_by", js::boolean(),
                          "More items held on to it than `held_by` lists.");
          }};
}

}  // namespace

// The root of the report's schema; the helper types above are reached from it through `js::ref`,
// which is why they can stay local to the unnamed namespace.
js::TypeDef items_deleted_schema() {
  return {"ItemsDeleted", [] {
            return js::record(
                       "What `task delete`, `project delete` and `document delete` answer with: "
                       "each item named, in the order named.")
                .required("dry_run", js::boolean(),
                          "True for --dry-run: the items would have been deleted, and nothing "
                          "was.")
                .required("items", js::array(js::ref(deleted_item_schema())),
                          "Each item deleted, or with `dry_run` each that would be.");
          }};
}

}  // namespace veltrax::core
