#include "platform/unicode.hpp"

#include <gtest/gtest.h>

namespace veltrax::platform {
namespace {

TEST(Unicode, LowerCasesFully) {
  EXPECT_EQ(to_lower("ABC Straße"), "abc straße");
  EXPECT_EQ(to_lower("\xC4\xB0"), "i\xCC\x87");                                 // İ
  EXPECT_EQ(to_lower("\xCE\xA3\xCE\x9F\xCE\xA6"), "\xCF\x83\xCE\xBF\xCF\x86");  // ΣΟΦ
  EXPECT_EQ(to_lower(""), "");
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
  }
}

}  // namespace
}  // namespace veltrax::platform
