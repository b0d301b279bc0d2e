/*
 * Takes a task and its board's fields from cache records into a source and back out again. A
 * record goes in through prime_cache_context and comes back through cache_context or
 * cache_board_context, and the tests compare the JSON. The comments are held in source->primed,
 * while the task records and the board's fields sit in locked views, so some tests write to those
 * directly to set up a state first. The remaining cases show which records are refused, which of
 * two board snapshots wins, and what is left after an item is forgotten.
 */
#include "veltrax-github-projects/cache_hooks.hpp"

#include <gtest/gtest.h>

#include "tests/support/fake_github.hpp"
#include "veltrax-github-projects/tests/test_source.hpp"
#include "veltrax-plugin-api/comment.hpp"

namespace veltrax::github {
namespace {

using nlohmann::json;

Resolved hooks_task(std::string id = "I_1") {
  Resolved r;
  // Built before id is moved from on the next line; the other way round the item id could come out
  // as a bare "PVTI_".
  r.item_id = "PVTI_" + id;
  r.id = std::move(id);
  r.kind = BoardKind::work(api::ItemKind::task);
  r.title = "Task";
  r.status = {api::StatusCategory::todo, "Todo"};
  r.priority = HeldPriority::read(api::Priority::none);
  r.board_id = "PVT_1";
  return r;
}

// Passing {} for the comments gives an empty optional, a list never seen whole, and not an empty
// list. Version 1 is the one the hooks take; a record with 2 is refused.
json hooks_context(const Resolved& item, std::optional<CommentRecord> comments,
                   std::uint64_t version = 1) {
  return write_context_record({version, item, std::move(comments)});
}

// The marker is the only node, so a test can tell from the exported JSON which snapshot it got.
json hooks_board(std::string id, std::string marker) {
  return write_board_record({1, {std::move(id), json{{"nodes", json::array({marker})}}}});
}

std::string copied_body() {
  return api::write_comment_origin_marker(
      {"md:notes-1", "c-7", "ann", std::nullopt, std::nullopt, std::nullopt}, "Copied text");
}

test::CommentShape hooks_comment(std::string id, std::string body = "A comment") {
  test::CommentShape comment;
  comment.id = std::move(id);
  comment.body = std::move(body);
  return comment;
}

TEST(CacheHooks, APrimedContextExportsTheSameComments) {
  // The last two cases must stay apart. An empty list says the task is known to have no comments,
  // so looking up IC_1 answers not_held; a missing list says nothing is known, so the same lookup
  // answers not_primed.
  const std::optional<CommentRecord> cases[] = {
      CommentRecord{{"IC_1", "first\r\n\"q\" \\ é"}, {"IC_2", copied_body()}},
      CommentRecord{},
      std::nullopt,
  };
  for (const auto& comments : cases) {
    auto source = make_test_source();
    const json stored = hooks_context(hooks_task(), comments);
    ASSERT_TRUE(prime_cache_context(*source, "I_1", stored, nullptr));
    const auto exported = cache_context(*source, "I_1");
    ASSERT_TRUE(exported);
    // Compared as text, so line endings, quotes, backslashes, non-ASCII letters and the origin
    // marker all have to come back byte for byte.
    EXPECT_EQ(exported->dump(), stored.dump());
    // Twice over: the export reads back as it was primed.
    ASSERT_TRUE(prime_cache_context(*source, "I_1", *exported, nullptr));
    EXPECT_EQ(cache_context(*source, "I_1")->dump(), stored.dump());
    EXPECT_EQ(source->primed.primed_field_value("I_1", "IC_1").state,
              comments ? (comments->empty() ? PrimedFieldValue::State::not_held
                                            : PrimedFieldValue::State::held)
                       : PrimedFieldValue::State::not_primed);
  }
}

TEST(CacheHooks, AnAnswerShowingTheWholeListIsWhatIsExported) {
  auto source = make_test_source();
  // A list remembered before the prime is older than what the cache kept.
  remember_issue_comments(source->primed, "I_1",
                          json{{"comments", test::comment_page({hooks_comment("IC_OLD")})}});
  ASSERT_TRUE(prime_cache_context(
      *source, "I_1", hooks_context(hooks_task(), CommentRecord{{"IC_1", "kept"}}), nullptr));
  EXPECT_EQ((*cache_context(*source, "I_1"))["comments"], (json{{"IC_1", "kept"}}));

  // Only a page: the memory is left as it was.
  remember_issue_comments(
      source->primed, "I_1",
      json{{"comments", test::comment_page({hooks_comment("IC_9")}, true, "c1")}});
  EXPECT_EQ((*cache_context(*source, "I_1"))["comments"], (json{{"IC_1", "kept"}}));

  remember_issue_comments(
      source->primed, "I_1",
      json{{"comments",
            test::comment_page({hooks_comment("IC_1"), hooks_comment("IC_2", copied_body())})}});
  // This page has no further one, so it counts as the whole list and replaces the primed one: IC_1
  // changes from "kept" to "A comment" and IC_2 appears.
  EXPECT_EQ((*cache_context(*source, "I_1"))["comments"],
            (json{{"IC_1", "A comment"}, {"IC_2", copied_body()}}));
}

TEST(CacheHooks, OnlyATaskOfThisKeyAndVersionIsTaken) {
  auto source = make_test_source();
  Resolved project = hooks_task();
  project.kind = BoardKind::work(api::ItemKind::project);
  Resolved document = hooks_task();
  document.kind = BoardKind::document();
  // Each record has one thing wrong for key I_1: the version, the id, the kind (twice), or not
  // being a record at all.
  const json refused[] = {
      hooks_context(hooks_task(), std::nullopt, 2), hooks_context(hooks_task("I_2"), std::nullopt),
      hooks_context(project, std::nullopt), hooks_context(document, std::nullopt), json("garbage")};
  for (const json& context : refused) {
    EXPECT_FALSE(prime_cache_context(*source, "I_1", context, nullptr)) << context.dump();
    // A refused record must leave no trace, or the key would count as primed with nothing behind
    // it.
    EXPECT_FALSE(source->primed.is_primed_or_forgotten("I_1"));
    EXPECT_FALSE(cache_context(*source, "I_1"));
  }
  // A project's or a document's record, held by the run, exports nothing.
  for (const Resolved& held : {project, document}) {
    (**source->views.resolved_items.lock()).insert_or_assign("I_1", held);
    EXPECT_FALSE(cache_context(*source, "I_1"));
  }
  // A task whose comments were never seen whole exports null.
  (**source->views.resolved_items.lock()).insert_or_assign("I_1", hooks_task());
  EXPECT_TRUE((*cache_context(*source, "I_1"))["comments"].is_null());
}

TEST(CacheHooks, TheBoardIsTakenOnlyForTheItemsBoardAndAnEmptyView) {
  auto source = make_test_source();
  EXPECT_FALSE(cache_board_context(*source));

  const json other = hooks_board("PVT_2", "other");
  // A board record for PVT_2 does not spoil the prime of an item on PVT_1. The item is taken, and
  // the foreign fields reach neither the view nor the item.
  ASSERT_TRUE(prime_cache_context(*source, "I_1", hooks_context(hooks_task(), {}), &other));
  // The first star unwraps the result of the lock, which is empty for a poisoned view, and the
  // second reaches the guarded value.
  EXPECT_FALSE((**source->views.board_fields.lock()));
  EXPECT_FALSE((**source->views.resolved_items.lock()).at("I_1").board_fields);
  EXPECT_FALSE(cache_board_context(*source));

  const json same = hooks_board("PVT_1", "cached");
  ASSERT_TRUE(prime_cache_context(*source, "I_1", hooks_context(hooks_task(), {}), &same));
  EXPECT_EQ(*cache_board_context(*source), same);

  // A view already holding a snapshot keeps it; the item takes the board's.
  **source->views.board_fields.lock() = BoardFields{"PVT_1", json{{"nodes", json::array()}}};
  const json newer = hooks_board("PVT_1", "newer");
  ASSERT_TRUE(prime_cache_context(*source, "I_2", hooks_context(hooks_task("I_2"), {}), &newer));
  // I_2 was primed with "newer", yet the export still shows the empty node list, because the
  // view's own snapshot comes before those carried by items.
  EXPECT_EQ((*cache_board_context(*source))["fields"]["fields"], (json{{"nodes", json::array()}}));
  EXPECT_EQ(*(**source->views.resolved_items.lock()).at("I_2").board_fields,
            newer["fields"]["fields"]);

  // With the view empty, the first record by id that carries the board's fields.
  (**source->views.board_fields.lock()).reset();
  // I_1 carries "cached" and I_2 carries "newer"; I_1 sorts first, so its fields are exported.
  EXPECT_EQ(*cache_board_context(*source), same);
}

TEST(CacheHooks, AForgottenItemLeavesNothingBehind) {
  auto source = make_test_source();
  const json board = hooks_board("PVT_1", "cached");
  ASSERT_TRUE(prime_cache_context(*source, "I_1", hooks_context(hooks_task(), {}), &board));
  forget_cached_item(*source, "I_1");
  EXPECT_FALSE(cache_context(*source, "I_1"));
  // The board's view is emptied along with the item, so the next board export cannot show fields
  // from before the change.
  EXPECT_FALSE(**source->views.board_fields.lock());
  EXPECT_FALSE(cache_board_context(*source));
  EXPECT_EQ(source->primed.primed_field_value("I_1", "IC_1").state,
            PrimedFieldValue::State::not_primed);
  // The key stays marked although its values are gone, which is how a forgotten item differs from
  // one never primed.
  EXPECT_TRUE(source->primed.is_primed_or_forgotten("I_1"));

  // A poisoned view is skipped, not failed.
  source->views.resolved_items.poison_for_test();
  forget_cached_item(*source, "I_1");
  EXPECT_FALSE(cache_context(*source, "I_1"));
  EXPECT_FALSE(prime_cache_context(*source, "I_1", hooks_context(hooks_task(), {}), nullptr));
}

}  // namespace
}  // namespace veltrax::github
