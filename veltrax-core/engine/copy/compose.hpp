// The destination item of one planned item: composed field by field from the
// source item and its counterpart (`compose_destination_item`), compared
// with that counterpart (`needs_write`), and written whole with one write of
// the destination (`write_destination_item`), after the filing and status
// checks and with its undo-log entry. Also here: what that write would
// publish, as the public-write check is shown it (`boundary_surface_of_copy`).
//
// Composition and comparison are pure; only the write reaches a source.
#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "veltrax-core/config/assembly.hpp"
#include "veltrax-core/engine/copy/prepare.hpp"
#include "veltrax-core/engine/copy/record.hpp"
#include "veltrax-core/engine/copy/surface.hpp"
#include "veltrax-core/engine/copy/undo.hpp"
#include "veltrax-core/engine/error.hpp"
#include "veltrax-core/global_id.hpp"
#include "veltrax-plugin-api/asset.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::core {

struct Engine;

// The id a created item is proposed under: for a task whose native id is its
// own project's id, a `/` and a non-empty rest, filed under destination
// project `project`, that project's id, a `/` and the rest; otherwise its
// own native id. Out of a source declared private into one that is not, the
// item's title as a slug stands for its id (or for the rest). The
// destination may answer another.
api::NativeId created_item_id(const PreparedItem& item,
                              const std::optional<api::NativeId>& project);

// The origin the composed item records: a counterpart found by the item's
// own origin keeps its own value.
OriginEntry origin_of_copy(const PreparedItem& item);

// The item the destination will hold: the source item under `id`, filed
// under `project` (tasks and documents), a task delivering `delivers` and
// keeping the counterpart's `delivered_by`, without location, url or times,
// with the destination metadata (no copy record yet) and the stricter of
// the planned classification and the counterpart's. A label the
// counterpart holds by the same name is the counterpart's own; into a
// destination that stores the status its category maps to, the status is
// the counterpart's of the same category, else the one it reads back.
CopiedItem compose_destination_item(const PreparedItem& item, const api::NativeId& id,
                                    const std::optional<api::NativeId>& project,
                                    const OriginEntry& origin,
                                    const std::vector<api::TaskRef>& delivers,
                                    const CopiedItem* counterpart);

// Whether the counterpart, as read, falls short of the composed item: no
// counterpart read; its image assets, when the copy carries some (one that
// carries none leaves the counterpart's upload record as it is); another
// kind; any field a reader sees (never ids, keys, urls, locations, times or
// versions; metadata without the mirrors of fields, a task's also without
// the copy record; an empty content the same as none; `delivers` and
// `delivered_by` compared qualified with `destination`); its dependency
// edges, in any order.
bool needs_write(const PreparedItem& item, const std::optional<api::NativeId>& target,
                 const std::optional<api::NativeId>& project,
                 const std::vector<api::TaskRef>& delivers,
                 const std::vector<api::DependencyEdge>& edges, std::string_view destination);

// The copy record a composed task is written with: the destination's comments
// as the copy leaves them are in it exactly when the copy carries comments.
CopyRecord copy_record_of_item(const PreparedItem& item, const api::Task& composed,
                               const std::vector<api::DependencyEdge>& edges,
                               std::string_view destination);

// The assets of an asset-form write: every upload of the copy in order, one
// the counterpart already records (same name and digest) without its bytes,
// and the recorded uploads unchanged.
api::AssetWrite collect_assets(const std::vector<api::AssetPayload>& uploads,
                               const std::optional<api::AssetUploads>& recorded);

// What a dry run asks where `write_destination_item` would write: the item
// composed as it would be, the same checks before the write, then the
// destination's own checks of that write (`check_item_write`), which fail
// as the write would fail. Nothing is written or logged.
std::expected<void, EngineError> check_destination_item(
    const Engine& engine, const PreparedItem& item, const std::optional<api::NativeId>& target,
    const std::optional<api::NativeId>& project, const std::vector<api::TaskRef>& delivers,
    const std::vector<api::DependencyEdge>& edges, const config::BuiltSource& destination);

// Composes the item (a task with its copy record), runs the filing check and
// (not for a document) the destination's status check, logs an update's
// counterpart as it read before writing, writes the item whole (the asset
// form when the copy carries uploads; never for a project; a document with
// no edges), then logs a create. Answers the native id the destination
// wrote it under.
std::expected<api::NativeId, EngineError> write_destination_item(
    const Engine& engine, const PreparedItem& item, const std::optional<api::NativeId>& target,
    const std::optional<api::NativeId>& project, const std::vector<api::TaskRef>& delivers,
    const std::vector<api::DependencyEdge>& edges, const config::BuiltSource& destination,
    UndoLog& log);

// Everything the item's write would publish in its destination: the
// composed item (filed nowhere, its `delivers` without private references,
// a task with its copy record), the id a created item is proposed under,
// its asset names, the comments it carries with their authors and the
// origins their copies record (`carried_comments_surface`), and the ids its
// edges name that are no private reference there. `written_edges`, when the
// caller knows them all, are the edges the write sends: the copy record's
// digest covers them and the ids they name are shown too. `home`, when the
// caller knows it, is the destination project a created item is filed
// under, whose id a task's id made under its project's id takes.
PublicationSurface boundary_surface_of_copy(
    const PreparedItem& item, const Engine& engine, const std::vector<GlobalId>& private_ids,
    const std::vector<api::DependencyEdge>* written_edges = nullptr,
    const std::optional<api::NativeId>& home = std::nullopt);

}  // namespace veltrax::core
