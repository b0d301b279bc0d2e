// The colour of a single-select option on a GitHub Projects board, as the
// board's option records carry it.
#pragma once

#include <array>
#include <string_view>

#include "platform/json_write.hpp"
#include "veltrax-plugin-api/json_read.hpp"

namespace veltrax::api {

enum class StatusOptionColor { gray, blue, green, yellow, purple, red, orange, pink };

inline constexpr std::array<std::string_view, 8> kStatusOptionColorWords = {
    "GRAY", "BLUE", "GREEN", "YELLOW", "PURPLE", "RED", "ORANGE", "PINK"};

std::string_view word(StatusOptionColor color);

// The upper-case word, as a string or as `{"WORD": null}`.
bool read_json(JsonReader& in, StatusOptionColor& out);
void write_json(platform::JsonWriter& w, StatusOptionColor color);

}  // namespace veltrax::api
