// A `subprocess` source against the scenario-driven fake plug-in: building
// it (start, handshake), its calls, their deadlines, the child's standard
// error, and what is left of the child once the source is gone.
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "veltrax-core/subprocess/source.hpp"

namespace veltrax::core::subprocess {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// The macro has to be defined when this compiles; its value becomes the default `command` in
// settings(), which single tests override to name a program that cannot run.
constexpr const char* kFakePlugin = VELTRAX_FAKE_PLUGIN;

// A folder of its own per test for the scenarios and the plug-in's log.
class PluginTest : public ::testing::Test {
 protected:
  // Adoption comes first because no_child_left() depends on it: a grandchild whose plug-in has
  // died becomes a child of this process, so waitpid can see it. If the assertion fails,
  // GoogleTest skips the test body but still runs TearDown.
  void SetUp() override {
    // As the programs do: what a plug-in leaves behind comes back here.
    ASSERT_TRUE(platform::adopt_orphans());
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and the test's name together keep test processes running side by side out of
    // each other's folders. An earlier process may have had the same id, so whatever is found
    // under that name is removed before the folder is made.
    dir_ = std::filesystem::temp_directory_path() /
           ("veltrax-plugin-" + std::to_string(::getpid()) + "-" + info->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string log_path() const { return (dir_ / "log").string(); }

  // The settings that run the fake with `steps`; `extra` is merged in.
  json settings(std::string_view steps, json extra = json::object()) {
    // Each call writes a scenario file of its own, so one test can run several plug-ins without
    // overwriting steps. The log path is shared instead: logged() sees the lines of every plug-in
    // the test has started since the log was last removed.
    const auto scenario = dir_ / ("scenario-" + std::to_string(++scenarios_));
    // The stream is a temporary, closed at the end of this statement, so the steps are fully on
    // disk before a plug-in can open the file.
    std::ofstream(scenario) << steps;
    json config = {
        {"command", kFakePlugin}, {"args", {scenario.string(), log_path()}}, {"deadline_ms", 5000}};
    // A merge patch replaces members of the same name and adds the others, so {"deadline_ms": 300}
    // overrides the 5000 above and leaves `command` and `args` alone. Arrays are replaced whole,
    // and a null would remove the member.
    config.merge_patch(extra);
    return config;
  }

  api::SourceResult<std::unique_ptr<SubprocessSource>> build(
      const json& config, const std::map<std::string, std::string>& credentials = {},
      const std::optional<config::DocumentDir>& document_dir = std::nullopt) {
    // The lookup captures its own copy of the map, so it does not depend on the caller's
    // temporary. A name missing from the map gives nullopt, which is how a test leaves a
    // credential undefined.
    const api::CredentialLookup lookup =
        [credentials](std::string_view name) -> std::optional<std::string> {
      const auto found = credentials.find(std::string(name));
      if (found == credentials.end()) return std::nullopt;
      return found->second;
    };
    return build_subprocess_source("p", config, lookup, document_dir);
  }

  // Returns null after recording a failure, so callers assert on the pointer before using it. The
  // streamed error is evaluated only when the expectation fails, which is why reading error() here
  // does not touch a result that holds a source.
  std::unique_ptr<SubprocessSource> built(std::string_view steps, json extra = json::object()) {
    auto source = build(settings(steps, std::move(extra)));
    EXPECT_TRUE(source) << source.error().display();
    return source ? std::move(*source) : nullptr;
  }

  // The error a build ends with, shown as an engine shows it.
  std::string build_error(std::string_view steps, json extra = json::object()) {
    auto source = build(settings(steps, std::move(extra)));
    EXPECT_FALSE(source) << steps;
    return source ? std::string("built") : source.error().display();
  }

  // The log's lines starting with `prefix`, the prefix taken off.
  std::vector<std::string> logged(std::string_view prefix) const {
    std::ifstream log(log_path());
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(log, line)) {
      if (line.starts_with(prefix)) lines.push_back(line.substr(prefix.size()));
    }
    return lines;
  }

  // The grandchildren the fake started.
  std::vector<pid_t> grandchildren() {
    std::vector<pid_t> pids;
    for (const auto& text : logged("grandchild ")) pids.push_back(std::stoi(text));
    return pids;
  }

  std::filesystem::path dir_;
  int scenarios_ = 0;
};

// Whether `pid` has ended: gone, or a zombie its new parent has yet to reap.
bool ended(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    // The stat line reads `pid (name) state ...`, and the name may itself hold spaces or
    // parentheses. Searching from the end finds the real closing one: in `42 (a) b) Z 1` the last
    // `)` is followed by a space and then the state, hence the offset of two.
    const auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z')
      return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// This process holds no child that has not been reaped.
bool no_child_left() {
  return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// A success is turned into text as well, so a call that was expected to fail shows the answer it
// got in the comparison instead of reading an absent error.
std::string failure(const api::SourceResult<json>& result) {
  return result ? "answered " + result->dump() : result.error().display();
}

// The words display() puts before the reason when the plug-in closed its output, missed a deadline
// or had already stopped. Being a std::string, it lets the expectations below join literals to it
// with `+`.
const std::string kMissingPrefix = "the source could not be reached: ";

TEST_F(PluginTest, HandshakeAnswersBuildTheSourceOrFailWithTheirText) {
  struct Case {
    std::string steps;
    std::string error;  // empty: the source is built
  };
  // As the expected texts show, a null in a handshake step counts as an absent field, while an
  // unknown member such as `extra` is accepted. In the padded case `{"id":"0","pad":"` takes 17
  // characters, so 83 of the 100 `p` fit into the 100 quoted, and the closing quote and brace are
  // cut.
  const std::vector<Case> cases = {
      {"handshake\nserve\n", ""},
      {"handshake {\"kind\":\" a \",\"extra\":1}\nserve\n", ""},
      {"handshake {\"protocol_version\":null}\nserve\n",
       "configuration for this source is invalid: the \"fake\" plugin did not say which protocol "
       "version it answered in; this engine speaks version 2 and does not guess"},
      {"handshake {\"protocol_version\":1}\nserve\n",
       "configuration for this source is invalid: the \"fake\" plugin was asked for protocol "
       "version 2 and answered in version 1; the two are incompatible and this engine does not "
       "guess between them"},
      {"handshake {\"kind\":\"   \"}\n",
       "the source returned data this interface cannot represent: the plugin's handshake answer "
       "is not an initialize result: plugin kind must contain a non-whitespace character"},
      {"handshake {\"capabilities\":null}\n",
       "the source returned data this interface cannot represent: the plugin's handshake answer "
       "is not an initialize result: missing field `capabilities`"},
      {"read\nanswer {\"id\":\"1\",\"result\":{}}\n",
       "the source returned data this interface cannot represent: the plugin answered the "
       "handshake with an envelope addressed to \"1\" rather than to \"0\": "
       "\"{\\\"id\\\":\\\"1\\\",\\\"result\\\":{}}\""},
      {"read\nanswer {\"id\":\"0\"}\n",
       "the source returned data this interface cannot represent: the plugin's handshake answer "
       "carried both a result and an error, or neither: \"{\\\"id\\\":\\\"0\\\"}\""},
      {"read\nanswer garbage\n",
       "the source returned data this interface cannot represent: the plugin's handshake answer "
       "is not a response envelope: expected value at line 1 column 1: \"garbage\""},
      {"read\nexit 0\n",
       "the source could not be reached: the plugin closed its output without answering"},
      {"stderr booting\nread\nanswer {\"id\":\"0\",\"error\":{\"kind\":\"auth\",\"message\":\"no "
       "token\"}}\n",
       "authentication for this source failed: no token; the plugin wrote: booting"},
      {"stderr booting\nread\nanswer {\"id\":\"0\",\"error\":{\"kind\":\"config\",\"message\":"
       "\"no team\"}}\n",
       "configuration for this source is invalid: no team; the plugin wrote: booting"},
      // A refused envelope quotes the line, its first 100 characters, and
      // what the plug-in wrote.
      {"stderr booting\nread\nanswer 7\n",
       "the source returned data this interface cannot represent: the plugin's handshake answer "
       "is not a response envelope: invalid type: integer `7`, expected struct Response at line 1 "
       "column 1: \"7\"; it wrote: booting"},
      {"read\nanswer {\"id\":\"0\",\"pad\":\"" + std::string(100, 'p') + "\"}\n",
       "the source returned data this interface cannot represent: the plugin's handshake answer "
       "carried both a result and an error, or neither: \"{\\\"id\\\":\\\"0\\\",\\\"pad\\\":\\\"" +
           std::string(83, 'p') + "\" (truncated)"},
      {"read\nanswer {\"id\":\"0\",\"error\":{\"kind\":\"rate-limited\",\"retry_after_seconds\":"
       "9,\"message\":\"later\"}}\n",
       "the source rate-limited the request: later"},
  };
  // Every case starts a plug-in of its own, and a failed build is held to the same rule as a
  // successful one: it must have reaped its child by the time the case ends.
  for (const auto& c : cases) {
    auto source = build(settings(c.steps));
    if (c.error.empty()) {
      EXPECT_TRUE(source) << c.steps << source.error().display();
    } else {
      ASSERT_FALSE(source) << c.steps;
      EXPECT_EQ(source.error().display(), c.error) << c.steps;
    }
    // Assigning an error destroys the source that a successful case built, and with it the
    // plug-in. Without this the child would still be running when no_child_left() looks.
    source = std::unexpected(api::SourceError::config("dropped"));
    EXPECT_TRUE(no_child_left()) << c.steps;
  }
}

TEST_F(PluginTest, KeepsWhatTheHandshakeAnswered) {
  auto plain = built("handshake {\"writes\":null}\nserve\n");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->kind(), "fake");
  EXPECT_EQ(plain->writes(), api::WriteSupport::unsupported);
  EXPECT_EQ(plain->capabilities().max_page_size, 50u);
  EXPECT_EQ(plain->capabilities().projects, api::Support::native);
  EXPECT_FALSE(plain->handshake().lists_queued);
  EXPECT_EQ(plain->order_versions("7", "7"), api::VersionOrder::equal);
  // Versions are opaque to the engine here: identical text is equal, and 7 against 8 is unordered
  // rather than less, even though both look like numbers.
  EXPECT_EQ(plain->order_versions("7", "8"), api::VersionOrder::unordered);
  EXPECT_EQ(plain->change_token_caveat().tasks,
            "the fake plugin does not declare that its change token covers a task");
  EXPECT_FALSE(plain->regeneration_property());

  // `lists_queued` follows from "queued" being among the statuses, not from a flag of its own;
  // `meters` and `task_details` are flags. This step does not mention `writes` or
  // `comment_copies`, so those two expectations show what the fake's usual handshake gives.
  auto flagged = built(
      "handshake {\"statuses\":[\"todo\",\"queued\"],\"meters\":true,\"task_details\":true}\n"
      "serve\n");
  ASSERT_TRUE(flagged);
  EXPECT_EQ(flagged->writes(), api::WriteSupport::supported);
  EXPECT_TRUE(flagged->handshake().lists_queued);
  EXPECT_TRUE(flagged->handshake().meters);
  EXPECT_TRUE(flagged->handshake().task_details);
  EXPECT_FALSE(flagged->handshake().comment_copies);
}

TEST_F(PluginTest, TheHandshakeCarriesTheSettingsAndSecretsAndNoEnvironment) {
  ::setenv("VELTRAX_PLUGIN_TEST_HOME", "/home/someone", 1);
  auto source =
      build(settings("handshake\nserve\n", {{"settings", {{"b", 1}, {"a", {{"z", 1}, {"y", 2}}}}},
                                            {"secrets", {"B_TOKEN", "A_TOKEN", "B_TOKEN"}}}),
            {{"A_TOKEN", "alpha"}, {"B_TOKEN", "beta"}}, config::DocumentDir{"/docs/here"});
  ::unsetenv("VELTRAX_PLUGIN_TEST_HOME");
  ASSERT_TRUE(source) << source.error().display();
  // `source` is a result holding a unique_ptr, so the arrow reaches the pointer and this destroys
  // the source, ending the plug-in before its log is read.
  source->reset();
  // The variable was set in this process while the plug-in was started, so an inherited
  // environment would have had something to log. The `received` line checked next shows that the
  // log was written, so this list is not empty merely for want of a log.
  EXPECT_EQ(logged("env "), std::vector<std::string>{});
  // The whole line is compared, so the order of members matters. nlohmann::json keeps object keys
  // sorted, so `b` before `a` in the settings comes out as `a`, `b`, at each level. B_TOKEN is
  // listed twice in `secrets` but sent once, and the credentials travel in the message itself.
  EXPECT_EQ(logged("received "),
            std::vector<std::string>{
                R"({"id":"0","method":"initialize","params":{"config":{"a":{"y":2,"z":1},"b":1},)"
                R"("document_dir":"/docs/here","engine":{"name":"veltrax","version":"0.6.0"},)"
                R"("protocol_version":2,"secrets":{"A_TOKEN":"alpha","B_TOKEN":"beta"},)"
                R"("source_name":"p","statuses":["draft","backlog","todo","queued",)"
                R"("in-progress","done","cancelled","unknown"]}})"});
}

// Each build here is refused for a different reason: a secret nothing defines, a command of blanks
// only, a program that does not exist, and a relative document directory. The first stops before
// the program runs even though its other secret is defined.
TEST_F(PluginTest, RefusesToStartWhatCannotBeStarted) {
  auto undefined = build(settings("handshake\n", {{"secrets", {"SET_TOKEN", "UNSET_TOKEN"}}}),
                         {{"SET_TOKEN", "x"}});
  ASSERT_FALSE(undefined);
  EXPECT_EQ(undefined.error(),
            api::SourceError::auth("source p: nothing defines UNSET_TOKEN, which this source's "
                                   "`secrets` names; export it, or add it to the credentials "
                                   "file"));
  // Nothing was started: the fake logs its start.
  EXPECT_FALSE(std::filesystem::exists(log_path()));

  auto blank = build(settings("handshake\n", {{"command", "  "}}));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), api::SourceError::config("source p: `command` must name the program "
                                                    "that serves this source"));

