/*
 * Drives the reading, adding, editing and deleting of task comments against a fake GitHub. Every
 * call answers on two levels: an error when the request is refused or GitHub's answer is
 * malformed, and an empty value inside a success when the id is no task or the comment belongs
 * elsewhere. The tests check the answer, then the log of request keys to see what was sent, and
 * then the fake's own comments or the source's memory to see what changed. The memory matters
 * because a write has to keep the remembered comment list in step without reading it again.
 */
#include "veltrax-github-projects/comment_writes.hpp"

#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "veltrax-github-projects/tests/board_fixture.hpp"

namespace veltrax::github {
namespace {

using nlohmann::json;

// Gives the request keys logged since the count was taken. That count must come from the same
// fixture's keys(), or the start could lie past the end.
std::vector<std::string> comment_keys_after(const BoardFixture& f, std::size_t before) {
  const auto keys = f.keys();
  return {keys.begin() + static_cast<std::ptrdiff_t>(before), keys.end()};
}

// value() throws when create refuses the text, so a bad literal fails the test instead of passing
// on an empty body.
api::CommentBody comment_text(std::string text) {
  return api::CommentBody::create(std::move(text)).value();
}

test::CommentShape board_comment(std::string id, std::string body) {
  test::CommentShape comment;
  comment.id = std::move(id);
  comment.body = std::move(body);
  return comment;
}

// I_1 a task with comments IC_1 and IC_2; I_2 a task with IC_3; I_P a
// project (I_1's parent); I_DOC a document; DI_1 a draft.
struct CommentBoard : BoardFixture {
  CommentBoard() {
    // The order of the add_issue calls fixes the index used later: comments_of(0) is I_1 and
    // comments_of(1) is I_2.
    add_issue("I_1", 1, "One").comments = {board_comment("IC_1", "first"),
                                           board_comment("IC_2", "second")};
    add_issue("I_2", 2, "Two").comments = {board_comment("IC_3", "elsewhere")};
    add_issue("I_P", 3, "A project");
    board->issues[0].issue.parent = "I_P";
    // Added the same way as a task; only the title sets it apart.
    add_issue("I_DOC", 4, "DESIGN: A plan");
    add_draft("DI_1", "A draft");
  }
  // Refers to the fake's live list, so it shows the effect of a write made after the fixture was
  // set up.
  const std::vector<test::CommentShape>& comments_of(std::size_t issue) const {
    return board->issues[issue].comments;
  }
};

TEST(TaskComments, PagesAtMostAHundredAndAnswersNoneForWhatIsNoTask) {
  CommentBoard f;
  auto page = f.source->task_comments("I_1", {std::nullopt, 250});
  ASSERT_TRUE(page) << page.error().display();
  ASSERT_TRUE(*page);
  ASSERT_EQ((*page)->items.size(), 2u);
  EXPECT_EQ((*page)->items[1].body, "second");
  // A limit of 250 is lowered to 100 in the request, not refused.
  EXPECT_EQ(f.fake->graphql_requests().back().variables["first"], 100);

  // A project, a document and an unknown id all give a success holding nothing, so a caller must
  // check both levels before using the page.
  for (const char* id : {"I_P", "I_DOC", "I_GONE"}) {
    auto none = f.source->task_comments(id, {std::nullopt, 10});
    ASSERT_TRUE(none) << id << ": " << none.error().display();
    EXPECT_FALSE(*none) << id;
  }

  const std::size_t before = f.keys().size();
  // Zero is refused where 250 was lowered: no page can satisfy it, and the error comes before
  // anything is sent.
  auto zero = f.source->task_comments("I_1", {std::nullopt, 0});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().display(),
            "configuration for this source is invalid: page limit must be at least 1");
  EXPECT_TRUE(comment_keys_after(f, before).empty());
}

TEST(TaskComments, RefusesADraftReadInThisRunWithoutARequest) {
  const std::string refusal =
      "the source refused the request: task DI_1 of source gh is a draft item on the board, and "
      "GitHub keeps comments on issues alone, so a draft has none to read or write; next: "
      "convert the draft to an issue on the board, then comment on the issue it becomes";
  CommentBoard f;
  // The source has not met DI_1 yet, so it takes a request to learn that it is a draft.
  auto unread = f.source->task_comments("DI_1", {std::nullopt, 10});
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().display(), refusal);
  EXPECT_EQ(f.keys().front(), "READ_ISSUE_WITH_COMMENTS");

