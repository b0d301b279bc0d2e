/*
 * Runs the item and comment reads against a fake GitHub held by BoardFixture, and checks the
 * answers as well as which requests were sent and in what order. A test fills the board or queues
 * raw answers, passes f.state() to a read, then looks at f.keys() for the operation names or at
 * graphql_requests() for their variables. The state remembers items and comments between calls, so
 * an earlier read can spare a later one its request. That makes the order of calls within a test
 * part of what it checks.
 */
#include "veltrax-github-projects/item_reads.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "veltrax-github-projects/comments.hpp"
#include "veltrax-github-projects/reads.hpp"
#include "veltrax-github-projects/tests/board_fixture.hpp"

namespace veltrax::github {
namespace {

using nlohmann::json;
using test::FakeGitHub;

// Ids count from 1 while batch variables count from 0, so variable id23 carries I_24.
std::vector<std::string> numbered_ids(std::size_t count) {
  std::vector<std::string> ids;
  for (std::size_t i = 1; i <= count; ++i) ids.push_back("I_" + std::to_string(i));
  return ids;
}

test::CommentShape comment(std::string id, std::string body) {
  test::CommentShape shape;
  shape.id = std::move(id);
  shape.body = std::move(body);
  return shape;
}

api::CommentOrigin copied_from() {
  api::CommentOrigin origin;
  origin.task = "src:T_1";
  origin.id = "C_9";
  return origin;
}

// The id doubles as the title, and the issue number follows from how many issues the board already
// holds.
void add_numbered_issues(BoardFixture& f, std::size_t count) {
  for (const std::string& id : numbered_ids(count)) f.add_issue(id, f.board->issues.size() + 1, id);
}

TEST(ItemReads, EachReadAnswersOnlyItsOwnKind) {
  BoardFixture f;
  f.add_issue("I_TASK", 1, "A task");
  f.add_issue("I_PROJECT", 2, "A project");
  // This child is what makes I_PROJECT a project: apart from id, number and title, it is added
  // just like I_TASK. A document is told by its title prefix, which get_document strips, so
  // "DESIGN: A design" reads as "A design".
  f.add_issue("I_CHILD", 3, "A child").issue.parent = "I_PROJECT";
  f.add_issue("I_DOC", 4, "DESIGN: A design");
  struct Case {
    std::string id;
    bool task, project, document;
  };
  for (const Case& c : {Case{"I_TASK", true, false, false}, Case{"I_PROJECT", false, true, false},
                        Case{"I_DOC", false, false, true}, Case{"I_NONE", false, false, false}}) {
    const auto task = get_task(f.state(), c.id);
    const auto project = get_project(f.state(), c.id);
    const auto document = get_document(f.state(), c.id);
    // An id of another kind, or one that names nothing, is a successful read with an empty answer,
    // not an error. The three reads must therefore succeed before their contents are compared.
    ASSERT_TRUE(task && project && document) << c.id;
    EXPECT_EQ(task->has_value(), c.task) << c.id;
    EXPECT_EQ(project->has_value(), c.project) << c.id;
    EXPECT_EQ(document->has_value(), c.document) << c.id;
  }
  const auto task = get_task(f.state(), "I_TASK");
  EXPECT_EQ((*task)->title, "A task");
  EXPECT_EQ((*task)->status.name, "Todo");
  EXPECT_EQ(get_document(f.state(), "I_DOC").value()->title, "A design");
}

TEST(ItemReads, OnlyThisOwnersBoardOfTheNumberCounts) {
  BoardFixture f;
  // The copy changes only the id and the owner, so both boards share a project number and the
  // number alone cannot tell them apart.
  test::FakeBoardProject other = test::roadmap_project();
  other.id = "PVT_OTHER";
  other.owner = "other";
  f.board->projects.push_back(other);
  // Listed first on the other owner's project 7, then on ours.
  f.add_issue("I_BOTH", 1, "On both", "Done")
      .memberships.insert(f.board->issues.back().memberships.begin(),
                          {"PVTI_OTHER", "PVT_OTHER", {{"Status", "In Progress"}}});
  // Assigning replaces the memberships the fixture gave the issue, leaving it on the other owner's
  // board only.
  f.add_issue("I_THEIRS", 2, "Theirs only").memberships = {
      {"PVTI_T", "PVT_OTHER", {{"Status", "Todo"}}}};
  f.add_draft("DI_THEIRS", "Their draft", "PVT_OTHER");

  const auto both = get_task(f.state(), "I_BOTH");
  ASSERT_TRUE(both && *both) << (both ? "absent" : both.error().display());
  // "Done" is the status on this owner's board. "In Progress" would mean the first listed
  // membership was taken without checking its owner.
  EXPECT_EQ((*both)->status.name, "Done");
  EXPECT_EQ(get_task(f.state(), "I_THEIRS").value(), std::nullopt);

  // The key list grows over the whole test, so its length is noted here to single out the requests
  // made for the draft.
  const std::size_t before = f.keys().size();
  EXPECT_EQ(get_task(f.state(), "DI_THEIRS").value(), std::nullopt);
  const auto keys = f.keys();
  // The draft is judged by its membership alone: the board's fields are
  // never read for it.
  EXPECT_EQ(
      std::vector<std::string>(keys.begin() + static_cast<std::ptrdiff_t>(before), keys.end()),
      (std::vector<std::string>{"READ_ISSUE", "READ_DRAFT"}));
}

TEST(ItemReads, ADraftOfThisBoardReadsAsATask) {
  BoardFixture f;
  f.add_draft("DI_1", "A draft");
  const auto task = get_task(f.state(), "DI_1");
  ASSERT_TRUE(task && *task) << (task ? "absent" : task.error().display());
  EXPECT_EQ((*task)->title, "A draft");
  // An id does not reveal its kind, so it is tried as an issue first and as a draft second. The
  // board's fields follow only because this draft belongs to the board.
  EXPECT_EQ(f.keys(), (std::vector<std::string>{"READ_ISSUE", "READ_DRAFT", "READ_BOARD_FIELDS"}));
}

TEST(ItemReads, DraftAnswersThatBreakTheShapeFail) {
  struct Case {
    json node;
    std::string message;
  };
  // A well-formed membership on the fixture's own board, so the cases built from it fail for the
  // number of items and not for their content.
  const json membership{
      {"id", "PVTI_1"},
      {"project", {{"id", "PVT_1"}, {"number", 7}, {"owner", {{"login", "acme"}}}}},
      {"fieldValues", test::connection({})}};
  // This node has no projectV2Items, which makes it the last case as it stands. with_items works
  // on a copy and so leaves it that way.
  json draft = test::draft_node({});
  const auto with_items = [&](json items) {
    json node = draft;
    node["projectV2Items"] = std::move(items);
    return node;
  };
  // A single listed membership is refused too when pageInfo announces another page, since a draft
  // can have only one board item.
  const Case cases[] = {
      {{{"__typename", "Issue"}, {"id", "DI_1"}},
       "GitHub answered DI_1 as a draft and then as something else"},
      {with_items(test::connection({membership, membership})),
       "GitHub draft DI_1 reports more board items than the one GitHub links a draft to"},
      {with_items(test::connection({membership}, true, "m:1")),
       "GitHub draft DI_1 reports more board items than the one GitHub links a draft to"},
      {draft, "GitHub draft DI_1 is missing projectV2Items"},
  };
  for (const Case& c : cases) {
    // A fresh fixture for each case keeps remembered items and queued answers from reaching the
    // next one.
    BoardFixture f;
    f.fake->answer_data("READ_DRAFT", {{"node", c.node}});
    const auto read = read_draft(f.state(), "DI_1");
    ASSERT_FALSE(read) << c.message;
    EXPECT_EQ(read.error().display(), api::SourceError::malformed(c.message).display());
  }
}

TEST(ItemReads, ASubIssueWalkThatComesBackToACursorStops) {
  BoardFixture f;
  const auto page = [](std::string cursor) {
    return json{
        {"node",
         {{"__typename", "Issue"},
          {"subIssues", {{"nodes", json::array()}, {"pageInfo", test::page_info(true, cursor)}}}}}};
  };
  // The first request returns cursor A, the second B and the third A again. A differs from the
  // cursor just before it, so comparing neighbours alone would let the walk go round for ever.
  // Exactly three requests show that the repeated cursor is not sent.
  for (const char* cursor : {"A", "B", "A"})
    f.fake->answer_data("READ_PROJECT_TASKS", page(cursor));
  const auto tasks = read_project_tasks(f.state(), "I_PROJECT");
  ASSERT_FALSE(tasks);
  EXPECT_EQ(*tasks.error().message, "GitHub pagination cursor is empty or did not advance");
  EXPECT_EQ(f.keys().size(), 3u);
}

TEST(ItemReads, BatchesOfTwentyFourPadWithTheirLastId) {
  BoardFixture f;
  add_numbered_issues(f, 25);
  // 25 ids make one full batch of 24 and a second with a single id. The second fills all 24 id
  // variables with I_25, yet the result still has one entry for each id asked for.
  const auto details = get_task_detail(f.state(), numbered_ids(25), std::nullopt);
  ASSERT_EQ(details.size(), 25u);
  for (const auto& detail : details) {
    ASSERT_TRUE(detail.task && *detail.task);
    // Without a page request the comments member stays unset, and the query is sent with its
    // comments variable false.
    EXPECT_FALSE(detail.comments);
  }
  EXPECT_EQ(details[24].task.value()->id, "I_25");
  const auto sent = f.fake->graphql_requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].variables["id23"], "I_24");
  EXPECT_EQ(sent[0].variables["comments"], false);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(sent[1].variables["id" + std::to_string(i)], "I_25");
}

