// What the metering sources spent between two readings of their meters.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

#include "veltrax-core/engine/copy/report.hpp"

namespace veltrax::core::spent_between_test {

using Reading = std::optional<api::Metering>;

// Lists the budgets in the order given, so a case can name one twice or leave it out.
api::Metering meter(std::uint64_t requests, std::vector<api::Metered> budgets) {
  return api::Metering{requests, std::move(budgets)};
}

TEST(SpentBetween, SumsWhatEachUsableSourceSpentByBudgetAndUnit) {
  // The ceiling case adds 2 to this value, and its expected sum stays here instead of wrapping
  // round to 1.
  constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::vector<Reading> before;
    std::vector<Reading> after;
    std::optional<Spent> spent;
  };
  // In the two-source case the requests come to (3 - 1) + (6 - 5) = 3. The `graphql` points come
  // to (12 - 10) + (4 - 0) = 6, and the modelled 4 is what makes the figure a lower bound. The
  // nodes budget is missing from the first reading and counts from zero, giving 7.
  const std::vector<Case> cases = {
      {"no meter at all", {std::nullopt}, {std::nullopt}, std::nullopt},
      {"two sources, budgets by name then unit, a modelled figure a lower bound",
       {meter(1, {{"rest", "requests", 1, 0}}), meter(5, {{"graphql", "points", 10, 0}})},
       {meter(3, {{"rest", "requests", 3, 0}}),
        meter(6, {{"graphql", "points", 12, 4}, {"graphql", "nodes", 7, 0}})},
       Spent{3,
             {{"graphql", "nodes", 7, false},
              {"graphql", "points", 6, true},
              {"rest", "requests", 2, false}}}},
      {"a source whose budget vanished or whose count went down adds nothing",
       {meter(1, {{"rest", "requests", 1, 0}}), meter(5, {}), meter(1, {})},
       {meter(2, {}), meter(4, {}), meter(2, {{"rest", "requests", 1, 0}})},
       Spent{1, {{"rest", "requests", 1, false}}}},
      {"when no source can be used, nothing was metered",
       {meter(5, {}), meter(1, {{"rest", "requests", 2, 0}})},
       {meter(4, {}), meter(2, {{"rest", "requests", 1, 0}})},
       std::nullopt},
      {"a budget named twice leaves the reading unusable",
       {meter(0, {})},
       {meter(1, {{"rest", "requests", 1, 0}, {"rest", "requests", 1, 0}})},
       std::nullopt},
      {"sums stop at the largest count",
       {meter(0, {}), meter(0, {})},
       {meter(kTop, {{"rest", "requests", kTop, 0}}), meter(2, {{"rest", "requests", 2, 0}})},
       Spent{kTop, {{"rest", "requests", kTop, false}}}},
  };
  // Readings are paired by position, so `before` and `after` must list the sources in the same
  // order. An empty optional expects no figure at all, which differs from a `Spent` of zero.
  for (const auto& c : cases) {
    EXPECT_EQ(spent_between(c.before, c.after), c.spent) << c.name;
  }
}

}  // namespace veltrax::core::spent_between_test
