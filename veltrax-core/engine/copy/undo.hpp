// Taking back what a failed copy wrote. A copy that writes records every
// change in its undo log as it makes it (link writes on source items,
// comment writes and item writes at the destination); when the copy fails
// part-way, `undo_copy` reverses them, newest first (links, then comments,
// then items), and answers the failure the command reports: the copy's own
// when everything was taken back, otherwise the "could not be undone"
// failure naming what still holds the copy's writes. The create-from-
// template path undoes its failed write through `undo_copy` as well.
//
// Also here, the single writes the copy makes outside the write of a copied
// item: `write_copies_link`, `put_back_item` and the undo's comment
// put-backs. Each is shown to the write check first, with exactly what it
// stores (`check_side_write`), like every write bound for a source not
// declared private: the link on a public source item names an id chosen at
// the destination, and a put-back publishes again what the copy had
// replaced. Whole-item writes always carry the item's edges (and assets) as
// read: an empty `depends_on` would erase its edges.
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "veltrax-core/config/assembly.hpp"
#include "veltrax-core/engine/copy/snapshot.hpp"
#include "veltrax-core/engine/copy/surface.hpp"
#include "veltrax-core/engine/error.hpp"
#include "veltrax-core/global_id.hpp"
#include "veltrax-plugin-api/asset.hpp"
#include "veltrax-plugin-api/comment.hpp"
#include "veltrax-plugin-api/source.hpp"

namespace veltrax::core {

struct Engine;

// A source item's `veltrax.copies` as the copy is about to write it.
struct LinkChange {
  std::string source;
  api::NativeId id;
  api::RenderedItemKind kind = api::RenderedItemKind::task;
  // What the item held under the key before; none when it held no such key.
  std::optional<nlohmann::json> before;
  // The write was sent and its outcome is unknown (its answer was lost, or
  // the service failed on its side): it may have landed.
  bool outcome_unknown = false;

  friend bool operator==(const LinkChange& a, const LinkChange& b);
};

// A comment copy as it read before the copy changed it.
struct CommentBefore {
  // As read; possibly empty (a copy whose body was only its marker).
  std::string body;
  api::CommentOrigin origin;

  friend bool operator==(const CommentBefore&, const CommentBefore&) = default;
};

// One comment the copy changed on a destination task.
struct CommentChange {
  struct Added {
    api::NativeId comment;
    friend bool operator==(const Added&, const Added&) = default;
  };
  struct Edited {
    api::NativeId comment;
    CommentBefore before;
    friend bool operator==(const Edited&, const Edited&) = default;
  };
  struct Deleted {
    CommentBefore before;
    friend bool operator==(const Deleted&, const Deleted&) = default;
  };

  std::string destination;
  api::NativeId task;
  std::variant<Added, Edited, Deleted> change;

  friend bool operator==(const CommentChange&, const CommentChange&) = default;
};

// An item as it read before the copy wrote over it, with what a whole write
// of it must carry to leave it as it was.
struct ItemBefore {
  CopiedItem item;
  // Its edges as read.
  std::vector<api::DependencyEdge> depends_on;
  // Its image assets as read, when it carried any (tasks and documents).
  std::optional<api::AssetWrite> assets;

  friend bool operator==(const ItemBefore&, const ItemBefore&) = default;
};

// The item's edges and assets as `read` answered them.
ItemBefore item_before(const ItemRead& read);

// One destination item the copy wrote.
struct ItemChange {
  struct Created {
    friend bool operator==(const Created&, const Created&) = default;
  };
  struct Updated {
    ItemBefore before;
    friend bool operator==(const Updated&, const Updated&) = default;
  };

  std::string destination;
  api::NativeId id;
  api::RenderedItemKind kind = api::RenderedItemKind::task;
  std::variant<Created, Updated> change;
  // As for a link: the write's outcome is unknown.
  bool outcome_unknown = false;