TEST(ItemReads, AnIdThatNamesNothingReadsTheBatchIdByIdAndIsAbsent) {
  BoardFixture f;
  add_numbered_issues(f, 2);
  const auto details =
      get_task_detail(f.state(), {"I_1", "I_GONE", "I_2"}, api::PageRequest{std::nullopt, 10});
  // One unresolvable id spoils the batch answer, so all three ids are read again one at a time,
  // giving four requests. The result keeps the order asked for, with an empty task in the place of
  // I_GONE.
  ASSERT_EQ(details.size(), 3u);
  EXPECT_EQ(details[0].task.value()->id, "I_1");
  EXPECT_EQ(details[1].task.value(), std::nullopt);
  EXPECT_EQ(details[2].task.value()->id, "I_2");
  EXPECT_EQ(f.keys(),
            (std::vector<std::string>{"READ_ISSUE_BATCH", "READ_ISSUE_WITH_COMMENTS",
                                      "READ_ISSUE_WITH_COMMENTS", "READ_ISSUE_WITH_COMMENTS"}));
}

TEST(ItemReads, BatchCommentsFillTheCommentMemoryWholeAndADraftHasNone) {
  BoardFixture f;
  for (const char* id : {"I_1", "I_2"}) {
    f.add_issue(id, f.board->issues.size() + 1, id).comments = {
        comment(std::string(id) + "_C1", "first"),
        comment(std::string(id) + "_C2",
                api::write_comment_origin_marker(copied_from(), "copied"))};
  }
  f.add_draft("DI_1", "A draft");
  const auto details =
      get_task_detail(f.state(), {"I_1", "I_2", "DI_1"}, api::PageRequest{std::nullopt, 10});
  ASSERT_EQ(details.size(), 3u);
  for (const char* id : {"I_1", "I_2"}) {
    // Both comments fit in a page of 10, so the batch has seen the complete list and may store it
    // for later reads.
    const auto held = f.state().primed.issue_comments(id);
    ASSERT_TRUE(held) << id;
    ASSERT_EQ(held->size(), 2u);
    // The third character of the id gives the board index: "I_2" yields '2' - '1', which is 1. The
    // stored body must equal the board's text, origin marker included.
    EXPECT_EQ((*held)[1].stored_body, f.board->issues[id[2] - '1'].comments[1].body);
  }
  EXPECT_EQ(details[0].comments->value()->items.size(), 2u);
  ASSERT_TRUE(details[2].task && *details[2].task);
  // The two checks look at different layers. The outer one says that comments were asked for, the
  // inner one that reading them failed. The draft itself still reads as a task, so the refusal
  // touches its comments only.
  ASSERT_TRUE(details[2].comments);
  ASSERT_FALSE(*details[2].comments);
  EXPECT_EQ(details[2].comments->error().display(), draft_comment_refusal("DI_1", "gh").display());
}