  // Listing the tasks leaves the draft's record in the source, and from then on the same refusal
  // needs no request.
  ASSERT_TRUE(f.source->query_tasks({}, {std::nullopt, 10}));
  const std::size_t before = f.keys().size();
  auto held = f.source->task_comments("DI_1", {std::nullopt, 10});
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().display(), refusal);
  EXPECT_TRUE(comment_keys_after(f, before).empty());
}

TEST(AddComment, PostsOnTheTasksIssueAndRefusesAnAuthorBeforeAnyRequest) {
  CommentBoard f;
  // GitHub gives no choice of author, so a named one is refused before the task is even looked up.
  // The quotes inside the name must come out escaped in the message.
  auto authored = f.source->add_comment("I_1", {comment_text("hi"), std::string("Bo \"B\"")});
  ASSERT_FALSE(authored);
  EXPECT_EQ(authored.error().display(),
            "the source refused the request: source gh cannot post a comment as \"Bo \\\"B\\\"\": "
            "GitHub records the account the token signs in as the author of every comment; next: "
            "leave `--author` out, and the comment is posted as that account");
  EXPECT_TRUE(f.keys().empty());

  auto added = f.source->add_comment("I_1", {comment_text("hello"), std::nullopt});
  ASSERT_TRUE(added) << added.error().display();
  ASSERT_TRUE(*added);
  EXPECT_EQ((*added)->body, "hello");
  EXPECT_EQ((*added)->author, "octocat");
  EXPECT_EQ(f.comments_of(0).back().body, "hello");
  // The issue's own id goes out as subjectId, not the id of its item on the board.
  EXPECT_EQ(f.fake->graphql_requests().back().variables,
            (json{{"input", {{"subjectId", "I_1"}, {"body", "hello"}}}}));

  for (const char* id : {"I_P", "I_DOC", "I_GONE"}) {
    auto none = f.source->add_comment(id, {comment_text("x"), std::nullopt});
    ASSERT_TRUE(none) << id << ": " << none.error().display();
    EXPECT_FALSE(*none) << id;
  }
  // Unlike a project or an unknown id, a draft is an error, because the caller can act on it by
  // converting the draft.
  EXPECT_FALSE(f.source->add_comment("DI_1", {comment_text("x"), std::nullopt}));
  // The one ADD_COMMENT is the accepted "hello"; every other attempt stopped before the mutation.
  EXPECT_EQ(std::ranges::count(f.keys(), std::string("ADD_COMMENT")), 1);
}

TEST(AddComment, AnswersThePostedCommentWhenItsRecordCannotNoteIt) {
  CommentBoard f;
  // With the view poisoned, noting the issue fails after the comment is already on GitHub.
  // Answering with an error then would suggest that nothing was posted, and a retry would post it
  // twice.
  f.state().views.commented_this_run.poison_for_test();
  auto added = f.source->add_comment("I_1", {comment_text("landed"), std::nullopt});
  ASSERT_TRUE(added) << added.error().display();
  ASSERT_TRUE(*added);
  EXPECT_EQ((*added)->body, "landed");
  // The record stays poisoned for what needs it next.
  EXPECT_FALSE(f.state().views.commented_this_run.lock());
}

TEST(CommentWrites, RecordEachIssueOncePerRun) {
  CommentBoard f;
  ASSERT_TRUE(f.source->add_comment("I_1", {comment_text("a"), std::nullopt}));
  ASSERT_TRUE(f.source->add_comment("I_1", {comment_text("b"), std::nullopt}));
  ASSERT_TRUE(f.source->edit_comment("I_1", "IC_1", comment_text("c")));
  // Deleting IC_3 succeeds but does not put I_2 on the list, so the expected value holds I_1
  // alone, once, despite two additions and an edit.
  ASSERT_TRUE(f.source->delete_comment("I_2", "IC_3"));
  auto commented = f.state().views.commented_this_run.lock();
  ASSERT_TRUE(commented);
  EXPECT_EQ(**commented, std::vector<std::string>{"I_1"});
}

