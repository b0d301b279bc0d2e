/*
 * Runs the command line against a fake Linear server and checks two commands: `sources list`,
 * which must send nothing, and `sources fields`, which compares configured status names with the
 * team's workflow states and the workspace's project statuses, and creates missing ones under
 * --apply. Each test starts a fake, gives it a workspace or scripted answers where the case needs
 * them, writes a sandbox config pointing at its endpoint, runs the command and then compares
 * output, exit code and the fake's request log. A fake keeps its log and whatever was created
 * across runs, so repeated runs on one fake depend on their order.
 */
#include <fstream>
#include <functional>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/fake_linear.hpp"
#include "veltrax/tests/e2e_support.hpp"

namespace veltrax::e2e {
namespace {

// A key whose every prefix is easy to look for in what a run printed.
constexpr std::string_view kLinearE2eKey = "lin_api_e2e_0123456789abcdef";

// Looks for the first twelve characters, "lin_api_e2e_", so a key that was cut short or partly
// masked after them is still found.
void expect_no_linear_key(const std::string& text) {
  EXPECT_EQ(text.find(kLinearE2eKey.substr(0, 12)), std::string::npos) << text;
}

TEST(E2eLinear, SourcesListBuildsTheSourceWithoutAsking) {
  auto fake = test::FakeLinear::start(std::string(kLinearE2eKey));
  Sandbox sandbox;
  // One endpoint and key pair with the exact row that `sources list` should print for it.
  struct Case {
    std::string endpoint;
    std::string key;
    std::string line;
  };
  // After the valid pair, each case spoils one thing. The localhost address leads to the same port
  // but is refused because plain http needs a loopback IP address, not a name. An empty key counts
  // as unset, and a key with a line break is refused because it could not be sent as a header.
  const Case cases[] = {
      {fake->endpoint(), std::string(kLinearE2eKey),
       "lin  linear  native: label, status, search-title, search-content, project, "
       "orphan-tasks; deps: task both-directions, project both-directions; page <= 100\n\n"},
      {"http://localhost:" + std::to_string(fake->port()) + "/graphql", std::string(kLinearE2eKey),
       "lin  linear  unavailable — configuration for this source is invalid: source lin: must "
       "use https, or http to a loopback IP address such as 127.0.0.1\n\n"},
      {fake->endpoint(), "",
       "lin  linear  unavailable — authentication for this source failed: set environment "
       "variable LINEAR_API_KEY\n\n"},
      {fake->endpoint(), std::string(kLinearE2eKey) + "\r\nX-Injected: 1",
       "lin  linear  unavailable — authentication for this source failed: the value of "
       "environment variable LINEAR_API_KEY holds a line break or another control character, "
       "so it cannot be sent as a header\n\n"},
  };
  // The sandbox is shared, and each round writes the user config anew before running.
  for (const Case& c : cases) {
    sandbox.write_user_config(
        "sources:\n  lin:\n    plugin: linear\n    config: {team: ENG, endpoint: \"" + c.endpoint +
        "\"}\n");
    const auto run = sandbox.run({"sources", "list"}, {{"LINEAR_API_KEY", c.key}});
    // A source that cannot be built is still a successful listing: the reason stands in its row
    // and the exit code remains 0.
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(sandbox.scrub(run.out), c.line);
    expect_no_linear_key(run.out);
    expect_no_linear_key(run.err);
  }
  // Checked once after all the cases, so the valid source is covered too: describing its abilities
  // needs no request.
  EXPECT_TRUE(fake->requests().empty());
}

// ---- sources fields ------------------------------------------------------

// A user configuration with one linear source `lin` on `fake`; `extra` adds
// members to its config block (YAML flow form, leading comma included).
void write_fields_config(const Sandbox& sandbox, const test::FakeLinear& fake,
                         const std::string& mapping, const std::string& extra = ", team: ENG") {
  // mapping and extra are pasted into one flow-style block, which is why extra has to bring its
  // own leading comma. The sources notes, gh and gh-big serve the refusal cases. gh-big's project
  // number is 4294967296, one more than the largest unsigned 32-bit value, yet it does not disturb
  // runs that name lin.
  sandbox.write_user_config("sources:\n  lin:\n    plugin: linear\n    config: {endpoint: \"" +
                            fake.endpoint() + "\", status_mapping: " + mapping + extra +
                            "}\n  notes:\n    plugin: local-md\n    config: {root: notes}\n"
                            "  gh:\n    plugin: github-projects\n    config: {owner: acme, "
                            "project_number: 7}\n  gh-big:\n    plugin: github-projects\n"
                            "    config: {owner: acme, project_number: 4294967296}\n");
}

// Holds the Linear key and no GitHub token, which the refusal case for the gh source relies on.
std::map<std::string, std::string> fields_env() {
  return {{"LINEAR_API_KEY", std::string(kLinearE2eKey)}};
}

void expect_fields_run_keeps_the_key(const Run& run) {
  expect_no_linear_key(run.out);
  expect_no_linear_key(run.err);
}

TEST(E2eLinearFields, ReportsEveryMappedNameAfterOneLookup) {
  auto fake = test::FakeLinear::start(std::string(kLinearE2eKey));
  test::FakeLinearWorkspace workspace;
  workspace.workflow_states = {{"s-1", "todo", "unstarted"}, {"s-2", "In Progress", "started"}};
  workspace.project_statuses = {{"p-1", "Done", "completed", 1}};
  fake->serve_workspace(workspace);
  Sandbox sandbox;
  // A plain name applies to tasks and projects alike, a {task: ...} entry to tasks only, and null
  // to neither. That gives five rows: three for tasks and two for projects.
  write_fields_config(
      sandbox, *fake,
      "{todo: Todo, in-progress: {task: In Progress}, done: Done, cancelled: null}");

  const auto text = sandbox.run({"sources", "fields", "lin"}, fields_env());
  // Missing names are part of the report and not an error, so the exit code is 0.
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out,
            "lin: task todo -> Todo: present as a workflow state of team ENG (unstarted)\n"
            "lin: task in-progress -> In Progress: present as a workflow state of team ENG "
            "(started)\n"
            "lin: task done -> Done: missing: no workflow state of team ENG has that name\n"
            "lin: project todo -> Todo: missing: no project status of this workspace has that "
            "name\n"
            "lin: project done -> Done: present as a project status of this workspace "
            "(completed)\n\n");
  EXPECT_EQ(text.err, "");

