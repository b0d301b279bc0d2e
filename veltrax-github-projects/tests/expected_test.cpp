/*
 * Checks the bookkeeping around GitHub requests: which part of an item a document writes, what a
 * request came to, and which fields its answer shows as set. While a collection is open on the
 * source, send_checked_request swaps a plain mutation for its whole form where one exists and adds
 * a report for each request, until take_collected hands the reports out and closes the collection.
 * Whole answers also fill the remembered comments. The first tests call these pieces on literal
 * JSON, and the later ones run them together against a fake GitHub server.
 */
#include "veltrax-github-projects/expected.hpp"

#include <gtest/gtest.h>

#include "tests/support/fake_github.hpp"
#include "veltrax-github-projects/operations.hpp"
#include "veltrax-github-projects/source.hpp"
#include "veltrax-github-projects/tests/test_source.hpp"

namespace veltrax::github {
namespace {

using nlohmann::json;

TEST(ExpectedWrites, NamesThePartEachDocumentWrites) {
  // The rows point at the document constants themselves. Plain and whole forms of a mutation share
  // one part name, and a create or a read is named by what it does.
  const std::pair<const std::string*, const char*> cases[] = {
      {&UPDATE_ISSUE, "issue"},
      {&UPDATE_ISSUE_WHOLE, "issue"},
      {&ADD_SUB_ISSUE, "project"},
      {&REMOVE_SUB_ISSUE, "project"},
      {&ADD_BLOCKED_BY, "dependencies"},
      {&REMOVE_BLOCKED_BY, "dependencies"},
      {&UPDATE_DRAFT, "draft"},
      {&ADD_COMMENT, "comment"},
      {&EDIT_COMMENT_WHOLE, "comment"},
      {&DELETE_COMMENT, "comment"},
      {&WRITE_FIELDS, "fields"},
      {&CLEAR_FIELD_WHOLE, "fields"},
      {&CREATE_ISSUE, "creating an issue"},
      {&READ_ISSUE, "reading one issue"},
  };
  for (const auto& [document, part] : cases) EXPECT_EQ(write_part_name(*document), part) << part;
  // Documents are recognised by their exact text, so a single added space makes this one unknown.
  // It then gets the general name instead of an error.
  EXPECT_EQ(write_part_name(UPDATE_ISSUE + " "), "talking to GitHub");
}

TEST(ExpectedWrites, ClassifiesWhatARequestCameTo) {
  using Outcome = api::RequestOutcome;
  // Wraps the error as a failed result, the form in which a request's outcome is judged.
  const auto outcome = [](api::SourceError error) {
    return request_outcome_of(std::unexpected(std::move(error)));
  };
  EXPECT_EQ(request_outcome_of(json::object()), Outcome{Outcome::Landed{}});
  // Unavailable errors are split by their wording: if the request failed or the response could not
  // be read, the write may still have landed, so the outcome is Unknown, whereas HTTP 502 is an
  // answer and counts as Rejected. The flag on Rejected marks a stale id. It is set for a refusal
  // that speaks of an unresolved node or a missing select option, in any letter case, but not when
  // the same words come with an auth error.
  const struct {
    api::SourceError error;
    Outcome expected;
  } cases[] = {
      {api::SourceError::unavailable("GitHub GraphQL request failed: timed out"),
       {Outcome::Unknown{
           api::SourceError::unavailable("GitHub GraphQL request failed: timed out")}}},
      {api::SourceError::unavailable("GitHub GraphQL response could not be read: reset"),
       {Outcome::Unknown{
           api::SourceError::unavailable("GitHub GraphQL response could not be read: reset")}}},
      {api::SourceError::unavailable("GitHub GraphQL returned HTTP 502 Bad Gateway"),
       {Outcome::Rejected{
           api::SourceError::unavailable("GitHub GraphQL returned HTTP 502 Bad Gateway"), false}}},
      {api::SourceError::refused("Could Not Resolve To A Node with the global id of 'X'"),
       {Outcome::Rejected{
           api::SourceError::refused("Could Not Resolve To A Node with the global id of 'X'"),
           true}}},
      {api::SourceError::refused("The single select option Id does not exist"),
       {Outcome::Rejected{api::SourceError::refused("The single select option Id does not exist"),
                          true}}},
      {api::SourceError::auth("Could not resolve to a node"),
       {Outcome::Rejected{api::SourceError::auth("Could not resolve to a node"), false}}},
      {api::SourceError::refused("title is too long"),
       {Outcome::Rejected{api::SourceError::refused("title is too long"), false}}},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.error), c.expected) << *c.error.message;
}

TEST(ExpectedWrites, WholeIssueVariablesOverwriteAnObjectOnly) {
  // The caller's page size of 5 is overwritten with 100 and the other paging variables are added,
  // while the input is left alone. Variables that are not an object come back unchanged.
  EXPECT_EQ(whole_issue_variables(json{{"input", {{"id", "I_1"}}}, {"first", 5}}),
            json::parse(R"({"input":{"id":"I_1"},"first":100,"nestedFirst":50,"boardItems":3,
                            "duplicates":true})"));
  EXPECT_EQ(whole_issue_variables(json::array({1})), json::array({1}));
  EXPECT_EQ(expected_mutation_documents(UPDATE_ISSUE), &UPDATE_ISSUE_WHOLE);
  // Null says that this document has no whole form to send in its place.
  EXPECT_EQ(expected_mutation_documents(WRITE_FIELDS), nullptr);
}

TEST(ExpectedWrites, ConnectionIsCompleteOnlyForAFalseNextPage) {
  // Only the boolean false counts as the end of a connection. The number 0, null, a missing
  // pageInfo and a missing connection all count as incomplete, so an unclear answer is never taken
  // for the full list.
  const json value = json::parse(R"({"a":{"pageInfo":{"hasNextPage":false}},
      "b":{"pageInfo":{"hasNextPage":0}},"c":{"pageInfo":{"hasNextPage":null}},
      "d":{"pageInfo":{"hasNextPage":true}},"e":{}})");
  EXPECT_TRUE(connection_complete_at(value, "/a"));
  for (const char* pointer : {"/b", "/c", "/d", "/e", "/f"}) {
    EXPECT_FALSE(connection_complete_at(value, pointer)) << pointer;
  }
}

