// Writing a type as an nlohmann::json value tree, through the same
// `write_json` overloads that write its text (platform/json_write.hpp).
//
// Apart from json_write.hpp because the value it returns needs the complete
// nlohmann::json type, which the many files that only write text need not
// parse.
#pragma once

#include <nlohmann/json.hpp>

#include "platform/json_write.hpp"

namespace veltrax::platform {

template <class T>
nlohmann::json to_value(const T& value) {
  JsonWriter w(JsonWriter::Mode::tree);
  write_json(w, value);
  return w.take_value();
}

}  // namespace veltrax::platform