  const auto json = sandbox.run({"--json", "sources", "fields", "lin"}, fields_env());
  EXPECT_EQ(json.exit_code, 0) << json.err;
  // Builds one expected row. A missing name is passed as nullopt, which sets present to false and
  // leaves out the type member.
  const auto row = [](std::string kind, std::string category, std::string name,
                      std::optional<std::string> type, std::string expected) {
    nlohmann::json value = {{"kind", kind},
                            {"category", category},
                            {"name", name},
                            {"present", type.has_value()},
                            {"expected_type", expected}};
    if (type) value["type"] = *type;
    return value;
  };
  EXPECT_EQ(nlohmann::json::parse(json.out),
            (nlohmann::json{{"source", "lin"},
                            {"team", "ENG"},
                            {"names",
                             {row("task", "todo", "Todo", "unstarted", "unstarted"),
                              row("task", "in-progress", "In Progress", "started", "started"),
                              row("task", "done", "Done", std::nullopt, "completed"),
                              row("project", "todo", "Todo", std::nullopt, "planned"),
                              row("project", "done", "Done", "completed", "completed")}}}));
  // Comparing parsed objects ignores the order of members, so the printed order of source and team
  // is checked on the raw text.
  EXPECT_TRUE(json.out.starts_with("{\n  \"source\": \"lin\",\n  \"team\": \"ENG\",\n"))
      << json.out;