  // The failure to run the program comes back from the build itself with the system's reason,
  // instead of showing up later as a handshake that got no answer.
  auto missing = build(settings("handshake\n", {{"command", (dir_ / "no-such-plugin").string()}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            api::SourceError::unavailable("could not run the plugin program \"" +
                                          (dir_ / "no-such-plugin").string() +
                                          "\": No such file or directory (os error 2)"));

  auto relative_dir = build(settings("handshake\n"), {}, config::DocumentDir{"docs"});
  ASSERT_FALSE(relative_dir);
  EXPECT_EQ(relative_dir.error().message,
            "source p: its settings are measured from the directory holding the configuration "
            "document that set them, and the document directory \"docs\" is not an absolute "
            "path, so there is no one directory to measure this source's relative paths from; "
            "give the settings absolute paths, or move the document under a directory whose "
            "name is valid UTF-8");
  // Covers all four refusals at once, including the attempt to run a missing program, which must
  // not leave a zombie behind.
  EXPECT_TRUE(no_child_left());
}

// A source the configuration prepares starts its program only when first
// used, once, however many threads use it at once; until then it has no
// command to end.
TEST_F(PluginTest, APreparedSourceStartsItsProgramOnceOnFirstUse) {
  const api::CredentialLookup none = [](std::string_view) { return std::optional<std::string>(); };
  auto prepared = prepare_subprocess_source(
      "p", settings("handshake {\"ends_commands\":true}\nserve\n"), none, std::nullopt);
  ASSERT_TRUE(prepared) << prepared.error().display();
  auto& source = **prepared;
  // These questions are asked before anything has started the program, and the missing log shows
  // they did not start it. They have to come before the threads: once the handshake has been read,
  // the same question is answered with true.
  EXPECT_FALSE(source.holds_writes_until_end());
  EXPECT_TRUE(source.end_command());
  EXPECT_FALSE(std::filesystem::exists(log_path()));

  std::vector<std::thread> users;
  // Sized before the threads start, so each thread writes only its own element and nothing is
  // reallocated; the join below comes before the elements are read.
  std::vector<std::string> kinds(8);
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    users.emplace_back([&source, &kinds, i] { kinds[i] = source.kind(); });
  }
  for (auto& user : users) user.join();
  EXPECT_EQ(kinds, std::vector<std::string>(8, "fake"));
  // The answer has changed from false to true because the handshake, with its `ends_commands`, has
  // now been read.
  EXPECT_TRUE(source.holds_writes_until_end());
  // One `pid` line means one program was started, and one `received` line means it was sent one
  // handshake, although eight threads asked at the same moment.
  EXPECT_EQ(logged("pid ").size(), 1u);
  EXPECT_EQ(logged("received ").size(), 1u);
}

// One that cannot start says why on every use, and runs nothing again.
TEST_F(PluginTest, APreparedSourceThatCannotStartAnswersWhyEveryTime) {
  const api::CredentialLookup none = [](std::string_view) { return std::optional<std::string>(); };
  const std::string missing = (dir_ / "no-such-plugin").string();
  auto prepared = prepare_subprocess_source("p", settings("handshake\n", {{"command", missing}}),
                                            none, std::nullopt);
  // Preparing succeeds even though the program does not exist, since nothing is run yet; the error
  // has to come from the uses below.
  ASSERT_TRUE(prepared) << prepared.error().display();
  auto& source = **prepared;
  const auto why = api::SourceError::unavailable("could not run the plugin program \"" + missing +
                                                 "\": No such file or directory (os error 2)");
  // Going round twice checks that the second use gets the same error as the first, whether it
  // comes through start() or through a request.
  for (int use = 0; use < 2; ++use) {
    auto started = source.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), why);
    auto sent = source.send_request("get_task", json::object());
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), why);
  }
  // With no handshake to take a name from, kind() falls back to a fixed word. Ending a command
  // still succeeds, as there is no running plug-in to tell about it.
  EXPECT_EQ(source.kind(), "subprocess");
  EXPECT_FALSE(source.holds_writes_until_end());
  EXPECT_TRUE(source.end_command());
}
// The handshake has id 0 and requests count up from 1, so the calls below are 1 to 6. A failed
// call uses up its number too: the wrongly addressed answer meets request 3, and the last call is
// 6. In the steps, `{id}` stands for the id of the request just read.
TEST_F(PluginTest, CallsAreAnsweredInTurnOrRefusedWithTheirText) {
  auto source = built(
      "handshake\nread\necho\n"
      "read\nanswer garbage\n"
      "read\nanswer {\"id\":\"7\",\"result\":{}}\n"
      "read\nanswer {\"id\":\"{id}\",\"error\":{\"kind\":\"refused\",\"message\":\"no such "
      "thing\"}}\n"
      "read\nanswer {\"id\":\"{id}\",\"result\":null}\n"
      "serve\n");
  ASSERT_TRUE(source);
  auto echoed = source->send_request("get_task", {{"id", "T-1"}});
  ASSERT_TRUE(echoed) << echoed.error().display();
  // The fake's echo returns the whole request as the result, which makes visible what the engine
  // wrote: id, method and params.
  EXPECT_EQ(*echoed, (json{{"id", "1"}, {"method", "get_task"}, {"params", {{"id", "T-1"}}}}));
  EXPECT_EQ(failure(source->send_request("a", json::object())),
            "the source returned data this interface cannot represent: the plugin answered with "
            "a line that is not a response envelope: expected value at line 1 column 1: "
            "\"garbage\"");
  EXPECT_EQ(failure(source->send_request("b", json::object())),
            "the source returned data this interface cannot represent: the plugin answered "
            "request \"3\" with an envelope addressed to \"7\": "
            "\"{\\\"id\\\":\\\"7\\\",\\\"result\\\":{}}\"");
  EXPECT_EQ(failure(source->send_request("c", json::object())),
            "the source refused the request: no such thing");
  EXPECT_EQ(failure(source->send_request("d", json::object())),
            "the source returned data this interface cannot represent: the plugin answered with "
            "an envelope carrying both a result and an error, or neither: "
            "\"{\\\"id\\\":\\\"5\\\",\\\"result\\\":null}\"");
  // None of these ended the connection.
  auto last = source->send_request("e", json::array());
  ASSERT_TRUE(last) << last.error().display();
  EXPECT_EQ(last->at("id"), "6");
}