  friend bool operator==(const ItemChange&, const ItemChange&) = default;
};

// Image assets a write of the copy uploaded to a destination, as the
// destination named them, whether the write landed or failed after them. No
// service takes an upload back, so they stay whatever the undo does, and the
// failure names them.
struct UploadChange {
  std::string destination;
  // The copied item the images belong to.
  GlobalId item;
  std::vector<std::string> names;

  friend bool operator==(const UploadChange&, const UploadChange&) = default;
};

// Every write of one copy, each list in writing order. Item writes are
// added with `log_item_write`.
// A creation whose answer was lost before it gave back an id: it may have
// landed, and there is no id to take it back by.
struct LostCreation {
  std::string destination;
  api::RenderedItemKind kind = api::RenderedItemKind::task;
  // The item it copied.
  GlobalId item;

  friend bool operator==(const LostCreation&, const LostCreation&) = default;
};

struct UndoLog {
  std::vector<LinkChange> links;
  std::vector<CommentChange> comments;
  std::vector<ItemChange> items;
  std::vector<UploadChange> uploads;
  std::vector<LostCreation> lost;
  // The destination, kind and id of every entry `log_item_write` added to
  // `items`, so that a copy of N items does not look through the log N times.
  std::set<std::tuple<std::string, api::RenderedItemKind, api::NativeId>> logged;

  bool empty() const {
    return links.empty() && comments.empty() && items.empty() && uploads.empty() && lost.empty();
  }

  friend bool operator==(const UndoLog& a, const UndoLog& b) {
    return a.links == b.links && a.comments == b.comments && a.items == b.items &&
           a.uploads == b.uploads && a.lost == b.lost;
  }
};

// Appends `change` unless the log already holds an item write of the same
// destination, kind and id: the first entry is the one the undo replays (a
// created item stays created; an updated one keeps its state before the
// copy first wrote it).
void log_item_write(UndoLog& log, ItemChange change);

// The write check of a write the copy makes besides the write of a copied
// item, to an item `source` already holds: `surfaces` is exactly what the
// write stores, `description` names it in a refusal. It passes at once for
// a source declared private or while the boundary is inactive; otherwise
// the check decides, and its refusal (`BoundaryRefused`,
// `BoundaryUnavailable`) means nothing may be written.
std::expected<void, EngineError> check_side_write(const Engine& engine, std::string_view source,
                                                  std::string description,
                                                  PublicationSurface surfaces);

// What a whole write of `before` stores: the item's surface, the ids its
// edges name and its assets' names.
PublicationSurface stored_item_surface(const ItemBefore& before);

// "the copy link of md:t1".
std::string copy_link_description(const GlobalId& item);

// Sets `veltrax.copies` of item `id` to `value` with the narrow metadata
// write of `kind`, once the check passed that entry; true when the source
// answered the item (it wrote), false when it answered none. Never removes
// the key. A source's error is `CopySourceFailed` of `source`; any other
// failure is the check's, and nothing was sent.
std::expected<bool, EngineError> write_copies_link(const Engine& engine,
                                                   const config::BuiltSource& source,
                                                   api::RenderedItemKind kind,
                                                   const api::NativeId& id,
                                                   const nlohmann::json& value);

// Writes item `id` back whole as `before` holds it, with its edges, through
// the write of its kind (the asset form when it carried assets; a project
// has none), once the check passed the whole item (`description` names it).
// An update of `id`, never a create. Failures as for `write_copies_link`.
std::expected<void, EngineError> put_back_item(const Engine& engine,
                                               const config::BuiltSource& destination,
                                               const api::NativeId& id, const ItemBefore& before,
                                               std::string description);

// Reverses `log` and answers the error the command reports: `failure`
// itself when every step succeeded (or there was nothing to undo);
// otherwise `RollbackFailed` carrying `failure`, the first step's error and
// the qualified id of the item each failed step concerned, in failing
// order. A failed step does not stop the others. An engine error of a step
// that is no source failure (a source no longer configured, a destination
// that could not be built) counts as an `unavailable` error with its full
// text.
EngineError undo_copy(EngineError failure, const UndoLog& log, const Engine& engine);

}  // namespace veltrax::core