// The document and variables are what was sent and the answer is what came back. The last two
// members are the expected result: where the issue node sits in the answer, and the fields a
// report should carry.
struct FieldsCase {
  const char* name;
  const std::string* document;
  json variables;
  json answer;
  const char* node_pointer;  // into the answer; null for no node
  json fields;
};

TEST(ExpectedWrites, ReadsTheFieldsAWriteSetFromItsAnswer) {
  // The first value has a field name and is reported as Status. The second has only an id, so F_T
  // stands in for the name.
  const json membership_values = json::parse(R"({"nodes":[
      {"name":"Todo","field":{"id":"F_S","name":"Status"}},
      {"text":"core","field":{"id":"F_T"}}]})");
  // The values hang on the issue's list of board items, not on the written item itself, so they
  // are found by matching the item's id. PVTI_0 comes first with no values, so taking the first
  // entry instead would lose them.
  const json written_item = {
      {"id", "PVTI_1"},
      {"content",
       {{"id", "I_1"},
        {"projectItems",
         {{"nodes", json::array({{{"id", "PVTI_0"}, {"fieldValues", {{"nodes", json::array()}}}},
                                 {{"id", "PVTI_1"}, {"fieldValues", membership_values}}})}}}}}};
  // For an issue update the input decides which fields are reported and the answer supplies the
  // values: body was sent as "b" but is reported as "B". The id and the unknown x are left out,
  // and stateInput is reported as state. What was sent but is not shown becomes null, as with the
  // title in the plain update. A deleted comment takes its id from the variables, since the answer
  // has none.
  const FieldsCase cases[] = {
      {"issue update", &UPDATE_ISSUE_WHOLE,
       json::parse(R"({"input":{"id":"I_1","body":"b","stateInput":{"value":"OPEN"},"x":1}})"),
       json::parse(
           R"({"updateIssue":{"issue":{"id":"I_1","title":"t","body":"B","state":"OPEN"}}})"),
       "/updateIssue/issue", json::parse(R"({"body":"B","state":"OPEN"})")},
      {"plain issue update", &UPDATE_ISSUE, json::parse(R"({"input":{"id":"I_1","title":"t"}})"),
       json::parse(R"({"updateIssue":{"issue":{"id":"I_1"}}})"), "/updateIssue/issue",
       json::parse(R"({"title":null})")},
      {"issue update without issue", &UPDATE_ISSUE,
       json::parse(R"({"input":{"id":"I_1","title":"t"}})"), json::parse(R"({"updateIssue":{}})"),
       nullptr, json::parse(R"({"title":null})")},
      {"comment added", &ADD_COMMENT_WHOLE, json::parse(R"({"input":{"subjectId":"I_1"}})"),
       json::parse(R"({"addComment":{"subject":{"id":"I_1"},
           "commentEdge":{"node":{"id":"IC_1","body":"hi"}}}})"),
       "/addComment/subject", json::parse(R"({"comment":{"id":"IC_1","url":null,"body":"hi"}})")},
      {"comment edited", &EDIT_COMMENT_WHOLE, json::parse(R"({"input":{"id":"IC_1"}})"),
       json::parse(R"({"updateIssueComment":{"issueComment":{"id":"IC_1","url":"u","body":"b",
           "issue":{"id":"I_1"}}}})"),
       "/updateIssueComment/issueComment/issue",
       json::parse(R"({"comment":{"id":"IC_1","url":"u","body":"b"}})")},
      {"plain comment edit", &EDIT_COMMENT, json::parse(R"({"input":{"id":"IC_1"}})"),
       json::parse(R"({"updateIssueComment":{"issueComment":{"id":"IC_1","issue":{"id":"I"}}}})"),
       nullptr, json::parse(R"({"comment":{"id":"IC_1","url":null,"body":null}})")},
      {"comment edit without comment", &EDIT_COMMENT_WHOLE,
       json::parse(R"({"input":{"id":"IC_1"}})"), json::parse(R"({"updateIssueComment":{}})"),
       nullptr, json::object()},
      {"comment deleted", &DELETE_COMMENT, json::parse(R"({"input":{"id":"IC_7"}})"),
       json::parse(R"({"deleteIssueComment":{}})"), nullptr,
       json::parse(R"({"comment":{"deleted":"IC_7"}})")},
      {"select written", &WRITE_FIELD_WHOLE, json::parse(R"({"input":{"fieldId":"F_S"}})"),
       json{{"updateProjectV2ItemFieldValue", {{"projectV2Item", written_item}}}},
       "/updateProjectV2ItemFieldValue/projectV2Item/content", json::parse(R"({"Status":"Todo"})")},
      {"text cleared", &CLEAR_FIELD_WHOLE, json::parse(R"({"input":{"fieldId":"F_T"}})"),
       json{{"clearProjectV2ItemFieldValue", {{"projectV2Item", written_item}}}},
       "/clearProjectV2ItemFieldValue/projectV2Item/content", json::parse(R"({"F_T":"core"})")},
      {"field not shown", &WRITE_FIELD_WHOLE, json::parse(R"({"input":{"fieldId":"F_X"}})"),
       json{{"updateProjectV2ItemFieldValue", {{"projectV2Item", written_item}}}},
       "/updateProjectV2ItemFieldValue/projectV2Item/content", json::parse(R"({"F_X":null})")},
      {"plain field write", &WRITE_FIELD, json::parse(R"({"input":{"fieldId":"F_S"}})"),
       json::parse(R"({"updateProjectV2ItemFieldValue":{"projectV2Item":{"id":"PVTI_1"}}})"),
       nullptr, json::parse(R"({"F_S":null})")},
      {"fields together", &WRITE_FIELDS,
       json::parse(R"({"input":{"fieldId":"F_1"},"third":{"fieldId":"F_3"},"fourth":{},
                       "clear":{"fieldId":"F_9"}})"),
       json::object(), nullptr, json::parse(R"({"F_1":null,"F_3":null})")},
      {"another document", &ADD_SUB_ISSUE, json::parse(R"({"input":{"issueId":"I_1"}})"),
       json::parse(R"({"addSubIssue":{"issue":{"id":"I_1"}}})"), nullptr, json::object()},
  };
  for (const FieldsCase& c : cases) {
    // With WRITE_FIELDS the report takes field ids from the variables: F_1 and F_3 appear with
    // null, while the empty fourth member and the cleared F_9 do not appear.
    const WrittenPart part = write_part_fields(*c.document, c.variables, c.answer);
    EXPECT_EQ(part.fields, c.fields) << c.name;
    if (c.node_pointer == nullptr) {
      EXPECT_EQ(part.node, nullptr) << c.name;
    } else {
      // Addresses are compared here, not contents: the node must point into the answer itself, so
      // the answer has to outlive the part made from it.
      EXPECT_EQ(part.node, &c.answer.at(json::json_pointer(c.node_pointer))) << c.name;
    }
  }
}