// Three calls meet the same death at different points: `first` has been written and awaits its
// answer, `queued` still waits behind it, and `later` comes after the end. Each has its own text,
// and only the last one carries the plug-in's standard error.
TEST_F(PluginTest, AfterADeathEachCallSaysWhereItStood) {
  auto source = built("handshake\nstderr dying\nread\nsleep 300\nexit 0\n");
  ASSERT_TRUE(source);
  std::string queued;
  std::thread behind([&] {
    // The plug-in sleeps 300 ms after reading the first request, so a start delayed by 100 ms is
    // meant to put this one in the queue while the first is still unanswered.
    std::this_thread::sleep_for(100ms);
    queued = failure(source->send_request("queued", json::object()));
  });
  EXPECT_EQ(failure(source->send_request("first", json::object())),
            kMissingPrefix + "the plugin closed its output without answering");
  behind.join();
  EXPECT_EQ(queued, kMissingPrefix + "the plugin connection closed before this request was sent");
  EXPECT_EQ(failure(source->send_request("later", json::object())),
            kMissingPrefix + "the plugin stopped answering; it wrote: dying");
}

TEST_F(PluginTest, ACallTimesOutCountingFromItsQueueing) {
  // The second call is queued once the plug-in has read the first, so it
  // waits behind it: its answer comes a second past its deadline counted
  // from then, and half a second inside one counted from its writing. The
  // first answer comes well inside its own, even on a loaded machine.
  auto source = built("handshake\nread\nsleep 1500\necho\nread\nsleep 2500\necho\nserve\n",
                      {{"deadline_ms", 3000}});
  ASSERT_TRUE(source);
  std::string second;
  std::thread behind([&] {
    // The handshake and the first request.
    while (logged("received ").size() < 2) std::this_thread::sleep_for(5ms);
    second = failure(source->send_request("second", json::object()));
  });
  EXPECT_TRUE(source->send_request("first", json::object()));
  behind.join();
  EXPECT_EQ(second,
            kMissingPrefix + "the plugin did not answer \"second\" within 3000 milliseconds");
  // A timeout ends the connection for good: this call fails at once as stopped, although the
  // scenario still has a `serve` step to come.
  EXPECT_EQ(failure(source->send_request("third", json::object())),
            kMissingPrefix + "the plugin stopped answering");
}

