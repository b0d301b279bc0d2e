/*
 * Checks how GitHub's JSON answers become a value, an absent value or a source error, with the
 * exact error text pinned. JSON literals go straight into the readers and the page-cursor checks,
 * so no request is involved. The tests mostly turn on one distinction: a null or missing member
 * may mean "nothing there", while a member of the wrong type is a malformed answer. Failures pass
 * through one helper that joins the error's kind and message into a string. Changing the wording
 * of a message therefore breaks these tests even when the logic stays the same.
 */
#include "veltrax-github-projects/fields.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace veltrax::github {
namespace {

using nlohmann::json;

// Folds a result into one string, so a single comparison covers both the error's kind and its
// text. A success gives "(passed)" before error() is touched, because calling error() on an
// expected that holds a value is undefined. An error without a message yields just its word, a
// colon and a space.
template <class T>
std::string field_failure(const std::expected<T, api::SourceError>& result) {
  if (result) return "(passed)";
  return std::string(result.error().word()) + ": " + result.error().message.value_or("");
}

TEST(AnswerFields, StringBoolAndTimestampReadersRefuseByName) {
  const json node = json::parse(R"({"title":null,"url":3,"blank":" \u2003\t","ok":"x",
      "flag":"true","at":"2024-03-01T10:00:00+02:00","bad":"yesterday"})");
  EXPECT_EQ(field_failure(required_string_field(node, "title")),
            "malformed: GitHub response is missing string field title");
  // Null and absent give the same answer here, an empty optional. A value of another type, like
  // the number in url, is an error instead.
  EXPECT_EQ(optional_string_field(node, "title").value(), std::nullopt);
  EXPECT_EQ(optional_string_field(node, "absent").value(), std::nullopt);
  EXPECT_EQ(field_failure(optional_string_field(node, "url")),
            "malformed: GitHub response field url is not a string or null");
  EXPECT_EQ(field_failure(required_nonblank_string_field(node, "blank")),
            "malformed: GitHub response has blank string field blank");
  EXPECT_EQ(required_nonblank_string_field(node, "ok").value(), "x");
  // The text "true" is not converted: a string where a boolean belongs is reported as a missing
  // boolean.
  EXPECT_EQ(field_failure(required_bool_field(node, "flag")),
            "malformed: GitHub response is missing boolean field flag");
  // The offset is applied, not dropped: 10:00 at +02:00 comes out as 08:00 UTC.
  EXPECT_EQ(platform::format_rfc3339(optional_timestamp_field(node, "at").value().value()),
            "2024-03-01T08:00:00Z");
  EXPECT_EQ(field_failure(optional_timestamp_field(node, "bad")),
            "malformed: GitHub response field bad is not a timestamp: input contains invalid "
            "characters");
  // The type is judged before any parsing, so the number 3 gets the string-or-null message and not
  // the timestamp one.
  EXPECT_EQ(field_failure(optional_timestamp_field(node, "url")),
            "malformed: GitHub response field url is not a string or null");
  // A non-object answer has no member at all.
  EXPECT_EQ(field_failure(required_string_field(json::array(), "id")),
            "malformed: GitHub response is missing string field id");
}

