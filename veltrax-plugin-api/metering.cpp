#include "veltrax-plugin-api/metering.hpp"

namespace veltrax::api {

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

bool read_json(JsonReader& in, Metering& out) {
  out.budgets.clear();
  return RecordReader(in, "Metering")
      .required("requests", out.requests)
      .defaulted("budgets", out.budgets)
      .read();
}

}  // namespace veltrax::api
