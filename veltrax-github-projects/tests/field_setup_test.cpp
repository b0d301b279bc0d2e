/*
 * Runs apply_board_fields against a fake GitHub board and pins its report, the order of requests
 * it sends and the wording of its errors. Tests put a board's fields into a SetupBoard, then call
 * run with false to plan or true to apply. An applying run that changes something reads the board,
 * writes, and reads again to verify. The request log belongs to the fixture and grows across runs,
 * so positions and counts in later checks include the requests of earlier runs on the same
 * fixture.
 */
#include "veltrax-github-projects/field_setup.hpp"

#include <gtest/gtest.h>

#include "platform/json_write.hpp"
#include "veltrax-github-projects/tests/board_fixture.hpp"

namespace veltrax::github {
namespace {

using nlohmann::json;
using Keys = std::vector<std::string>;

constexpr std::string_view kSetupItemsSnapshot = R"({
  "Priority": [
    {
      "item_id": "PVTI_I_1"
    }
  ],
  "Status": [
    {
      "item_id": "PVTI_I_1",
      "option": {
        "id": "O_TODO",
        "name": "Todo"
      }
    }
  ]
})";

// The board's Status field with every shipped name but those left out.
test::BoardFieldShape setup_status_field(const std::vector<std::string>& left_out) {
  std::vector<test::OptionShape> options;
  for (const auto& [id, name] :
       std::vector<std::pair<std::string, std::string>>{{"O_BACKLOG", "Backlog"},
                                                        {"O_TODO", "Todo"},
                                                        {"O_QUEUED", "Queued"},
                                                        {"O_PROGRESS", "In Progress"},
                                                        {"O_DONE", "Done"},
                                                        {"O_CANCELLED", "Cancelled"}}) {
    // Matches on the name, not the id; a name that is not in the list above removes nothing.
    if (std::ranges::find(left_out, name) == left_out.end()) options.push_back({id, name});
  }
  return test::single_select_field("F_STATUS", "Status", std::move(options));
}

struct SetupBoard : BoardFixture {
  // One item holding Todo; the board's fields as given.
  SetupBoard(std::vector<test::BoardFieldShape> fields, json settings = json::object())
      : BoardFixture(std::move(settings)) {
    // Replaces the fixture's default fields outright, so a test that wants a Status or Priority
    // field has to pass it in.
    board->projects[0].fields = std::move(fields);
    board->projects[0].option_looks["O_TODO"] = {"BLUE", "to do"};
    add_issue("I_1", 1, "One");
  }

  // Ends the command after each call, so that two calls on one fixture act as two separate
  // commands; the key lists below show the second one reading the board anew. The result of
  // end_command is dropped and the setup's own report returned.
  std::expected<FieldsReport, api::SourceError> run(bool apply) {
    auto report = apply_board_fields(state(), apply);
    (void)source->end_command();
    return report;
  }

  // Counts from 0 over the fixture's whole log, plan runs included. An index past the end throws
  // and fails the test.
  json input(std::size_t nth) const { return fake->graphql_requests().at(nth).variables["input"]; }
};

