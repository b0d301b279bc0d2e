// Taking back what a failed copy wrote, and the two single writes the undo
// and the link pass make.
#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/json_write.hpp"
#include "veltrax-core/engine/copy/resolve.hpp"
#include "veltrax-core/engine/copy/undo.hpp"
#include "veltrax-core/engine/tests/boundary_fixtures.hpp"
#include "veltrax-core/engine/tests/copy_fixtures.hpp"
#include "veltrax-plugin-api/work_json.hpp"

namespace veltrax::core::copy_test {
namespace {

using nlohmann::json;
using test::ScriptedSource;

// The three origins share the task home:T-1 and differ only in comment id, so a marked body in the
// destination belongs to exactly one of the edited, the deleted and the added comment.
const api::CommentOrigin kOriginE{"home:T-1", "e"};
const api::CommentOrigin kOriginD{"home:T-1", "d"};
const api::CommentOrigin kOriginA{"home:T-1", "a"};

std::string marked(const api::CommentOrigin& origin, std::string_view body) {
  return api::write_comment_origin_marker(origin, body);
}

// Replaces the item's whole metadata instead of merging into it, so a caller must pass every key
// the item should hold.
api::Task with(api::Task item, api::Metadata metadata) {
  item.metadata = std::move(metadata);
  return item;
}

// Source `home` and destination `work` as they stood before a copy
// (`copied` false) or as the copy left them (`copied` true), and the log of
// what that copy wrote: two links, three comment changes on W-4, an update
// of W-1 and the creates of W-2 and W-3.
struct UndoWorld {
  // Both states are built from the same literals, so what differs between them is exactly what the
  // copy wrote. The log is filled whatever `copied` is, which lets a test run a logged step
  // against a world the copy never reached.
  explicit UndoWorld(bool copied) {
    home = world.add("home");
    work = world.add("work");
    // A link to a third source that stood before the copy. Taking back T-1's link must put this
    // value back; dropping the whole key would lose it.
    const json other_link = {{"other", "other:O-1"}};
    json t1_links = other_link;
    if (copied) t1_links["work"] = "work:W-1";
    home->hold_task(with(task("T-1"), {{"veltrax.copies", t1_links}}));
    // T-2 had metadata but no link key before the copy, so its undo has to remove the key and
    // leave team.x. That is why its log entry holds no earlier value while T-1's does.
    api::Metadata t2 = {{"team.x", 1}};
    if (copied) t2["veltrax.copies"] = {{"work", "work:W-2"}};
    home->hold_task(with(task("T-2"), t2));
    // T-2 is put back by a write of the whole task. This edge shows up in the compared state if
    // that write leaves the edges out.
    home->hold_task_edge(edge_to("T-2", "T-3"));

    // One value serves as the held task before the copy and as the earlier reading in the log, so
    // a correct undo has to reproduce it key for key.
    const api::Task w1_before =
        with(task("W-1", "before"), {{"veltrax.origin", "home:T-1"}, {"team.y", "b"}});
    // The copied form differs in title, in the value of team.y and in lacking veltrax.origin, so
    // the undo must restore a changed field, a changed value and a missing key.
    work->hold_task(copied ? with(task("W-1", "after"), {{"team.y", "a"}}) : w1_before);
    work->hold_task_edge(edge_to("W-1", copied ? "W-9" : "W-8"));
    if (copied) {
      work->hold_task(task("W-2"));
      work->hold_task(task("W-3"));
    }
    work->hold_task(task("W-4"));
    // The edited comment keeps its id cE in both states and only the body moves from "old" to
    // "new", so taking it back is an edit and not a delete and an add.
    work->hold_comment("W-4", comment("cE", marked(kOriginE, copied ? "new" : "old")));
    if (copied) {
      work->hold_comment("W-4", comment("cA", marked(kOriginA, "added")));
    } else {
      work->hold_comment("W-4", comment("cD", marked(kOriginD, "gone")));
    }

    // The entries stand in the order written, oldest first. The undo walks them backwards, so T-2
    // is put back before T-1, and the tables below rely on that order.
    log.links = {LinkChange{"home", "T-1", api::RenderedItemKind::task, other_link},
                 LinkChange{"home", "T-2", api::RenderedItemKind::task, std::nullopt}};
    // An added comment needs just its id to be deleted again, and an edited one its id with the
    // old body and origin. A deleted one is logged without an id, because putting it back is a new
    // add.
    log.comments = {
        CommentChange{"work", "W-4", CommentChange::Added{"cA"}},
        CommentChange{"work", "W-4", CommentChange::Edited{"cE", {"old", kOriginE}}},
        CommentChange{"work", "W-4", CommentChange::Deleted{{"gone", kOriginD}}},
    };
    // W-1 is logged first, so it is the last item taken back. Its entry carries the edge to W-8
    // beside the task, since the copy replaced that edge by one to W-9.
    log_item_write(log, ItemChange{"work", "W-1", api::RenderedItemKind::task,
                                   ItemChange::Updated{{w1_before, {edge_to("W-1", "W-8")}, {}}}});
    log_item_write(log,
                   ItemChange{"work", "W-2", api::RenderedItemKind::task, ItemChange::Created{}});
    log_item_write(log,
                   ItemChange{"work", "W-3", api::RenderedItemKind::task, ItemChange::Created{}});
    // A later write of an item the copy created is not kept...
    log_item_write(log, ItemChange{"work", "W-3", api::RenderedItemKind::task,
                                   ItemChange::Updated{{task("W-3", "first"), {}, {}}}});
    // ...and one logged anyway is passed over by the undo.
    log.items.push_back(ItemChange{"work", "W-3", api::RenderedItemKind::task,
                                   ItemChange::Updated{{task("W-3", "first"), {}, {}}}});
  }

