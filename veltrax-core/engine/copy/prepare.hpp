// Preparing one read item for its write: everything the write will need,
// gathered and checked before anything is written. The destination must be
// able to hold what the item carries (documents, a task's priority); an item
// routed to one source must not already have a copy in another source the
// same routes lead to; the image assets its content references are read from
// its source; its comments (for a copy that carries them) and dependency
// edges are kept; and its counterpart at the destination is looked up, unless
// the caller already knows it. Nothing here writes.
//
// The answer, `PreparedItem`, is the planned item every later step of the
// copy reads: the planning (plan.hpp) adds its classification, the write
// phase (write_phase.hpp) its comment plan and private flag.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "veltrax-core/config/routes.hpp"
#include "veltrax-core/engine/copy/lookup.hpp"
#include "veltrax-core/engine/copy/snapshot.hpp"
#include "veltrax-core/engine/error.hpp"
#include "veltrax-core/engine/helpers.hpp"
#include "veltrax-core/global_id.hpp"
#include "veltrax-plugin-api/asset.hpp"
#include "veltrax-plugin-api/comment.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::core {

struct Engine;
struct CopyRequest;

struct PreparedItem {
  // The source item as read for the copy.
  CopiedItem item;
  GlobalId id;
  // The configured source the item is placed in: the copy's destination or
  // one of its routes' targets.
  std::string destination;
  // Where a destination that declares routes placed it; none otherwise.
  std::optional<config::Placement> placed;
  // The item's source is declared private and `destination` is not.
  bool private_into_public = false;
  // The comments as read, kept only for a task of a copy that carries them.
  std::optional<std::vector<api::Comment>> comments;
  // Its edges as its source reads them (none for a document).
  std::vector<api::DependencyEdge> dependencies;
  // One per asset its content references, in first-reference order.
  std::vector<api::AssetPayload> assets;
  Counterpart counterpart;
  // Created under `--recreate`: the destination makes a new item, never
  // taking back one it holds from before (a board's issue on no board,
  // which would come back with every comment the copy then adds again).
  bool fresh = false;
  // Set by the write phase: where the item is filed at the destination rests
  // on a project that has no copy on one side yet. Its copy record then names
  // no source version, so no later copy settles it from change tokens alone
  // and misses the filing a copy of that project makes possible.
  bool filing_unsettled = false;
  // Decided unchanged from change tokens alone: handed in by whoever
  // decided it before the preparation, or set by the write phase.
  bool unchanged_by_tokens = false;
  // How strictly the planning classified it.
  api::Classification classification = api::Classification::public_;
  // Set by the write phase: the comment synchronisation planned for it.
  std::optional<CommentSyncPlan> comment_plan;
  // Set by the write phase: whether it is written as a private item.
  bool is_private = false;
  // The destination stores the status its category maps to, not the name
  // written, so a status name it does not use is no difference to write.
  bool status_by_category = false;
  // What such a destination reads the item's status back as, when it can
  // tell without a request.
  std::optional<api::Status> status_read_back;
  // The name the destination gives the item's status, when it names
  // statuses by words of its own (a Markdown folder); none otherwise.
  std::optional<std::string> status_name;
  // The item's source holds the counterpart's status only as the item's
  // own: its word for that category (a folder's `in progress` for `In
  // Progress`), or the status it reads back for it. No difference to write:
  // the counterpart's name stands.
  bool status_in_source_words = false;
  // Why the planning classified it private though its own classification
  // is not ("the project work:p it is filed under holds the private item
  // work:t"), as a refusal says it; empty otherwise.
  std::string private_by;
};

// How the boundary's refusals name the item: its qualified id, and why it
// is private when its own classification does not say so.
std::string boundary_description(const PreparedItem& item);

// A planned item the write phase wrote without a reference to an item of the
// copy that had not landed yet; the reference pass writes it once more.
struct SetAsideItem {
  // As planned; its counterpart is the one the first write was made against.
  PreparedItem item;
  // Where the first write landed it.
  GlobalId landed;
  // The destination project it was filed under.
  std::optional<api::NativeId> home_project;
};

// Prepares `item` (read as `id`, with `comments` when the read carried any)
// for its write into `placement.destination`. `known` is the counterpart
// the caller already found (its lookup is then skipped); `unchanged_by_tokens`
// is handed back on the answer unchanged. Refusals, in the order checked: a
// destination or source that cannot be resolved; `no-documents`;
// `no-priority`; `misrouted` (an earlier copy confirmed in another source the
// destination routes to); `asset-not-held`; a destination that stores no
// assets; "the read of task {} carried no comments" (a copy with comments
// whose read of a task carried none); a failed dependency read or lookup.
std::expected<PreparedItem, EngineError> prepare_item_for_copy(
    const Engine& engine, const CopyRequest& request, CopiedItem item, const GlobalId& id,
    std::optional<std::vector<api::Comment>> comments, const config::Placement& placement,
    std::optional<Counterpart> known, bool unchanged_by_tokens);

// Sets `status_in_source_words` of `item` from its counterpart as read,
// asking `source`, the item's own source, how it would hold that status.
void note_status_in_source_words(api::TaskSource& source, PreparedItem& item);

}  // namespace veltrax::core
