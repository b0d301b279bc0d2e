#include "veltrax-core/cache/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/json_text.hpp"
#include "platform/json_write.hpp"
#include "platform/sha256.hpp"
#include "veltrax-core/cache/file_calls.hpp"

namespace veltrax::core::cache {

namespace fs = std::filesystem;

namespace {

// Shared by every cache of the process, so no two staged writes of one
// process share a name.
std::atomic<std::uint64_t> next_staged_number{0};

// Far past any real entry, and a bound on what a file that never ends can
// cost.
constexpr std::size_t kMaxCacheFileBytes = std::size_t{64} << 20;

// Staged names that already exist are skipped, up to this many.
constexpr int kStagedNameTries = 64;

std::unexpected<std::string> store_failure(int error) {
  return std::unexpected(cache_system_reason(error));
}

// Creates `folder` and every missing ancestor, each private to the user; a
// folder that exists is left as it is.
std::expected<void, std::string> create_cache_folders(const fs::path& folder) {
  std::vector<fs::path> missing;
  for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) break;
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  CacheFileCalls& calls = cache_file_calls();
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (calls.mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return store_failure(errno);
  }
  return {};
}

std::expected<void, std::string> write_all_staged(int fd, std::string_view bytes) {
  CacheFileCalls& calls = cache_file_calls();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = calls.write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return store_failure(errno);
    }
    if (wrote == 0) return std::unexpected(std::string("failed to write whole buffer"));
    done += static_cast<std::size_t>(wrote);
  }
  return {};
}

// Opens `path` without following a link and checks that it is still the
// file with the device and inode noted; the descriptor, or the failure's
// error number (0 for a file that was replaced).
struct CheckedOpen {
  int fd = -1;
  int error = 0;
};

CheckedOpen open_same_file(const fs::path& path, int flags, const struct stat& noted) {
  CacheFileCalls& calls = cache_file_calls();
  const int fd = calls.open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return {-1, errno};
  struct stat opened {};
  if (calls.fstat(fd, &opened) != 0) {
    const int error = errno;
    calls.close(fd);
    return {-1, error};
  }
  if (opened.st_dev != noted.st_dev || opened.st_ino != noted.st_ino) {
    calls.close(fd);
    return {-1, 0};
  }
  return {fd, 0};
}

constexpr std::string_view kReplacedWhileEmptied =
    "it was replaced while it was being emptied, so it is not";

std::unexpected<std::string> open_failure(const CheckedOpen& opened) {
  if (opened.error == 0) return std::unexpected(std::string(kReplacedWhileEmptied));
  return store_failure(opened.error);
}

// Cuts the open file to nothing, flushes and closes it.
std::expected<void, std::string> empty_and_close(int fd) {
  CacheFileCalls& calls = cache_file_calls();
  if (calls.ftruncate(fd, 0) != 0 || calls.fsync(fd) != 0) {
    const int error = errno;
    calls.close(fd);
    return store_failure(error);
  }
  if (calls.close(fd) != 0) return store_failure(errno);
  return {};
}

// Empties the regular file noted at `path`, making it writable for its owner
// first when it refuses to be opened for writing.
std::expected<void, std::string> empty_in_place(const fs::path& path, const struct stat& noted) {
  const CheckedOpen writing = open_same_file(path, O_WRONLY, noted);
  if (writing.fd >= 0) return empty_and_close(writing.fd);
  if (writing.error != EACCES) return open_failure(writing);

  CacheFileCalls& calls = cache_file_calls();
  const CheckedOpen reading = open_same_file(path, O_RDONLY, noted);
  if (reading.fd < 0) return open_failure(reading);
  const auto close_reading = [&] { calls.close(reading.fd); };
  struct stat held {};
  if (calls.fstat(reading.fd, &held) != 0 ||
      calls.fchmod(reading.fd, (held.st_mode & 07777) | S_IWUSR) != 0) {
    const int error = errno;
    close_reading();
    return store_failure(error);
  }
  const CheckedOpen reopened = open_same_file(path, O_WRONLY, noted);
  if (reopened.fd < 0) {
    close_reading();
    return open_failure(reopened);
  }
  auto emptied = empty_and_close(reopened.fd);
  close_reading();
  return emptied;
}

std::expected<void, std::string> remove_or_empty(const fs::path& path) {
  CacheFileCalls& calls = cache_file_calls();
  if (calls.unlink(path.c_str()) == 0) return {};
  if (errno == ENOENT || errno == ENOTDIR) return {};
  struct stat noted {};
  if (calls.lstat(path.c_str(), &noted) != 0) return store_failure(errno);
  if (!S_ISREG(noted.st_mode)) {
    return std::unexpected(std::string("it is not a regular file, so it is not emptied"));
  }
  return empty_in_place(path, noted);
}

bool is_schema_one(const nlohmann::json& value) {
  const auto found = value.find("schema");
  return found != value.end() && found->is_number_unsigned() &&
         found->get<std::uint64_t>() == api::kCacheSchema;
}

}  // namespace

fs::path task_entry_path(const SourceCache& cache, const api::NativeId& id) {
  return cache.dir() / "tasks" / (platform::sha256_hex(id) + ".json");
}

fs::path board_entry_path(const SourceCache& cache) {
  return cache.dir() / "board.json";
}

std::optional<std::string> read_whole_cache_file(const fs::path& path) {
  CacheFileCalls& calls = cache_file_calls();
  // Never through a link planted in place of an entry, never blocking on a
  // named pipe or a device, and only a regular file within the bound.
  const int fd = calls.open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (calls.fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uintmax_t>(st.st_size) > kMaxCacheFileBytes) {
    calls.close(fd);
    return std::nullopt;
  }
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const ssize_t got = calls.read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      calls.close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
    if (bytes.size() > kMaxCacheFileBytes) {
      calls.close(fd);
      return std::nullopt;
    }
  }
  calls.close(fd);
  return bytes;
}

