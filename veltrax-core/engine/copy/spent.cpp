/*
 * Works out what was spent between two rounds of metering readings. read_meterings keeps one slot
 * per source, and spent_between pairs the rounds by position, so both need the same sources in the
 * same order. A pair that does not fit together is left out whole; the increases of the others are
 * summed per budget and unit.
 */
#include "veltrax-core/engine/copy/spent.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <map>
#include <utility>

#include "platform/json_write.hpp"
#include "veltrax-plugin-api/source.hpp"

namespace veltrax::core {

namespace {

using BudgetKey = std::pair<std::string, std::string>;

// Compares with the room left before adding, since an unsigned sum would wrap: 10 added to the
// maximum less 5 gives the maximum, not 4.
std::uint64_t spent_saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// Each budget of a reading by (budget, unit); none when one is unnamed or
// named twice.
std::optional<std::map<BudgetKey, const api::Metered*>> budgets_by_key(
    const api::Metering& reading) {
  // The values point into `reading`, which must outlive the map.
  std::map<BudgetKey, const api::Metered*> keyed;
  for (const auto& metered : reading.budgets) {
    if (metered.budget.empty() || metered.unit.empty()) return std::nullopt;
    if (!keyed.emplace(BudgetKey{metered.budget, metered.unit}, &metered).second) {
      return std::nullopt;
    }
  }
  return keyed;
}

struct BudgetSums {
  std::uint64_t amount = 0;
  std::uint64_t modelled = 0;
};

// Adds one source's increases; false, adding nothing, when its readings do
// not fit together.
bool add_increase(const api::Metering& earlier, const api::Metering& later, std::uint64_t& requests,
                  std::map<BudgetKey, BudgetSums>& sums) {
  // Every check comes before the first addition, so a refused pair leaves the totals untouched. A
  // counter that fell would also wrap in the subtractions below.
  if (later.requests < earlier.requests) return false;
  const auto from = budgets_by_key(earlier);
  const auto to = budgets_by_key(later);
  if (!from || !to) return false;
  for (const auto& [key, metered] : *from) {
    const auto found = to->find(key);
    if (found == to->end()) return false;
    if (found->second->measured < metered->measured ||
        found->second->modelled < metered->modelled) {
      return false;
    }
  }
  requests = spent_saturating_add(requests, later.requests - earlier.requests);
  for (const auto& [key, metered] : *to) {
    std::uint64_t measured = metered->measured;
    std::uint64_t modelled = metered->modelled;
    // A budget only the later reading has counts from zero. Measured 10 to 25 and modelled 2 to 5
    // add 18 to the amount, 3 of it modelled.
    if (const auto found = from->find(key); found != from->end()) {
      measured -= found->second->measured;
      modelled -= found->second->modelled;
    }
    BudgetSums& sum = sums[key];
    sum.amount = spent_saturating_add(spent_saturating_add(sum.amount, measured), modelled);
    sum.modelled = spent_saturating_add(sum.modelled, modelled);
  }
  return true;
}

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
    // A failed reading becomes none as well, holding its place.
    readings.push_back(reading ? std::move(*reading) : std::nullopt);
  }
  return readings;
}

std::optional<Spent> spent_between(const std::vector<std::optional<api::Metering>>& before,
                                   const std::vector<std::optional<api::Metering>>& after) {
  std::uint64_t requests = 0;
  std::map<BudgetKey, BudgetSums> sums;
  bool contributed = false;
  for (std::size_t i = 0; i < std::min(before.size(), after.size()); ++i) {
    if (!before[i] || !after[i]) continue;
    if (add_increase(*before[i], *after[i], requests, sums)) contributed = true;
  }
  // None means no pair could be compared; a pair without increase still gives a result, with
  // zeros.
  if (!contributed) return std::nullopt;
  Spent spent{requests, {}};
  for (const auto& [key, sum] : sums) {
    // Any modelled share marks the amount as a lower bound. Its sum saturates, so it cannot wrap
    // back to zero and lose the mark.
    spent.budgets.push_back({key.first, key.second, sum.amount, sum.modelled != 0});
  }
  return spent;
}

}  // namespace veltrax::core
