// The reads through which a copy sees a source item, consistent ones: a copy
// never writes a mix of two revisions of one item.
//
// - A task's snapshot is the task together with every comment of it, taken
//   so that the comments belong to the revision read (`snapshot_item`). A
//   task whose change token moves between two pages of its comments has
//   `Moved`; a task without a change token whose comments span pages is
//   walked again (up to twice) until two walks agree, else `Unsettled`.
// - `read_source_item_for_copy` reads one item of a source with its
//   comments (when asked), its dependency edges and its image assets; it
//   takes a task's snapshot up to twice and fails when the task changed
//   under both. The counterpart lookup, the undo and the preparation of an
//   item read through it.
// - `read_task_details_for_copy` reads the details of every planned task
//   ahead, one request per source, into the copy context; each entry serves
//   the first read of its task (`read_named_item_for_copy`) once.
// - `read_named_item_for_copy` and `read_item_by_qualified_id` read the
//   items a copy names by qualified id; a missing one is `no-such-item`.
//
// Everything here only reads. Every source failure becomes the copy's
// source failure naming the source ("... then copy again.").
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "veltrax-core/config/assembly.hpp"
#include "veltrax-core/engine/error.hpp"
#include "veltrax-core/global_id.hpp"
#include "veltrax-plugin-api/asset.hpp"
#include "veltrax-plugin-api/comment.hpp"
#include "veltrax-plugin-api/source.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::core {

struct Engine;
struct CopyRequest;
struct CopyContext;

// ---- Items of any kind ---------------------------------------------------------

// One item a copy reads or writes: a task, a project or a document.
using CopiedItem = std::variant<api::Task, api::Project, api::Document>;

api::RenderedItemKind kind_of(const CopiedItem& item);
const api::NativeId& id_of(const CopiedItem& item);
const std::string& title_of(const CopiedItem& item);
const api::Metadata& metadata_of(const CopiedItem& item);
api::Metadata& metadata_of(CopiedItem& item);
const std::vector<api::Repository>& repositories_of(const CopiedItem& item);

// ---- Task snapshots ----------------------------------------------------------------

// One task as one revision.
struct TaskSnapshot {
  // As the first read of the snapshot answered it.
  api::Task task;
  // Every comment, oldest first by `created_at`; comments of one instant in
  // the order the source answered them.
  std::vector<api::Comment> comments;

  friend bool operator==(const TaskSnapshot&, const TaskSnapshot&) = default;
};

// The task is no longer there.
struct SnapshotGone {
  friend bool operator==(const SnapshotGone&, const SnapshotGone&) = default;
};
// The task changed between two reads of one snapshot.
struct SnapshotMoved {
  friend bool operator==(const SnapshotMoved&, const SnapshotMoved&) = default;
};
// Its comments changed at every re-read allowed.
struct SnapshotUnsettled {
  friend bool operator==(const SnapshotUnsettled&, const SnapshotUnsettled&) = default;
};

using SnapshotOutcome = std::variant<TaskSnapshot, SnapshotGone, SnapshotMoved, SnapshotUnsettled>;

// A walk of a task's comments: every comment in the order read, or gone,
// or moved.
using CommentsWalk = std::variant<std::vector<api::Comment>, SnapshotGone, SnapshotMoved>;

// One detail entry of `id`, read with `get_task_detail_for_copy` and the
// source's page request: found or not found (`task` none); an entry
// holding an error, a count other than one and an entry of another task
// are the source's error.
api::SourceResult<api::TaskDetail> read_detail_for_copy(const config::BuiltSource& source,
                                                        const api::NativeId& id);

// The snapshot of `id` from a found detail of it (`detail.task` holds the
// task), read by `read_detail_for_copy` or ahead of time. Re-reads run only
// for a task without a change token whose comments span pages, with
// `get_task_detail`.
api::SourceResult<SnapshotOutcome> snapshot_item(const config::BuiltSource& source,
                                                 const api::NativeId& id, api::TaskDetail detail);

// Walks `id`'s comments on from `first` (a first page read without a
// cursor), each further page read with `get_task_detail` and compared with
// `t0`: another revision is `Moved`, a task no longer found `Gone`.
api::SourceResult<CommentsWalk> snapshot_comments(const config::BuiltSource& source,
                                                  const api::NativeId& id, const api::Task& t0,
                                                  api::Page<api::Comment> first);

