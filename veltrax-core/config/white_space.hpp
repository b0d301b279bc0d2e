// Unicode white space in configuration texts: trimming a credentials line,
// refusing a blank program name, spotting space in a repository pattern.
#pragma once

#include <string_view>

namespace veltrax::core::config {

// `text` without the White_Space characters at either end.
std::string_view trim_white_space(std::string_view text);

// Empty, or white space only.
inline bool is_blank(std::string_view text) {
  return trim_white_space(text).empty();
}

// Whether any character of `text` is white space.
bool has_white_space(std::string_view text);

}  // namespace veltrax::core::config
