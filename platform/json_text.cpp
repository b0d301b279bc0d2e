/*
 * Reads JSON by recursive descent over one byte cursor, pos_, which parse_any advances by looking
 * at the next byte and handing over to the matching parse step. Arrays and objects call back into
 * parse_any for their contents, and a null output pointer runs the same grammar without building a
 * tree. A step that fails stores its text in failure_ and returns false, and callers pass that
 * false straight up, so the first failure is the one reported. Two budgets run alongside the
 * cursor: values_left_ shrinks with each value or member name, and depth_left_ drops on entering a
 * container and is given back on leaving it.
 */
#include "platform/json_text.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "platform/unicode.hpp"

namespace veltrax::platform {
namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kInvalidNumber = "invalid number";

// Takes an int so that the -1 peek_nonspace gives at the end of input can be tested directly; it
// is simply not a digit.
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes a code point up to 0x10FFFF that is not a surrogate; parse_escape rules out the rest
// before calling. The lead byte carries the top bits and each following byte six more: 0xE9
// becomes C3 A9, and 0x1F600 becomes F0 9F 98 80.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

// Leaves the cursor on the byte it returns. The cast to unsigned char keeps a byte of 0xFF from
// being returned as -1 and taken for the end of input.
int JsonScanner::peek_nonspace() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++pos_;
  }
  return -1;
}

bool JsonScanner::fail_at(std::string_view message, std::size_t index) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  failure_ = fmt::format("{} at line {} column {}", message, line, index - line_start);
  return false;
}

bool JsonScanner::error(std::string_view message) {
  return fail_at(message, pos_);
}

bool JsonScanner::peek_error(std::string_view message) {
  // At the end of input there is no next byte, so the index is capped at the text's length.
  return fail_at(message, std::min(pos_ + 1, text_.size()));
}

// Matches the letters after the first one, which the caller has eaten. A mismatched byte is
// consumed before the error, so "nulx" is refused at column 4. What follows a complete word is
// left to the next read.
bool JsonScanner::parse_ident(std::string_view rest) {
  for (const char expected : rest) {
    if (pos_ == text_.size()) return error(kEofValue);
    if (text_[pos_++] != expected) return error("expected ident");
  }
  return true;
}

bool JsonScanner::count_value() {
  // SIZE_MAX stands for no limit, so nothing is counted then and values_left_ stays as it was.
  if (value_limit_ == SIZE_MAX) return true;
  // Checked before the decrement, so a limit of N admits exactly N values. {"a":1} uses three: the
  // object, the name and the number.
  if (values_left_ == 0) {
    failure_ = value_limit_failure(value_limit_);
    return false;
  }
  --values_left_;
  return true;
}

bool JsonScanner::parse_null() {
  if (!count_value()) return false;
  eat();
  return parse_ident("ull");
}

bool JsonScanner::parse_bool(bool& out) {
  if (!count_value()) return false;
  // Set from the first letter before the rest is checked, so out means something only when the
  // call returns true.
  out = text_[pos_] == 't';
  eat();
  return parse_ident(out ? "rue" : "alse");
}

