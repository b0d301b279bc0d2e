// Base64 of RFC 4648 with the standard alphabet and `=` padding.
//
// Asset bytes cross JSON as base64. The encoder always pads; the decoder
// accepts only the canonical form (exact padding, no character outside the
// alphabet, no line breaks, zero spare bits in the last symbol), so one text
// names one byte string. Its refusal texts are shown to users as they are.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace veltrax::platform {

std::string base64_encode(std::string_view bytes);

// The bytes `text` encodes, or one of "Invalid symbol {}, offset {}.",
// "Invalid input length: {}", "Invalid last symbol {}, offset {}." and
// "Invalid padding" (byte values in decimal, offsets counted from 0).
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace veltrax::platform
