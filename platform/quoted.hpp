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

// `text` as a POSIX shell reads it back as one word, unchanged: ordinary
// ids and keys stay as they are, anything else is single-quoted, so that a
// command a message suggests cannot run what a source wrote.
std::string shell_word(std::string_view text);

// Whether the code point is shown as it is in the quoted form.
bool is_printable(char32_t c);

// Text bound for a terminal: each control character (C0 other than line
// feed and tab, DEL, C1) and each bidirectional control (U+202A to U+202E,
// U+2066 to U+2069) in its quoted-form escape (`\u{1b}`, `\r`), so that text
// from outside can neither drive the terminal nor reorder what the reader
// sees. With `one_line`, a line feed is escaped too (`\n`), for a value that
// must stay on its line. Bytes that are not UTF-8 pass unchanged.
std::string escape_for_terminal(std::string_view text, bool one_line = false);

// A JSON document bound for a terminal: the characters `escape_for_terminal`
// covers that JSON leaves as they are (DEL, C1, the bidirectional controls)
// written as JSON escapes (`\u202e`), so the document keeps its value.
std::string escape_json_for_terminal(std::string_view json_text);

}  // namespace veltrax::platform
