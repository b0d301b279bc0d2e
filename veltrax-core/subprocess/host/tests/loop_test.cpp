// The host loop over input and output held in strings: what it answers,
// what it writes on standard error and how it ends; and how a handshake's
// settings become the hosted source.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "veltrax-core/subprocess/host/loop.hpp"
#include "veltrax-in-memory/source.hpp"
#include "veltrax-local-md/source.hpp"
#include "veltrax-plugin-api/request.hpp"

namespace veltrax::core::subprocess::host {
namespace {

using nlohmann::json;

// A factory that keeps what it was asked to build with, and builds an empty
// in-memory source (or fails when the settings say `"fail": true`).
class RecordingPlugin final : public api::Plugin {
 public:
  RecordingPlugin(std::string kind, std::vector<std::string> paths)
      : kind_(std::move(kind)), paths_(std::move(paths)) {}

  std::string kind() const override { return kind_; }
  json config_schema() const override { return json::object(); }
  // Records its arguments before it builds, so a test can tell whether the factory was reached and
  // with what. The source is built from an empty object instead of `config`, so a case may hand
  // over settings that mean nothing to the in-memory factory, such as `{"root":"/d/board"}`.
  // Asking for HOME, which the handshake does not send but an environment commonly has, shows
  // whether the lookup falls back to the host's environment.
  api::SourceResult<std::unique_ptr<api::TaskSource>> build(
      std::string_view name, const json& config,
      const api::CredentialLookup& credentials) const override {
    built_name = name;
    built_config = config;
    token = credentials("TOKEN");
    other = credentials("HOME");
    return in_memory::in_memory_plugin()->build(name, json::object(), credentials);
  }
  // A dot steps into a nested object: `a.b` is the member `b` of the object `a`. The host joins
  // the relative paths found at these places to the handshake's document folder before `build`
  // sees the settings.
  std::vector<std::string> path_settings() const override { return paths_; }

  // Mutable because `build` is const in the plugin interface yet has to leave its record here. It
  // stays empty until `build` runs, which the order test relies on.
  mutable std::string built_name;
  // Null until `build` runs, and also null when the handshake gives a kind without settings. A
  // null here therefore does not prove that a build happened; the check on `built_name` does.
  mutable json built_config;
  mutable std::optional<std::string> token;
  mutable std::optional<std::string> other;

