/*
 * Checks that a board's single-select fields and item assignments are read whole or refused. Small
 * builders put together JSON pages in the shape of a GraphQL answer, a local fake server hands
 * them out, and the snapshot functions ask page by page until hasNextPage is false. A further test
 * runs the same reading against a board held in state and replaces its options between two
 * snapshots. The last one checks the error text that quotes the assignments taken before a write.
 */
#include "veltrax-github-projects/snapshot.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/fake_github.hpp"
#include "veltrax-github-projects/operations.hpp"
#include "veltrax-github-projects/source.hpp"
#include "veltrax-github-projects/tests/board_fixture.hpp"
#include "veltrax-github-projects/tests/test_source.hpp"

namespace veltrax::github {
namespace {

using nlohmann::json;
using test::FakeGitHub;

// Passing nullptr as the description writes JSON null, whereas a discarded json value leaves the
// key out. The colour is json and not a string because the reader also takes an object with the
// colour as its key.
json snapshot_option(std::string id, std::string name, json color = "GRAY", json description = "") {
  json option = {{"id", std::move(id)}, {"name", std::move(name)}, {"color", std::move(color)}};
  if (!description.is_discarded()) option["description"] = std::move(description);
  return option;
}

json status_field(std::vector<json> options, std::string id = "F_S", std::string name = "Status") {
  return {{"id", std::move(id)}, {"name", std::move(name)}, {"options", std::move(options)}};
}

// The field id is F_S whatever field name is given. The Priority value built below carries it too
// and is still filed under Priority, so it is the name that ties a value to its field.
json status_value(std::string option_id, std::string name, std::string field = "Status") {
  return {{"name", std::move(name)},
          {"optionId", std::move(option_id)},
          {"field", {{"id", "F_S"}, {"name", std::move(field)}}}};
}

// With more_values set, the item claims field values beyond those in the page, which the reader
// refuses as incomplete.
json snapshot_item(std::string id, std::vector<json> values, bool more_values = false) {
  return {{"id", std::move(id)},
          {"fieldValues",
           {{"nodes", std::move(values)}, {"pageInfo", {{"hasNextPage", more_values}}}}}};
}

// The more flag and the cursor belong to the items; the field list is marked complete, so a test
// that needs otherwise patches the result. Taking std::vector<json> keeps an empty list a JSON
// array, where a json parameter given {} would be null.
json snapshot_page(std::vector<json> fields, std::vector<json> items, bool more = false,
                   std::optional<std::string> cursor = std::nullopt, std::string board = "PVT_1") {
  return {{"owner",
           {{"projectV2",
             {{"id", std::move(board)},
              {"fields", {{"nodes", std::move(fields)}, {"pageInfo", {{"hasNextPage", false}}}}},
              {"items",
               {{"nodes", std::move(items)},
                {"pageInfo",
                 {{"hasNextPage", more}, {"endCursor", cursor ? json(*cursor) : json()}}}}}}}}}};
}

class Snapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = FakeGitHub::start();
    source = make_test_source(fake->endpoint());
  }
  std::unique_ptr<FakeGitHub> fake;
  // Declared after fake so that it is destroyed first, before the server it talks to.
  std::unique_ptr<GitHubProjectsSource> source;
};