  // One team lookup per run, nothing else, the key sent only to the fake.
  EXPECT_EQ(fake->names(), (std::vector<std::string>{"team_context_query", "team_context_query"}));
  for (const auto& request : fake->requests()) EXPECT_TRUE(request.authorized);
  expect_fields_run_keeps_the_key(text);
  expect_fields_run_keeps_the_key(json);
}

TEST(E2eLinearFields, ApplyCreatesEachMissingNameOnceAboveTheHighestPosition) {
  auto fake = test::FakeLinear::start(std::string(kLinearE2eKey));
  test::FakeLinearWorkspace workspace;
  workspace.workflow_states = {{"s-1", "Todo", "unstarted"}};
  // The highest position is 4.5, and it is not on the last entry, so taking the last position or
  // counting the entries would give a different result from the one expected below.
  workspace.project_statuses = {{"p-1", "Now", "started", 4.5}, {"p-2", "todo", "planned", 2}};
  fake->serve_workspace(workspace);
  Sandbox sandbox;
  write_fields_config(sandbox, *fake,
                      "{backlog: {project: Later}, todo: Todo, in-progress: {task: Doing}, "
                      "done: {project: Shipped}}");

  const auto run = sandbox.run({"sources", "fields", "lin", "--apply"}, fields_env());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out,
            "lin: task todo -> Todo: present as a workflow state of team ENG (unstarted)\n"
            "lin: task in-progress -> Doing: created as a workflow state of team ENG (started)\n"
            "lin: project backlog -> Later: created as a project status of this workspace "
            "(backlog)\n"
            "lin: project todo -> Todo: present as a project status of this workspace (planned)\n"
            "lin: project done -> Shipped: created as a project status of this workspace "
            "(completed)\n\n");
  expect_fields_run_keeps_the_key(run);

  // Each create once, in row order, each project status one above the
  // highest position known, the one created just before included.
  const auto seen = fake->requests();
  // One lookup and three creates. Fatal on a mismatch because the entries are read by position
  // below.
  ASSERT_EQ(seen.size(), 4u);
  // A workflow state belongs to a team, so its create carries teamId. The project status creates
  // carry a position instead.
  EXPECT_EQ(
      seen[1].variables,
      (nlohmann::json{
          {"input",
           {{"color", "#95a2b3"}, {"name", "Doing"}, {"teamId", "team-1"}, {"type", "started"}}}}));
  // 4.5 + 1 = 5.5.
  EXPECT_EQ(
      seen[2].variables,
      (nlohmann::json{
          {"input",
           {{"color", "#95a2b3"}, {"name", "Later"}, {"position", 5.5}, {"type", "backlog"}}}}));
  // 5.5 + 1 = 6.5. No second lookup was sent, so the position of Later must have been remembered
  // from its own create.
  EXPECT_EQ(seen[3].variables, (nlohmann::json{{"input",
                                                {{"color", "#95a2b3"},
                                                 {"name", "Shipped"},
                                                 {"position", 6.5},
                                                 {"type", "completed"}}}}));
  // The variables above were compared as parsed JSON; this checks the text actually sent,
  // including the order of the members.
  EXPECT_NE(fake->service().requests().at(3).body.find(
                R"("variables":{"input":{"color":"#95a2b3","name":"Shipped","position":6.5,)"
                R"("type":"completed"}})"),
            std::string::npos);

  // Run again, nothing is missing: one lookup, no create.
  const auto again = sandbox.run({"sources", "fields", "lin", "--apply"}, fields_env());
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out.find("created"), std::string::npos) << again.out;
  // The four requests from before plus one lookup. The fake kept what was created, so the second
  // run finds all the names.
  EXPECT_EQ(fake->requests().size(), 5u);
}

