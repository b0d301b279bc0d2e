/*
 * Pins the hex codec both ways: encoding gives lower-case digits, while decoding takes either case
 * and answers malformed text with an empty optional.
 */
#include "platform/hex.hpp"

#include <gtest/gtest.h>

namespace veltrax::platform {
namespace {

TEST(Hex, RoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  std::string text = hex_encode(all);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  // Bytes 254 and 255 supply the last four digits.
  EXPECT_EQ(text.substr(text.size() - 4), "feff");
  EXPECT_EQ(hex_decode(text), all);
}

TEST(Hex, RefusesOddLengthAndNonDigits) {
  EXPECT_EQ(hex_decode("abc"), std::nullopt);
  EXPECT_EQ(hex_decode("zz"), std::nullopt);
  EXPECT_EQ(hex_decode("AB"), std::string("\xab"));
  EXPECT_EQ(hex_decode(""), std::string());
}

}  // namespace
}  // namespace veltrax::platform
