#include "platform/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrax::platform {
namespace {

TEST(Unicode, LowerCasesFully) {
  EXPECT_EQ(to_lower("ABC Straße"), "abc straße");
  EXPECT_EQ(to_lower("\xC4\xB0"), "i\xCC\x87");                                 // İ
  EXPECT_EQ(to_lower("\xCE\xA3\xCE\x9F\xCE\xA6"), "\xCF\x83\xCE\xBF\xCF\x86");  // ΣΟΦ
  EXPECT_EQ(to_lower(""), "");
  // ASCII lowers as the full mapping lowers it, which a non-ASCII letter
  // after it brings in.
  std::string ascii;
  for (int c = 1; c < 0x80; ++c) ascii += static_cast<char>(c);
  EXPECT_EQ(to_lower(ascii) + "\xC3\xA9", to_lower(ascii + "\xC3\x89"));
}

TEST(Unicode, ClassifiesWhiteSpaceAndLetters) {
  for (const char32_t c :
       {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000',
        U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(is_white_space(c)) << static_cast<int>(c);
  }
  EXPECT_FALSE(is_white_space(U'\u200B'));
  EXPECT_FALSE(is_white_space(U'a'));
  EXPECT_TRUE(is_letter(U'\u00E9'));
  EXPECT_FALSE(is_letter(U'1'));
  // Words in names: letters, marks counted alphabetic, every kind of number.
  for (const char32_t c : {U'a', U'\u00E9', U'\u0345', U'7', U'\u0663', U'\u2167', U'\u00BD'}) {
    EXPECT_TRUE(is_alphanumeric(c)) << static_cast<int>(c);
  }
  for (const char32_t c : {U'_', U'-', U' ', U'\u3000', U'\u00B7'}) {
    EXPECT_FALSE(is_alphanumeric(c)) << static_cast<int>(c);
  }
  EXPECT_TRUE(is_blank(" \t\xE3\x80\x80"));
  EXPECT_FALSE(is_blank(" x "));
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(
      contains_white_space("a\xC2\xA0"
                           "b"));
  EXPECT_FALSE(contains_white_space("ab"));
  EXPECT_EQ(trim_end_white_space("body \n\xE2\x80\xA8"), "body");
  EXPECT_EQ(trim_white_space("\xC2\xA0 a b\t"), "a b");
  EXPECT_EQ(trim_white_space(" \xE3\x80\x80"), "");
}

TEST(Unicode, ChecksUtf8) {
  EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9 \xF0\x9F\x98\x80"));
  for (const std::string bad : {"\xFF", "\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad));
    // Wherever it stands among runs of ASCII, and however they align.
    for (std::size_t before = 0; before < 20; ++before) {
      const std::string ascii(before, 'a');
      EXPECT_FALSE(is_valid_utf8(ascii + bad + ascii)) << before;
      EXPECT_TRUE(is_valid_utf8(ascii + "\xC3\xA9" + ascii + "\xF0\x9F\x98\x80" + ascii)) << before;
    }
  }
  // A sequence cut off by the end of the text, after a run of ASCII.
  EXPECT_FALSE(is_valid_utf8("abcdefghijkl\xF0\x9F\x98"));
}

// Each step of a walk as offset, length, value (0 for an invalid sequence).
struct Step {
  std::size_t offset;
  std::size_t length;
  char32_t value;
  bool operator==(const Step&) const = default;
};

std::vector<Step> steps_of(std::string_view text) {
  std::vector<Step> out;
  for (const CodePoint& c : Utf8CodePoints(text)) {
    EXPECT_EQ(text.substr(c.offset, c.bytes.size()).data(), c.bytes.data());
    EXPECT_EQ(c.end(), c.offset + c.bytes.size());
    if (!c.valid) {
      EXPECT_EQ(c.value, U'\uFFFD');
    }
    out.push_back({c.offset, c.bytes.size(), c.valid ? c.value : 0});
  }
  return out;
}

TEST(Unicode, WalksCodePoints) {
  struct Case {
    std::string text;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"a\x7F", {{0, 1, U'a'}, {1, 1, 0x7F}}},
      {std::string("\0b", 2), {{0, 1, 0}, {1, 1, U'b'}}},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {{0, 2, 0xE9}, {2, 3, 0x20AC}, {5, 4, 0x1F600}}},
      {"\xC2\x80\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF",
       {{0, 2, 0x80}, {2, 2, 0x7FF}, {4, 3, 0xFFFF}, {7, 4, 0x10FFFF}}},
      {"\xEF\xBF\xBD", {{0, 3, 0xFFFD}}},  // a real U+FFFD is valid
      // Truncated: the lead and the continuations that fit count as one step.
      {"\xC3", {{0, 1, 0}}},
      {"\xE2\x82", {{0, 2, 0}}},
      {"\xF0\x9F\x98x", {{0, 3, 0}, {3, 1, U'x'}}},
      {"\xE2\x82\xC3\xA9", {{0, 2, 0}, {2, 2, 0xE9}}},
      // Stray continuation bytes and bytes that never start a character.
      {"\x80\xBF", {{0, 1, 0}, {1, 1, 0}}},
      {"\xFF\xFE"
       "a",
       {{0, 1, 0}, {1, 1, 0}, {2, 1, U'a'}}},
      // Overlong forms, surrogates and values above U+10FFFF end at the lead.
      {"\xC0\xAF", {{0, 1, 0}, {1, 1, 0}}},
      {"\xE0\x80\xAF", {{0, 1, 0}, {1, 1, 0}, {2, 1, 0}}},
      {"\xF0\x80\x80\xAF", {{0, 1, 0}, {1, 1, 0}, {2, 1, 0}, {3, 1, 0}}},
      {"\xED\xA0\x80", {{0, 1, 0}, {1, 1, 0}, {2, 1, 0}}},
      {"\xED\x9F\xBF", {{0, 3, 0xD7FF}}},
      {"\xF4\x90\x80\x80", {{0, 1, 0}, {1, 1, 0}, {2, 1, 0}, {3, 1, 0}}},
      {"\xF5\x80", {{0, 1, 0}, {1, 1, 0}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(steps_of(c.text), c.steps) << ::testing::PrintToString(c.text);
  }
}

TEST(Unicode, StepsFromAnOffsetAndReplacesInvalidSequences) {
  const std::string text =
      "a\xE2\x82\xAC"
      "b";
  const CodePoint euro = code_point_at(text, 1);
  EXPECT_EQ(euro.value, 0x20AC);
  EXPECT_EQ(euro.end(), 4u);
  EXPECT_FALSE(code_point_at(text, 2).valid);  // inside the character
  EXPECT_EQ(code_point_at(text, 2).end(), 3u);
  EXPECT_EQ(lossy_utf8("a\xE2\x82"
                       "b\xFF\xEF\xBF\xBD"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace veltrax::platform
