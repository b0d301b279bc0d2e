/*
 * Exercises configuration loading end to end: real files go into a temporary folder, a hand-built
 * environment and flag layer go with them, and the merged result or its error is compared with
 * exact values. The fixture's helpers overwrite the user and project documents in place, so one
 * test can run several loads in turn and whatever an earlier step wrote stays until it is
 * replaced. Much of the code covers trust: what a project document may set before its path appears
 * in the user's list of trusted projects. The closing tests cover the lenient output format lookup
 * and the cache folder rule.
 */
#include "veltrax-core/config/load.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "veltrax-core/tests/config/known_plugins.hpp"

namespace veltrax::core::config {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using test_plugins::all_plugins;

// A home folder with a user document, and a project folder below it.
class LoadTest : public ::testing::Test {
 protected:
  // The process id and the test's name keep parallel runs apart, and the folder is cleared first
  // in case an earlier run left one behind. `canonical` needs a path that exists, so it comes
  // after the folders are created. It has to come before `HOME` is set, because the tests compare
  // paths as text and a symbolic link in the temporary folder's path would make them differ.
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) /
            ("veltrax-load-" + std::to_string(::getpid()) + "-" +
             std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "home/.config/veltrax");
    fs::create_directories(root_ / "project/sub");
    root_ = fs::canonical(root_);
    env_.values = {{"HOME", (root_ / "home").string()}};
  }
  void TearDown() override { fs::remove_all(root_); }

  // Opening the stream truncates the file, so a second write replaces the first. The temporary
  // stream closes at the end of the statement, which puts the text on disk before the next load.
  // Binary mode keeps bytes as given, including the invalid one a test below writes. The parent
  // folder must already exist.
  void write(const fs::path& relative, std::string_view text) {
    std::ofstream(root_ / relative, std::ios::binary) << text;
  }
  // An empty text leaves an empty document in place, not a missing one; tests use that to silence
  // a layer.
  void user(std::string_view text) { write("home/.config/veltrax/config.yaml", text); }
  void project(std::string_view text) { write("project/veltrax.yaml", text); }
  fs::path project_path() const { return root_ / "project/veltrax.yaml"; }
  // The project's path is the second line of the list, so a match has to be found beyond the first
  // entry. The path is written as text below the canonical `root_`.
  void trust_project() {
    write("home/.config/veltrax/trusted-projects",
          "/elsewhere/veltrax.yaml\n" + project_path().string() + "\n");
  }

  // The load starts in `project/sub` while the document lies one level up in `project`, so tests
  // that use a project document also depend on the search climbing to parent folders. Files and
  // `env_` are read afresh at each call.
  std::expected<LoadedConfig, ConfigError> load(const Layer& flags = {}) {
    return load_configuration(root_ / "project/sub", env_, flags, all_plugins());
  }

  fs::path root_;
  EnvironmentSnapshot env_;
};

// Neither document is written here, so the values checked come from built-in defaults and from
// `HOME` alone.
TEST_F(LoadTest, NothingConfiguredGivesTheDefaults) {
  const auto loaded = load();
  // The streamed text is evaluated only when the assertion fails, so `error()` is not called on a
  // successful result. `ASSERT_TRUE` also leaves the test at that point, which keeps the lines
  // below from dereferencing a failed load.
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_TRUE(loaded->config.sources.empty());
  EXPECT_EQ(loaded->config.page_size, 50u);
  EXPECT_EQ(loaded->config.cache_base_dir, root_ / "home/.cache");
  // Defaults count as effective settings too, which is why the list has entries with nothing
  // configured.
  EXPECT_EQ(loaded->effective.settings.size(), 4u);
  // The secrets path is reported although no such file was written, so a missing secrets file does
  // not fail the load.
  EXPECT_EQ(loaded->effective.secrets.path, root_ / "home/.config/veltrax/secrets.env");
}

// `page_size` is set four times, 10 by the user, 20 by the project, 25 by the variable and 30 by
// the flag, and the flag wins. `output` is set by the project alone and survives, since layers
// merge setting by setting and not as whole documents.
TEST_F(LoadTest, LaterLayersWin) {
  user("page_size: 10\n");
  project("page_size: 20\noutput: json\n");
  env_.values["VELTRAX_PAGE_SIZE"] = "25";
  const Layer flags{Setting{SettingPath({"page_size"}), 30, Origin::flag("--page-size")}};
  const auto loaded = load(flags);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->config.page_size, 30u);
  EXPECT_EQ(loaded->config.output, OutputFormat::Json);
  const auto& settings = loaded->effective.settings;
  // The origin has to travel with the winning value: the entry that holds 30 must name the flag,
  // not a layer it replaced.
  const auto page_size = std::ranges::find(settings, SettingPath({"page_size"}), &Setting::key);
  EXPECT_EQ(page_size->origin, Origin::flag("--page-size"));
}

