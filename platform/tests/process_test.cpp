#include "platform/process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

extern char** environ;

namespace veltrax::platform {
namespace {

using namespace std::chrono_literals;
using Kind = ProcessFailure::Kind;

ProcessOutput ran(const std::vector<std::string>& argv, std::string_view input = {},
                  ProcessLimits limits = {}) {
  auto run = run_process(argv, input, limits);
  EXPECT_TRUE(run.has_value()) << argv.back();
  return run ? *run : ProcessOutput{};
}

ProcessFailure failed(const std::vector<std::string>& argv, std::string_view input,
                      ProcessLimits limits) {
  auto run = run_process(argv, input, limits);
  EXPECT_FALSE(run.has_value()) << argv.back();
  return run ? ProcessFailure{} : run.error();
}

// Whether `pid` has ended: gone, or a zombie waiting for whoever reaps it.
// Waits a little, since a killed process is reaped by someone else.
bool ended(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto state = line.find(") ");
    if (state != std::string::npos && line[state + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "veltrax-process-XXXXXX");
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A copy keeps a lock file open per item it will write, so the program
// takes every open file its hard limit allows.
TEST(OpenFileLimit, RisesToTheHardLimit) {
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  rlimit lowered = was;
  lowered.rlim_cur = std::min<rlim_t>(was.rlim_max, 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_TRUE(platform::raise_open_file_limit());
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, was.rlim_max);
  EXPECT_EQ(now.rlim_max, was.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
}

TEST(RunProcess, FeedsTheInputAndKeepsTheOutputByteForByte) {
  std::string bytes("a\0b\xff\n", 5);
  bytes += std::string(300'000, 'x');  // more than a pipe holds at once
  const ProcessOutput out = ran({"cat"}, bytes);
  EXPECT_EQ(out.output, bytes);
  EXPECT_EQ(out.exit, (ChildProcess::Exit{true, 0}));
}

TEST(RunProcess, ReportsHowTheChildEnded) {
  struct Case {
    std::string script;
    ChildProcess::Exit exit;
    std::string output;
  };
  const Case cases[] = {
      {"printf out; exit 3", {true, 3}, "out"},
      {"exit 255", {true, 255}, ""},
      {"printf half; kill -TERM $$", {false, SIGTERM}, "half"},
      {"kill -KILL $$", {false, SIGKILL}, ""},
      // Standard error goes nowhere.
      {"echo noise >&2; echo out", {true, 0}, "out\n"},
  };
  for (const auto& c : cases) {
    const ProcessOutput out = ran({"sh", "-c", c.script});
    EXPECT_EQ(out.exit, c.exit) << c.script;
    EXPECT_EQ(out.output, c.output) << c.script;
  }
}

TEST(RunProcess, AChildThatNeverReadsItsInputStillHasItsAnswerRead) {
  const std::string mebibyte(std::size_t{1} << 20, '{');
  for (const char* script : {"printf ok", "head -c 10 >/dev/null; printf ok"}) {
    const ProcessOutput out = ran({"sh", "-c", script}, mebibyte);
    EXPECT_EQ(out.output, "ok") << script;
    EXPECT_EQ(out.exit, (ChildProcess::Exit{true, 0})) << script;
  }
}

TEST(RunProcess, KillsTheChildAndWhatItStartedAtTheDeadline) {
  TempDir dir;
  const std::string pid_file = dir.file("pid");
  const std::string script = "sleep 30 & echo $! > " + pid_file + "; sleep 30";
  const ProcessFailure failure = failed({"sh", "-c", script}, "", {1s, 1024});
  EXPECT_EQ(failure.kind, Kind::timed_out);
  std::ifstream file(pid_file);
  pid_t grandchild = 0;
  ASSERT_TRUE(file >> grandchild);
  EXPECT_TRUE(ended(grandchild));
}

TEST(RunProcess, AnExitedChildIsNotHeldUpByWhatItLeftRunning) {
  TempDir dir;
  const std::string pid_file = dir.file("pid");
  // The background sleeps hold both pipes open after the shell has answered;
  // the deadline is far off, so only the shell's exit can end the run.
  const std::string script = "sleep 30 <&0 & echo $! > " + pid_file + "; printf verdict; exit 3";
  for (const std::string& input : {std::string(), std::string(1 << 20, 'x')}) {
    auto run = run_process({"sh", "-c", script}, input, {30s, 1024});
    ASSERT_TRUE(run.has_value()) << input.size();
    EXPECT_EQ(run->output, "verdict");
    EXPECT_EQ(run->exit, (ChildProcess::Exit{true, 3}));
    std::ifstream file(pid_file);
    pid_t grandchild = 0;
    ASSERT_TRUE(file >> grandchild);
    EXPECT_TRUE(ended(grandchild));
  }
}

TEST(RunProcess, RefusesOutputPastTheLimit) {
  EXPECT_EQ(ran({"head", "-c", "10", "/dev/zero"}, "", {60s, 10}).output.size(), 10u);
  EXPECT_EQ(failed({"head", "-c", "11", "/dev/zero"}, "", {60s, 10}).kind, Kind::too_much_output);
  EXPECT_EQ(failed({"head", "-c", "2097152", "/dev/zero"}, "", {}).kind, Kind::too_much_output);
  // A child that would write for ever is ended too.
  EXPECT_EQ(failed({"cat", "/dev/zero"}, "", {}).kind, Kind::too_much_output);
}

TEST(RunProcess, AProgramThatCannotBeStartedSaysWhy) {
  for (const char* program : {"veltrax-no-such-program", "/nonexistent/veltrax"}) {
    const ProcessFailure failure = failed({program}, "{}", {});
    EXPECT_EQ(failure.kind, Kind::not_started) << program;
    EXPECT_EQ(failure.error_number, ENOENT) << program;
  }
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
}

// A bare name is looked for in the absolute entries of `PATH` only: an
// empty or relative entry would take the program from the working folder.
TEST(FindProgram, SkipsEveryEntryThatNamesTheWorkingFolder) {
  TempDir folder;
  const std::string planted = folder.file("veltrax-planted");
  std::ofstream(planted) << "#!/bin/sh\necho planted\n";
  std::filesystem::permissions(planted, std::filesystem::perms::owner_all);
  std::filesystem::create_directory(folder.file("sub"));
  std::ofstream(folder.file("sub/veltrax-planted")) << "#!/bin/sh\n";
  const std::string was_path = ::getenv("PATH") != nullptr ? ::getenv("PATH") : "";
  const auto was_folder = std::filesystem::current_path();
  std::filesystem::current_path(folder.file(""));
  for (const std::string path : {".", "", ":", "/bin:", ":/bin", "/bin::/usr/bin", "./", "sub/..",
                                 "sub", "/nonexistent:."}) {
    ::setenv("PATH", path.c_str(), 1);
    const auto found = find_program("veltrax-planted");
    EXPECT_EQ(found, std::unexpected(ENOENT)) << "PATH=" << path;
    const ProcessFailure failure = failed({"veltrax-planted"}, "", {});
    EXPECT_EQ(failure.error_number, ENOENT) << "PATH=" << path;
  }
  // Found where an absolute entry names it; a file that is not executable
  // is passed over, and named when it is all there is.
  ::setenv("PATH", ("/nonexistent:" + folder.file("sub") + ":" + folder.file("")).c_str(), 1);
  EXPECT_EQ(find_program("veltrax-planted"), planted);
  EXPECT_EQ(ran({"veltrax-planted"}).output, "planted\n");
  ::setenv("PATH", folder.file("sub").c_str(), 1);
  EXPECT_EQ(find_program("veltrax-planted"), std::unexpected(EACCES));
  // A name with a slash is the path it names.
  EXPECT_EQ(find_program("./veltrax-planted"), "./veltrax-planted");
  EXPECT_EQ(find_program(""), std::unexpected(ENOENT));
  std::filesystem::current_path(was_folder);
  ::setenv("PATH", was_path.c_str(), 1);
}

TEST(RunProcess, TheChildInheritsTheEnvironmentAndLeadsItsOwnGroup) {
  ::setenv("VELTRAX_PROCESS_TEST", "inherited value", 1);
  EXPECT_EQ(ran({"sh", "-c", "printf %s \"$VELTRAX_PROCESS_TEST\""}).output, "inherited value");
  ::unsetenv("VELTRAX_PROCESS_TEST");

  // /proc/self/stat: pid (comm) state ppid pgrp session ...
  std::istringstream stat(ran({"cat", "/proc/self/stat"}).output);
  std::string pid, comm, state, ppid, pgrp, session;
  stat >> pid >> comm >> state >> ppid >> pgrp >> session;
  EXPECT_EQ(pgrp, pid);
  // A session of its own: what it leaves behind is told from what this
  // process did not start by that.
  EXPECT_EQ(session, pid);
}

TEST(RunProcess, TheChildDoesNotInheritAnIgnoredSigpipe) {
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  const std::string status = ran({"cat", "/proc/self/status"}).output;
  std::signal(SIGPIPE, previous);
  const auto at = status.find("SigIgn:");
  ASSERT_NE(at, std::string::npos);
  const unsigned long long ignored = std::stoull(status.substr(at + 7), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
}

// A descriptor the caller left open, close-on-exec or not, never reaches a
// child: it could be a file holding a key.
TEST(RunProcess, TheChildGetsOnlyTheStandardDescriptors) {
  const int left_open = ::fcntl(STDERR_FILENO, F_DUPFD, 100);
  ASSERT_GE(left_open, 100);
  const std::string open_in_child = ran({"sh", "-c", "ls /proc/$$/fd"}).output;
  ::close(left_open);
  EXPECT_EQ(open_in_child, "0\n1\n2\n");
}

// A grandchild that left the child's group for a session of its own comes
// back to this process when the child ends, and is ended with it.
TEST(RunProcess, WhatTheChildLeftInASessionOfItsOwnIsEnded) {
  ASSERT_TRUE(adopt_orphans());
  TempDir dir;
  const std::string pid_file = dir.file("pid");
  const std::string script =
      "setsid sleep 30 </dev/null >/dev/null 2>&1 & echo $! > " + pid_file + "; printf done";
  EXPECT_EQ(ran({"sh", "-c", script}).output, "done");
  std::ifstream file(pid_file);
  pid_t escaped = 0;
  ASSERT_TRUE(file >> escaped);
  EXPECT_TRUE(ended(escaped));
  // Reaped here, not left a zombie.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(escaped)));
}

// Whether `pid` is running: there, and not a zombie.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto state = line.rfind(") ");
  return state != std::string::npos && line[state + 2] != 'Z';
}

pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const auto state = line.rfind(") ");
  if (state == std::string::npos) return 0;
  std::istringstream fields(line.substr(state + 4));
  pid_t parent = 0;
  fields >> parent;
  return parent;
}

pid_t pid_in(const std::string& path) {
  std::ifstream file(path);
  pid_t pid = 0;
  file >> pid;
  return pid;
}

// Only what a started child left is ended: not a child this process had
// before it began to adopt orphans (a helper of a wrapper script that then
// `exec`ed the program), nor an orphan that came from such a child.
TEST(AdoptOrphans, EndsOnlyWhatItsStartedChildrenLeft) {
  TempDir dir;
  const std::string kept_file = dir.file("kept");
  const std::string escaped_file = dir.file("escaped");
  // The helper's own child waits for its input to end, leaving its child
  // (the orphan to be) behind; the helper then stays.
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  const std::string inner =
      "sleep 30 </dev/null >/dev/null 2>&1 & echo $! > " + kept_file + "; read line; exit 0";
  const std::string script = "sh -c '" + inner + "'; exec sleep 30";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_addclose(&actions, input[1]);
  const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
  pid_t helper = 0;
  ASSERT_EQ(posix_spawnp(&helper, "sh", &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  pid_t orphan = 0;
  // Whatever happens below, neither outlives the test.
  const std::shared_ptr<void> cleanup(nullptr, [&](void*) {
    for (const pid_t pid : {helper, orphan}) {
      if (pid > 0 && running(pid)) ::kill(pid, SIGKILL);
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (pid_in(kept_file) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  orphan = pid_in(kept_file);
  ASSERT_NE(orphan, 0);

  ASSERT_TRUE(adopt_orphans());
  ::close(input[1]);
  while (parent_of(orphan) != ::getpid() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(parent_of(orphan), ::getpid());

  EXPECT_EQ(ran({"sh", "-c",
                 "setsid sleep 30 </dev/null >/dev/null 2>&1 & echo $! > " + escaped_file +
                     "; printf done"})
                .output,
            "done");
  EXPECT_TRUE(ended(pid_in(escaped_file)));
  EXPECT_TRUE(running(helper));
  EXPECT_TRUE(running(orphan));
}

TEST(ChildProcess, ADroppedChildIsKilledAndReaped) {
  pid_t pid = 0;
  {
    auto child = ChildProcess::start({{"sleep", "30"},
                                      std::nullopt,
                                      ChildStream::discard,
                                      ChildStream::discard,
                                      ChildStream::discard});
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
    EXPECT_EQ(child->stdin_fd(), -1);
  }
  // Reaped by us: no longer our child to wait for.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ChildProcess, RunsInTheEnvironmentItIsGiven) {
  auto child = ChildProcess::start({{"sh", "-c", "printf %s \"$ONLY\""},
                                    std::vector<std::string>{"ONLY=this"},
                                    ChildStream::discard,
                                    ChildStream::pipe,
                                    ChildStream::discard});
  ASSERT_TRUE(child.has_value());
  std::string output;
  char buffer[64];
  ssize_t n;
  while ((n = ::read(child->stdout_fd(), buffer, sizeof buffer)) > 0) output.append(buffer, n);
  EXPECT_EQ(output, "this");
  EXPECT_EQ(child->wait(), (ChildProcess::Exit{true, 0}));
}

// Both ends of one pipe, closed at the end of the test.
struct TestPipe {
  OwnedFd read_end;
  OwnedFd write_end;
  TestPipe() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    read_end = OwnedFd(ends[0]);
    write_end = OwnedFd(ends[1]);
  }
  void write(std::string_view bytes) const {
    ASSERT_EQ(::write(write_end.get(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }
};

PipeWaitLimit within(std::chrono::milliseconds wait, const WakeSignal* wake = nullptr) {
  return {std::chrono::steady_clock::now() + wait, wake};
}

TEST(PipeLineReader, ReadsLinesAcrossItsBufferAndRefusesOverLongOnes) {
  TestPipe pipe;
  const std::string long_line = std::string(PipeLineReader::kBufferSize + 10, 'a') + "\n";
  std::thread writer([&] {
    pipe.write("one\ntwo\n");
    pipe.write(long_line);
    pipe.write_end.reset();
  });
  PipeLineReader roomy(pipe.read_end.get(), PipeLineReader::kBufferSize * 2);
  std::string line;
  EXPECT_EQ(roomy.read_line(line, within(5s)).status, PipeStatus::done);
  EXPECT_EQ(line, "one\n");
  EXPECT_EQ(roomy.read_line(line, within(5s)).status, PipeStatus::done);
  EXPECT_EQ(line, "two\n");
  EXPECT_EQ(roomy.read_line(line, within(5s)).status, PipeStatus::done);
  EXPECT_EQ(line, long_line);
  EXPECT_EQ(roomy.read_line(line, within(5s)).status, PipeStatus::closed);
  writer.join();

  // The limit holds the line end: 19 bytes and a line end pass, 20 do not.
  TestPipe limited;
  limited.write(std::string(19, 'b') + "\n" + std::string(20, 'c') + "rest");
  limited.write_end.reset();
  PipeLineReader reader(limited.read_end.get(), 20);
  EXPECT_EQ(reader.read_line(line, within(5s)).status, PipeStatus::done);
  EXPECT_EQ(line, std::string(19, 'b') + "\n");
  EXPECT_EQ(reader.read_line(line, within(5s)).status, PipeStatus::too_long);
  EXPECT_EQ(line, "");
  EXPECT_EQ(reader.read_line(line, within(5s)).status, PipeStatus::unended);
  EXPECT_EQ(reader.read_line(line, within(5s)).status, PipeStatus::closed);
}

TEST(PipeLineReader, AWaitEndsAtItsDeadlineOrWhenWoken) {
  TestPipe pipe;
  PipeLineReader reader(pipe.read_end.get(), 64);
  std::string line;
  pipe.write("half");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(reader.read_line(line, within(100ms)).status, PipeStatus::timed_out);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);

  WakeSignal wake;
  std::thread waker([&] {
    std::this_thread::sleep_for(50ms);
    wake.raise();
  });
  EXPECT_EQ(reader.read_line(line, {std::nullopt, &wake}).status, PipeStatus::woken);
  waker.join();
  // It stays raised.
  EXPECT_EQ(reader.read_line(line, {std::nullopt, &wake}).status, PipeStatus::woken);
}

TEST(WriteToPipe, WaitsForRoomWithinItsLimitAndReportsAClosedReader) {
  TestPipe pipe;
  const std::string megabyte(1 << 20, 'm');
  // Nobody reads: the pipe fills and the write ends at the deadline.
  EXPECT_EQ(write_to_pipe(pipe.write_end.get(), megabyte, within(100ms)).status,
            PipeStatus::timed_out);

  TestPipe drained;
  std::string received;
  std::thread reader([&] {
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(drained.read_end.get(), buffer, sizeof buffer)) > 0)
      received.append(buffer, n);
  });
  EXPECT_EQ(write_to_pipe(drained.write_end.get(), megabyte, within(10s)).status, PipeStatus::done);
  drained.write_end.reset();
  reader.join();
  EXPECT_EQ(received, megabyte);

  TestPipe orphan;
  orphan.read_end.reset();
  const auto closed = write_to_pipe(orphan.write_end.get(), "x", within(1s));
  EXPECT_EQ(closed.status, PipeStatus::failed);
  EXPECT_EQ(closed.error_number, EPIPE);
}

}  // namespace
}  // namespace veltrax::platform