 private:
  std::string kind_;
  std::vector<std::string> paths_;
};

// TOKEN is the one secret sent, so any other name the factory looks up must come back empty. The
// source name `work` satisfies the naming rule, which keeps name errors out of the settings cases.
api::InitializeParams handshake_params(json config, std::optional<std::string> document_dir) {
  api::InitializeParams params;
  params.engine = {"veltrax", "0.1.0"};
  params.source_name = "work";
  params.config = std::move(config);
  params.secrets = {{"TOKEN", "s3cret"}};
  params.document_dir = std::move(document_dir);
  return params;
}

struct SettingsCase {
  std::string name;
  json config;  // the handshake's `config`
  // Without a value, `config` must name its plugin itself, as an object with `kind` and `config`
  // or as an array in that order. With a value, the plugin is fixed beforehand and the whole of
  // `config` is its settings.
  std::optional<config::PluginKind> kind;
  std::optional<std::string> document_dir;
  // The settings the factory got, or the error the build answered.
  std::string expected;
};

class HostedSettingsBuild : public ::testing::TestWithParam<SettingsCase> {};

// Both recorders sit in one registry under different kinds and with different path settings, so a
// case shows which factory was chosen as well as how its paths were resolved.
TEST_P(HostedSettingsBuild, HandsTheFactoryItsSettings) {
  const auto& c = GetParam();
  auto local_md = std::make_shared<RecordingPlugin>("local-md", std::vector<std::string>{"root"});
  auto nested = std::make_shared<RecordingPlugin>("in-memory", std::vector<std::string>{"a.b"});
  api::PluginRegistry plugins;
  plugins.add(local_md);
  plugins.add(nested);
  auto built = parse_hosted_settings(handshake_params(c.config, c.document_dir), c.kind, plugins);
  // One `expected` text serves both outcomes. A refusal is compared as the error's word, a space
  // and its message; a success is compared further down as dumped settings. A case that ends the
  // wrong way fails on the text, since a refusal does not read like the JSON.
  if (!built) {
    EXPECT_EQ(std::string(built.error().word()) + " " + *built.error().message, c.expected);
    return;
  }
  // Picks the recorder that should have been asked: a fixed kind wins over the one written in
  // `config`. The `is_object` test must come first because `value` throws on an array; the array
  // cases that build a source name in-memory, so falling through to `nested` is right for them.
  const bool by_local_md = c.kind
                               ? *c.kind == config::PluginKind::LocalMd
                               : c.config.is_object() && c.config.value("kind", "") == "local-md";
  const auto& used = by_local_md ? *local_md : *nested;
  // `dump` writes compact JSON with object keys in alphabetical order, so the expected texts must
  // list them that way: `config` stands before `kind` although the case writes them the other way
  // round.
  EXPECT_EQ(used.built_config.dump(), c.expected);
  EXPECT_EQ(used.built_name, "work");
  // Only the handshake's credentials, never the host's own environment.
  EXPECT_EQ(used.token, "s3cret");
  EXPECT_EQ(used.other, std::nullopt);
}

// Begins with the error's word, `config`, because the test joins word and message before it
// compares. The message alone starts at "this host serves a plugin", which is what the order test
// looks for.
const std::string kSettingsRefusal =
    "config this host serves a plugin of this build, and its settings must name one as "
    "{\"kind\": \u2026, \"config\": \u2026}: ";

// Joining adds a slash only where one is missing and does not fold `..`: `/home/me/` with
// `../board` gives `/home/me/../board`. Absolute and empty paths pass unchanged, and so does a
// setting whose path runs into something other than an object. When the kind is fixed to local-md,
// a `root` inside a nested `config` is left alone, because the path setting means the top level.
// `ledger` and `linear` fail differently: the first is no known kind, the second is known but
// absent from this registry.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostedSettingsBuild,
    ::testing::Values(
        SettingsCase{"relative_root_joins_document_dir",
                     {{"kind", "local-md"}, {"config", {{"root", "board"}}}},
                     std::nullopt,
                     "/home/me/proj",
                     R"({"root":"/home/me/proj/board"})"},
        SettingsCase{"document_dir_ending_in_a_slash",
                     {{"kind", "local-md"}, {"config", {{"root", "../board"}}}},
                     std::nullopt,
                     "/home/me/",
                     R"({"root":"/home/me/../board"})"},
        SettingsCase{"absolute_root_stays",
                     {{"kind", "local-md"}, {"config", {{"root", "/srv/board"}}}},
                     std::nullopt,
                     "/home/me",
                     R"({"root":"/srv/board"})"},
        // Never measured from the host's own working directory.
        SettingsCase{"no_document_dir_refuses_a_relative_root",
                     {{"kind", "local-md"}, {"config", {{"root", "board"}}}},
                     std::nullopt,
                     std::nullopt,
                     "config the local-md setting root is the relative path \"board\", and the "
                     "handshake names no document_dir to measure it from; next: give root an "
                     "absolute path, or send the folder it is measured from as document_dir"},
        SettingsCase{"no_document_dir_keeps_an_absolute_root",
                     {{"kind", "local-md"}, {"config", {{"root", "/srv/board"}}}},
                     std::nullopt,
                     std::nullopt,
                     R"({"root":"/srv/board"})"},
        SettingsCase{"plugin_serve_without_document_dir_refuses_a_relative_root",
                     {{"a", {{"b", "x"}}}},
                     config::PluginKind::InMemory,
                     std::nullopt,
                     "config the in-memory setting a.b is the relative path \"x\", and the "
                     "handshake names no document_dir to measure it from; next: give a.b an "
                     "absolute path, or send the folder it is measured from as document_dir"},
        SettingsCase{"empty_root_left_to_the_factory",
                     {{"kind", "local-md"}, {"config", {{"root", ""}}}},
                     std::nullopt,
                     "/home/me",
                     R"({"root":""})"},
        SettingsCase{"middle_segment_not_an_object",
                     {{"kind", "in-memory"}, {"config", {{"a", "b"}}}},
                     std::nullopt,
                     "/home/me",
                     R"({"a":"b"})"},
        SettingsCase{"nested_setting_joined",
                     {{"kind", "in-memory"}, {"config", {{"a", {{"b", "x"}, {"c", "y"}}}}}},
                     std::nullopt,
                     "/d",
                     R"({"a":{"b":"/d/x","c":"y"}})"},
        SettingsCase{"kind_alone_hands_null", {{"kind", "in-memory"}}, std::nullopt, "/d", "null"},
        SettingsCase{"array_form", json::array({"in-memory", json::object()}), std::nullopt,
                     std::nullopt, "{}"},
        SettingsCase{"array_of_kind_alone", json::array({"in-memory"}), std::nullopt, std::nullopt,
                     "null"},
        SettingsCase{"plugin_serve_takes_config_as_settings",
                     {{"kind", "in-memory"}, {"config", {{"root", "board"}}}},
                     config::PluginKind::LocalMd,
                     "/d",
                     R"({"config":{"root":"board"},"kind":"in-memory"})"},
        SettingsCase{"plugin_serve_joins_root",
                     {{"root", "board"}},
                     config::PluginKind::LocalMd,
                     "/d",
                     R"({"root":"/d/board"})"},
        SettingsCase{"unknown_kind",
                     {{"kind", "ledger"}},
                     std::nullopt,
                     std::nullopt,
                     kSettingsRefusal +
                         "no plugin of this build is called \"ledger\"; it knows github-projects, "
                         "in-memory, linear, local-md, subprocess"},
        SettingsCase{"missing_kind",
                     {{"config", json::object()}},
                     std::nullopt,
                     std::nullopt,
                     kSettingsRefusal + "missing field `kind`"},
        SettingsCase{"kind_not_a_string",
                     {{"kind", 5}},
                     std::nullopt,
                     std::nullopt,
                     kSettingsRefusal + "invalid type: integer `5`, expected a string"},
        SettingsCase{
            "empty_array", json::array(), std::nullopt, std::nullopt,
            kSettingsRefusal + "invalid length 0, expected struct HostedSettings with 2 elements"},
        SettingsCase{"three_elements", json::array({"in-memory", nullptr, 1}), std::nullopt,
                     std::nullopt,
                     kSettingsRefusal + "invalid length 3, expected fewer elements in array"},
        SettingsCase{"not_a_record", "in-memory", std::nullopt, std::nullopt,
                     kSettingsRefusal +
                         "invalid type: string \"in-memory\", expected struct HostedSettings"},
        SettingsCase{"kind_this_build_lacks",
                     {{"kind", "linear"}},
                     std::nullopt,
                     std::nullopt,
                     "config no plugin named \"linear\" is built into this binary"}),
    [](const ::testing::TestParamInfo<SettingsCase>& info) { return info.param.name; });

// The source name is checked before any factory is asked; under
// `veltrax-source` the settings are read before the name.
TEST(HostedSettingsOrder, SettingsBeforeNameBeforeFactory) {
  auto plugin = std::make_shared<RecordingPlugin>("in-memory", std::vector<std::string>{});
  api::PluginRegistry plugins;
  plugins.add(plugin);
  auto params = handshake_params({{"kind", "in-memory"}}, std::nullopt);
  // The capital letter breaks the naming rule while the settings are still good, so the name is
  // the first thing that can be refused.
  params.source_name = "Work";
  auto refused = parse_hosted_settings(params, std::nullopt, plugins);
  ASSERT_FALSE(refused);
  EXPECT_EQ(*refused.error().message,
            "source name \"Work\" is not usable; names must match ^[a-z0-9][a-z0-9-]*$ "
            "(lower-case letters, digits and hyphens, starting with a letter or digit)");
  // The recorder notes the name as its first step, so this would read `Work` if the factory had
  // been asked.
  EXPECT_EQ(plugin->built_name, "");

  // Now both the settings and the name are bad. The answer has to be about the settings, which
  // proves they are read first.
  params.config = json::array();
  refused = parse_hosted_settings(params, std::nullopt, plugins);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message->starts_with("this host serves a plugin"));
}

