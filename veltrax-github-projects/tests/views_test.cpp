/*
 * Exercises SourceViews, the guarded record of what a source has read and written during a run.
 * The tests put records in through record_written_item and note_commented_issue, or by assigning
 * through a lock, and then read the views back as copies. They pin where a written item is copied,
 * how a deleted or mutated item leaves the views, and what survives the reset between commands. A
 * view whose guard was held while an exception unwound refuses further locks until that reset, and
 * a function that walks several views stops at the first such refusal.
 */
#include "veltrax-github-projects/views.hpp"

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace veltrax::github {
namespace {

// Derives the board item id from the id, so record("B") holds "PVTI_B" and, unless a title is
// given, shows up in the expectations as "B=t".
Resolved record(std::string id, std::string title = "t") {
  Resolved r;
  r.id = std::move(id);
  r.item_id = "PVTI_" + r.id;
  r.title = std::move(title);
  r.kind = BoardKind::work(api::ItemKind::task);
  return r;
}

// Flattens a list to "id=title" strings in list order, so one comparison checks membership, order
// and which copy of a record is held.
std::vector<std::string> titles(const ResolvedList& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.id + "=" + r.title);
  return out;
}

// Holds the lock just long enough to copy the value, so the caller can go on to functions that
// lock the same view. The view must not be poisoned: a refused lock carries no guard for the
// double dereference.
template <class T>
T copy_of(GuardedView<T>& view) {
  auto guard = view.lock();
  EXPECT_TRUE(guard);
  return **guard;
}

// The last argument of record_written_item says whether the write created the item. The later
// update of A replaces the copy in created_this_run and adds nothing to written_this_run, so an
// item created in this run is not listed twice.
TEST(WrittenItems, ACreatedItemStaysOnlyInTheCreatedList) {
  SourceViews views;
  ASSERT_TRUE(record_written_item(views, record("A", "new"), true));
  ASSERT_TRUE(record_written_item(views, record("A", "updated"), false));
  EXPECT_EQ(titles(copy_of(views.created_this_run)), std::vector<std::string>{"A=updated"});
  EXPECT_TRUE(copy_of(views.written_this_run).empty());
  EXPECT_EQ(copy_of(views.resolved_items).at("A").title, "updated");
}

TEST(WrittenItems, AnUpdateReplacesCopiesOnlyWhereTheItemWasHeld) {
  SourceViews views;
  **views.board.lock() = BoardView{"PVT_1", {record("B", "old"), record("C")}};
  (**views.narrowed_reads.lock())["search:x"] = {record("C")};
  (**views.project_tasks.lock())["P"] = ProjectTasks{"P", {record("B", "old")}};
  // B is held by the board and by project P but not by the narrowed read, and it is written twice.
  // The second write must replace the first in written_this_run, and "search:x" must not gain B,
  // since the views cannot tell whether B matches that search.
  ASSERT_TRUE(record_written_item(views, record("B", "first"), false));
  ASSERT_TRUE(record_written_item(views, record("B", "second"), false));
  EXPECT_EQ(titles(copy_of(views.written_this_run)), std::vector<std::string>{"B=second"});
  EXPECT_EQ(titles(copy_of(views.board)->items), (std::vector<std::string>{"B=second", "C=t"}));
  EXPECT_EQ(titles(copy_of(views.narrowed_reads).at("search:x")), std::vector<std::string>{"C=t"});
  EXPECT_EQ(titles(copy_of(views.project_tasks).at("P").items),
            std::vector<std::string>{"B=second"});
  // The board's issues were not loaded before the writes, and a write must not make that view look
  // loaded.
  EXPECT_FALSE(copy_of(views.board_issues));
}

TEST(ForgottenItems, LeaveEveryViewAndStopAtAPoisonedOne) {
  SourceViews views;
  ASSERT_TRUE(record_written_item(views, record("A"), true));
  ASSERT_TRUE(record_written_item(views, record("B"), false));
  ASSERT_TRUE(note_commented_issue(views, "A"));
  // Noting the same issue again adds no second entry.
  ASSERT_TRUE(note_commented_issue(views, "A"));
  EXPECT_EQ(copy_of(views.commented_this_run), std::vector<std::string>{"A"});
  **views.board_issues.lock() = ResolvedList{record("A"), record("B")};
  ASSERT_TRUE(forget_item_everywhere(views, "A"));
  EXPECT_TRUE(copy_of(views.created_this_run).empty());
  EXPECT_TRUE(copy_of(views.commented_this_run).empty());
  EXPECT_EQ(titles(*copy_of(views.board_issues)), std::vector<std::string>{"B=t"});
  EXPECT_FALSE(copy_of(views.resolved_items).contains("A"));

  // B is now held by a view handled before the poisoned one and by another handled after it, which
  // makes the point where forgetting stops visible from both sides.
  views.commented_this_run.poison_for_test();
  auto stopped = forget_item_everywhere(views, "B");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(*stopped.error().message,
            "this source's record of what it commented on in this run was left inconsistent by "
            "an earlier failure; next: run the command again");
  // The views before the poisoned one were changed; those after it were not.
  EXPECT_TRUE(copy_of(views.written_this_run).empty());
  EXPECT_EQ(titles(*copy_of(views.board_issues)), std::vector<std::string>{"B=t"});
}

TEST(ViewLocks, AnUnwindingFailurePoisonsTheViewUntilTheReset) {
  SourceViews views;
  try {
    auto board = views.board.lock();
    **board = BoardView{"PVT_1", {}};
    // The guard is still alive when the exception leaves the block, so it is destroyed during
    // unwinding, and that is what poisons the view. Nothing here calls poison_for_test on the
    // board.
    throw std::runtime_error("defect");
  } catch (const std::runtime_error&) {
  }
  auto refused = views.board.lock();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            api::SourceError::unavailable("this source's view of the board was left inconsistent "
                                          "by an earlier failure; next: run the command again"));
  EXPECT_TRUE(views.board_fields.lock());  // the other views stay usable
  views.resolved_items.poison_for_test();
  EXPECT_EQ(*views.resolved_items.lock().error().message,
            "resolved item records were left inconsistent; run the command again");
  (**views.destination_repository.lock())["acme/app"] = "R_1";
  // The reset lifts the poison as well as emptying the views, or the copies below could not be
  // taken. The destination repository's id is kept for the next command.
  reset_views_for_next_command(views);
  EXPECT_FALSE(copy_of(views.board));
  EXPECT_TRUE(copy_of(views.resolved_items).empty());
  EXPECT_EQ(copy_of(views.destination_repository).at("acme/app"), "R_1");
}

