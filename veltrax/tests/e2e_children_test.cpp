// What the program starts it ends, and nothing else: a helper its caller
// started before `exec`ing it keeps running; helpers a plug-in left behind
// are reaped as soon as they end; and told to stop (SIGINT, SIGTERM,
// SIGHUP), it ends the whole tree of a hung plug-in or check command before
// it exits with the signal's status.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "veltrax/tests/e2e_support.hpp"

namespace veltrax::e2e {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using Exit = platform::ChildProcess::Exit;

constexpr const char* kFakePlugin = VELTRAX_FAKE_PLUGIN;

// The state letter /proc gives `pid`; 0 once it is gone.
char state_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const auto close = line.rfind(") ");
  return close == std::string::npos ? 0 : line[close + 2];
}

bool running(pid_t pid) {
  const char state = state_of(pid);
  return state != 0 && state != 'Z';
}

// Whether `done` holds within `limit`, asked every few milliseconds.
bool within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  const auto until = SteadyClock::now() + limit;
  while (!done()) {
    if (SteadyClock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// How many lines of `path` start with `prefix`.
std::size_t lines_logged(const std::filesystem::path& path, std::string_view prefix) {
  std::size_t count = 0;
  std::ifstream lines(path);
  for (std::string line; std::getline(lines, line);) count += line.starts_with(prefix) ? 1 : 0;
  return count;
}

// The numbers on the lines of `path` that start with `prefix`.
std::vector<pid_t> pids_logged(const std::filesystem::path& path, std::string_view prefix) {
  std::vector<pid_t> pids;
  std::ifstream lines(path);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(prefix)) pids.push_back(std::stoi(line.substr(prefix.size())));
  }
  return pids;
}

// Kills, when it goes, each process it was told of that still runs: a test
// that fails leaves nothing behind.
struct KillWhenDone {
  std::vector<pid_t> pids;
  ~KillWhenDone() {
    for (const pid_t pid : pids) {
      if (running(pid)) ::kill(pid, SIGKILL);
    }
  }
};

// The program run with `args` in the sandbox's working folder by a shell
// that first runs `prelude` and then `exec`s it, so that what the prelude
// started in the background becomes the program's child. Its output goes
// to `out` and `err` beside the working folder.
platform::ChildProcess start_program(const Sandbox& sandbox, const std::string& prelude,
                                     const std::vector<std::string>& args) {
  std::vector<std::string> argv = {
      "/bin/sh", "-c", "cd \"$0\" || exit 1\n" + prelude + "\nexec \"$@\" >../out 2>../err",
      sandbox.work().string(), VELTRAX_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = platform::ChildProcess::start(
      {argv, sandbox.environment(), platform::ChildStream::discard, platform::ChildStream::discard,
       platform::ChildStream::discard});
  if (!child) throw std::runtime_error("the program could not be started");
  return std::move(*child);
}

std::optional<Exit> exit_within(platform::ChildProcess& program, std::chrono::milliseconds limit) {
  std::optional<Exit> exit;
  within(limit, [&] {
    auto ended = program.try_wait();
    if (ended && *ended) exit = **ended;
    return exit.has_value() || !ended;
  });
  return exit;
}

std::string error_output(const Sandbox& sandbox) {
  std::ifstream err(sandbox.work().parent_path() / "err");
  return std::string(std::istreambuf_iterator<char>(err), {});
}

// A `subprocess` source named `plug` running the fake plug-in with `steps`,
// its log at `log`.
void use_plugin(const Sandbox& sandbox, const std::string& steps,
                const std::filesystem::path& log) {
  const auto scenario = sandbox.work().parent_path() / "scenario";
  std::ofstream(scenario) << steps;
  sandbox.write_user_config(
      "sources:\n  plug:\n    plugin: subprocess\n    config:\n"
      "      command: " +
      std::string(kFakePlugin) + "\n      args: [" + scenario.string() + ", " + log.string() +
      "]\n");
}

// `bash -c 'sleep 301 & exec veltrax …'`: the shell's helper becomes the
// program's child, and is not among what the program ends; what its
// plug-in left in a session of its own is.
TEST(E2eChildren, AHelperItsCallerStartedOutlivesTheCommand) {
  Sandbox sandbox;
  const auto root = sandbox.work().parent_path();
  const auto log = root / "plugin-log";
  use_plugin(sandbox, "grandchild escaped 30000\nhandshake\nserve\n", log);
  auto program =
      start_program(sandbox, "sleep 301 </dev/null >/dev/null 2>&1 & echo \"helper $!\" > helper",
                    {"sources", "list"});
  const auto exit = exit_within(program, 30s);
  KillWhenDone cleanup{pids_logged(root / "work" / "helper", "helper ")};
  for (const pid_t pid : pids_logged(log, "grandchild ")) cleanup.pids.push_back(pid);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->exited && exit->code == 0) << exit->code << error_output(sandbox);
  ASSERT_EQ(cleanup.pids.size(), 2u);
  EXPECT_TRUE(running(cleanup.pids[0]));
  EXPECT_FALSE(running(cleanup.pids[1]));
}