// The part name alone is enough to tell the reports apart in the test below.
api::SentRequest report_of_part(const char* part) {
  api::SentRequest report;
  report.part = part;
  return report;
}

TEST(ExpectedWrites, PrimedStateAnswersFromItsOwnMembers) {
  // A report made while no collection is open is dropped. Opening a collection a second time
  // throws away what the first had gathered, so "stale" is gone and only "one" and "two" are
  // handed out, in that order.
  PrimedState state;
  EXPECT_FALSE(state.is_collecting());
  state.collect_request(report_of_part("dropped"));
  EXPECT_TRUE(state.take_collected().empty());
  state.begin_collecting();
  state.collect_request(report_of_part("stale"));
  state.begin_collecting();
  state.collect_request(report_of_part("one"));
  state.collect_request(report_of_part("two"));
  const auto taken = state.take_collected();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].part, "one");
  EXPECT_EQ(taken[1].part, "two");
  // Taking the reports also ends the collection, so a second take finds nothing.
  EXPECT_FALSE(state.is_collecting());
  EXPECT_TRUE(state.take_collected().empty());

  // The leading flag says whether the issue counts as primed. For I_1 an unknown comment is
  // therefore known to be absent, not_held, while for I_2 nothing can be said and the answer is
  // not_primed, the same as for I_3, which was never set. I_2 still differs from I_3 in having an
  // entry.
  state.set_primed_values("I_1", {true, {{"IC_1", "body"}}});
  state.set_primed_values("I_2", {false, {}});
  using State = PrimedFieldValue::State;
  EXPECT_EQ(state.primed_field_value("I_1", "IC_1"), (PrimedFieldValue{State::held, "body"}));
  EXPECT_EQ(state.primed_field_value("I_1", "IC_2").state, State::not_held);
  EXPECT_EQ(state.primed_field_value("I_2", "IC_1").state, State::not_primed);
  EXPECT_EQ(state.primed_field_value("I_3", "IC_1").state, State::not_primed);
  EXPECT_TRUE(state.is_primed_or_forgotten("I_2"));
  EXPECT_FALSE(state.is_primed_or_forgotten("I_3"));
  // Forgetting removes the values but leaves a mark, so the issue can still be told from one that
  // was never primed. Clearing the marks removes that last trace.
  state.forget_primed("I_1");
  EXPECT_EQ(state.primed_field_value("I_1", "IC_1").state, State::not_primed);
  EXPECT_TRUE(state.is_primed_or_forgotten("I_1"));
  state.clear_forgotten();
  EXPECT_FALSE(state.is_primed_or_forgotten("I_1"));
}

