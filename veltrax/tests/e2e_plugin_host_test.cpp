// `veltrax-source` and `veltrax plugin-serve <KIND>` as programs: how they
// start, answer and end on their standard streams; and a Markdown folder
// served through `veltrax-source` held against the folder configured
// directly.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "veltrax/tests/e2e_support.hpp"

namespace veltrax::e2e {
namespace {

// One way of starting a host: the program and the arguments before the kind.
struct Host {
  std::string name;
  std::string program;
  std::vector<std::string> args;
  std::string prefix;  // of its final error line
};

std::vector<Host> hosts() {
  return {{"veltrax_source", VELTRAX_SOURCE_BIN, {"--help", "plugin-serve"}, "veltrax-source: "},
          {"plugin_serve", VELTRAX_BIN, {"plugin-serve", "in-memory"}, "veltrax: "}};
}

// The handshake's `config` for the host: a `HostedSettings` for
// `veltrax-source`, the in-memory settings themselves for `plugin-serve`.
std::string initialize_line(const Host& host, int version = 2) {
  const std::string settings =
      R"({"tasks":[{"id":"T-1","title":"One","status":{"category":"todo","name":"Todo"},"labels":[]}]})";
  const std::string config =
      host.name == "plugin_serve" ? settings : R"({"kind":"in-memory","config":)" + settings + "}";
  return R"({"id":"0","method":"initialize","params":{"protocol_version":)" +
         std::to_string(version) +
         R"(,"engine":{"name":"test","version":"1"},"source_name":"mem","config":)" + config +
         R"(,"secrets":{}}})"
         "\n";
}

const std::string kGetTask = R"({"id":"1","method":"get_task","params":{"id":"T-1"}})"
                             "\n";

class E2ePluginHost : public ::testing::TestWithParam<Host> {
 protected:
  e2e::Run serve(const std::string& input, const std::map<std::string, std::string>& env = {}) {
    sandbox_.use_program(GetParam().program);
    return sandbox_.run_with_input(GetParam().args, input, env);
  }
  Sandbox sandbox_;
};

TEST_P(E2ePluginHost, EmptyInputEndsAtOnceWithNothingWritten) {
  const auto run = serve("");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

TEST_P(E2ePluginHost, ServesTheHandshakeThenRequests) {
  const auto run = serve(initialize_line(GetParam()) + kGetTask);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const auto second = run.out.substr(run.out.find('\n') + 1);
  EXPECT_TRUE(run.out.starts_with(R"({"id":"0","result":{"capabilities":)")) << run.out;
  EXPECT_EQ(second,
            R"({"id":"1","result":{"task":{"content":null,"created_at":null,"id":"T-1",)"
            R"("key":null,"labels":[],"location":null,"metadata":{},"priority":"none",)"
            R"("project":null,"repositories":[],"status":{"category":"todo","name":"Todo"},)"
            R"("title":"One","updated_at":null,"url":null}}})"
            "\n");
}

TEST_P(E2ePluginHost, RefusedVersionEndsTheConnection) {
  const auto run = serve(initialize_line(GetParam(), 1) + kGetTask);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, R"({"id":"0","error":{"kind":"config","message":"protocol version 1 is not )"
                     R"(supported by this plugin; it speaks version 2"}})"
                     "\n");
  EXPECT_EQ(run.err, "");
}

TEST_P(E2ePluginHost, InputThatIsNotUtf8IsAnError) {
  const auto run = serve("{\"id\":\"1\xff\"}\n" + kGetTask);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, GetParam().prefix + "stream did not contain valid UTF-8\n");
}

// Runs `program` with `input` on standard input and a standard output whose
// reading end is already closed; answers the exit code and standard error.
std::pair<int, std::string> run_without_reader(const std::string& program,
                                               const std::vector<std::string>& args,
                                               const std::string& input) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("veltrax-e2e-pipe-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "in", std::ios::binary) << input;
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {-1, "pipe failed"};
  ::close(pipe_fds[0]);
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  char* envp[] = {nullptr};
  const pid_t child = ::fork();
  if (child == 0) {
    const int in = ::open((dir / "in").c_str(), O_RDONLY);
    const int err = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(pipe_fds[1], 1);
    ::dup2(err, 2);
    ::execve(argv[0], argv.data(), envp);
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
  }
  std::ifstream err_file(dir / "err", std::ios::binary);
  std::ostringstream err;
  err << err_file.rdbuf();
  std::filesystem::remove_all(dir);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), err.str()};
}