std::expected<void, std::string> check_cache_folder(const std::string& source,
                                                    const fs::path& dir) {
  for (const fs::path& folder : {dir, dir / "tasks"}) {
    struct stat st {};
    // A folder yet to be made is made private to the user.
    if (::stat(folder.c_str(), &st) != 0) continue;
    if (st.st_uid != ::geteuid()) {
      return std::unexpected(fmt::format(
          "the cache folder {} belongs to another user (uid {}), who could plant entries it "
          "would serve; next: remove that folder, or set sources.{}.cache.dir to a folder of your "
          "own",
          folder.string(), st.st_uid, source));
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return std::unexpected(fmt::format(
          "the cache folder {} is writable by group or others (mode {:04o}), who could plant "
          "entries it would serve; next: run chmod go-w {}, or set sources.{}.cache.dir to a "
          "folder only you can write",
          folder.string(), st.st_mode & 07777, folder.string(), source));
    }
  }
  return {};
}

std::optional<std::string> read_cache_file(SourceCache& cache, const fs::path& path) {
  if (cache.is_untrusted(path)) return std::nullopt;
  return read_whole_cache_file(path);
}

std::expected<void, std::string> write_staged_file(SourceCache& cache, const fs::path& path,
                                                   std::string_view bytes) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : cache.dir();
  if (auto created = create_cache_folders(folder); !created) return created;

  CacheFileCalls& calls = cache_file_calls();
  fs::path staged;
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < kStagedNameTries; ++tries) {
    staged = folder / fmt::format(".staged-{}-{}-{}", cache.remote(), ::getpid(),
                                  next_staged_number.fetch_add(1));
    // Never through a planted link, and never into a file someone else made.
    fd = calls.open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return store_failure(errno);
  }
  if (fd < 0) return store_failure(EEXIST);

  const auto fail = [&](std::string reason) -> std::expected<void, std::string> {
    calls.close(fd);
    calls.unlink(staged.c_str());
    return std::unexpected(std::move(reason));
  };
  if (auto written = write_all_staged(fd, bytes); !written) return fail(std::move(written).error());
  if (calls.fsync(fd) != 0) return fail(cache_system_reason(errno));
  if (calls.rename(staged.c_str(), path.c_str()) != 0) return fail(cache_system_reason(errno));
  calls.close(fd);
  cache.mark_trusted(path);
  return {};
}

std::expected<void, std::string> remove_cache_file(SourceCache& cache, const fs::path& path) {
  auto removed = remove_or_empty(path);
  // An emptied file reads as absent everywhere; one still holding content
  // must not be served by this process.
  if (!removed) cache.mark_untrusted(path);
  return removed;
}

std::optional<api::Entry> read_task_entry(SourceCache& cache, const api::NativeId& id) {
  const auto bytes = read_cache_file(cache, task_entry_path(cache, id));
  if (!bytes) return std::nullopt;
  auto value = platform::parse_json(*bytes);
  // Only the object form is served: an array-form file is no entry here.
  if (!value || !value->is_object() || !is_schema_one(*value)) return std::nullopt;
  auto entry = api::read_entry_value(std::move(*value));
  if (!entry || entry->remote != cache.remote() || entry->task.id != id) return std::nullopt;
  return std::move(*entry);
}

void write_task_entry(SourceCache& cache, const api::Entry& entry) {
  const fs::path path = task_entry_path(cache, entry.task.id);
  if (!write_staged_file(cache, path, platform::to_compact(entry))) {
    // A failed removal still marks the path untrusted.
    (void)remove_cache_file(cache, path);
  }
}

std::optional<nlohmann::json> read_board_context(SourceCache& cache) {
  const auto bytes = read_cache_file(cache, board_entry_path(cache));
  if (!bytes) return std::nullopt;
  auto board = api::read_board_entry(*bytes);
  if (!board || board->schema != api::kCacheSchema || board->remote != cache.remote()) {
    return std::nullopt;
  }
  return std::move(board->context);
}

void write_board_entry(SourceCache& cache, const nlohmann::json& context) {
  const api::BoardEntry board{api::kCacheSchema, cache.remote(), context};
  const fs::path path = board_entry_path(cache);
  if (!write_staged_file(cache, path, platform::to_compact(board))) {
    (void)remove_cache_file(cache, path);
  }
}

void forget_board(SourceCache& cache) {
  (void)remove_cache_file(cache, board_entry_path(cache));
}

void forget_task(SourceCache& cache, const api::NativeId& id) {
  (void)remove_cache_file(cache, task_entry_path(cache, id));
  auto held = cache.lock_state();
  held->served_entries.erase(id);
  held->remote_versions.erase(id);
}

api::SourceResult<void> drop_task_entry(SourceCache& cache, const api::NativeId& id) {
  const fs::path path = task_entry_path(cache, id);
  auto removed = remove_cache_file(cache, path);
  if (removed) return {};
  return std::unexpected(api::SourceError::config(fmt::format(
      "the cache entry for {} at {} could not be removed, emptied or made writable ({}), so the "
      "write was not sent: once it changed the task, another process pinned to the entry's "
      "version would be served it. Make the cache directory {} writable, then run the command "
      "again",
      id, path.string(), removed.error(), cache.dir().string())));
}

}  // namespace veltrax::core::cache