// A Markdown folder source, hosted with the relative root `board`, reads the
// folder below the handshake's document folder, not below the working one.
TEST(HostedSettingsBuild, MarkdownRootFromTheDocumentFolder) {
  // The process id keeps test processes running at the same time on one machine out of each
  // other's folder.
  const auto dir =
      std::filesystem::temp_directory_path() / ("veltrax-hosted-md-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "board" / "tasks");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the source reads it.
  std::ofstream(dir / "board" / "tasks" / "plan.md") << "---\ntitle: Plan\nstatus: todo\n---\n";
  api::PluginRegistry plugins;
  // The real Markdown factory, not the recorder, so this also covers the path setting that plugin
  // declares for itself.
  plugins.add(local_md::local_md_plugin());
  auto built = parse_hosted_settings(
      handshake_params({{"kind", "local-md"}, {"config", {{"root", "board"}}}}, dir.string()),
      std::nullopt, plugins);
  ASSERT_TRUE(built) << built.error().display();
  auto task = (*built)->get_task("plan");
  // Removed before the result is checked, because a failing ASSERT returns at once and would leave
  // the folder behind.
  std::filesystem::remove_all(dir);
  // The lookup has two layers: an error, or a success that may hold no task. Both are tested
  // before the title is read, and the failure text says which one it was.
  ASSERT_TRUE(task && *task) << (task ? "no task" : task.error().display());
  EXPECT_EQ((*task)->title, "Plan");
}

// ---- The loop ---------------------------------------------------------------

struct Served {
  std::string out;
  std::string err;
  // Empty when the loop ended without an error. Lines it merely complains about appear in `err`
  // and leave this unset.
  std::optional<std::string> error;  // the text the loop ended with
};

// Runs the loop over `input`, handed over `chunk` bytes at a time; writes
// fail once `writes_left` answers were written.
Served serve(const std::string& input, std::optional<config::PluginKind> kind = std::nullopt,
             std::size_t chunk = 8192, std::optional<int> writes_left = std::nullopt) {
  Served served;
  std::size_t at = 0;
  HostStreams streams;
  // Hands out the smallest of the loop's buffer, `chunk` and what is left, so a small `chunk`
  // splits a request over several reads. With 3, a line starting `{"id":"1"` arrives as `{"i`,
  // `d":`, `"1"`. Once the input is used up the count is 0, which stands for end of input.
  streams.read = [&](std::span<char> buffer) -> std::expected<std::size_t, std::string> {
    const auto count = std::min({buffer.size(), chunk, input.size() - at});
    std::copy_n(input.data() + at, count, buffer.data());
    at += count;
    return count;
  };
  streams.write = [&](std::string_view text) -> std::expected<void, std::string> {
    // The count is tested before it is lowered: starting from 1, the first write sees 1 and
    // passes, the second sees 0 and fails. A failed write adds nothing to `out`, and without a
    // count writes do not fail.
    if (writes_left && (*writes_left)-- <= 0) return std::unexpected(std::string("Broken pipe"));
    served.out += text;
    return {};
  };
  streams.diagnose = [&](std::string_view text) { served.err += text; };
  api::PluginRegistry plugins;
  plugins.add(in_memory::in_memory_plugin());
  auto ended = run_host_loop(streams, plugins, kind);
  if (!ended) served.error = ended.error();
  return served;
}

// Builds one complete request line. `dump` without an indent puts no line breaks in its output, so
// the one added at the end is what finishes the request.
std::string initialize_line(const std::string& id, const json& config, int version = 2,
                            std::optional<json> statuses = std::nullopt) {
  json params = {{"protocol_version", version},
                 {"engine", {{"name", "veltrax"}, {"version", "0.1.0"}}},
                 {"source_name", "mem"},
                 {"config", config},
                 {"secrets", json::object()}};
  // Left out entirely when not given, rather than sent as null, so tests can tell a handshake
  // without a status list from one whose list lacks `queued`.
  if (statuses) params["statuses"] = *statuses;
  return json({{"id", id}, {"method", "initialize"}, {"params", params}}).dump() + "\n";
}

// The extra pair of braces around the task makes `tasks` an array of one object. It has to stay an
// array, since the state test appends a copy of its first element.
const json kQueuedTask = {{"kind", "in-memory"},
                          {"config",
                           {{"tasks",
                             {{{"id", "T-1"},
                               {"title", "One"},
                               {"status", {{"category", "queued"}, {"name", "Queued"}}},
                               {"labels", json::array()}}}}}}};

// The whole answer to the request with id 4 in the test below, with that id written in. It is
// compared as text, so a changed capability, flag or key order shows up as a failure.
const std::string kInitialized =
    R"({"id":"4","result":{"capabilities":{"assets":"unsupported","comments":"unsupported",)"
    R"("documents":"unsupported","filter_by_comment_activity":"native","filter_by_label":)"
    R"("native","filter_by_metadata":"native","filter_by_origin":"native",)"
    R"("filter_by_priority":"native","filter_by_status":"native","max_page_size":100,)"
    R"("orphan_tasks":"native","priority":"native","project_dependencies":"both-directions",)"
    R"("projects":"native","search_content":"native","search_title":"native",)"
    R"("task_dependencies":"both-directions"},"comment_batches":true,"comment_copies":true,"content_updates":true,"deletes":true,)"
    R"("ends_commands":true,"kind":"in-memory","metadata_updates":true,"meters":false,)"
    R"("protocol_version":2,"statuses":["draft","backlog","todo","queued","in-progress",)"
    R"("done","cancelled","unknown"],"targeted_updates":true,"task_details":true,)"
    R"("task_updates":true,"writes":"supported"}})";

// One connection through every state: skipped lines, lines without an id,
// a broken envelope, a request before the handshake, a handshake that
// fails and one that succeeds, a second handshake, then requests served.
TEST(HostLoop, ServesOneConnectionThroughItsStates) {
  json broken = kQueuedTask;
  // A second task with the id T-1 makes the source fail to build, so handshake 3 is refused. The
  // connection then still counts as not initialized, and handshake 4 can succeed.
  broken["config"]["tasks"].push_back(broken["config"]["tasks"][0]);
  // The first two lines hold nothing but whitespace and are passed over silently. The next three
  // carry no usable id: none at all, a number instead of a string, and an array instead of an
  // object. Lacking an id to answer to, they show up on standard error only.
  const std::string input =
      "\n"
      " \t\r\n" +
      std::string(R"({"method":"health","params":{},"secrets":{"T":"x"}})") + "\n" +
      R"({"id":7,"method":"health","params":{}})" + "\n" + R"(["1","health",{}])" + "\n" +
      R"({"id":"1","method":"health"})" + "\n" + R"({"id":"2","method":"health","params":{}})" +
      "\n" + initialize_line("3", broken) + initialize_line("4", kQueuedTask) +
      initialize_line("5", kQueuedTask) +
      R"({"id":"6","method":"get_task","params":{"id":"T-1"}})" + "\n" +
      R"({"id":"7","method":"Health","params":{}})" + "\n";
  const auto served = serve(input);
  EXPECT_EQ(served.error, std::nullopt);
  const std::string ignored = " bytes, not shown because a request line can carry credentials\n";
  // The byte counts include the line end: `["1","health",{}]` is 17 characters and is reported as
  // 18. The count stands in for the text because the first of these lines carries a `secrets`
  // member.
  EXPECT_EQ(served.err, "veltrax-source: ignoring a line with no request id: 52" + ignored +
                            "veltrax-source: ignoring a line with no request id: 39" + ignored +
                            "veltrax-source: ignoring a line with no request id: 18" + ignored);
  // Answers come in request order, ids 1 to 7. Column 28 in the first is the closing brace of that
  // 28-character line, where the missing `params` is noticed. The refused second handshake leaves
  // the source of the first in place, so request 6 still finds T-1. Its category reads `unknown`
  // because handshake 4 sent no status list. Request 7 shows that method names are case-sensitive.
  EXPECT_EQ(
      served.out,
      R"({"id":"1","error":{"kind":"malformed","message":"that is not a request envelope: )"
      R"(missing field `params` at line 1 column 28"}})"
      "\n"
      R"({"id":"2","error":{"kind":"malformed","message":"health arrived before the handshake"}})"
      "\n"
      R"({"id":"3","error":{"kind":"config","message":"source mem: two or more tasks share the )"
      R"(id T-1; ids address one item each, so a duplicate makes which one a lookup returns )"
      R"(arbitrary"}})"
      "\n" +
          kInitialized +
          "\n"
          R"({"id":"5","error":{"kind":"malformed","message":"this connection was already )"
          R"(initialized"}})"
          "\n"
          R"({"id":"6","result":{"task":{"content":null,"created_at":null,"id":"T-1","key":null,)"
          R"("labels":[],"location":null,"metadata":{},"priority":"none","project":null,)"
          R"("repositories":[],"status":{"category":"unknown","name":"Queued"},"title":"One",)"
          R"("updated_at":null,"url":null}}})"
          "\n"
          R"({"id":"7","error":{"kind":"malformed","message":"protocol version 2 has no method )"
          R"(called \"Health\""}})"
          "\n");
}