// Plans, applies and applies again on one board. The log grows by one, three and one requests,
// which gives the final count of 5.
TEST(FieldSetup, PlansThenAddsAMissingStatusOptionKeepingEveryOther) {
  SetupBoard f({setup_status_field({"Queued"})});
  auto plan = f.run(false);
  ASSERT_TRUE(plan) << plan.error().display();
  // Compares the whole report as text, so member names and their order count too. "Queued" is
  // listed once for the field although both the task and the project kind lack it.
  EXPECT_EQ(platform::to_indented(*plan), R"({
  "source": "gh",
  "fields": [
    {
      "field": "Status",
      "exists": true,
      "missing": [
        "Queued"
      ],
      "kinds": [
        {
          "kind": "task",
          "missing": [
            "Queued"
          ]
        },
        {
          "kind": "project",
          "missing": [
            "Queued"
          ]
        }
      ],
      "outcome": "planned",
      "existing": [
        {
          "id": "O_BACKLOG",
          "name": "Backlog",
          "color": "GRAY",
          "description": ""
        },
        {
          "id": "O_TODO",
          "name": "Todo",
          "color": "BLUE",
          "description": "to do"
        },
        {
          "id": "O_PROGRESS",
          "name": "In Progress",
          "color": "GRAY",
          "description": ""
        },
        {
          "id": "O_DONE",
          "name": "Done",
          "color": "GRAY",
          "description": ""
        },
        {
          "id": "O_CANCELLED",
          "name": "Cancelled",
          "color": "GRAY",
          "description": ""
        }
      ]
    }
  ]
})");
  // A plan reads the snapshot and sends no mutation.
  EXPECT_EQ(f.keys(), (Keys{"SNAPSHOT_STATUS_OPTIONS"}));

  auto applied = f.run(true);
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_EQ(applied->fields[0].outcome, FieldOutcome::applied);
  // The report of an applied change still lists the options from before the write: five of them,
  // without "Queued".
  EXPECT_EQ(applied->fields[0].existing, plan->fields[0].existing);
  // The first key is the plan's. The applying run adds a snapshot before the write, the
  // replacement, and a snapshot to verify it.
  EXPECT_EQ(f.keys(), (Keys{"SNAPSHOT_STATUS_OPTIONS", "SNAPSHOT_STATUS_OPTIONS",
                            "REPLACE_STATUS_OPTIONS", "SNAPSHOT_STATUS_OPTIONS"}));
  // Index 2 is the replacement, after the plan's snapshot at 0 and the pre-write snapshot at 1.
  const json input = f.input(2);
  EXPECT_FALSE(input.contains("projectId"));
  EXPECT_EQ(input["fieldId"], "F_STATUS");
  ASSERT_EQ(input["singleSelectOptions"].size(), 6u);
  // The mutation replaces the whole option list, so each kept option has to go back with its id,
  // colour and description. Without the id GitHub could not tell it is the same option, and items
  // holding it would lose their value.
  EXPECT_EQ(
      input["singleSelectOptions"][1],
      (json{{"id", "O_TODO"}, {"name", "Todo"}, {"color", "BLUE"}, {"description", "to do"}}));
  // A new option has no id yet and goes last, whatever its place among the shipped names.
  EXPECT_EQ(input["singleSelectOptions"][5],
            (json{{"name", "Queued"}, {"color", "GRAY"}, {"description", ""}}));

  // Nothing is missing now: the snapshot alone.
  auto again = f.run(true);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->fields[0].outcome, FieldOutcome::unchanged);
  EXPECT_TRUE(again->fields[0].missing.empty());
  // Four requests so far plus one snapshot: with nothing to write there is nothing to verify.
  EXPECT_EQ(f.keys().size(), 5u);
}