TEST(AnswerFields, UnsignedIntegersAreWholeNonNegativeNumbersOnly) {
  // Each text puts the same value in both places, so one flag serves both readers.
  // 18446744073709551615 is the largest unsigned 64-bit value and must survive intact. 3.0 is
  // refused although it is whole, because the parser stores it as a floating-point number.
  const std::pair<const char*, bool> cases[] = {
      {R"({"number":0,"subIssuesSummary":{"total":0}})", true},
      {R"({"number":18446744073709551615,"subIssuesSummary":{"total":7}})", true},
      {R"({"number":3.0,"subIssuesSummary":{"total":3.0}})", false},
      {R"({"number":"3","subIssuesSummary":{"total":"3"}})", false},
      {R"({"number":-1,"subIssuesSummary":{"total":-1}})", false},
      {R"({"number":null,"subIssuesSummary":{"total":null}})", false},
  };
  for (const auto& [text, good] : cases) {
    SCOPED_TRACE(text);
    const json issue = json::parse(text);
    EXPECT_EQ(issue_number(issue).has_value(), good);
    EXPECT_EQ(sub_issue_total(issue).has_value(), good);
    if (!good) {
      EXPECT_EQ(field_failure(issue_number(issue)),
                "malformed: GitHub issue number is missing or is not an unsigned integer");
      EXPECT_EQ(field_failure(sub_issue_total(issue)),
                "malformed: GitHub issue subIssuesSummary.total is not an unsigned integer");
    }
  }
  // A C++ int is stored in json as a signed number, while parsed digits are stored as unsigned.
  // The reader has to accept a non-negative value in either form.
  EXPECT_EQ(issue_number(json{{"number", 12}}).value(), 12u);
  // A missing summary object has its own message, separate from a summary whose total has the
  // wrong type.
  EXPECT_EQ(field_failure(sub_issue_total(json::object())),
            "malformed: GitHub issue is missing subIssuesSummary");
}

// Runs each connection through two readers that differ in strictness. read_page_info wants the
// next cursor, so it validates endCursor once hasNextPage is true. require_complete_connection
// refuses on hasNextPage alone, which is why the empty, null and usable cursors share one message
// there. It also tells an absent pageInfo from one that is null or an array, while read_page_info
// treats all three alike.
TEST(AnswerFields, PageInfoAndCompleteConnections) {
  struct Case {
    const char* connection;
    const char* page_info;  // read_page_info
    const char* complete;   // require_complete_connection with "board fields"
  };
  const Case cases[] = {
      {R"({})", "malformed: GitHub connection is missing pageInfo",
       "malformed: GitHub board fields has no pageInfo"},
      {R"({"pageInfo":null})", "malformed: GitHub connection is missing pageInfo",
       "malformed: GitHub response is missing boolean field hasNextPage"},
      {R"({"pageInfo":[]})", "malformed: GitHub connection is missing pageInfo",
       "malformed: GitHub response is missing boolean field hasNextPage"},
      {R"({"pageInfo":{"hasNextPage":false}})", "none", "(passed)"},
      {R"({"pageInfo":{"hasNextPage":true,"endCursor":""}})",
       "malformed: GitHub pagination cursor is empty or did not advance",
       "malformed: GitHub board fields exceeds the supported nested connection size of 50"},
      {R"({"pageInfo":{"hasNextPage":true,"endCursor":null}})",
       "malformed: GitHub response is missing string field endCursor",
       "malformed: GitHub board fields exceeds the supported nested connection size of 50"},
      {R"({"pageInfo":{"hasNextPage":true,"endCursor":"Y3Vy"}})", "Y3Vy",
       "malformed: GitHub board fields exceeds the supported nested connection size of 50"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connection);
    const json connection = json::parse(c.connection);
    const auto next = read_page_info(connection);
    // "none" marks a successful read with no further page, keeping the last page distinct from a
    // failure.
    EXPECT_EQ(next ? next->value_or("none") : field_failure(next), c.page_info);
    EXPECT_EQ(field_failure(require_complete_connection(connection, "board fields")), c.complete);
  }
}

TEST(CursorWalk, RefusesRepeatsEmptyCursorsAndThePageAfterTheThousandth) {
  CursorWalk walk("reading the board");
  // No cursor stands for the first page, and it counts towards the page limit.
  ASSERT_TRUE(walk.admit(std::nullopt));
  ASSERT_TRUE(walk.admit("A"));
  ASSERT_TRUE(walk.admit("B"));
  // check_cursor_advanced alone lets A through after B.
  EXPECT_TRUE(check_cursor_advanced("B", "A"));
  // A was admitted two steps earlier, not just before, so the walk has to remember all the cursors
  // it has admitted to catch a loop of A, B, A.
  EXPECT_EQ(field_failure(walk.admit("A")),
            "malformed: GitHub pagination cursor is empty or did not advance");
  EXPECT_EQ(field_failure(walk.admit("")),
            "malformed: GitHub pagination cursor is empty or did not advance");

  CursorWalk long_walk("searching the board");
  ASSERT_TRUE(long_walk.admit(std::nullopt));
  // The first page used no cursor, so cursors c2 to c1000 add 999 pages and bring the total to
  // exactly 1000. They are all different, which leaves the page count as the only reason to refuse
  // c1001.
  for (int page = 2; page <= 1000; ++page) {
    ASSERT_TRUE(long_walk.admit("c" + std::to_string(page))) << page;
  }
  EXPECT_EQ(field_failure(long_walk.admit("c1001")),
            "malformed: GitHub answered more than 1000 pages while searching the board");
}

