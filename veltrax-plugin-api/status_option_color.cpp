/*
 * Converts StatusOptionColor to and from its upper-case JSON word, with one word table serving
 * both directions.
 */
#include "veltrax-plugin-api/status_option_color.hpp"

namespace veltrax::api {

std::string_view word(StatusOptionColor color) {
  return word_of(kStatusOptionColorWords, color);
}

bool read_json(JsonReader& in, StatusOptionColor& out) {
  return read_word(in, kStatusOptionColorWords, out);
}

void write_json(platform::JsonWriter& w, StatusOptionColor color) {
  w.string(word(color));
}

}  // namespace veltrax::api
