#include "platform/process.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/in_place_line.hpp"
#include "platform/staged_files.hpp"

extern char** environ;

namespace veltrax::platform {

std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Both ends of the pipes a start makes, closed on every early return.
struct Pipe {
  int ends[2] = {-1, -1};
  ~Pipe() {
    close_fd(ends[0]);
    close_fd(ends[1]);
  }
  int open() { return ::pipe2(ends, O_CLOEXEC) == 0 ? 0 : errno; }
};

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// Connects the child's descriptor `target`; for a pipe, `child_end` is the
// end the child gets.
int connect_stream(SpawnSetup& setup, ChildStream stream, int target, int child_end) {
  switch (stream) {
    case ChildStream::pipe:
      return posix_spawn_file_actions_adddup2(&setup.actions_, child_end, target);
    case ChildStream::discard:
      return posix_spawn_file_actions_addopen(&setup.actions_, target, "/dev/null",
                                              target == 0 ? O_RDONLY : O_WRONLY, 0);
    case ChildStream::inherit:
      return 0;
  }
  return 0;
}

ChildProcess::Exit exit_of(int status) {
  if (WIFEXITED(status)) return {true, WEXITSTATUS(status)};
  return {false, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

using Clock = std::chrono::steady_clock;

// How long ending the adopted orphans may take: a killed process that has
// not died by then (stuck in the kernel) is left for the system.
constexpr std::chrono::milliseconds kOrphanSweepLimit{2000};

// Whether the child has ended, without reaping it: its id, and so its
// group's, stays reserved for a kill that follows.
bool child_has_ended(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
    if (errno != EINTR) return errno == ECHILD;
  }
  return info.si_pid == pid;
}

// The children this process started and has not reaped yet. A started
// child is reaped only under the lock, so while it is held each id here is
// still its child's, and so is the group and the session it leads. Starts
// hold the lock from the spawn to the record, so that no sweep takes a child
// just started for an orphan.
struct StartedChildren {
  std::mutex mutex;
  std::set<pid_t> pids;
  bool adopting = false;
  // The children this process had when it began to adopt orphans (a helper
  // a wrapper script started before it `exec`ed this program): never ended.
  std::set<pid_t> present_at_start;
  // The sessions of this process and of those children. Every child started
  // here leads a session of its own, so an orphan in one of these sessions
  // came from elsewhere; one in any other session came from a child started
  // here (or from a process that left for a session of its own).
  std::set<pid_t> foreign_sessions;
};

StartedChildren& started_children() {
  // Never destroyed: the stop handling may use it while the process exits.
  static StartedChildren* const children = new StartedChildren;
  return *children;
}

// What /proc says of one child of this process.
struct ChildStat {
  pid_t pid = 0;
  pid_t session = 0;
};

// This process's children, read from /proc: the ones it started and the
// orphans it adopted, living or not yet reaped.
std::vector<ChildStat> children_of_this_process() {
  std::vector<ChildStat> children;
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return children;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string_view name(entry->d_name);
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc() || end != name.data() + name.size()) continue;
    std::FILE* stat = std::fopen(("/proc/" + std::string(name) + "/stat").c_str(), "re");
    if (stat == nullptr) continue;
    char line[1024] = {};
    const std::size_t read = std::fread(line, 1, sizeof line - 1, stat);
    std::fclose(stat);
    // "pid (name) state ppid pgrp session ...": the name may hold anything,
    // so the fields are counted from its last closing parenthesis.
    const std::string_view text(line, read);
    const auto close = text.rfind(')');
    if (close == std::string_view::npos || close + 4 >= text.size()) continue;
    const char* at = text.data() + close + 4;
    const char* const stop = text.data() + text.size();
    pid_t fields[3] = {};
    bool whole = true;
    for (pid_t& field : fields) {
      const auto [next, failed] = std::from_chars(at, stop, field);
      if (failed != std::errc() || next == stop) whole = false;
      at = next + 1;
      if (!whole) break;
    }
    if (whole && fields[0] == self) children.push_back({pid, fields[2]});
  }
  ::closedir(proc);
  return children;
}

