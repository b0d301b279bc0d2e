#include "veltrax-plugin-api/item_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/process.hpp"
#include "platform/sha256.hpp"

namespace veltrax::api {

namespace {

// The locks this thread holds, by path, with how often each is held.
thread_local std::map<std::string, int, std::less<>> item_locks_held_here;

// Why a lock could not be set up; `path` is what to look at.
struct LockSetupProblem {
  std::string problem;
  std::string path;
};

std::string lock_errno_text(int error) {
  return std::strerror(error);
}

// The folder the lock folders go in and the name of the first one: the
// runtime folder when it is safely this user's, else /tmp.
std::pair<std::string, std::string> lock_base() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    struct stat held {};
    if (::stat(runtime, &held) == 0 && S_ISDIR(held.st_mode) && held.st_uid == ::geteuid() &&
        (held.st_mode & 077) == 0) {
      return {runtime, "veltrax"};
    }
  }
  return {"/tmp", fmt::format("veltrax-{}", ::geteuid())};
}

// Opens (making it first when missing) the folder `name` inside `parent`,
// never through a link, and checks that it is this user's and closed to
// others.
std::expected<int, LockSetupProblem> own_folder(int parent, const std::string& name,
                                                const std::string& path) {
  const bool made = ::mkdirat(parent, name.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) {
    return std::unexpected(LockSetupProblem{
        fmt::format("cannot make the folder {}: {}", path, lock_errno_text(errno)), path});
  }
  platform::OwnedFd fd(
      ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    return std::unexpected(LockSetupProblem{
        fmt::format("cannot open the folder {}: {}", path, lock_errno_text(errno)), path});
  }
  struct stat held {};
  if (::fstat(fd.get(), &held) != 0) {
    return std::unexpected(LockSetupProblem{
        fmt::format("cannot inspect the folder {}: {}", path, lock_errno_text(errno)), path});
  }
  if (held.st_uid != ::geteuid()) {
    return std::unexpected(LockSetupProblem{
        fmt::format("the folder {} belongs to another user (uid {})", path, held.st_uid), path});
  }
  // The creation mask may have taken bits away; give back exactly 0700.
  if (made && ::fchmod(fd.get(), 0700) != 0) {
    return std::unexpected(LockSetupProblem{
        fmt::format("cannot set the mode of the folder {}: {}", path, lock_errno_text(errno)),
        path});
  }
  if (!made && (held.st_mode & 077) != 0) {
    return std::unexpected(
        LockSetupProblem{fmt::format("the folder {} is open to other users (mode {:04o})", path,
                                     held.st_mode & 07777),
                         path});
  }
  return fd.release();
}

// The open lock file of `id`, made 0600 when missing.
std::expected<std::pair<int, std::string>, LockSetupProblem> open_lock_file(
    const ItemLockSpace& space, std::string_view id) {
  const auto [base, top] = lock_base();
  platform::OwnedFd folder(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string path = base;
  if (folder.get() < 0) {
    return std::unexpected(LockSetupProblem{
        fmt::format("cannot open the folder {}: {}", path, lock_errno_text(errno)), path});
  }
  for (const std::string& name : {top, std::string("locks"), space.remote}) {
    path += "/" + name;
    auto next = own_folder(folder.get(), name, path);
    if (!next) return std::unexpected(std::move(next.error()));
    folder = platform::OwnedFd(*next);
  }
  const std::string name = platform::sha256_hex(id) + ".lock";
  path += "/" + name;
  platform::OwnedFd fd(::openat(folder.get(), name.c_str(),
                                O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    return std::unexpected(LockSetupProblem{
        fmt::format("cannot open the lock file {}: {}", path, lock_errno_text(errno)), path});
  }
  struct stat held {};
  if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != ::geteuid()) {
    return std::unexpected(
        LockSetupProblem{fmt::format("the lock file {} is not a file of this user's", path), path});
  }
  return std::pair{fd.release(), std::move(path)};
}

SourceError cannot_lock(const ItemLockSpace& space, std::string_view id,
                        const LockSetupProblem& unsafe) {
  return SourceError::unavailable(fmt::format(
      "cannot lock item {} of source {} before writing it: {}; nothing was written; next: make "
      "sure {} is yours and closed to other users, or set XDG_RUNTIME_DIR to a folder of your "
      "own",
      id, space.source, unsafe.problem, unsafe.path));
}

}  // namespace

ItemLockSpace ItemLockSpace::of(std::string source, std::string_view kind,
                                std::string_view remote) {
  return {std::move(source), platform::sha256_hex(fmt::format("{}\n{}", kind, remote))};
}

std::expected<ItemLock, SourceError> lock_item(const ItemLockSpace& space, std::string_view id,
                                               Clock& clock) {
  auto opened = open_lock_file(space, id);
  if (!opened) return std::unexpected(cannot_lock(space, id, opened.error()));
  platform::OwnedFd fd(opened->first);
  std::string path = std::move(opened->second);
  if (auto nested = item_locks_held_here.find(path); nested != item_locks_held_here.end()) {
    ++nested->second;
    return ItemLock(std::move(path), -1);
  }

  const auto limit = Duration::from_chrono(item_lock_wait_limit);
  const Duration start = clock.elapsed();
  auto pause = std::chrono::milliseconds(2);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      return std::unexpected(cannot_lock(
          space, id,
          LockSetupProblem{fmt::format("cannot lock {}: {}", path, lock_errno_text(errno)), path}));
    }
    const Duration now = clock.elapsed();
    if (now.total_nanoseconds() - start.total_nanoseconds() >= limit.total_nanoseconds()) {
      return std::unexpected(SourceError::unavailable(fmt::format(
          "item {} of source {} is being written by another process on this machine, which still "
          "held its lock {} after {:g} s; nothing was written; next: run the command again",
          id, space.source, path, static_cast<double>(item_lock_wait_limit.count()) / 1000.0)));
    }
    // A file lock has no timed wait: poll, backing off up to 50 ms.
    clock.sleep_for(Duration::from_chrono(pause));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  item_locks_held_here.emplace(path, 1);
  return ItemLock(std::move(path), fd.release());
}

void ItemLock::release() {
  if (key_.empty()) return;
  if (auto held = item_locks_held_here.find(key_);
      held != item_locks_held_here.end() && --held->second == 0) {
    item_locks_held_here.erase(held);
  }
  // Closing the file lets the next writer in.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  key_.clear();
}

ItemLock::ItemLock(ItemLock&& other) noexcept
    : key_(std::exchange(other.key_, {})), fd_(std::exchange(other.fd_, -1)) {}

ItemLock& ItemLock::operator=(ItemLock&& other) noexcept {
  if (this != &other) {
    release();
    key_ = std::exchange(other.key_, {});
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ItemLock::~ItemLock() {
  release();
}

}  // namespace veltrax::api