// An edit replaces the whole body, so the marker that ties a copied comment to its source would be
// lost if the new words went out alone. The old marker is therefore written around a plain body,
// while a body that brings its own marker is sent unchanged.
TEST(EditComment, KeepsACopiedCommentsOriginMarker) {
  const api::CommentOrigin origin{"lin:ENG-1", "c-9"};
  const api::CommentOrigin other{"md:t1", "c-2"};
  struct Case {
    const char* name;
    std::string body;
    std::string sent;
  };
  const Case cases[] = {
      {"plain body", "new words", api::write_comment_origin_marker(origin, "new words")},
      {"own marker", api::write_comment_origin_marker(other, "mine"),
       api::write_comment_origin_marker(other, "mine")},
  };
  for (const Case& c : cases) {
    CommentBoard f;
    f.board->issues[0].comments[0].body = api::write_comment_origin_marker(origin, "old");
    auto edited = f.source->edit_comment("I_1", "IC_1", comment_text(c.body));
    ASSERT_TRUE(edited) << c.name << ": " << edited.error().display();
    ASSERT_TRUE(*edited) << c.name;
    EXPECT_EQ(f.comments_of(0)[0].body, c.sent) << c.name;
    EXPECT_TRUE((*edited)->origin) << c.name;
    // The source has read no comments yet, so the old marker has to come from the reads, and these
    // must precede the edit.
    EXPECT_EQ(f.keys(),
              (std::vector<std::string>{"READ_ISSUE", "READ_COMMENT_ISSUE", "EDIT_COMMENT"}))
        << c.name;
  }
}

TEST(CommentWrites, ACommentOfAnotherIssueAnswersNoneWithNoMutation) {
  CommentBoard f;
  // IC_3 exists but belongs to I_2. Pairing it with I_1 must give nothing, or a wrong task id
  // would change another task's comment.
  auto edited = f.source->edit_comment("I_1", "IC_3", comment_text("x"));
  ASSERT_TRUE(edited) << edited.error().display();
  EXPECT_FALSE(*edited);
  auto deleted = f.source->delete_comment("I_1", "IC_3");
  ASSERT_TRUE(deleted) << deleted.error().display();
  EXPECT_FALSE(*deleted);
  auto unknown = f.source->delete_comment("I_1", "IC_NONE");
  ASSERT_TRUE(unknown) << unknown.error().display();
  EXPECT_FALSE(*unknown);
  // Only reads may appear in the log, which shows the ownership check came before any mutation.
  for (const std::string& key : f.keys()) {
    EXPECT_TRUE(key == "READ_ISSUE" || key == "READ_COMMENT_ISSUE") << key;
  }
  EXPECT_EQ(f.comments_of(1).size(), 1u);
}

TEST(DeleteComment, AnswersTheIdItWasGiven) {
  CommentBoard f;
  auto deleted = f.source->delete_comment("I_1", "IC_2");
  ASSERT_TRUE(deleted) << deleted.error().display();
  EXPECT_EQ(*deleted, std::optional<api::NativeId>("IC_2"));
  EXPECT_EQ(f.comments_of(0).size(), 1u);
}