bool came_from_started_child(const StartedChildren& started, const ChildStat& child) {
  return started.adopting && !started.present_at_start.contains(child.pid) &&
         !started.foreign_sessions.contains(child.session);
}

// Reaps `pid`, a child not started here, if it has ended; called with the
// lock held. True when it was reaped: its id may be another's from now on.
bool reap_if_ended(StartedChildren& started, pid_t pid) {
  pid_t answered;
  while ((answered = ::waitpid(pid, nullptr, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (answered != pid) return false;
  started.present_at_start.erase(pid);
  return true;
}

// Ends what the started children left; called with the lock held. Every
// started child still here must have been killed: it is waited for. Every
// orphan that came from one is killed with the group it leads, every other
// child that has ended is reaped, and each killed orphan hands its own
// children to this process for the next round.
void end_what_children_left(StartedChildren& started) {
  const auto give_up = Clock::now() + kOrphanSweepLimit;
  while (true) {
    bool left = false;
    for (const pid_t pid : started.pids) left = left || !child_has_ended(pid);
    if (started.adopting) {
      for (const ChildStat& child : children_of_this_process()) {
        if (started.pids.contains(child.pid) || reap_if_ended(started, child.pid)) continue;
        if (!came_from_started_child(started, child)) continue;
        // Not reaped yet, so the id is still this child's, as is a group of
        // that id.
        if (::kill(child.pid, SIGKILL) != 0) continue;
        ::kill(-child.pid, SIGKILL);
        left = true;
      }
    }
    if (!left || Clock::now() >= give_up) return;
    ::poll(nullptr, 0, 1);
  }
}

// Reaps the started child `pid` if it has ended. Once no started child is
// left, what they left is ended.
std::expected<std::optional<ChildProcess::Exit>, int> reap_started_child(pid_t pid) {
  StartedChildren& started = started_children();
  std::lock_guard lock(started.mutex);
  int status = 0;
  pid_t answered;
  while ((answered = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  // Built in place: a temporary empty optional copied in drew a false "may
  // be used uninitialized" from the optimiser.
  using Reaped = std::expected<std::optional<ChildProcess::Exit>, int>;
  if (answered == 0) return Reaped(std::in_place);
  const int error = answered < 0 ? errno : 0;
  // Reaped, here or (ECHILD) by someone else: no longer a child to wait for.
  if (answered < 0 && error != ECHILD) return std::unexpected(error);
  started.pids.erase(pid);
  if (started.adopting && started.pids.empty()) end_what_children_left(started);
  if (answered < 0) return std::unexpected(error);
  return Reaped(std::in_place, exit_of(status));
}

// ---- The watcher: one thread that reaps adopted orphans as they end, and
// ends every child when this process is told to stop. The signal handler
// only records and wakes it.

// The first stop signal's number, 0 until one comes.
std::atomic<int> stop_signal_number{0};
static_assert(std::atomic<int>::is_always_lock_free, "written by a signal handler");
// The write end of the pipe that wakes the watcher; set before any handler.
int watcher_wake_fd = -1;

void on_watched_signal(int number) {
  const int saved = errno;
  if (number != SIGCHLD) {
    int none = 0;
    stop_signal_number.compare_exchange_strong(none, number);
  }
  const char byte = 0;
  (void)!::write(watcher_wake_fd, &byte, 1);
  errno = saved;
}

void wake_watcher() {
  on_watched_signal(SIGCHLD);
}

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// What a stop prints on standard error before the process ends; set by the
// command under way.
std::mutex stop_notice_mutex;
std::string stop_notice;

void write_stop_notice() {
  std::lock_guard lock(stop_notice_mutex);
  for (std::size_t at = 0; at < stop_notice.size();) {
    const ssize_t wrote = ::write(STDERR_FILENO, stop_notice.data() + at, stop_notice.size() - at);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    at += static_cast<std::size_t>(wrote);
  }
}

// Kills every started child's group and what they left, then ends the
// process as the signal asks.
[[noreturn]] void stop_now(int number) {
  StartedChildren& started = started_children();
  // Held until the process ends: from here on no child starts and none is
  // reaped elsewhere.
  started.mutex.lock();
  // First, before the children take their time to end: from here on no
  // write stages anything more.
  remove_staged_for_stop();
  clear_in_place_line_for_stop();
  for (const pid_t pid : started.pids) ::kill(-pid, SIGKILL);
  end_what_children_left(started);
  write_stop_notice();
  ::_exit(128 + number);
}

// Run by `exit`: a stop under way ends the process itself, with its own status.
void finish_stop_under_way() {
  if (const int number = stop_signal_number.load()) stop_now(number);
}

void reap_ended_orphans() {
  StartedChildren& started = started_children();
  std::lock_guard lock(started.mutex);
  if (!started.adopting) return;
  // The system names one ended child at a time, without a look at /proc,
  // until it names a started one, which its owner is about to reap and
  // which hides the others.
  while (true) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
    if (started.pids.contains(info.si_pid)) break;
    reap_if_ended(started, info.si_pid);
  }
  for (const ChildStat& child : children_of_this_process()) {
    if (!started.pids.contains(child.pid)) reap_if_ended(started, child.pid);
  }
}

void watch_children(int wake) {
  pthread_setname_np(pthread_self(), "veltrax-reaper");
  sigset_t watched;
  sigemptyset(&watched);
  sigaddset(&watched, SIGCHLD);
  for (const int number : kStopSignals) sigaddset(&watched, number);
  pthread_sigmask(SIG_UNBLOCK, &watched, nullptr);
  while (true) {
    pollfd ready{wake, POLLIN, 0};
    (void)::poll(&ready, 1, -1);
    char drained[64];
    while (::read(wake, drained, sizeof drained) > 0) {
    }
    if (const int number = stop_signal_number.load()) stop_now(number);
    reap_ended_orphans();
  }
}

bool start_watcher() {
  static const bool running = [] {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    try {
      std::thread([wake = ends[0]] { watch_children(wake); }).detach();
    } catch (const std::system_error&) {
      ::close(ends[0]);
      ::close(ends[1]);
      return false;
    }
    watcher_wake_fd = ends[1];
    return true;
  }();
  return running;
}

// Has the watcher take `number`; in this thread, and every thread it
// starts from now on, the signal stays blocked, so that it interrupts no
// call of theirs.
bool watch_signal(int number) {
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, number);
  pthread_sigmask(SIG_BLOCK, &one, nullptr);
  struct sigaction action {};
  action.sa_handler = on_watched_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART | (number == SIGCHLD ? SA_NOCLDSTOP : 0);
  return ::sigaction(number, &action, nullptr) == 0;
}

}  // namespace

bool adopt_orphans() {
  static const bool adopted = [] {
    if (!start_watcher()) return false;
    {
      StartedChildren& started = started_children();
      std::lock_guard lock(started.mutex);
      if (::prctl(PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L) != 0) return false;
      started.foreign_sessions.insert(::getsid(0));
      for (const ChildStat& child : children_of_this_process()) {
        if (started.pids.contains(child.pid)) continue;
        started.present_at_start.insert(child.pid);
        started.foreign_sessions.insert(child.session);
      }
      started.adopting = true;
    }
    if (!watch_signal(SIGCHLD)) return false;
    // A child that ended before the handler was there is reaped now.
    wake_watcher();
    return true;
  }();
  return adopted;
}

bool end_children_on_stop_signals() {
  static const bool watching = [] {
    if (!start_watcher() || std::atexit(finish_stop_under_way) != 0) return false;
    for (const int number : kStopSignals) {
      struct sigaction was {};
      if (::sigaction(number, nullptr, &was) != 0) return false;
      // A signal this process was started ignoring (under `nohup`, as a
      // shell's background job) stays ignored.
      if (was.sa_handler == SIG_IGN) continue;
      if (!watch_signal(number)) return false;
    }
    return true;
  }();
  return watching;
}

void set_stop_notice(std::string text) {
  std::lock_guard lock(stop_notice_mutex);
  stop_notice = std::move(text);
}

void wait_out_a_stop() {
  if (stop_signal_number.load() == 0) return;
  // The watcher ends the process; this thread only must not speak first.
  while (true) ::pause();
}

bool raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur == limit.rlim_max) return true;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

namespace {

std::mutex freed_memory_lock;
int freed_memory_keepers = 0;

}  // namespace

FreedMemoryKept::FreedMemoryKept() {
  const std::lock_guard lock(freed_memory_lock);
  if (freed_memory_keepers++ > 0) return;
#if defined(__GLIBC__)
  // Setting either also stops the C library from moving them as it goes.
  (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kKeptFreedMemory / 2));
  (void)::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptFreedMemory));