// The previous cursor comes first, the new one second. An empty new cursor fails even when there
// is no previous one, and the comparison is case-sensitive, so "A" counts as an advance on "a".
TEST(CursorWalk, CheckCursorAdvancedComparesWithThePreviousCursor) {
  EXPECT_TRUE(check_cursor_advanced(std::nullopt, "a"));
  EXPECT_FALSE(check_cursor_advanced(std::nullopt, ""));
  EXPECT_FALSE(check_cursor_advanced("a", "a"));
  EXPECT_TRUE(check_cursor_advanced("a", "A"));
}

TEST(AnswerFields, TextFieldValueMatchesTheFieldNameExactly) {
  // Two entries named "Area" show that the first match wins, and the entry without a field is
  // passed over. The number under "Odd" is an error only when "Odd" is asked for: the search for
  // "Missing" goes past it and still ends in an empty optional.
  const json nodes = json::parse(R"([
      {"field":{"name":"area"},"text":"lower"},
      {"text":"no field"},
      {"field":{"name":"Area"},"text":"first"},
      {"field":{"name":"Area"},"text":"second"},
      {"field":{"name":"Empty"},"text":null},
      {"field":{"name":"Odd"},"text":5}])");
  EXPECT_EQ(text_field_value(nodes, "Area").value(), "first");
  EXPECT_EQ(text_field_value(nodes, "area").value(), "lower");
  EXPECT_EQ(text_field_value(nodes, "Empty").value(), std::nullopt);
  EXPECT_EQ(text_field_value(nodes, "Missing").value(), std::nullopt);
  EXPECT_EQ(field_failure(text_field_value(nodes, "Odd")),
            "malformed: GitHub response field text is not a string or null");
}

TEST(AnswerFields, LabelsAndBlockedBy) {
  const json content = json::parse(R"({"labels":{"nodes":[{"id":"L1","name":"bug","color":null},
      {"id":"L2","name":"ui","color":"ff0000"}]}})");
  const auto labels = read_content_labels(content).value();
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_EQ(labels[0], (api::Label{"L1", "bug", std::nullopt}));
  EXPECT_EQ(labels[1].color, "ff0000");
  // Null labels read as an empty list, but nodes of the wrong type fail, and so does the whole
  // read when one label is bad. No label is dropped silently.
  EXPECT_TRUE(read_content_labels(json::parse(R"({"labels":null})")).value().empty());
  EXPECT_EQ(field_failure(read_content_labels(json::parse(R"({"labels":{"nodes":{}}})"))),
            "malformed: GitHub content labels.nodes is not an array");
  EXPECT_EQ(field_failure(
                read_content_labels(json::parse(R"({"labels":{"nodes":[{"id":"L","name":1}]}})"))),
            "malformed: GitHub response is missing string field name");

  EXPECT_EQ(read_blocked_by(json::object()).value(), std::nullopt);
  // One blocker is listed, yet hasNextPage says there are more. The reader answers with an empty
  // optional, as it does for an absent blockedBy, so a caller cannot mistake a partial list for
  // the full one.
  const json more = json::parse(
      R"({"blockedBy":{"nodes":[{"id":"I_1"}],"pageInfo":{"hasNextPage":true,"endCursor":"c"}}})");
  EXPECT_EQ(read_blocked_by(more).value(), std::nullopt);
  const json whole = json::parse(
      R"({"blockedBy":{"nodes":[{"id":"I_1"},{"id":"I_2"}],"pageInfo":{"hasNextPage":false}}})");
  EXPECT_EQ(read_blocked_by(whole).value().value(),
            (std::vector<json>{json{{"id", "I_1"}}, json{{"id", "I_2"}}}));
  EXPECT_EQ(field_failure(read_blocked_by(
                json::parse(R"({"blockedBy":{"nodes":null,"pageInfo":{"hasNextPage":false}}})"))),
            "malformed: GitHub blocked-by issues.nodes is not an array");
}