TEST_F(Snapshot, PagesTheBoardAndKeepsOptionsAndItemsInBoardOrder) {
  // Both colour forms occur, the plain string BLUE and an object with the key GREEN, and the null
  // description is to read as an empty string. O_2 is listed before O_1, so sorting by id would
  // show.
  const std::vector<json> fields = {
      json{{"id", "F_T"}, {"name", "Notes"}},  // a text field answers no options
      status_field({snapshot_option("O_2", "Todo", "BLUE", nullptr),
                    snapshot_option("O_1", "Done", json{{"GREEN", nullptr}}, "finished")})};
  // Answers are queued and used up in order: this one says there is more and gives the cursor c1,
  // the next one ends the walk.
  fake->answer_data("SNAPSHOT_STATUS_OPTIONS",
                    snapshot_page(fields,
                                  {snapshot_item("PVTI_1", {status_value("O_2", "Todo")}),
                                   snapshot_item("PVTI_2", {})},
                                  true, "c1"));
  fake->answer_data(
      "SNAPSHOT_STATUS_OPTIONS",
      snapshot_page(fields, {snapshot_item("PVTI_3", {status_value("O_1", "Done")})}));

  const auto snapshot = status_options_snapshot(*source);
  ASSERT_TRUE(snapshot) << snapshot.error().display();
  EXPECT_EQ(snapshot->board_id, "PVT_1");
  EXPECT_EQ(snapshot->field_id, "F_S");
  ASSERT_EQ(snapshot->options.size(), 2u);
  EXPECT_EQ(snapshot->options[0].name.str(), "Todo");
  EXPECT_EQ(snapshot->options[0].color, api::StatusOptionColor::blue);
  EXPECT_EQ(snapshot->options[0].description, "");
  EXPECT_EQ(snapshot->options[1].color, api::StatusOptionColor::green);
  EXPECT_EQ(snapshot->options[1].description, "finished");
  // PVTI_2 has no Status value and still gets a row, so an unassigned item is not mistaken for one
  // missing from the board.
  EXPECT_EQ(snapshot->assignments,
            (std::vector<AssignmentRow>{{"PVTI_1", AssignedOption{"O_2", "Todo"}},
                                        {"PVTI_2", std::nullopt},
                                        {"PVTI_3", AssignedOption{"O_1", "Done"}}}));
  const auto sent = fake->graphql_requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].variables, (json{{"owner", "acme"},
                                     {"number", 7},
                                     {"first", 100},
                                     {"after", nullptr},
                                     {"nestedFirst", 100}}));
  EXPECT_EQ(sent[1].variables["after"], "c1");
}

TEST_F(Snapshot, GuardsOnlyTheFieldsItIsAskedFor) {
  fake->answer_data(
      "SNAPSHOT_STATUS_OPTIONS",
      snapshot_page({status_field({snapshot_option("O_1", "Todo")}),
                     status_field({snapshot_option("P_1", "High", "RED")}, "F_P", "Priority")},
                    {snapshot_item("PVTI_1", {status_value("P_1", "High", "Priority")})}));
  constexpr BoardField kBoth[] = {BoardField::status, BoardField::priority};
  const auto snapshot = snapshot_status_options(*source, kBoth);
  ASSERT_TRUE(snapshot) << snapshot.error().display();
  EXPECT_EQ(snapshot->fields.size(), 2u);
  // The item has a Priority value alone, so its Status row is present but holds no option.
  EXPECT_EQ(assignment_rows(*snapshot, BoardField::priority),
            (std::vector<AssignmentRow>{{"PVTI_1", AssignedOption{"P_1", "High"}}}));
  EXPECT_EQ(assignment_rows(*snapshot, BoardField::status),
            (std::vector<AssignmentRow>{{"PVTI_1", std::nullopt}}));
}

