// Deleting items: `task delete`, `project delete` and `document delete`.
//
// A deletion runs in two steps so that nothing is deleted before every
// item named has been read and checked: `plan_deletion` reads one item and
// what holds on to it (another item depending on it, delivering it or filed
// under it), and `run_deletion` takes the item's lock and deletes it.
// Whether the user confirmed, and whether holders are overridden, is the
// caller's to decide between the two. A deletion publishes nothing, so it
// passes no public-boundary check.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/json_schema/fwd.hpp"
#include "platform/json_write.hpp"
#include "veltrax-core/engine/error.hpp"
#include "veltrax-core/global_id.hpp"
#include "veltrax-plugin-api/id.hpp"

namespace veltrax::core {

struct Engine;

// How another item holds on to the one being deleted: a blocking edge from
// it, a related edge from it, its delivery list, or its project.
enum class HoldKind { depends_on, delivers, filed_under, related_to };
std::string_view word(HoldKind kind);

struct Holder {
  GlobalId id;
  HoldKind hold = HoldKind::depends_on;
  friend bool operator==(const Holder&, const Holder&) = default;
};

// How far the source would reach for the item: a board item is taken off
// its board, and with `whole` its issue is deleted too.
enum class DeletionReach { item, whole };

// One item about to be deleted, as its source holds it now.
struct DeletionCandidate {
  GlobalId id;
  api::RenderedItemKind kind = api::RenderedItemKind::task;
  std::string title;
  // What holds on to it, in the order found: edges, then deliverers, then
  // filed items.
  std::vector<Holder> held_by;
  // The holders were more than the ones listed.
  bool more_held_by = false;
  friend bool operator==(const DeletionCandidate&, const DeletionCandidate&) = default;
};

// Why a source cannot delete an item of `kind`: it is not written at all,
// it declares no deletes (a plug-in that does not), or it holds no such
// kind. None when it can.
struct DeleteUnsupported {
  std::string source;
  std::string plugin;
  std::string reason;
};
std::expected<std::optional<DeleteUnsupported>, EngineError> deletion_unsupported(
    const Engine& engine, api::RenderedItemKind kind, const GlobalId& id);

// Reads the item and what holds on to it in its own source. `NoSuchItem`
// when the source does not hold it; a failed read is the source's failure.
std::expected<DeletionCandidate, EngineError> plan_deletion(const Engine& engine,
                                                            api::RenderedItemKind kind,
                                                            const GlobalId& id);

// Takes the item's lock, then deletes it. A task's entry goes from the cache
// of every source of the same plug-in kind, whichever source it was deleted
// through, so that no cached read serves it afterwards.
std::expected<void, EngineError> run_deletion(const Engine& engine,
                                              const DeletionCandidate& candidate,
                                              DeletionReach reach);

// What the delete verbs answer: each item deleted (or, with `dry_run`,
// each that would be), in the order named.
struct ItemsDeleted {
  bool dry_run = false;
  std::vector<DeletionCandidate> items;
  friend bool operator==(const ItemsDeleted&, const ItemsDeleted&) = default;
};

void write_json(platform::JsonWriter& w, const ItemsDeleted& report);
platform::json_schema::TypeDef items_deleted_schema();

}  // namespace veltrax::core
