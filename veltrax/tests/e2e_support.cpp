/*
 * Runs a built program as a child process inside a throwaway folder tree and hands back its exit
 * code and output, with test checks built on top. A run goes from argument and environment lists,
 * through fork and execve, to files under the sandbox root or to pseudo-terminals, whose contents
 * become the Run. The capture files have fixed names that later runs overwrite, so runs on one
 * Sandbox must follow one another, except those started together, which get numbered files. Golden
 * comparison, schema validation, item locking and the concurrent writer check use these runs or
 * the sandbox's folders.
 */
#include "veltrax/tests/e2e_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/url.hpp"
#include "tests/support/scripted_clock.hpp"

namespace veltrax::e2e {
namespace {

// A file that cannot be opened gives an empty string, just as an empty file does, so callers
// cannot tell the two apart.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

Sandbox::Sandbox() : program_(VELTRAX_BIN) {
  std::string pattern = (std::filesystem::temp_directory_path() / "veltrax-e2e-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so the buffer must be writable, and afterwards
  // it holds the real folder name.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  work_ = root_ / "work";
  // Only the folder runs start in can be changed later, through run_in; write_config goes on
  // writing to the working folder.
  run_dir_ = work_;
  for (const char* dir : {"home", "config", "cache", "work", "runtime", "tmp"}) {
    std::filesystem::create_directories(root_ / dir);
  }
  // A runtime folder, the home the item locks go under and the folder that
  // stands in for /tmp are the user's alone.
  for (const char* dir : {"runtime", "home", "tmp"}) {
    // Replaces the mode outright with 0700, whatever umask the test process has.
    std::filesystem::permissions(root_ / dir, std::filesystem::perms::owner_all);
  }
}

Sandbox::~Sandbox() {
  // The overload taking an error code is used because a destructor must not throw when the cleanup
  // fails.
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

void Sandbox::write_config(const std::string& yaml) const {
  std::ofstream(work_ / "veltrax.yaml", std::ios::binary) << yaml;
}

void Sandbox::write_user_config(const std::string& yaml) const {
  // The constructor makes config but not the folder below it, and an ofstream does not create
  // folders.
  std::filesystem::create_directories(root_ / "config" / "veltrax");
  std::ofstream(root_ / "config" / "veltrax" / "config.yaml", std::ios::binary) << yaml;
}

// The list is built from nothing, so variables of the test process itself do not reach the program
// unless `env` names them. The caller's values are laid over the defaults before anything is
// filtered, which lets a test remove a default: HOME set to kLeftOut first replaces the sandbox's
// HOME and is then dropped.
std::vector<std::string> Sandbox::environment(const std::map<std::string, std::string>& env) const {
  std::map<std::string, std::string> variables = {
      {"HOME", (root_ / "home").string()},
      {"XDG_CONFIG_HOME", (root_ / "config").string()},
      {"XDG_CACHE_HOME", (root_ / "cache").string()},
      {"XDG_RUNTIME_DIR", (root_ / "runtime").string()},
      {std::string(api::kItemLockHomeVariable), (root_ / "home").string()},
      {std::string(api::kItemLockTmpVariable), (root_ / "tmp").string()},
      {"PATH", "/usr/bin:/bin"},
  };
  for (const auto& [name, value] : env) variables[name] = value;
  std::vector<std::string> entries;
  for (const auto& [name, value] : variables) {
    // kLeftOut is a string of one NUL character, which no real environment value can contain. An
    // empty value is different and still gives an entry, "NAME=".
    if (value != kLeftOut) entries.push_back(name + "=" + value);
  }
  return entries;
}

// Fills a Command whose pointer arrays point into its own strings, so it must outlive the execve
// call and its strings must not change afterwards. The pointer arrays are appended to, not
// cleared, so each call needs a fresh Command.
void Sandbox::prepare(Command& command, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env) const {
  command.entries = environment(env);
  // Pointers are taken only once the list is complete, since adding entries could move the
  // strings. The null pointer after them is how execve finds the end; the arguments below follow
  // the same order.
  for (auto& entry : command.entries) command.envp.push_back(entry.data());
  command.envp.push_back(nullptr);

  command.argv_text = {program_};
  command.argv_text.insert(command.argv_text.end(), args.begin(), args.end());
  for (auto& arg : command.argv_text) command.argv.push_back(arg.data());
  command.argv.push_back(nullptr);
}

Run Sandbox::run(const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env) const {
  const auto out_path = root_ / "stdout";
  Run run = run_with_stdout(out_path, args, env);
  run.out = read_file(out_path);
  return run;
}

Run Sandbox::run_with_input(const std::vector<std::string>& args, const std::string& input,
                            const std::map<std::string, std::string>& env) const {
  const auto in_path = root_ / "stdin";
  const auto out_path = root_ / "stdout";
  // The temporary stream is closed at the end of this statement, so the whole input is on disk
  // before the child opens it. The program then meets end of file after the last byte, and no
  // input size can block this process as a pipe could.
  std::ofstream(in_path, std::ios::binary | std::ios::trunc) << input;
  Run run = spawn(in_path, out_path, args, env);
  run.out = read_file(out_path);
  return run;
}

Run Sandbox::run_with_stdout(const std::filesystem::path& out_path,
                             const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env) const {
  return spawn("/dev/null", out_path, args, env);
}

// Returns as soon as the child is forked; the caller must wait for the pid. The command has to be
// prepared beforehand, as the child does nothing but system calls on data that is already built.
int Sandbox::start(const std::filesystem::path& in_path, const std::filesystem::path& out_path,
                   const std::filesystem::path& err_path, Command& command) const {
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    // The files are opened before chdir, so relative paths are resolved against the test process's
    // folder and not the run's.
    const int in = open(in_path.c_str(), O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A setup failure ends the child with 127, the same code as a failed execve below, so a test
    // sees it as an exit code. _exit skips the exit handlers and the buffered output the child
    // inherited from the test process.
    if (in < 0 || out < 0 || err < 0 || chdir(run_dir_.c_str()) != 0) _exit(127);
    if (open_file_limit_) {
      // Soft and hard limit are set to the same number, so an unprivileged program cannot raise
      // its limit again. It is applied after the three opens, which therefore do not run into it.
      const rlimit limit{static_cast<rlim_t>(*open_file_limit_),
                         static_cast<rlim_t>(*open_file_limit_)};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(127);
    }
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // execve does not search PATH, so the program must be given as a path. A relative one would be
    // looked up from the run's folder, because chdir has already happened.
    execve(command.argv[0], command.argv.data(), command.envp.data());
    _exit(127);
  }
  return child;
}

namespace {

// Blocks until the child ends, trying again when a signal interrupts the wait. The pid must be a
// child nobody has waited for yet.
int exit_code_of(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  // Death by a signal is reported the way shells do it: SIGABRT, number 6, gives 128 + 6 = 134.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

Run Sandbox::spawn(const std::filesystem::path& in_path, const std::filesystem::path& out_path,
                   const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env) const {
  Command command;
  prepare(command, args, env);
  const auto err_path = root_ / "stderr";
  Run run;
  // The wait comes before the read below, so standard error is read only after the program has
  // ended.
  run.exit_code = exit_code_of(start(in_path, out_path, err_path, command));
  run.err = read_file(err_path);
  return run;
}

std::vector<Run> Sandbox::run_together(const std::vector<std::vector<std::string>>& commands,
                                       const std::map<std::string, std::string>& env) const {
  std::vector<Together> each;
  for (const auto& args : commands) each.push_back({args, env});
  return run_together(each);
}

std::vector<Run> Sandbox::run_together(const std::vector<Together>& commands) const {
  std::vector<Command> prepared(commands.size());
  std::vector<pid_t> children;
  // Every child is started before the first wait, which is what lets the runs overlap. Each writes
  // to files named by its index, such as together-0.out, so outputs do not mix.
  for (std::size_t i = 0; i < commands.size(); ++i) {
    prepare(prepared[i], commands[i].args, commands[i].env);
    const std::string name = "together-" + std::to_string(i);
    children.push_back(
        start("/dev/null", root_ / (name + ".out"), root_ / (name + ".err"), prepared[i]));
  }
  std::vector<Run> runs;
  // Waiting goes by index, not by who finishes first; a child that ended early keeps its status
  // until its turn. As output goes to files, no child stalls while another is waited for.
  for (std::size_t i = 0; i < children.size(); ++i) {
    const std::string name = "together-" + std::to_string(i);
    Run run;
    run.exit_code = exit_code_of(children[i]);
    run.out = read_file(root_ / (name + ".out"));
    run.err = read_file(root_ / (name + ".err"));
    runs.push_back(std::move(run));
  }
  return runs;
}

namespace {

// A pseudo-terminal: the side this process reads, and the side the program
// writes to, set raw so that a line feed is not turned into a carriage
// return and line feed. The program's side stays open from here on, so this
// process never sees it closed before the program has it.
struct Terminal {
  int master = -1;
  int slave = -1;
};

Terminal open_terminal() {
  Terminal t;
  // O_NOCTTY keeps the terminal from becoming this process's controlling terminal. With O_CLOEXEC
  // these descriptors vanish at execve, and the program keeps only the copies made by dup2, which
  // does not carry the flag over.
  t.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (t.master < 0 || grantpt(t.master) != 0 || unlockpt(t.master) != 0) {
    throw std::runtime_error("no pseudo-terminal");
  }
  // The other side can be opened only after grantpt and unlockpt have succeeded.
  const std::string slave_path = ptsname(t.master);
  t.slave = open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (t.slave < 0) throw std::runtime_error("cannot open " + slave_path);
  termios mode{};
  tcgetattr(t.slave, &mode);
  cfmakeraw(&mode);
  tcsetattr(t.slave, TCSANOW, &mode);
  return t;
}

}  // namespace

Run Sandbox::run_on_terminal(const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env) const {
  Command command;
  prepare(command, args, env);
  Terminal out = open_terminal();
  Terminal err = open_terminal();

  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    const int in = open("/dev/null", O_RDONLY);
    if (in < 0 || chdir(run_dir_.c_str()) != 0) _exit(127);
    dup2(in, 0);
    dup2(out.slave, 1);
    dup2(err.slave, 2);
    execve(command.argv[0], command.argv.data(), command.envp.data());
    _exit(127);
  }
  // The child has its own copies by now. While this process held a writing side open, the reading
  // side would never report its end, and the loop below would not finish.
  close(out.slave);
  close(err.slave);
  // Read both sides as the program writes, or it would stall once a
  // terminal's buffer fills; a side ends when the program closed it.
  Run run;
  pollfd sides[2] = {{out.master, POLLIN, 0}, {err.master, POLLIN, 0}};
  std::string* texts[2] = {&run.out, &run.err};
  int open_sides = 2;
  while (open_sides > 0) {
    if (poll(sides, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, a hang-up included, since output may still be waiting when the
      // program has gone.
      if (sides[i].fd < 0 || sides[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(sides[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        texts[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips negative descriptors, so the finished side no longer wakes the loop. The real
        // descriptor is still in the Terminal and is closed after the loop.
        sides[i].fd = -1;
        --open_sides;
      }
    }
  }
  close(out.master);
  close(err.master);
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

std::string Sandbox::scrub(std::string text) const {
  const std::string from = work_.string();
  // The search resumes where the replacement starts, and ends because "{work}" does not contain
  // the path. For example, a path ending in /work/a.yaml becomes {work}/a.yaml, while paths in the
  // sandbox's other folders stay as they are.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), "{work}");
  }
  return text;
}

std::string golden_transcript(const Run& run, const Sandbox& sandbox) {
  // No line feed is added after standard output, so output "done" without one shows up as "done---
  // stderr". The golden file thus records whether the last line was ended.
  return "exit: " + std::to_string(run.exit_code) + "\n--- stdout\n" + sandbox.scrub(run.out) +
         "--- stderr\n" + sandbox.scrub(run.err);
}

void check_golden(const std::string& name, const Run& run, const Sandbox& sandbox) {
  const auto path =
      std::filesystem::path(VELTRAX_SOURCE_DIR) / "veltrax/tests/e2e_golden" / (name + ".txt");
  const std::string actual = golden_transcript(run, sandbox);
  // Only the presence of the variable counts; even an empty value makes the file be rewritten, and
  // nothing is compared.
  if (std::getenv("VELTRAX_E2E_UPDATE") != nullptr) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  // A failed ASSERT returns from this function only; the calling test carries on unless it checks
  // for the failure.
  ASSERT_TRUE(std::filesystem::exists(path)) << "no golden file " << path;
  EXPECT_EQ(actual, read_file(path)) << name;
}

std::string bundle_conformance_problems(const std::string& root, const std::string& document) {
  // A sandbox of its own, so the bundle comes from a run no configuration
  // of the calling test can touch.
  Sandbox checker;
  const Run bundle = checker.run({"schema"});
  if (bundle.exit_code != 0) return "veltrax schema failed: " + bundle.err;
  const auto bundle_file = checker.work() / "bundle.json";
  const auto document_file = checker.work() / "document.json";
  std::ofstream(bundle_file, std::ios::binary) << bundle.out;
  std::ofstream(document_file, std::ios::binary) << document;
  // Swaps the program for the Python interpreter, so this must come after the schema run above.
  // The same sandbox then runs the checker script on the two files.
  checker.use_program(VELTRAX_PYTHON3);
  const Run checked =
      checker.run({std::string(VELTRAX_SOURCE_DIR) + "/veltrax/tests/schema_checks.py", "validate",
                   bundle_file.string(), root, document_file.string()});
  if (checked.exit_code == 0) return "";
  return "the validator answered " + std::to_string(checked.exit_code) + ": " + checked.out +
         checked.err;
}

api::ItemLock hold_item_lock(const Sandbox& sandbox, std::string_view kind, std::string_view remote,
                             std::string_view id) {
  return hold_item_lock(sandbox, kind, remote, id, sandbox.home().string());
}

// The lock folders are taken from environment variables, so this process's own variables are
// pointed at the sandbox around the call and then put back. The environment belongs to the whole
// process, so no other thread may use it meanwhile.
api::ItemLock hold_item_lock(const Sandbox& sandbox, std::string_view kind, std::string_view remote,
                             std::string_view id, const std::string& home) {
  std::map<std::string, std::optional<std::string>> saved;
  const std::map<std::string, std::string> stand_ins = {
      {std::string(api::kItemLockHomeVariable), home},
      {std::string(api::kItemLockTmpVariable), sandbox.tmp().string()}};
  for (const auto& [name, value] : stand_ins) {
    const char* was = std::getenv(name.c_str());
    // The old value is copied before setenv can invalidate the pointer. An empty optional marks a
    // variable that was not set, which is later removed rather than set to an empty string.
    saved[name] = was ? std::optional<std::string>(was) : std::nullopt;
    setenv(name.c_str(), value.c_str(), 1);
  }
  testing::ScriptedClock clock;
  // Held as a source of that endpoint keys it.
  const auto endpoint = platform::Url::parse(remote);
  if (!endpoint) throw std::runtime_error("hold_item_lock takes an endpoint URL");
  auto held = api::lock_item(
      api::ItemLockSpace::of("test", kind, api::endpoint_lock_remote(*endpoint)), id, clock);
  // Restoring comes before the result is examined, so a refused lock, which throws below, still
  // leaves the variables as they were.
  for (const auto& [name, value] : saved) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  if (!held) throw std::runtime_error(held.error().display());
  return std::move(*held);
}

nlohmann::json slot_between(std::string_view text, std::string_view opening,
                            std::string_view closing) {
  // Both markers are searched from the end, so an earlier slot in the text is ignored. With
  // "a<!--{}-->" and the markers "<!--" and "-->", start is 1 and end is 7, so 7 - 1 - 4 = 2
  // characters from position 5 are parsed: "{}". Text between the markers that is not JSON makes
  // parse throw.
  const auto start = text.rfind(opening);
  const auto end = text.rfind(closing);
  if (start == std::string_view::npos || end == std::string_view::npos || end < start) {
    return nlohmann::json::object();
  }
  return nlohmann::json::parse(text.substr(start + opening.size(), end - start - opening.size()));
}

std::vector<std::string> copy_actions(const nlohmann::json& report) {
  std::vector<std::string> words;
  // A report without "items", or an item without a string "action", throws instead of giving a
  // shorter list.
  for (const nlohmann::json& item : report.at("items")) words.push_back(item.at("action"));
  return words;
}

void check_concurrent_metadata_writers(const Sandbox& sandbox,
                                       const std::map<std::string, std::string>& env,
                                       const std::string& item,
                                       const std::function<nlohmann::json()>& metadata_now) {
  check_concurrent_metadata_writers(sandbox, {{item, env}}, metadata_now);
}

// `writers` must not be empty, as its size is used as a divisor. Writing the round number makes a
// lost update visible: a key still holding 4 after round 5 shows that the later write did not
// last.
void check_concurrent_metadata_writers(const Sandbox& sandbox,
                                       const std::vector<MetadataWriter>& writers,
                                       const std::function<nlohmann::json()>& metadata_now) {
  constexpr int kWriters = 8;
  constexpr int kRounds = 20;
  for (int round = 1; round <= kRounds; ++round) {
    std::vector<Sandbox::Together> commands;
    for (int writer = 0; writer < kWriters; ++writer) {
      // With three entries the eight processes use 0, 1, 2, 0, 1, 2, 0, 1, so different ways of
      // naming the item compete within one round.
      const MetadataWriter& as = writers[static_cast<std::size_t>(writer) % writers.size()];
      commands.push_back({{"task", "metadata", "set", as.item, "team.k" + std::to_string(writer),
                           std::to_string(round)},
                          as.env});
    }
    const std::vector<Run> runs = sandbox.run_together(commands);
    const nlohmann::json held = metadata_now();
    for (int writer = 0; writer < kWriters; ++writer) {
      const Run& run = runs[static_cast<std::size_t>(writer)];
      EXPECT_EQ(run.exit_code, 0) << "round " << round << ", writer " << writer << ": " << run.err;
      // A command that failed did not claim to have written its key, so the stored value is not
      // checked for it.
      if (run.exit_code != 0) continue;
      const std::string key = "team.k" + std::to_string(writer);
      // A missing key yields null, which never equals the round, so it fails like a stale value.
      // The value is passed as text but must come back as a JSON number.
      EXPECT_EQ(held.value(key, nlohmann::json()), round)
          << "round " << round << ", key " << key << " reported written: " << held.dump();
    }
    // Stops after the first bad round instead of repeating the failure. HasFailure covers the
    // whole test, so a failure from before this call also ends the check after one round.
    if (::testing::Test::HasFailure()) return;
  }
}

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file_bytes(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::map<std::string, std::string> folder_files(const std::filesystem::path& folder) {
  std::map<std::string, std::string> out;
  // The iterator below would throw on a folder that does not exist.
  if (!std::filesystem::exists(folder)) return out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    // Folders get no entry of their own, so an empty one leaves no trace in the result. A symbolic
    // link to a regular file counts as a file, under the link's own name.
    if (entry.is_regular_file()) {
      out[std::filesystem::relative(entry.path(), folder).string()] = file_bytes(entry.path());
    }
  }
  return out;
}

}  // namespace veltrax::e2e
