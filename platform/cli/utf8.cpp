/*
 * Forwards the checks on argument texts to the shared Unicode helpers, and collects what
 * Utf8CodePoints yields, in order, into a UTF-32 string.
 */
#include "platform/cli/utf8.hpp"

#include "platform/unicode.hpp"

namespace veltrax::platform::cli {

bool is_utf8(std::string_view bytes) {
  return is_valid_utf8(bytes);
}

std::string lossy(std::string_view bytes) {
  return lossy_utf8(bytes);
}

std::u32string code_points(std::string_view text) {
  std::u32string out;
  for (const CodePoint& step : Utf8CodePoints(text)) out.push_back(step.value);
  return out;
}

}  // namespace veltrax::platform::cli
