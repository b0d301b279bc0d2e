// UTF-8 checks for argument texts, which the operating system hands over as
// bytes.
#pragma once

#include <string>
#include <string_view>

namespace veltrax::platform::cli {

bool is_utf8(std::string_view bytes);

// The text with each invalid sequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);

// The code points of a valid UTF-8 text.
std::u32string code_points(std::string_view text);

}  // namespace veltrax::platform::cli