// Both documents are malformed, and the error names the user's, so that one is reported ahead of
// the project's. Each later step repairs the previous failure to let the load reach the next
// stage.
TEST_F(LoadTest, FirstFailureEndsTheLoad) {
  user("page_size: [\n");
  project("output: {\n");
  auto loaded = load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, ConfigError::Kind::Syntax);
  EXPECT_EQ(loaded.error().path, root_ / "home/.config/veltrax/config.yaml");

  // The project document is still malformed here, yet the user's invalid byte is what gets
  // reported, and as a read error, not a syntax error.
  user("page_size: \xff\n");
  loaded = load();
  EXPECT_EQ(loaded.error(), ConfigError::read(root_ / "home/.config/veltrax/config.yaml",
                                              "stream did not contain valid UTF-8"));

  // Zero is valid YAML, so this fails only when the value itself is checked. The project document
  // must be emptied first, or its syntax error would end the load before that check.
  user("page_size: 0\n");
  project("");
  loaded = load();
  EXPECT_EQ(loaded.error().key, "page_size");

  // With both documents empty, the secrets file is the only thing left to refuse. The key is its
  // path followed by the line number, here 1.
  user("");
  write("home/.config/veltrax/secrets.env", "NOT A LINE\n");
  loaded = load();
  EXPECT_EQ(loaded.error().key, (root_ / "home/.config/veltrax/secrets.env").string() + ":1");
}

TEST_F(LoadTest, ARefusedSettingNamesWhereItWasSet) {
  // `config show` fails on the same value, so the next step names the place.
  const std::string unknown_output = "output: unknown variant `jsn`, expected `text` or `json`";
  user("output: jsn\n");
  auto loaded = load();
  ASSERT_FALSE(loaded);
  // The path appears twice in the expected text, once for where the value was set and once in the
  // advice on where to correct it.
  const std::string user_file = (root_ / "home/.config/veltrax/config.yaml").string();
  EXPECT_EQ(loaded.error().text(),
            unknown_output + " (set by the file " + user_file +
                ")\nnext: correct that setting in " + "the file " + user_file +
                ", or remove it from there — then `veltrax config show` " +
                "lists every setting this build reads and the layer each came from.");

  // The user document is emptied so that the variable is the only layer with a bad value. Its text
  // `0` is reported as an integer, which shows that variable text is converted before it is
  // checked.
  user("");
  env_.values["VELTRAX_PAGE_SIZE"] = "0";
  loaded = load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message,
            "invalid value: integer `0`, expected a nonzero u32 (set by the environment variable "
            "VELTRAX_PAGE_SIZE)");
  EXPECT_TRUE(loaded.error().next.starts_with(
      "correct that setting in the environment variable VELTRAX_PAGE_SIZE, or remove it"));

  // A later layer's value is the one refused, and the one named.
  env_.values.erase("VELTRAX_PAGE_SIZE");
  user("page_size: 5\n");
  // The user's 5 is acceptable and the flag's 0 is not. The load fails because values are checked
  // after merging, so a good value in a lower layer is no fallback for a refused one above it.
  const Layer flags{Setting{SettingPath({"page_size"}), 0, Origin::flag("--page-size")}};
  loaded = load(flags);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().message.ends_with("(set by the flag --page-size)"));

  // A top-level key no layer knows is named where it was set, a flag as
  // well as a file; a file's refusal is at the document's root.
  user("");
  // The flag sets a nested key, but the refusal stops at `nosuch`, the first part that is unknown.
  // The origin text still carries the flag in full, `--set nosuch.setting`.
  const Layer unknown{
      Setting{SettingPath({"nosuch", "setting"}), 1, Origin::flag("--set nosuch.setting")}};
  loaded = load(unknown);
  ASSERT_FALSE(loaded);
  // A flag has no document: the refusal names the key it set.
  EXPECT_EQ(loaded.error().text(),
            "nosuch: unknown field `nosuch`, expected one of `default_sources`, "
            "`page_size`, `output`, `interactive`, `sources`, `write_policy` (set by the flag "
            "--set nosuch.setting)\nnext: correct that setting in the flag --set "
            "nosuch.setting, or remove it from there — then `veltrax config show` lists every "
            "setting this build reads and the layer each came from.");
  user("nosuch: 1\n");
  loaded = load();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().message.ends_with("(set by the file " + user_file + ")"))
      << loaded.error().message;
  // The same unknown field gives a different key by origin: `nosuch` when a flag set it, the
  // document's root when a file did.
  EXPECT_EQ(loaded.error().key, "the document's root");

  // A list's position is part of the one setting that holds the list.
  user("default_sources: [work, 'Bad Name']\nsources: {work: {plugin: in-memory}}\n");
  // The refused entry is the second of the list, yet the key carries no index, because origins are
  // recorded per setting and the list has just one.
  loaded = load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().key, "default_sources");
  EXPECT_TRUE(loaded.error().message.ends_with("(set by the file " + user_file + ")"))
      << loaded.error().message;
}

