/*
 * Runs a child program with its input and error on a pseudo-terminal and its output on a pipe, and
 * lets a test converse with it. The constructor forks the child; from then on all reading goes
 * through pump, which appends terminal bytes to transcript_ and pipe bytes to out_text_. expect
 * drives pump until the awaited text is in the transcript and moves consumed_ past it, so each
 * match starts where the last one ended. finish reads until both sides close or time runs out,
 * reaps the child and sets reaped_, which stops the destructor and interrupt from signalling a pid
 * that is already gone.
 */
#include "tests/support/terminal_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace veltrax::testing {

namespace {

using Clock = std::chrono::steady_clock;

// The originals close at execve, so the program keeps only the copies dup2 makes, which do not
// carry the flag.
void keep_from_child(int fd) {
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Clamped at zero because poll takes a negative timeout as "wait without limit".
std::chrono::milliseconds left_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

}  // namespace

TerminalSession::TerminalSession(const std::vector<std::string>& argv,
                                 const std::vector<std::string>& env,
                                 const std::filesystem::path& directory) {
  int program_side = -1;
  if (::openpty(&terminal_, &program_side, nullptr, nullptr, nullptr) != 0) {
    throw std::runtime_error("openpty failed");
  }
  termios mode{};
  ::tcgetattr(program_side, &mode);
  // Lines stay whole and Ctrl-D ends the input, but nothing typed is echoed
  // and nothing written is rewritten (no carriage return before a line
  // feed).
  mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL);
  mode.c_lflag |= ICANON;
  mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  ::tcsetattr(program_side, TCSANOW, &mode);

  int out_pipe[2];
  if (::pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
  for (int fd : {terminal_, program_side, out_pipe[0], out_pipe[1]}) keep_from_child(fd);

  // execve wants mutable, null-ended pointer arrays, so the strings are copied here and must
  // outlive them. Building them before the fork leaves the child nothing to allocate.
  std::vector<std::string> argv_text = argv;
  std::vector<std::string> env_text = env;
  std::vector<char*> args;
  for (auto& arg : argv_text) args.push_back(arg.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  child_ = ::fork();
  if (child_ < 0) throw std::runtime_error("fork failed");
  // The child leaves by _exit, so it neither runs this process's exit handlers nor flushes its
  // copied stdio buffers. A failed chdir or execve shows up in finish as exit code 127.
  if (child_ == 0) {
    if (::chdir(directory.c_str()) != 0) ::_exit(127);
    ::dup2(program_side, STDIN_FILENO);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(program_side, STDERR_FILENO);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(program_side);
  ::close(out_pipe[1]);
  // This process has now closed its copies of the program's ends; while it held them, pump would
  // never see either side close.
  out_ = out_pipe[0];
}

TerminalSession::~TerminalSession() {
  if (child_ > 0 && !reaped_) {
    ::kill(child_, SIGKILL);
    while (::waitpid(child_, &status_, 0) < 0 && errno == EINTR) {
    }
  }
  if (terminal_ >= 0) ::close(terminal_);
  if (out_ >= 0) ::close(out_);
}

// Does one poll, then at most one read of each side. A closed side is -1, which poll ignores; a
// timeout or an interrupted poll reads nothing and still gives true while a side is open.
bool TerminalSession::pump(std::chrono::milliseconds wait) {
  pollfd sides[2] = {{terminal_, POLLIN, 0}, {out_, POLLIN, 0}};
  std::string* texts[2] = {&transcript_, &out_text_};
  int* fds[2] = {&terminal_, &out_};
  if (terminal_ < 0 && out_ < 0) return false;
  const int ready = ::poll(sides, 2, static_cast<int>(wait.count()));
  if (ready < 0 && errno != EINTR) throw std::runtime_error("poll failed");
  for (int i = 0; i < 2 && ready > 0; ++i) {
    // Any event leads to a read, not only POLLIN: after a hang-up, the read gives what is left and
    // then the end that closes the side.
    if (sides[i].fd < 0 || sides[i].revents == 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(sides[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      texts[i]->append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      // A terminal whose program side is closed reads as an error (EIO).
      ::close(*fds[i]);
      *fds[i] = -1;
    }
  }
  return terminal_ >= 0 || out_ >= 0;
}

std::string TerminalSession::expect(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    // Searched before the deadline is checked, so text already read matches even with a zero
    // timeout. With "a: b: " unread from 0, expecting "a: " returns it and sets consumed_ to 3.
    if (const auto at = transcript_.find(text, consumed_); at != std::string::npos) {
      const std::size_t end = at + text.size();
      std::string seen = transcript_.substr(consumed_, end - consumed_);
      consumed_ = end;
      return seen;
    }
    const bool waited_out = Clock::now() >= deadline;
    if (waited_out || terminal_ < 0) {
      throw std::runtime_error("the terminal never showed \"" + std::string(text) + "\"" +
                               (waited_out ? " in time" : " before it closed") + "; it showed: \"" +
                               transcript_.substr(consumed_) + "\"");
    }
    pump(left_until(deadline));
  }
}

void TerminalSession::send(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(terminal_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("could not type on the terminal");
    }
    // A write may take only part of the text; the loop goes on with the rest.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void TerminalSession::interrupt() {
  if (child_ > 0 && !reaped_) ::kill(child_, SIGINT);
}

void TerminalSession::send_end_of_input() {
  // The terminal's default end-of-input character.
  send("\x04");
}

TerminalSession::End TerminalSession::finish(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline && pump(left_until(deadline))) {
  }
  // A side still open here means the time ran out.
  if (terminal_ >= 0 || out_ >= 0) ::kill(child_, SIGKILL);
  while (::waitpid(child_, &status_, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  End end;
  // A program ended by a signal reports 128 plus its number, as shells do: SIGKILL, 9, gives 137.
  end.exit_code = WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  end.out = out_text_;
  end.terminal_rest = transcript_.substr(consumed_);
  consumed_ = transcript_.size();
  return end;
}

}  // namespace veltrax::testing
