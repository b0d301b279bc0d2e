// `sources status-options` against a fake board whose Status field and item
// assignments live in the fake: the snapshot reads them, the replacement
// rewrites the option list.
#include <map>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/fake_github.hpp"
#include "veltrax/tests/e2e_support.hpp"

namespace veltrax::e2e {
namespace {

using nlohmann::json;

// Distinctive enough that finding it in a command's output can only mean the token was printed,
// which is what run() checks for.
constexpr std::string_view kStatusOptionsToken = "ghp_e2e_status_options_0123456789";

// One board: the Status options and each item's option id (empty: none).
struct StatusBoard {
  // Held by both request handlers for their whole body. SetUp and the tests set the board's fields
  // without it, at points where no command is running.
  std::mutex mutex;
  json options = json::array();
  std::vector<std::pair<std::string, std::string>> items;
  // Starts well above the ids SetUp hands out (O_1 to O_3), so an option added by a replacement
  // never shares an id with an old one.
  int next_id = 100;
  // A replacement that also moves the first item to the last option, as a
  // concurrent edit would.
  bool move_an_item = false;
};

// Builds the snapshot from the board as it stands. An item stores only an option id, and its name
// is looked up in the current list, so an item with an empty id, or one whose option has left the
// list, gets no Status value at all.
json status_board_snapshot(StatusBoard& board) {
  const std::lock_guard lock(board.mutex);
  json items = json::array();
  for (const auto& [id, option] : board.items) {
    json values = json::array();
    for (const json& o : board.options) {
      if (o["id"] == option) {
        values.push_back({{"name", o["name"]},
                          {"optionId", option},
                          {"field", {{"id", "F_S"}, {"name", "Status"}}}});
      }
    }
    items.push_back(
        {{"id", id}, {"fieldValues", {{"nodes", values}, {"pageInfo", {{"hasNextPage", false}}}}}});
  }
  // Each list is a single page with hasNextPage false, so one request is enough to read the whole
  // board.
  return {
      {"owner",
       {{"projectV2",
         {{"id", "PVT_1"},
          {"fields",
           {{"nodes", {{{"id", "F_S"}, {"name", "Status"}, {"options", board.options}}}},
            {"pageInfo", {{"hasNextPage", false}}}}},
          {"items",
           {{"nodes", items}, {"pageInfo", {{"hasNextPage", false}, {"endCursor", nullptr}}}}}}}}}};
}

// Replaces the whole list, as nothing from the old one is merged in: an option left out of the
// input is gone, one sent with its id keeps it, and one sent without gets the next free id.
json status_board_replace(StatusBoard& board, const json& input) {
  const std::lock_guard lock(board.mutex);
  json options = json::array();
  // Taken by copy because the input is const and an id may be added to the option.
  for (json option : input["singleSelectOptions"]) {
    if (!option.contains("id")) option["id"] = "O_" + std::to_string(board.next_id++);
    options.push_back(option);
  }
  board.options = options;
  // Uses the list after the replacement. With three old options and three new ones, the new ids
  // are O_100 to O_102, so the first item moves from O_1 to O_102.
  if (board.move_an_item && !board.items.empty()) {
    board.items.front().second = options.back()["id"];
  }
  return {{"updateProjectV2Field", {{"projectV2Field", {{"id", "F_S"}, {"options", options}}}}}};
}

class E2eGitHubStatusOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = test::FakeGitHub::start();
    board.options = json::array({
        {{"id", "O_1"}, {"name", "Todo"}, {"color", "BLUE"}, {"description", "to do"}},
        {{"id", "O_2"}, {"name", "In progress"}, {"color", "YELLOW"}, {"description", ""}},
        {{"id", "O_3"}, {"name", "Done"}, {"color", "GREEN"}, {"description", ""}},
    });
    // The second item has no option, so the snapshot also covers an unassigned item.
    board.items = {{"PVTI_1", "O_1"}, {"PVTI_2", ""}};
    fake->handle("SNAPSHOT_STATUS_OPTIONS", [this](const test::GitHubRequest&) {
      return test::graphql_data_answer(status_board_snapshot(board));
    });
    fake->handle("REPLACE_STATUS_OPTIONS", [this](const test::GitHubRequest& request) {
      return test::graphql_data_answer(status_board_replace(board, request.variables["input"]));
    });
    // Written after the fake has started, because the config needs its endpoint. The md source is
    // there for the test that refuses a source of another plugin.
    sandbox.write_user_config(
        "sources:\n  gh:\n    plugin: github-projects\n    config: {owner: acme, "
        "project_number: 7, token_env: GH_E2E_TOKEN, endpoint: \"" +
        fake->endpoint() + "\"}\n  md:\n    plugin: local-md\n    config: {root: notes}\n");
  }

  // Every command of these tests goes through here, so each is also checked for leaking the token
  // on either stream.
  e2e::Run run(std::vector<std::string> args) {
    auto result = sandbox.run(args, {{"GH_E2E_TOKEN", std::string(kStatusOptionsToken)}});
    EXPECT_EQ(result.out.find(kStatusOptionsToken), std::string::npos);
    EXPECT_EQ(result.err.find(kStatusOptionsToken), std::string::npos);
    return result;
  }

  std::vector<std::string> keys() const { return fake->keys(); }

  // Declared before fake, so it is destroyed after it: the fake's handlers reach the board through
  // this fixture.
  StatusBoard board;
  std::unique_ptr<test::FakeGitHub> fake;
  Sandbox sandbox;
};