TEST_P(E2ePluginHost, AnEngineThatStoppedReadingIsAnError) {
  const auto [code, err] =
      run_without_reader(GetParam().program, GetParam().args, initialize_line(GetParam()));
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(err.starts_with(GetParam().prefix)) << err;
  EXPECT_NE(err.find("Broken pipe"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Programs, E2ePluginHost, ::testing::ValuesIn(hosts()),
                         [](const ::testing::TestParamInfo<Host>& info) {
                           return info.param.name;
                         });

// `plugin-serve` reads no configuration document, no `VELTRAX_` variable and
// no working directory: none of them, broken, stops it.
TEST(E2ePluginServe, ReadsNoConfigurationVariableOrWorkingDirectory) {
  Sandbox sandbox;
  sandbox.write_config("sources: [\n");
  sandbox.use_program("/bin/sh");
  const auto host = hosts()[1];
  const auto run = sandbox.run_with_input(
      {"-c", R"(mkdir gone && cd gone && rmdir ../gone && exec "$0" plugin-serve in-memory)",
       VELTRAX_BIN},
      initialize_line(host) + kGetTask, {{"VELTRAX_OUTPUT", "nonsense"}, {"VELTRAX_SET", "["}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_NE(
      run.out.find(R"({"id":"1","result":{"task":{"content":null,"created_at":null,"id":"T-1",)"),
      std::string::npos)
      << run.out;
}

// ---- A Markdown folder through `veltrax-source` ------------------------------

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The folder `board/` beside the configuration, configured directly (`direct`)
// or served by `veltrax-source` (`hosted`), both by the relative root.
std::string markdown_config() {
  return "sources:\n"
         "  direct:\n"
         "    plugin: local-md\n"
         "    config: {root: board}\n"
         "  hosted:\n"
         "    plugin: subprocess\n"
         "    config:\n"
         "      command: " VELTRAX_SOURCE_BIN
         "\n"
         "      settings: {kind: local-md, config: {root: board}}\n";
}

void write_board(const std::filesystem::path& root) {
  std::filesystem::create_directories(root / "tasks");
  std::filesystem::create_directories(root / "projects");
  std::filesystem::create_directories(root / "documents");
  std::ofstream(root / "tasks" / "draft-the-plan.md")
      << "---\ntitle: Draft the plan\nstatus: todo\nlabels: [planning]\n---\nThe first step.\n";
  std::ofstream(root / "tasks" / "review.md")
      << "---\ntitle: Review\nstatus: in-progress\n---\nRead it again.\n";
}

// From a subfolder the relative root still names `board/` beside the
// configuration: the hosted source lists what the direct one lists, and
// the same writes leave the same bytes.
TEST(E2eHostedMarkdown, AnswersAndWritesAsTheFolderItself) {
  Sandbox sandbox;
  sandbox.write_config(markdown_config());
  // A project document may start a program only once it is trusted.
  std::filesystem::create_directories(sandbox.user_config());
  std::ofstream(sandbox.user_config() / "trusted-projects")
      << std::filesystem::canonical(sandbox.work() / "veltrax.yaml").string() << "\n";
  std::filesystem::create_directories(sandbox.work() / "sub");
  sandbox.run_in(sandbox.work() / "sub");

  write_board(sandbox.work() / "board");
  // Each command with "{}" standing for the source's name.
  const auto with_source = [](std::vector<std::string> args, const std::string& source) {
    for (auto& arg : args) {
      if (const auto at = arg.find("{}"); at != std::string::npos) arg.replace(at, 2, source);
    }
    return args;
  };
  const auto renamed = [](std::string text, const std::string& source) {
    for (auto at = text.find(source); at != std::string::npos; at = text.find(source)) {
      text.replace(at, source.size(), "SOURCE");
    }
    return text;
  };
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"task", "list", "--source", "{}"},
                                             {"--json", "task", "show", "{}:review"},
                                             {"label", "list", "--source", "{}"}}) {
    const auto direct = sandbox.run(with_source(args, "direct"));
    const auto hosted = sandbox.run(with_source(args, "hosted"));
    EXPECT_EQ(direct.exit_code, 0) << direct.err;
    EXPECT_EQ(hosted.exit_code, 0) << hosted.err;
    EXPECT_EQ(renamed(hosted.out, "hosted"), renamed(direct.out, "direct"));
    EXPECT_NE(direct.out, "");
  }

  // The same writes, once directly and once through the program.
  std::string written[2];
  for (int i = 0; i < 2; ++i) {
    const std::string source = i == 0 ? "direct" : "hosted";
    std::filesystem::remove_all(sandbox.work() / "board");
    write_board(sandbox.work() / "board");
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"task", "status", "set", source + ":draft-the-plan", "done"},
             {"task", "update", source + ":review", "--title", "Review it twice"}}) {
      const auto run = sandbox.run(args);
      EXPECT_EQ(run.exit_code, 0) << run.err;
    }
    written[i] = read_bytes(sandbox.work() / "board" / "tasks" / "draft-the-plan.md") + "|" +
                 read_bytes(sandbox.work() / "board" / "tasks" / "review.md");
  }
  EXPECT_EQ(written[1], written[0]);
  EXPECT_NE(written[0].find("Review it twice"), std::string::npos) << written[0];

  // Another spelling of an id is refused alike, directly and through the
  // program, and writes nothing either way.
  for (const std::string source : {"direct", "hosted"}) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"task", "show", source + ":./review"},
             {"task", "status", "set", source + ":review/", "done"}}) {
      const auto run = sandbox.run(args);
      EXPECT_EQ(run.exit_code, args[1] == "show" ? 4 : 1) << run.out;
      EXPECT_NE(run.err.find("the source refused the request: this folder spells the task id "),
                std::string::npos)
          << run.err;
    }
  }
  EXPECT_EQ(read_bytes(sandbox.work() / "board" / "tasks" / "draft-the-plan.md") + "|" +
                read_bytes(sandbox.work() / "board" / "tasks" / "review.md"),
            written[1]);
}

