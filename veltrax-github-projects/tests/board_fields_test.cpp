/*
 * Checks how a board's fields are read through a source, looked up by name, and inferred from the
 * value an item holds. The reading tests build a source against a fake GitHub and use its record
 * of requests to tell an answer held in the source's views from one fetched anew. Views serve one
 * command, so a test resets them before it plants a value or poisons one by hand. The lookup and
 * inference tests work on plain JSON and need no server.
 */
#include "veltrax-github-projects/board_fields.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/fake_github.hpp"
#include "tests/support/scripted_clock.hpp"
#include "veltrax-github-projects/connect.hpp"
#include "veltrax-github-projects/source.hpp"

namespace veltrax::github {
namespace {

using nlohmann::json;
using test::FakeGitHub;

// The source is given only the fake's endpoint, so the caller has to keep the fake alive for as
// long as the source sends requests.
std::unique_ptr<GitHubProjectsSource> board_source(const FakeGitHub& fake) {
  auto source = build_github_projects_source(
      "work", json{{"owner", "acme"}, {"project_number", 7}, {"endpoint", fake.endpoint()}},
      [](std::string_view) { return std::optional<std::string>("tok"); },
      std::make_shared<RequestLog>(), std::make_shared<testing::ScriptedClock>());
  EXPECT_TRUE(source) << source.error().display();
  return std::move(*source);
}

// The `Status` field takes the first place and the loop starts at 1, so a count of 50 gives
// `Status` and then "Text 1" to "Text 49". A count of 0 still gives `Status`.
std::vector<test::BoardFieldShape> numbered_fields(int count) {
  std::vector<test::BoardFieldShape> fields{
      test::single_select_field("F_S", "Status", {{"O_1", "Todo"}})};
  for (int i = 1; i < count; ++i) {
    fields.push_back(test::text_field("F_" + std::to_string(i), "Text " + std::to_string(i)));
  }
  return fields;
}

json board_fields_data(const json& fields) {
  return {{"boardFields", {{"projectV2", {{"id", "PVT_1"}, {"fields", fields}}}}}};
}

TEST(BoardFields, OneRequestPerCommandAndNoneAfterABoardRead) {
  auto fake = FakeGitHub::start();
  const json fields = test::board_fields_connection(numbered_fields(2));
  fake->answer_data("READ_BOARD_FIELDS", board_fields_data(fields));
  auto source = board_source(*fake);

  const auto first = board_fields(*source);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(*first, (BoardFields{"PVT_1", fields}));
  const auto second = board_fields(*source);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  // Two lookups but one request: the second was answered from the view that the first one filled.
  const auto sent = fake->graphql_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].key, "READ_BOARD_FIELDS");
  EXPECT_EQ(sent[0].variables, (json{{"owner", "acme"}, {"number", 7}, {"nestedFirst", 50}}));

  // The board view answers before the board-fields view.
  reset_views_for_next_command(source->views);
  // One field and another board id, so this value can't be mistaken for the two fields GitHub
  // answered above.
  const json board_fields_value = test::board_fields_connection(numbered_fields(1));
  **source->views.board.lock() = BoardView{"PVT_B", {}, board_fields_value};
  EXPECT_EQ(board_fields(*source).value(), (BoardFields{"PVT_B", board_fields_value}));
  **source->views.board.lock() = BoardView{" ", {}, board_fields_value};
  // An id of blanks is refused just as an empty one is, and the lookup does not go on to ask
  // GitHub instead.
  EXPECT_EQ(board_fields(*source).error().message, "GitHub named a board with a blank node id");
  EXPECT_EQ(fake->graphql_requests().size(), 1u);

  // Without this reset the blank board planted above would answer first and hide the poisoned
  // view.
  reset_views_for_next_command(source->views);
  source->views.board_fields.poison_for_test();
  EXPECT_EQ(board_fields(*source).error().message,
            "this source's view of the board's fields was left inconsistent by an earlier "
            "failure; next: run the command again");
  // A poisoned view is an error and not a miss, so the lookup does not fall back to a request.
  EXPECT_EQ(fake->graphql_requests().size(), 1u);
}

