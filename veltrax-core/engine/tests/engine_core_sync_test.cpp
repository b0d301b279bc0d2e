/*
 * Tests the planning side of a sync, where the engine decides what to write without any source
 * being called. plan_comment_sync compares the source's comments with the copies in the
 * destination, pairing them by the origin that each copy carries, and returns counts, writes and a
 * preview. The last test covers the report made from the record read back after a metadata write.
 */
#include <gtest/gtest.h>

#include "veltrax-core/engine/helpers.hpp"

namespace veltrax::core {
namespace {

namespace ee = engine_error;

const GlobalId kSource{"src", "T-1"};
const GlobalId kDestination{"dst", "D-1"};

api::Comment comment(std::string id, std::string body) {
  return {.id = std::move(id), .body = std::move(body)};
}

// A comment that carries an origin, the task and comment it was copied from. This mark, not the
// comment's own id or its text, is how the plan recognises a copy.
api::Comment copied(std::string id, std::string body, std::string task, std::string origin_id) {
  auto c = comment(std::move(id), std::move(body));
  c.origin = api::CommentOrigin{.task = std::move(task), .id = std::move(origin_id)};
  return c;
}

using Write = CommentSyncWrite;

TEST(CommentSyncTest, AddsEditsDeletesAndLeavesTheRest) {
  const std::vector<api::Comment> source{
      comment("c1", "first"),
      comment("c2", "second, changed"),
      comment("c3", "third"),
      // Came from the destination: never copied back.
      copied("c4", "from there", "dst:D-1", "x1"),
      // A second comment with an origin already wanted is dropped.
      copied("c5", "again", "src:T-1", "c1"),
  };
  // One comment for each way the plan can go: d0 has no origin and is left alone, d1 is unchanged,
  // d2 has an old body, d3 copies a comment that no longer exists, and d4 belongs to another task.
  const std::vector<api::Comment> destination{
      comment("d0", "a person wrote this"),
      copied("d1", "first", "src:T-1", "c1"),
      copied("d2", "second", "src:T-1", "c2"),
      copied("d3", "gone", "src:T-1", "c9"),
      copied("d4", "another task's", "elsewhere:T", "e1"),
  };
  const auto plan = plan_comment_sync(kSource, std::nullopt, source, kDestination, destination);

  // The source's c3 has no copy yet and is the one added. d0 and d4 are in none of the counts, not
  // even unchanged, since they are not copies of this task's comments.
  EXPECT_EQ(plan.counts, (CommentCounts{.added = 1, .edited = 1, .deleted = 1, .unchanged = 1}));
  ASSERT_EQ(plan.writes.size(), 3u);
  // The writes come in the order delete, edit, add. Tests further down index into the list, so a
  // changed order shows here.
  EXPECT_EQ(plan.writes[0], (Write{Write::Delete{destination[3]}}));
  ASSERT_TRUE(std::holds_alternative<Write::Edit>(plan.writes[1].write));
  // The edit addresses the destination's comment d2 but takes the body and origin from the
  // source's c2.
  const auto& edit = std::get<Write::Edit>(plan.writes[1].write);
  EXPECT_EQ(edit.id, "d2");
  EXPECT_EQ(edit.body, "second, changed");
  EXPECT_EQ(edit.origin, (api::CommentOrigin{.task = "src:T-1", .id = "c2"}));
  EXPECT_EQ(plan.writes[2],
            (Write{Write::Add{api::CommentOrigin{.task = "src:T-1", .id = "c3"}, "third"}}));

  // The preview is the destination as it would look afterwards: kept and edited comments stay in
  // their places, d3 is gone, and the new one stands at the end. A comment without an origin shows
  // its own id, since a reader has nothing else to tell it by.
  std::vector<std::string> preview;
  for (const auto& value : plan.preview) preview.push_back(value.dump());
  EXPECT_EQ(preview, (std::vector<std::string>{
                         R"({"body":"a person wrote this","id":"d0"})",
                         R"({"body":"first","origin":["src:T-1","c1"]})",
                         R"({"body":"second, changed","origin":["src:T-1","c2"]})",
                         R"({"body":"another task's","origin":["elsewhere:T","e1"]})",
                         R"({"body":"third","origin":["src:T-1","c3"]})",
                     }));
}

TEST(CommentSyncTest, AChangeOfUpdatedAtAloneIsAnEdit) {
  auto source = comment("c1", "same");
  // The copy has the same body but no update time. The count must be one edit and nothing else, so
  // the pair is not also counted as unchanged.
  source.updated_at = api::Timestamp{};
  const auto destination = copied("d1", "same", "src:T-1", "c1");
  const auto plan = plan_comment_sync(kSource, std::nullopt, {source}, kDestination, {destination});
  EXPECT_EQ(plan.counts, (CommentCounts{.edited = 1}));
}

TEST(CommentSyncTest, CopiesOfTheSourcesOwnOriginAreOurs) {
  // The source task was itself copied from `up:U-1`; a destination copy of
  // a comment of that task whose comment is gone is deleted.
  const auto destination = copied("d1", "old", "up:U-1", "u1");
  // The second argument is the origin of the source task itself. With it given, a copy marked
  // "up:U-1" falls under this sync, and as the source has no comments left it is deleted.
  const auto plan =
      plan_comment_sync(kSource, GlobalId{"up", "U-1"}, {}, std::nullopt, {destination});
  EXPECT_EQ(plan.counts, (CommentCounts{.deleted = 1}));
  // The same destination without that origin: "up:U-1" is now a foreign task, so the copy is
  // neither counted nor touched.
  const auto kept = plan_comment_sync(kSource, std::nullopt, {}, std::nullopt, {destination});
  EXPECT_EQ(kept.counts, CommentCounts{});
  EXPECT_TRUE(kept.writes.empty());
}

TEST(MetadataSetReportTest, TakesTheValueReadBack) {
  const GlobalId target{"work", "T-1"};
  const api::Metadata metadata{{"team.name", "core"}};
  // The reported value is looked up in the metadata passed in, which stands for the record the
  // source answered with, and not taken from what was to be written.
  const auto report = metadata_set_report(target, "team.name", metadata, std::nullopt);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->value, "core");
  // A key missing from that record is an error, because reporting success would claim a value
  // nobody has seen. The message says that the state is unknown and not that the write failed.
  EXPECT_EQ(metadata_set_report(target, "team.lead", metadata, std::nullopt).error(),
            EngineError(ee::SourceFailed{
                "work", api::SourceError::malformed(
                            "the record work:T-1 it answered the write with does not hold the "
                            "key team.lead it was just written under: another writer changed "
                            "the item after this write, or the source does not keep the key, so "
                            "whether the key is held is unknown; next: read work:T-1 back, and "
                            "set the key again if it is missing.")}));
}

}  // namespace
}  // namespace veltrax::core