#endif
}

FreedMemoryKept::~FreedMemoryKept() {
  const std::lock_guard lock(freed_memory_lock);
  if (--freed_memory_keepers > 0) return;
#if defined(__GLIBC__)
  // The C library's defaults, both 128 KiB.
  constexpr int kDefaultThreshold = 128 * 1024;
  (void)::mallopt(M_MMAP_THRESHOLD, kDefaultThreshold);
  (void)::mallopt(M_TRIM_THRESHOLD, kDefaultThreshold);
  (void)::malloc_trim(0);
#endif
}

std::expected<std::string, int> find_program(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  if (name.empty()) return std::unexpected(ENOENT);
  // The C library's own search path when none is set.
  const char* variable = ::getenv("PATH");
  std::string_view entries = variable != nullptr ? variable : "/bin:/usr/bin";
  int error = ENOENT;
  while (true) {
    const std::size_t colon = entries.find(':');
    const std::string_view entry = entries.substr(0, colon);
    // An empty or relative entry names a folder by the working directory,
    // which may be anyone's checkout: a program there is never run.
    if (entry.starts_with('/')) {
      std::string candidate(entry);
      if (!candidate.ends_with('/')) candidate += '/';
      candidate += name;
      struct stat status {};
      if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        error = EACCES;
      }
    }
    if (colon == std::string_view::npos) break;
    entries.remove_prefix(colon + 1);
  }
  return std::unexpected(error);
}