// The views are not reset between the three lookups. Each one still reaches the next answer, which
// shows that a refused answer left nothing behind.
TEST(BoardFields, AnAnswerWithoutTheBoardIsRefusedAndNothingStored) {
  auto fake = FakeGitHub::start();
  fake->answer_data("READ_BOARD_FIELDS", {{"boardFields", {{"projectV2", nullptr}}}});
  fake->answer_data("READ_BOARD_FIELDS", {{"boardFields", {{"projectV2", {{"id", ""}}}}}});
  fake->answer_data("READ_BOARD_FIELDS", {{"boardFields", {{"projectV2", {{"id", "PVT_1"}}}}}});
  auto source = board_source(*fake);
  const auto missing = board_fields(*source);
  ASSERT_FALSE(missing);
  // A null board is `refused`, since it may be absent or hidden from the token; a board with a
  // blank id is `malformed`.
  EXPECT_EQ(missing.error(),
            api::SourceError::refused(
                "GitHub project acme/7 was not found or is not visible to the token"));
  EXPECT_EQ(board_fields(*source).error(),
            api::SourceError::malformed("GitHub named a board with a blank node id"));
  // A board without `fields` reads as null fields.
  EXPECT_EQ(board_fields(*source).value(), (BoardFields{"PVT_1", nullptr}));
}

TEST(BoardFields, FiftyFieldsReadAndMoreAreRefusedOnEveryLookup) {
  const json fifty = test::board_fields_connection(numbered_fields(50));
  // "Text 49" is the fiftieth and last field. The outer result fails when the list itself is
  // unusable; a null pointer inside it means the list is sound but holds no field of that name.
  const auto found = read_project_fields(fifty, "Text 49");
  ASSERT_TRUE(found);
  ASSERT_NE(*found, nullptr);
  EXPECT_EQ((**found)["id"], "F_49");
  // A field named `status` is not the `Status` field, nor the other way round.
  EXPECT_EQ(read_project_fields(fifty, "status").value(), nullptr);
  EXPECT_EQ((*read_project_fields(fifty, "Status").value())["id"], "F_S");

  // The list claims a further page. Even `Status`, the very first field, is then refused, so the
  // size is checked before the search.
  const json more = test::board_fields_connection(numbered_fields(50), true);
  for (const char* name : {"Status", "Text 1", "Missing"}) {
    EXPECT_EQ(read_project_fields(more, name).error().message,
              "GitHub project fields exceeds the supported nested connection size of 50");
  }
  EXPECT_EQ(read_project_fields(
                json{{"nodes", json::object()}, {"pageInfo", {{"hasNextPage", false}}}}, "Status")
                .error()
                .message,
            "GitHub project fields.nodes is not an array");
  // Null has neither nodes nor pageInfo, and the message shows that pageInfo is looked at first.
  EXPECT_EQ(read_project_fields(json(nullptr), "Status").error().message,
            "GitHub project fields has no pageInfo");
}

// The key the value carries decides the field's type: `text`, even when null, gives a text field
// and `name` a single-select one, while `date` gives nothing. The type replaces a `__typename`
// already there, as with "X". An id that is empty or not a string gives nothing.
TEST(BoardFields, AFieldInferredFromAnItemsValue) {
  const std::pair<json, json> cases[] = {
      {json::parse(R"({"text":"x","field":{"id":"F1","name":"Area"}})"),
       json::parse(R"({"id":"F1","name":"Area","__typename":"ProjectV2Field","dataType":"TEXT"})")},
      {json::parse(R"({"text":null,"field":{"id":"F1"}})"),
       json::parse(R"({"id":"F1","__typename":"ProjectV2Field","dataType":"TEXT"})")},
      {json::parse(R"({"name":"Todo","field":{"id":"F2","name":"Status","__typename":"X"}})"),
       json::parse(R"({"id":"F2","name":"Status","__typename":"ProjectV2SingleSelectField"})")},
      {json::parse(R"({"text":"x","field":{"id":"","name":"Area"}})"), nullptr},
      {json::parse(R"({"text":"x","field":{"id":5}})"), nullptr},
      {json::parse(R"({"text":"x"})"), nullptr},
      {json::parse(R"({"date":"2024-01-01","field":{"id":"F3"}})"), nullptr},
  };
  for (const auto& [value, expected] : cases) {
    const auto inferred = infer_board_field(value);
    EXPECT_EQ(inferred.value_or(nullptr), expected) << value.dump();
  }
}

}  // namespace
}  // namespace veltrax::github