TEST(ExpectedWrites, TheEndOfACommandForgetsWhatWasDroppedOnly) {
  auto source = make_test_source();
  source->primed.set_primed_values("I_2", {true, {}});
  source->primed.forget_primed("I_1");
  // An empty list is still a remembered list, so the check below asks whether one is there and not
  // whether it holds comments.
  source->primed.set_issue_comments("I_3", std::vector<RememberedComment>{});
  // Only the marks of forgotten issues go at the end of a command. Primed values and remembered
  // comments stay for the next one.
  reset_for_next_command(*source);
  EXPECT_FALSE(source->primed.is_primed_or_forgotten("I_1"));
  EXPECT_TRUE(source->primed.is_primed_or_forgotten("I_2"));
  EXPECT_TRUE(source->primed.issue_comments("I_3"));
}

// Served a day after every update, so the answers' tokens are settled.
const std::vector<std::pair<std::string, std::string>> kServedLater = {
    {"Date", "Fri, 05 Jan 2024 00:00:00 GMT"}};
// The version token expected for the issue built below. The latest time in that issue, 2024-01-04,
// belongs to the other owner's board and does not appear here, so the token must come from our own
// board item.
constexpr const char* kWrittenToken =
    "gh2|2024-01-02T00:00:00Z|2024-01-03T00:00:00Z|2|0|github.com/acme/web";

