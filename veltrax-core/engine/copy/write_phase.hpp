// The write phase of a copy: the planned items carried into their
// destinations. It makes the checks that must pass before anything is
// written, decides per item whether a write is needed, writes each item that
// needs one (whole, with its edges and `delivers` in the destination's
// terms, filed under its destination project), keeps its comment copies in
// step, and answers one outcome per planned item, in planning order.
//
// It also fills what the copy's later passes read: the landed-items table,
// the set-aside list (items written while a reference to another item of
// the copy was still pending), the link and delivery lists, the private ids
// and the `delivers_rewritten` total. A dry run makes every read, check and
// decision and writes nothing: no item, comment or cache change, and no
// link, delivery or set-aside entry.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrax-core/engine/copy/deps.hpp"
#include "veltrax-core/engine/copy/prepare.hpp"
#include "veltrax-core/engine/copy/report.hpp"
#include "veltrax-core/engine/error.hpp"
#include "veltrax-core/global_id.hpp"

namespace veltrax::core {

struct Engine;
struct CopyRequest;
struct CopyContext;
struct LandedItem;
struct HomeProject;

// The landed-items table: a source item's qualified id text to where it
// landed.
using LandedItems = std::map<std::string, LandedItem>;

// The outcome of `item` with `action`, its placement carried over.
CopyOutcome outcome_for_item(const PreparedItem& item, CopyAction action);

// How many entries of a task's `delivers` (bare ones naming items of
// `source`) name an item of `planned`.
std::uint64_t count_delivers_in_copy(const std::vector<api::TaskRef>& delivers,
                                     std::string_view source, const CarriedIds& planned);

// Adds a private item's id, and its counterpart's, to the copy's private
// ids, each once.
void register_private_ids(CopyContext& context, const PreparedItem& item);

// The item's edges in `destination`'s terms, in order: an item of the
// destination by its bare id; an item of the copy by where it landed (left
// pending, without a target, while it has not); an item of its own source
// outside the copy whose counterpart there `outside` holds by that
// counterpart's bare id; any other item by its qualified id, bare within the
// item's own source when that is the destination. A target qualified with
// the item's own source is the item its bare id names.
std::vector<DestinationEdge> resolve_project_edges(const PreparedItem& item,
                                                   std::string_view destination,
                                                   const CarriedIds& planned,
                                                   const LandedItems& landed,
                                                   const OutsideCounterparts& outside);

// Looks up, into `context.outside`, the counterpart in its item's
// destination of each item of the item's own source outside the copy that
// an edge of `items` names, once per copy: the destination item its own
// origin names (a copy back), else the one its link names when that one
// names it back. Its source and the destination are each read once per
// item; one that reads no counterpart is none. Not looked up for an item
// settled from change tokens, nor out of a source declared private into one
// that is not, whose edges to it are left out.
std::expected<void, EngineError> find_outside_counterparts(const Engine& engine,
                                                           const std::vector<PreparedItem>& items,
                                                           CopyContext& context);

// `entries` (a task's `delivers`, bare ones naming items of `source`)
// rewritten for `destination`: an item of the copy that landed there under
// an id without a colon by that bare id, one that landed elsewhere by its
// qualified id, one that has not landed pending; any other by its qualified
// id. An entry that reads as no qualified id stays as it is.
std::vector<DestinationDelivers> map_delivers_entries(const std::vector<api::TaskRef>& entries,
                                                      std::string_view source,
                                                      std::string_view destination,
                                                      const CarriedIds& planned,
                                                      const LandedItems& landed);

// `map_delivers_entries` of a task's `delivers`; empty for any other item.
std::vector<DestinationDelivers> destination_delivers(const PreparedItem& item,
                                                      std::string_view destination,
                                                      const CarriedIds& planned,
                                                      const LandedItems& landed);

// The destination project a task or document is filed under: none when it
// is filed under none; the project's counterpart when it lies in the item's
// destination; the home's member project there (created when needed) when
// it lies in another source. A project without a counterpart is no project
// of the destination: none, marked unresolved (its source id is never
// written there). Kept in the context per project and destination.
std::expected<HomeProject, EngineError> destination_home_project(const PreparedItem& item,
                                                                 const Engine& engine,
                                                                 const CopyRequest& request,
                                                                 CopyContext& context);

// Checks every write of `items` as a dry run checks it (`homes` the project
// each is filed under, by position), before the first is sent: a refusal
// leaves nothing to undo, and every refusal is named in one run (one
// source's refusals joined into one failure of it, each on its own line).
std::expected<void, EngineError> check_every_write(
    const Engine& engine, const std::vector<const PreparedItem*>& items,
    const std::vector<std::optional<api::NativeId>>& homes, const CopyContext& context);

// Writes `items` (see above). `group_homes`, from a project batch, gives the
// destination project of each destination name; the batch has then made the
// boundary checks already (`context.checks_passed`). Answers the outcomes, or
// the first failure met (what was written before it stays on the undo log).
std::expected<std::vector<CopyOutcome>, EngineError> write_copied_items(
    std::vector<PreparedItem> items, const Engine& engine, const CopyRequest& request,
    CopyContext& context, const std::optional<std::map<std::string, api::NativeId>>& group_homes);

}  // namespace veltrax::core

namespace veltrax::core {

// Writes each set-aside item once more, now that every item of the copy has
// landed, with its edges and `delivers` in the destination's terms.
std::expected<void, EngineError> write_set_aside_items(const Engine& engine, CopyContext& context);

}  // namespace veltrax::core
