// Whether a source is answering right now, as its `health` operation says.
#pragma once

#include <optional>
#include <string>

#include "platform/json_schema/fwd.hpp"
#include "platform/json_write.hpp"
#include "veltrax-plugin-api/json_read.hpp"

namespace veltrax::api {

struct Health {
  // Whether the source answered.
  bool reachable = false;
  // What the source said, when it said anything useful.
  std::optional<std::string> detail;

  friend bool operator==(const Health&, const Health&) = default;
};

// `reachable` then `detail`, null while absent. The reader takes a missing
// `detail` as absent; in the array form both elements are needed.
void write_json(platform::JsonWriter& w, const Health& value);
bool read_json(JsonReader& in, Health& out);

// What the readers accept (`detail` may be absent), and what the writer
// gives (both members always there).
platform::json_schema::TypeDef health_schema();
platform::json_schema::TypeDef health_written_schema();

}  // namespace veltrax::api
