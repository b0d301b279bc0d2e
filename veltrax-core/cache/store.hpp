// The cache store: the files of one source's cache and every operation on
// them. A task entry lives under `tasks/`, named by the SHA-256 of the task
// id; the board entry is `board.json`; both are replaced whole through a
// staged file in the same folder that is flushed and renamed over them.
//
// The files of one remote are shared by every process that configures it and
// nothing is locked: a reader treats anything it cannot fully trust as absent
// (a missing, unparsable, foreign or mismatched file, or a path this process
// failed to remove), and cache upkeep never fails a command. The one
// exception is `drop_task_entry`, whose failure stops the write it guards.
//
// Files the store creates are private to the user whatever the file-creation
// mask: folders 0700, files 0600.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "veltrax-core/cache/source_cache.hpp"
#include "veltrax-plugin-api/cache_entry.hpp"
#include "veltrax-plugin-api/source.hpp"

namespace veltrax::core::cache {

// Which folder of the cache a file lies in: the cache folder itself, or its
// `tasks` folder.
enum class CacheFolder { top, tasks };

// One file of the cache: its folder and its name there.
struct CacheFile {
  CacheFolder folder = CacheFolder::top;
  std::string name;
};

// `tasks/` and the lower-case hexadecimal SHA-256 of `id`, then ".json".
CacheFile task_entry_file(const api::NativeId& id);
// `board.json` in the cache folder.
CacheFile board_entry_file();
// Where the file lies: `dir`, then `tasks` for a task entry, then its name.
// It names the file in messages; the file itself is reached only through
// the folder's descriptor.
std::filesystem::path cache_file_path(const SourceCache& cache, const CacheFile& file);
std::filesystem::path task_entry_path(const SourceCache& cache, const api::NativeId& id);
std::filesystem::path board_entry_path(const SourceCache& cache);

// Opens the cache folder and its `tasks` folder where they exist, never
// through a link, and checks by descriptor that each belongs to this user
// and no one else may write it; the cache keeps what it opened and reaches
// every file inside it. Else what is wrong and what to do, naming the
// folder and the source's setting. A folder yet to be made is opened, and
// checked, when the first file is written into it.
std::expected<void, std::string> check_cache_folder(const std::string& source, SourceCache& cache);

// The whole file at `path`, or nothing when it cannot be read, is a link,
// is not a regular file, or holds more than 64 MiB.
std::optional<std::string> read_whole_cache_file(const std::filesystem::path& path);

// The whole file, as `read_whole_cache_file` reads it; nothing when its
// folder is missing or may not be used, or this process could not remove
// the file earlier.
std::optional<std::string> read_cache_file(SourceCache& cache, const CacheFile& file);

// Replaces the file whole through a staged file beside it, making missing
// folders first; the failure is the system's reason, or what is wrong with
// the folder.
std::expected<void, std::string> write_staged_file(SourceCache& cache, const CacheFile& file,
                                                   std::string_view bytes);

// Removes the file, or, when the folder refuses the removal, empties it in
// place once it is sure the file is still the one it looked at. A path left
// with content is marked untrusted for the process and the reason answered.
std::expected<void, std::string> remove_cache_file(SourceCache& cache, const CacheFile& file);

// The task's entry when it is an object of schema 1 from this cache's remote
// holding this very task; nothing otherwise, and nothing is removed.
std::optional<api::Entry> read_task_entry(SourceCache& cache, const api::NativeId& id);
// Writes the entry under its task's id; a failed write removes the old file
// instead, so no copy older than the source outlives it.
void write_task_entry(SourceCache& cache, const api::Entry& entry);

// The board entry's context, when the entry is of schema 1 and this remote.
std::optional<nlohmann::json> read_board_context(SourceCache& cache);
// As `write_task_entry`, for the board entry.
void write_board_entry(SourceCache& cache, const nlohmann::json& context);

// Removes `board.json`, ignoring a failure.
void forget_board(SourceCache& cache);
// Removes the task's entry file, ignoring a failure, then forgets the entry
// it was served from and the version read from the source in this command.
void forget_task(SourceCache& cache, const api::NativeId& id);
// Removes the task's entry file before a write that would make it stale; a
// failure is the `config` error that stops that write.
api::SourceResult<void> drop_task_entry(SourceCache& cache, const api::NativeId& id);

}  // namespace veltrax::core::cache
