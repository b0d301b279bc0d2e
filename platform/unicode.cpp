#include "platform/unicode.hpp"

#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace veltrax::platform {
namespace {

// Calls `visit(c, start)` for each code point; invalid bytes give a negative c.
template <class Visit>
bool for_each_code_point(std::string_view text, Visit visit) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (!visit(c, static_cast<std::size_t>(start), static_cast<std::size_t>(i))) return false;
  }
  return true;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  return for_each_code_point(text, [](UChar32 c, std::size_t, std::size_t) { return c >= 0; });
}

bool is_white_space(char32_t c) {
  return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

bool is_letter(char32_t c) {
  return u_isalpha(static_cast<UChar32>(c)) != 0;
}

bool is_blank(std::string_view text) {
  return for_each_code_point(text, [](UChar32 c, std::size_t, std::size_t) {
    return c >= 0 && is_white_space(static_cast<char32_t>(c));
  });
}

bool contains_white_space(std::string_view text) {
  return !for_each_code_point(text, [](UChar32 c, std::size_t, std::size_t) {
    return c < 0 || !is_white_space(static_cast<char32_t>(c));
  });
}

std::string_view trim_end_white_space(std::string_view text) {
  std::size_t keep = 0;
  for_each_code_point(text, [&keep](UChar32 c, std::size_t, std::size_t end) {
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) keep = end;
    return true;
  });
  return text.substr(0, keep);
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t start = text.size();
  for_each_code_point(text, [&start](UChar32 c, std::size_t begin, std::size_t) {
    if (c >= 0 && is_white_space(static_cast<char32_t>(c))) return true;
    start = begin;
    return false;
  });
  return trim_end_white_space(text.substr(start));
}

std::string to_lower(std::string_view text) {
  std::string out(text.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t written = icu::CaseMap::utf8ToLower(
        "", 0, text.data(), static_cast<std::int32_t>(text.size()), out.data(),
        static_cast<std::int32_t>(out.size()), nullptr, status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(written), '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<std::size_t>(written));
    return out;
  }
  return std::string(text);
}

}  // namespace veltrax::platform
