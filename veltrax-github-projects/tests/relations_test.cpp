/*
 * Drives blocked-by and sub-issue edits against a fake GitHub board and checks them from two
 * sides: the request keys the fake recorded, in order, and the board left behind. A case passes
 * the fixture's state to sync_blocked_by, which reads the current blockers unless the caller says
 * it has them, and then sends only the difference from the wanted list. Canned answers queued on
 * the fake replace the board's own when a test needs paging or a broken shape. Fixtures are built
 * anew per case because recorded keys and queued answers build up in them.
 */
#include "veltrax-github-projects/relations.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "veltrax-github-projects/tests/board_fixture.hpp"

namespace veltrax::github {
namespace {

using nlohmann::json;

// Issues A, B, C and X on the board; X is blocked by A and B.
struct RelationBoard : BoardFixture {
  RelationBoard() {
    add_issue("A", 1, "A");
    add_issue("B", 2, "B");
    add_issue("C", 3, "C");
    add_issue("X", 4, "X").blocked_by = {"A", "B"};
  }
  // Index 3 is X only because the constructor adds it fourth; an issue added ahead of it would
  // make this read another issue's list.
  const std::vector<std::string>& blockers() { return board->issues[3].blocked_by; }
};

TEST(SyncBlockedBy, BringsTheRelationsToTheWantedListByDifference) {
  struct Case {
    CurrentBlockers current;
    std::vector<std::string> wanted;
    std::vector<std::string> keys;
    bool sent;
    std::vector<std::string> after;
  };
  // With A and B on the board and B and C wanted, A is removed, C is added and B is left alone, so
  // one removal and one addition follow the read. Wanting B and A names the same set in another
  // order, so nothing is written and the board keeps its own order.
  const std::vector<Case> cases = {
      {CurrentBlockers::unknown(),
       {"B", "C"},
       {"READ_DEPENDENCIES", "REMOVE_BLOCKED_BY", "ADD_BLOCKED_BY"},
       true,
       {"B", "C"}},
      {CurrentBlockers::unknown(), {"B", "A"}, {"READ_DEPENDENCIES"}, false, {"A", "B"}},
      // Held nodes are taken as they are: no read.
      {CurrentBlockers::held({test::related_node("A", "A"), test::related_node("B", "B")}),
       {"A"},
       {"REMOVE_BLOCKED_BY"},
       true,
       {"A"}},
      // A blocker named twice is recorded once.
      {CurrentBlockers::held({test::related_node("A", "A"), test::related_node("B", "B")}),
       {"A", "B", "C", "C"},
       {"ADD_BLOCKED_BY"},
       true,
       {"A", "B", "C"}},
  };
  for (const Case& c : cases) {
    RelationBoard f;
    auto sent = sync_blocked_by(f.state(), c.current, "X", c.wanted);
    ASSERT_TRUE(sent) << sent.error().display();
    // The result tells whether a mutation went out, not whether the call worked; a list already in
    // place succeeds with false.
    EXPECT_EQ(*sent, c.sent);
    EXPECT_EQ(f.keys(), c.keys);
    EXPECT_EQ(f.blockers(), c.after);
  }
}

TEST(SyncBlockedBy, ANewIssueWithNothingWantedSendsNothing) {
  RelationBoard f;
  // new_issue states that there are no blockers yet, which saves the read, so an empty wanted list
  // leads to no request at all.
  auto sent = sync_blocked_by(f.state(), CurrentBlockers::new_issue(), "C", {});
  ASSERT_TRUE(sent);
  EXPECT_FALSE(*sent);
  EXPECT_TRUE(f.keys().empty());
  // Removals go first, in the current order, then additions in the wanted order.
  auto changed = sync_blocked_by(f.state(), CurrentBlockers::new_issue(), "C", {"B", "A"});
  ASSERT_TRUE(changed);
  const auto sent_requests = f.fake->graphql_requests();
  ASSERT_EQ(sent_requests.size(), 2u);
  // issueId is the blocked issue and blockingIssueId the one that blocks it; swapping them would
  // record the reverse relation. B comes before A because that is the wanted order.
  EXPECT_EQ(sent_requests[0].variables,
            (json{{"input", {{"issueId", "C"}, {"blockingIssueId", "B"}}}}));
}

TEST(SyncBlockedBy, BlockersOverSeveralPagesAreReadBeforeAnyMutation) {
  RelationBoard f;
  // The cursor also decides whether another page is reported: a given next yields hasNextPage with
  // that cursor, and nullopt makes the last page.
  const auto page = [](std::vector<std::string> ids, std::optional<std::string> next) {
    std::vector<json> nodes;
    for (const std::string& id : ids) nodes.push_back(test::related_node(id, id));
    return json{{"node",
                 {{"__typename", "Issue"},
                  {"blockedBy", test::connection(nodes, next.has_value(), next)},
                  {"blocking", test::connection({})}}}};
  };
  f.fake->answer_data("READ_DEPENDENCIES", page({"A"}, "p1"));
  f.fake->answer_data("READ_DEPENDENCIES", page({"B"}, "p2"));
  f.fake->answer_data("READ_DEPENDENCIES", page({"C"}, std::nullopt));
  // The pages together hold A, B and C, so nothing differs. Stopping after the first page would
  // make B and C look missing and send two needless additions.
  auto sent = sync_blocked_by(f.state(), CurrentBlockers::unknown(), "X", {"A", "B", "C"});
  ASSERT_TRUE(sent) << sent.error().display();
  EXPECT_FALSE(*sent);
  const auto requests = f.fake->graphql_requests();
  ASSERT_EQ(requests.size(), 3u);
  // The read starts without a cursor, and the third request carries the one handed out by the
  // second page.
  EXPECT_EQ(requests[0].variables["after"], nullptr);
  EXPECT_EQ(requests[2].variables["after"], "p2");

  // A page whose cursor repeats an earlier one ends the read before any write.
  RelationBoard g;
  g.fake->answer_data("READ_DEPENDENCIES", page({"A"}, "p1"));
  g.fake->answer_data("READ_DEPENDENCIES", page({"B"}, "p1"));
  // An empty wanted list would call for removals, so two reads and nothing else in the keys show
  // that the incomplete list was not acted on.
  auto looped = sync_blocked_by(g.state(), CurrentBlockers::unknown(), "X", {});
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().message, "GitHub pagination cursor is empty or did not advance");
  EXPECT_EQ(g.keys(), (std::vector<std::string>{"READ_DEPENDENCIES", "READ_DEPENDENCIES"}));
}

TEST(SyncBlockedBy, AnswersThatBreakTheShapeFail) {
  // key names the request whose answer is replaced; the others get the board's normal answer. An
  // ADD_BLOCKED_BY case is reached because the board gives A and B as blockers and C is wanted as
  // well.
  struct Case {
    std::string key;
    json data;
    std::string message;
  };
  // An absent blockingIssue and a null one fail with different messages. The last case has the
  // right shape but names A where C was asked for, so the ids are compared as well.
  const std::vector<Case> cases = {
      {"READ_DEPENDENCIES",
       {{"node", {{"__typename", "Issue"}}}},
       "GitHub dependency response has no blockedBy connection"},
      {"READ_DEPENDENCIES",
       {{"node", {{"blockedBy", {{"nodes", 1}}}}}},
       "GitHub dependency response nodes is not an array"},
      {"ADD_BLOCKED_BY",
       {{"addBlockedBy", {{"blockingIssue", {{"id", "C"}}}}}},
       "GitHub dependency update returned no issue"},
      {"ADD_BLOCKED_BY",
       {{"addBlockedBy", {{"issue", {{"id", "X"}}}}}},
       "GitHub dependency update returned no blocking issue"},
      {"ADD_BLOCKED_BY",
       {{"addBlockedBy", {{"issue", {{"id", "X"}}}, {"blockingIssue", nullptr}}}},
       "GitHub response is missing string field id"},
      {"ADD_BLOCKED_BY",
       {{"addBlockedBy", {{"issue", {{"id", "X"}}}, {"blockingIssue", {{"id", "A"}}}}}},
       "GitHub dependency update returned the wrong issues"},
  };
  for (const Case& c : cases) {
    RelationBoard f;
    f.fake->answer_data(c.key, c.data);
    auto sent = sync_blocked_by(f.state(), CurrentBlockers::unknown(), "X", {"A", "B", "C"});
    ASSERT_FALSE(sent) << c.message;
    EXPECT_EQ(sent.error().kind, api::SourceErrorKind::malformed);
    EXPECT_EQ(sent.error().message, c.message);
  }
}

TEST(EditSubIssue, FilesAndTakesOutCheckingTheAnswer) {
  RelationBoard f;
  // The parent comes first and the child second: C, at index 2, gets A as its parent, and removing
  // clears it again.
  ASSERT_TRUE(edit_sub_issue(f.state(), SubIssueEdit::add, "A", "C"));
  EXPECT_EQ(f.board->issues[2].issue.parent, "A");
  ASSERT_TRUE(edit_sub_issue(f.state(), SubIssueEdit::remove, "A", "C"));
  EXPECT_FALSE(f.board->issues[2].issue.parent);
  EXPECT_EQ(f.keys(), (std::vector<std::string>{"ADD_SUB_ISSUE", "REMOVE_SUB_ISSUE"}));
  EXPECT_EQ(f.fake->graphql_requests()[0].variables,
            (json{{"input", {{"issueId", "A"}, {"subIssueId", "C"}}}}));

  struct Case {
    json data;
    std::string message;
  };
  // The cases go one step deeper each time: a null payload, an issue without a sub-issue, and a
  // complete answer naming B although C was sent.
  const std::vector<Case> cases = {
      {{{"addSubIssue", nullptr}}, "GitHub sub-issue update returned no issue"},
      {{{"addSubIssue", {{"issue", {{"id", "A"}}}}}},
       "GitHub sub-issue update returned no sub-issue"},
      {{{"addSubIssue", {{"issue", {{"id", "A"}}}, {"subIssue", {{"id", "B"}}}}}},
       "GitHub sub-issue update returned the wrong issues"},
  };
  for (const Case& c : cases) {
    RelationBoard g;
    g.fake->answer_data("ADD_SUB_ISSUE", c.data);
    auto edited = edit_sub_issue(g.state(), SubIssueEdit::add, "A", "C");
    ASSERT_FALSE(edited) << c.message;
    EXPECT_EQ(edited.error().message, c.message);
  }
}

}  // namespace
}  // namespace veltrax::github
