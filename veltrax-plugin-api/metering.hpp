// A source's running counters of what it sent to its backend and what that
// spent against the backend's budgets.
//
// The figures are cumulative from the moment the source was built: a reader
// takes one reading before the work it measures and one after it and works
// with the differences, matched by budget and unit name. The names are open
// vocabulary; nothing here interprets them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/json_schema/fwd.hpp"
#include "platform/json_write.hpp"
#include "veltrax-plugin-api/json_read.hpp"

namespace veltrax::api {

// What a source has spent against one budget, in one unit.
struct Metered {
  std::string budget;  // for example `graphql` or `rest`
  std::string unit;    // for example `points` or `requests`
  // Counted by the source or reported by the backend.
  std::uint64_t measured = 0;
  // Estimated by the source; a figure resting on it is a lower bound.
  std::uint64_t modelled = 0;

  friend bool operator==(const Metered&, const Metered&) = default;
};

struct Metering {
  std::uint64_t requests = 0;
  std::vector<Metered> budgets;

  friend bool operator==(const Metering&, const Metering&) = default;
};

// Every member is written, zero counts and an empty budget list included.
// The readers take a budget's missing counts as 0 and a missing budget list
// as empty; `requests` must be there.
void write_json(platform::JsonWriter& w, const Metered& value);
void write_json(platform::JsonWriter& w, const Metering& value);
bool read_json(JsonReader& in, Metered& out);
bool read_json(JsonReader& in, Metering& out);

// The published schemas, as the readers take the records.
platform::json_schema::TypeDef metered_schema();
platform::json_schema::TypeDef metering_schema();

}  // namespace veltrax::api