bool JsonScanner::parse_number(JsonNumber& out) {
  if (!count_value()) return false;
  const std::size_t start = pos_;
  const bool negative = text_[pos_] == '-';
  if (negative) eat();
  if (pos_ == text_.size()) return error(kEofValue);
  const char lead = text_[pos_++];
  if (lead == '0') {
    // A leading zero must stand alone: "01" is refused at the 1, while "0", "0.5" and "0e1" go on.
    if (pos_ < text_.size() && is_digit(text_[pos_])) return peek_error(kInvalidNumber);
  } else if (lead >= '1' && lead <= '9') {
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  } else {
    return error(kInvalidNumber);
  }
  const std::size_t integer_end = pos_;
  bool is_float = false;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    eat();
    if (pos_ == text_.size()) return peek_error(kEofValue);
    if (!is_digit(text_[pos_])) return peek_error(kInvalidNumber);
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    is_float = true;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    eat();
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) eat();
    if (pos_ == text_.size()) return error(kEofValue);
    if (!is_digit(text_[pos_++])) return error(kInvalidNumber);
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    is_float = true;
  }
  // Only plain digits get here as integers; "1.0" and "1e2" go directly to the double below. The
  // sign is left out of the conversion because the magnitude is read as unsigned, which covers the
  // full range of both integer kinds.
  if (!is_float) {
    const char* first = text_.data() + start + (negative ? 1 : 0);
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(first, text_.data() + integer_end, magnitude);
    if (ec == std::errc()) {
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      if (!negative) {
        out = {JsonNumber::Kind::unsigned_integer, magnitude, 0, 0};
        return true;
      }
      // Zero is excluded so that "-0" becomes a double and keeps its sign. The bound admits
      // -9223372036854775808, while -9223372036854775809 falls through to a double.
      if (magnitude != 0 && magnitude <= kMinMagnitude) {
        // Negates in unsigned arithmetic, since 2^63 has no positive int64_t to negate. A
        // magnitude of 5 gives -5, and 2^63 gives the smallest int64_t.
        out = {JsonNumber::Kind::negative_integer, 0, static_cast<std::int64_t>(~magnitude + 1), 0};
        return true;
      }
      // -0 and magnitudes beyond the signed range read as doubles.
    }
  }
  // The copy supplies the terminating null strtod needs, which a string_view does not promise.
  const std::string digits(text_.substr(start, pos_ - start));
  const double value = std::strtod(digits.c_str(), nullptr);
  // Only overflow is refused, as with 1e999. A number too small for a double comes out as zero or
  // close to it and is accepted.
  if (std::isinf(value)) return error("number out of range");
  out = {JsonNumber::Kind::floating, 0, 0, value};
  return true;
}

bool JsonScanner::parse_hex4(std::uint16_t& out) {
  if (text_.size() - pos_ < 4) {
    // Moves to the end so that the error's position is the end of the input, not the start of the
    // cut-off digits.
    pos_ = text_.size();
    return error(kEofString);
  }
  unsigned value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_value(text_[pos_ + static_cast<std::size_t>(i)]);
    if (digit < 0) {
      // All four bytes count as read before the error, so the column is that of the fourth,
      // whichever one was bad.
      pos_ += 4;
      return error("invalid escape");
    }
    value = value * 16 + static_cast<unsigned>(digit);
  }
  pos_ += 4;
  out = static_cast<std::uint16_t>(value);
  return true;
}

bool JsonScanner::parse_escape(std::string& out) {
  if (pos_ == text_.size()) return error(kEofString);
  switch (text_[pos_++]) {
    case '"':
      out.push_back('"');
      return true;
    case '\\':
      out.push_back('\\');
      return true;
    case '/':
      out.push_back('/');
      return true;
    case 'b':
      out.push_back('\b');
      return true;
    case 'f':
      out.push_back('\f');
      return true;
    case 'n':
      out.push_back('\n');
      return true;
    case 'r':
      out.push_back('\r');
      return true;
    case 't':
      out.push_back('\t');
      return true;
    case 'u':
      break;
    default:
      return error("invalid escape");
  }
  std::uint16_t first = 0;
  if (!parse_hex4(first)) return false;
  // The second half of a surrogate pair cannot come first.
  if (first >= 0xDC00 && first <= 0xDFFF) return error("lone leading surrogate in hex escape");
  if (first < 0xD800 || first > 0xDBFF) {
    append_utf8(out, first);
    return true;
  }
  // A first half is only meaningful with a second escape right behind it, so the next two bytes
  // must be a backslash and a u.
  for (const char expected : std::string_view("\\u")) {
    if (pos_ == text_.size()) return error(kEofString);
    if (text_[pos_++] != expected) return error("unexpected end of hex escape");
  }
  std::uint16_t second = 0;
  if (!parse_hex4(second)) return false;
  if (second < 0xDC00 || second > 0xDFFF) return error("lone leading surrogate in hex escape");
  // Each half carries ten bits, offset by 0x10000. For D83D and DE00 that is 0x3D << 10 | 0x200 =
  // 0xF600, plus 0x10000 = 0x1F600.
  append_utf8(out,
              ((std::uint32_t{first} - 0xD800) << 10 | (std::uint32_t{second} - 0xDC00)) + 0x10000);
  return true;
}