// The report as printed, its rows present, missing and then created, holds
// to the bundle's own root.
TEST(E2eLinearFields, TheReportConformsToThePrintedBundle) {
  // One fake serves both rounds of the loop, so what the second round creates cannot affect the
  // first.
  auto fake = test::FakeLinear::start(std::string(kLinearE2eKey));
  test::FakeLinearWorkspace workspace;
  workspace.workflow_states = {{"s-1", "Todo", "unstarted"}};
  workspace.project_statuses = {{"p-1", "Done", "completed", 1}};
  fake->serve_workspace(workspace);
  Sandbox sandbox;
  write_fields_config(sandbox, *fake, "{todo: Todo, in-progress: {task: Doing}, done: Done}");
  // The order matters: the plain report has to come first, while names are still missing. After
  // --apply they would all be present.
  for (const bool apply : {false, true}) {
    std::vector<std::string> args = {"--json", "sources", "fields", "lin"};
    if (apply) args.push_back("--apply");
    const auto run = sandbox.run(args, fields_env());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Compares two booleans, so a created mark must appear in the --apply round and must not
    // appear in the other.
    EXPECT_EQ(run.out.find("\"created\": true") != std::string::npos, apply) << run.out;
    // The helper returns a description of the problems, so an empty string means that the report
    // conforms.
    EXPECT_EQ(bundle_conformance_problems("StatusNamesReport", run.out), "") << run.out;
  }
}

TEST(E2eLinearFields, ARefusedCreateStopsTheRestAndIsReportedBeforeTheFailure) {
  // The end of the failure message, shared by all cases. It finishes with a line break, which is
  // cut off again for the JSON comparison.
  const std::string next =
      "every name the report marks created was created before it.\nnext: fix what that names (a "
      "key without permission to change team or workspace settings, say), then run `veltrax "
      "sources fields lin --apply` again, which creates only what is still missing.\n";
  // One way for a create to fail. refused_name is the status being created at that moment, and
  // message is the source's part of the error text.
  struct Case {
    std::string what;
    std::function<void(test::FakeLinear&)> script;
    std::string refused_name;
    std::string message;
  };
  // In the first case A is created and B is refused. In the second the reply to A's create names
  // it "a". Lookups ignore case, but a create must echo the exact spelling, so this counts as a
  // failure.
  const Case cases[] = {
      {"Linear refuses the second create",
       [](test::FakeLinear& fake) { fake.refuse_create(2, "not allowed"); }, "B",
       "the source refused the request: not allowed"},
      {"Linear answers the first create with another spelling",
       [](test::FakeLinear& fake) {
         fake.answer(
             test::LinearDoc::workflow_state_create_mutation,
             test::linear_mutation(
                 "workflowStateCreate",
                 {{"workflowState", {{"id", "s-9"}, {"name", "a"}, {"type", "unstarted"}}}}));
       },
       "A",
       "the source returned data this interface cannot represent: Linear answered the create of "
       "workflow state A of type unstarted with a of type unstarted"},
  };
  for (const Case& c : cases) {
    for (const bool json : {false, true}) {
      // A new fake for each case and output form, so that the count of creates and the request log
      // start from zero.
      auto fake = test::FakeLinear::start(std::string(kLinearE2eKey));
      fake->serve_workspace({});
      c.script(*fake);
      Sandbox sandbox;
      write_fields_config(sandbox, *fake, "{todo: {task: A}, queued: {task: B}, done: {task: C}}");
      std::vector<std::string> args = {"sources", "fields", "lin", "--apply"};
      if (json) args.insert(args.begin(), "--json");
      const auto run = sandbox.run(args, fields_env());
      const std::string message = "source lin: the create of the task status " + c.refused_name +
                                  " failed: " + c.message + "; " + next;
      EXPECT_EQ(run.exit_code, 1) << c.what;
      EXPECT_EQ(run.err, "veltrax: " + message) << c.what;
      expect_fields_run_keeps_the_key(run);
      const bool first_created = c.refused_name == "B";
      // One lookup plus the creates tried: A and B give 3, A alone gives 2. C is not sent in
      // either case.
      const std::size_t sent = first_created ? 3 : 2;
      EXPECT_EQ(fake->requests().size(), sent) << c.what;
      EXPECT_EQ(fake->count(test::LinearDoc::team_context_query), 1u) << c.what;
      // In text mode the report goes to standard output and the failure to standard error. A name
      // whose create failed is listed as missing, as are those that were not tried.
      if (!json) {
        EXPECT_EQ(run.out,
                  std::string(first_created ? "lin: task todo -> A: created as a workflow state "
                                              "of team ENG (unstarted)\n"
                                            : "lin: task todo -> A: missing: no workflow state of "
                                              "team ENG has that name\n") +
                      "lin: task queued -> B: missing: no workflow state of team ENG has that "
                      "name\n"
                      "lin: task done -> C: missing: no workflow state of team ENG has that "
                      "name\n\n")
            << c.what;
        continue;
      }
      // Two documents: the report, then the failure.
      const auto split = run.out.find("{\n  \"failure\"");
      ASSERT_NE(split, std::string::npos) << run.out;
      const auto report = nlohmann::json::parse(run.out.substr(0, split));
      // The report carries only the source's message, while the failure document below has the
      // full sentence with the advice.
      EXPECT_EQ(
          report["refused"],
          (nlohmann::json{{"kind", "task"}, {"name", c.refused_name}, {"message", c.message}}));
      // The created member is looked up with a default because a row may not have it.
      EXPECT_EQ(report["names"][0].value("created", false), first_created);
      EXPECT_EQ(report["names"].size(), 3u);
      const auto failure = nlohmann::json::parse(run.out.substr(split));
      EXPECT_EQ(failure["failure"]["kind"], "fields");
      // Same text as on standard error, without the "veltrax: " prefix and the final line break.
      EXPECT_EQ(failure["failure"]["message"], message.substr(0, message.size() - 1));
    }
  }
}

