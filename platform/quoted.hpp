// The quoted form of a text, as messages show a user's word, name or pattern.
//
// The text goes between double quotes; a double quote and a backslash get a
// backslash before them, tab, carriage return, line feed and NUL become \t,
// \r, \n and \0, and any other control or non-printable character, and any
// combining mark, becomes \u{hex} with its code point in lower-case hex.
// Everything else is unchanged.
// This is not JSON escaping: use the JSON writer for JSON strings.
#pragma once

#include <string>
#include <string_view>

namespace veltrax::platform {

// `text` in quoted form. Bytes that are not valid UTF-8 are shown as
// \u{fffd}, so the result is always valid UTF-8.
std::string quoted_form(std::string_view text);

// Appends the quoted form of `text` to `out`.
void append_quoted(std::string& out, std::string_view text);

// Whether the code point is shown as it is in the quoted form.
bool is_printable(char32_t c);

}  // namespace veltrax::platform