// Also reads member names, which is how they come to be counted against the limit. It clears out
// first, so a caller may reuse one buffer for many strings.
bool JsonScanner::parse_string(std::string& out) {
  if (!count_value()) return false;
  eat();
  out.clear();
  while (true) {
    const std::size_t start = pos_;
    // Runs of ordinary bytes are copied in one append. The unsigned type matters: as signed chars,
    // bytes from 0x80 up would be negative and be stopped as control characters.
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    out.append(text_.substr(start, pos_ - start));
    if (pos_ == text_.size()) return error(kEofString);
    const char c = text_[pos_++];
    // UTF-8 is checked once over the decoded string, so bad bytes are reported at the closing
    // quote rather than where they stand.
    if (c == '"') return is_valid_utf8(out) || error("invalid unicode code point");
    if (c != '\\') return error("control character (\\u0000-\\u001F) found while parsing a string");
    if (!parse_escape(out)) return false;
  }
}

bool JsonScanner::begin_container() {
  if (!count_value()) return false;
  // Bounds the recursion through parse_any. Starting from 128, the 127th nested container is
  // accepted and the 128th refused.
  if (--depth_left_ == 0) return peek_error("recursion limit exceeded");
  eat();
  return true;
}

bool JsonScanner::next_element(bool& first, bool& more) {
  int c = peek_nonspace();
  more = false;
  if (c == ']') return true;
  // A comma before the first element is not eaten here: for "[,1]" the method answers more, and
  // parse_any then refuses the comma with "expected value".
  if (c == ',' && !first) {
    eat();
    c = peek_nonspace();
    if (c == ']') return peek_error("trailing comma");
    if (c == -1) return peek_error(kEofValue);
  } else if (c == -1) {
    return peek_error("EOF while parsing a list");
  } else if (first) {
    first = false;
  } else {
    return peek_error("expected `,` or `]`");
  }
  more = true;
  return true;
}

bool JsonScanner::next_member(bool& first, bool& more, std::string& name) {
  int c = peek_nonspace();
  more = false;
  if (c == '}') return true;
  if (c == ',' && !first) {
    eat();
    c = peek_nonspace();
  } else if (c == -1) {
    return peek_error("EOF while parsing an object");
  } else if (first) {
    first = false;
  } else {
    return peek_error("expected `,` or `}`");
  }
  // An empty object has returned above, so a closing brace here can only follow a comma.
  if (c == '}') return peek_error("trailing comma");
  if (c == -1) return peek_error(kEofValue);
  if (c != '"') return peek_error("key must be a string");
  if (!parse_string(name) || !parse_colon()) return false;
  more = true;
  return true;
}

bool JsonScanner::parse_colon() {
  const int c = peek_nonspace();
  if (c == -1) return peek_error("EOF while parsing an object");
  if (c != ':') return peek_error("expected `:`");
  eat();
  return true;
}

// parse_array_value arrives here already at the bracket. A reader that takes a fixed number of
// elements may not: after two elements of [1,2,3] the remaining ",3]" is refused as trailing
// characters, and ",]" as a trailing comma.
bool JsonScanner::end_array() {
  const int c = peek_nonspace();
  if (c == ']') {
    eat();
    ++depth_left_;
    return true;
  }
  if (c == -1) return peek_error("EOF while parsing a list");
  if (c == ',') {
    eat();
    if (peek_nonspace() == ']') return peek_error("trailing comma");
  }
  return peek_error("trailing characters");
}

bool JsonScanner::end_object() {
  const int c = peek_nonspace();
  if (c == '}') {
    eat();
    ++depth_left_;
    return true;
  }
  if (c == -1) return peek_error("EOF while parsing an object");
  if (c == ',') return peek_error("trailing comma");
  return peek_error("trailing characters");
}

bool JsonScanner::parse_array_value(nlohmann::json* out) {
  if (!begin_container()) return false;
  // Set before any element is read, so that "[]" yields an empty array and not null.
  if (out != nullptr) *out = nlohmann::json::array();
  bool first = true;
  while (true) {
    bool more = false;
    if (!next_element(first, more)) return false;
    if (!more) break;
    if (out == nullptr) {
      if (!parse_any(nullptr)) return false;
      continue;
    }
    nlohmann::json element;
    if (!parse_any(&element)) return false;
    out->push_back(std::move(element));
  }
  return end_array();
}

bool JsonScanner::parse_object_value(nlohmann::json* out) {
  if (!begin_container()) return false;
  if (out != nullptr) *out = nlohmann::json::object();
  bool first = true;
  std::string name;
  while (true) {
    bool more = false;
    if (!next_member(first, more, name)) return false;
    if (!more) break;
    if (out == nullptr) {
      if (!parse_any(nullptr)) return false;
      continue;
    }
    nlohmann::json value;
    if (!parse_any(&value)) return false;
    (*out)[name] = std::move(value);  // a repeated name keeps its last value
  }
  return end_object();
}