// A refused protocol version is answered, and then nothing more is read.
TEST(HostLoop, EndsAfterRefusingTheProtocolVersion) {
  // Unlike a handshake whose source fails to build, a version mismatch ends the connection. The
  // health request behind it gets no answer, yet the loop reports no error.
  const auto served = serve(initialize_line("0", kQueuedTask, 3) +
                            R"({"id":"1","method":"health","params":{}})" + "\n");
  EXPECT_EQ(served.error, std::nullopt);
  EXPECT_EQ(served.out,
            R"({"id":"0","error":{"kind":"config","message":"protocol version 3 is not )"
            R"(supported by this plugin; it speaks version 2"}})"
            "\n");
}

// The handshake's statuses decide whether `queued` reaches the engine.
TEST(HostLoop, ListedQueuedKeepsItsCategory) {
  const std::string get = R"({"id":"1","method":"get_task","params":{"id":"T-1"}})"
                          "\n";
  // No list at all is treated like a list without `queued`: the engine may not know the category,
  // so it is sent as `unknown`.
  for (const auto& [statuses, category] : std::vector<std::pair<std::optional<json>, std::string>>{
           {std::nullopt, "unknown"},
           {json::array({"todo", "done"}), "unknown"},
           {json::array({"todo", "queued"}), "queued"}}) {
    const auto served = serve(initialize_line("0", kQueuedTask, 2, statuses) + get);
    // Drops the first line, the handshake's answer, so the search below sees the task's answer
    // alone.
    const auto last = served.out.substr(served.out.find("\n") + 1);
    EXPECT_NE(last.find(R"("category":")" + category + "\""), std::string::npos) << last;
  }
}