// A copy's comments written into the folder through `veltrax-source` (in one
// request) leave the task file exactly as they do written directly: after
// the first copy, and after a comment edited and one deleted at the origin.
TEST(E2eHostedMarkdown, ACopysCommentsLandAsInTheFolderItself) {
  Sandbox sandbox;
  sandbox.write_config(markdown_config() +
                       "  src:\n    plugin: local-md\n    config: {root: src}\n");
  std::filesystem::create_directories(sandbox.user_config());
  std::ofstream(sandbox.user_config() / "trusted-projects")
      << std::filesystem::canonical(sandbox.work() / "veltrax.yaml").string() << "\n";
  const auto comment = [](int n) {
    return "<!-- veltrax:comment id=\"c" + std::to_string(n) +
           "\" author=\"Ada\" created_at=\"2025-02-01T09:00:0" + std::to_string(n) +
           "Z\" updated_at=\"2025-02-01T09:00:0" + std::to_string(n) + "Z\" -->\n### Ada\n\nSaid " +
           std::to_string(n) + ".\n\n<!-- /veltrax:comment -->\n";
  };
  std::ofstream(sandbox.work() / "edited.txt") << "Said 2 again.";
  std::string written[2];
  for (int i = 0; i < 2; ++i) {
    const std::string to = i == 0 ? "direct" : "hosted";
    std::filesystem::remove_all(sandbox.work() / "board");
    std::filesystem::remove_all(sandbox.work() / "src");
    write_board(sandbox.work() / "board");
    write_board(sandbox.work() / "src");
    std::ofstream(sandbox.work() / "src" / "tasks" / "busy.md")
        << "---\ntitle: Busy\nstatus: todo\n---\nLine\r\n\n## Comments\n\n"
        << comment(1) << "\n"
        << comment(2) << "\n"
        << comment(3);
    const auto first = sandbox.run({"task", "copy", "src:busy", "--to", to, "--comments"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    written[i] = read_bytes(sandbox.work() / "board" / "tasks" / "busy.md") + "|";
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"task", "comment", "edit", "src:busy", "c2", "--body-file", "edited.txt"},
             {"task", "comment", "delete", "src:busy", "c3"},
             {"task", "copy", "src:busy", "--to", to, "--comments"}}) {
      const auto run = sandbox.run(args);
      ASSERT_EQ(run.exit_code, 0) << run.err;
    }
    written[i] += read_bytes(sandbox.work() / "board" / "tasks" / "busy.md");
  }
  // The edit stamps the time it was made, which the origin's version and the
  // copy's comment carry.
  const auto untimed = [](std::string text) {
    text = std::regex_replace(text, std::regex(R"(updated_at="(?!2025-02-01)[^"]*")"),
                              R"(updated_at="EDITED")");
    return std::regex_replace(text, std::regex("veltrax.copied_(destination_)?version: .*"),
                              "veltrax.copied_$1version: V");
  };
  EXPECT_EQ(untimed(written[1]), untimed(written[0]));
  EXPECT_NE(written[0].find("Said 2 again."), std::string::npos) << written[0];
  EXPECT_EQ(written[0].find("Said 3."), written[0].rfind("Said 3.")) << written[0];
}

