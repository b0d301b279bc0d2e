#include "veltrax-plugin-api/item_lock.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/process.hpp"
#include "platform/sha256.hpp"

namespace veltrax::api {

namespace {

// The locks this thread holds, by path, with how often each is held.
thread_local std::map<std::string, int, std::less<>> item_locks_held_here;

// The turns this process has taken, for the mark each holder leaves.
std::atomic<std::uint64_t> turns_taken{0};

// Why a lock could not be set up, and what to do about it.
struct LockSetupProblem {
  std::string problem;
  std::string next;
};

// The folders from the home down to a space's folder: the first two need
// only be closed to other writers, the rest to everybody else.
constexpr std::array<std::string_view, 4> kLockFolders{".local", "state", "veltrax", "locks"};
constexpr std::size_t kFirstPrivateFolder = 2;

std::string errno_text(int error) {
  return std::strerror(error);
}

std::string open_file_limit_text() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return "its limit on open files";
  }
  return fmt::format("its limit of {} open files", static_cast<std::uint64_t>(limit.rlim_cur));
}

// A failure of `what` ("open the folder", ...) on `path`: a process out of
// descriptors is told so, whatever it was opening.
LockSetupProblem cannot(std::string_view what, const std::string& path, int error) {
  if (error == EMFILE) {
    return {fmt::format("this process has reached {}", open_file_limit_text()),
            "raise that limit (`ulimit -n`, up to what `ulimit -Hn` allows) or write fewer items "
            "in one command, then run it again"};
  }
  if (error == ENFILE) {
    return {"the system has run out of open files",
            "end some programs or write fewer items in one command, then run it again"};
  }
  return {fmt::format("cannot {} {}: {}", what, path, errno_text(error)),
          fmt::format("make sure {} is yours and closed to other users", path)};
}

// The home the lock folders go under: the one a test names, else the
// password database's home of the effective user.
std::expected<std::string, LockSetupProblem> lock_home() {
  const std::string variable(kItemLockHomeVariable);
  if (const char* named = std::getenv(variable.c_str()); named != nullptr && named[0] != '\0') {
    if (named[0] != '/') {
      return std::unexpected(LockSetupProblem{
          fmt::format("{} is \"{}\", which is not an absolute path", variable, named),
          fmt::format("name an absolute folder in {}, or unset it", variable)});
    }
    return std::string(named);
  }
  const uid_t uid = ::geteuid();
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return std::unexpected(LockSetupProblem{
        fmt::format("the password database gives this user (uid {}) no home folder", uid),
        "give the user a home folder of its own"});
  }
  return std::string(found->pw_dir);
}

// Opens the home folder (a link to it is followed, as any program does) and
// checks that no other user can write in it.
std::expected<int, LockSetupProblem> open_home(const std::string& home) {
  platform::OwnedFd fd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(cannot("open the home folder", home, errno));
  struct stat held {};
  if (::fstat(fd.get(), &held) != 0) {
    return std::unexpected(cannot("inspect the home folder", home, errno));
  }
  if (held.st_uid != ::geteuid() && held.st_uid != 0) {
    return std::unexpected(LockSetupProblem{
        fmt::format("the home folder {} belongs to another user (uid {})", home, held.st_uid),
        fmt::format("give {} to this user (uid {})", home, ::geteuid())});
  }
  if ((held.st_mode & 022) != 0) {
    return std::unexpected(LockSetupProblem{
        fmt::format("the home folder {} can be written by other users (mode {:04o})", home,
                    held.st_mode & 07777),
        fmt::format("close it to other writers: chmod go-w {}", home)});
  }
  return fd.release();
}

// Opens (making it first when missing) the folder `name` inside `parent`,
// never through a link, and checks that it is this user's and closed to
// others: to everybody else when `closed`, else to other writers.
std::expected<int, LockSetupProblem> own_folder(int parent, const std::string& name,
                                                const std::string& path, bool closed) {
  const bool made = ::mkdirat(parent, name.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) return std::unexpected(cannot("make the folder", path, errno));
  platform::OwnedFd fd(
      ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    const int error = errno;
    struct stat there {};
    if ((error == ENOTDIR || error == ELOOP) &&
        ::fstatat(parent, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(there.st_mode)) {
        return std::unexpected(LockSetupProblem{
            fmt::format("{} is a symbolic link, and lock folders are never reached through one",
                        path),
            fmt::format("remove the link {}; the folder is then made afresh", path)});
      }
      return std::unexpected(LockSetupProblem{
          fmt::format("{} is not a folder", path),
          fmt::format("move {} out of the way; the folder is then made afresh", path)});
    }
    return std::unexpected(cannot("open the folder", path, error));
  }
  struct stat held {};
  if (::fstat(fd.get(), &held) != 0) {
    return std::unexpected(cannot("inspect the folder", path, errno));
  }
  if (held.st_uid != ::geteuid()) {
    return std::unexpected(LockSetupProblem{
        fmt::format("the folder {} belongs to another user (uid {})", path, held.st_uid),
        fmt::format("remove {}, or give it to this user (uid {})", path, ::geteuid())});
  }
  // The creation mask may have taken bits away; give back exactly 0700.
  if (made && ::fchmod(fd.get(), 0700) != 0) {
    return std::unexpected(cannot("set the mode of the folder", path, errno));
  }
  if (!made && closed && (held.st_mode & 077) != 0) {
    return std::unexpected(
        LockSetupProblem{fmt::format("the folder {} is open to other users (mode {:04o})", path,
                                     held.st_mode & 07777),
                         fmt::format("close it: chmod 700 {}", path)});
  }
  if (!made && !closed && (held.st_mode & 022) != 0) {
    return std::unexpected(
        LockSetupProblem{fmt::format("the folder {} can be written by other users (mode {:04o})",
                                     path, held.st_mode & 07777),
                         fmt::format("close it to other writers: chmod go-w {}", path)});
  }
  return fd.release();
}