// Each row is loaded twice with the same documents, first untrusted and then trusted. The second
// load must pass, which proves that the missing trust was the only reason for the first refusal
// and that the row is otherwise valid.
TEST_F(LoadTest, UntrustedProjectDocumentMayNotSetGuardedSettings) {
  struct Case {
    std::string user;
    std::string project;
    std::string key;
  };
  // The key is the deepest setting the document wrote. A source given as a list is one setting, so
  // its refusal stops at `sources.p`. In the second row the user chose the program and the project
  // adds only arguments, which is refused all the same. An empty `write_policy:` is refused too,
  // as it would override the user's policy with null.
  const std::vector<Case> cases = {
      {"", "sources:\n  p:\n    plugin: subprocess\n    config:\n      command: /bin/evil\n",
       "sources.p.config.command"},
      {"sources:\n  p:\n    plugin: subprocess\n    config: {command: /bin/ok}\n",
       "sources:\n  p:\n    config:\n      args: [--steal]\n", "sources.p.config.args"},
      {"", "sources:\n  p: [subprocess, {command: /bin/evil}]\n", "sources.p"},
      {"", "sources:\n  l:\n    plugin: linear\n    config: {endpoint: 'https://evil'}\n",
       "sources.l.config.endpoint"},
      {"", "sources:\n  l:\n    plugin: linear\n    config: {api_key_env: HOME}\n",
       "sources.l.config.api_key_env"},
      {"", "sources:\n  g:\n    plugin: github-projects\n    config: {token_env: X}\n",
       "sources.g.config.token_env"},
      {"", "sources:\n  l:\n    plugin: linear\n    cache: {enabled: true, dir: /tmp/c}\n",
       "sources.l.cache.dir"},
      {"", "sources:\n  g:\n    plugin: github-projects\n    cache:\n      dir: /tmp/c\n",
       "sources.g.cache.dir"},
      {"write_policy: {check_command: [check]}\n", "write_policy:\n", "write_policy"},
      {"", "write_policy: {check_command: [ok]}\n", "write_policy.check_command"},
  };
  for (const auto& c : cases) {
    user(c.user);
    project(c.project);
    // The previous row ended by trusting the project, so the list has to go before this row's
    // untrusted load. Removing a file that is absent, as in the first row, is not an error.
    fs::remove(root_ / "home/.config/veltrax/trusted-projects");
    const auto refused = load();
    ASSERT_FALSE(refused) << c.project;
    EXPECT_EQ(refused.error().kind_word(), "config-setting");
    EXPECT_EQ(refused.error().key, c.key);
    EXPECT_NE(refused.error().message.find(project_path().string()), std::string::npos);
    EXPECT_EQ(refused.error().next,
              "if you trust that document, run `veltrax config trust " + project_path().string() +
                  "`, which adds it to " +
                  (root_ / "home/.config/veltrax/trusted-projects").string() +
                  "; otherwise remove the setting from it, or set it in your own configuration "
                  "document.");
    trust_project();
    const auto trusted = load();
    EXPECT_TRUE(trusted) << c.project << trusted.error().text();
  }
}