TEST_F(PluginTest, AHandshakeTimesOutWithWhatThePluginWrote) {
  const auto started = SteadyClock::now();
  EXPECT_EQ(build_error("stderr booting\nsleep 20000\n", {{"deadline_ms", 300}}),
            kMissingPrefix +
                "the plugin did not answer the initialize request within 300 milliseconds; the "
                "plugin wrote: booting");
  // The plug-in sleeps for 20 seconds, so finishing within 3 shows that it was ended at its
  // deadline and not waited for.
  EXPECT_LT(SteadyClock::now() - started, 3s);
  EXPECT_TRUE(no_child_left());
}

TEST_F(PluginTest, StandardErrorNeverBlocksOrKillsThePlugin) {
  // A megabyte before the handshake, ten after it: both are drained.
  auto source = built("stderr-fill 1048576\nhandshake\nstderr-fill 10485760\nread\nexit 0\n");
  ASSERT_TRUE(source);
  EXPECT_EQ(failure(source->send_request("a", json::object())),
            kMissingPrefix + "the plugin closed its output without answering");
  std::string first;
  // Of all that was written, the first 4096 bytes are kept. The filler has lines of 99 `e` and a
  // newline: 40 full lines make 4000 bytes, and 96 more `e` follow. The kept text therefore ends
  // in `e`, and trimming its end removes nothing.
  for (int i = 0; i < 4096; ++i) first.push_back(i % 100 == 99 ? '\n' : 'e');
  EXPECT_EQ(failure(source->send_request("b", json::object())),
            kMissingPrefix + "the plugin stopped answering; it wrote: " + first);

  // A line that is not UTF-8 is not shown, nor what follows it, and the
  // plug-in goes on writing and answering.
  auto binary =
      built("stderr shown\nstderr-hex 41ff0a\nstderr hidden\nhandshake\nstderr-endless\nserve\n");
  ASSERT_TRUE(binary);
  // The plug-in keeps writing to standard error during these calls; several in a row show that the
  // draining goes on between them.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(binary->send_request("c", json::object()));
  // The same three lines, but with an end that reports them: `shown` appears, while the broken
  // line and `hidden` do not.
  auto killed = build(settings("stderr shown\nstderr-hex 41ff0a\nstderr hidden\nread\nexit 0\n"));
  ASSERT_FALSE(killed);
  EXPECT_EQ(
      killed.error().display(),
      kMissingPrefix + "the plugin closed its output without answering; the plugin wrote: shown");
}

