/*
 * Walks UTF-8 text one step at a time and answers questions about its characters through ICU. The
 * walks rest on code_point_at, which reports malformed bytes as an invalid step instead of
 * failing, so each caller chooses what to do with them. The blank and trim functions count such a
 * step as content. Trimming returns views into the caller's text, which must outlive them, while
 * lossy_utf8 and to_lower build new strings.
 */
#include "platform/unicode.hpp"

#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace veltrax::platform {

CodePoint code_point_at(std::string_view text, std::size_t offset) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  auto i = static_cast<std::int32_t>(offset);
  UChar32 c = 0;
  // U8_NEXT moves `i` past the sequence and sets `c` negative when it is malformed, so the
  // distance moved is the step's size either way. For the bytes E2 82 41 the first step is the
  // two-byte truncated sequence, and the next begins at `A`.
  U8_NEXT(bytes, i, length, c);
  const auto size = static_cast<std::size_t>(i) - offset;
  if (c < 0) return {offset, text.substr(offset, size), U'\uFFFD', false};
  return {offset, text.substr(offset, size), static_cast<char32_t>(c), true};
}

bool is_valid_utf8(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    // ASCII, the bulk of most texts, eight bytes at a time.
    if (text.size() - at >= 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, text.data() + at, sizeof word);
      // Only ASCII bytes have a clear top bit, so one mask tests all eight whatever the byte
      // order. A block with any other byte falls through to single steps.
      if ((word & 0x8080808080808080ULL) == 0) {
        at += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    const CodePoint c = code_point_at(text, at);
    if (!c.valid) return false;
    at = c.end();
  }
  return true;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const CodePoint& c : Utf8CodePoints(text)) {
    if (c.valid) {
      out.append(c.bytes);
    } else {
      // These three bytes are U+FFFD in UTF-8. They can replace a single bad byte, so the result
      // may outgrow the reserved size.
      out += "\xEF\xBF\xBD";
    }
  }
  return out;
}

bool is_white_space(char32_t c) {
  return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

bool is_letter(char32_t c) {
  return u_isalpha(static_cast<UChar32>(c)) != 0;
}

bool is_alphanumeric(char32_t c) {
  const auto u = static_cast<UChar32>(c);
  // Alphabetic leaves out digits such as `5` and superscripts such as `²`; the category check
  // below adds them.
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC) != 0) return true;
  const auto type = u_charType(u);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

namespace {

bool is_valid_white_space(const CodePoint& c) {
  return c.valid && is_white_space(c.value);
}

}  // namespace

bool is_blank(std::string_view text) {
  for (const CodePoint& c : Utf8CodePoints(text)) {
    if (!is_valid_white_space(c)) return false;
  }
  return true;
}

bool contains_white_space(std::string_view text) {
  for (const CodePoint& c : Utf8CodePoints(text)) {
    if (is_valid_white_space(c)) return true;
  }
  return false;
}

std::string_view trim_end_white_space(std::string_view text) {
  // `keep` ends up just past the last character that is not white space: for `a b  ` it goes to 1,
  // then 3. Blank text leaves it at 0 and gives an empty view.
  std::size_t keep = 0;
  for (const CodePoint& c : Utf8CodePoints(text)) {
    if (!is_valid_white_space(c)) keep = c.end();
  }
  return text.substr(0, keep);
}

std::string_view trim_white_space(std::string_view text) {
  // Starting at the end makes blank text come out empty, since substr accepts an offset equal to
  // the size.
  std::size_t start = text.size();
  for (const CodePoint& c : Utf8CodePoints(text)) {
    if (!is_valid_white_space(c)) {
      start = c.offset;
      break;
    }
  }
  return trim_end_white_space(text.substr(start));
}

std::string to_lower(std::string_view text) {
  // ASCII text, the common case, lowers alone: no other character maps.
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  std::string out(text.size() + 16, '\0');
  // When the buffer is too small, ICU still returns the full length needed, so the second attempt
  // has room.
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t written = icu::CaseMap::utf8ToLower(
        "", 0, text.data(), static_cast<std::int32_t>(text.size()), out.data(),
        static_cast<std::int32_t>(out.size()), nullptr, status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(written), '\0');
      continue;
    }
    // On failure the text comes back with its case unchanged, and callers get no sign of it.
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<std::size_t>(written));
    return out;
  }
  return std::string(text);
}

}  // namespace veltrax::platform