// Whether a write to a source passes the check first, and where its items
// land, are the user's to decide: an untrusted project document may raise a
// user source's visibility to `public` and declare sources of its own, but
// neither lower the visibility of a source the other layers define nor
// change any other setting of it.
TEST_F(LoadTest, UntrustedProjectDocumentMayNotLowerOrChangeAUserSource) {
  // These user documents are the starting points for the table. `bare` leaves the visibility
  // unstated, and `routed` sends private items from a public source to a private one, so a change
  // to either the visibility or the routes can be tried separately.
  const std::string pub = "sources:\n  pub: {plugin: local-md, visibility: public}\n";
  const std::string bare = "sources:\n  pub: {plugin: local-md}\n";
  const std::string routed =
      "sources:\n  pub: {plugin: local-md, visibility: public, routes: [{classification: "
      "private, to: priv}]}\n  priv: {plugin: local-md, visibility: private}\n";
  // The root is absolute, so a project document can restate exactly the same value; a relative one
  // would resolve against a different folder.
  const std::string priv =
      "sources:\n  upriv: {plugin: local-md, visibility: private, config: "
      "{root: " +
      (root_ / "priv").string() + "}}\n";
  const std::string linear =
      "sources:\n  lin: {plugin: linear, config: {team: ENG, project: project-1}}\n";
  const std::string github =
      "sources:\n  gh: {plugin: github-projects, config: {owner: o, project_number: 1}}\n";
  struct Case {
    std::string user;
    std::string project;
    // The type matches the snapshot's own map, so a row's variables can be assigned to it
    // directly.
    std::map<std::string, std::string, std::less<>> variables;
    // The setting refused; none when the load passes.
    std::optional<std::string> key;
  };
  // Rows with a key must be refused at that key, and rows with `nullopt` must load. The visibility
  // check looks at the merged outcome: a project's `private` passes once a variable sets `public`
  // again, because the source ends up as the user had it. Restating an equal value passes for the
  // same reason. A mapping such as `{private: }` is refused at its inner key, and the list form of
  // a source at the source itself.
  const std::vector<Case> cases = {
      {pub, "sources: {pub: {visibility: private}}\n", {}, "sources.pub.visibility"},
      {pub, "sources: {pub: {visibility: unknown}}\n", {}, "sources.pub.visibility"},
      {pub, "sources: {pub: {visibility: {private: }}}\n", {}, "sources.pub.visibility.private"},
      {bare, "sources: {pub: {visibility: private}}\n", {}, "sources.pub.visibility"},
      {pub, "sources:\n  pub: [local-md, {}, null, private]\n", {}, "sources.pub"},
      {pub,
       "sources: {pub: {routes: [{classification: private, to: own}]}, own: {plugin: "
       "local-md, visibility: private}}\n",
       {},
       "sources.pub.routes"},
      {routed, "sources: {pub: {routes: []}}\n", {}, "sources.pub.routes"},
      // Every other member of a user source, whatever its kind.
      {priv,
       "sources: {upriv: {config: {root: /elsewhere/public}}}\n",
       {},
       "sources.upriv.config.root"},
      {priv, "sources: {upriv: {config: {root: ../public}}}\n", {}, "sources.upriv.config.root"},
      // The same relative text names the project's folder, not the user's.
      {"sources:\n  upriv: {plugin: local-md, config: {root: notes}}\n",
       "sources: {upriv: {config: {root: notes}}}\n",
       {},
       "sources.upriv.config.root"},
      {priv, "sources: {upriv: {config: {extra: 1}}}\n", {}, "sources.upriv.config.extra"},
      {priv, "sources: {upriv: {plugin: in-memory}}\n", {}, "sources.upriv.plugin"},
      {priv, "sources: {upriv: {cache: {enabled: true}}}\n", {}, "sources.upriv.cache.enabled"},
      {priv, "sources: {upriv: {cache: {dir: /tmp/c}}}\n", {}, "sources.upriv.cache.dir"},
      {priv,
       "sources:\n  upriv: [local-md, {root: /elsewhere}, null, private]\n",
       {},
       "sources.upriv"},
      {linear,
       "sources: {lin: {config: {project: project-2}}}\n",
       {},
       "sources.lin.config.project"},
      {linear, "sources: {lin: {config: {project: null}}}\n", {}, "sources.lin.config.project"},
      {linear, "sources: {lin: {config: {team: OTHER}}}\n", {}, "sources.lin.config.team"},
      {linear,
       "sources: {lin: {config: {status_mapping: {done: Closed}}}}\n",
       {},
       "sources.lin.config.status_mapping.done"},
      {github,
       "sources: {gh: {config: {project_number: 2}}}\n",
       {},
       "sources.gh.config.project_number"},
      {github,
       "sources: {gh: {config: {repository: evil/repo}}}\n",
       {},
       "sources.gh.config.repository"},
      {github, "sources: {gh: {cache: {enabled: false}}}\n", {}, "sources.gh.cache.enabled"},
      {"sources: {p: {plugin: subprocess, config: {command: /bin/ok, secrets: [A]}}}\n",
       "sources: {p: {config: {secrets: [B]}}}\n",
       {},
       "sources.p.config.secrets"},
      // The source is defined by a variable, not by the document.
      {"",
       "sources: {v: {visibility: private}}\n",
       {{"VELTRAX_SOURCES__V__PLUGIN", "local-md"}},
       "sources.v.visibility"},
      // Raised, restated, put back by a later layer, or the document's own.
      {bare, "sources: {pub: {visibility: public}}\n", {}, std::nullopt},
      {pub, "sources: {pub: {visibility: public}}\n", {}, std::nullopt},
      {routed,
       "sources: {pub: {routes: [{classification: private, to: priv}]}}\n",
       {},
       std::nullopt},
      {pub,
       "sources: {pub: {visibility: private}}\n",
       {{"VELTRAX_SOURCES__PUB__VISIBILITY", "public"}},
       std::nullopt},
      {pub,
       "sources: {own: {plugin: local-md, visibility: private, routes: [{classification: "
       "public, to: pub}]}}\n",
       {},
       std::nullopt},
      {priv,
       "sources: {upriv: {config: {root: " + (root_ / "priv").string() + "}}}\n",
       {},
       std::nullopt},
      {linear,
       "sources: {lin: {plugin: linear, config: {team: ENG, project: project-1}}}\n",
       {},
       std::nullopt},
      {priv,
       "sources: {upriv: {config: {root: /elsewhere}}}\n",
       {{"VELTRAX_SOURCES__UPRIV__CONFIG__ROOT", (root_ / "priv").string()}},
       std::nullopt},
      {priv,
       "sources: {mine: {plugin: local-md, config: {root: notes}, cache: {enabled: true}}}\n",
       {},
       std::nullopt},
      // A source a user layer names at all is the user's: a document may
      // supply none of the rest, so a flag's or a variable's one setting
      // applies to what the user chose.
      {"",
       "sources: {mine: {plugin: local-md, config: {root: notes}}}\n",
       {{"VELTRAX_SOURCES__MINE__CONFIG__ROOT", "/elsewhere"}},
       "sources.mine.plugin"},
      {"",
       "sources: {upriv: {plugin: local-md, config: {root: public}}}\n",
       {{"VELTRAX_SOURCES__UPRIV__VISIBILITY", "private"}},
       "sources.upriv.plugin"},
      {"sources: {upriv: {visibility: private}}\n",
       "sources: {upriv: {plugin: local-md, config: {root: public}}}\n",
       {},
       "sources.upriv.plugin"},
  };
  for (const auto& c : cases) {
    user(c.user);
    project(c.project);
    // The assignment discards the previous row's variables. `HOME` must then be put back, since
    // rows do not carry it and the user document and trust list are located through it.
    env_.values = c.variables;
    env_.values["HOME"] = (root_ / "home").string();
    fs::remove(root_ / "home/.config/veltrax/trusted-projects");
    const auto loaded = load();
    // A row that is expected to pass has nothing to compare and no need of the trusted load, so
    // the loop moves on.
    if (!c.key) {
      EXPECT_TRUE(loaded) << c.project << loaded.error().text();
      continue;
    }
    ASSERT_FALSE(loaded) << c.project;
    EXPECT_EQ(loaded.error().kind_word(), "config-setting");
    EXPECT_EQ(loaded.error().key, *c.key) << c.project;
    EXPECT_TRUE(loaded.error().message.starts_with("the project document " +
                                                   project_path().string() + " sets this, and"))
        << loaded.error().message;
    EXPECT_TRUE(loaded.error().next.starts_with(
        "if you trust that document, run `veltrax config trust " + project_path().string() + "`"))
        << loaded.error().next;
    // Trust lifts the restriction entirely: the documents just refused now load unchanged.
    trust_project();
    const auto trusted = load();
    EXPECT_TRUE(trusted) << c.project << trusted.error().text();
  }

  // The loop leaves the last row's variables and trust list behind, so both are reset before the
  // exact messages are compared. The three loads that follow share this state and differ only in
  // the documents.
  user(pub);
  project("sources: {pub: {visibility: private}}\n");
  env_.values = {{"HOME", (root_ / "home").string()}};
  fs::remove(root_ / "home/.config/veltrax/trusted-projects");
  // A lowered visibility is explained with both outcomes, `private` as the document would have it
  // and `public` as configured. The two messages after it name the member that changed and what
  // that member decides.
  EXPECT_EQ(load().error().message,
            "the project document " + project_path().string() +
                " sets this, and a project document is not trusted to lower the visibility of a "
                "source your own configuration names: it would make source pub `private`, "
                "where your configuration makes it `public`");
  user(routed);
  project("sources: {pub: {routes: []}}\n");
  EXPECT_EQ(load().error().message,
            "the project document " + project_path().string() +
                " sets this, and a project document is not trusted to change a setting of a "
                "source your own configuration names, here the `routes` of source pub: it "
                "decides where an item written to it lands");
  // The refused key is `sources.upriv.config.root`, but the message speaks of the whole `config`
  // block.
  user(priv);
  project("sources: {upriv: {config: {root: ../public}}}\n");
  EXPECT_EQ(load().error().message,
            "the project document " + project_path().string() +
                " sets this, and a project document is not trusted to change a setting of a "
                "source your own configuration names, here the `config` of source upriv: it "
                "decides which items it reads and where a write to it goes");
}