// ---- Reads of one item -----------------------------------------------------------------

// One image asset of a read item.
struct ReadAsset {
  api::AssetName name;
  // As the source, or the uploads record, gives it.
  std::string sha256;
  api::AssetContentType content_type = api::AssetContentType::png;
  // Absent when the uploads record already holds this very content, when
  // the source answered the asset as missing, or when the entry came from
  // the uploads record.
  std::optional<std::string> bytes;

  friend bool operator==(const ReadAsset&, const ReadAsset&) = default;
};

// An item as read for a copy.
struct ItemRead {
  // A task read through a snapshot is the snapshot's task.
  CopiedItem item;
  // The snapshot's comments; absent when not asked for, for an item that is
  // no task, or from a source without native comments.
  std::optional<std::vector<api::Comment>> comments;
  // As the dependency read of a copy answers them.
  std::vector<api::DependencyEdge> dependencies;
  // The item's `veltrax.assets` record, when it holds one.
  std::optional<api::AssetUploads> uploads;
  // Its image assets; absent when none were read (a project, a source
  // without native assets, nothing listed and nothing recorded).
  std::optional<std::vector<ReadAsset>> assets;

  friend bool operator==(const ItemRead&, const ItemRead&) = default;
};

// The asset write that puts the item back with the assets it was read with
// (each without bytes where it read none), the uploads record as read; none
// when no assets were read.
std::optional<api::AssetWrite> asset_write_of(const ItemRead& read);

// Item `id` of `source`, of `kind`, with its comments when `with_comments`
// and the source reads comments natively; none when the source does not
// hold it (also when it was gone by a later read of the snapshot). A
// pending `--expect` version is handed to the source's cache for a task.
// A task that moved under both attempts, or whose comments never settled,
// fails `unavailable` "task {} changed while the copy read it, twice; copy
// again once it has settled", as the copy's source failure.
std::expected<std::optional<ItemRead>, EngineError> read_source_item_for_copy(
    const Engine& engine, const config::BuiltSource& source, const api::NativeId& id,
    api::RenderedItemKind kind, bool with_comments);

// The item's `veltrax.assets` record: none when it holds none; a damaged
// record is a `malformed` error carrying the reader's message.
api::SourceResult<std::optional<api::AssetUploads>> read_assets_record(
    const api::Metadata& metadata);

// ---- Reads of the items a copy names --------------------------------------------

// The details of every task in `ids` (planning order), one
// `get_task_detail_for_copy` per source, into `context.details_ahead`, when
// the copy needs comments. Ids already read ahead, sources that cannot be
// resolved and sources without native comments are passed over; a count
// other than asked gives every id of that source an error entry. Never
// fails.
void read_task_details_for_copy(const Engine& engine, const CopyRequest& request,
                                const std::vector<GlobalId>& ids, CopyContext& context);

// An item named by its qualified id, with its own id: the one it answered
// with, whichever of its names (a key, say) it was named by.
struct NamedItemRead {
  CopiedItem item;
  GlobalId id;
  // Ordered by creation; empty for an item read plainly.
  std::vector<api::Comment> comments;

  friend bool operator==(const NamedItemRead&, const NamedItemRead&) = default;
};

// A task whose comments the copy needs, from a source with native comments,
// is read consistently (its detail read ahead serves the first attempt
// only): one that moved under both attempts, or never settled, is
// `changed-while-copied`; gone or not found is `no-such-item`. Anything else
// is read plainly (`read_item_by_qualified_id`).
std::expected<NamedItemRead, EngineError> read_named_item_for_copy(const Engine& engine,
                                                                   const CopyRequest& request,
                                                                   const GlobalId& id,
                                                                   api::RenderedItemKind kind,
                                                                   CopyContext& context);

// The plain read of one item by its qualified id (comments empty): its
// source must resolve, a document's source must hold documents, and a
// missing item is `no-such-item`.
std::expected<NamedItemRead, EngineError> read_item_by_qualified_id(const Engine& engine,
                                                                    const GlobalId& id,
                                                                    api::RenderedItemKind kind);

}  // namespace veltrax::core
