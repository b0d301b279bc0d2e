/*
 * Converts bytes to padded base64 text and back, with one alphabet serving both directions: the
 * encoder indexes it, and a reverse table derived from it at compile time serves the decoder.
 * Encoding takes three bytes at a time and then the one or two left over. Decoding first checks
 * symbols, padding and length over the whole text, and only then gathers bits into bytes, so its
 * byte loop never meets an invalid symbol.
 */
#include "platform/base64.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace veltrax::platform {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each byte value to its place in the alphabet, or -1 for a byte outside it. `=` is also -1,
// so callers must deal with padding before looking a symbol up.
constexpr std::array<int8_t, 256> make_values() {
  std::array<int8_t, 256> values{};
  values.fill(-1);
  for (int i = 0; i < 64; ++i)
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return values;
}

constexpr std::array<int8_t, 256> kValues = make_values();

// The cast matters where char is signed: a byte from 0x80 up would otherwise give a negative
// index.
int symbol_value(char c) {
  return kValues[static_cast<unsigned char>(c)];
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[n >> 18 & 63]);
    out.push_back(kAlphabet[n >> 12 & 63]);
    out.push_back(kAlphabet[n >> 6 & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  // The missing low bits are zero, as the decoder demands of the last symbol: "M" becomes "TQ==".
  if (rest == 1) {
    const uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    out.push_back(kAlphabet[n >> 18 & 63]);
    out.push_back(kAlphabet[n >> 12 & 63]);
    out += "==";
  } else if (rest == 2) {
    const uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out.push_back(kAlphabet[n >> 18 & 63]);
    out.push_back(kAlphabet[n >> 12 & 63]);
    out.push_back(kAlphabet[n >> 6 & 63]);
    out.push_back('=');
  }
  return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  // The symbols run up to the first `=`; everything after it must be padding.
  std::size_t symbols = 0;
  while (symbols < text.size() && text[symbols] != '=') {
    if (symbol_value(text[symbols]) < 0) {
      return std::unexpected(fmt::format("Invalid symbol {}, offset {}.",
                                         static_cast<unsigned char>(text[symbols]), symbols));
    }
    ++symbols;
  }
  // A character outside the alphabet is reported with its offset even here; a valid symbol after
  // `=` is a padding error.
  for (std::size_t i = symbols; i < text.size(); ++i) {
    if (text[i] == '=') continue;
    if (symbol_value(text[i]) < 0) {
      return std::unexpected(
          fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>(text[i]), i));
    }
    return std::unexpected(std::string("Invalid padding"));
  }
  // A lone symbol in the last group holds only six bits: no byte can come of it.
  if (symbols % 4 == 1) return std::unexpected(fmt::format("Invalid input length: {}", symbols));
  const std::size_t padding = text.size() - symbols;
  // The outer `% 4` turns 4 into 0 for full groups; remainders of 2 and 3 need two and one `=`.
  if (padding != (4 - symbols % 4) % 4) return std::unexpected(std::string("Invalid padding"));

  std::string out;
  out.reserve(symbols / 4 * 3 + 2);
  uint32_t bits = 0;
  int held = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    // Old bits fall off the top of the unsigned word harmlessly, since only the low `held` bits
    // are still needed.
    bits = bits << 6 | static_cast<uint32_t>(symbol_value(text[i]));
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>(bits >> held & 0xff));
    }
  }
  // Two or four bits can be left over, and they must be zero. "TR==" would also give "M", but R is
  // 010001 and leaves 0001, so it is refused at offset 1.
  if (held > 0 && (bits & ((1u << held) - 1)) != 0) {
    const std::size_t last = symbols - 1;
    return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                       static_cast<unsigned char>(text[last]), last));
  }
  return out;
}

}  // namespace veltrax::platform