TEST(AnswerFields, CommentNodesAndTheirConnection) {
  const json issue = json::parse(R"({"comments":{"nodes":[
      {"id":"C1","author":null,"createdAt":"2024-01-01T00:00:00Z","updatedAt":null,"body":"hi",
       "url":"https://github.com/c1"},
      {"id":"C2","author":{"login":"ann"},"body":"yo"}],
      "pageInfo":{"hasNextPage":true,"endCursor":"next"}}})");
  // The last argument is the cursor that fetched this page. With none, endCursor "next" is a step
  // forward; passing "next" itself makes the same answer a cursor that did not advance.
  const auto page = read_comments_connection(issue, "#4", std::nullopt).value();
  ASSERT_EQ(page.comments.size(), 2u);
  // A null author is allowed and stays empty, whereas an author whose login is a number fails the
  // comment.
  EXPECT_EQ(page.comments[0].author, std::nullopt);
  EXPECT_TRUE(page.comments[0].created_at);
  EXPECT_EQ(page.comments[0].url, "https://github.com/c1");
  EXPECT_EQ(page.comments[1].author, "ann");
  EXPECT_EQ(page.next, "next");
  EXPECT_EQ(field_failure(read_comments_connection(issue, "#4", "next")),
            "malformed: GitHub pagination cursor is empty or did not advance");
  EXPECT_EQ(field_failure(read_comments_connection(json::object(), "#4", std::nullopt)),
            "malformed: GitHub issue #4 answered with no comments connection");
  EXPECT_EQ(
      field_failure(read_comment_node(json::parse(R"({"id":"C","author":{"login":7},"body":""})"))),
      "malformed: GitHub response field login is not a string or null");
  EXPECT_EQ(field_failure(read_comment_node(json::parse(R"({"id":"C","body":null})"))),
            "malformed: GitHub response is missing string field body");
}

TEST(PageCursor, DecodesAnOptionalPlusAndDigitsOnly) {
  EXPECT_EQ(decode_page_cursor(std::nullopt).value(), 0u);
  EXPECT_EQ(decode_page_cursor("+7").value(), 7u);
  EXPECT_EQ(decode_page_cursor("007").value(), 7u);
  // The largest unsigned 64-bit value decodes exactly. One more, 18446744073709551616 in the list
  // below, is refused instead of wrapping round to 0.
  EXPECT_EQ(decode_page_cursor("18446744073709551615").value(), 18446744073709551615u);
  for (const char* bad : {"", "+", "-", "-1", " 7", "7 ", "++7", "0x7", "18446744073709551616"}) {
    EXPECT_EQ(field_failure(decode_page_cursor(std::string(bad))), "config: page cursor is invalid")
        << bad;
  }
}

TEST(AnswerFields, UnresolvedNodesAndBlankBoardIds) {
  const std::string text = "Could not resolve to a node with the global id of 'X'";
  // Both the error kind and the text must match: the same sentence under "malformed" does not
  // count, nor does a lowercase fragment of it under "refused".
  EXPECT_TRUE(is_unresolved_node_error(api::SourceError::refused(text)));
  EXPECT_FALSE(is_unresolved_node_error(api::SourceError::malformed(text)));
  EXPECT_FALSE(is_unresolved_node_error(api::SourceError::refused("could not resolve")));

  EXPECT_EQ(field_failure(require_node_id("")),
            "malformed: GitHub named a board with a blank node id");
  EXPECT_EQ(field_failure(require_node_id(" \t ")),
            "malformed: GitHub named a board with a blank node id");
  // Whitespace is only tested for, not trimmed: an id with spaces around it comes back unchanged.
  EXPECT_EQ(require_node_id(" PVT_1 ").value(), " PVT_1 ");
}

}  // namespace
}  // namespace veltrax::github