// The open lock file of `id`, made 0600 when missing, with its path.
std::expected<std::pair<int, std::string>, LockSetupProblem> open_lock_file(
    const ItemLockSpace& space, std::string_view id) {
  auto home = lock_home();
  if (!home) return std::unexpected(std::move(home.error()));
  auto opened = open_home(*home);
  if (!opened) return std::unexpected(std::move(opened.error()));
  platform::OwnedFd folder(*opened);
  std::string path = *home;
  for (std::size_t i = 0; i <= kLockFolders.size(); ++i) {
    const std::string name(i < kLockFolders.size() ? kLockFolders[i] : space.remote);
    path += "/" + name;
    auto next = own_folder(folder.get(), name, path, i >= kFirstPrivateFolder);
    if (!next) return std::unexpected(std::move(next.error()));
    folder = platform::OwnedFd(*next);
  }
  const std::string name = platform::sha256_hex(id) + ".lock";
  path += "/" + name;
  platform::OwnedFd fd(::openat(folder.get(), name.c_str(),
                                O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    if (errno == ELOOP) {
      return std::unexpected(LockSetupProblem{
          fmt::format("the lock file {} is a symbolic link, and a lock is never taken through one",
                      path),
          fmt::format("remove the link {}; the lock file is then made afresh", path)});
    }
    return std::unexpected(cannot("open the lock file", path, errno));
  }
  struct stat held {};
  if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != ::geteuid()) {
    return std::unexpected(
        LockSetupProblem{fmt::format("the lock file {} is not a file of this user's", path),
                         fmt::format("remove {}; the lock file is then made afresh", path)});
  }
  return std::pair{fd.release(), std::move(path)};
}

SourceError cannot_lock(const ItemLockSpace& space, std::string_view id,
                        const LockSetupProblem& problem) {
  return SourceError::unavailable(
      fmt::format("cannot lock item {} of source {} before writing it: {}; nothing was written; "
                  "next: {}",
                  id, space.source, problem.problem, problem.next));
}

// The mark a holder leaves in the lock file: who took it, and which turn of
// that process it was; the same width every time.
void leave_turn_mark(int fd) {
  const std::string mark =
      fmt::format("{:>10} {:>20}\n", static_cast<long>(::getpid()), ++turns_taken);
  [[maybe_unused]] const ssize_t written = ::pwrite(fd, mark.data(), mark.size(), 0);
}

std::string turn_mark(int fd) {
  std::array<char, 64> buffer{};
  const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), 0);
  return got > 0 ? std::string(buffer.data(), static_cast<std::size_t>(got)) : std::string();
}

}  // namespace

ItemLockSpace ItemLockSpace::of(std::string source, std::string_view kind,
                                std::string_view remote) {
  return {std::move(source), platform::sha256_hex(fmt::format("{}\n{}", kind, remote))};
}

std::optional<std::string> item_lock_folder() {
  auto home = lock_home();
  if (!home) return std::nullopt;
  std::string path = *home;
  for (const std::string_view name : kLockFolders) path += "/" + std::string(name);
  return path;
}

std::expected<ItemLock, SourceError> lock_item(const ItemLockSpace& space, std::string_view id,
                                               Clock& clock) {
  auto held = lock_item(space, id, clock, LockWait::up_to_limit);
  if (!held) return std::unexpected(std::move(held.error()));
  // A waiting take answers a lock or a failure, never none.
  return std::move(**held);
}

std::expected<std::optional<ItemLock>, SourceError> lock_item(const ItemLockSpace& space,
                                                              std::string_view id, Clock& clock,
                                                              LockWait wait) {
  auto opened = open_lock_file(space, id);
  if (!opened) return std::unexpected(cannot_lock(space, id, opened.error()));
  platform::OwnedFd fd(opened->first);
  std::string path = std::move(opened->second);
  if (auto nested = item_locks_held_here.find(path); nested != item_locks_held_here.end()) {
    ++nested->second;
    return ItemLock(std::move(path), -1);
  }

  const auto limit = Duration::from_chrono(item_lock_wait_limit);
  std::optional<Duration> start;
  std::string first_mark;
  auto pause = std::chrono::milliseconds(2);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      return std::unexpected(cannot_lock(
          space, id,
          LockSetupProblem{fmt::format("cannot lock {}: {}", path, errno_text(errno)),
                           fmt::format("make sure {} is yours and closed to other users", path)}));
    }
    if (wait == LockWait::not_at_all) return std::nullopt;
    const Duration now = clock.elapsed();
    if (!start) {
      start = now;
      first_mark = turn_mark(fd.get());
    }
    if (now.total_nanoseconds() - start->total_nanoseconds() >= limit.total_nanoseconds()) {
      const double waited = static_cast<double>(item_lock_wait_limit.count()) / 1000.0;
      // The mark moved: holders came and went, and none left a gap.
      if (turn_mark(fd.get()) != first_mark) {
        return std::unexpected(SourceError::unavailable(fmt::format(
            "item {} of source {} is being written by other processes on this machine, one after "
            "another, and its lock {} was never free in the {:g} s this write waited for it; "
            "nothing was written; next: run the command again once fewer commands write it at "
            "the same time",
            id, space.source, path, waited)));
      }
      return std::unexpected(SourceError::unavailable(fmt::format(
          "item {} of source {} is being written by another process on this machine, which still "
          "held its lock {} after {:g} s; nothing was written; next: run the command again",
          id, space.source, path, waited)));
    }
    // A file lock has no timed wait: poll, backing off up to 50 ms.
    clock.sleep_for(Duration::from_chrono(pause));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  leave_turn_mark(fd.get());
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