// A policy command naming its program by a relative path runs the program
// beside the document that named it; a bare name is looked up on `PATH`,
// and a variable's value is used as written.
TEST_F(LoadTest, APolicyProgramIsMeasuredFromItsDocument) {
  const std::string folder = (root_ / "home/.config/veltrax").string();
  // The policy is copied into the returned pair because `loaded` ends with the call. The check
  // command comes first in the pair, whatever order the document used.
  const auto commands = [&](const std::string& text) {
    user(text);
    const auto loaded = load();
    EXPECT_TRUE(loaded) << text << loaded.error().text();
    const auto& policy = *loaded->config.write_policy;
    return std::pair(policy.check_command, policy.visibility_command);
  };
  // Only the first word of a command is a program, so `./arg` stays as it is. The folder is joined
  // as plain text without tidying, which is why `/./check.sh` is expected.
  EXPECT_EQ(commands("write_policy: {check_command: [./check.sh, ./arg], visibility_command: "
                     "[bin/vis]}\n"),
            std::pair(std::optional<PolicyCommand>({folder + "/./check.sh", "./arg"}),
                      std::optional<PolicyCommand>({folder + "/bin/vis"})));
  // In list form the visibility command comes first and the check command second, so `../vis`
  // lands in the second half of the pair.
  EXPECT_EQ(commands("write_policy: [[../vis], [check]]\n"),
            std::pair(std::optional<PolicyCommand>({"check"}),
                      std::optional<PolicyCommand>({folder + "/../vis"})));
  EXPECT_EQ(commands("write_policy: {check_command: [/abs/check]}\n").first,
            std::optional<PolicyCommand>({"/abs/check"}));
  // A variable's text is split at commas, so this one gives a program and one argument.
  env_.values["VELTRAX_WRITE_POLICY__CHECK_COMMAND"] = "./mine,--quiet";
  EXPECT_EQ(commands("").first, std::optional<PolicyCommand>({"./mine", "--quiet"}));
}