// The body as GitHub stores it, with the origin marker in it. Reading the comment takes the marker
// out into its origin and leaves "Copied words" as the body; tests below compare both forms.
const std::string kCopiedBody = api::write_comment_origin_marker(
    {.task = "other:T-1", .id = "C_9", .author = "ann"}, "Copied words");

// The issue a whole-issue answer shows: on another owner's board 7 first,
// then on ours, with two comments, the second a copy.
json whole_issue(bool more_labels = false) {
  test::IssueShape shape;
  // Keeps the issue's comment count in step with the two comments that are put in at the end.
  shape.comments = 2;
  shape.more_labels = more_labels;
  json issue = test::with_memberships(
      test::issue_node(shape),
      {test::membership_node("PVTI_x", {.id = "PVT_9", .number = 7, .owner = "umbrella"}, {},
                             "2024-01-04T12:00:00Z"),
       test::membership_node("PVTI_1", {}, {})});
  test::CommentShape first;
  first.id = "IC_1";
  first.body = "First";
  test::CommentShape copied;
  copied.id = "IC_2";
  copied.body = kCopiedBody;
  issue["comments"] = test::comment_page({first, copied});
  return issue;
}

// Puts the issue where an updateIssue answer carries it.
json update_answer(json issue) {
  return {{"updateIssue", {{"issue", std::move(issue)}}}};
}

// The fake server must be declared before the source, as members are initialised in that order and
// the source needs the server's endpoint.
struct CollectFixture {
  std::unique_ptr<test::FakeGitHub> fake = test::FakeGitHub::start();
  std::unique_ptr<GitHubProjectsSource> source = make_test_source(fake->endpoint());

  // Asks for the plain document each time. Whether the whole form goes out instead depends on
  // whether the test has opened a collection on the source.
  std::expected<json, api::SourceError> update_title() {
    return send_checked_request(*source, UPDATE_ISSUE,
                                {{"input", {{"id", "I_1"}, {"title", "An issue"}}}});
  }
};

TEST(CollectedWrites, WithoutACollectionTheWriteGoesOutPlain) {
  CollectFixture f;
  f.fake->answer_data("UPDATE_ISSUE", {{"updateIssue", {{"issue", {{"id", "I_1"}}}}}});
  ASSERT_TRUE(f.update_title());
  EXPECT_EQ(f.fake->keys(), std::vector<std::string>{"UPDATE_ISSUE"});
  // With no collection open, the variables arrive exactly as given, without the paging values that
  // a whole answer needs.
  EXPECT_EQ(f.fake->graphql_requests()[0].variables,
            json::parse(R"({"input":{"id":"I_1","title":"An issue"}})"));
  EXPECT_TRUE(f.source->primed.take_collected().empty());
}

