// The fake Linear's own lookups, which the source's tests and the
// benchmarks lean on: after creates, updates and deletes each answer finds
// what the items hold now, by id, identifier and origin text, and a new
// comment takes the first free id.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/fake_linear_items.hpp"

namespace veltrax::linear {
namespace {

using nlohmann::json;
using test::FakeLinearItems;
using test::LinearDoc;

json data_of(const test::FakeAnswer& answer) {
  return json::parse(answer.body).at("data");
}

// The ids of the issues whose description holds `quoted`, as a lookup by
// origin asks for them (paged two at a time, all pages).
std::vector<std::string> quoting(const FakeLinearItems& items, const std::string& quoted) {
  std::vector<std::string> ids;
  json after = nullptr;
  do {
    const json page = data_of(items.answer(LinearDoc::issues_page_query,
                                           {{"first", 2u},
                                            {"after", after},
                                            {"filter",
                                             {{"and",
                                               {{{"team", {{"key", {{"eq", "ENG"}}}}}},
                                                {{"description", {{"contains", quoted}}}}}}}}}))
                          .at("issues");
    for (const json& node : page.at("nodes")) ids.push_back(node.at("id").get<std::string>());
    after = page.at("pageInfo").at("hasNextPage").get<bool>() ? page["pageInfo"]["endCursor"]
                                                              : json(nullptr);
  } while (!after.is_null());
  return ids;
}

TEST(FakeLinearWorkspace, LookupsFollowEveryWrite) {
  FakeLinearItems items = FakeLinearItems::generate(5);
  const auto tagged = [](int n) {
    return "Body.\n\n{\"origin\":\"md:t" + std::to_string(n) + "\"}";
  };
  items.issues[1].description = tagged(1);
  items.issues[3].description = tagged(1);
  EXPECT_EQ(quoting(items, "\"md:t1\""), (std::vector<std::string>{"issue-2", "issue-4"}));

  // A create is found by its id, its identifier and its text.
  const json created = data_of(items.apply(
      LinearDoc::issue_create_mutation,
      {{"input", {{"title", "New"}, {"description", tagged(1)}, {"teamId", "team-1"}}}}, {}));
  const std::string id = created.at("issueCreate").at("issue").at("id").get<std::string>();
  ASSERT_NE(items.find_issue(id), nullptr);
  ASSERT_NE(items.find_issue(items.find_issue(id)->identifier), nullptr);
  EXPECT_EQ(quoting(items, "\"md:t1\""), (std::vector<std::string>{"issue-2", "issue-4", id}));

  // An update moves an issue from one text to another.
  items.apply(LinearDoc::issue_update_mutation,
              {{"id", "issue-2"}, {"input", {{"description", tagged(2)}}}}, {});
  EXPECT_EQ(quoting(items, "\"md:t1\""), (std::vector<std::string>{"issue-4", id}));
  EXPECT_EQ(quoting(items, "\"md:t2\""), (std::vector<std::string>{"issue-2"}));
  // A text that is not one quoted whole is searched for in every issue.
  EXPECT_EQ(quoting(items, "\"md:t"), (std::vector<std::string>{"issue-2", "issue-4", id}));

  // A delete moves the issues after it; each is still found.
  items.apply(LinearDoc::issue_delete_mutation, {{"id", "issue-1"}}, {});
  EXPECT_EQ(items.find_issue("issue-1"), nullptr);
  EXPECT_EQ(items.find_issue("ENG-5")->id, "issue-5");
  EXPECT_EQ(data_of(items.answer(LinearDoc::issue_by_id_query, {{"id", "issue-1"}}))["issue"],
            nullptr);

  // Issues added to the list by hand are found too.
  items.issues.push_back(items.issues.front());
  items.issues.back().id = "issue-hand";
  items.issues.back().identifier = "ENG-77";
  EXPECT_EQ(items.find_issue("ENG-77")->id, "issue-hand");
}

TEST(FakeLinearWorkspace, RelationsFollowEveryWrite) {
  FakeLinearItems items = FakeLinearItems::generate(3);
  const auto relate = [&](const std::string& from, const std::string& to) {
    return data_of(items.apply(
                       LinearDoc::issue_relation_create_mutation,
                       {{"input", {{"type", "blocks"}, {"issueId", from}, {"relatedIssueId", to}}}},
                       {}))
        .at("issueRelationCreate")
        .at("issueRelation")
        .at("id")
        .get<std::string>();
  };
  // The relations of an issue, then its inverse ones, by the id they name.
  const auto sides = [&](const std::string& id) {
    const json issue =
        data_of(items.apply(LinearDoc::issue_relations_query, {{"id", id}, {"first", 50u}}, {}))
            .at("issue");
    std::vector<std::string> named;
    for (const json& node : issue.at("relations").at("nodes")) {
      named.push_back(">" + node.at("relatedIssue").at("id").get<std::string>());
    }
    for (const json& node : issue.at("inverseRelations").at("nodes")) {
      named.push_back("<" + node.at("issue").at("id").get<std::string>());
    }
    return named;
  };
  const std::string first = relate("issue-1", "issue-2");
  relate("issue-3", "issue-2");
  relate("issue-2", "issue-1");
  EXPECT_EQ(sides("issue-2"), (std::vector<std::string>{">issue-1", "<issue-1", "<issue-3"}));
  items.apply(LinearDoc::issue_relation_delete_mutation, {{"id", first}}, {});
  EXPECT_EQ(sides("issue-2"), (std::vector<std::string>{">issue-1", "<issue-3"}));
  // A fresh id is one no relation holds: rel-3, after rel-1 went, is taken.
  EXPECT_EQ(relate("issue-1", "issue-3"), "rel-4");
  EXPECT_EQ(sides("issue-1"), (std::vector<std::string>{">issue-3", "<issue-2"}));
}

TEST(FakeLinearWorkspace, ANewCommentTakesTheFirstFreeId) {
  FakeLinearItems items = FakeLinearItems::generate(2);
  const auto add = [&](const std::string& issue) {
    return data_of(items.apply_item_write(LinearDoc::comment_create_mutation,
                                          {{"input", {{"issueId", issue}, {"body", "b"}}}}, {}))
        .at("commentCreate")
        .at("comment")
        .at("id")
        .get<std::string>();
  };
  EXPECT_EQ(add("issue-1"), "comment-new-1");
  EXPECT_EQ(add("issue-2"), "comment-new-2");
  EXPECT_EQ(add("issue-1"), "comment-new-3");
  items.apply_item_write(LinearDoc::comment_delete_mutation, {{"id", "comment-new-2"}}, {});
  EXPECT_EQ(data_of(items.answer(LinearDoc::comment_by_id_query, {{"id", "comment-new-2"}}))
                .at("comment"),
            nullptr);
  EXPECT_EQ(add("issue-2"), "comment-new-2");
  EXPECT_EQ(add("issue-2"), "comment-new-4");
  EXPECT_EQ(data_of(items.answer(LinearDoc::comment_by_id_query, {{"id", "comment-new-3"}}))
                .at("comment")
                .at("issue")
                .at("id"),
            "issue-1");
}

}  // namespace
}  // namespace veltrax::linear