TEST(ItemReads, AFirstPageOfCommentsIsNotKeptAsTheWholeList) {
  BoardFixture f;
  for (const char* id : {"I_1", "I_2"}) {
    f.add_issue(id, f.board->issues.size() + 1, id).comments = {
        comment(std::string(id) + "_C1", "first"), comment(std::string(id) + "_C2", "second")};
  }
  const auto details =
      get_task_detail(f.state(), {"I_1", "I_2"}, api::PageRequest{std::nullopt, 1});
  ASSERT_EQ(details.size(), 2u);
  // With a limit of 1 and two comments, the answer ends at a next cursor. Storing that page would
  // let a later read take one comment for the whole list, so the memory has to stay empty for both
  // issues.
  EXPECT_EQ(details[0].comments->value()->next, api::Cursor{"c:1"});
  EXPECT_EQ(f.state().primed.issue_comments("I_1"), std::nullopt);
  EXPECT_EQ(f.state().primed.issue_comments("I_2"), std::nullopt);
}

TEST(ItemReads, AZeroCommentLimitRefusesEveryIdAndSendsNothing) {
  BoardFixture f;
  const api::PageRequest none{std::nullopt, 0};
  // Both batch reads check the limit before sending anything, and report it once for each id so
  // the result still lines up with the ids passed in.
  for (const auto& details : {get_task_detail(f.state(), {"I_1", "I_2"}, none),
                              get_tasks_for_copy(f.state(), {"I_1", "I_2"}, none)}) {
    ASSERT_EQ(details.size(), 2u);
    for (const auto& detail : details) {
      EXPECT_EQ(detail.task.error().display(),
                api::SourceError::config("page limit must be at least 1").display());
    }
  }
  EXPECT_TRUE(f.keys().empty());
}

