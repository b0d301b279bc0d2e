// The metering records the reports share: what the sources that meter their
// own requests spent for a command or one of its writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "veltrax-plugin-api/metering.hpp"

namespace veltrax::platform {
class JsonWriter;
}

namespace veltrax::core {

// What was spent against one budget, in one unit.
struct BudgetSpent {
  // As the source names it: `graphql`, `rest`, ...
  std::string budget;
  // `points`, `requests`, ...
  std::string unit;
  std::uint64_t amount = 0;
  // Some of `amount` was modelled by a source rather than reported or
  // counted, so the backend may have charged more.
  bool lower_bound = false;

  friend bool operator==(const BudgetSpent&, const BudgetSpent&) = default;
};

struct Spent {
  // HTTP requests the metering sources sent.
  std::uint64_t requests = 0;
  // One per budget and unit, ordered by budget name.
  std::vector<BudgetSpent> budgets;

  friend bool operator==(const Spent&, const Spent&) = default;
};

// What the sources spent between two readings of their meters, one reading
// per source in the same order in both lists (none where a source answered
// none). A source whose readings do not fit together (a count that went
// down, a budget that vanished or is named twice) contributes nothing. None
// when no source contributed: never a zero `Spent`. Sums saturate.
std::optional<Spent> spent_between(const std::vector<std::optional<api::Metering>>& before,
                                   const std::vector<std::optional<api::Metering>>& after);

// Every member always written, in declaration order.
void write_json(platform::JsonWriter& w, const BudgetSpent& spent);
void write_json(platform::JsonWriter& w, const Spent& spent);

}  // namespace veltrax::core
