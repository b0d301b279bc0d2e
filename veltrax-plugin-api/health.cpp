/*
 * Converts a source's health answer to and from JSON and builds the schema for each direction. One
 * record builder serves both schemas, because reading and writing differ only in how `detail` may
 * be left out.
 */
#include "veltrax-plugin-api/health.hpp"

#include "platform/json_schema/builder.hpp"

namespace veltrax::api {

void write_json(platform::JsonWriter& w, const Health& value) {
  w.begin_object();
  w.member("reachable", value.reachable);
  w.member("detail", value.detail);
  w.end_object();
}

bool read_json(JsonReader& in, Health& out) {
  return RecordReader(in, "Health")
      .required("reachable", out.reachable)
      .optional("detail", out.detail)
      .read();
}

}  // namespace veltrax::api

namespace veltrax::api {

namespace js = platform::json_schema;

namespace {

// `written` picks the direction: true makes `detail` required but nullable, false makes it plain
// text that may be missing. A change to `write_json` or `read_json` above needs the matching
// branch changed here, or the schema no longer describes the JSON.
js::Record health_record(bool written) {
  js::Record record("Whether a source is answering right now.");
  record.required("reachable", js::boolean(),
                  "Whether the source answered.\n\nFalse when the source could not be reached "
                  "or did not answer in time.");
  constexpr const char* kDetail = "What the source said, when it said anything useful.";
  if (written) {
    record.required("detail", js::nullable(js::text()), kDetail);
  } else {
    record.optional("detail", js::text(), kDetail);
  }
  return record;
}

}  // namespace

js::TypeDef health_schema() {
  return {"Health", [] { return health_record(false); }};
}

js::TypeDef health_written_schema() {
  return {"Health", [] { return health_record(true); }, "Health (written)"};
}

}  // namespace veltrax::api
