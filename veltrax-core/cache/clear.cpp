/*
 * Unlinks, cache by cache, the files that prove to belong to a source's remote. `clear_caches`
 * narrows the configured locations to those asked for and runs `empty_cache` on each in turn,
 * which goes through the task entries, then the board entry, then the staged files beside it.
 * Reasons for a failure travel up as plain text, and only `clear_caches` wraps them in a message
 * naming the source and its folder. The first failure ends the run, so a report comes back only
 * when each chosen cache was emptied.
 */
#include "veltrax-core/cache/clear.hpp"

#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "platform/json_write.hpp"
#include "veltrax-core/cache/file_calls.hpp"
#include "veltrax-core/cache/store.hpp"
#include "veltrax-core/config/paths.hpp"
#include "veltrax-plugin-api/cache_entry.hpp"

namespace veltrax::core::cache {

namespace fs = std::filesystem;

namespace {

using ClearStep = std::expected<void, std::string>;

// A plain removal: a file already gone counts as removed.
ClearStep unlink_cleared(const fs::path& path) {
  if (cache_file_calls().unlinkat(AT_FDCWD, path.c_str(), 0) == 0 || errno == ENOENT) return {};
  return std::unexpected(cache_system_reason(errno));
}

// Both must match: an entry under another schema number stays in place even when its remote is
// ours.
bool belongs_to_remote(std::uint32_t schema, const std::string& remote, const std::string& ours) {
  return schema == api::kCacheSchema && remote == ours;
}

// Calls `visit` with each name in `folder`; a folder that does not exist has
// none.
template <class Visit>
ClearStep for_each_cache_name(const fs::path& folder, Visit visit) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  // A cache that was never written to may have no folder yet, so clearing it succeeds with zero
  // entries.
  if (error == std::errc::no_such_file_or_directory) return {};
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    if (auto step = visit(it->path()); !step) return step;
  }
  // A failed step also ends the loop, so this check is what tells a broken listing from a finished
  // one.
  if (error) return std::unexpected(error.message());
  return {};
}

// Empties one cache; the number of task entries removed.
std::expected<std::uint64_t, std::string> empty_cache(const CacheLocation& location) {
  // The closing dash keeps one remote from matching another that merely starts with it: for remote
  // `ab` the prefix `.staged-ab-` passes over `.staged-abc-1`.
  const std::string staged_prefix = ".staged-" + location.remote + "-";
  const auto remove_staged = [&](const fs::path& path) -> ClearStep {
    if (!path.filename().string().starts_with(staged_prefix)) return {};
    return unlink_cleared(path);
  };

  std::uint64_t entries = 0;
  auto tasks = for_each_cache_name(location.dir / "tasks", [&](const fs::path& path) -> ClearStep {
    const std::string name = path.filename().string();
    // Staged files go by name alone, ahead of the suffix test, so they are removed whatever their
    // ending or content.
    if (name.starts_with(staged_prefix)) return unlink_cleared(path);
    if (!name.ends_with(".json")) return {};
    const auto bytes = read_whole_cache_file(path);
    // A file that cannot be read or parsed cannot be shown to be this remote's, so it is left
    // alone and does not fail the clearing.
    if (!bytes) return {};
    const auto entry = api::read_cache_entry(*bytes);
    if (!entry || !belongs_to_remote(entry->schema, entry->remote, location.remote)) return {};
    if (auto removed = unlink_cleared(path); !removed) return removed;
    // Counts task entries only. A folder with two entries of this remote, one of another and one
    // staged file gives 2, though three files were removed.
    ++entries;
    return {};
  });
  // Stops before the board entry is touched; the entries removed so far stay removed.
  if (!tasks) return std::unexpected(std::move(tasks).error());

  const fs::path board_path = location.dir / "board.json";
  // A board entry that is missing, unreadable or another remote's is passed over; only a failed
  // removal is an error.
  if (const auto bytes = read_whole_cache_file(board_path)) {
    const auto board = api::read_board_entry(*bytes);
    if (board && belongs_to_remote(board->schema, board->remote, location.remote)) {
      if (auto removed = unlink_cleared(board_path); !removed) {
        return std::unexpected(std::move(removed).error());
      }
    }
  }
  // The board entry is staged beside it.
  if (auto staged = for_each_cache_name(location.dir, remove_staged); !staged) {
    return std::unexpected(std::move(staged).error());
  }
  return entries;
}

// Setting cache.enabled helps only a source whose plugin is cached at all
// and that does not set it already.
std::string no_cache_to_clear(const std::string& name, const config::ConfiguredSource& source,
                              const CacheRemotes& remotes) {
  const std::string_view kind = config::plugin_kind_word(source.kind);
  if (!remotes || !remotes(kind, source.config)) {
    return fmt::format(
        "source {} keeps no cache: its plugin is {}, which is never cached; next: name a source "
        "that caches",
        name, kind);
  }
  if (source.cache.enabled) {
    return fmt::format(
        "source {0} keeps no cache: its cache.enabled is set, but no folder for the cache is "
        "known; next: set XDG_CACHE_HOME or HOME, or sources.{0}.cache.dir",
        name);
  }
  return fmt::format(
      "source {0} keeps no cache: it has no remote, or its cache.enabled is not set; next: set "
      "sources.{0}.cache.enabled, or name a source that caches",
      name);
}

}  // namespace

std::expected<CacheCleared, std::string> clear_caches(const config::ValidatedConfig& configuration,
                                                      const CacheRemotes& remotes,
                                                      const std::optional<std::string>& source) {
  auto locations = cache_locations(configuration, remotes);
  if (source) {
    std::erase_if(locations, [&](const auto& located) { return located.first != *source; });
    // An empty list is a failure only when a source was named. With no name and no caching source,
    // the loop below has nothing to do and the report is empty.
    if (locations.empty()) {
      if (const auto configured = configuration.sources.find(*source);
          configured != configuration.sources.end()) {
        return std::unexpected(no_cache_to_clear(*source, configured->second, remotes));
      }
      return std::unexpected(
          fmt::format("no source named {} is configured; next: name a configured source — "
                      "`veltrax config show` lists them",
                      *source));
    }
  }
  CacheCleared report;
  for (const auto& [name, location] : locations) {
    const std::string dir = location.dir.string();
    auto entries = empty_cache(location);
    if (!entries) {
      return std::unexpected(
          fmt::format("the cache of source {} at {} could not be emptied: {}; next: check that "
                      "directory's permissions",
                      name, dir, entries.error()));
    }
    report.cleared.push_back({name, dir, *entries});
  }
  return report;
}

void write_json(platform::JsonWriter& w, const ClearedCache& cleared) {
  w.begin_object();
  w.member("source", cleared.source);
  w.member("dir", cleared.dir);
  w.member("entries", cleared.entries);
  w.end_object();
}

void write_json(platform::JsonWriter& w, const CacheCleared& report) {
  w.begin_object();
  w.member("cleared", report.cleared);
  w.end_object();
}

}  // namespace veltrax::core::cache