TEST(ItemReads, ACommentCursorReadsEachIdAlone) {
  BoardFixture f;
  add_numbered_issues(f, 2);
  // Two ids would normally share a batch, but a page request that carries a cursor sends a
  // separate query for each, with the cursor in its "after" variable.
  const auto details =
      get_task_detail(f.state(), {"I_1", "I_2"}, api::PageRequest{api::Cursor{"c:1"}, 10});
  ASSERT_EQ(details.size(), 2u);
  EXPECT_EQ(f.keys(),
            (std::vector<std::string>{"READ_ISSUE_WITH_COMMENTS", "READ_ISSUE_WITH_COMMENTS"}));
  EXPECT_EQ(f.fake->graphql_requests()[1].variables["after"], "c:1");
}

TEST(ItemReads, CopyBatchesHoldTwentyOneIds) {
  BoardFixture f;
  add_numbered_issues(f, 22);
  // 22 ids split into 21 and 1. The variables run from id0 to id20, so id21 must not exist, and in
  // the second request I_22 fills the slots up to id20.
  const auto details = get_tasks_for_copy(f.state(), numbered_ids(22), {std::nullopt, 250});
  ASSERT_EQ(details.size(), 22u);
  const auto sent = f.fake->graphql_requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].key, "READ_COPY_BATCH");
  // The caller's limit of 250 goes out as 100, so a larger limit is not passed on unchanged.
  EXPECT_EQ(sent[0].variables["first"], 100);
  EXPECT_FALSE(sent[0].variables.contains("id21"));
  EXPECT_FALSE(sent[0].variables.contains("comments"));
  EXPECT_EQ(sent[1].variables["id20"], "I_22");
}

