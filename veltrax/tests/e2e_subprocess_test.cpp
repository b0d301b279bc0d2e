// `subprocess` sources end to end: the program lists a plug-in that
// answered its handshake with the kind and capabilities it declared, and
// one that could not be started or handshaken with the reason; a command
// starts only the plug-ins it uses.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "veltrax/tests/e2e_support.hpp"

namespace veltrax::e2e {
namespace {

// Drives the program against a fake plug-in whose behaviour is scripted. write_scenario() puts the
// steps in a file, the configuration passes that file's path as the plug-in's first argument, and
// some tests add a log path as the second. The log is how a test learns what went on inside the
// other process: which descriptors it saw, what it started, and how often it was started itself.
// BesideOthers packs such a plug-in together with a Markdown folder and two sources that cannot
// start, for the tests that count starts.
constexpr const char* kFakePlugin = VELTRAX_FAKE_PLUGIN;

// Writes the steps beside the work folder, not inside it, and returns the path for use in `args`.
// The temporary stream is closed at the end of its statement, so the file is complete before any
// run reads it. The name is fixed: a second call in the same sandbox replaces the first scenario.
std::string write_scenario(const Sandbox& sandbox, const std::string& steps) {
  const auto path = sandbox.work().parent_path() / "scenario";
  std::ofstream(path) << steps;
  return path.string();
}

TEST(E2eSubprocess, SourcesListShowsPluginsAndWhyOthersAreBroken) {
  Sandbox sandbox;
  const auto scenario = write_scenario(sandbox, "handshake\nserve\n");
  // A project document may not start programs; the user's own may.
  sandbox.write_user_config(
      "sources:\n"
      "  plug:\n"
      "    plugin: subprocess\n"
      "    config:\n"
      "      command: " +
      std::string(kFakePlugin) + "\n      args: [" + scenario +
      "]\n"
      "  gone:\n"
      "    plugin: subprocess\n"
      "    config: {command: no-such-veltrax-plugin}\n"
      "  blank:\n"
      "    plugin: subprocess\n"
      "    config: {command: '  '}\n"
      "  secretive:\n"
      "    plugin: subprocess\n"
      "    config: {command: " +
      std::string(kFakePlugin) + ", secrets: [UNSET_PLUGIN_TOKEN]}\n");
  const auto run = sandbox.run({"sources", "list"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // Rows come out sorted by name, not in document order (plug, gone, blank, secretive). The second
  // column is the kind the plug-in declared, `fake`, once it has answered, and the configured word
  // `subprocess` otherwise. A command of two spaces counts as naming no program. Three broken
  // sources still give exit 0 and an empty standard error, since reporting their state is this
  // command's answer.
  EXPECT_EQ(run.out,
            "blank      subprocess  unavailable — configuration for this source is invalid: "
            "source blank: `command` must name the program that serves this source\n"
            "gone       subprocess  unavailable — the source could not be reached: could not run "
            "the plugin program \"no-such-veltrax-plugin\": No such file or directory (os error "
            "2)\n"
            "plug       fake        native: label, status, search-title, project; deps: task "
            "forward-only, project forward-only; page <= 50\n"
            "secretive  subprocess  unavailable — authentication for this source failed: source "
            "secretive: nothing defines UNSET_PLUGIN_TOKEN, which this source's `secrets` names; "
            "export it, or add it to the credentials file\n\n");
  EXPECT_EQ(run.err, "");
}

// The plug-in sees none of the caller's open files, and what it started in a
// session of its own is gone once the command has ended.
TEST(E2eSubprocess, NothingOfTheCallersReachesThePluginAndNothingItStartedOutlivesTheCommand) {
  Sandbox sandbox;
  const auto log = sandbox.work().parent_path() / "plugin-log";
  // The `fds` step stands before the handshake, so the descriptors are recorded before the plug-in
  // begins to talk to the program.
  const auto scenario =
      write_scenario(sandbox, "fds\ngrandchild escaped 30000\nhandshake\nserve\n");
  sandbox.write_user_config(
      "sources:\n  plug:\n    plugin: subprocess\n    config:\n"
      "      command: " +
      std::string(kFakePlugin) + "\n      args: [" + scenario + ", " + log.string() + "]\n");
  // Left open without close-on-exec, as a shell's `9<private.env` would be.
  const int left_open = ::fcntl(STDERR_FILENO, F_DUPFD, 100);
  // F_DUPFD gives the lowest free descriptor from 100 up, without close-on-exec, so a child would
  // inherit it unless the program prevents that. A failed call returns -1 and stops the test here.
  // The descriptor has to stay open until the run is over, or there would be nothing to leak.
  ASSERT_GE(left_open, 100);
  const auto run = sandbox.run({"sources", "list"});
  ::close(left_open);
  EXPECT_EQ(run.exit_code, 0) << run.err;

  std::vector<std::string> open_fds;
  std::vector<std::string> grandchildren;
  std::ifstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("fd ")) open_fds.push_back(line);
    // "grandchild " is 11 characters long, so "grandchild 4242" leaves "4242", the process id used
    // in the /proc path below.
    if (line.starts_with("grandchild ")) grandchildren.push_back(line.substr(11));
  }
  // Comparing with an empty vector instead of calling empty() makes a failure print the leaked
  // descriptors' lines.
  EXPECT_EQ(open_fds, std::vector<std::string>{});
  // This must be an ASSERT: front() on an empty vector is undefined. It also keeps the next check
  // from passing merely because no grandchild was ever started.
  ASSERT_EQ(grandchildren.size(), 1u);
  // /proc keeps an entry for a process that has exited but has not been reaped, so the grandchild
  // must be both ended and collected by now.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + grandchildren.front()));
}

TEST(E2eSubprocess, ARelativeCommandIsFoundFromAFolderBelowItsDocument) {
  Sandbox sandbox;
  const auto scenario = write_scenario(sandbox, "handshake\nserve\n");
  std::filesystem::create_directories(sandbox.work() / "plugins");
  // Gives the relative command something to find next to the document. Resolved from the folder
  // the command runs in, it would be a/b/plugins/fake-plugin, which does not exist.
  std::filesystem::copy_file(kFakePlugin, sandbox.work() / "plugins" / "fake-plugin");
  sandbox.write_config(
      "sources:\n  plug:\n    plugin: subprocess\n    config:\n"
      "      command: plugins/fake-plugin\n      args: [" +
      scenario + "]\n");
  // A project document may not start programs by itself, so this one is listed in the user's
  // `trusted-projects`. The folder has to be made first because ofstream creates no directories.
  // canonical() needs an existing file, so write_config() must come before it.
  std::filesystem::create_directories(sandbox.user_config());
  std::ofstream(sandbox.user_config() / "trusted-projects")
      << std::filesystem::canonical(sandbox.work() / "veltrax.yaml").string() << "\n";
  const auto below = sandbox.work() / "a" / "b";
  std::filesystem::create_directories(below);
  sandbox.run_in(below);
  const auto run = sandbox.run({"sources", "list"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out,
            "plug  fake  native: label, status, search-title, project; deps: task forward-only, "
            "project forward-only; page <= 50\n\n");
  EXPECT_EQ(run.err, "");
}

// Beside a Markdown folder: a plug-in that logs its start, one whose
// program does not exist and one whose program cannot be run.
class BesideOthers {
 public:
  // Sets up four sources: `md` with one task, `plug` with one task, and `gone` and `inert`, which
  // fail in different ways. `gone` names no existing program (error 2). `inert` exists but is
  // written as an ordinary file without execute permission (error 13). They go in the user's
  // document, which may start programs.
  BesideOthers() {
    const auto folder = sandbox_.work().parent_path();
    log_ = folder / "plugin-log";
    std::filesystem::create_directories(sandbox_.work() / "notes" / "tasks");
    std::ofstream(sandbox_.work() / "notes" / "tasks" / "one.md") << "---\ntitle: One\n---\n";
    std::ofstream(folder / "inert") << "not a program\n";
    const std::string task =
        R"({"id":"t1","key":null,"title":"Plugged","content":null,)"
        R"("status":{"category":"todo","name":"Todo"},"priority":"none","labels":[],)"
        R"("project":null,"url":null,"location":null,"created_at":null,"updated_at":null,)"
        R"("metadata":{},"repositories":[]})";
    // The table gives a fixed answer for each request it names. The null `next` makes the single
    // item the whole listing, and `end_command` has an answer because the handshake declares
    // `ends_commands`.
    const auto scenario =
        write_scenario(sandbox_,
                       "handshake {\"ends_commands\":true}\ntable {\"answers\":{\"query_tasks\":"
                       "{\"result\":{\"items\":[" +
                           task + "],\"next\":null}},\"end_command\":{\"result\":{}}}}\n");
    sandbox_.write_user_config("sources:\n  md: {plugin: local-md, config: {root: " +
                               (sandbox_.work() / "notes").string() +
                               "}}\n"
                               "  plug:\n    plugin: subprocess\n    config:\n      command: " +
                               std::string(kFakePlugin) + "\n      args: [" + scenario + ", " +
                               log_.string() +
                               "]\n"
                               "  gone:\n    plugin: subprocess\n"
                               "    config: {command: no-such-veltrax-plugin}\n"
                               "  inert:\n    plugin: subprocess\n    config: {command: " +
                               (folder / "inert").string() + "}\n");
  }

  // Runs share one sandbox and one log, so starts() adds up over the life of the object.
  Run run(const std::vector<std::string>& args) const { return sandbox_.run(args); }

  // How many times the plug-in was started: it logs its pid first.
  std::size_t starts() const {
    // With no log file the stream fails to open, the loop never runs and the count is 0, which is
    // what a plug-in that was never started looks like.
    std::ifstream log(log_);
    std::size_t starts = 0;
    for (std::string line; std::getline(log, line);) starts += line.starts_with("pid ") ? 1 : 0;
    return starts;
  }

  // The program's messages quote this path, so tests need it to build their expected text.
  std::string inert() const { return (sandbox_.work().parent_path() / "inert").string(); }

 private:
  Sandbox sandbox_;
  std::filesystem::path log_;
};

// A command that names only other sources starts no plug-in, nor tells one
// the command has ended.
TEST(E2eSubprocess, ACommandStartsNoPluginItDoesNotUse) {
  // The source is named either by --source or by the `md:` prefix of an id, and the last command
  // writes instead of reading.
  const std::vector<std::vector<std::string>> commands{
      {"task", "list", "--source", "md"},
      {"project", "list", "--source", "md"},
      {"task", "show", "md:one"},
      {"task", "deps", "md:one"},
      {"task", "status", "set", "md:one", "done"},
  };
  for (const auto& command : commands) {
    // A new setup per command keeps the start count its own and stops the status change from
    // reaching another run.
    BesideOthers setup;
    const auto run = setup.run(command);
    EXPECT_EQ(run.exit_code, 0) << command[1] << " " << command[2] << ": " << run.err;
    // Silence also shows that `gone` and `inert` were not tried, since their failures would be
    // reported here.
    EXPECT_EQ(run.err, "") << command[1] << " " << command[2];
    EXPECT_EQ(setup.starts(), 0u) << command[1] << " " << command[2];
  }
}

// A command that uses a plug-in starts it once; one that cannot start is
// reported as it always was, and the other sources still answer.
TEST(E2eSubprocess, APluginIsStartedOnceByACommandThatUsesItAndOneThatCannotIsReported) {
  const std::string gone =
      "source gone could not answer: the source could not be reached: could not run the plugin "
      "program \"no-such-veltrax-plugin\": No such file or directory (os error 2)\n";
  // One setup serves all five runs, so the start counts below are running totals: 1, 2, then 3 at
  // the end.
  BesideOthers setup;
  const std::string inert =
      "source inert could not answer: the source could not be reached: "
      "could not run the plugin program \"" +
      setup.inert() + "\": Permission denied (os error 13)\n";
  // A partial answer prints the same rows with or without --allow-partial; the flag turns exit 4
  // into exit 0.
  const std::string rows = "md:one   backlog  One\nplug:t1  todo     Plugged\n\n";
  auto run = setup.run({"task", "list"});
  EXPECT_EQ(run.exit_code, 4);
  EXPECT_EQ(run.out, rows);
  EXPECT_EQ(run.err, "veltrax: " + gone + "veltrax: " + inert +
                         "veltrax: next: fix the source(s) named above — each line says what "
                         "failed — or re-run with --allow-partial to accept an answer without "
                         "them.\n");
  EXPECT_EQ(setup.starts(), 1u);

  run = setup.run({"task", "list", "--allow-partial"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, rows);
  EXPECT_EQ(setup.starts(), 2u);

  run = setup.run({"task", "show", "inert:x"});
  EXPECT_EQ(run.exit_code, 4);
  // The one source asked failed: there is no answer to accept without it.
  EXPECT_EQ(run.err, "veltrax: " + inert +
                         "veltrax: next: no source answered, so there is no answer to accept "
                         "without the source(s) named above; fix them — each line says what "
                         "failed — then run the command again.\n");

  // Here the failed source gives exit 1 and a message about building it, where `task show` above
  // gave exit 4 and "could not answer".
  run = setup.run({"task", "comment", "list", "gone:x"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err,
            "veltrax: source gone could not be built: the source could not be reached: could not "
            "run the plugin program \"no-such-veltrax-plugin\": No such file or directory (os "
            "error 2)\nnext: fix that source — `veltrax sources list` reports its state — then "
            "run the command again.\n");

  run = setup.run({"sources", "list"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // Rows are sorted, so everything before the `md` row is `gone` and `inert`. The cut falls on the
  // newline itself, which is why the expected text has none at its end. Without an `md` row, find
  // gives npos, substr keeps the whole output and the comparison fails.
  EXPECT_EQ(run.out.substr(0, run.out.find("\nmd ")),
            "gone   subprocess  unavailable — the source could not be reached: could not run the "
            "plugin program \"no-such-veltrax-plugin\": No such file or directory (os error 2)\n"
            "inert  subprocess  unavailable — the source could not be reached: could not run the "
            "plugin program \"" +
                setup.inert() + "\": Permission denied (os error 13)");
  // The leading newline ties the match to the start of a row; the three spaces pad "plug" to the
  // width of "inert" plus the two-space gap.
  EXPECT_NE(run.out.find("\nplug   fake "), std::string::npos) << run.out;
  // The total rose from 2 to 3 over the last three runs. Listing sources needs the plug-in's
  // handshake and accounts for that one start; the two commands naming `inert` and `gone` left
  // `plug` alone.
  EXPECT_EQ(setup.starts(), 3u);
}

}  // namespace
}  // namespace veltrax::e2e