TEST(CollectedWrites, AWholeIssueAnswerPrimesTheTaskAndItsComments) {
  CollectFixture f;
  f.source->primed.begin_collecting();
  // The read finds no issue, but it still succeeds as a request. It is reported as well, marked as
  // no mutation and with no fields.
  f.fake->answer_data("READ_ISSUE", {{"node", nullptr}});
  f.fake->answer_data("UPDATE_ISSUE_WHOLE", update_answer(whole_issue()), kServedLater);
  ASSERT_TRUE(send_checked_request(
      *f.source, READ_ISSUE,
      {{"id", "I_1"}, {"first", 1}, {"nestedFirst", 50}, {"boardItems", 3}, {"duplicates", true}}));
  const auto answer = f.update_title();
  ASSERT_TRUE(answer) << answer.error().display();
  // The swap to the whole document stays hidden from the caller, who finds the issue at the same
  // place in the answer.
  EXPECT_EQ((*answer)["updateIssue"]["issue"]["title"], "An issue");
  EXPECT_EQ(f.fake->keys(), (std::vector<std::string>{"READ_ISSUE", "UPDATE_ISSUE_WHOLE"}));
  EXPECT_EQ(f.fake->graphql_requests()[1].variables,
            json::parse(R"({"input":{"id":"I_1","title":"An issue"},"first":100,
                            "nestedFirst":50,"boardItems":3,"duplicates":true})"));

  // Reports come in the order in which the requests were sent, so the read stands before the
  // write.
  const auto reports = f.source->primed.take_collected();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].part, "reading one issue");
  EXPECT_FALSE(reports[0].mutation);
  EXPECT_EQ(reports[0].fields, json::object());
  EXPECT_EQ(reports[1].part, "issue");
  EXPECT_TRUE(reports[1].mutation);
  EXPECT_EQ(reports[1].outcome, api::RequestOutcome{api::RequestOutcome::Landed{}});
  EXPECT_EQ(reports[1].fields, json::parse(R"({"title":"An issue"})"));
  // The write's report carries the full task with its comments only because the answer showed the
  // whole issue and its version was settled.
  const auto* primed = std::get_if<api::PrimedContext>(&reports[1].answered);
  ASSERT_NE(primed, nullptr);
  EXPECT_EQ(primed->task.version, kWrittenToken);
  EXPECT_EQ(primed->task.status.name, "Open");
  ASSERT_EQ(primed->comments.size(), 2u);
  EXPECT_EQ(primed->comments[1].body, "Copied words");
  EXPECT_EQ(primed->assets, std::vector<api::Asset>{});

  // The memory keeps each comment whole and its body as GitHub stores it.
  const auto remembered = f.source->primed.issue_comments("I_1");
  ASSERT_TRUE(remembered);
  ASSERT_EQ(remembered->size(), 2u);
  EXPECT_EQ((*remembered)[1].comment.origin->task, "other:T-1");
  EXPECT_EQ((*remembered)[1].comment.body, "Copied words");
  EXPECT_EQ(
      f.source->primed.issue_comment_bodies("I_1"),
      (std::vector<std::pair<std::string, std::string>>{{"IC_1", "First"}, {"IC_2", kCopiedBody}}));
}

TEST(CollectedWrites, AnAnswerShowingPartOfTheIssueGivesItsVersionOnly) {
  // Each row leaves one connection unfinished: labels, comments, or the field values of the board
  // item. A task built from such an answer could lack entries without showing it, so the report
  // carries the version alone.
  const std::pair<const char*, json> cases[] = {
      {"more labels", whole_issue(true)},
      {"more comments",
       [] {
         json issue = whole_issue();
         issue["comments"]["pageInfo"] = test::page_info(true, "c2");
         return issue;
       }()},
      {"more field values",
       [] {
         json issue = whole_issue();
         // Index 1 is our own board's item; index 0 belongs to the other owner's board.
         issue["projectItems"]["nodes"][1]["fieldValues"]["pageInfo"]["hasNextPage"] = true;
         return issue;
       }()},
  };
  for (const auto& [name, issue] : cases) {
    CollectFixture f;
    f.source->primed.begin_collecting();
    f.fake->answer_data("UPDATE_ISSUE_WHOLE", update_answer(issue), kServedLater);
    ASSERT_TRUE(f.update_title()) << name;
    const auto reports = f.source->primed.take_collected();
    ASSERT_EQ(reports.size(), 1u) << name;
    EXPECT_EQ(reports[0].answered,
              (decltype(reports[0].answered){api::SentRequest::Version{kWrittenToken}}))
        << name;
  }

  // The same whole answer, but served only one minute after the latest time in the token,
  // 2024-01-03 at midnight. The token is not settled yet, so the report carries neither a task nor
  // a version.
  CollectFixture fresh;
  fresh.source->primed.begin_collecting();
  fresh.fake->answer_data("UPDATE_ISSUE_WHOLE", update_answer(whole_issue()),
                          {{"Date", "Wed, 03 Jan 2024 00:01:00 GMT"}});
  ASSERT_TRUE(fresh.update_title());
  EXPECT_TRUE(
      std::holds_alternative<std::monostate>(fresh.source->primed.take_collected()[0].answered));
}