TEST_F(Snapshot, RefusesWhatItCannotReadWhole) {
  const json todo = snapshot_option("O_1", "Todo");
  struct Case {
    const char* name;
    json page;
    std::string message;
  };
  // The builder cannot express the next two pages, so they are patched. One marks the field list
  // as partial; the other loses its hasNextPage key, which must not be read as false.
  json more_fields = snapshot_page({status_field({todo})}, {});
  more_fields["owner"]["projectV2"]["fields"]["pageInfo"]["hasNextPage"] = true;
  json no_more = snapshot_page({status_field({todo})}, {});
  no_more["owner"]["projectV2"]["items"]["pageInfo"].erase("hasNextPage");
  // Messages are compared whole. In the row with two values both name the same option, so
  // agreement between duplicates does not excuse them. A name counts as blank when it is empty and
  // also when it is a single space.
  const std::vector<Case> cases = {
      {"no board",
       {{"owner", {{"projectV2", nullptr}}}},
       "source gh has no accessible GitHub Projects board"},
      {"fields in part", more_fields,
       "GitHub project fields is incomplete or has malformed pageInfo.hasNextPage"},
      // The document selects single-select fields only: a text field answers an empty node.
      {"text field named Status", snapshot_page({json::object()}, {}),
       "source gh board has no Status field"},
      {"colour outside the eight",
       snapshot_page({status_field({snapshot_option("O_1", "Todo", "TEAL")})}, {}),
       "GitHub single-select option color is invalid: unknown variant `TEAL`, expected one of "
       "`GRAY`, `BLUE`, `GREEN`, `YELLOW`, `PURPLE`, `RED`, `ORANGE`, `PINK`"},
      {"blank option name", snapshot_page({status_field({snapshot_option("O_1", " ")})}, {}),
       "GitHub single-select option name is invalid: a status_mapping option name cannot be "
       "blank"},
      {"blank option id", snapshot_page({status_field({snapshot_option("", "Todo")})}, {}),
       "a GitHub Status option id cannot be blank"},
      {"two Status fields", snapshot_page({status_field({todo}), status_field({todo}, "F_2")}, {}),
       "GitHub answered two Status fields for this board"},
      {"values in part", snapshot_page({status_field({todo})}, {snapshot_item("PVTI_1", {}, true)}),
       "GitHub project item fieldValues is incomplete or has malformed pageInfo.hasNextPage"},
      {"two values",
       snapshot_page(
           {status_field({todo})},
           {snapshot_item("PVTI_1", {status_value("O_1", "Todo"), status_value("O_1", "Todo")})}),
       "GitHub answered two Status values for board item PVTI_1"},
      {"blank assigned name",
       snapshot_page({status_field({todo})}, {snapshot_item("PVTI_1", {status_value("O_1", "")})}),
       "GitHub assigned Status name is invalid: a status_mapping option name cannot be blank"},
      {"no hasNextPage", no_more, "GitHub project items.pageInfo.hasNextPage is not a boolean"},
      {"no Status field", snapshot_page({}, {}), "source gh board has no Status field"},
  };
  for (const Case& c : cases) {
    // One answer per case is enough: each refusal comes on the first page, so the queue is empty
    // again for the next case.
    fake->answer_data("SNAPSHOT_STATUS_OPTIONS", c.page);
    const auto snapshot = status_options_snapshot(*source);
    ASSERT_FALSE(snapshot) << c.name;
    EXPECT_EQ(snapshot.error().message, c.message) << c.name;
  }
}

TEST_F(Snapshot, AnEndCursorThatRepeatsStopsTheWalk) {
  // The cursors arrive as A, B, A. The third differs from the one just before it and repeats an
  // earlier one, so a check against the previous cursor alone would walk on; the walk must end
  // after the third request.
  const json page = snapshot_page({status_field({})}, {snapshot_item("PVTI_1", {})}, true, "A");
  fake->answer_data("SNAPSHOT_STATUS_OPTIONS", page);
  fake->answer_data("SNAPSHOT_STATUS_OPTIONS",
                    snapshot_page({status_field({})}, {snapshot_item("PVTI_2", {})}, true, "B"));
  fake->answer_data("SNAPSHOT_STATUS_OPTIONS", page);
  const auto snapshot = status_options_snapshot(*source);
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error().message, "GitHub pagination cursor is empty or did not advance");
  EXPECT_EQ(fake->graphql_requests().size(), 3u);
}