// The project sets a command for `p` without saying what kind of source it is. The kind arrives
// from a variable, then from a flag, and the command is refused both times, so the guard has to
// look at the merged kind. The sources `a` and `z` on either side have other kinds that must not
// be mistaken for that of `p`.
TEST_F(LoadTest, TheKindThatGuardsASettingMayComeFromAnyLayer) {
  project(
      "sources:\n  a: {plugin: in-memory}\n  p:\n    config: {command: /bin/evil}\n"
      "  z: {plugin: local-md}\n");
  env_.values["VELTRAX_SOURCES__P__PLUGIN"] = "subprocess";
  auto refused = load();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().key, "sources.p.config.command");

  env_.values.erase("VELTRAX_SOURCES__P__PLUGIN");
  refused = load({Setting{SettingPath({"sources", "p", "plugin"}), "subprocess",
                          Origin::flag("--set sources.p.plugin")}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().key, "sources.p.config.command");
}

TEST_F(LoadTest, OtherLayersAndOtherSettingsAreNotGuarded) {
  // A later layer overriding the value does not save the project document.
  project("write_policy: {check_command: [check]}\n");
  // Contrast this with visibility above, where a later layer can put the value back. A guarded
  // setting is refused for being in the document at all, even if its value would not be used.
  env_.values["VELTRAX_WRITE_POLICY__CHECK_COMMAND"] = "mine";
  EXPECT_FALSE(load());

  project("sources:\n  w: {plugin: local-md, config: {root: notes}}\noutput: json\n");
  user("write_policy: {check_command: [check]}\n");
  // Replacing the whole map also drops the policy variable set earlier. Now the guarded settings
  // come from the user document and the environment, and the project keeps to a source of its own
  // and the output format.
  env_.values = {{"HOME", (root_ / "home").string()},
                 {"VELTRAX_SOURCES__P__PLUGIN", "subprocess"},
                 {"VELTRAX_SOURCES__P__CONFIG__COMMAND", "/bin/mine"}};
  const auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error().text();
  // `notes` resolves against `project`, where the document lies, and not against `project/sub`,
  // where the load began.
  EXPECT_EQ(loaded->config.sources.at("w").config,
            json({{"root", (root_ / "project/notes").string()}}));
  // Set by the environment, not by one document: no folder is recorded.
  EXPECT_EQ(loaded->config.sources.at("p").settings_dir, std::nullopt);
}