struct Stop {
  // Run by the shell that then `exec`s the program.
  std::string prelude;
  // Sent in this order, all at once.
  std::vector<int> signals;
  int status;
};
const Stop kStops[] = {
    {"", {SIGINT}, 130},
    {"", {SIGTERM}, 143},
    {"", {SIGHUP}, 129},
    // Started ignoring SIGHUP, as under `nohup`, the program keeps ignoring it.
    {"trap '' HUP", {SIGHUP, SIGTERM}, 143},
};

void send(const Stop& stop, pid_t pid) {
  for (const int signal : stop.signals) EXPECT_EQ(::kill(pid, signal), 0);
}

// A plug-in that never answers the query, with its group, a grandchild in a
// session of its own and a live orphan the program adopted: all end with the
// command. Ten helpers it left that ended by themselves before are already
// reaped.
TEST(E2eChildren, StoppedWhileAPluginHangsItEndsThePluginsTreeFirst) {
  std::string steps;
  for (int i = 0; i < 10; ++i) steps += "orphan 100\n";
  steps +=
      "grandchild group 30000\ngrandchild escaped 30000\norphan 30000\nhandshake\nread\n"
      "sleep 30000\n";
  for (const Stop& stop : kStops) {
    Sandbox sandbox;
    const auto log = sandbox.work().parent_path() / "plugin-log";
    use_plugin(sandbox, steps, log);
    auto program = start_program(sandbox, stop.prelude, {"task", "list"});
    KillWhenDone cleanup;
    // The handshake and the query have reached it: it hangs from here on.
    EXPECT_TRUE(within(30s, [&] { return lines_logged(log, "received ") >= 2; }))
        << error_output(sandbox);
    for (const char* prefix : {"pid ", "grandchild ", "orphan "}) {
      for (const pid_t pid : pids_logged(log, prefix)) cleanup.pids.push_back(pid);
    }
    ASSERT_EQ(cleanup.pids.size(), 14u);
    const std::vector<pid_t> ended_alone(cleanup.pids.begin() + 3, cleanup.pids.begin() + 13);
    EXPECT_TRUE(within(1s,
                       [&] {
                         for (const pid_t pid : ended_alone) {
                           if (state_of(pid) != 0) return false;
                         }
                         return true;
                       }))
        << "status " << stop.status;

    send(stop, program.pid());
    const auto exit = exit_within(program, 5s);
    ASSERT_TRUE(exit) << "status " << stop.status;
    EXPECT_TRUE(exit->exited) << "ended by signal " << exit->code;
    EXPECT_EQ(exit->code, stop.status) << error_output(sandbox);
    // The plug-in's output closing with its death is the stop's doing, not
    // a failure of the read to report.
    EXPECT_EQ(error_output(sandbox), "") << "status " << stop.status;
    for (const pid_t pid : cleanup.pids) {
      EXPECT_TRUE(within(3s, [&] { return !running(pid); })) << "status " << stop.status;
    }
  }
}

// Stopped while it writes a task file of 20 MB, the program removes its
// staging file before it exits with the signal's status (or it finished
// first): the folder holds the task, whole in its old form or its new one,
// and nothing else.
TEST(E2eChildren, StoppedDuringAMarkdownWriteItLeavesNoStagingFile) {
  const std::string old_text = "---\ntitle: One\n---\nOld.\n";
  std::string content;
  while (content.size() < (20u << 20)) content += "The reload path loses its state again.\n";
  for (const Stop& stop : kStops) {
    Sandbox sandbox;
    const auto tasks = sandbox.work() / "notes" / "tasks";
    write_file_bytes(tasks / "one.md", old_text);
    write_file_bytes(sandbox.work() / "content.md", content);
    sandbox.write_config("sources:\n  md: {plugin: local-md, config: {root: notes}}\n");
    auto program = start_program(sandbox, stop.prelude,
                                 {"task", "content", "set", "md:one", "--file", "content.md"});
    const auto staging = [&] {
      for (const auto& entry : std::filesystem::directory_iterator(tasks)) {
        if (entry.path().filename().string().ends_with(".veltrax-staging")) return true;
      }
      return false;
    };
    // Stopped while its staging file is there.
    EXPECT_TRUE(within(30s, [&] { return staging() || !running(program.pid()); }));
    send(stop, program.pid());
    const auto exit = exit_within(program, 10s);
    ASSERT_TRUE(exit) << "status " << stop.status;
    EXPECT_TRUE(exit->exited) << "ended by signal " << exit->code;
    EXPECT_TRUE(exit->code == stop.status || exit->code == 0)
        << exit->code << error_output(sandbox);
    const auto left = folder_files(tasks);
    std::string names;
    for (const auto& [name, bytes] : left) names += " " + name;
    ASSERT_EQ(left.size(), 1u) << "status " << stop.status << ":" << names;
    const std::string& now = left.at("one.md");
    EXPECT_TRUE(now == old_text || now.find(content) != std::string::npos)
        << "a task file of " << now.size() << " bytes";
  }
}