TEST_F(PluginTest, AnswerLinesAreHeldToTheLimit) {
  auto source = built("handshake\nread\nline 16777216\nread\nunended 16777216\nsleep 20000\n");
  ASSERT_TRUE(source);
  auto longest = source->send_request("a", json::object());
  ASSERT_TRUE(longest) << longest.error().display();
  // The limit counts the newline. `{"id":"1","result":""}` is 22 bytes, and with the newline 23,
  // so a line of 16777216 bytes leaves 16777193 for the string. The next answer has as many bytes
  // but no newline, and that is already too much.
  EXPECT_EQ(longest->get_ref<const std::string&>().size(), 16777193u);
  const std::string over_long =
      "the source returned data this interface cannot represent: the plugin wrote more than "
      "16777216 bytes without ending the line; a response is one line and this engine will not "
      "hold an unbounded one";
  // The plug-in sleeps on after its unended line, so neither a closed pipe nor a newline can
  // settle this call; the byte count alone does.
  EXPECT_EQ(failure(source->send_request("b", json::object())), over_long);

  auto endless = built("handshake\nread\nendless\n");
  ASSERT_TRUE(endless);
  EXPECT_EQ(failure(endless->send_request("c", json::object())), over_long);
}

TEST_F(PluginTest, DescendantsHoldingThePipesNeverHoldTheEngine) {
  // In the plug-in's group: killed with it.
  {
    auto source =
        built("grandchild group 20000\nhandshake\nread\nsleep 20000\n", {{"deadline_ms", 300}});
    ASSERT_TRUE(source);
    const auto started = SteadyClock::now();
    EXPECT_EQ(failure(source->send_request("get_task", json::object())),
              kMissingPrefix + "the plugin did not answer \"get_task\" within 300 milliseconds");
    source.reset();
    EXPECT_LT(SteadyClock::now() - started, 3s);
    // The log still holds the grandchildren's pids after the source is gone, which is how they can
    // be looked up once nothing else refers to them.
    for (const pid_t pid : grandchildren()) EXPECT_TRUE(ended(pid));
    EXPECT_TRUE(no_child_left());
  }
  // The log is appended to by each plug-in in turn; removing it makes grandchildren() return only
  // those of the next block, where exactly one is expected.
  std::filesystem::remove(log_path());
  // Escaped from the group into a session of its own: it comes back to
  // this process as an orphan, and is ended when the plug-in is.
  {
    auto source =
        built("grandchild escaped 20000\nhandshake\nread\nsleep 20000\n", {{"deadline_ms", 300}});
    ASSERT_TRUE(source);
    const auto started = SteadyClock::now();
    EXPECT_EQ(failure(source->send_request("get_task", json::object())),
              kMissingPrefix + "the plugin did not answer \"get_task\" within 300 milliseconds");
    source.reset();
    EXPECT_LT(SteadyClock::now() - started, 3s);
    const auto escaped = grandchildren();
    EXPECT_EQ(escaped.size(), 1u);
    for (const pid_t pid : escaped) EXPECT_TRUE(ended(pid));
    EXPECT_TRUE(no_child_left());
  }
  std::filesystem::remove(log_path());
  {
    const auto started = SteadyClock::now();
    // The plug-in exits at once, but its grandchild still holds the output pipe open, so the
    // engine sees no end of file. That is why a timeout is expected here and not the text about a
    // closed output.
    EXPECT_EQ(build_error("grandchild escaped 20000\nexit 0\n", {{"deadline_ms", 300}}),
              kMissingPrefix +
                  "the plugin did not answer the initialize request within 300 milliseconds");
    EXPECT_LT(SteadyClock::now() - started, 3s);
    const auto escaped = grandchildren();
    EXPECT_EQ(escaped.size(), 1u);
    for (const pid_t pid : escaped) EXPECT_TRUE(ended(pid));
    EXPECT_TRUE(no_child_left());
  }
}