TEST(CollectedWrites, AUnreadableCommentForgetsTheIssuesList) {
  CollectFixture f;
  f.source->primed.begin_collecting();
  json broken = whole_issue();
  // The second comment loses its body, which makes the comment list unreadable while the rest of
  // the issue stays intact.
  broken["comments"]["nodes"][1].erase("body");
  // Two answers under one key are served in turn, so the first update sees the whole issue and the
  // second the broken one.
  f.fake->answer_data("UPDATE_ISSUE_WHOLE", update_answer(whole_issue()), kServedLater);
  f.fake->answer_data("UPDATE_ISSUE_WHOLE", update_answer(broken), kServedLater);
  ASSERT_TRUE(f.update_title());
  ASSERT_TRUE(f.source->primed.issue_comments("I_1"));
  ASSERT_TRUE(f.update_title());
  // The write itself succeeded, but the list could not be read again. The earlier list is dropped,
  // as it may no longer match what GitHub holds.
  EXPECT_EQ(f.source->primed.issue_comments("I_1"), std::nullopt);
  const auto reports = f.source->primed.take_collected();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].answered,
            (decltype(reports[1].answered){api::SentRequest::Version{kWrittenToken}}));
}

TEST(CollectedWrites, ReportsWhatEachFailureCameTo) {
  CollectFixture f;
  f.source->primed.begin_collecting();
  // Both answers say that the node could not be resolved, but the second also speaks of a missing
  // scope. That makes it an auth error, so only the first is reported as stale.
  f.fake->answer("UPDATE_ISSUE_WHOLE",
                 test::graphql_errors_answer({"Could not resolve to a node with the global id"}));
  f.fake->answer("UPDATE_ISSUE_WHOLE",
                 test::graphql_errors_answer({"Could not resolve to a node; token lacks a scope"}));
  f.fake->answer_data("DELETE_COMMENT", {{"deleteIssueComment", {{"clientMutationId", nullptr}}}});
  const auto refused = f.update_title();
  ASSERT_FALSE(refused);
  ASSERT_FALSE(f.update_title());
  // Deleting a comment has no whole form, so it is sent under its own name even during a
  // collection, and its report has no task or version to carry.
  ASSERT_TRUE(send_checked_request(*f.source, DELETE_COMMENT, {{"input", {{"id", "IC_7"}}}}));
  const auto reports = f.source->primed.take_collected();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].outcome,
            (api::RequestOutcome{api::RequestOutcome::Rejected{refused.error(), true}}));
  const auto* auth = std::get_if<api::RequestOutcome::Rejected>(&reports[1].outcome.value);
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(auth->error.kind, api::SourceErrorKind::auth);
  EXPECT_FALSE(auth->stale);
  // A rejected write set nothing, so its report lists no fields.
  EXPECT_EQ(reports[0].fields, json::object());
  EXPECT_EQ(reports[2].part, "comment");
  EXPECT_EQ(reports[2].fields, json::parse(R"({"comment":{"deleted":"IC_7"}})"));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(reports[2].answered));

  // No answer at all: the write may have landed.
  auto unreachable = make_test_source("http://127.0.0.1:9/graphql");
  unreachable->primed.begin_collecting();
  const auto lost = send_checked_request(*unreachable, UPDATE_ISSUE, {{"input", {{"id", "I_1"}}}});
  ASSERT_FALSE(lost);
  const auto lost_reports = unreachable->primed.take_collected();
  ASSERT_EQ(lost_reports.size(), 1u);
  EXPECT_EQ(lost_reports[0].outcome,
            (api::RequestOutcome{api::RequestOutcome::Unknown{lost.error()}}));
}

}  // namespace
}  // namespace veltrax::github