TEST(HostLoop, LineLimit) {
  // The longest line held: 16777215 bytes and its line end.
  std::string longest = R"({"id":"1","method":"health","params":{}})";
  // Spaces after the closing brace are valid JSON whitespace, so the request stays well-formed. It
  // is 40 bytes long, so 16777175 spaces and the line end bring it to exactly 16777216, the limit.
  longest += std::string(kHostLineLimit - 1 - longest.size(), ' ') + "\n";
  // Raises the most a read may return to 1 MiB, though the loop's own buffer still caps each read.
  auto served = serve(longest, std::nullopt, 1 << 20);
  EXPECT_EQ(served.out, R"({"id":"1","error":{"kind":"malformed","message":"health arrived )"
                        R"(before the handshake"}})"
                        "\n");
  EXPECT_EQ(served.err, "");

  // One byte more and the connection closes, unanswered, mid-input.
  longest.insert(0, " ");
  // The short request behind the long line is valid by itself. The empty output below shows that
  // the loop does not skip ahead to the next line and carry on.
  served =
      serve(longest + R"({"id":"2","method":"health","params":{}})" + "\n", std::nullopt, 1 << 20);
  // Running past the limit counts as an ending without error; the reason is given on standard
  // error instead.
  EXPECT_EQ(served.error, std::nullopt);
  EXPECT_EQ(served.out, "");
  EXPECT_EQ(served.err,
            "veltrax-source: a request ran past 16777216 bytes without ending its line; closing "
            "the connection\n");
}

