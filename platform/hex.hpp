// Lower-case hexadecimal text of bytes, and back.
//
// Page tokens and cache keys are written as lower-case hex; decoding accepts
// either case so a token pasted through a tool that upper-cases still reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veltrax::platform {

std::string hex_encode(std::string_view bytes);

// The bytes of `text`, or nothing when its length is odd or it holds a
// character that is not a hex digit.
std::optional<std::string> hex_decode(std::string_view text);

}  // namespace veltrax::platform
