#include "veltrax-plugin-api/item_lock.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/process.hpp"
#include "platform/sha256.hpp"
#include "platform/url.hpp"
#include "veltrax-plugin-api/test_hooks.hpp"

namespace veltrax::api {

namespace {

// A lock this thread holds: how often, and the turns of its outer hold.
struct HeldHere {
  int count = 0;
  std::string turn_before;
  std::string turn;
};

// The locks this thread holds, by path.
thread_local std::map<std::string, HeldHere, std::less<>> item_locks_held_here;

// Why a lock could not be set up, and what to do about it.
struct LockSetupProblem {
  std::string problem;
  std::string next;
};

// Where this user's lock folders go: the folders made one inside the
// other below `top`, from `first_private` on closed to everybody else (the
// ones before only to other writers).
struct LockPlace {
  std::string top;
  bool shared = false;  // `top` is `/tmp`, not this user's home
  std::vector<std::string> folders;
  std::size_t first_private = 0;
};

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

LockSetupProblem belongs_to_another_user(std::string_view what, const std::string& path,
                                         uid_t owner) {
  return {fmt::format("the {} {} belongs to another user (uid {})", what, path, owner),
          fmt::format("remove {}, or give it to this user (uid {})", path, ::geteuid())};
}

// A refused open of `name` in `parent`: when another user owns what is
// there, that is what is said, as when it could be opened.
LockSetupProblem refused_open(int parent, const std::string& name, std::string_view what,
                              const std::string& path, int error) {
  struct stat there {};
  if ((error == EACCES || error == EPERM) &&
      ::fstatat(parent, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
      there.st_uid != ::geteuid()) {
    return belongs_to_another_user(what, path, there.st_uid);
  }
  return cannot(fmt::format("open the {}", what), path, error);
}

// The folder `name` (at `path`) could not be made in `parent`.
LockSetupProblem refused_folder(int parent, const std::string& name, const std::string& path,
                                int error) {
  struct stat there {};
  if (::fstatat(parent, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
    return refused_open(parent, name, "folder", path, error);
  }
  if (error == EACCES || error == EPERM) {
    return {fmt::format("cannot make the folder {}: {}", path, errno_text(error)),
            fmt::format("make {} writable by this user (uid {})", path.substr(0, path.rfind('/')),
                        ::geteuid())};
  }
  return cannot("make the folder", path, error);
}

// A variable that stands in for what the system says, read only by a
// program built with its tests.
std::optional<std::string> test_stand_in([[maybe_unused]] std::string_view name) {
#if VELTRAX_TEST_HOOKS
  const std::string variable(name);
  if (const char* value = std::getenv(variable.c_str()); value != nullptr && value[0] != '\0') {
    return std::string(value);
  }
#endif
  return std::nullopt;
}

// The home the password database gives the effective user; none when it
// gives no entry or no absolute folder.
std::expected<std::optional<std::string>, LockSetupProblem> look_up_home() {
  const uid_t uid = ::geteuid();
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int error = 0;
  while ((error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  // These say the user has no entry, as the manual allows.
  if (error != 0 && error != ENOENT && error != ESRCH && error != EBADF && error != EPERM) {
    return std::unexpected(LockSetupProblem{
        fmt::format("the password database could not be read for this user (uid {}): {}", uid,
                    errno_text(error)),
        "run the command again once the password database answers"});
  }
  if (error != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

// The same, asked once per process (every read of a cached task asks), or
// what stands in for it.
std::expected<std::optional<std::string>, LockSetupProblem> database_home() {
  if (auto stand_in = test_stand_in(kItemLockHomeVariable)) {
    if (*stand_in == "none") return std::nullopt;
    if (!stand_in->starts_with('/')) {
      return std::unexpected(
          LockSetupProblem{fmt::format("{} is \"{}\", which is neither an absolute folder nor none",
                                       kItemLockHomeVariable, *stand_in),
                           fmt::format("name an absolute folder or none in {}, or unset it",
                                       kItemLockHomeVariable)});
    }
    return stand_in;
  }
  using Answer = std::expected<std::optional<std::string>, LockSetupProblem>;
  static std::mutex asked_mutex;
  static std::optional<std::pair<uid_t, Answer>> asked;
  const std::lock_guard lock(asked_mutex);
  if (!asked || asked->first != ::geteuid()) asked.emplace(::geteuid(), look_up_home());
  return asked->second;
}

LockPlace shared_place() {
  return {test_stand_in(kItemLockTmpVariable).value_or("/tmp"),
          true,
          {fmt::format("veltrax-{}", ::geteuid()), "locks"},
          0};
}

// The home when it is a folder of this user's, else `/tmp`.
std::expected<LockPlace, LockSetupProblem> lock_place() {
  auto home = database_home();
  if (!home) return std::unexpected(std::move(home.error()));
  if (!*home) return shared_place();
  struct stat held {};
  if (::stat((*home)->c_str(), &held) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return shared_place();
    return std::unexpected(cannot("inspect the home folder", **home, errno));
  }
  if (!S_ISDIR(held.st_mode) || held.st_uid != ::geteuid()) return shared_place();
  return LockPlace{std::move(**home), false, {".local", "state", "veltrax", "locks"}, 2};
}

// Opens the folder the place starts in (a link to it is followed, as any
// program does) and checks that no other user can make or swap what this
// one makes in it: a home must be this user's and closed to other
// writers; `/tmp` root's or this user's, and sticky when others may write.
std::expected<int, LockSetupProblem> open_top(const LockPlace& place) {
  const std::string_view what = place.shared ? "shared folder" : "home folder";
  platform::OwnedFd fd(::open(place.top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) {
    return std::unexpected(cannot(fmt::format("open the {}", what), place.top, errno));
  }
  struct stat held {};
  if (::fstat(fd.get(), &held) != 0) {
    return std::unexpected(cannot(fmt::format("inspect the {}", what), place.top, errno));
  }
  if (held.st_uid != ::geteuid() && !(place.shared && held.st_uid == 0)) {
    return std::unexpected(belongs_to_another_user(what, place.top, held.st_uid));
  }
  if ((held.st_mode & 022) != 0 && !(place.shared && (held.st_mode & S_ISVTX) != 0)) {
    return std::unexpected(LockSetupProblem{
        fmt::format("the {} {} can be written by other users (mode {:04o}){}", what, place.top,
                    held.st_mode & 07777, place.shared ? " and is not sticky" : ""),
        place.shared
            ? fmt::format("make it sticky (chmod +t {}) or close it to other writers", place.top)
            : fmt::format("close it to other writers: chmod go-w {}", place.top)});
  }
  return fd.release();
}

// Opens the folder `name` inside `parent` (making it first when missing and
// `make`), never through a link, and checks that it is this user's and
// closed to others: to everybody else when `closed`, else to other
// writers. Not made and missing: none.
std::expected<std::optional<int>, LockSetupProblem> own_folder(int parent, const std::string& name,
                                                               const std::string& path, bool closed,
                                                               bool make) {
  const bool made = make && ::mkdirat(parent, name.c_str(), 0700) == 0;
  if (make && !made && errno != EEXIST) {
    return std::unexpected(refused_folder(parent, name, path, errno));
  }
  platform::OwnedFd fd(
      ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    const int error = errno;
    if (!make && error == ENOENT) return std::nullopt;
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
    return std::unexpected(refused_open(parent, name, "folder", path, error));
  }
  struct stat held {};
  if (::fstat(fd.get(), &held) != 0) {
    return std::unexpected(cannot("inspect the folder", path, errno));
  }
  if (held.st_uid != ::geteuid()) {
    return std::unexpected(belongs_to_another_user("folder", path, held.st_uid));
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

// A folder open with its path.
struct OpenFolder {
  platform::OwnedFd fd;
  std::string path;
};

// The folder of `space`'s lock files, made as needed when `make`; none when
// not `make` and a folder on the way is missing.
std::expected<std::optional<OpenFolder>, LockSetupProblem> space_folder(const ItemLockSpace& space,
                                                                        bool make) {
  auto place = lock_place();
  if (!place) return std::unexpected(std::move(place.error()));
  auto opened = open_top(*place);
  if (!opened) return std::unexpected(std::move(opened.error()));
  OpenFolder folder{platform::OwnedFd(*opened), place->top};
  place->folders.push_back(space.remote);
  for (std::size_t i = 0; i < place->folders.size(); ++i) {
    const std::string& name = place->folders[i];
    folder.path += "/" + name;
    auto next = own_folder(folder.fd.get(), name, folder.path, i >= place->first_private, make);
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) return std::nullopt;
    folder.fd = platform::OwnedFd(**next);
  }
  return folder;
}

// Checks that an open lock file is a file of this user's.
std::optional<LockSetupProblem> foreign_lock_file(int fd, const std::string& path) {
  struct stat held {};
  if (::fstat(fd, &held) != 0) return cannot("inspect the lock file", path, errno);
  if (held.st_uid != ::geteuid()) return belongs_to_another_user("lock file", path, held.st_uid);
  if (!S_ISREG(held.st_mode)) {
    return LockSetupProblem{fmt::format("the lock file {} is not a regular file", path),
                            fmt::format("remove {}; the lock file is then made afresh", path)};
  }
  return std::nullopt;
}

// The open lock file of `id`, made 0600 when missing, with its path.
std::expected<std::pair<int, std::string>, LockSetupProblem> open_lock_file(
    const ItemLockSpace& space, std::string_view id) {
  auto folder = space_folder(space, true);
  if (!folder) return std::unexpected(std::move(folder.error()));
  const std::string name = platform::sha256_hex(id) + ".lock";
  std::string path = (*folder)->path + "/" + name;
  const int parent = (*folder)->fd.get();
  platform::OwnedFd fd(
      ::openat(parent, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    if (errno == ELOOP) {
      return std::unexpected(LockSetupProblem{
          fmt::format("the lock file {} is a symbolic link, and a lock is never taken through one",
                      path),
          fmt::format("remove the link {}; the lock file is then made afresh", path)});
    }
    return std::unexpected(refused_open(parent, name, "lock file", path, errno));
  }
  if (auto foreign = foreign_lock_file(fd.get(), path)) return std::unexpected(std::move(*foreign));
  return std::pair{fd.release(), std::move(path)};
}

SourceError cannot_lock(const ItemLockSpace& space, std::string_view id,
                        const LockSetupProblem& problem) {
  return SourceError::unavailable_here(
      fmt::format("cannot lock item {} of source {} before writing it: {}; nothing was written; "
                  "next: {}",
                  id, space.source, problem.problem, problem.next));
}

// The count a lock file keeps of its item's turns: which run of counting
// (a random number drawn when a file holds no count, so that a file made
// afresh never repeats an old turn) and how many turns it has counted. The
// same width every time.
struct TurnCount {
  std::uint64_t run = 0;
  std::uint64_t turns = 0;
};

constexpr std::size_t kTurnCountWidth = 16 + 1 + 20 + 1;

std::string raw_turn_count(int fd) {
  std::array<char, kTurnCountWidth> buffer{};
  const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), 0);
  return got > 0 ? std::string(buffer.data(), static_cast<std::size_t>(got)) : std::string();
}

std::optional<TurnCount> turn_count(std::string_view raw) {
  if (raw.size() != kTurnCountWidth || raw[16] != ' ' || raw.back() != '\n') return std::nullopt;
  TurnCount count;
  const auto run = std::from_chars(raw.data(), raw.data() + 16, count.run, 16);
  std::string_view turns = raw.substr(17, 20);
  turns.remove_prefix(std::min(turns.find_first_not_of(' '), turns.size()));
  const auto counted = std::from_chars(turns.data(), turns.data() + turns.size(), count.turns);
  if (run.ptr != raw.data() + 16 || turns.empty() || counted.ptr != turns.data() + turns.size()) {
    return std::nullopt;
  }
  return count;
}

std::string turn_text(const std::optional<TurnCount>& count) {
  return count ? fmt::format("{:016x}-{}", count->run, count->turns) : "0";
}

// Counts the turn this holder takes; gives the turns before and now.
std::pair<std::string, std::string> take_turn(int fd) {
  const std::optional<TurnCount> before = turn_count(raw_turn_count(fd));
  TurnCount now;
  if (before) {
    now = {before->run, before->turns + 1};
  } else {
    std::random_device random;
    now = {(std::uint64_t{random()} << 32) | random(), 1};
  }
  const std::string text = fmt::format("{:016x} {:>20}\n", now.run, now.turns);
  [[maybe_unused]] const ssize_t written = ::pwrite(fd, text.data(), text.size(), 0);
  return {turn_text(before), turn_text(now)};
}

}  // namespace

ItemLockSpace ItemLockSpace::of(std::string source, std::string_view kind,
                                std::string_view remote) {
  return {std::move(source), platform::sha256_hex(fmt::format("{}\n{}", kind, remote))};
}

std::string endpoint_lock_remote(const platform::Url& endpoint) {
  const std::optional<std::uint16_t> port = endpoint.effective_port();
  const std::string port_text = port ? std::to_string(*port) : std::string();
  if (endpoint.is_loopback_ip_literal() || endpoint.host() == "localhost") {
    return "loopback:" + port_text;
  }
  return endpoint.host() + ":" + port_text;
}

std::optional<std::string> item_lock_folder() {
  auto place = lock_place();
  if (!place) return std::nullopt;
  std::string path = place->top;
  for (const std::string& name : place->folders) path += "/" + name;
  return path;
}

std::optional<std::string> item_turn(const ItemLockSpace& space, std::string_view id) {
  auto folder = space_folder(space, false);
  if (!folder) return std::nullopt;
  // No folder, no file: no writer has taken a turn yet.
  if (!*folder) return turn_text(std::nullopt);
  const std::string name = platform::sha256_hex(id) + ".lock";
  const std::string path = (*folder)->path + "/" + name;
  if (auto held = item_locks_held_here.find(path); held != item_locks_held_here.end()) {
    return held->second.turn;
  }
  platform::OwnedFd fd(
      ::openat((*folder)->fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return turn_text(std::nullopt);
    return std::nullopt;
  }
  if (foreign_lock_file(fd.get(), path)) return std::nullopt;
  // Shared, so that readers never keep each other out; closing lets go.
  while (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
    if (errno != EINTR) return std::nullopt;
  }
  return turn_text(turn_count(raw_turn_count(fd.get())));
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
    ++nested->second.count;
    return ItemLock(std::move(path), -1, nested->second.turn_before, nested->second.turn);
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
      first_mark = raw_turn_count(fd.get());
    }
    if (now.total_nanoseconds() - start->total_nanoseconds() >= limit.total_nanoseconds()) {
      const double waited = static_cast<double>(item_lock_wait_limit.count()) / 1000.0;
      // The mark moved: holders came and went, and none left a gap.
      if (raw_turn_count(fd.get()) != first_mark) {
        return std::unexpected(SourceError::unavailable_here(fmt::format(
            "item {} of source {} is being written by other processes on this machine, one after "
            "another, and its lock {} was never free in the {:g} s this write waited for it; "
            "nothing was written; next: run the command again once fewer commands write it at "
            "the same time",
            id, space.source, path, waited)));
      }
      return std::unexpected(SourceError::unavailable_here(fmt::format(
          "item {} of source {} is being written by another process on this machine, which still "
          "held its lock {} after {:g} s; nothing was written; next: run the command again",
          id, space.source, path, waited)));
    }
    // A file lock has no timed wait: poll, backing off up to 50 ms.
    clock.sleep_for(Duration::from_chrono(pause));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  auto [before, now] = take_turn(fd.get());
  item_locks_held_here.emplace(path, HeldHere{1, before, now});
  return ItemLock(std::move(path), fd.release(), std::move(before), std::move(now));
}

void ItemLock::release() {
  if (key_.empty()) return;
  if (auto held = item_locks_held_here.find(key_);
      held != item_locks_held_here.end() && --held->second.count == 0) {
    item_locks_held_here.erase(held);
  }
  // Closing the file lets the next writer in.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  key_.clear();
}

ItemLock::ItemLock(ItemLock&& other) noexcept
    : key_(std::exchange(other.key_, {})),
      fd_(std::exchange(other.fd_, -1)),
      turn_before_(std::move(other.turn_before_)),
      turn_(std::move(other.turn_)) {}

ItemLock& ItemLock::operator=(ItemLock&& other) noexcept {
  if (this != &other) {
    release();
    key_ = std::exchange(other.key_, {});
    fd_ = std::exchange(other.fd_, -1);
    turn_before_ = std::move(other.turn_before_);
    turn_ = std::move(other.turn_);
  }
  return *this;
}

ItemLock::~ItemLock() {
  release();
}

}  // namespace veltrax::api
