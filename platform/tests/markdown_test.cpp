#include "platform/markdown.hpp"

#include <gtest/gtest.h>

namespace veltrax::platform {
namespace {

std::vector<std::string> code_texts(std::string_view text) {
  std::vector<std::string> out;
  for (const TextRange& range : markdown_code_ranges(text)) {
    out.emplace_back(text.substr(range.begin, range.end - range.begin));
  }
  return out;
}

using Texts = std::vector<std::string>;

TEST(MarkdownCodeRanges, CoverSpansWithTheirBackticks) {
  EXPECT_EQ(code_texts("a `x` b ``y`z`` c"), (Texts{"`x`", "``y`z``"}));
  EXPECT_EQ(code_texts("a `` ` `` b"), (Texts{"`` ` ``"}));
  EXPECT_EQ(code_texts("a \\``x` b"), (Texts{"`x`"}));
  EXPECT_EQ(code_texts("plain text, no code"), Texts{});
  EXPECT_EQ(code_texts("a `not closed"), Texts{});
}

TEST(MarkdownCodeRanges, FollowSpansOverLinesInsideContainers) {
  // The end of a span continuing on a second line must count the `> ` or the
  // list item's indentation.
  EXPECT_EQ(code_texts("> q `co\n> de` z ![a](./x.png)\n"), (Texts{"`co\n> de`"}));
  EXPECT_EQ(code_texts("- item `one\n  two` end\n"), (Texts{"`one\n  two`"}));
  EXPECT_EQ(code_texts("x\r\n> a `b\r\n> c` d\r\n"), (Texts{"`b\r\n> c`"}));
  EXPECT_EQ(code_texts("> w `k` a `b\n> c` d\n"), (Texts{"`k`", "`b\n> c`"}));
}

TEST(MarkdownCodeRanges, CoverCodeBlocks) {
  EXPECT_EQ(code_texts("```\nfenced\n```\n"), (Texts{"```\nfenced\n```"}));
  EXPECT_EQ(code_texts("para\n\n    code\n    more\n\nafter\n"), (Texts{"code\n    more\n"}));
  EXPECT_EQ(code_texts("> ```\n> in quote\n> ```\n"), (Texts{"```\n> in quote\n> ```"}));
  EXPECT_EQ(code_texts("~~~\nnot closed\n"), (Texts{"~~~\nnot closed"}));
}

TEST(MarkdownCodeRanges, StayOnTheTextAsStoredPastANulByte) {
  const std::string text("x\0\0 `code` after\n\n```\nblock\n```\n", 32);
  EXPECT_EQ(code_texts(text), (Texts{"`code`", "```\nblock\n```"}));
}

}  // namespace
}  // namespace veltrax::platform