TEST(ItemReads, StatusPlacementChecksTheBoardOnlyWhenItHoldsIt) {
  // Maps queued to a status name that the fixture's board lacks, so the mapping is valid in itself
  // and fails only once it is compared with the board.
  BoardFixture f(json{{"status_mapping", {{"queued", "Queued"}}}});
  f.add_issue("I_1", 1, "A task");
  // With no item id, the answer comes from the settings and the built-in defaults, and nothing is
  // sent. Draft is refused even so, because it has neither a mapping nor a default.
  EXPECT_TRUE(check_status_placement(f.state(), api::ItemKind::task,
                                     api::StatusCategory::in_progress, std::nullopt));
  const auto draft = check_status_placement(f.state(), api::ItemKind::task,
                                            api::StatusCategory::draft, std::nullopt);
  ASSERT_FALSE(draft);
  EXPECT_NE(draft.error().message->find("draft has no shipped default"), std::string::npos)
      << *draft.error().message;
  EXPECT_TRUE(f.keys().empty());

  EXPECT_TRUE(check_status_placement(f.state(), api::ItemKind::task, api::StatusCategory::done,
                                     std::string("I_1")));
  const auto queued = check_status_placement(f.state(), api::ItemKind::task,
                                             api::StatusCategory::queued, std::string("I_1"));
  ASSERT_FALSE(queued);
  EXPECT_NE(queued.error().message->find("this board does not have it"), std::string::npos);
  // Two checks on I_1 cost one request: the second works from what the first one read.
  EXPECT_EQ(f.keys(), (std::vector<std::string>{"READ_ISSUE"}));
}

TEST(Comments, TheIssueOfACommentAndOfATask) {
  BoardFixture f;
  f.add_issue("I_1", 1, "One").comments = {comment("IC_1", "on one")};
  f.add_issue("I_2", 2, "Two");
  f.add_draft("DI_1", "A draft");
  EXPECT_EQ(comment_body_on_issue(f.state(), "I_1", "IC_1").value(), "on one");
  // IC_1 exists but sits on another issue, and that reads the same as a comment that is gone: an
  // empty answer, not an error. Asking for the comment issue of a draft, by contrast, is an error.
  EXPECT_EQ(comment_body_on_issue(f.state(), "I_2", "IC_1").value(), std::nullopt);
  EXPECT_EQ(comment_body_on_issue(f.state(), "I_1", "IC_GONE").value(), std::nullopt);
  EXPECT_EQ(comment_issue_of_task(f.state(), "I_2").value(), "I_2");
  const auto draft = comment_issue_of_task(f.state(), "DI_1");
  ASSERT_FALSE(draft);
  EXPECT_EQ(draft.error().display(), draft_comment_refusal("DI_1", "gh").display());
}

TEST(Comments, CommentedSinceReadsOnlyWhatTheUpdateTimeLeavesOpen) {
  BoardFixture f;
  test::CommentShape edited = comment("IC_1", "edited later");
  edited.created_at = "2024-01-01T00:00:00Z";
  edited.updated_at = "2024-03-01T00:00:00Z";
  f.add_issue("I_1", 1, "One").comments = {edited};
  // This read has to come first, because it puts I_1 into resolved_items, from which the next line
  // copies its record.
  ASSERT_TRUE(get_task(f.state(), "I_1"));
  const Resolved record = (*f.state().views.resolved_items.lock())->at("I_1");
  const auto at = [](const char* text) { return platform::parse_rfc3339(text).value(); };
  const std::size_t before = f.keys().size();
  // Without a time, the record alone is enough for a yes, and no request is sent.
  EXPECT_TRUE(has_comment_since(f.state(), record, std::nullopt).value());
  // Later than the issue's last update: no comment can be that recent.
  EXPECT_FALSE(has_comment_since(f.state(), record, at("2024-06-01T00:00:00Z")).value());
  EXPECT_EQ(f.keys().size(), before);
  // Edited after the time, created before it.
  Resolved older = record;
  // An update on 1 March falls after the 1 February asked about, so the record can no longer rule
  // a comment out and the comments are fetched. The comment dates from 1 January but was edited on
  // 1 March, so the yes rests on its edit time.
  older.updated_at = at("2024-03-01T00:00:00Z");
  EXPECT_TRUE(has_comment_since(f.state(), older, at("2024-02-01T00:00:00Z")).value());
  EXPECT_EQ(f.keys().back(), "READ_COMMENTS");
}

}  // namespace
}  // namespace veltrax::github