// The board held in state answers the snapshot page by page and applies a
// replacement: kept ids keep their items, a new option gets an id.
TEST(SnapshotOverTheBoard, ReadsAndReplacesTheStatusOptionsOfTheState) {
  // 101 issues and one draft make 102 items, read as pages of 100 and 2. I_1 alone is Done, and
  // the draft has its values cleared so that it gives the unassigned row at index 101.
  BoardFixture f;
  for (int i = 1; i <= 101; ++i) {
    f.add_issue("I_" + std::to_string(i), i, "Task", i == 1 ? "Done" : "Todo");
  }
  f.add_draft("DI_1", "A draft").memberships[0].values.clear();
  const auto before = status_options_snapshot(f.state());
  ASSERT_TRUE(before) << before.error().display();
  EXPECT_EQ(f.keys().size(), 2u);  // 102 items, 100 a page
  ASSERT_EQ(before->options.size(), 3u);
  EXPECT_EQ(before->options[1].name.str(), "In Progress");
  ASSERT_EQ(before->assignments.size(), 102u);
  EXPECT_EQ(before->assignments[0], (AssignmentRow{"PVTI_I_1", AssignedOption{"O_DONE", "Done"}}));
  EXPECT_EQ(before->assignments[101], (AssignmentRow{"PVTI_DI_1", std::nullopt}));

  // The list sent becomes the field's whole list, so the three existing options go along with the
  // new one.
  json options = json::array();
  for (const auto& option : before->options) {
    options.push_back(json{{"id", option.id.str()},
                           {"name", option.name.str()},
                           {"color", "GRAY"},
                           {"description", ""}});
  }
  options.push_back({{"name", "Backlog"}, {"color", "GRAY"}, {"description", ""}});
  const auto replaced = send_checked_request(
      f.state(), REPLACE_STATUS_OPTIONS,
      {{"input", {{"fieldId", "F_STATUS"}, {"singleSelectOptions", options}}}});
  ASSERT_TRUE(replaced) << replaced.error().display();
  const auto after = status_options_snapshot(f.state());
  ASSERT_TRUE(after) << after.error().display();
  ASSERT_EQ(after->options.size(), 4u);
  // The first three options must come back equal and in the same places. For the fourth, the name
  // and a non-empty id are checked, since the board picks the id.
  EXPECT_EQ(std::vector(after->options.begin(), after->options.begin() + 3), before->options);
  EXPECT_EQ(after->options[3].name.str(), "Backlog");
  EXPECT_FALSE(after->options[3].id.str().empty());
  EXPECT_EQ(after->assignments, before->assignments);
}

// The recovery text quotes the pre-write assignments; one it cannot render
// is a failure of its own, never an abort.
TEST(StatusOptionsMoved, QuotesThePreWriteAssignmentsOrSaysWhyItCannot) {
  const std::vector<AssignmentRow> rows = {{"I_1", AssignedOption{"O_1", "Todo"}},
                                           {"I_2", std::nullopt}};
  EXPECT_EQ(status_options_moved_error(rows),
            api::SourceError::refused(
                "GitHub changed a pre-existing Status option id, name, color or description, or "
                "an item assignment after the guarded update; the pre-write item assignment "
                "snapshot is:\n[\n  {\n    \"item_id\": \"I_1\",\n    \"option\": {\n      "
                "\"id\": \"O_1\",\n      \"name\": \"Todo\"\n    }\n  },\n  {\n    "
                "\"item_id\": \"I_2\"\n  }\n]"));

  // The byte 0xff is not valid UTF-8, so nlohmann's dump throws type_error 316. That must come
  // back as a malformed error carrying the library's text.
  const auto unrendered = status_options_moved_error({{"I_\xff", std::nullopt}});
  EXPECT_EQ(unrendered.kind, api::SourceErrorKind::malformed);
  EXPECT_TRUE(unrendered.message->starts_with(
      "cannot render pre-write Status recovery snapshot: [json.exception.type_error.316]"))
      << *unrendered.message;
}

}  // namespace
}  // namespace veltrax::github
