// Child processes: starting one program from an argument list, and running
// one to its end with bytes on its standard input and its standard output
// collected.
//
// A program is never run through a shell: the first argument names it
// (searched on the `PATH` of this process when it holds no slash), the rest
// are handed over as they stand. Every child gets a process group of its
// own, so that killing it also ends whatever it started in turn, and the
// signals this process ignores or blocks (SIGPIPE above all, which the
// program ignores so that a write to a closed pipe is an error value) are
// reset to their defaults in the child.
//
// `ChildProcess` is the building block for a child that lives as long as
// its owner (the plug-in connection): its pipes stay open for the owner to
// use, and the destructor kills and reaps a child still running.
// `run_process` is the one-shot form (a policy command): it feeds the input
// while it reads the output, so neither side can block the other, and it
// holds the child to a deadline and an output limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace veltrax::platform {

// The operating system's description of an error number with the number
// itself: "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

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
// this process's environment and working directory. Past a limit the
// child's process group is killed; the child is always reaped before this
// returns.
std::expected<ProcessOutput, ProcessFailure> run_process(const std::vector<std::string>& argv,
                                                         std::string_view input,
                                                         const ProcessLimits& limits);

}  // namespace veltrax::platform