TEST_F(E2eGitHubStatusOptions, PlansWithOneSnapshotAndPrintsTheReport) {
  const auto text = run({"sources", "status-options", "gh"});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out, "gh: missing configured Status options: Backlog, Queued, Cancelled\n\n");
  EXPECT_EQ(text.err, "");

  const auto json_run = run({"--json", "sources", "status-options", "gh"});
  EXPECT_EQ(json_run.exit_code, 0) << json_run.err;
  const json report = json::parse(json_run.out);
  EXPECT_EQ(report["source"], "gh");
  EXPECT_EQ(report["missing"], json::array({"Backlog", "Queued", "Cancelled"}));
  EXPECT_EQ(report["outcome"], "planned");
  EXPECT_EQ(report["existing"][0],
            (json{{"id", "O_1"}, {"name", "Todo"}, {"color", "BLUE"}, {"description", "to do"}}));
  // One snapshot for each of the two runs and no replacement: without --apply the command only
  // reads.
  EXPECT_EQ(keys(),
            (std::vector<std::string>{"SNAPSHOT_STATUS_OPTIONS", "SNAPSHOT_STATUS_OPTIONS"}));
}

TEST_F(E2eGitHubStatusOptions, ApplyReplacesTheListOnceAndVerifiesIt) {
  const auto applied = run({"--json", "sources", "status-options", "gh", "--apply"});
  ASSERT_EQ(applied.exit_code, 0) << applied.err;
  const json report = json::parse(applied.out);
  EXPECT_EQ(report["outcome"], "applied");
  EXPECT_EQ(report["missing"], json::array({"Backlog", "Queued", "Cancelled"}));
  EXPECT_EQ(report["existing"].size(), 3u);  // as before the write
  // The second snapshot is the verification, read back after the write.
  EXPECT_EQ(keys(), (std::vector<std::string>{"SNAPSHOT_STATUS_OPTIONS", "REPLACE_STATUS_OPTIONS",
                                              "SNAPSHOT_STATUS_OPTIONS"}));
  // Index 1 is the replacement, by the order of keys just checked.
  const json input = fake->graphql_requests()[1].variables["input"];
  EXPECT_FALSE(input.contains("projectId"));
  EXPECT_EQ(input["fieldId"], "F_S");
  // An existing option must go back with its id. Without it the fake would give it a new one, and
  // the item assigned to O_1 would lose its Status.
  EXPECT_EQ(input["singleSelectOptions"][0],
            (json{{"id", "O_1"}, {"name", "Todo"}, {"color", "BLUE"}, {"description", "to do"}}));
  EXPECT_EQ(input["singleSelectOptions"][3],
            (json{{"name", "Backlog"}, {"color", "GRAY"}, {"description", ""}}));
  EXPECT_EQ(input["singleSelectOptions"].size(), 6u);

  // Nothing is missing now: one snapshot, no write.
  const auto again = run({"sources", "status-options", "gh", "--apply"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, "gh: missing configured Status options: none\n\n");
  // Three requests from the first run and one from this one.
  EXPECT_EQ(keys().size(), 4u);
}

TEST_F(E2eGitHubStatusOptions, TheReportConformsToThePrintedBundle) {
  // Both runs share one board, so the plan must come first: once applied, no option is missing.
  for (const char* outcome : {"planned", "applied"}) {
    std::vector<std::string> args = {"--json", "sources", "status-options", "gh"};
    // Compared as a string_view, since comparing two char pointers would compare addresses.
    if (outcome == std::string_view("applied")) args.push_back("--apply");
    const auto result = run(args);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(json::parse(result.out)["outcome"], outcome);
    EXPECT_EQ(bundle_conformance_problems("StatusOptionsReport", result.out), "") << result.out;
  }
}

TEST_F(E2eGitHubStatusOptions, ApplyTextNamesWhatWasAdded) {
  const auto applied = run({"sources", "status-options", "gh", "--apply"});
  EXPECT_EQ(applied.exit_code, 0) << applied.err;
  EXPECT_EQ(applied.out, "gh: added and verified: Backlog, Queued, Cancelled\n\n");
}

TEST_F(E2eGitHubStatusOptions, AnAssignmentThatMovedFailsWithThePreWriteSnapshot) {
  // The move happens inside the replacement handler, so it falls between the snapshot before the
  // write and the one after it.
  board.move_an_item = true;
  const auto run_result = run({"sources", "status-options", "gh", "--apply"});
  EXPECT_EQ(run_result.exit_code, 1);
  EXPECT_EQ(run_result.out, "");
  EXPECT_EQ(run_result.err,
            "veltrax: source gh: the source refused the request: GitHub changed a pre-existing "
            "Status option id, name, color or description, or an item assignment after the "
            "guarded update; the pre-write item assignment snapshot is:\n[\n  {\n    \"item_id\": "
            "\"PVTI_1\",\n    \"option\": {\n      \"id\": \"O_1\",\n      \"name\": \"Todo\"\n    "
            "}\n  },\n  {\n    \"item_id\": \"PVTI_2\"\n  }\n]\n");
}

TEST_F(E2eGitHubStatusOptions, RefusesBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"sources", "status-options", "md"},
       "veltrax: source md uses plugin local-md, not github-projects; status-options is only "
       "available for github-projects sources\n"},
      {{"sources", "status-options", "nope"}, "veltrax: no configured source is named nope\n"},
  };
  for (const Case& c : cases) {
    const auto result = run(c.args);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
  const auto json_run = run({"--json", "sources", "status-options", "md"});
  // With --json the failure is reported as JSON on standard output.
  EXPECT_EQ(json::parse(json_run.out)["failure"]["kind"], "status-options");
  // Covers all three runs above, as the fake records keys from the start of the test.
  EXPECT_TRUE(keys().empty());
}

}  // namespace
}  // namespace veltrax::e2e
