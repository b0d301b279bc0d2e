#include "veltrax-core/engine/copy/spent.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include "platform/json_write.hpp"
#include "veltrax-plugin-api/source.hpp"

namespace veltrax::core {

namespace {

using BudgetKey = std::pair<std::string, std::string>;

std::uint64_t spent_saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// Each budget of one reading by its (budget, unit) pair; none when a name is
// empty or a pair is named twice.
std::optional<std::map<BudgetKey, const api::Metered*>> spent_budgets_by_key(
    const api::Metering& reading) {
  std::map<BudgetKey, const api::Metered*> budgets;
  for (const api::Metered& metered : reading.budgets) {
    if (metered.budget.empty() || metered.unit.empty()) return std::nullopt;
    if (!budgets.emplace(BudgetKey{metered.budget, metered.unit}, &metered).second) {
      return std::nullopt;
    }
  }
  return budgets;
}

struct BudgetSum {
  std::uint64_t amount = 0;
  std::uint64_t modelled = 0;
};

}  // namespace

void write_json(platform::JsonWriter& w, const BudgetSpent& spent) {
  w.begin_object();
  w.member("budget", spent.budget);
  w.member("unit", spent.unit);
  w.member("amount", spent.amount);
  w.member("lower_bound", spent.lower_bound);
  w.end_object();
}

void write_json(platform::JsonWriter& w, const Spent& spent) {
  w.begin_object();
  w.member("requests", spent.requests);
  w.member("budgets", spent.budgets);
  w.end_object();
}

std::vector<std::optional<api::Metering>> read_meterings(
    const std::vector<api::TaskSource*>& sources) {
  std::vector<std::optional<api::Metering>> readings;
  readings.reserve(sources.size());
  for (api::TaskSource* source : sources) {
    auto reading = source->metering();
    readings.push_back(reading ? std::move(*reading) : std::nullopt);
  }
  return readings;
}

std::optional<Spent> spent_between(const std::vector<std::optional<api::Metering>>& before,
                                   const std::vector<std::optional<api::Metering>>& after) {
  bool counted = false;
  std::uint64_t requests = 0;
  std::map<BudgetKey, BudgetSum> sums;
  const std::size_t sources = std::min(before.size(), after.size());
  for (std::size_t i = 0; i < sources; ++i) {
    if (!before[i] || !after[i]) continue;
    const api::Metering& earlier = *before[i];
    const api::Metering& later = *after[i];
    if (later.requests < earlier.requests) continue;
    const auto earlier_budgets = spent_budgets_by_key(earlier);
    const auto later_budgets = spent_budgets_by_key(later);
    if (!earlier_budgets || !later_budgets) continue;
    const bool kept_every_budget =
        std::all_of(earlier_budgets->begin(), earlier_budgets->end(),
                    [&](const auto& entry) { return later_budgets->contains(entry.first); });
    if (!kept_every_budget) continue;
    const bool none_went_down =
        std::all_of(later_budgets->begin(), later_budgets->end(), [&](const auto& entry) {
          const auto found = earlier_budgets->find(entry.first);
          return found == earlier_budgets->end() ||
                 (entry.second->measured >= found->second->measured &&
                  entry.second->modelled >= found->second->modelled);
        });
    if (!none_went_down) continue;

    counted = true;
    requests = spent_saturating_add(requests, later.requests - earlier.requests);
    for (const auto& [key, metered] : *later_budgets) {
      const auto found = earlier_budgets->find(key);
      const std::uint64_t measured =
          metered->measured - (found == earlier_budgets->end() ? 0 : found->second->measured);
      const std::uint64_t modelled =
          metered->modelled - (found == earlier_budgets->end() ? 0 : found->second->modelled);
      BudgetSum& sum = sums[key];
      sum.amount = spent_saturating_add(spent_saturating_add(sum.amount, measured), modelled);
      sum.modelled = spent_saturating_add(sum.modelled, modelled);
    }
  }
  if (!counted) return std::nullopt;
  Spent spent{.requests = requests, .budgets = {}};
  for (const auto& [key, sum] : sums) {
    spent.budgets.push_back(BudgetSpent{.budget = key.first,
                                        .unit = key.second,
                                        .amount = sum.amount,
                                        .lower_bound = sum.modelled != 0});
  }
  return spent;
}

}  // namespace veltrax::core
