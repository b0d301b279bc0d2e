// What the sources that meter their own requests spent for a command or one
// of its writes: the records the reports share, the readings taken before
// and after the work, and the sum of their differences.
//
// Every figure is what a source said it sent and spent (its `metering`
// operation); budget and unit names are open vocabulary, added up by name
// and never interpreted. A verb reads the meterings of the sources it
// involves before and after its work (`read_meterings`) and reports
// `spent_between` of the two readings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json_schema/fwd.hpp"
#include "veltrax-plugin-api/metering.hpp"

namespace veltrax::platform {
class JsonWriter;
}

namespace veltrax::api {
class TaskSource;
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
  // One per budget and unit, ordered by budget name, then unit.
  std::vector<BudgetSpent> budgets;

  friend bool operator==(const Spent&, const Spent&) = default;
};

// Every member always written, in declaration order.
void write_json(platform::JsonWriter& w, const BudgetSpent& spent);
void write_json(platform::JsonWriter& w, const Spent& spent);

platform::json_schema::TypeDef budget_spent_schema();
platform::json_schema::TypeDef spent_schema();

// One reading per source, in the order given: its metering, or none when it
// keeps none or its `metering` operation failed. Asks one source after
// another; never fails.
std::vector<std::optional<api::Metering>> read_meterings(
    const std::vector<api::TaskSource*>& sources);

// What the sources spent between two readings taken of the same sources in
// the same order. A source counts only when both its readings are there,
// neither went down, each names every budget and unit once with non-empty
// names, and the later one still names every budget of the earlier one; the
// others are passed over. A budget first named in the later reading counts
// from zero. Sums stop at the largest 64-bit count rather than wrap. None
// when no source counted: what nothing metered is absent, never zero.
std::optional<Spent> spent_between(const std::vector<std::optional<api::Metering>>& before,
                                   const std::vector<std::optional<api::Metering>>& after);

}  // namespace veltrax::core
