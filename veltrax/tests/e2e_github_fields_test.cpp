// `sources fields` over a github-projects source whose GitHub is a fake
// board on loopback: the plan, the apply that adds Status options and
// creates the Priority and text fields, and a verification that fails.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/fake_clock_server.hpp"
#include "tests/support/fake_github.hpp"
#include "tests/support/fake_github_board.hpp"
#include "veltrax/tests/e2e_support.hpp"

namespace veltrax::e2e {
namespace {

using nlohmann::json;
using Keys = std::vector<std::string>;

// Runs `sources fields` of the built program, with and without --apply, against a fake board that
// lacks part of what the source's config asks for. GitHubFieldsRun sets up that board and config,
// and the tests compare the printed report, the order of the GraphQL requests and the fields left
// on the board. An apply that has work to do reads the board, writes, then repeats the same reads
// to verify its writes. The last test replaces the fake's answer to one write so that this closing
// check fails.
constexpr std::string_view kFieldsToken = "ghp_e2e_fields_0123456789abcdef";

// The roadmap board without its Priority field, one issue holding Todo, and
// a source that maps priorities and projects `acme.team` onto `Team`.
struct GitHubFieldsRun {
  std::unique_ptr<test::FakeGitHub> fake = test::FakeGitHub::start();
  std::shared_ptr<test::FakeBoard> board = std::make_shared<test::FakeBoard>();
  // The pause between writes is waited out on a simulated clock, which
  // the fake answers at once.
  test::FakeClockServer clock{test::FakeClockServer::Answering{}};
  Sandbox sandbox;

  GitHubFieldsRun() {
    test::FakeBoardProject project = test::roadmap_project();
    // Relies on Priority being the last field of the sample board; Status is what stays.
    project.fields.pop_back();
    board->projects.push_back(project);
    test::FakeBoardIssue issue;
    issue.issue.id = "I_1";
    // This assignment is what the failure message in the last test has to list.
    issue.memberships.push_back({"PVTI_1", "PVT_1", {{"Status", "Todo"}}});
    board->issues.push_back(issue);
    test::serve_board(*fake, board);
    // An empty priority_mapping still turns priorities on, with the default names the plan prints:
    // Urgent, High, Medium, Low.
    sandbox.write_user_config(
        "sources:\n  gh:\n    plugin: github-projects\n    config: {owner: acme, "
        "project_number: 7, endpoint: \"" +
        fake->endpoint() +
        "\", priority_mapping: {}, metadata_fields: [{field: Team, key: acme.team}]}\n");
  }

  // Same token check as for any command here: its first 12 characters may show up in neither
  // stream, so a truncated copy is caught as well.
  e2e::Run run(const std::vector<std::string>& args) {
    e2e::Run run = sandbox.run(args, {{"GH_PROJECTS_TOKEN", std::string(kFieldsToken)},
                                      {"QZV_SIMULATED_CLOCK", clock.variable()}});
    EXPECT_EQ(run.out.find(kFieldsToken.substr(0, 12)), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find(kFieldsToken.substr(0, 12)), std::string::npos) << run.err;
    return run;
  }
};

// Without --apply the command only reads: it says what it would create, in text and in JSON, and
// leaves the board as it was.
TEST(E2eGitHubFields, PlansFromOneSnapshotAndOneFieldsRead) {
  GitHubFieldsRun f;
  const e2e::Run text = f.run({"sources", "fields", "gh"});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out,
            "gh: missing configured Status options: task: Backlog, Queued, Cancelled; project: "
            "Backlog, Queued, Cancelled\n"
            "gh: no Priority field; would create it with: Urgent, High, Medium, Low\n"
            "gh: no Team text field; would create it for acme.team\n\n");
  EXPECT_EQ(text.err, "");
  // Two reads serve all three fields, however many of them are missing.
  EXPECT_EQ(f.fake->keys(), (Keys{"SNAPSHOT_STATUS_OPTIONS", "READ_BOARD_FIELDS"}));