std::expected<ChildProcess, int> ChildProcess::start(const ChildOptions& options) {
  if (options.argv.empty()) return std::unexpected(EINVAL);
  auto program = find_program(options.argv.front());
  if (!program) return std::unexpected(program.error());
  Pipe in, out, err;
  const std::pair<ChildStream, Pipe*> streams[] = {
      {options.stdin_stream, &in}, {options.stdout_stream, &out}, {options.stderr_stream, &err}};
  for (const auto& [stream, pipe] : streams) {
    if (stream != ChildStream::pipe) continue;
    if (int error = pipe->open()) return std::unexpected(error);
  }

  SpawnSetup setup;
  // The child reads from the read end of its input pipe and writes to the
  // write ends of the others.
  if (int error = connect_stream(setup, options.stdin_stream, 0, in.ends[0])) {
    return std::unexpected(error);
  }
  if (int error = connect_stream(setup, options.stdout_stream, 1, out.ends[1])) {
    return std::unexpected(error);
  }
  if (int error = connect_stream(setup, options.stderr_stream, 2, err.ends[1])) {
    return std::unexpected(error);
  }
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t unblocked;
  sigemptyset(&unblocked);
  posix_spawnattr_setflags(&setup.attributes_,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setsigdefault(&setup.attributes_, &defaults);
  posix_spawnattr_setsigmask(&setup.attributes_, &unblocked);

  std::vector<char*> argv;
  for (const auto& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (options.environment) {
    for (const auto& entry : *options.environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }

  // The child gets its three standard streams and no other descriptor of
  // this process's: not one its caller left open (a file holding a key),
  // nor one another thread opened without close-on-exec.
  if (int error = posix_spawn_file_actions_addclosefrom_np(&setup.actions_, 3)) {
    return std::unexpected(error);
  }

  pid_t pid = -1;
  StartedChildren& started = started_children();
  std::lock_guard lock(started.mutex);
  const int error = posix_spawn(&pid, program->c_str(), &setup.actions_, &setup.attributes_,
                                argv.data(), options.environment ? envp.data() : environ);
  if (error != 0) return std::unexpected(error);
  started.pids.insert(pid);

  ChildProcess child;
  child.pid_ = pid;
  child.reaped_ = false;
  child.stdin_ = std::exchange(in.ends[1], -1);
  child.stdout_ = std::exchange(out.ends[0], -1);
  child.stderr_ = std::exchange(err.ends[0], -1);
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, true)),
      stdin_(std::exchange(other.stdin_, -1)),
      stdout_(std::exchange(other.stdout_, -1)),
      stderr_(std::exchange(other.stderr_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = std::exchange(other.reaped_, true);
    stdin_ = std::exchange(other.stdin_, -1);
    stdout_ = std::exchange(other.stdout_, -1);
    stderr_ = std::exchange(other.stderr_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  release();
}

void ChildProcess::release() {
  close_stdin();
  close_stdout();
  close_stderr();
  if (!reaped_) {
    kill_group();
    (void)wait();
  }
}

void ChildProcess::close_stdin() {
  close_fd(stdin_);
}
void ChildProcess::close_stdout() {
  close_fd(stdout_);
}
void ChildProcess::close_stderr() {
  close_fd(stderr_);
}

int ChildProcess::take_stdin() {
  return std::exchange(stdin_, -1);
}
int ChildProcess::take_stdout() {
  return std::exchange(stdout_, -1);
}
int ChildProcess::take_stderr() {
  return std::exchange(stderr_, -1);
}

void ChildProcess::kill_group() {
  // Until it is reaped the child's id, and so its group's, cannot be reused.
  if (!reaped_) ::kill(-pid_, SIGKILL);
}

std::expected<ChildProcess::Exit, int> ChildProcess::wait() {
  if (reaped_) return std::unexpected(ECHILD);
  while (true) {
    // Waited for without reaping: the reaping itself is done under the lock
    // of the started children.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno != EINTR &&
        errno != ECHILD) {
      return std::unexpected(errno);
    }
    auto exit = try_wait();
    if (!exit) return std::unexpected(exit.error());
    if (*exit) return **exit;
  }
}

std::expected<std::optional<ChildProcess::Exit>, int> ChildProcess::try_wait() {
  if (reaped_) return std::unexpected(ECHILD);
  auto exit = reap_started_child(pid_);
  if (exit && *exit) reaped_ = true;
  return exit;
}

namespace {

// Milliseconds left until `at`, rounded up; 0 once it has passed.
int millis_until(Clock::time_point at) {
  const auto left = at - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, 1'000'000));
}

// Waits for the child to exit until `at`: none when it is still running
// then. A pidfd tells the moment it exits; without one, it is asked at
// short intervals.
// A descriptor that turns readable when a child ends; -1 where the system
// has none.
struct EndedDescriptor {
  explicit EndedDescriptor(pid_t pid) : fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~EndedDescriptor() {
    if (fd >= 0) ::close(fd);
  }
  EndedDescriptor(const EndedDescriptor&) = delete;
  EndedDescriptor& operator=(const EndedDescriptor&) = delete;
  int fd;
};

std::expected<std::optional<ChildProcess::Exit>, int> wait_until(ChildProcess& child,
                                                                 Clock::time_point at) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
  while (true) {
    auto exit = child.try_wait();
    if (!exit || *exit) {
      if (pidfd >= 0) ::close(pidfd);
      return exit;
    }
    const int left = millis_until(at);
    if (left == 0) {
      if (pidfd >= 0) ::close(pidfd);
      return std::optional<ChildProcess::Exit>{};
    }
    if (pidfd >= 0) {
      pollfd exited{pidfd, POLLIN, 0};
      ::poll(&exited, 1, left);
    } else {
      ::poll(nullptr, 0, std::min(left, 10));
    }
  }
}

}  // namespace

