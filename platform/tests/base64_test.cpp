/*
 * Pins base64_encode and base64_decode to the padded standard alphabet: known pairs in both
 * directions, round trips of binary data, and the exact error text for refused input.
 */
#include "platform/base64.hpp"

#include <gtest/gtest.h>

namespace veltrax::platform {
namespace {

TEST(Base64, EncodesWithPadding) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},        {"h", "aA=="},        {"hi", "aGk="},
      {"hi!", "aGkh"}, {"\xff\xfe", "//4="}, {"any carnal pleas", "YW55IGNhcm5hbCBwbGVhcw=="},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64_encode(bytes), text) << text;
    EXPECT_EQ(base64_decode(text), std::string(bytes)) << text;
  }
}

TEST(Base64, RoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Lengths run 0, 37, 74 and on to 222; as 37 leaves 1 over when divided by 3, they meet each of
  // the three padding cases.
  for (std::size_t length = 0; length <= all.size(); length += 37) {
    const std::string bytes = all.substr(0, length);
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
  }
}

TEST(Base64, RefusesWhatIsNotCanonical) {
  // Symbols are reported by decimal code, so 33 is '!'. In "aGl=" the l stands for 37, binary
  // 100101, whose low two bits belong to no byte and must be zero; k, 36, passes.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"aGk", "Invalid padding"},
      {"aG!k", "Invalid symbol 33, offset 2."},
      {"aGk= ", "Invalid symbol 32, offset 4."},
      {"aG\nk=", "Invalid symbol 10, offset 2."},
      {"aGk==", "Invalid padding"},
      {"aA=", "Invalid padding"},
      {"=", "Invalid padding"},
      {"aA=a", "Invalid padding"},
      {"a===", "Invalid input length: 1"},
      {"aGkha", "Invalid input length: 5"},
      {"aGl=", "Invalid last symbol 108, offset 2."},
      {"aB==", "Invalid last symbol 66, offset 1."},
      {"aGk-", "Invalid symbol 45, offset 3."},
  };
  for (const auto& [text, message] : cases) {
    const auto decoded = base64_decode(text);
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_EQ(decoded.error(), message) << text;
  }
}

}  // namespace
}  // namespace veltrax::platform