TEST(MutatedRecords, OnlyDirectIdsOfTheNamedInputsAreForgotten) {
  SourceViews views;
  {
    auto records = views.resolved_items.lock();
    for (const char* id : {"I_1", "I_2", "I_3", "I_4", "I_5", "I_6"}) {
      (**records).emplace(id, record(id));
    }
  }
  // I_1 goes by its id, I_2 by its board item id PVTI_I_2 and I_3 as a subject, while the number 7
  // is passed over. I_5 stays because subIssueId is not among the keys followed, I_6 because it
  // sits one level too deep, and I_4 because "fourth" is not a named input.
  const auto variables = nlohmann::json::parse(R"({
      "input": {"id": "I_1", "subIssueId": "I_5", "nested": {"id": "I_6"}},
      "second": {"itemId": "PVTI_I_2"}, "clear": {"issueId": 7, "subjectId": "I_3"},
      "fourth": {"id": "I_4"}})");
  ASSERT_TRUE(forget_mutated_records(views, variables));
  std::vector<std::string> left;
  for (const auto& [id, r] : copy_of(views.resolved_items)) left.push_back(id);
  EXPECT_EQ(left, (std::vector<std::string>{"I_4", "I_5", "I_6"}));
}

// A record is forgotten by the board item id it holds now, not by one an
// earlier record of the same content held.
TEST(MutatedRecords, ABoardItemIdNamesTheRecordHoldingItNow) {
  SourceViews views;
  {
    auto records = views.resolved_items.lock();
    (**records).insert_or_assign("I_1", record("I_1"));
    Resolved moved = record("I_1");
    moved.item_id = "PVTI_new";
    (**records).insert_or_assign("I_1", moved);
    (**records).insert_or_assign("I_2", record("I_2"));
  }
  // Forgets by board item id and answers the ids still held. The calls below share one set of
  // views, so each starts from what the one before it left.
  const auto forget = [&](const char* item) {
    EXPECT_TRUE(forget_mutated_records(views, {{"input", {{"itemId", item}}}}));
    std::vector<std::string> left;
    for (const auto& [id, r] : copy_of(views.resolved_items)) left.push_back(id);
    return left;
  };
  // I_1 gave up PVTI_I_1 when the moved record replaced it, so the old id matches nothing.
  EXPECT_EQ(forget("PVTI_I_1"), (std::vector<std::string>{"I_1", "I_2"}));
  EXPECT_EQ(forget("PVTI_new"), std::vector<std::string>{"I_2"});
  EXPECT_EQ(forget("PVTI_I_2"), std::vector<std::string>{});
}

TEST(ViewLocks, ThreadsReadAndWriteViewsAtOnce) {
  SourceViews views;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&views, t] {
      for (int i = 0; i < 200; ++i) {
        // Four threads share ten ids, so they keep writing and forgetting the same records.
        const std::string id = "I_" + std::to_string(i % 10);
        EXPECT_TRUE(record_written_item(views, record(id, std::to_string(t)), i % 3 == 0));
        EXPECT_TRUE(note_commented_issue(views, id));
        if (i % 7 == 0) {
          EXPECT_TRUE(forget_item_everywhere(views, id));
        }
        auto copy = views.resolved_items.lock();
        EXPECT_TRUE(copy);
      }
    });
  }
  // Destroying a jthread joins it, so the writers have finished before the last check reads the
  // view.
  threads.clear();
  // Repeated notes of an id collapse into one entry, which caps the list at ten. It may be
  // shorter, because some ids were forgotten after their last note.
  EXPECT_LE(copy_of(views.commented_this_run).size(), 10u);
}

}  // namespace
}  // namespace veltrax::github
