// Child processes: starting one program from an argument list, and running
// one to its end with bytes on its standard input and its standard output
// collected.
//
// A program is never run through a shell: the first argument names it
// (searched on the absolute entries of this process's `PATH` when it holds
// no slash; see `find_program`), the rest are handed over as they stand. Every child leads a
// session (and so a process group) of its own, so that killing its group also ends whatever it
// started in turn, and what it leaves behind can be told from what this process did not start. A
// child starts with no signal blocked and with SIGPIPE at its default (the programs ignore it, so
// that a write to a closed pipe is an error value). A child gets its three standard streams and no
// other descriptor of this process.
//
// `ChildProcess` is the building block for a child that lives as long as
// its owner (the plug-in connection): its pipes stay open for the owner to
// use, and the destructor kills and reaps a child still running.
// `run_process` is the one-shot form (a policy command): it feeds the input
// while it reads the output, so neither side can block the other, and it
// holds the child to a deadline and an output limit.
//
// The pipe helpers at the end (`write_to_pipe`, `read_from_pipe`,
// `PipeLineReader`) serve a long-lived child: each wait polls, ends at a
// deadline or when a `WakeSignal` is raised, and so never blocks for good on
// a pipe that a descendant of the child still holds open.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace veltrax::platform {

// The operating system's description of an error number with the number
// itself: "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

// Makes this process the parent of the orphans its children leave behind
// (a grandchild that escaped into a session of its own and outlived its
// parent, say). Each time the last child it started has been reaped, every
// orphan that came from one is killed and reaped; an orphan that ends by
// itself is reaped as soon as it has ended. Never ended: the children this
// process had when this was called (a helper that a wrapper script started
// before it `exec`ed the program), and an orphan in their sessions or in
// this process's own, which came from them. Taken for one of its children's:
// an orphan in any other session, that is one which left for a session of
// its own. Call it once, early, and only in a program whose every child is
// started here, since any other child would be reaped when it ends. False
// when the system refuses.
bool adopt_orphans();

// Has this process end its children when it is told to stop: on SIGINT,
// SIGTERM or SIGHUP (each one it was not started ignoring), the files this
// process is staging are removed (staged_files.hpp), every started child's
// process group is killed, what they left is ended as at the end of their
// last child (see `adopt_orphans`), and the process exits with status
// 128 plus the signal's number (130, 143, 129) without running its exit
// handlers or flushing its buffered output. A return from `main` meanwhile
// waits for that end. Call it once, early, before any thread is started:
// the signals are then taken by one thread of this module, and interrupt no
// call of another. False when the system refuses.
bool end_children_on_stop_signals();

// The text a stop writes on standard error just before the process ends
// (see `end_children_on_stop_signals`), whole lines; empty writes nothing.
// What a command says when it is stopped part-way.
void set_stop_notice(std::string text);

// When a stop signal has come (see `end_children_on_stop_signals`), waits
// for the process to end and never returns: a child's output closing then
// is the stop's doing, not a failure to report. Returns at once otherwise.
void wait_out_a_stop();

// Raises this process's soft limit on open files to its hard limit: a copy
// keeps lock files open for the items it is about to write (a bounded
// number) beside its sources' own files and connections. False when the
// system refuses; the limit then stays as it was.
bool raise_open_file_limit();

// While one lives, this process keeps the memory it frees for its next
// allocations, up to kKeptFreedMemory, instead of handing it back to the
// system at each free: a render that builds and drops a large text in a
// loop otherwise spends most of its time faulting in and clearing fresh
// pages. Allocations of kKeptFreedMemory / 2 or more are still mapped apart
// each time. Only around such work: kept for a whole command, the freed
// memory of one phase stays beside the next one's and raises its peak. When
// the last one ends, what was kept goes back to the system and the C
// library's usual thresholds hold again (fixed at their defaults from then
// on). Several may live at once, in any threads.
inline constexpr std::size_t kKeptFreedMemory = 64 << 20;
class FreedMemoryKept {
 public:
  FreedMemoryKept();
  ~FreedMemoryKept();
  FreedMemoryKept(const FreedMemoryKept&) = delete;
  FreedMemoryKept& operator=(const FreedMemoryKept&) = delete;
};

// The file a program named `name` is run from: `name` itself when it holds a
// slash, else the first regular, executable file of that name in an
// absolute entry of this process's `PATH` (`/bin:/usr/bin` when it is not
// set). An empty or relative entry (`.`, `::`, a leading or trailing `:`)
// names the working directory and is skipped, so a program planted in a
// cloned folder is never taken for the one meant. ENOENT when none is
// found, EACCES when only files not executable are.
std::expected<std::string, int> find_program(std::string_view name);

// What one standard stream of a child is connected to.
enum class ChildStream {
  pipe,     // a pipe this process holds the other end of
  discard,  // /dev/null
  inherit,  // this process's own stream
};

struct ChildOptions {
  // The program, then its arguments; never empty.
  std::vector<std::string> argv;
  // `NAME=value` entries; none keeps this process's environment.
  std::optional<std::vector<std::string>> environment;
  ChildStream stdin_stream = ChildStream::pipe;
  ChildStream stdout_stream = ChildStream::pipe;
  ChildStream stderr_stream = ChildStream::discard;
};