// A plug-in answering in time, whose escaped grandchild would otherwise
// outlive the command.
TEST_F(PluginTest, AnEscapedGrandchildEndsWithItsPlugin) {
  auto source = built("grandchild escaped 20000\nhandshake\nserve\n");
  ASSERT_TRUE(source);
  EXPECT_TRUE(source->send_request("a", json::object()));
  source.reset();
  const auto escaped = grandchildren();
  ASSERT_EQ(escaped.size(), 1u);
  EXPECT_TRUE(ended(escaped.front()));
  // ended() also accepts a zombie. This asks for more: the entry in /proc must be gone, so the
  // adopted grandchild has been reaped as well as killed.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(escaped.front())));
  EXPECT_TRUE(no_child_left());
}

// A descriptor the caller left open (a file holding a key, say) never
// reaches the plug-in.
TEST_F(PluginTest, ThePluginGetsOnlyTheStandardDescriptors) {
  // F_DUPFD gives the lowest free descriptor from 100 up, with close-on-exec cleared, so a program
  // started in the ordinary way would inherit it. It has to stay open until the build has started
  // the plug-in.
  const int left_open = ::fcntl(STDERR_FILENO, F_DUPFD, 100);
  ASSERT_GE(left_open, 100);
  auto source = built("fds\nhandshake\nserve\n");
  ::close(left_open);
  ASSERT_TRUE(source);
  source.reset();
  EXPECT_EQ(logged("fd "), std::vector<std::string>{});
}