  static api::Comment comment(std::string id, std::string body) {
    // The qualified name is needed: inside the struct a plain `comment` finds this member first
    // and would call itself without end.
    return copy_test::comment(std::move(id), std::move(body));
  }

  // Everything an undo may touch, by the piece it concerns.
  std::map<std::string, std::string> state() const {
    // The keys double as the `piece` names in the tests, which look them up with at(); a key
    // spelled otherwise there throws instead of comparing.
    std::map<std::string, std::string> out;
    // Joins the task and its edges in one text, so an undo that restores the fields but loses an
    // edge still compares unequal. An item not held reads as "absent".
    const auto item = [](const std::optional<api::Task>& held,
                         const std::vector<api::DependencyEdge>& edges) {
      return held ? platform::to_compact(*held) + platform::to_compact(edges) : "absent";
    };
    out["home:T-1"] = item(home->held_task("T-1"), home->held_task_edges("T-1"));
    out["home:T-2"] = item(home->held_task("T-2"), home->held_task_edges("T-2"));
    for (const char* id : {"W-1", "W-2", "W-3"}) {
      out[std::string("work:") + id] = item(work->held_task(id), work->held_task_edges(id));
    }
    const auto comments = work->held_comments("W-4");
    // Counts by stored body and not by id, because a deleted comment that is added back need not
    // get its old id. A comment put back twice would read "2" and fail the comparison.
    const auto bodies = [&](const std::string& body) {
      return std::count_if(comments.begin(), comments.end(),
                           [&](const api::Comment& c) { return c.body == body; });
    };
    out["comment added"] = std::to_string(bodies(marked(kOriginA, "added")));
    // Old and new bodies are counted side by side: "1/0" before the copy, "0/1" after it. An undo
    // that added the old body without removing the new one would read "1/1".
    out["comment edited"] = std::to_string(bodies(marked(kOriginE, "old"))) + "/" +
                            std::to_string(bodies(marked(kOriginE, "new")));
    out["comment deleted"] = std::to_string(bodies(marked(kOriginD, "gone")));
    return out;
  }