// A check command that never answers, with a child in its group, one in a
// session of its own and an orphan the program adopted: all end with the
// command.
TEST(E2eChildren, StoppedWhileACheckCommandHangsItEndsTheCommandsTreeFirst) {
  const std::string quiet = " </dev/null >/dev/null 2>&1 & echo $! >> \"$1\"";
  const std::string script = "echo $$ >> \"$1\"; sleep 300" + quiet + "; setsid sleep 300" + quiet +
                             "; (setsid sleep 300" + quiet + "); wait";
  for (const Stop& stop : kStops) {
    Sandbox sandbox;
    const auto log = sandbox.work().parent_path() / "check-log";
    sandbox.write_config(
        "sources:\n  work:\n    plugin: in-memory\n    visibility: public\n    config:\n"
        "      tasks:\n"
        "        - {id: T-1, title: One, status: {category: todo, name: Todo}, priority: low, "
        "labels: []}\n");
    sandbox.write_user_config("write_policy:\n  check_command: [sh, -c, '" + script + "', sh, " +
                              log.string() + "]\n");
    auto program =
        start_program(sandbox, stop.prelude, {"task", "priority", "set", "work:T-1", "high"});
    KillWhenDone cleanup;
    EXPECT_TRUE(within(30s, [&] { return lines_logged(log, "") >= 4; })) << error_output(sandbox);
    cleanup.pids = pids_logged(log, "");
    ASSERT_EQ(cleanup.pids.size(), 4u);

    send(stop, program.pid());
    const auto exit = exit_within(program, 5s);
    ASSERT_TRUE(exit) << "status " << stop.status;
    EXPECT_TRUE(exit->exited) << "ended by signal " << exit->code;
    EXPECT_EQ(exit->code, stop.status) << error_output(sandbox);
    for (const pid_t pid : cleanup.pids) {
      EXPECT_TRUE(within(3s, [&] { return !running(pid); })) << "status " << stop.status;
    }
  }
}

// Stopped while the plug-in it copies from hangs, a copy says in one line
// what may have landed and that the same copy adopts it; a dry run, which
// writes nothing, says nothing.
TEST(E2eChildren, AStoppedCopySaysWhatMayHaveLanded) {
  for (const bool dry_run : {false, true}) {
    for (const Stop& stop : kStops) {
      Sandbox sandbox;
      const auto log = sandbox.work().parent_path() / "plugin-log";
      use_plugin(sandbox, "handshake\nread\nsleep 30000\n", log);
      std::filesystem::create_directories(sandbox.work() / "notes" / "tasks");
      sandbox.write_config("sources:\n  md: {plugin: local-md, config: {root: notes}}\n");
      std::vector<std::string> args = {"task", "copy", "plug:T-1", "--to", "md"};
      if (dry_run) args.push_back("--dry-run");
      auto program = start_program(sandbox, stop.prelude, args);
      KillWhenDone cleanup;
      EXPECT_TRUE(within(30s, [&] { return lines_logged(log, "received ") >= 2; }))
          << error_output(sandbox);
      for (const pid_t pid : pids_logged(log, "pid ")) cleanup.pids.push_back(pid);
      send(stop, program.pid());
      const auto exit = exit_within(program, 5s);
      ASSERT_TRUE(exit) << "status " << stop.status;
      EXPECT_TRUE(exit->exited && exit->code == stop.status) << exit->code;
      EXPECT_EQ(error_output(sandbox),
                dry_run ? ""
                        : "veltrax: the copy was stopped before it finished: what it wrote into md "
                          "before the stop may have landed; run the same copy again, and it "
                          "adopts what landed rather than writing it twice\n")
          << "status " << stop.status;
    }
  }
}

}  // namespace
}  // namespace veltrax::e2e