// A megabyte is more than a pipe takes by default, so with nobody reading, the write itself cannot
// finish. The deadline therefore has to cover sending as well as waiting, both for the handshake
// and for a later call.
TEST_F(PluginTest, AChildThatNeverReadsFailsAtTheDeadline) {
  const auto started = SteadyClock::now();
  EXPECT_EQ(
      build_error("sleep 20000\n", {{"deadline_ms", 300}, {"settings", std::string(1 << 20, 's')}}),
      kMissingPrefix +
          "the plugin did not answer the initialize request within 300 "
          "milliseconds");
  EXPECT_LT(SteadyClock::now() - started, 3s);
  EXPECT_TRUE(no_child_left());

  auto source = built("handshake\nsleep 20000\n", {{"deadline_ms", 300}});
  ASSERT_TRUE(source);
  EXPECT_EQ(failure(source->send_request("big", std::string(1 << 20, 'b'))),
            kMissingPrefix + "the plugin did not answer \"big\" within 300 milliseconds");
  source.reset();
  // Measured from the start of the test, so the five seconds cover both plug-ins.
  EXPECT_LT(SteadyClock::now() - started, 5s);
  EXPECT_TRUE(no_child_left());
}

// The credential turns up in each place the plug-in controls: an error message, a line that is
// quoted because it is no envelope, and standard error. All must show `***` in its place.
TEST_F(PluginTest, NoMessageShowsACredential) {
  const json secrets = {{"secrets", {"TOKEN"}}};
  const std::map<std::string, std::string> credentials = {{"TOKEN", "s3cret"}};
  auto failed = build(settings("stderr got s3cret\nread\nanswer {\"id\":\"0\",\"error\":{\"kind\":"
                               "\"auth\",\"message\":\"s3cret refused\"}}\n",
                               secrets),
                      credentials);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(),
            "authentication for this source failed: *** refused; the plugin wrote: got ***");

  auto source = build(settings("stderr echo s3cret\nhandshake\n"
                               "read\nanswer {\"id\":\"{id}\",\"error\":{\"kind\":\"refused\","
                               "\"message\":\"s3cret is wrong\"}}\n"
                               "read\nanswer not s3cret\nread\nexit 0\n",
                               secrets),
                      credentials);
  ASSERT_TRUE(source) << source.error().display();
  EXPECT_EQ(failure((*source)->send_request("a", json::object())),
            "the source refused the request: *** is wrong");
  const auto quoted = failure((*source)->send_request("b", json::object()));
  // Only the end is compared: the quoted line and the captured text, both masked in one message.
  EXPECT_TRUE(quoted.ends_with(": \"not ***\"; it wrote: echo ***")) << quoted;
  (void)(*source)->send_request("c", json::object());
  // The call before this one made the plug-in exit, and its result was dropped; this one meets the
  // closed connection, whose message adds the captured text.
  EXPECT_EQ(failure((*source)->send_request("d", json::object())),
            kMissingPrefix + "the plugin stopped answering; it wrote: echo ***");
}

}  // namespace
}  // namespace veltrax::core::subprocess