TEST(E2eLinearFields, RefusalsBeforeAnyReport) {
  // A run that stops before it has a report. source is the name given on the command line, extra
  // goes into lin's config, and requests is how many documents the text run may send.
  struct Case {
    std::string what;
    std::string source;
    std::string extra;
    std::function<void(test::FakeLinear&)> script;
    std::string err;
    std::size_t requests;
  };
  // Two keys that differ only in case both match ENG, because team keys are compared without
  // regard to case.
  const auto teams = [](test::FakeLinear& fake) {
    test::FakeLinearWorkspace workspace;
    workspace.teams = {{"ENG", "team-1"}, {"eng", "team-2"}};
    fake.serve_workspace(workspace);
  };
  const auto limited = [](test::FakeLinear& fake) {
    // Once for the text run, once for the JSON run.
    for (int i = 0; i < 2; ++i) {
      // A scripted answer is used up by one request, so a single one would leave the JSON run with
      // a normal lookup.
      fake.answer(test::LinearDoc::team_context_query,
                  test::FakeAnswer{429, {{"retry-after", "7"}}, ""});
    }
  };
  const auto twice = [](test::FakeLinear& fake) {
    test::FakeLinearWorkspace workspace;
    workspace.workflow_states = {{"s-1", "Todo", "unstarted"}, {"s-2", "TODO", "unstarted"}};
    fake.serve_workspace(workspace);
  };
  const auto nothing = [](test::FakeLinear&) {};
  // The expected count shows where each refusal happens: 1 where the lookup's answer had to be
  // seen, 0 where the settings, the source's name or its kind decide it first.
  const Case cases[] = {
      {"a team key two teams match", "lin", ", team: ENG", teams,
       "veltrax: source lin: the source refused the request: source lin cannot resolve the "
       "configured team \"ENG\": found 2 matches; next: set team to the key of exactly one team "
       "this credential can see\n",
       1},
      {"a rate-limited team lookup", "lin", ", team: ENG", limited,
       "veltrax: source lin: the source rate-limited the request\n", 1},
      {"a mapped name two states hold", "lin", ", team: ENG", twice,
       "veltrax: source lin: the source refused the request: source lin cannot resolve workflow "
       "state \"Todo\": found 2 matches with ids [\"s-1\", \"s-2\"]\n",
       1},
      {"no team", "lin", "", nothing,
       "veltrax: source lin: the source refused the request: source lin needs config.team to "
       "report its status names\n",
       0},
      {"settings the reader refuses", "lin", ", team: ENG, api_key_env: lower", nothing,
       "veltrax: source lin: must be an uppercase environment-variable name\n", 0},
      {"another kind", "notes", ", team: ENG", nothing,
       "veltrax: source notes uses plugin local-md, not github-projects; fields is only "
       "available for github-projects and linear sources\n",
       0},
      {"GitHub settings the reader refuses", "gh-big", ", team: ENG", nothing,
       "veltrax: source gh-big: invalid value: integer `4294967296`, expected u32\n", 0},
      // The GitHub branch, refused when it builds the source: no token is set.
      {"a GitHub source without its token", "gh", ", team: ENG", nothing,
       "veltrax: source gh: authentication for this source failed: environment variable "
       "GH_PROJECTS_TOKEN is missing or empty; set it to a fine-grained GitHub token granting "
       "Projects and Issues read/write plus Pull requests read-only access for every repository "
       "represented on the board\n",
       0},
      {"a name no source can have", "Lin", ", team: ENG", nothing,
       "veltrax: source name \"Lin\" is not usable; "
       "names must match ^[a-z0-9][a-z0-9-]*$ (lower-case letters, digits and hyphens, starting "
       "with a letter or digit)\n",
       0},
      {"an unknown source", "nope", ", team: ENG", nothing,
       "veltrax: no configured source is named nope\n", 0},
  };
  for (const Case& c : cases) {
    auto fake = test::FakeLinear::start(std::string(kLinearE2eKey));
    c.script(*fake);
    Sandbox sandbox;
    write_fields_config(sandbox, *fake, "{todo: Todo}", c.extra);
    // Run with --apply on purpose: even when creating is allowed, a refusal at this stage leaves
    // standard output empty and sends no create.
    const auto run = sandbox.run({"sources", "fields", c.source, "--apply"}, fields_env());
    EXPECT_EQ(run.exit_code, 1) << c.what;
    EXPECT_EQ(run.out, "") << c.what;
    EXPECT_EQ(run.err, c.err) << c.what;
    // Has to be checked before the JSON run, which adds requests to the same log.
    EXPECT_EQ(fake->requests().size(), c.requests) << c.what;
    expect_fields_run_keeps_the_key(run);
    // Under JSON output the failure document alone: no source, no wait.
    const auto json = sandbox.run({"--json", "sources", "fields", c.source}, fields_env());
    const auto failure = nlohmann::json::parse(json.out)["failure"];
    // "Lin" breaks the naming rule and gets a kind of its own. A well-formed name that is not
    // configured, such as nope, is reported as fields like the rest.
    EXPECT_EQ(failure["kind"], c.source == "Lin" ? "invalid-source" : "fields") << c.what;
    EXPECT_EQ(failure["class"], "refused");
    EXPECT_EQ(failure["source"], nullptr);
    // Null in the rate-limited case too, although that answer carried a retry-after of 7.
    EXPECT_EQ(failure["retry_after_seconds"], nullptr);
  }
}

TEST(E2eLinearFields, TakesTheKeyFromTheSecretsFile) {
  auto fake = test::FakeLinear::start(std::string(kLinearE2eKey));
  fake->serve_workspace({});
  Sandbox sandbox;
  // An empty mapping yields no rows, so this test is about the key alone.
  write_fields_config(sandbox, *fake, "{}");
  const auto secrets = sandbox.work() / "secrets.env";
  // The stream is a temporary, so the file is written out and closed at the end of this statement,
  // before the command reads it. The run's environment gets only the path and not the key.
  std::ofstream(secrets) << "LINEAR_API_KEY=" << kLinearE2eKey << "\n";
  const auto run =
      sandbox.run({"sources", "fields", "lin"}, {{"VELTRAX_SECRETS_FILE", secrets.string()}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "lin: status_mapping names no status\n\n");
  // The team is looked up even though there is no name to check, and that request shows whether
  // the key from the file was used.
  ASSERT_EQ(fake->requests().size(), 1u);
  EXPECT_TRUE(fake->requests()[0].authorized);
  expect_fields_run_keeps_the_key(run);
}

}  // namespace
}  // namespace veltrax::e2e