std::expected<ProcessOutput, ProcessFailure> run_process(
    const std::vector<std::string>& argv, std::string_view input, const ProcessLimits& limits,
    const std::optional<std::vector<std::string>>& environment) {
  using Kind = ProcessFailure::Kind;
  const Clock::time_point deadline = Clock::now() + limits.deadline;
  auto started = ChildProcess::start(
      {argv, environment, ChildStream::pipe, ChildStream::pipe, ChildStream::discard});
  if (!started) return std::unexpected(ProcessFailure{Kind::not_started, started.error()});
  ChildProcess child = std::move(*started);
  auto fail = [&child](Kind kind, int error_number = 0) {
    child.kill_group();
    (void)child.wait();
    return std::unexpected(ProcessFailure{kind, error_number});
  };

  ::fcntl(child.stdin_fd(), F_SETFL, ::fcntl(child.stdin_fd(), F_GETFL) | O_NONBLOCK);
  ::fcntl(child.stdout_fd(), F_SETFL, ::fcntl(child.stdout_fd(), F_GETFL) | O_NONBLOCK);
  std::size_t written = 0;
  if (input.empty()) child.close_stdin();
  ProcessOutput result;
  constexpr std::size_t kChunk = 64 * 1024;
  std::string buffer(kChunk, '\0');

  // A child that has exited while something it started still holds its
  // pipes open has given its answer: what is buffered is read for a short
  // grace, then the pipes are closed and the stragglers killed.
  constexpr std::chrono::milliseconds kAfterExitGrace{100};
  const EndedDescriptor ended(child.pid());
  const int pidfd = ended.fd;
  std::optional<Clock::time_point> grace_ends;

  while (child.stdin_fd() >= 0 || child.stdout_fd() >= 0) {
    if (!grace_ends && child_has_ended(child.pid())) grace_ends = Clock::now() + kAfterExitGrace;
    if (grace_ends && millis_until(*grace_ends) == 0) {
      child.close_stdin();
      child.close_stdout();
      child.kill_group();
      break;
    }
    int left = millis_until(deadline);
    if (left == 0) return fail(Kind::timed_out);
    if (grace_ends) left = std::min(left, std::max(millis_until(*grace_ends), 1));
    // Without a descriptor that wakes us when the child ends, look again often.
    if (pidfd < 0) left = std::min(left, 10);
    pollfd fds[3];
    nfds_t count = 0;
    int out_at = -1;
    int in_at = -1;
    if (pidfd >= 0 && !grace_ends) fds[count++] = {pidfd, POLLIN, 0};
    if (child.stdout_fd() >= 0) {
      out_at = static_cast<int>(count);
      fds[count++] = {child.stdout_fd(), POLLIN, 0};
    }
    if (child.stdin_fd() >= 0) {
      in_at = static_cast<int>(count);
      fds[count++] = {child.stdin_fd(), POLLOUT, 0};
    }
    if (::poll(fds, count, left) < 0) {
      if (errno == EINTR) continue;
      return fail(Kind::not_read, errno);
    }

    if (in_at >= 0 && fds[in_at].revents != 0) {
      // Whatever stops the input (the child closed it, a write of nothing)
      // only ends the input: the answer is still read.
      while (written < input.size()) {
        const std::size_t size = std::min(kChunk, input.size() - written);
        const ssize_t n = write_without_sigpipe(child.stdin_fd(), input.data() + written, size);
        if (n > 0) {
          written += static_cast<std::size_t>(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        written = input.size();
      }
      if (written == input.size()) child.close_stdin();
    }

    if (out_at >= 0 && fds[out_at].revents != 0) {
      const std::size_t room = limits.max_output + 1 - result.output.size();
      const ssize_t n = ::read(child.stdout_fd(), buffer.data(), std::min(kChunk, room));
      if (n > 0) {
        result.output.append(buffer.data(), static_cast<std::size_t>(n));
        if (result.output.size() > limits.max_output) return fail(Kind::too_much_output);
      } else if (n == 0) {
        child.close_stdout();
      } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        return fail(Kind::not_read, errno);
      }
    }
  }

  auto exit = wait_until(child, deadline);
  if (!exit) return fail(Kind::not_read, exit.error());
  if (!*exit) return fail(Kind::timed_out);
  result.exit = **exit;
  return result;
}

// A write to a pipe whose reader is gone raises SIGPIPE at the writing
// thread. It is blocked around the write and a signal the write raised is
// taken back, so the write fails with EPIPE whether or not this process
// ignores the signal.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  const ssize_t written = ::write(fd, data, size);
  const int error = errno;
  if (written < 0 && error == EPIPE && !was_pending) {
    const timespec no_wait{0, 0};
    while (sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return written;
}

OwnedFd::OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void OwnedFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

WakeSignal::WakeSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void WakeSignal::raise() {
  if (fd_.get() < 0) return;
  const std::uint64_t one = 1;
  // A full counter means it was raised already.
  (void)!::write(fd_.get(), &one, sizeof one);
}

namespace {

void make_non_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Waits until `fd` is ready for `events`: `done`, or why the wait ended.
PipeOutcome wait_for_pipe(int fd, short events, const PipeWaitLimit& limit) {
  while (true) {
    int timeout = -1;
    if (limit.deadline) {
      timeout = millis_until(*limit.deadline);
      if (timeout == 0) return {PipeStatus::timed_out};
    }
    pollfd fds[2] = {{fd, events, 0}, {-1, POLLIN, 0}};
    nfds_t count = 1;
    if (limit.wake != nullptr && limit.wake->fd() >= 0) {
      fds[1].fd = limit.wake->fd();
      count = 2;
    }
    const int ready = ::poll(fds, count, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return {PipeStatus::failed, errno};
    }
    if (count == 2 && fds[1].revents != 0) return {PipeStatus::woken};
    // An error or a hang-up is left for the read or write to report.
    if (fds[0].revents != 0) return {PipeStatus::done};
  }
}

}  // namespace

PipeOutcome write_to_pipe(int fd, std::string_view data, const PipeWaitLimit& limit) {
  make_non_blocking(fd);
  std::size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = write_without_sigpipe(fd, data.data() + written, data.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return {PipeStatus::failed, errno};
    auto ready = wait_for_pipe(fd, POLLOUT, limit);
    if (ready.status != PipeStatus::done) return ready;
  }
  return {PipeStatus::done};
}

PipeOutcome read_from_pipe(int fd, char* into, std::size_t capacity, const PipeWaitLimit& limit) {
  make_non_blocking(fd);
  while (true) {
    const ssize_t n = ::read(fd, into, capacity);
    if (n > 0) return {PipeStatus::done, 0, static_cast<std::size_t>(n)};
    if (n == 0) return {PipeStatus::closed};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {PipeStatus::failed, errno};
    auto ready = wait_for_pipe(fd, POLLIN, limit);
    if (ready.status != PipeStatus::done) return ready;
  }
}

PipeOutcome wait_for_input(int fd, const PipeWaitLimit& limit) {
  return wait_for_pipe(fd, POLLIN, limit);
}

PipeLineReader::PipeLineReader(int fd, std::size_t max_line)
    : fd_(fd), max_line_(max_line), buffer_(kBufferSize, '\0') {}

PipeOutcome PipeLineReader::read_line(std::string& text, const PipeWaitLimit& limit) {
  text.clear();
  while (true) {
    const std::size_t room = max_line_ - text.size();
    const std::size_t held = std::min(end_ - start_, room);
    const char* from = buffer_.data() + start_;
    if (const void* newline = std::memchr(from, '\n', held)) {
      const std::size_t size =
          static_cast<std::size_t>(static_cast<const char*>(newline) - from) + 1;
      text.append(from, size);
      start_ += size;
      return {PipeStatus::done};
    }
    text.append(from, held);
    start_ += held;
    if (text.size() == max_line_) {
      text.clear();
      return {PipeStatus::too_long};
    }
    start_ = end_ = 0;
    auto read = read_from_pipe(fd_, buffer_.data(), buffer_.size(), limit);
    if (read.status == PipeStatus::closed && !text.empty()) read.status = PipeStatus::unended;
    if (read.status != PipeStatus::done) {
      text.clear();
      return read;
    }
    end_ = read.size;
  }
}

}  // namespace veltrax::platform
