/*
 * Rewrites text so that a message, a terminal or a shell command can carry it. The quoted form and
 * both terminal escapers walk the text one code point at a time, reading each step's value, source
 * bytes and validity, while shell_word works byte by byte. escape_for_terminal takes its escapes
 * from quoted_form, so a change in append_quoted also changes terminal output.
 */
#include "platform/quoted.hpp"

#include <algorithm>

#include <unicode/uchar.h>

#include <fmt/format.h>

#include "platform/unicode.hpp"

namespace veltrax::platform {

namespace {

bool is_bidi_control(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// What a terminal acts on or reorders by, line feed and tab aside.
bool is_terminal_control(char32_t c) {
  if (c == '\n' || c == '\t') return false;
  return c < 0x20 || (c >= 0x7f && c < 0xa0) || is_bidi_control(c);
}

}  // namespace

std::string shell_word(std::string_view text) {
  // all_of is true for an empty range, so empty text needs its own test: it must come out as '' or
  // the word would vanish from the command.
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("_./:@%+=,-").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(text);
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the string is closed, an escaped quote
      // added and the string reopened: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

bool is_printable(char32_t c) {
  // The plain space is itself a space separator, so it must be let through before the switch
  // refuses that category.
  if (c == U' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_UNASSIGNED:
    // A combining mark would fuse with the quote or the character before it.
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
      return false;
    default:
      return true;
  }
}

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const CodePoint& step : Utf8CodePoints(text)) {
    const char32_t c = step.value;
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (!step.valid) {
      out += "\\u{fffd}";
    } else if (is_printable(c)) {
      out.append(step.bytes);
    } else {
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
    }
  }
  out.push_back('"');
}

std::string escape_for_terminal(std::string_view text, bool one_line) {
  std::string out;
  out.reserve(text.size());
  for (const CodePoint& step : Utf8CodePoints(text)) {
    if (!step.valid || !(is_terminal_control(step.value) || (one_line && step.value == '\n'))) {
      out.append(step.bytes);
      continue;
    }
    // The quoted form's escape of this one character, without its quotes.
    const std::string quoted = quoted_form(step.bytes);
    out.append(quoted, 1, quoted.size() - 2);
  }
  return out;
}

std::string escape_json_for_terminal(std::string_view json_text) {
  std::string out;
  out.reserve(json_text.size());
  for (const CodePoint& step : Utf8CodePoints(json_text)) {
    // JSON writes the C0 controls escaped already; the rest stand raw.
    if (step.valid && step.value >= 0x20 && is_terminal_control(step.value)) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(step.value));
    } else {
      out.append(step.bytes);
    }
  }
  return out;
}

std::string quoted_form(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

}  // namespace veltrax::platform