  const e2e::Run json_run = f.run({"--json", "sources", "fields", "gh"});
  ASSERT_EQ(json_run.exit_code, 0) << json_run.err;
  const json report = json::parse(json_run.out);
  // Entry 0 is Status, so Priority is entry 1; text fields for metadata are reported in a list of
  // their own.
  EXPECT_EQ(report["fields"][1], (json{{"field", "Priority"},
                                       {"exists", false},
                                       {"missing", {"Urgent", "High", "Medium", "Low"}},
                                       {"outcome", "planned"},
                                       {"existing", json::array()}}));
  EXPECT_EQ(report["metadata_fields"][0], (json{{"field", "Team"},
                                                {"key", "acme.team"},
                                                {"path", json::array()},
                                                {"exists", false},
                                                {"outcome", "planned"}}));
  // An empty string means that the output has no conformance problems; otherwise the text names
  // them in the failure.
  EXPECT_EQ(bundle_conformance_problems("FieldsReport", json_run.out), "") << json_run.out;
}

TEST(E2eGitHubFields, ApplyAddsTheOptionsAndCreatesTheFieldsOnce) {
  GitHubFieldsRun f;
  const e2e::Run applied = f.run({"sources", "fields", "gh", "--apply"});
  ASSERT_EQ(applied.exit_code, 0) << applied.err;
  EXPECT_EQ(applied.out,
            "gh: added and verified Status options: task: Backlog, Queued, Cancelled; project: "
            "Backlog, Queued, Cancelled\n"
            "gh: created the Priority field with: Urgent, High, Medium, Low\n"
            "gh: created the Team text field for acme.team\n\n");
  // Two reads, three writes, and the two reads again to verify. The Team text field goes out under
  // CREATE_SINGLE_SELECT_FIELD as well, so only the variables below tell the two creations apart.
  EXPECT_EQ(f.fake->keys(),
            (Keys{"SNAPSHOT_STATUS_OPTIONS", "READ_BOARD_FIELDS", "REPLACE_STATUS_OPTIONS",
                  "CREATE_SINGLE_SELECT_FIELD", "CREATE_SINGLE_SELECT_FIELD",
                  "SNAPSHOT_STATUS_OPTIONS", "READ_BOARD_FIELDS"}));
  const auto requests = f.fake->graphql_requests();
  // Request indexes follow the key list above: 2 replaces the options, 3 creates Priority, 4
  // creates Team. The first carries no projectId, unlike Team's.
  EXPECT_FALSE(requests[2].variables["input"].contains("projectId"));
  EXPECT_EQ(requests[3].variables["input"]["dataType"], "SINGLE_SELECT");
  EXPECT_EQ(requests[4].variables["input"],
            (json{{"projectId", "PVT_1"}, {"dataType", "TEXT"}, {"name", "Team"}}));
  {
    // The board is shared with the fake's handlers, so it is read under its mutex.
    const std::lock_guard lock(f.board->mutex);
    const auto& fields = f.board->projects[0].fields;
    // Status was the only field left by the constructor; Priority and Team make three.
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_EQ(fields[1].name, "Priority");
    EXPECT_EQ(fields[1].options->size(), 4u);
    EXPECT_EQ(fields[2].name, "Team");
    // A text field has no option list at all, as opposed to an empty one.
    EXPECT_FALSE(fields[2].options);
    // The three options it had plus Backlog, Queued and Cancelled.
    EXPECT_EQ(fields[0].options->size(), 6u);
  }

  const e2e::Run again = f.run({"--json", "sources", "fields", "gh", "--apply"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  const json report = json::parse(again.out);
  EXPECT_EQ(report["fields"][0]["outcome"], "unchanged");
  EXPECT_EQ(report["fields"][1]["outcome"], "unchanged");
  EXPECT_EQ(report["metadata_fields"][0]["outcome"], "unchanged");
  // Seven requests from the first apply plus two reads: with nothing to write, there is no
  // verification round.
  EXPECT_EQ(f.fake->keys().size(), 9u);
  EXPECT_EQ(bundle_conformance_problems("FieldsReport", again.out), "") << again.out;
}

// The write itself succeeds and the check after it fails, because an option that was there before
// has changed. The error has to carry the item assignments read before the write, so a user can
// restore them.
TEST(E2eGitHubFields, AnOptionRecolouredDuringTheApplyFailsWithTheItemsBefore) {
  // PVTI_1 appears under both fields: with its option under Status, and without one under
  // Priority, which the board did not have yet.
  const std::string message =
      "source gh: the source refused the request: GitHub changed a pre-existing Status option "
      "id, name, color or description after the guarded field setup; the pre-write item "
      "assignments are:\n{\n  \"Priority\": [\n    {\n      \"item_id\": \"PVTI_1\"\n    }\n  "
      "],\n  \"Status\": [\n    {\n      \"item_id\": \"PVTI_1\",\n      \"option\": {\n        "
      "\"id\": \"O_TODO\",\n        \"name\": \"Todo\"\n      }\n    }\n  ]\n}";
  // A new board for each output form, since the first pass already changes its options.
  for (const bool as_json : {false, true}) {
    GitHubFieldsRun f;
    // GitHub takes the new options, and someone recolours Todo meanwhile.
    f.fake->handle("REPLACE_STATUS_OPTIONS", [board = f.board](const test::GitHubRequest& request) {
      const std::lock_guard lock(board->mutex);
      auto& options = *board->projects[0].fields[0].options;
      for (const json& option : request.variables["input"]["singleSelectOptions"]) {
        const std::string name = option["name"];
        // The request lists old and new options together. Those with an id are on the board
        // already, so only the others are added, Backlog for instance as O_Backlog.
        if (!option.contains("id")) options.push_back({"O_" + name, name});
      }
      // Only the color differs; id and name stay, so the color alone must be enough to fail the
      // check.
      board->projects[0].option_looks["O_TODO"] = {"RED", ""};
      // A normal answer without errors, so the failure can only come from reading the board again.
      return test::graphql_data_answer({{"updateProjectV2Field", {{"projectV2Field", nullptr}}}});
    });
    std::vector<std::string> args = {"sources", "fields", "gh", "--apply"};
    if (as_json) args.insert(args.begin(), "--json");
    const e2e::Run failed = f.run(args);
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_EQ(failed.err, "veltrax: " + message + "\n");
    // In text form the error goes to stderr alone; with --json, stdout also holds a failure
    // object, checked below.
    if (!as_json) {
      EXPECT_EQ(failed.out, "");
      continue;
    }
    const json failure = json::parse(failed.out)["failure"];
    EXPECT_EQ(failure["kind"], "fields");
    EXPECT_EQ(failure["class"], "refused");
    EXPECT_EQ(failure["message"], message);
    // The member is null even though the message itself names the source.
    EXPECT_EQ(failure["source"], nullptr);
  }
}

}  // namespace
}  // namespace veltrax::e2e