TEST(HostLoop, HowItEnds) {
  // Has no line end, so a case has to add one to turn it into a request.
  const std::string health = R"({"id":"1","method":"health","params":{}})";
  struct Ending {
    std::string input;
    std::optional<int> writes_left;
    std::string out;
    std::optional<std::string> error;
  };
  // The byte 0xff cannot occur in UTF-8. The line holding it ends the loop with an error, while
  // the request before it has been answered and the one after it has not. In the last case one
  // write is allowed, so the second answer fails and the text from the write callback becomes the
  // loop's error.
  for (const auto& e : std::vector<Ending>{
           {"", std::nullopt, "", std::nullopt},
           // Input ending inside a line: no request, nothing said.
           {health, std::nullopt, "", std::nullopt},
           {health + "\n{\"id\":\"2\xff\"}\n" + health + "\n", std::nullopt,
            R"({"id":"1","error":{"kind":"malformed","message":"health arrived before the )"
            R"(handshake"}})"
            "\n",
            "stream did not contain valid UTF-8"},
           {health + "\n" + health + "\n", 1,
            R"({"id":"1","error":{"kind":"malformed","message":"health arrived before the )"
            R"(handshake"}})"
            "\n",
            "Broken pipe"},
       }) {
    // Reads of 3 bytes make every non-empty input here arrive in pieces, so line ends and the bad
    // byte have to be found across reads.
    const auto served = serve(e.input, std::nullopt, 3, e.writes_left);
    EXPECT_EQ(served.out, e.out) << e.input;
    // The loop hands these failures back to its caller and does not also write them as
    // diagnostics.
    EXPECT_EQ(served.err, "") << e.input;
    EXPECT_EQ(served.error, e.error) << e.input;
  }
}

// The id must be a string under the exact key `id` in a complete JSON object. Other members and
// surrounding whitespace do not matter, but a missing closing brace loses the id even though it
// can be read in the text.
TEST(HostLoop, RequestIdOfALine) {
  EXPECT_EQ(request_id_of(R"({"id":"12","x":1})"), "12");
  EXPECT_EQ(request_id_of(R"( {"id":"a"} )"), "a");
  for (const auto* line : {R"({"id":12})", R"(["12"])", R"({"id":"1")", "", R"({"ID":"1"})"}) {
    EXPECT_EQ(request_id_of(line), std::nullopt) << line;
  }
}

}  // namespace
}  // namespace veltrax::core::subprocess::host
