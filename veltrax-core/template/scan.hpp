// Which templates a body names, found without parsing the whole language.
//
// `scan_template_tags` walks a template body for the four tags that name
// other templates — `import`, `from … import`, `include`, `extends` — and
// gives one `ScanItem` per reference it understands, in text order: a
// `Literal` when the names are string literals written in the tag, an
// `Expression` (its byte span in the body and its ordinal) when a name is
// computed. Comments and raw blocks are passed over. The scan never refuses
// a body: what it does not understand it leaves to the engine, which reports
// real syntax errors.
//
// Characters are classed by Unicode (White_Space; identifier characters are
// ASCII letters, digits, `_` and what Unicode counts alphabetic or numeric),
// but every offset is a byte offset, and string literals are read by the
// engine itself so that the scan and the engine agree on every escape.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace veltrax::core {

namespace scan_item {

// The names written in the tag, in order (none for an empty list).
struct Literal {
  std::vector<std::string> names;
  // Only for an `include` that says `ignore missing`.
  bool ignore_missing = false;
  friend bool operator==(const Literal&, const Literal&) = default;
};

// A name computed by the expression at body bytes [start, end).
struct Expression {
  std::size_t start = 0;
  std::size_t end = 0;
  // 0 for the body's first expression reference, then 1, 2, ...
  std::size_t ordinal = 0;
  friend bool operator==(const Expression&, const Expression&) = default;
};

}  // namespace scan_item

using ScanItem = std::variant<scan_item::Literal, scan_item::Expression>;

std::vector<ScanItem> scan_template_tags(std::string_view body);

// The pieces below are views into the text they were given.

struct TagEnd {
  // Up to the first `delimiter` outside a quoted string; all the text when
  // there is none.
  std::string_view before;
  // After the delimiter; empty (at the text's end) when there is none.
  std::string_view after;
};
// Quoted strings open with `"` or `'` and close with the same character; a
// backslash inside one escapes the character after it.
TagEnd find_tag_end(std::string_view text, std::string_view delimiter);

struct TagKeyword {
  std::string_view keyword;
  // Without white space at its start.
  std::string_view rest;
};
// The content trimmed, split at its first white space character.
TagKeyword split_tag_keyword(std::string_view content);

struct StringLiteral {
  std::string value;
  std::string_view rest;
};
// The string literal `text` begins with, as the engine reads it; nothing
// when it is not closed or does not evaluate to a string.
std::optional<StringLiteral> read_string_literal(std::string_view text);

// The text before a trailing `word` (white space at the end ignored), white
// space removed from its end; nothing unless the text ends with the word
// and no identifier character stands right before it.
std::optional<std::string_view> strip_trailing_word(std::string_view text, std::string_view word);

}  // namespace veltrax::core
