#include "veltrax-core/cache/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/json_write.hpp"
#include "platform/sha256.hpp"
#include "platform/staged_files.hpp"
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

// A folder is opened for reading, as a folder, and never through a link at
// its own name.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Why a cache folder was not opened, or may not be used.
struct FolderFailure {
  enum class Kind { missing, unopened, link, other_owner, open_to_others };
  Kind kind = Kind::missing;
  std::string folder;
  int error = 0;  // `unopened`: the system's error number
  uid_t owner = 0;
  mode_t mode = 0;
};

std::unexpected<FolderFailure> folder_failure(FolderFailure::Kind kind, const fs::path& folder,
                                              int error = 0) {
  return std::unexpected(FolderFailure{kind, folder.string(), error, 0, 0});
}

// The failure of a folder's open: a link at its name is told apart from
// the other reasons the system gives.
std::unexpected<FolderFailure> open_failure_of(int folder_fd, const char* name,
                                               const fs::path& folder, int error) {
  if (error == ENOENT) return folder_failure(FolderFailure::Kind::missing, folder);
  struct stat st {};
  // Linux answers a link opened as a folder without following it with
  // ENOTDIR, others with ELOOP.
  if ((error == ELOOP || error == ENOTDIR) &&
      cache_file_calls().fstatat(folder_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    return folder_failure(FolderFailure::Kind::link, folder);
  }
  return folder_failure(FolderFailure::Kind::unopened, folder, error);
}

// What is wrong with the folder: the reason a write or removal answers, and
// the start of the check's message.
std::string folder_failure_problem(const FolderFailure& failure) {
  switch (failure.kind) {
    case FolderFailure::Kind::missing:
      return cache_system_reason(ENOENT);
    case FolderFailure::Kind::unopened:
      return cache_system_reason(failure.error);
    case FolderFailure::Kind::link:
      return fmt::format("the cache folder {} is a symbolic link", failure.folder);
    case FolderFailure::Kind::other_owner:
      return fmt::format("the cache folder {} belongs to another user (uid {})", failure.folder,
                         failure.owner);
    case FolderFailure::Kind::open_to_others:
      return fmt::format("the cache folder {} is writable by group or others (mode {:04o})",
                         failure.folder, failure.mode & 07777);
  }
  return {};
}

// Takes the open folder `fd` when it is a folder of this user's that no one
// else may write; closes it otherwise.
std::expected<int, FolderFailure> checked_folder(int fd, const fs::path& folder) {
  CacheFileCalls& calls = cache_file_calls();
  struct stat st {};
  if (calls.fstat(fd, &st) != 0) {
    const int error = errno;
    calls.close(fd);
    return folder_failure(FolderFailure::Kind::unopened, folder, error);
  }
  FolderFailure failure{FolderFailure::Kind::other_owner, folder.string(), 0, st.st_uid,
                        st.st_mode};
  if (st.st_uid == ::geteuid()) {
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return fd;
    failure.kind = FolderFailure::Kind::open_to_others;
  }
  calls.close(fd);
  return std::unexpected(std::move(failure));
}

// Opens the folder `name` inside the open folder `parent`, making it first
// when `create` and it is missing; a folder made here is given exactly 0700,
// whatever the file-creation mask took away.
std::expected<int, FolderFailure> open_folder_in(int parent, const std::string& name,
                                                 const fs::path& folder, bool create) {
  CacheFileCalls& calls = cache_file_calls();
  bool made = false;
  if (create) {
    made = calls.mkdirat(parent, name.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) {
      return folder_failure(FolderFailure::Kind::unopened, folder, errno);
    }
  }
  const int fd = calls.openat(parent, name.c_str(), kFolderFlags, 0);
  if (fd < 0) return open_failure_of(parent, name.c_str(), folder, errno);
  if (made && calls.fchmod(fd, 0700) != 0) {
    const int error = errno;
    calls.close(fd);
    return folder_failure(FolderFailure::Kind::unopened, folder, error);
  }
  return fd;
}

// Opens the cache folder `dir`; when `create`, it and every missing ancestor
// are made first, each inside the last one opened, private to the user. An
// ancestor that exists is reached by its path, links and all: what makes the
// folder the cache's is the check of the folder itself.
std::expected<int, FolderFailure> open_top_folder(const fs::path& dir, bool create) {
  CacheFileCalls& calls = cache_file_calls();
  fs::path normal = dir.lexically_normal();
  // A separator at the end would have a link there followed.
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  const int fd = calls.openat(AT_FDCWD, normal.c_str(), kFolderFlags, 0);
  if (fd >= 0) return fd;
  if (errno != ENOENT || !create) return open_failure_of(AT_FDCWD, normal.c_str(), dir, errno);

  std::vector<std::string> missing;
  fs::path base = normal;
  int parent = -1;
  for (;;) {
    if (!base.has_filename()) return folder_failure(FolderFailure::Kind::missing, dir);
    missing.push_back(base.filename().string());
    base = base.parent_path();
    parent = calls.openat(AT_FDCWD, base.empty() ? "." : base.c_str(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (parent >= 0) break;
    if (errno != ENOENT) return folder_failure(FolderFailure::Kind::unopened, dir, errno);
  }
  fs::path at = base;
  for (auto name = missing.rbegin(); name != missing.rend(); ++name) {
    at /= *name;
    auto next = open_folder_in(parent, *name, at, true);
    calls.close(parent);
    if (!next) return std::unexpected(std::move(next).error());
    parent = *next;
  }
  return parent;
}

// The descriptor of one of the cache's folders, opened and checked the
// first time it is asked for (made first when `create`) and kept after.
std::expected<int, FolderFailure> cache_folder(SourceCache& cache, CacheFolder which, bool create) {
  auto folders = cache.lock_folders();
  if (folders->top < 0) {
    auto opened = open_top_folder(cache.dir(), create);
    if (!opened) return opened;
    auto checked = checked_folder(*opened, cache.dir());
    if (!checked) return checked;
    folders->top = *checked;
  }
  if (which == CacheFolder::top) return folders->top;
  if (folders->tasks < 0) {
    const fs::path tasks = cache.dir() / "tasks";
    auto opened = open_folder_in(folders->top, "tasks", tasks, create);
    if (!opened) return opened;
    auto checked = checked_folder(*opened, tasks);
    if (!checked) return checked;
    folders->tasks = *checked;
  }
  return folders->tasks;
}

// The writer's process id in a staged name ".staged-{remote}-{pid}-{n}".
std::optional<pid_t> staged_writer(std::string_view name) {
  constexpr std::string_view kPrefix = ".staged-";
  constexpr std::size_t kRemoteDigits = 64;
  const auto digits = [](std::string_view text, std::size_t most) {
    return !text.empty() && text.size() <= most &&
           std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!name.starts_with(kPrefix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  if (name.size() <= kRemoteDigits || name[kRemoteDigits] != '-' ||
      !std::ranges::all_of(name.substr(0, kRemoteDigits), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      })) {
    return std::nullopt;
  }
  name.remove_prefix(kRemoteDigits + 1);
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view pid = name.substr(0, dash);
  if (!digits(pid, 9) || !digits(name.substr(dash + 1), 20)) return std::nullopt;
  return static_cast<pid_t>(std::stol(std::string(pid)));
}

// A write sweeps its folder of the staged files that writers stopped by
// kill -9 left, once per folder in a process: a command is one process,
// and a folder of many entries is read once, not by every write. The path
// is part of the key so that a folder made where a removed one was, with
// its inode, is still swept.
void sweep_once(int folder, const fs::path& path) {
  static std::mutex mutex;
  static std::set<std::tuple<dev_t, ino_t, std::string>> swept;
  struct stat st {};
  if (::fstat(folder, &st) != 0) return;
  {
    const std::lock_guard lock(mutex);
    if (!swept.emplace(st.st_dev, st.st_ino, path.string()).second) return;
  }
  platform::sweep_stale_staged(folder, staged_writer);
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

// Opens `name` in `folder` without following a link and checks that it is
// still the file with the device and inode noted; the descriptor, or the
// failure's error number (0 for a file that was replaced).
struct CheckedOpen {
  int fd = -1;
  int error = 0;
};

CheckedOpen open_same_file(int folder, const char* name, int flags, const struct stat& noted) {
  CacheFileCalls& calls = cache_file_calls();
  const int fd = calls.openat(folder, name, flags | O_NOFOLLOW | O_CLOEXEC, 0);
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

// Empties the regular file noted as `name` in `folder`, making it writable
// for its owner first when it refuses to be opened for writing.
std::expected<void, std::string> empty_in_place(int folder, const char* name,
                                                const struct stat& noted) {
  const CheckedOpen writing = open_same_file(folder, name, O_WRONLY, noted);
  if (writing.fd >= 0) return empty_and_close(writing.fd);
  if (writing.error != EACCES) return open_failure(writing);

  CacheFileCalls& calls = cache_file_calls();
  const CheckedOpen reading = open_same_file(folder, name, O_RDONLY, noted);
  if (reading.fd < 0) return open_failure(reading);
  const auto close_reading = [&] { calls.close(reading.fd); };
  struct stat held {};
  if (calls.fstat(reading.fd, &held) != 0 ||
      calls.fchmod(reading.fd, (held.st_mode & 07777) | S_IWUSR) != 0) {
    const int error = errno;
    close_reading();
    return store_failure(error);
  }
  const CheckedOpen reopened = open_same_file(folder, name, O_WRONLY, noted);
  if (reopened.fd < 0) {
    close_reading();
    return open_failure(reopened);
  }
  auto emptied = empty_and_close(reopened.fd);
  close_reading();
  return emptied;
}

std::expected<void, std::string> remove_or_empty(int folder, const char* name) {
  CacheFileCalls& calls = cache_file_calls();
  if (calls.unlinkat(folder, name, 0) == 0) return {};
  if (errno == ENOENT || errno == ENOTDIR) return {};
  struct stat noted {};
  if (calls.fstatat(folder, name, &noted, AT_SYMLINK_NOFOLLOW) != 0) return store_failure(errno);
  if (!S_ISREG(noted.st_mode)) {
    return std::unexpected(std::string("it is not a regular file, so it is not emptied"));
  }
  return empty_in_place(folder, name, noted);
}

// The whole regular file `name` in `folder`, within the bound.
std::optional<std::string> read_whole_file_in(int folder, const char* name) {
  CacheFileCalls& calls = cache_file_calls();
  // Never through a link planted in place of an entry, never blocking on a
  // named pipe or a device, and only a regular file within the bound.
  const int fd = calls.openat(folder, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0);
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

// Whether the text's first value is an object: only the object form of an
// entry is served.
bool opens_an_object(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\n\r");
  return first != std::string_view::npos && text[first] == '{';
}

}  // namespace

CacheFile task_entry_file(const api::NativeId& id) {
  return {CacheFolder::tasks, platform::sha256_hex(id) + ".json"};
}

CacheFile board_entry_file() {
  return {CacheFolder::top, "board.json"};
}

fs::path cache_file_path(const SourceCache& cache, const CacheFile& file) {
  if (file.folder == CacheFolder::tasks) return cache.dir() / "tasks" / file.name;
  return cache.dir() / file.name;
}

fs::path task_entry_path(const SourceCache& cache, const api::NativeId& id) {
  return cache_file_path(cache, task_entry_file(id));
}

fs::path board_entry_path(const SourceCache& cache) {
  return cache_file_path(cache, board_entry_file());
}

std::optional<std::string> read_whole_cache_file(const fs::path& path) {
  return read_whole_file_in(AT_FDCWD, path.c_str());
}

std::expected<void, std::string> check_cache_folder(const std::string& source, SourceCache& cache) {
  for (const CacheFolder which : {CacheFolder::top, CacheFolder::tasks}) {
    const auto opened = cache_folder(cache, which, false);
    if (opened) continue;
    const FolderFailure& failure = opened.error();
    switch (failure.kind) {
      // Not there yet, or not reachable: nothing is read from it, and it is
      // checked again when a write makes it.
      case FolderFailure::Kind::missing:
      case FolderFailure::Kind::unopened:
        return {};
      case FolderFailure::Kind::link:
        return std::unexpected(
            fmt::format("{}, so the folder it names could change after it was checked; next: set "
                        "sources.{}.cache.dir to the folder the link points to",
                        folder_failure_problem(failure), source));
      case FolderFailure::Kind::other_owner:
        return std::unexpected(fmt::format(
            "{}, who could plant entries it would serve; next: remove that folder, or set "
            "sources.{}.cache.dir to a folder of your own",
            folder_failure_problem(failure), source));
      case FolderFailure::Kind::open_to_others:
        return std::unexpected(fmt::format(
            "{}, who could plant entries it would serve; next: run chmod go-w {}, or set "
            "sources.{}.cache.dir to a folder only you can write",
            folder_failure_problem(failure), failure.folder, source));
    }
  }
  return {};
}

std::optional<std::string> read_cache_file(SourceCache& cache, const CacheFile& file) {
  if (cache.is_untrusted(cache_file_path(cache, file))) return std::nullopt;
  const auto folder = cache_folder(cache, file.folder, false);
  if (!folder) return std::nullopt;
  return read_whole_file_in(*folder, file.name.c_str());
}

std::expected<void, std::string> write_staged_file(SourceCache& cache, const CacheFile& file,
                                                   std::string_view bytes) {
  const auto folder = cache_folder(cache, file.folder, true);
  if (!folder) return std::unexpected(folder_failure_problem(folder.error()));
  sweep_once(*folder, file.folder == CacheFolder::tasks ? cache.dir() / "tasks" : cache.dir());

  CacheFileCalls& calls = cache_file_calls();
  std::string staged;
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < kStagedNameTries; ++tries) {
    staged = fmt::format(".staged-{}-{}-{}", cache.remote(), ::getpid(),
                         next_staged_number.fetch_add(1));
    // Never through a planted link, and never into a file someone else made.
    fd = platform::create_staged(*folder, staged, platform::StagedKind::file, [&] {
      return calls.openat(*folder, staged.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
    if (fd < 0 && errno != EEXIST) return store_failure(errno);
  }
  if (fd < 0) return store_failure(EEXIST);
  // A stop signal removes it until it is renamed or removed.
  const platform::ForgetStaged forget(*folder, staged);

  const auto fail = [&](std::string reason) -> std::expected<void, std::string> {
    calls.close(fd);
    calls.unlinkat(*folder, staged.c_str(), 0);
    return std::unexpected(std::move(reason));
  };
  // Exactly 0600, whatever the file-creation mask took away.
  if (calls.fchmod(fd, 0600) != 0) return fail(cache_system_reason(errno));
  if (auto written = write_all_staged(fd, bytes); !written) return fail(std::move(written).error());
  if (calls.fsync(fd) != 0) return fail(cache_system_reason(errno));
  if (calls.renameat(*folder, staged.c_str(), *folder, file.name.c_str()) != 0) {
    return fail(cache_system_reason(errno));
  }
  calls.close(fd);
  cache.mark_trusted(cache_file_path(cache, file));
  return {};
}

std::expected<void, std::string> remove_cache_file(SourceCache& cache, const CacheFile& file) {
  const auto removed = [&]() -> std::expected<void, std::string> {
    const auto folder = cache_folder(cache, file.folder, false);
    if (folder) return remove_or_empty(*folder, file.name.c_str());
    // No folder, no file; a folder that may not be used is never read.
    if (folder.error().kind == FolderFailure::Kind::missing) return {};
    return std::unexpected(folder_failure_problem(folder.error()));
  }();
  // An emptied file reads as absent everywhere; one still holding content
  // must not be served by this process.
  if (!removed) cache.mark_untrusted(cache_file_path(cache, file));
  return removed;
}

std::optional<api::Entry> read_task_entry(SourceCache& cache, const api::NativeId& id) {
  const auto bytes = read_cache_file(cache, task_entry_file(id));
  // Only the object form is served: an array-form file is no entry here.
  if (!bytes || !opens_an_object(*bytes)) return std::nullopt;
  // Read from the text, so that a member named twice is refused as the
  // reader refuses it, and the entry reads as absent.
  auto entry = api::read_cache_entry(*bytes);
  if (!entry || entry->schema != api::kCacheSchema || entry->remote != cache.remote() ||
      entry->task.id != id) {
    return std::nullopt;
  }
  return std::move(*entry);
}

void write_task_entry(SourceCache& cache, const api::Entry& entry) {
  const CacheFile file = task_entry_file(entry.task.id);
  if (!write_staged_file(cache, file, platform::to_compact(entry))) {
    // A failed removal still marks the path untrusted.
    (void)remove_cache_file(cache, file);
  }
}

std::optional<nlohmann::json> read_board_context(SourceCache& cache) {
  const auto bytes = read_cache_file(cache, board_entry_file());
  if (!bytes) return std::nullopt;
  auto board = api::read_board_entry(*bytes);
  if (!board || board->schema != api::kCacheSchema || board->remote != cache.remote()) {
    return std::nullopt;
  }
  return std::move(board->context);
}

void write_board_entry(SourceCache& cache, const nlohmann::json& context) {
  const api::BoardEntry board{api::kCacheSchema, cache.remote(), context};
  if (!write_staged_file(cache, board_entry_file(), platform::to_compact(board))) {
    (void)remove_cache_file(cache, board_entry_file());
  }
}

void forget_board(SourceCache& cache) {
  (void)remove_cache_file(cache, board_entry_file());
}

void forget_task(SourceCache& cache, const api::NativeId& id) {
  (void)remove_cache_file(cache, task_entry_file(id));
  auto held = cache.lock_state();
  held->served_entries.erase(id);
  held->remote_versions.erase(id);
}

api::SourceResult<void> drop_task_entry(SourceCache& cache, const api::NativeId& id) {
  auto removed = remove_cache_file(cache, task_entry_file(id));
  if (removed) return {};
  return std::unexpected(api::SourceError::config(fmt::format(
      "the cache entry for {} at {} could not be removed, emptied or made writable ({}), so the "
      "write was not sent: once it changed the task, another process pinned to the entry's "
      "version would be served it. Make the cache directory {} writable, then run the command "
      "again",
      id, task_entry_path(cache, id).string(), removed.error(), cache.dir().string())));
}

}  // namespace veltrax::core::cache
