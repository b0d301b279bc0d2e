// The copy report's JSON documents, and what the metering sources spent.
#include <limits>

#include <gtest/gtest.h>

#include "platform/json_value.hpp"
#include "platform/json_write.hpp"
#include "tests/support/scripted_source.hpp"
#include "veltrax-core/engine/copy/report.hpp"

namespace veltrax::core::copy_test {
namespace {

// The expected JSON below spells these ids out as "home:T-1" and "work:ENG-7", source and native
// id joined by a colon, so changing either constant means changing the literals too.
const GlobalId kCopied{"home", "T-1"};
const GlobalId kCounterpart{"work", "ENG-7"};

// Goes through the engine error conversion instead of filling a Failure by hand, so the
// "changed-while-copied" kind checked below is the one that conversion yields.
Failure changed_failure() {
  return failure_from_engine_error(engine_error::ChangedWhileCopied{kCopied});
}

// The comparison is on compact text, not on parsed values, so a member written in another order,
// or an absent one written as null, fails the test. The destination of a dry-run create is the
// exception that is written as null.
TEST(CopyReportJson, EachActionWritesItsMembersInOrderAndLeavesOutWhatIsAbsent) {
  // The zero for edited is deliberate: inside a comments object a zero count is still written,
  // while a missing comments object is left out altogether.
  const CommentCounts counts{.added = 1, .edited = 0, .deleted = 2, .unchanged = 3};
  const std::string counts_text = R"({"added":1,"edited":0,"deleted":2,"unchanged":3})";
  struct Case {
    const char* what;
    CopyOutcome outcome;
    std::string json;
  };
  // The outcomes are filled by position: source, action, then placement, write result, fallback
  // and spending. Rows that stop after the action leave the later members at their defaults, and
  // their documents have no trace of them. The last row fills them all, and shows an unset route
  // written as null and empty parts and budgets written as empty lists.
  const std::vector<Case> cases = {
      {"dry-run create: null destination, no link",
       {kCopied, {CopyAction::Created{std::nullopt, {}, std::nullopt, std::nullopt}}},
       R"({"source":"home:T-1","action":"created","destination":null,"via":"created"})"},
      {"created with link and comments",
       {kCopied, {CopyAction::Created{kCounterpart, {}, CopyLink::recorded, counts}}},
       R"({"source":"home:T-1","action":"created","destination":"work:ENG-7","via":"created",)"
       R"("link":"recorded","comments":)" +
           counts_text + "}"},
      {"updated",
       {kCopied, {CopyAction::Updated{kCounterpart, CopyVia::origin, CopyLink::unchanged, {}}}},
       R"({"source":"home:T-1","action":"updated","destination":"work:ENG-7","via":"origin",)"
       R"("link":"unchanged"})"},
      {"unchanged by tokens: skipped always written, comments kept",
       {kCopied, {CopyAction::Unchanged{kCounterpart, CopyVia::scan, std::nullopt, true, counts}}},
       R"({"source":"home:T-1","action":"unchanged","destination":"work:ENG-7","via":"scan",)"
       R"("skipped":true,"comments":)" +
           counts_text + "}"},
      {"unchanged after a comparison",
       {kCopied,
        {CopyAction::Unchanged{kCounterpart, CopyVia::match, CopyLink::skipped, false,
                               std::nullopt}}},
       R"({"source":"home:T-1","action":"unchanged","destination":"work:ENG-7","via":"match",)"
       R"("link":"skipped","skipped":false})"},
      {"orphaned: source, action, destination only",
       {kCopied, {CopyAction::Orphaned{kCounterpart}}},
       R"({"source":"home:T-1","action":"orphaned","destination":"work:ENG-7"})"},
      {"routed, expected write",
       {kCopied,
        {CopyAction::Updated{kCounterpart, CopyVia::link, CopyLink::unrecorded, {}}},
        config::Placement{"work", std::nullopt},
        WriteResult{"v2", {}},
        WriteFallback{"no kept context"},
        Spent{3, {}}},
       R"({"source":"home:T-1","action":"updated","destination":"work:ENG-7","via":"link",)"
       R"("link":"unrecorded","placed":{"destination":"work","route":null},)"
       R"("result":{"version":"v2","parts":[]},"fallback":{"read":true,"reason":"no kept context"},)"
       R"("spent":{"requests":3,"budgets":[]}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::to_compact(c.outcome), c.json) << c.what;
  }

  // A failure is checked member by member because its error object carries more than this test
  // wants to pin. The size of 3 still proves that no destination, via or link slipped in.
  const CopyOutcome failed{kCopied, {CopyAction::Failed{changed_failure()}}};
  const nlohmann::json value = platform::to_value(failed);
  EXPECT_EQ(value.size(), 3u);
  EXPECT_EQ(value["action"], "failed");
  EXPECT_EQ(value["error"]["kind"], "changed-while-copied");
}

// Items are written even when the list is empty, whereas the totals and the spending disappear at
// their defaults. The first report shows the omission, the second the order in which they follow
// the items once set.
TEST(CopyReportJson, TotalsDeliveredAndSpentAppearOnlyWhenTheyHoldSomething) {
  CopyReport report;
  report.items.push_back({kCopied, {CopyAction::Orphaned{kCounterpart}}});
  EXPECT_EQ(platform::to_compact(report),
            R"({"items":[{"source":"home:T-1","action":"orphaned","destination":"work:ENG-7"}]})");

  report.items.clear();
  report.references_rewritten = 4;
  report.references_unresolved = 2;
  report.references_ambiguous = 1;
  report.delivers_rewritten = 5;
  // The last value marks the amount as a lower bound, and it is expected in the document beside
  // the amount.
  report.spent = Spent{7, {BudgetSpent{"graphql", "points", 12, true}}};
  EXPECT_EQ(platform::to_compact(report),
            R"({"items":[],"references_rewritten":4,"references_unresolved":2,)"
            R"("references_ambiguous":1,"delivers_rewritten":5,"spent":{"requests":7,)"
            R"("budgets":[{"budget":"graphql","unit":"points","amount":12,"lower_bound":true}]}})");
}

// The values inside the action play no part: a default Created without a destination still gives
// its word.
TEST(CopyReportJson, TheActionWordComesFromTheTag) {
  EXPECT_EQ(copy_action_word({CopyAction::Created{}}), "created");
  EXPECT_EQ(copy_action_word({CopyAction::Updated{kCounterpart}}), "updated");
  EXPECT_EQ(copy_action_word({CopyAction::Unchanged{kCounterpart}}), "unchanged");
  EXPECT_EQ(copy_action_word({CopyAction::Orphaned{kCounterpart}}), "orphaned");
  EXPECT_EQ(copy_action_word({CopyAction::Failed{changed_failure()}}), "failed");
}

// The modelled amount defaults to zero so that a row names it just where it matters: it is added
// to the measured amount, and it turns the resulting sum into a lower bound.
api::Metered metered(std::string budget, std::string unit, std::uint64_t measured,
                     std::uint64_t modelled = 0) {
  return api::Metered{std::move(budget), std::move(unit), measured, modelled};
}

api::Metering metering(std::uint64_t requests, std::vector<api::Metered> budgets = {}) {
  return api::Metering{requests, std::move(budgets)};
}

// Readings are paired by position, and a source counts as a whole or not at all. If no source
// counts, the answer is nullopt, which differs from a Spent of zero requests.
TEST(SpentBetween, SumsTheIncreasesOfTheSourcesThatCount) {
  using Readings = std::vector<std::optional<api::Metering>>;
  // The largest count makes the saturation row meaningful: adding the second source's 1 to it must
  // stay at the maximum, where plain unsigned addition would wrap to 0.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* what;
    Readings before;
    Readings after;
    std::optional<Spent> spent;
  };
  // In the second row requests are (4 - 1) + (2 - 0) = 5. The graphql points are 5 measured plus 2
  // modelled from the first source and 1 from the second, so 8 and a lower bound. The nodes budget
  // is missing from the earlier reading and counts from zero, giving 4. In the rows with a
  // vanished or shrunken budget the requests rose by 1, yet that rise is dropped with the source.
  const std::vector<Case> cases = {
      {"nothing meters", {std::nullopt}, {std::nullopt}, std::nullopt},
      {"two sources add up by budget and unit, ordered by budget then unit",
       {metering(1, {metered("rest", "requests", 1), metered("graphql", "points", 10)}),
        metering(0)},
       {metering(4, {metered("rest", "requests", 3), metered("graphql", "points", 15, 2)}),
        metering(2, {metered("graphql", "points", 1), metered("graphql", "nodes", 4)})},
       Spent{5,
             {BudgetSpent{"graphql", "nodes", 4, false}, BudgetSpent{"graphql", "points", 8, true},
              BudgetSpent{"rest", "requests", 2, false}}}},
      {"requests went down: that source counts nothing",
       {metering(5), metering(1)},
       {metering(4), metering(3)},
       Spent{2, {}}},
      {"a budget gone from the later reading",
       {metering(1, {metered("rest", "requests", 1)})},
       {metering(2)},
       std::nullopt},
      {"a budget that went down",
       {metering(1, {metered("rest", "requests", 5)})},
       {metering(2, {metered("rest", "requests", 4)})},
       std::nullopt},
      {"a budget named twice, or without a unit",
       {metering(0), metering(0)},
       {metering(1, {metered("a", "u", 1), metered("a", "u", 1)}),
        metering(1, {metered("a", "", 1)})},
       std::nullopt},
      {"a missing reading; the lists compare over the shorter length",
       {std::nullopt, metering(0), metering(0)},
       {metering(9), metering(1)},
       Spent{1, {}}},
      {"sums saturate",
       {metering(0, {metered("a", "u", 0)}), metering(0, {metered("a", "u", 0)})},
       {metering(kMax, {metered("a", "u", kMax)}), metering(1, {metered("a", "u", 1)})},
       Spent{kMax, {BudgetSpent{"a", "u", kMax, false}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(spent_between(c.before, c.after), c.spent) << c.what;
  }
}

// A source without metering and one whose metering fails both leave an empty slot instead of
// shortening the list or failing the call. The slots must stay in source order, because
// spent_between matches the two readings by index.
TEST(ReadMeterings, OneReadingPerSourceNoneWhereItKeepsNoneOrFails) {
  test::ScriptedSource metered_source, silent, failing;
  metered_source.set_metering(metering(3, {metered("rest", "requests", 3)}));
  failing.set_metering(std::unexpected(api::SourceError::unavailable("down")));
  const auto readings = read_meterings({&metered_source, &silent, &failing});
  EXPECT_EQ(readings,
            (std::vector<std::optional<api::Metering>>{
                metering(3, {metered("rest", "requests", 3)}), std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace veltrax::core::copy_test
