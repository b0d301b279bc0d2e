// The copy report: its text form (cells only where they apply, the totals,
// the delivered lines and what the sources spent) and its JSON form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json_write.hpp"
#include "veltrax/render/write_reports.hpp"

namespace veltrax::cli::render::copy_report_test {

using core::CopyAction;
using core::CopyOutcome;

// Dereferences the parsed id unchecked, so the text must be a valid "source:id".
core::GlobalId id_of(std::string_view text) {
  return *core::GlobalId::from_str(text);
}

// The message spans two lines, parted by a carriage return and a newline; the text report is
// expected to show the first line only, without the carriage return.
core::Failure changed_twice() {
  core::Failure failure;
  failure.kind = "changed-while-copied";
  failure.message = "home:T-6 changed twice\r\nnext: copy it again once it has stopped changing.";
  return failure;
}

// The flag on the graphql budget marks its amount as a lower bound, which is "at least" in text
// and lower_bound in JSON; the rest budget covers the exact case.
core::Spent spent_on_two_budgets() {
  return core::Spent{7, {{"graphql", "points", 5, true}, {"rest", "requests", 2, false}}};
}

// One outcome of each kind, placed and unplaced rows mixed, with every
// total and a failed delivered task.
core::CopyReport every_outcome() {
  core::CopyReport report;
  // T-2 and T-6 have no destination id and so show "-" in that column. T-2 was placed by route 0,
  // which must not be mistaken for no route, while T-3 has a placement without a route. The true
  // in T-3 is what prints as "(skipped)".
  report.items = {
      {id_of("home:T-1"),
       CopyAction{CopyAction::Created{id_of("work:W-1"),
                                      {},
                                      core::CopyLink::recorded,
                                      core::CommentCounts{.added = 1, .unchanged = 2}}}},
      {id_of("home:T-2"), CopyAction{CopyAction::Created{}}, core::config::Placement{"side", 0}},
      {id_of("home:T-3"),
       CopyAction{CopyAction::Unchanged{id_of("work:W-3"), core::CopyVia::link,
                                        core::CopyLink::unchanged, true,
                                        core::CommentCounts{.unchanged = 1}}},
       core::config::Placement{"work", std::nullopt}},
      {id_of("home:T-4"), CopyAction{CopyAction::Updated{id_of("work:W-4"), core::CopyVia::scan}}},
      {id_of("home:T-5"), CopyAction{CopyAction::Orphaned{id_of("work:W-5")}}},
      {id_of("home:T-6"), CopyAction{CopyAction::Failed{changed_twice()}}},
  };
  report.references_rewritten = 3;
  report.references_unresolved = 1;
  report.references_ambiguous = 1;
  report.delivers_rewritten = 2;
  // Parted by a bare newline, unlike the message of T-6; here too only the first line reaches the
  // text.
  core::Failure gone;
  gone.kind = "no-such-item";
  gone.message = "ops:O-4 is gone\nnext: look";
  report.delivered = {core::Delivered{
      id_of("ops:O-4"),
      id_of("work:W-1"),
      core::DeliveryOutcome{core::DeliveryOutcome::Failed{api::StatusCategory::todo, gone}},
      {}}};
  report.spent = spent_on_two_budgets();
  return report;
}

// A cell that does not apply is dropped, not left blank, so the fourth column holds a placement,
// comment counts or a failure message. T-1's comment counts are its widest cell at 51 characters,
// and T-3's placement of 19 is padded to that width before its own counts follow. T-4 was matched
// by scan, which the text does not mention.
TEST(CopyReportText, CellsOnlyWhereTheyApplyThenTotalsDeliveredLinesAndSpent) {
  EXPECT_EQ(
      render_copy_report(every_outcome(), TextStyle::plain()),
      "home:T-1  work:W-1  created              comments: 1 added, 0 edited, 0 deleted, 2 "
      "unchanged\n"
      "home:T-2  -         created              in side by route 0\n"
      "home:T-3  work:W-3  unchanged (skipped)  in work by no route                              "
      "    comments: 0 added, 0 edited, 0 deleted, 1 unchanged\n"
      "home:T-4  work:W-4  updated\n"
      "home:T-5  work:W-5  orphaned\n"
      "home:T-6  -         failed               home:T-6 changed twice\n"
      "delivers: 2 rewritten\n"
      "references: 3 rewritten, 1 unresolved (1 ambiguous)\n"
      "delivered ops:O-4 by work:W-1: failed at todo: ops:O-4 is gone\n"
      "spent: 7 requests; graphql 5 points at least, rest 2 requests\n");
}

// The references line appears even when its totals are zero, whereas the delivers line goes away.
// A spent that is present prints its line even with no budgets.
TEST(CopyReportText, AReportWithNothingOptionalHasOnlyItsReferencesLine) {
  struct Case {
    const char* name;
    std::optional<core::Spent> spent;
    std::string text;
  };
  const std::vector<Case> cases{
      {"no spent", std::nullopt, "references: 0 rewritten, 0 unresolved (0 ambiguous)\n"},
      {"spent without budgets", core::Spent{1, {}},
       "references: 0 rewritten, 0 unresolved (0 ambiguous)\nspent: 1 requests; \n"},
  };
  for (const Case& c : cases) {
    core::CopyReport report;
    report.spent = c.spent;
    EXPECT_EQ(render_copy_report(report, TextStyle::plain()), c.text) << c.name;
  }
}

TEST(CopyReportJson, LeavesOutZeroTotalsAndAnAbsentSpent) {
  core::CopyReport report;
  // No comment counts are given, and the expected JSON then has no member for them.
  report.items = {{id_of("home:T-1"), CopyAction{CopyAction::Created{
                                          id_of("work:W-1"), {}, core::CopyLink::recorded}}}};
  report.references_unresolved = 1;
  // Left without the closing brace, so that each check below can add its own ending.
  const std::string items =
      R"({"items":[{"source":"home:T-1","action":"created","destination":"work:W-1",)"
      R"("via":"created","link":"recorded"}],"references_unresolved":1)";
  EXPECT_EQ(platform::to_compact(report), items + "}");

  // Reusing the report shows that spent is appended after the totals and leaves the members before
  // it as they were.
  report.spent = spent_on_two_budgets();
  EXPECT_EQ(platform::to_compact(report),
            items + R"(,"spent":{"requests":7,"budgets":[)"
                    R"({"budget":"graphql","unit":"points","amount":5,"lower_bound":true},)"
                    R"({"budget":"rest","unit":"requests","amount":2,"lower_bound":false}]}})");
}

}  // namespace veltrax::cli::render::copy_report_test
