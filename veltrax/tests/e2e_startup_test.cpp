// The paths from start-up to exit code that no verb decides: parse errors,
// the flag layer, the clock, configuration failures and their failure
// document, and the verbs this build refuses.
#include <gtest/gtest.h>

#include <fstream>

#include "veltrax/tests/e2e_support.hpp"

namespace veltrax::e2e {
namespace {

// Runs the program in throwaway sandboxes and compares its exit code and both output streams with
// literal text. Paths that need one run and nothing further are rows of a table, which check()
// plays one by one. The other tests stand alone because they compare two runs, build their
// expected text from the sandbox's path, or look for fragments instead of whole output. Paths vary
// from sandbox to sandbox, so expected text either goes through scrub() first or has the real path
// spliced in.
constexpr const char* kTwoSources = R"(sources:
  work:
    plugin: in-memory
    config:
      tasks:
        - {id: T-1, title: One, status: {category: todo, name: Todo}, labels: []}
  ops:
    plugin: in-memory
)";

// One run and its full expected result. Both `out` and `err` are compared whole after scrubbing,
// so an empty string means the stream must stay empty, not that it goes unchecked.
struct Case {
  const char* name;
  const char* config;  // null: no project document
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  int exit_code;
  std::string out;
  std::string err;
};

// Plays one row in a sandbox of its own, so no row sees another's files. The checks are EXPECT,
// not ASSERT: a wrong exit code still lets both streams be compared. Rows share these source
// lines, so the streamed name is what tells which one failed.
void check(const Case& c) {
  Sandbox sandbox;
  if (c.config != nullptr) sandbox.write_config(c.config);
  const auto run = sandbox.run(c.args, c.env);
  EXPECT_EQ(run.exit_code, c.exit_code) << c.name << "\n" << run.err;
  EXPECT_EQ(sandbox.scrub(run.out), c.out) << c.name;
  EXPECT_EQ(sandbox.scrub(run.err), c.err) << c.name;
}

TEST(E2eStartup, ExitPaths) {
  // The rows lean on details of their input. The first has a document that does not parse, so exit
  // 2 with nothing but the --set message shows the flag was judged first. The last asks for "Work"
  // while the document configures "work", so source names are matched with their case.
  const std::vector<Case> cases = {
      {"a malformed --set is refused before any document is read",
       "sources: [",
       {"--set", "page_size", "config", "show"},
       {},
       2,
       "",
       "veltrax: --set page_size: that is not an assignment\nnext: write it as --set "
       "PATH=VALUE, for example --set page_size=10.\n"},
      {"a malformed simulated clock gives exit 1 and no failure document",
       kTwoSources,
       {"--json", "config", "show"},
       {{"QZV_SIMULATED_CLOCK", "nonsense"}},
       1,
       "",
       "veltrax: QZV_SIMULATED_CLOCK is \"nonsense\", which is not `<address>/<client>` — a "
       "loopback address and a client number, as a test's simulated clock hands it out; unset "
       "it to run on the real clock\n"},
      {"a setup verb refuses a source of another kind, under JSON with the failure document",
       kTwoSources,
       {"--json", "sources", "status-options", "work"},
       {},
       1,
       "{\n  \"failure\": {\n    \"class\": \"refused\",\n    \"kind\": \"status-options\",\n"
       "    \"source\": null,\n    \"message\": \"source work uses plugin in-memory, not "
       "github-projects; status-options is only available for github-projects sources\",\n    "
       "\"retry_after_seconds\": null\n  }\n}\n",
       "veltrax: source work uses plugin in-memory, not github-projects; status-options is only "
       "available for github-projects sources\n"},
      {"sources route with no matching route keeps the item",
       kTwoSources,
       {"sources", "route", "work", "--repository", "github.com/a/b"},
       {},
       0,
       "source:       work\ndestination:  work\nroute:        none\n\n",
       ""},
      {"sources route names only configured sources",
       kTwoSources,
       {"--json", "sources", "route", "Work"},
       {},
       1,
       "{\n  \"failure\": {\n    \"class\": \"refused\",\n    \"kind\": \"unknown-source\",\n"
       "    \"source\": null,\n    \"message\": \"no source named \\\"Work\\\" is "
       "configured\\nnext: name one of the configured sources (ops, work), or add \\\"Work\\\" "
       "under `sources` — `veltrax sources list` shows what this configuration has.\",\n"
       "    \"retry_after_seconds\": null\n  }\n}\n",
       "veltrax: no source named \"Work\" is configured\nnext: name one of the configured "
       "sources (ops, work), or add \"Work\" under `sources` — `veltrax sources list` shows "
       "what this configuration has.\n"},
  };
  for (const auto& c : cases) check(c);
}

// Plays the same broken document twice, changing just the output setting. Standard error must be
// identical in both runs; JSON adds the failure document on standard output and takes nothing
// away.
TEST(E2eStartup, ConfigurationFailureFollowsTheOutputSetting) {
  Sandbox sandbox;
  sandbox.write_config("sources: [\n");
  const auto text = sandbox.run({"config", "show"});
  EXPECT_EQ(text.exit_code, 1);
  EXPECT_EQ(text.out, "");
  // With a start position of 0, rfind can match at the very beginning or not at all, so this is a
  // starts-with test.
  EXPECT_EQ(text.err.rfind("veltrax: ", 0), 0u) << text.err;

  // The setting comes from the environment here, where the table's rows use the --json flag. It
  // has to be known before the document loads, or this failure could not honour it.
  const auto json = sandbox.run({"config", "show"}, {{"VELTRAX_OUTPUT", "json"}});
  EXPECT_EQ(json.exit_code, 1);
  EXPECT_NE(json.out.find("\"kind\": \"config-syntax\""), std::string::npos) << json.out;
  EXPECT_EQ(json.err, text.err);
}

// Each kind's `status_mapping` is checked in its own form: a Markdown
// folder's maps status words to categories, the hosted kinds' categories to
// names.
TEST(E2eStartup, StatusMappingIsCheckedInItsKindsOwnForm) {
  // The second line of the message depends on the kind's form of mapping, not on what was wrong
  // with it, so the cases share these two endings.
  const std::string local_next =
      "next: map each status word your files use to a status category; the mapping replaces "
      "the default words — `veltrax schema` prints it under `plugin_config.local-md`.\n";
  const std::string hosted_next =
      "next: write each category as a name, as null, or as an object naming a `task`, a "
      "`project` or both — `veltrax schema` prints the grammar under `roots.StatusMapping`.\n";
  // `config` is a single source entry, and `err` is the message before the document's path is
  // added to it.
  const struct {
    std::string config;
    std::string err;
  } cases[] = {
      {"notes: {plugin: local-md, config: {root: notes, status_mapping: {x: bogus}}}",
       "veltrax: sources.notes.config.status_mapping: unknown variant `bogus`, expected one of "
       "`draft`, `backlog`, `todo`, `queued`, `in-progress`, `done`, `cancelled`, `unknown`\n" +
           local_next},
      {"notes: {plugin: local-md, config: {root: notes, status_mapping: [waiting, backlog]}}",
       "veltrax: sources.notes.config.status_mapping: invalid type: sequence, expected a map\n" +
           local_next},
      {"notes: {plugin: local-md, config: {root: notes, status_mapping: null}}",
       "veltrax: sources.notes.config.status_mapping: invalid type: null, expected a map\n" +
           local_next},
      {"lin: {plugin: linear, config: {status_mapping: {x: bogus}}}",
       "veltrax: sources.lin.config.status_mapping: status_mapping names \"x\", which is not a "
       "status category; the categories are draft, backlog, todo, queued, in-progress, done, "
       "cancelled, unknown\n" +
           hosted_next},
      {"gh: {plugin: github-projects, config: {owner: acme, project_number: 7, "
       "status_mapping: null}}",
       "veltrax: sources.gh.config.status_mapping: invalid type: null, expected a "
       "status_mapping object keyed by status category\n" +
           hosted_next},
  };
  for (const auto& c : cases) {
    Sandbox sandbox;
    // Each entry is a one-line flow mapping, so a two-space indent is enough to make it a child of
    // `sources`.
    sandbox.write_config("sources:\n  " + c.config + "\n");
    const auto run = sandbox.run({"config", "show"});
    EXPECT_EQ(run.exit_code, 1) << c.config;
    EXPECT_EQ(run.out, "") << c.config;
    // The first line ends naming the document that set the mapping.
    std::string err = c.err;
    // Inserting at the first newline puts the path at the end of line one and leaves the hint
    // alone: "expected a map\nnext: ..." becomes "expected a map (set by the file
    // .../veltrax.yaml)\nnext: ...". The path is the real one, so run.err is compared unscrubbed.
    err.insert(err.find('\n'),
               " (set by the file " + (sandbox.work() / "veltrax.yaml").string() + ")");
    EXPECT_EQ(run.err, err) << c.config;
  }
}

// Checks both halves: the variable's name must appear in the output, which shows the credentials
// file was consulted, and its value must not.
TEST(E2eStartup, ConfigShowNamesCredentialsButNeverTheirValues) {
  Sandbox sandbox;
  sandbox.write_config(kTwoSources);
  const auto secrets = sandbox.work() / "secrets.env";
  sandbox.write_config(kTwoSources);
  { std::ofstream(secrets) << "LINEAR_API_KEY=very-secret-value\n"; }
  const auto run =
      sandbox.run({"--json", "config", "show"}, {{"VELTRAX_SECRETS_FILE", secrets.string()}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("\"variable\": \"LINEAR_API_KEY\""), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("very-secret-value"), std::string::npos);
  EXPECT_EQ(run.out.back(), '\n');
  // Together with the line above, this pins exactly one closing newline; text output such as that
  // of `sources route` ends with two.
  EXPECT_NE(run.out[run.out.size() - 2], '\n');
}

// No document is written, so help has to work without a configuration.
TEST(E2eStartup, HelpGoesToStandardOutput) {
  Sandbox sandbox;
  const auto run = sandbox.run({"--help"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_NE(run.out.find("Usage:"), std::string::npos) << run.out;
  EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace veltrax::e2e