// Status lacks one option, Priority and Team do not exist, and Notes is already a text field, so
// one run has to extend, create and leave alone.
TEST(FieldSetup, CreatesPriorityAndTextFieldsAndVerifiesThem) {
  // An empty priority_mapping object is enough to bring the Priority field into the setup; the
  // labels Urgent, High, Medium and Low then apply.
  SetupBoard f({setup_status_field({"Backlog"}), test::text_field("F_NOTES", "Notes")},
               json{{"priority_mapping", json::object()},
                    {"metadata_fields",
                     {{{"field", "Team"}, {"key", "acme.team"}, {"path", {"name"}}},
                      {{"field", "Notes"}, {"key", "acme.notes"}}}}});
  auto plan = f.run(false);
  ASSERT_TRUE(plan) << plan.error().display();
  ASSERT_EQ(plan->fields.size(), 2u);
  // Status is reported first and Priority second.
  const FieldReport& priority = plan->fields[1];
  EXPECT_EQ(priority.field, BoardField::priority);
  EXPECT_FALSE(priority.exists);
  EXPECT_EQ(priority.missing, (Keys{"Urgent", "High", "Medium", "Low"}));
  EXPECT_TRUE(priority.kinds.empty());
  EXPECT_TRUE(priority.existing.empty());
  // Rows follow the order of the settings: Team at 0, Notes at 1.
  ASSERT_EQ(plan->metadata_fields.size(), 2u);
  EXPECT_FALSE(plan->metadata_fields[0].exists);
  EXPECT_TRUE(plan->metadata_fields[1].exists);
  // The board's fields are read once, for the Priority check and the projections.
  EXPECT_EQ(f.keys(), (Keys{"SNAPSHOT_STATUS_OPTIONS", "READ_BOARD_FIELDS"}));

  auto applied = f.run(true);
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_EQ(applied->fields[0].outcome, FieldOutcome::applied);
  EXPECT_EQ(applied->fields[1].outcome, FieldOutcome::created);
  EXPECT_EQ(applied->metadata_fields[0].outcome, FieldOutcome::created);
  EXPECT_EQ(applied->metadata_fields[1].outcome, FieldOutcome::unchanged);
  // Two requests come from the plan and seven from the apply: both reads, the Status replacement,
  // two creations, and both reads again to verify. Team is a text field but is created under the
  // same key as Priority; the dataType in the input tells them apart.
  EXPECT_EQ(f.keys(),
            (Keys{"SNAPSHOT_STATUS_OPTIONS", "READ_BOARD_FIELDS", "SNAPSHOT_STATUS_OPTIONS",
                  "READ_BOARD_FIELDS", "REPLACE_STATUS_OPTIONS", "CREATE_SINGLE_SELECT_FIELD",
                  "CREATE_SINGLE_SELECT_FIELD", "SNAPSHOT_STATUS_OPTIONS", "READ_BOARD_FIELDS"}));
  EXPECT_EQ(f.input(5), (json{{"projectId", "PVT_1"},
                              {"dataType", "SINGLE_SELECT"},
                              {"name", "Priority"},
                              {"singleSelectOptions",
                               {{{"name", "Urgent"}, {"color", "GRAY"}, {"description", ""}},
                                {{"name", "High"}, {"color", "GRAY"}, {"description", ""}},
                                {{"name", "Medium"}, {"color", "GRAY"}, {"description", ""}},
                                {{"name", "Low"}, {"color", "GRAY"}, {"description", ""}}}}}));
  // The whole input is compared, so a text field must carry no singleSelectOptions.
  EXPECT_EQ(f.input(6), (json{{"projectId", "PVT_1"}, {"dataType", "TEXT"}, {"name", "Team"}}));

  // A second run finds everything there and creates nothing a second time.
  auto again = f.run(true);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->fields[1].outcome, FieldOutcome::unchanged);
  EXPECT_TRUE(again->metadata_fields[0].exists);
  // Nine requests so far plus the two reads.
  EXPECT_EQ(f.keys().size(), 11u);
}

