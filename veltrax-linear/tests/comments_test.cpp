/*
 * Drives a Linear source's add, edit, delete and privacy calls against a fake Linear and checks
 * three things: the returned value, the requests the fake logged, and the comments its state then
 * holds. Each test builds its own fixture, but within a test the log and the stored comments carry
 * over from call to call, so expected counts are running totals and moving a call changes them.
 * The team context is read once per source and then reused, which is why it appears only at the
 * head of a log.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "veltrax-linear/tests/linear_source_fixture.hpp"
#include "veltrax-plugin-api/comment.hpp"

namespace veltrax::linear {
namespace {

using nlohmann::json;
using test::FakeLinear;
using test::FakeLinearItems;
using test::FakeLinearState;
using test::LinearDoc;

constexpr std::string_view kCommentsKey = "lin_api_comments_key";

// issue-1 holds a comment copied from elsewhere (its body ends in an origin
// marker); issue-2 holds a plain one.
struct CommentsFixture : LinearSourceFixture {
  explicit CommentsFixture(json block = json::object(),
                           test::FakeLinearWorkspace team = test::FakeLinearWorkspace{})
      : LinearSourceFixture(std::string(kCommentsKey), comments_items(), std::move(team),
                            comments_block(std::move(block))) {}

  static FakeLinearItems comments_items() {
    FakeLinearItems items = FakeLinearItems::generate(2);
    // The stored body is the marked text, so the edit test can tell what Linear holds from what
    // the source returns, where the marker is split off into origin.
    items.issues[0].comments = {{"comment-1", comments_marked("Copied."), "Ada",
                                 "2026-01-02T00:00:00Z", "2026-01-02T00:00:00Z", false}};
    items.issues[1].comments = {
        {"comment-2", "Plain.", "Bo", "2026-01-02T00:00:00Z", "2026-01-02T00:00:00Z", false}};
    return items;
  }
  static json comments_block(json extra) {
    json block{{"status_mapping",
                {{"backlog", "Backlog"},
                 {"todo", "Todo"},
                 {"in-progress", "In Progress"},
                 {"done", "Done"},
                 {"cancelled", "Canceled"}}}};
    // Merges at the top level only: {"team": null} is added beside the mapping, whereas an extra
    // block with its own status_mapping would replace the whole mapping. The argument must be a
    // JSON object, as update throws on other types.
    block.update(extra);
    return block;
  }
  // The body with the marker of a comment copied from gh:7.
  static std::string comments_marked(std::string_view body) {
    // Used both to seed comment-1 and to build the expected text after an edit, so the two can
    // differ only in the body.
    return api::write_comment_origin_marker({"gh:7", "c-9", "ada"}, body);
  }

  // Takes a zero-based index, so comments(0) belongs to issue-1. It returns a copy, so call it
  // again after each write instead of keeping an earlier result.
  std::vector<test::FakeLinearComment> comments(std::size_t issue) {
    return state->items().issues[issue].comments;
  }
};

api::CommentBody comments_body(std::string text) {
  return api::CommentBody::create(std::move(text)).value();
}

TEST(LinearComments, AddPostsAsTheKeysUser) {
  CommentsFixture f;
  auto added = f.source->add_comment("issue-2", {comments_body("Looks good.")});
  ASSERT_TRUE(added.has_value() && added->has_value()) << added.error().display();
  EXPECT_EQ((*added)->body, "Looks good.");
  EXPECT_EQ((*added)->author, std::string(test::kFakeLinearViewerName));
  // The mutation comes third, after the team context and the issue lookup; the check on
  // requests()[2] below relies on that order.
  EXPECT_EQ(f.fake->names(), (std::vector<std::string>{"team_context_query", "issue_by_id_query",
                                                       "comment_create_mutation"}));
  EXPECT_EQ(f.fake->requests()[2].variables,
            json({{"input", {{"issueId", "issue-2"}, {"body", "Looks good."}}}}));
  EXPECT_EQ(f.comments(1).size(), 2u);

  // Another author is refused before anything is sent, even for no task.
  for (const char* task : {"issue-1", "issue-9"}) {
    EXPECT_EQ(linear_failure_text(f.source->add_comment(task, {comments_body("x"), "Bo"})),
              "source lin cannot post a comment as Bo, because Linear records the user whose "
              "API key makes the request as the author of every comment; leave --author out to "
              "post as that user");
  }
  // Still the three requests of the first add: neither refused call sent even an issue lookup.
  EXPECT_EQ(f.fake->requests().size(), 3u);
  // With no author given, the unknown issue is a successful call with an empty result, not an
  // error. The lookup may be sent, so the next check counts mutations rather than requests.
  EXPECT_EQ(f.source->add_comment("issue-9", {comments_body("x")}), std::nullopt);
  EXPECT_EQ(f.fake->count(LinearDoc::comment_create_mutation), 1u);
}

TEST(LinearComments, EditKeepsACopysMarkerAndDeleteAnswersTheCallersId) {
  CommentsFixture f;
  auto edited = f.source->edit_comment("issue-1", "comment-1", comments_body("Reworded."));
  ASSERT_TRUE(edited.has_value() && edited->has_value()) << edited.error().display();
  // The caller passes only the new words. The source reads the comment before updating it and puts
  // its marker back, so Linear holds marker and text while the returned body is the text alone.
  EXPECT_EQ(f.comments(0)[0].body, CommentsFixture::comments_marked("Reworded."));
  EXPECT_EQ((*edited)->body, "Reworded.");
  ASSERT_TRUE((*edited)->origin.has_value());
  EXPECT_EQ((*edited)->origin->task, "gh:7");
  EXPECT_EQ(f.fake->names(),
            (std::vector<std::string>{"team_context_query", "issue_by_id_query",
                                      "comment_by_id_query", "comment_update_mutation"}));

  // A comment of another issue, or none, is absent: nothing is written.
  const std::size_t before = f.fake->requests().size();
  EXPECT_EQ(f.source->edit_comment("issue-1", "comment-2", comments_body("x")), std::nullopt);
  EXPECT_EQ(f.source->delete_comment("issue-1", "comment-2"), std::nullopt);
  EXPECT_EQ(f.source->delete_comment("issue-9", "comment-1"), std::nullopt);
  // Five fits an issue lookup and a comment lookup for each of the first two calls, plus one issue
  // lookup for issue-9, where there is no issue to go on from.
  EXPECT_EQ(f.fake->requests().size(), before + 5);
  EXPECT_EQ(f.comments(1).size(), 1u);

  auto deleted = f.source->delete_comment("issue-2", "comment-2");
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(*deleted, std::optional<api::NativeId>("comment-2"));
  EXPECT_TRUE(f.comments(1).empty());
  // The mutation carries the comment's id and no issue, so a mismatch between the two has to be
  // caught before it is sent.
  EXPECT_EQ(f.fake->requests().back().variables, json({{"id", "comment-2"}}));
}

TEST(LinearComments, MalformedAnswers) {
  // The doc decides both which answer is replaced and which source method the loop calls.
  struct Case {
    LinearDoc doc;
    json data;
    std::string message;
  };
  // The unsuccessful create has no comment either, yet the message is about success, so that flag
  // is checked first. A string such as "yes" does not count as a boolean.
  const Case cases[] = {
      {LinearDoc::comment_create_mutation,
       {{"commentCreate", {{"success", true}, {"comment", nullptr}}}},
       "missing commentCreate.comment"},
      {LinearDoc::comment_create_mutation,
       {{"commentCreate", {{"success", false}}}},
       "Linear reported commentCreate was unsuccessful"},
      {LinearDoc::comment_update_mutation,
       {{"commentUpdate", {{"success", true}}}},
       "missing commentUpdate.comment"},
      {LinearDoc::comment_delete_mutation,
       {{"commentDelete", {{"success", "yes"}}}},
       "missing boolean commentDelete.success"},
  };
  for (const Case& c : cases) {
    // A new fixture for each case keeps one case's replaced answer and changed comments out of the
    // next.
    CommentsFixture f;
    f.state->fault(c.doc, 1, test::linear_data(c.data));
    std::string message;
    if (c.doc == LinearDoc::comment_create_mutation) {
      message = linear_failure_text(f.source->add_comment("issue-1", {comments_body("x")}));
    } else if (c.doc == LinearDoc::comment_update_mutation) {
      message =
          linear_failure_text(f.source->edit_comment("issue-1", "comment-1", comments_body("x")));
    } else {
      // Takes whatever is neither create nor update, so a case for a further document needs its
      // own branch.
      message = linear_failure_text(f.source->delete_comment("issue-1", "comment-1"));
    }
    EXPECT_EQ(message, c.message);
  }
}

TEST(LinearComments, PrivacyOnceTheWorkspaceReads) {
  CommentsFixture f;
  EXPECT_EQ(f.source->store_visibility("issue-1"), api::StoreVisibility::private_);
  EXPECT_EQ(f.source->store_visibility("issue-2"), api::StoreVisibility::private_);
  // One request serves both issues, and it is not an issue lookup: the answer comes from the
  // workspace, not from the item named.
  EXPECT_EQ(f.fake->names(), std::vector<std::string>{"team_context_query"});
  // The end of a command sends nothing and keeps the team context cached.
  EXPECT_TRUE(f.source->end_command().has_value());
  EXPECT_EQ(f.source->store_visibility("issue-1"), api::StoreVisibility::private_);
  EXPECT_EQ(f.fake->requests().size(), 1u);

  CommentsFixture no_team(json{{"team", nullptr}});
  auto refused = no_team.source->store_visibility("issue-1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, api::SourceErrorKind::refused);
  EXPECT_EQ(refused.error().message,
            "source lin cannot verify that it is private: source lin needs config.team before it "
            "can write a Linear item or a status");
  // A missing team is found from the config alone, before anything is sent.
  EXPECT_TRUE(no_team.fake->names().empty());

  test::FakeLinearWorkspace anonymous;
  anonymous.organization_id.reset();
  CommentsFixture unnamed(json::object(), anonymous);
  EXPECT_EQ(linear_failure_text(unnamed.source->store_visibility("issue-1")),
            "source lin cannot verify that it is private: Linear named no workspace for its "
            "credential");

  CommentsFixture down;
  // Set before the first call, because a team context that has been read would be reused and the
  // 503 never met.
  down.fake->answer(LinearDoc::team_context_query, test::FakeAnswer{503, {}, "down"});
  auto failed = down.source->store_visibility("issue-1");
  ASSERT_FALSE(failed.has_value());
  // A failed request leaves privacy unknown, so it must stay distinct from the refusal given when
  // no team is configured.
  EXPECT_NE(failed.error().kind, api::SourceErrorKind::refused);
}

}  // namespace
}  // namespace veltrax::linear
