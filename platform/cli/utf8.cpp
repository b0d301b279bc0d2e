#include "platform/cli/utf8.hpp"

#include <unicode/utf8.h>

namespace veltrax::platform::cli {

namespace {

template <class Visit>
bool walk(std::string_view text, Visit visit) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  bool valid = true;
  while (i < length) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) valid = false;
    visit(c, text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return valid;
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  return walk(bytes, [](UChar32, std::string_view) {});
}

std::string lossy(std::string_view bytes) {
  std::string out;
  walk(bytes, [&](UChar32 c, std::string_view piece) {
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out += piece;
    }
  });
  return out;
}

std::u32string code_points(std::string_view text) {
  std::u32string out;
  walk(text, [&](UChar32 c, std::string_view) {
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  });
  return out;
}

}  // namespace veltrax::platform::cli