// Runs with apply set, so that a mutation would really go out if the type check let one through.
TEST(FieldSetup, AFieldOfAnotherTypeIsNeverChanged) {
  struct Case {
    std::string name;
    std::vector<test::BoardFieldShape> fields;
    json settings;
    std::string refusal;  // empty: the plan answers
  };
  const json estimate = {{"metadata_fields", {{{"field", "Estimate"}, {"key", "acme.estimate"}}}}};
  // An unusable Status or Priority field refuses the whole setup, while a metadata projection onto
  // a field of another type only marks its own row. A Status field of type text is treated as no
  // Status field.
  const std::vector<Case> cases = {
      {"priority as text",
       {setup_status_field({}), test::text_field("F_P", "Priority")},
       {{"priority_mapping", json::object()}},
       "the source refused the request: source gh's board has a Priority field that is not a "
       "single-select field (it is a ProjectV2Field), so it cannot hold this source's options; "
       "next: rename or remove that field, then run this again"},
      {"status as text",
       {test::text_field("F_S", "Status")},
       json::object(),
       "the source refused the request: source gh board has no Status field"},
      {"projection onto a number",
       {setup_status_field({}), test::typed_field("F_E", "Estimate", "NUMBER")},
       estimate,
       ""},
  };
  for (const Case& c : cases) {
    SetupBoard f(c.fields, c.settings);
    auto report = f.run(true);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(report) << c.name;
      EXPECT_EQ(report.error().display(), c.refusal) << c.name;
    } else {
      ASSERT_TRUE(report) << c.name << ": " << report.error().display();
      ASSERT_EQ(report->metadata_fields.size(), 1u);
      const MetadataFieldReport& row = report->metadata_fields[0];
      EXPECT_FALSE(row.exists);
      EXPECT_EQ(row.conflict->str(), "NUMBER");
      EXPECT_EQ(row.outcome, FieldOutcome::unchanged);
    }
    // Holds for refused and successful cases alike: reads are the only requests allowed.
    for (const std::string& key : f.keys()) {
      EXPECT_TRUE(key == "SNAPSHOT_STATUS_OPTIONS" || key == "READ_BOARD_FIELDS")
          << c.name << " sent " << key;
    }
  }
}

TEST(FieldSetup, AFailureAfterAChangeSaysWhatChangedWithTheItemsBefore) {
  SetupBoard f({setup_status_field({"Queued"})}, {{"priority_mapping", json::object()}});
  // Fails the first creation. The Status replacement goes out earlier and has already succeeded by
  // then.
  f.board->fail("CREATE_SINGLE_SELECT_FIELD", 1, test::graphql_error_fault("no room"));
  auto failed = f.run(true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, api::SourceErrorKind::refused);
  // The message has three parts: what changed and where it stopped, the underlying error, and the
  // item assignments taken before the first write.
  const std::string message = *failed.error().message;
  EXPECT_TRUE(message.starts_with(
      "the guarded field setup changed the Status field and then failed on the Priority field, "
      "which it may have changed part way: the source refused the request: "))
      << message;
  EXPECT_NE(message.find("no room"), std::string::npos) << message;
  EXPECT_TRUE(message.ends_with("; the pre-write item assignments are:\n" +
                                std::string(kSetupItemsSnapshot)))
      << message;
}

TEST(FieldSetup, AnOptionRecolouredDuringTheSetupFailsTheVerification) {
  SetupBoard f({setup_status_field({"Queued"})});
  // GitHub takes the new option, and someone recolours Todo meanwhile.
  f.fake->handle("REPLACE_STATUS_OPTIONS", [board = f.board](const test::GitHubRequest&) {
    const std::lock_guard lock(board->mutex);
    board->projects[0].fields[0].options->push_back({"O_NEW", "Queued"});
    board->projects[0].option_looks["O_TODO"] = {"RED", "to do"};
    return test::graphql_data_answer({{"updateProjectV2Field", {{"projectV2Field", nullptr}}}});
  });
  auto failed = f.run(true);
  ASSERT_FALSE(failed);
  // Without a priority_mapping the snapshot has a Status entry alone, so kSetupItemsSnapshot does
  // not fit here.
  EXPECT_EQ(
      *failed.error().message,
      "GitHub changed a pre-existing Status option id, name, color or description after "
      "the guarded field setup; the pre-write item assignments are:\n{\n  \"Status\": [\n    "
      "{\n      \"item_id\": \"PVTI_I_1\",\n      \"option\": {\n        \"id\": \"O_TODO\",\n "
      "       \"name\": \"Todo\"\n      }\n    }\n  ]\n}");
}

}  // namespace
}  // namespace veltrax::github
