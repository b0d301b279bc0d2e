// Unicode helpers over UTF-8 text, through ICU: validity, white space and
// letter classes, and full lower-casing (the root locale's mapping, so
// "İ" becomes "i̇" and "ẞ" becomes "ß"). Use these rather than <cctype>,
// which knows only ASCII.
#pragma once

#include <string>
#include <string_view>

namespace veltrax::platform {

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// The Unicode White_Space property (tab to carriage return, space, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t c);

// Letters: the general categories Lu, Ll, Lt, Lm and Lo.
bool is_letter(char32_t c);

// Whether the text is empty or holds only white space.
bool is_blank(std::string_view text);

// Whether any character of the text is white space.
bool contains_white_space(std::string_view text);

// `text` without trailing white space.
std::string_view trim_end_white_space(std::string_view text);

// `text` without white space at either end.
std::string_view trim_white_space(std::string_view text);

// The full Unicode lower-case mapping of `text` (may change its length).
std::string to_lower(std::string_view text);

}  // namespace veltrax::platform