// Makes `dir` a folder this user can write nothing in: its mode takes the
// write bits away, and where that does not hold (root), the folder is made
// immutable. Undone when it ends; `reason` is what the system says of a
// file created there, empty when neither could be done.
class UnwritableFolder {
 public:
  explicit UnwritableFolder(std::filesystem::path dir) : dir_(std::move(dir)) {
    namespace fs = std::filesystem;
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    if (probe()) return;
    const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      immutable_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    if (fd >= 0) ::close(fd);
    if (immutable_) probe();
  }
  ~UnwritableFolder() {
    if (immutable_) {
      const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
      int flags = 0;
      if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
      }
      if (fd >= 0) ::close(fd);
    }
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
  }
  UnwritableFolder(const UnwritableFolder&) = delete;
  UnwritableFolder& operator=(const UnwritableFolder&) = delete;

  const std::string& reason() const { return reason_; }

 private:
  // Whether a file cannot be created in the folder, keeping the reason.
  bool probe() {
    const std::filesystem::path file = dir_ / ".probe";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      ::close(fd);
      std::filesystem::remove(file);
      return false;
    }
    reason_ = std::strerror(errno);
    return true;
  }

  std::filesystem::path dir_;
  bool immutable_ = false;
  std::string reason_;
};

// A folder this user may not write in, served by `veltrax-source`: the
// plug-in reached the folder, so the engine says so, as it does for the
// folder configured directly, with no word of a source that could not be
// reached; the file keeps its bytes.
TEST(E2eHostedMarkdown, AReadOnlyFolderIsSaidToBeReached) {
  Sandbox sandbox;
  sandbox.write_config(markdown_config());
  std::filesystem::create_directories(sandbox.user_config());
  std::ofstream(sandbox.user_config() / "trusted-projects")
      << std::filesystem::canonical(sandbox.work() / "veltrax.yaml").string() << "\n";
  const std::filesystem::path board = sandbox.work() / "board";
  write_board(board);
  const std::filesystem::path review = board / "tasks" / "review.md";
  const std::string before = read_bytes(review);
  const UnwritableFolder locked(board / "tasks");
  if (locked.reason().empty()) GTEST_SKIP() << "no way to make a folder unwritable here";
  // The file the write is refused at is the one the folder writes first.
  for (const std::string source : {"direct", "hosted"}) {
    SCOPED_TRACE(source);
    const auto run = sandbox.run({"task", "status", "set", source + ":review", "done"});
    EXPECT_EQ(run.exit_code, 1);
    const std::string cannot_write =
        "veltrax: source " + source + " could not do it: cannot write ";
    ASSERT_TRUE(run.err.starts_with(cannot_write)) << run.err;
    const std::size_t file_end = run.err.find(": ", cannot_write.size());
    ASSERT_NE(file_end, std::string::npos) << run.err;
    const std::filesystem::path written =
        run.err.substr(cannot_write.size(), file_end - cannot_write.size());
    EXPECT_EQ(written.parent_path(), board / "tasks") << run.err;
    EXPECT_EQ(run.err.substr(file_end),
              ": " + locked.reason() +
                  "; the folder was found, but the system lets this user write nothing there; "
                  "next: make it writable for the user running veltrax, or point the source's "
                  "root at a folder that is\n");
    EXPECT_EQ(run.err.find("could not be reached"), std::string::npos);
    EXPECT_EQ(read_bytes(review), before);
  }
}

}  // namespace
}  // namespace veltrax::e2e
