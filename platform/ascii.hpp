// ASCII-only case folding, for words whose matching folds A-Z and nothing
// else (file extensions, backend status names). For Unicode case use
// platform/unicode.hpp.
#pragma once

#include <algorithm>
#include <string_view>

namespace veltrax::platform {

constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Same length, and every byte equal once A-Z are mapped onto a-z.
constexpr bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace veltrax::platform