  copy_test::CopyWorld world;
  std::shared_ptr<ScriptedSource> home;
  std::shared_ptr<ScriptedSource> work;
  UndoLog log;
};

// T-7 is no item of UndoWorld, so the cause cannot be mistaken for one of the items named as taken
// back or left.
const EngineError kCopyFailure = engine_error::NoSuchItem{"home:T-7"};

TEST(UndoCopy, EachFailedStepLeavesOnlyItsItemAsTheCopyLeftItAndIsNamed) {
  const auto before = UndoWorld(false).state();
  const auto after = UndoWorld(true).state();
  // Guards the test itself: were the two states equal, the comparisons below would pass without an
  // undo doing anything.
  ASSERT_NE(before, after);

  struct Case {
    const char* piece;
    bool at_home;
    std::string operation;
    // Which call of the operation is refused, counted from 1. W-3 is deleted before W-2, so
    // refusing the second delete_task is what leaves W-2 standing.
    std::size_t nth;
    GlobalId named;
  };
  // The rows follow the order of the undo: links, comments, then items, newest first in each
  // group. T-2 goes back by a whole write because its key must vanish, while T-1 has an earlier
  // value that a metadata write can set.
  const std::vector<Case> cases = {
      {"home:T-2", true, "write_task", 1, {"home", "T-2"}},
      {"home:T-1", true, "set_task_metadata", 1, {"home", "T-1"}},
      {"comment deleted", false, "add_comment", 1, {"work", "W-4"}},
      {"comment edited", false, "edit_comment", 1, {"work", "W-4"}},
      {"comment added", false, "delete_comment", 1, {"work", "W-4"}},
      {"work:W-3", false, "delete_task", 1, {"work", "W-3"}},
      {"work:W-2", false, "delete_task", 2, {"work", "W-2"}},
      {"work:W-1", false, "write_task", 1, {"work", "W-1"}},
  };
  const api::SourceError refusal = api::SourceError::refused("not now");
  for (const auto& c : cases) {
    // Each case needs a fresh world, because the undo changes the sources and the refusal stays
    // tied to the source it was set on.
    UndoWorld copied(true);
    (c.at_home ? copied.home : copied.work)->refuse_nth(c.operation, c.nth, refusal);
    const EngineError answer = undo_copy(kCopyFailure, copied.log, copied.world.engine());
    EXPECT_EQ(answer, rollback_failed(kCopyFailure, refusal, {c.named})) << c.piece;
    // One refused step must not stop the others. With W-3's delete refused, for example, the
    // expected state is the one before the copy with the single entry "work:W-3" taken from the
    // state after it.
    auto expected = before;
    expected[c.piece] = after.at(c.piece);
    EXPECT_EQ(copied.state(), expected) << c.piece;
  }

  // Everything taken back, the failure says so, naming each item once.
  UndoWorld copied(true);
  // The three comment changes on W-4 give one mention, and so do the entries logged for W-3. The
  // ids stand in the order the undo reached them.
  EXPECT_EQ(undo_copy(kCopyFailure, copied.log, copied.world.engine()),
            copy_undone(kCopyFailure, {{"home", "T-2"},
                                       {"home", "T-1"},
                                       {"work", "W-4"},
                                       {"work", "W-3"},
                                       {"work", "W-2"},
                                       {"work", "W-1"}}));
  EXPECT_EQ(copied.state(), before);
}

// An item the copy meant to update but whose write never landed reads as
// it did: it is not written at all, and nothing is said to be taken back.
TEST(UndoCopy, AnItemThatStillReadsAsItDidIsLeftAlone) {
  UndoWorld untouched(false);
  const auto before = untouched.state();
  UndoLog log;
  // W-1 was logged first, so front() is its update entry; the assertion below fails if that order
  // ever changes. In this world W-1 already reads as the entry's earlier form.
  log.items = {untouched.log.items.front()};
  ASSERT_TRUE(std::holds_alternative<ItemChange::Updated>(log.items.front().change));
  untouched.work->clear_calls();
  // With nothing written back, the caller gets the copy's failure unchanged and not wrapped as an
  // undone copy.
  EXPECT_EQ(undo_copy(kCopyFailure, log, untouched.world.engine()), kCopyFailure);
  // Reads are allowed, since the undo has to compare the item with its logged form; just the write
  // operations are forbidden.
  for (const std::string& operation : untouched.work->operations()) {
    EXPECT_FALSE(operation.starts_with("write_")) << operation;
  }
  EXPECT_EQ(untouched.state(), before);
}

// A full disk fails every comment step; a task the copy created is deleted
// with its comments, and named only when it could not be deleted.
TEST(UndoCopy, ATaskTheCopyCreatedIsNamedOnlyWhenItStays) {
  const api::SourceError full = api::SourceError::unavailable("No space left on device");
  for (const bool delete_fails : {false, true}) {
    UndoWorld copied(true);
    copied.work->hold_comment("W-2", UndoWorld::comment("cN", marked(kOriginA, "on new")));
    UndoLog log;
    // Both entries concern a comment on W-2, which this same log says the copy created. Walked
    // backwards, the edit is tried first, then the removal of the added comment, then the delete
    // of the task.
    log.comments = {CommentChange{"work", "W-2", CommentChange::Added{"cN"}},
                    CommentChange{"work", "W-2", CommentChange::Edited{"cN", {"x", kOriginA}}}};
    log_item_write(log,
                   ItemChange{"work", "W-2", api::RenderedItemKind::task, ItemChange::Created{}});
    copied.work->refuse_nth("delete_comment", 1, full);
    copied.work->refuse_nth("edit_comment", 1, full);
    if (delete_fails) copied.work->refuse_nth("delete_task", 1, full);
    const EngineError answer = undo_copy(kCopyFailure, log, copied.world.engine());
    if (delete_fails) {
      // Three steps were refused, yet W-2 is named once, for the task that stayed. When its delete
      // succeeds instead, the failed comment steps no longer matter, because the comments went
      // with the task.
      EXPECT_EQ(answer, rollback_failed(kCopyFailure, full, {GlobalId{"work", "W-2"}}));
    } else {
      EXPECT_EQ(answer, copy_undone(kCopyFailure, {GlobalId{"work", "W-2"}}));
      EXPECT_EQ(copied.state().at("work:W-2"), "absent");
    }
  }
}

TEST(UndoCopy, ADestinationThatCouldNotBeBuiltFailsEveryStepThere) {
  UndoWorld copied(true);
  copy_test::CopyWorld broken;
  // The same home source is registered in a second world, so the steps on the source side still
  // succeed while each step at work meets the build error.
  broken.add_source("home", copied.home);
  const api::SourceError build_error = api::SourceError::config("bad token");
  broken.break_source("work", build_error);
  const Engine engine = broken.engine();

  const EngineError answer = undo_copy(kCopyFailure, copied.log, engine);
  const auto* failed = answer.get_if<engine_error::RollbackFailed>();
  ASSERT_NE(failed, nullptr);
  // The error kept is not the build error itself but an unavailable error carrying the text of the
  // broken destination, so the message names the source concerned.
  EXPECT_EQ(failed->error,
            api::SourceError::unavailable(
                EngineError(engine_error::DestinationBroken{"work", build_error}).text()));
  const GlobalId w4{"work", "W-4"};
  // Here W-4 stands three times, once for each failed comment step, unlike the list of a complete
  // undo, which names it once. No home id appears, because both links were put back.
  EXPECT_EQ(failed->holding,
            (std::vector<GlobalId>{w4, w4, w4, {"work", "W-3"}, {"work", "W-2"}, {"work", "W-1"}}));
  EXPECT_EQ(*failed->cause, kCopyFailure);
  EXPECT_THAT(answer.text(), ::testing::StartsWith("the copy failed and could not be undone.\n"
                                                   "it failed because: no item with the id "
                                                   "home:T-7\nnext:"));
}

TEST(UndoCopy, ALinkOfAnItemGoneSinceIsDoneWithoutWriting) {
  UndoWorld copied(true);
  ASSERT_TRUE(copied.home->delete_task("T-2").has_value());
  copied.home->clear_calls();
  UndoLog links;
  // links[1] is T-2's entry, the item just deleted. With no task left to hold a link, the step
  // counts as done: one read, no write, and the copy's failure comes back as it was.
  links.links = {copied.log.links[1]};
  EXPECT_EQ(undo_copy(kCopyFailure, links, copied.world.engine()), kCopyFailure);
  EXPECT_EQ(copied.home->operations(), (std::vector<std::string>{"get_task"}));
  EXPECT_EQ(undo_copy(kCopyFailure, UndoLog{}, copied.world.engine()), kCopyFailure);
}

// The request the check is shown for what `surface` holds.
json request_of(const PublicationSurface& surface) {
  return {{"destination", "public"},
          {"metadata", surface.metadata},
          {"paths", surface.paths},
          {"text", surface.text}};
}

// What a task's whole write stores, as it landed.
json stored_request(const ScriptedSource& source, const api::NativeId& id) {
  // Dereferences the held task, so the id must be held by the source. It goes through the same
  // surface function as the stored item, which keeps the expectation in step with what a whole
  // write stores.
  return request_of(
      stored_item_surface(ItemBefore{*source.held_task(id), source.held_task_edges(id), {}}));
}

// Every write an undo makes, to the copy's source side as to its
// destination, is shown to the check first with exactly what it stores; a
// refusal leaves that item as the copy left it and names it, and the other
// steps still run.
TEST(UndoCopy, EveryWriteBackIsShownToTheCheckAndARefusalWritesNothing) {
  const auto before = UndoWorld(false).state();
  const auto after = UndoWorld(true).state();
  for (const bool refused : {false, true}) {
    boundary_test::World checks;
    checks.use_commands(false, true);
    if (refused) checks.answer_check(R"({"verdict":"refuse","surface":"metadata"})", 1);
    UndoWorld copied(true);
    // The policy is set once the world is seeded and before its engine is built, so what the check
    // is shown comes from the undo alone.
    copied.world.set_boundary(build_write_policy_from_config(checks.policy, {}));
    const EngineError answer = undo_copy(kCopyFailure, copied.log, copied.world.engine());
    std::vector<json> shown;
    for (const std::string& line : checks.checks()) {
      // Empty lines are skipped because parsing an empty text as JSON throws.
      if (!line.empty()) shown.push_back(json::parse(line));
    }
    // Five requests: two links, the deleted comment added back, the edited one restored, and W-1.
    // The deletes of comment cA and of W-2 and W-3 account for the other steps. This must hold
    // before the indexing below.
    ASSERT_EQ(shown.size(), 5u) << refused;
    // Newest first: the links, the comments, then the items (deletes store
    // nothing and are not shown).
    const json link = {{"destination", "public"},
                       {"metadata", {"veltrax.copies", "other", "other:O-1"}},
                       {"paths", json::array()},
                       {"text", json::array()}};
    EXPECT_EQ(shown[1], link);
    const auto comment = [](const char* body, const api::CommentOrigin& origin) {
      return json{{"destination", "public"},
                  {"metadata", {origin.task, origin.id}},
                  {"paths", json::array()},
                  {"text", {body}}};
    };
    // A comment is shown with its plain body as text and its origin as metadata, not as the marked
    // body that the source stores.
    EXPECT_EQ(shown[2], comment("gone", kOriginD));
    EXPECT_EQ(shown[3], comment("old", kOriginE));
    if (!refused) {
      EXPECT_EQ(shown[0], stored_request(*copied.home, "T-2"));
      EXPECT_EQ(shown[4], stored_request(*copied.work, "W-1"));
      EXPECT_EQ(copied.state(), before);
      continue;
    }
    // After a refusal the copied world still holds what the copy left, so the expected requests
    // are read from a world as it stood before the copy.
    const UndoWorld earlier(false);
    EXPECT_EQ(shown[0], stored_request(*earlier.home, "T-2"));
    EXPECT_EQ(shown[4], stored_request(*earlier.work, "W-1"));
    const auto* failed = answer.get_if<engine_error::RollbackFailed>();
    ASSERT_NE(failed, nullptr) << answer.text();
    const GlobalId w4{"work", "W-4"};
    // W-4 stands twice, for the add and the edit. W-2 and W-3 are missing since deletes are not
    // checked and went through.
    EXPECT_EQ(failed->holding,
              (std::vector<GlobalId>{{"home", "T-2"}, {"home", "T-1"}, w4, w4, {"work", "W-1"}}));
    EXPECT_THAT(failed->error.message.value_or(""),
                ::testing::StartsWith("home:T-2 as it read before the copy was not written to "
                                      "source home, which is not verified private: it carries a "
                                      "term of a private repository in its metadata\n"));
    // The pieces not listed, the added comment and the created W-2 and W-3, are expected to be
    // gone, which shows that the steps after a refusal still ran.
    auto expected = before;
    for (const char* piece :
         {"home:T-2", "home:T-1", "comment deleted", "comment edited", "work:W-1"}) {
      expected[piece] = after.at(piece);
    }
    EXPECT_EQ(copied.state(), expected);
    for (const std::string& operation : copied.home->operations()) {
      EXPECT_FALSE(operation.starts_with("write_") || operation.starts_with("set_")) << operation;
    }
  }
}

TEST(PutBackItem, UsesTheWriteOfItsKindAndTheAssetFormOnlyWhereThereIsOne) {
  copy_test::CopyWorld world;
  auto work = world.add("work");
  const config::BuiltSource destination{"work", work};
  const api::AssetWrite assets{
      {api::new_asset_payload(*api::validate_asset_name("a.png"), "bytes")}, std::nullopt};
  struct Case {
    CopiedItem item;
    std::optional<api::AssetWrite> assets;
    std::string operation;
  };
  // The last row gives assets with a project and still expects write_project: a project has no
  // asset form, so the payload does not change the choice of write.
  const std::vector<Case> cases = {
      {task("X-1"), std::nullopt, "write_task"},
      {task("X-1"), assets, "write_task_with_assets"},
      {copy_test::document("X-1"), assets, "write_document_with_assets"},
      {copy_test::document("X-1"), std::nullopt, "write_document"},
      {copy_test::project("X-1"), assets, "write_project"},
  };
  for (const auto& c : cases) {
    work->clear_calls();
    ASSERT_TRUE(
        put_back_item(world.engine(), destination, "X-1", ItemBefore{c.item, {}, c.assets}, "X-1"));
    EXPECT_EQ(work->calls(), (std::vector<test::SourceCall>{{c.operation, {"X-1"}}}));
  }
  // Read after the loop, so the plain document and project writes that follow the last write with
  // assets must have left the stored assets as they were.
  EXPECT_EQ(work->held_asset_write("X-1"), assets);
}

TEST(WriteCopiesLink, TellsWhetherTheSourceWrote) {
  copy_test::CopyWorld world;
  auto home = world.add("home");
  home->hold_project(copy_test::project("P-1"));
  const config::BuiltSource source{"home", home};
  const json value = {{"work", "work:W-1"}};
  const Engine engine = world.engine();
  // Three results are told apart: true when the source wrote, false when there was nothing to
  // write to or the source wrote nothing, and an error when it refused.
  EXPECT_EQ(write_copies_link(engine, source, api::RenderedItemKind::project, "P-1", value), true);
  EXPECT_TRUE(
      platform::json_equal(home->held_project("P-1")->metadata.at("veltrax.copies"), value));
  EXPECT_EQ(write_copies_link(engine, source, api::RenderedItemKind::document, "D-9", value),
            false);
  // The source now reports success without writing. The caller must see false, since a link that
  // never landed needs no undo.
  home->set_metadata_writes_nothing(true);
  EXPECT_EQ(write_copies_link(engine, source, api::RenderedItemKind::project, "P-1", value), false);
  // The refusal is set on the task operation, so this call also shows that the kind picks the
  // operation. The source's name is put into the error on the way out.
  home->refuse("set_task_metadata", api::SourceError::refused("read-only"));
  const auto refused = write_copies_link(engine, source, api::RenderedItemKind::task, "T-1", value);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), copy_source_failure("home", api::SourceError::refused("read-only")));
}

}  // namespace
}  // namespace veltrax::core::copy_test
