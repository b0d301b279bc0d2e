#include "veltrax-github-projects/expected.hpp"

#include <gtest/gtest.h>

#include "veltrax-github-projects/operations.hpp"

namespace veltrax::github {
namespace {

using nlohmann::json;

TEST(ExpectedWrites, NamesThePartEachDocumentWrites) {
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
  EXPECT_EQ(write_part_name(UPDATE_ISSUE + " "), "talking to GitHub");
}

TEST(ExpectedWrites, ClassifiesWhatARequestCameTo) {
  using Outcome = api::RequestOutcome;
  const auto outcome = [](api::SourceError error) {
    return request_outcome_of(std::unexpected(std::move(error)));
  };
  EXPECT_EQ(request_outcome_of(json::object()), Outcome{Outcome::Landed{}});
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
  EXPECT_EQ(whole_issue_variables(json{{"input", {{"id", "I_1"}}}, {"first", 5}}),
            json::parse(R"({"input":{"id":"I_1"},"first":100,"nestedFirst":50,"boardItems":3,
                            "duplicates":true})"));
  EXPECT_EQ(whole_issue_variables(json::array({1})), json::array({1}));
  EXPECT_EQ(expected_mutation_documents(UPDATE_ISSUE), &UPDATE_ISSUE_WHOLE);
  EXPECT_EQ(expected_mutation_documents(WRITE_FIELDS), nullptr);
}

TEST(ExpectedWrites, ConnectionIsCompleteOnlyForAFalseNextPage) {
  const json value = json::parse(R"({"a":{"pageInfo":{"hasNextPage":false}},
      "b":{"pageInfo":{"hasNextPage":0}},"c":{"pageInfo":{"hasNextPage":null}},
      "d":{"pageInfo":{"hasNextPage":true}},"e":{}})");
  EXPECT_TRUE(connection_complete_at(value, "/a"));
  for (const char* pointer : {"/b", "/c", "/d", "/e", "/f"}) {
    EXPECT_FALSE(connection_complete_at(value, pointer)) << pointer;
  }
}

struct FieldsCase {
  const char* name;
  const std::string* document;
  json variables;
  json answer;
  const char* node_pointer;  // into the answer; null for no node
  json fields;
};

TEST(ExpectedWrites, ReadsTheFieldsAWriteSetFromItsAnswer) {
  const json membership_values = json::parse(R"({"nodes":[
      {"name":"Todo","field":{"id":"F_S","name":"Status"}},
      {"text":"core","field":{"id":"F_T"}}]})");
  const json written_item = {
      {"id", "PVTI_1"},
      {"content",
       {{"id", "I_1"},
        {"projectItems",
         {{"nodes", json::array({{{"id", "PVTI_0"}, {"fieldValues", {{"nodes", json::array()}}}},
                                 {{"id", "PVTI_1"}, {"fieldValues", membership_values}}})}}}}}};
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
    const WrittenPart part = write_part_fields(*c.document, c.variables, c.answer);
    EXPECT_EQ(part.fields, c.fields) << c.name;
    if (c.node_pointer == nullptr) {
      EXPECT_EQ(part.node, nullptr) << c.name;
    } else {
      EXPECT_EQ(part.node, &c.answer.at(json::json_pointer(c.node_pointer))) << c.name;
    }
  }
}

api::SentRequest report_of_part(const char* part) {
  api::SentRequest report;
  report.part = part;
  return report;
}

TEST(ExpectedWrites, PrimedStateAnswersFromItsOwnMembers) {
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
  EXPECT_FALSE(state.is_collecting());
  EXPECT_TRUE(state.take_collected().empty());

  state.set_primed_values("I_1", {true, {{"IC_1", "body"}}});
  state.set_primed_values("I_2", {false, {}});
  using State = PrimedFieldValue::State;
  EXPECT_EQ(state.primed_field_value("I_1", "IC_1"), (PrimedFieldValue{State::held, "body"}));
  EXPECT_EQ(state.primed_field_value("I_1", "IC_2").state, State::not_held);
  EXPECT_EQ(state.primed_field_value("I_2", "IC_1").state, State::not_primed);
  EXPECT_EQ(state.primed_field_value("I_3", "IC_1").state, State::not_primed);
  EXPECT_TRUE(state.is_primed_or_forgotten("I_2"));
  EXPECT_FALSE(state.is_primed_or_forgotten("I_3"));
  state.forget_primed("I_1");
  EXPECT_EQ(state.primed_field_value("I_1", "IC_1").state, State::not_primed);
  EXPECT_TRUE(state.is_primed_or_forgotten("I_1"));
  state.clear_forgotten();
  EXPECT_FALSE(state.is_primed_or_forgotten("I_1"));
}

}  // namespace
}  // namespace veltrax::github
