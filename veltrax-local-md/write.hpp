// Whole-item writes and deletes of the Markdown folder source.
//
// A write renders the item's file fresh (render.hpp) and either creates a
// new file under a name made from the item's id, or replaces the file of its
// target. Every new text is read back with the source's own readers before
// anything is written, and must give back the content, the dependency edges
// and the stored answers meant; a write that fails a check touches no file
// (though folders a create made stay).
//
// Creates never replace: the first free name among base, base-2, ...,
// base-1000 is published with a rename that fails when the name was taken
// meanwhile, and then the next free one is tried.
//
// A replacement keeps what the caller did not send and the file holds: a
// task's comments section, byte for byte, and a templated project's stored
// answers block. It holds the file's lock from its read of the old file to
// the replacement, and the replacement refuses when another process changed
// the file in between. A replacement sets `depends_on` to exactly the edges
// it is sent, and never writes `url`, YAML comments or the old key order.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "veltrax-local-md/assets.hpp"
#include "veltrax-local-md/files.hpp"
#include "veltrax-local-md/render.hpp"
#include "veltrax-plugin-api/source.hpp"

namespace veltrax::local_md {

class LocalMdSource;

// The most candidates a create tries for one base.
inline constexpr int kMaxNameCandidates = 1000;

// The relative path (without ".md") a new item's file is named from: the id
// cut at "/" and "\", every character outside [A-Za-z0-9_] a "-", pieces
// that are empty or all "-" dropped, the rest joined with "/". Refuses
// (`refused`) an id that leaves no piece.
FileResult<std::string> file_name_base(const api::NativeId& id);

// The contract's task-list check of `delivers` or `delivered_by`, its
// refusal as `refused` "cannot represent the field `{field}`: {reason}".
FileResult<void> check_write_links(const LocalMdSource& source, std::string_view field,
                                   const api::NativeId& task_id,
                                   const std::vector<api::TaskRef>& list);

// Reads `text` as a file of `kind` at `path` and refuses unless it gives
// back `content` (absent counting as empty), the `to` ends of `edges` (tasks
// and projects) and exactly `answers` as its stored answers. A text that
// does not read fails as reading it fails.
FileResult<void> check_read_back(const LocalMdSource& source, ItemKind kind,
                                 const std::filesystem::path& path, std::string_view text,
                                 const std::optional<std::string>& content,
                                 const std::vector<api::DependencyEdge>& edges,
                                 const std::optional<nlohmann::json>& answers);

// Creates the item's file, or replaces the file of `target`, with `answers`
// as its stored answers when given; answers the id written (the target, or
// the name chosen). A create given `new_assets` puts its asset folder in
// place, whole, before the file that names the assets.
FileResult<api::NativeId> write_item_file(const LocalMdSource& source,
                                          const std::optional<api::NativeId>& target,
                                          const std::optional<nlohmann::json>& answers,
                                          const ItemView& item,
                                          const CheckedAssets* new_assets = nullptr);

// The checks `write_item_file` makes before it writes (the rendering, the
// read-back, the new file's folder), with the reads they need, and no
// write; none stores answers.
FileResult<void> check_item_file(const LocalMdSource& source,
                                 const std::optional<api::NativeId>& target, const ItemView& item);

// The same for a task write, its `delivers` and `delivered_by` first.
FileResult<void> check_task_file(const LocalMdSource& source, const api::TaskWrite& write);

// Checks the task's `delivers`, then its `delivered_by`, then writes it.
FileResult<api::NativeId> write_task_file(const LocalMdSource& source, const api::TaskWrite& write,
                                          const std::optional<nlohmann::json>& answers,
                                          const CheckedAssets* new_assets = nullptr);

// The name a create of `kind` offered `offered` would give its file now:
// the first free candidate of the name the id is made into.
FileResult<api::NativeId> offered_id_taken(const LocalMdSource& source, ItemKind kind,
                                           const api::NativeId& offered);

// What a removal does with an asset folder another item's content links
// into: a user's delete keeps it for that item; taking back a write of this
// command's own (whose folder nothing else can know of yet) removes it.
enum class AssetFolderRule { remove, keep_when_linked };

// Empties and removes each asset folder in `folder` (`x.assets`) whose item
// file (`x.md`) is gone, such as a delete cut short between the two leaves:
// one that has stood so for `detail::orphan_asset_margin()` and that no
// other item's content links into. Nothing else is touched; a failure
// leaves the folder for the next sweep. Each folder is looked through at
// most once a command (`detail::forget_swept_folders` at its end).
void sweep_orphan_asset_folders(const std::filesystem::path& root,
                                const std::filesystem::path& folder);

namespace detail {
// How long an asset folder must have stood without its item file before a
// sweep takes it: 10 s. Tests lower it.
std::chrono::seconds& orphan_asset_margin();
// Lets the next write in each folder sweep it again.
void forget_swept_folders();
}  // namespace detail

// Removes the item's file, under its lock, and its asset files. An id with no
// file still has its asset folder emptied, and succeeds.
FileResult<void> delete_item_file(const LocalMdSource& source, ItemKind kind,
                                  const api::NativeId& id,
                                  AssetFolderRule rule = AssetFolderRule::remove);

}  // namespace veltrax::local_md
