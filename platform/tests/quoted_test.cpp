/*
 * Runs a table of strings through quoted_form and compares the double-quoted, escaped text it
 * returns.
 */
#include "platform/quoted.hpp"

#include <gtest/gtest.h>

namespace veltrax::platform {
namespace {

struct Case {
  std::string input;
  std::string expected;
};

TEST(Quoted, EscapesAsMessagesShowThem) {
  const Case cases[] = {
      {"work", R"("work")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"t\tr\rn\n", R"("t\tr\rn\n")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"\x1b[31m", R"("\u{1b}[31m")"},
      {"\x7f", R"("\u{7f}")"},
      {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80\""},
      {"nbsp\xc2\xa0", R"("nbsp\u{a0}")"},
      {"zw\xe2\x80\x8b", R"("zw\u{200b}")"},
      // Combining marks, non-spacing, enclosing and spacing.
      {"e\xcc\x81", R"("e\u{301}")"},
      {"\xe2\x83\x9d", R"("\u{20dd}")"},
      {"\xe0\xa4\x95\xe0\xa4\xbe", "\"\xe0\xa4\x95\\u{93e}\""},
      {"bad\xff", R"("bad\u{fffd}")"},
      // Cut short after the lead byte of U+FFFD itself.
      {"bad\xef\xbf", R"("bad\u{fffd}")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_form(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace veltrax::platform
