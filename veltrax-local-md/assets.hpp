// Image assets of tasks and documents, kept as plain files in an asset folder
// beside the item file: tasks/a/b.md keeps its assets in tasks/a/b.assets/.
//
// An asset file is an entry of that folder whose name is valid UTF-8 and
// passes the asset-name rule, and which is a regular file (a symbolic link
// counts when it resolves to a regular file inside the root). Everything else
// in the folder is left alone: never listed, read or removed, so a folder
// holding anything else is never removed either.
//
// These operations take no lock of their own. Writing an asset goes through
// a staging file of its own counter beside it, so a reader sees the old bytes
// or the new ones; an asset whose bytes are unchanged is not rewritten.
// A record here is the path of an item file, as the lookups give it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "veltrax-local-md/files.hpp"
#include "veltrax-plugin-api/asset.hpp"

namespace veltrax::local_md {

// One asset of a record with its bytes.
using AssetBytes = std::pair<api::AssetName, std::string>;

// The assets of one write, in the order sent, every name once.
using CheckedAssets = std::vector<AssetBytes>;

// An asset file found in a folder.
struct AssetFile {
  api::AssetName name;
  std::filesystem::path path;

  friend bool operator==(const AssetFile&, const AssetFile&) = default;
};

// The record's path with its extension replaced by `assets`.
std::filesystem::path asset_folder(const std::filesystem::path& record);

// Passes unless `path` is a symbolic link that cannot be resolved or leads
// outside `root`; a missing path passes.
FileResult<void> guard_inside_root(const std::filesystem::path& root,
                                   const std::filesystem::path& path);

// The asset files of `folder`, sorted by name (bytewise); a missing folder
// has none. A link among them leading outside the root refuses the listing.
FileResult<std::vector<AssetFile>> list_asset_files(const std::filesystem::path& root,
                                                    const std::filesystem::path& folder);

// The `Asset` records of the record's asset folder, each file read and hashed.
FileResult<std::vector<api::Asset>> list_record_assets(const std::filesystem::path& root,
                                                       const std::filesystem::path& record);

// The bytes of one asset; none when the record holds no such asset file.
FileResult<std::optional<std::string>> read_record_asset(const std::filesystem::path& root,
                                                         const std::filesystem::path& record,
                                                         const api::AssetName& name);

// Every asset with its bytes, by name: what a record held before a write.
FileResult<std::vector<AssetBytes>> read_record_assets(const std::filesystem::path& root,
                                                       const std::filesystem::path& record);

// Passes when the record's asset folder can be listed; an item removal asks
// before it removes anything.
FileResult<void> check_asset_folder(const std::filesystem::path& root,
                                    const std::filesystem::path& record);

// Writes what is new or changed of `assets` into the record's asset folder,
// making it when needed, and removes nothing: what a write that brings
// assets does before it writes the record naming them. A failure leaves the
// assets before the failing one written.
FileResult<void> store_record_assets(const std::filesystem::path& root,
                                     const std::filesystem::path& record,
                                     const CheckedAssets& assets);

// Brings the record's asset folder in line with `assets`: writes what is new
// or changed, removes asset files not in the list, and removes the folder
// when that leaves it empty. An empty list empties it. A failure leaves the
// folder part-way: assets before the failing one written, the rest as they
// were.
FileResult<void> write_record_assets(const std::filesystem::path& root,
                                     const std::filesystem::path& record,
                                     const CheckedAssets& assets);

// Writes `assets` into a staging folder beside `record` and renames it, whole,
// to the record's asset folder, unless something is there already: then
// nothing stays written and `taken` is answered. For a record yet to be
// published, so that a crash leaves at most an asset folder no item names.
FileResult<Published> publish_new_asset_folder(const std::filesystem::path& record,
                                               const CheckedAssets& assets);

// Takes back what `publish_new_asset_folder` put in place, for a record that
// could not be published after all.
void withdraw_asset_folder(const std::filesystem::path& record, const CheckedAssets& assets);

// The checked list of a write's payloads, or the `refused` error of the first
// that fails. A payload without bytes reuses the bytes `existing` (the record
// being replaced, when there is one) holds under that name and digest.
FileResult<CheckedAssets> check_write_assets_local_md(
    const std::filesystem::path& root, const std::optional<std::filesystem::path>& existing,
    const std::vector<api::AssetPayload>& payloads);

}  // namespace veltrax::local_md