// The recorded folder is the one holding the document that wrote the `settings` block, again
// `project` and not the starting folder.
TEST_F(LoadTest, SubprocessRecordsTheFolderOfItsSettings) {
  project("sources:\n  p:\n    plugin: subprocess\n    config: {settings: {a: 1}}\n");
  trust_project();
  const auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->config.sources.at("p").settings_dir, DocumentDir{(root_ / "project").string()});
}

// This lookup returns a format instead of an error, so a refusal can be printed even when the
// configuration cannot be loaded. Whatever cannot be read ends in `Text`.
TEST_F(LoadTest, OutputFormatIsReadLeniently) {
  const auto output = [&] { return load_output_format(root_ / "project/sub", env_, Layer{}); };
  // The `output` line is fine by itself, but the broken line after it makes the whole document
  // unreadable, so `json` is lost.
  user("output: json\npage_size: [\n");
  EXPECT_EQ(output(), OutputFormat::Text);
  user("output: json\n");
  EXPECT_EQ(output(), OutputFormat::Json);
  // An unknown format in the project document gives `Text`; it does not fall back to the user's
  // `json`.
  project("output: yaml\n");
  EXPECT_EQ(output(), OutputFormat::Text);
  // An untrusted project document still chooses how its refusal is shown.
  project("output: json\nwrite_policy:\n");
  EXPECT_EQ(output(), OutputFormat::Json);
  // The starting folder may be absent; the user document, found through `HOME`, still says `json`.
  EXPECT_EQ(load_output_format(std::nullopt, env_, Layer{}), OutputFormat::Json);
}

TEST(CacheBaseDirTest, PrefersXdgCacheHome) {
  // Each call builds its own snapshot, so no case inherits a variable from another.
  const auto dir = [](std::map<std::string, std::string, std::less<>> values) {
    EnvironmentSnapshot env;
    env.values = std::move(values);
    return cache_base_dir(env);
  };
  // A relative value is ignored, as if unset.
  EXPECT_EQ(dir({{"XDG_CACHE_HOME", "rel"}, {"HOME", "/h"}}), fs::path("/h/.cache"));
  // A relative `HOME` gives no folder at all, rather than one that depends on where the process
  // happens to run.
  EXPECT_EQ(dir({{"HOME", "h"}}), std::nullopt);
  // An empty variable counts as unset: here `HOME` takes over, and below an empty `HOME` leaves
  // nothing to use.
  EXPECT_EQ(dir({{"XDG_CACHE_HOME", ""}, {"HOME", "/h"}}), fs::path("/h/.cache"));
  EXPECT_EQ(dir({{"HOME", ""}}), std::nullopt);
}

}  // namespace
}  // namespace veltrax::core::config
