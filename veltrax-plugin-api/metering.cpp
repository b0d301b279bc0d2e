/*
 * Writes the metering records as JSON, reads them back, and describes the same shape as a schema.
 * Writer, reader and schema each spell out the member names, so renaming or adding a member means
 * changing all three. `Metering` holds a list of `Metered`, and its schema points to the inner one
 * by reference.
 */
#include "veltrax-plugin-api/metering.hpp"

#include <nlohmann/json.hpp>

#include "platform/json_schema/builder.hpp"

namespace veltrax::api {

namespace js = platform::json_schema;

void write_json(platform::JsonWriter& w, const Metered& value) {
  w.begin_object();
  w.member("budget", value.budget);
  w.member("unit", value.unit);
  w.member("measured", value.measured);
  w.member("modelled", value.modelled);
  w.end_object();
}

void write_json(platform::JsonWriter& w, const Metering& value) {
  w.begin_object();
  w.member("requests", value.requests);
  w.member("budgets", value.budgets);
  w.end_object();
}

// Zeroing the counts first makes the result independent of what `out` held. A reused record with
// `measured` at 7, read from `{"budget":"rest","unit":"requests"}`, ends with 0. The zeroing also
// happens when the read then fails, so `out` is not preserved on a false return.
bool read_json(JsonReader& in, Metered& out) {
  out.measured = 0;
  out.modelled = 0;
  return RecordReader(in, "Metered")
      .required("budget", out.budget)
      .required("unit", out.unit)
      .defaulted("measured", out.measured)
      .defaulted("modelled", out.modelled)
      .read();
}

// Cleared first for the same reason as the counts above: budgets from an earlier reading must not
// survive into an answer that leaves the list out.
bool read_json(JsonReader& in, Metering& out) {
  out.budgets.clear();
  return RecordReader(in, "Metering")
      .required("requests", out.requests)
      .defaulted("budgets", out.budgets)
      .read();
}

// The defaults of 0 given here restate what `read_json` does for missing counts; change one and
// the other must follow.
js::TypeDef metered_schema() {
  return {"Metered", [] {
            return js::record(
                       "What a source has spent against one budget of its backend, in one "
                       "unit, since the source was built.")
                .required("budget", js::text(),
                          "The budget's name, the source's own word: `graphql` or `rest`, say.")
                .required("unit", js::text(), "What is counted: `points` or `requests`, say.")
                .defaulted("measured", js::uint64(),
                           "What the source counted, or the backend reported.", js::json(0))
                .defaulted("modelled", js::uint64(),
                           "What the source estimated; a figure resting on it is a lower bound.",
                           js::json(0));
          }};
}

js::TypeDef metering_schema() {
  return {
      "Metering", [] {
        return js::record(
                   "A source's running counters of what it sent to its backend and what that "
                   "spent against the backend's budgets, cumulative since the source was built: "
                   "a reader takes one reading before the work it measures and one after it, and "
                   "works with the differences, matched by budget and unit.\n\nA plug-in whose "
                   "handshake sets `meters` answers `metering` with `{\"metering\": ...}` holding "
                   "this record, or null when it has nothing to report.")
            .required("requests", js::uint64(), "The requests the source has sent its backend.")
            .defaulted("budgets", js::array(js::ref(metered_schema())),
                       "What they spent, one entry per budget and unit; budgets and units are the "
                       "source's own words, which nothing here interprets.",
                       js::json::array());
      }};
}

}  // namespace veltrax::api