// The parse steps eat their first byte unchecked, so this choice by the next byte is what meets
// their precondition. On failure out may hold a partly built value.
bool JsonScanner::parse_any(nlohmann::json* out) {
  const int c = peek_nonspace();
  switch (c) {
    case -1:
      return peek_error(kEofValue);
    case 'n':
      if (!parse_null()) return false;
      if (out != nullptr) *out = nullptr;
      return true;
    case 't':
    case 'f': {
      bool value = false;
      if (!parse_bool(value)) return false;
      if (out != nullptr) *out = value;
      return true;
    }
    case '"': {
      std::string value;
      if (!parse_string(value)) return false;
      if (out != nullptr) *out = std::move(value);
      return true;
    }
    case '[':
      return parse_array_value(out);
    case '{':
      return parse_object_value(out);
    default:
      break;
  }
  // parse_number must start at a minus sign or a digit, so anything else stops here.
  if (c != '-' && !is_digit(c)) return peek_error("expected value");
  JsonNumber number;
  if (!parse_number(number)) return false;
  if (out == nullptr) return true;
  switch (number.kind) {
    case JsonNumber::Kind::unsigned_integer:
      *out = number.unsigned_value;
      break;
    case JsonNumber::Kind::negative_integer:
      *out = number.negative_value;
      break;
    case JsonNumber::Kind::floating:
      *out = number.float_value;
      break;
  }
  return true;
}

bool JsonScanner::parse_value(nlohmann::json& out) {
  return parse_any(&out);
}

// Applies the same grammar, value limit and depth limit as parse_value, but keeps no tree.
bool JsonScanner::skip_value() {
  return parse_any(nullptr);
}

bool JsonScanner::finish() {
  return peek_nonspace() == -1 || peek_error("trailing characters");
}

std::expected<nlohmann::json, std::string> parse_json(std::string_view text) {
  return parse_json(text, SIZE_MAX);
}

std::string value_limit_failure(std::size_t limit) {
  // Digits in groups of three, as people read a count.
  const std::string plain = std::to_string(limit);
  std::string digits;
  for (std::size_t at = 0; at < plain.size(); ++at) {
    // A comma goes wherever a multiple of three digits remains: 1234567 gets one before the 2 and
    // one before the 5, giving 1,234,567.
    if (at > 0 && (plain.size() - at) % 3 == 0) digits += ',';
    digits += plain[at];
  }
  return fmt::format(
      "an answer of more than {} JSON values, the most this program builds from "
      "one answer",
      digits);
}

bool embedded_values_within(
    const nlohmann::json& tree,
    const std::function<std::optional<std::string_view>(std::string_view)>& embedded,
    std::size_t max_values) {
  std::size_t left = max_values;
  // An explicit stack of pointers replaces recursion, so a deep tree does not use up the call
  // stack. The pointers stay good because the tree is not changed during the walk.
  std::vector<const nlohmann::json*> pending{&tree};
  while (!pending.empty()) {
    const nlohmann::json& value = *pending.back();
    pending.pop_back();
    if (value.is_structured()) {
      // Iterating an object yields its member values, so member names are not offered to embedded.
      for (const nlohmann::json& member : value) pending.push_back(&member);
      continue;
    }
    if (!value.is_string()) continue;
    const auto text = embedded(value.get_ref<const std::string&>());
    if (!text) continue;
    JsonScanner scanner(*text);
    // Each text gets only what earlier ones left. With max_values 5, "[1,2]" uses three and leaves
    // two, so {"a":1}, which needs three, makes the result false.
    scanner.limit_values(left);
    // A text that does not read is the reader's to refuse; only its count
    // matters here.
    if (!scanner.skip_value() && scanner.failure() == value_limit_failure(left)) return false;
    // A text refused for its syntax still costs the values read before the fault.
    left = scanner.values_left();
  }
  return true;
}

std::expected<nlohmann::json, std::string> parse_json(std::string_view text,
                                                      std::size_t max_values) {
  JsonScanner scanner(text);
  scanner.limit_values(max_values);
  nlohmann::json value;
  // finish runs only after a successful parse, so it cannot overwrite an earlier failure.
  if (!scanner.parse_value(value) || !scanner.finish()) {
    return std::unexpected(scanner.take_failure());
  }
  return value;
}

}  // namespace veltrax::platform