// A mutation that comes back without errors is not yet proof of the write: the answer must name
// the issue or comment that was asked for. An addition on I_1 answered with I_2, or an edit of
// IC_1 answered with IC_2, is treated as malformed.
TEST(CommentWrites, RefuseAnswersThatDoNotShowTheWrite) {
  struct Case {
    const char* key;
    test::FakeAnswer answer;
    std::string error;
  };
  const auto data = [](json value) { return test::graphql_data_answer(value); };
  const Case cases[] = {
      {"ADD_COMMENT", data({{"addComment", {{"subject", nullptr}}}}),
       "GitHub comment addition returned no subject"},
      {"ADD_COMMENT", data({{"addComment", {{"subject", {{"id", "I_2"}}}}}}),
       "GitHub comment addition answered about another issue"},
      {"ADD_COMMENT", data({{"addComment", {{"subject", json::object()}}}}),
       "GitHub response is missing string field id"},
      {"ADD_COMMENT",
       data({{"addComment", {{"subject", {{"id", "I_1"}}}, {"commentEdge", {{"node", nullptr}}}}}}),
       "GitHub comment addition returned no comment"},
      {"EDIT_COMMENT", data({{"updateIssueComment", {{"issueComment", nullptr}}}}),
       "GitHub comment update returned no comment"},
      {"EDIT_COMMENT",
       data({{"updateIssueComment",
              {{"issueComment", test::comment_node(board_comment("IC_2", "x"))}}}}),
       "GitHub comment update returned the wrong comment"},
      {"DELETE_COMMENT", data({{"deleteIssueComment", nullptr}}),
       "GitHub comment deletion returned no payload"},
  };
  for (const Case& c : cases) {
    CommentBoard f;
    // Replaces the fake's answer for this key alone, so the reads ahead of the mutation still work
    // and the call gets as far as the damaged answer.
    f.fake->answer(c.key, c.answer);
    // The three writes return different types, so only the error is carried over into one common
    // result. It starts as a success, so a write that wrongly succeeds leaves it so and fails the
    // check below.
    api::SourceResult<bool> done = true;
    // Copied to a string because == on two char pointers would compare addresses, not text.
    const std::string key = c.key;
    if (key == "ADD_COMMENT") {
      auto r = f.source->add_comment("I_1", {comment_text("x"), std::nullopt});
      if (!r) done = std::unexpected(r.error());
    } else if (key == "EDIT_COMMENT") {
      auto r = f.source->edit_comment("I_1", "IC_1", comment_text("x"));
      if (!r) done = std::unexpected(r.error());
    } else {
      auto r = f.source->delete_comment("I_1", "IC_1");
      if (!r) done = std::unexpected(r.error());
    }
    ASSERT_FALSE(done) << c.error;
    EXPECT_EQ(done.error().kind, api::SourceErrorKind::malformed) << c.error;
    EXPECT_EQ(done.error().message, std::optional<std::string>(c.error));
  }
}

TEST(CommentWrites, KeepTheIssuesRememberedListWhole) {
  CommentBoard f;
  // Both comments fit in a page of ten, so the source now remembers the whole list. The writes
  // below must adjust it in place: add IC_new_1, change IC_1, drop IC_2.
  ASSERT_TRUE(f.source->task_comments("I_1", {std::nullopt, 10}));
  ASSERT_TRUE(f.source->add_comment("I_1", {comment_text("third"), std::nullopt}));
  ASSERT_TRUE(f.source->edit_comment("I_1", "IC_1", comment_text("first, again")));
  ASSERT_TRUE(f.source->delete_comment("I_1", "IC_2"));
  const auto bodies = f.state().primed.issue_comment_bodies("I_1");
  ASSERT_TRUE(bodies);
  EXPECT_EQ(*bodies, (std::vector<std::pair<std::string, std::string>>{{"IC_1", "first, again"},
                                                                       {"IC_new_1", "third"}}));
}

// While an expected write is collected, the writes go as their variants
// that answer with the whole issue: the memory then holds the list the
// answer showed, each comment once.
TEST(CommentWrites, AWholeIssueAnswerLeavesTheMemoryAsItShowedIt) {
  CommentBoard f;
  ASSERT_TRUE(f.source->task_comments("I_1", {std::nullopt, 10}));
  // Has to come before the writes, since it is what turns them into the variants with the _WHOLE
  // keys.
  f.source->begin_write_record();
  auto added = f.source->add_comment("I_1", {comment_text("third"), std::nullopt});
  ASSERT_TRUE(added) << added.error().display();
  ASSERT_TRUE(f.source->edit_comment("I_1", "IC_1", comment_text("first, again")));
  // Hands over the requests collected since begin_write_record.
  const auto reports = f.source->take_write_record();
  ASSERT_TRUE(reports);
  EXPECT_EQ(f.keys().back(), "EDIT_COMMENT_WHOLE");
  EXPECT_EQ(std::ranges::count(f.keys(), std::string("ADD_COMMENT_WHOLE")), 1);
  // Reads are collected too, so only the mutations are checked for their part.
  for (const api::SentRequest& report : *reports) {
    if (report.mutation) {
      EXPECT_EQ(report.part, "comment");
    }
  }
  const auto bodies = f.state().primed.issue_comment_bodies("I_1");
  ASSERT_TRUE(bodies);
  // If the addition were also appended by hand after the answer's list had been stored, IC_new_1
  // would appear here twice.
  EXPECT_EQ(*bodies, (std::vector<std::pair<std::string, std::string>>{
                         {"IC_1", "first, again"}, {"IC_2", "second"}, {"IC_new_1", "third"}}));
}

}  // namespace
}  // namespace veltrax::github