// A started child. Moves, never copies. The pipe ends this process holds
// are close-on-exec, so no other child inherits them.
class ChildProcess {
 public:
  // The started child, or the operating system's error number when it could
  // not be started (the program not found, not executable, no pipe left).
  static std::expected<ChildProcess, int> start(const ChildOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills the child's group and reaps the child, unless it was reaped.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Our ends of the piped streams; -1 for a stream not piped or closed.
  int stdin_fd() const { return stdin_; }
  int stdout_fd() const { return stdout_; }
  int stderr_fd() const { return stderr_; }
  void close_stdin();
  void close_stdout();
  void close_stderr();
  // Hands our end of a pipe over to the caller, who closes it; -1 when the
  // stream is not piped or was handed over or closed already.
  int take_stdin();
  int take_stdout();
  int take_stderr();

  // Sends SIGKILL to the child's whole process group. Harmless once the
  // child was reaped (nothing is sent then).
  void kill_group();

  // How a reaped child ended.
  struct Exit {
    // It exited by itself (it was not ended by a signal).
    bool exited = false;
    // Its exit code (0 to 255) when it exited; the signal's number otherwise.
    int code = 0;

    bool operator==(const Exit&) const = default;
  };
  // Waits for the child to end and reaps it; the operating system's error
  // number when waiting fails. After a successful wait the child is gone.
  std::expected<Exit, int> wait();
  // The same, without waiting: none while the child still runs.
  std::expected<std::optional<Exit>, int> try_wait();

 private:
  ChildProcess() = default;
  void release();

  pid_t pid_ = -1;
  bool reaped_ = true;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
};

// What `run_process` holds a child to.
struct ProcessLimits {
  // From the start until the child has exited and its output is read.
  std::chrono::milliseconds deadline{60'000};
  // The most bytes of standard output kept; one more ends the child.
  std::size_t max_output = std::size_t{1} << 20;
};

// One finished run.
struct ProcessOutput {
  std::string output;
  ChildProcess::Exit exit;

  bool operator==(const ProcessOutput&) const = default;
};

// Why a run gave no output.
struct ProcessFailure {
  enum class Kind {
    not_started,      // the child could not be started (`error_number` says why)
    not_read,         // reading its output or waiting for it failed (likewise)
    too_much_output,  // it wrote more than `max_output` bytes
    timed_out,        // it had not exited, its output read, by the deadline
  };
  Kind kind = Kind::not_started;
  // The operating system's error number, for the first two kinds.
  int error_number = 0;

  bool operator==(const ProcessFailure&) const = default;
};

// Runs `argv` with `input` as the whole of its standard input (a child that
// closes its input early is no error: what it did not read is dropped),
// collects its standard output, discards its standard error and inherits
// this process's working directory, and its environment unless
// `environment` gives one (`NAME=value` entries). Past a limit the
// child's process group is killed; the child is always reaped before this
// returns.
std::expected<ProcessOutput, ProcessFailure> run_process(
    const std::vector<std::string>& argv, std::string_view input, const ProcessLimits& limits,
    const std::optional<std::vector<std::string>>& environment = std::nullopt);

// One file descriptor, closed when the owner is done with it.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept;
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  int get() const { return fd_; }
  void reset();
  // Hands the descriptor over without closing it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// A flag that ends every pipe wait given it, once raised; it stays raised.
// Raising it is safe from any thread.
class WakeSignal {
 public:
  WakeSignal();
  // The descriptor that polls readable once the signal is raised; -1 when
  // the operating system gave none (waits then end only at their deadline).
  int fd() const { return fd_.get(); }
  void raise();

 private:
  OwnedFd fd_;
};

// Writes to a pipe whose reader is gone fail with EPIPE, whether or not
// this process ignores SIGPIPE, and never raise the signal.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size);

// How long a pipe wait may last: until `deadline` (none: no deadline) or
// until `wake` is raised (none: nothing wakes it).
struct PipeWaitLimit {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  const WakeSignal* wake = nullptr;
};

// How a write or a read on a pipe ended.
enum class PipeStatus {
  done,       // the bytes were written, or a line or chunk was read
  closed,     // end of output before any byte of the line or chunk
  unended,    // end of output in the middle of a line
  too_long,   // the line's limit was reached without a line end
  failed,     // the operating system refused (`error_number` says why)
  timed_out,  // the deadline passed first
  woken,      // the wake signal was raised first
};

struct PipeOutcome {
  PipeStatus status = PipeStatus::done;
  int error_number = 0;
  // Bytes read by `read_from_pipe`.
  std::size_t size = 0;
};

// Writes the whole of `data` to `fd` (put in non-blocking mode), waiting
// for room in the pipe within `limit`. Nothing is known of what part of the
// bytes arrived when it does not answer `done`.
PipeOutcome write_to_pipe(int fd, std::string_view data, const PipeWaitLimit& limit);

// Reads what is there, at most `capacity` bytes, once `fd` (put in
// non-blocking mode) has any: `done` with `size`, or `closed` at its end.
PipeOutcome read_from_pipe(int fd, char* into, std::size_t capacity, const PipeWaitLimit& limit);

// Waits within `limit` until `fd` has bytes to read, is at its end or has
// failed (`done`: a read then says which), reading nothing.
PipeOutcome wait_for_input(int fd, const PipeWaitLimit& limit);

// Reads a pipe one line at a time through a buffer of its own. The fd is
// not owned. A line holds at most `max_line` bytes, its line end included.
class PipeLineReader {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  PipeLineReader(int fd, std::size_t max_line);

  // The next line, its line end included, within `limit`; `text` holds it
  // only for `done`. A line cut by `closed`, `unended` or `too_long` is not
  // handed back, and nothing beyond `max_line` bytes is ever held.
  PipeOutcome read_line(std::string& text, const PipeWaitLimit& limit);

 private:
  int fd_;
  std::size_t max_line_;
  std::string buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

}  // namespace veltrax::platform
