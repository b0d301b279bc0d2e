#include "platform/markdown.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>
#include <string>

#include <cmark.h>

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

// A paragraph's later line begins after the prefixes of the containers it
// continues: fewer or none on a lazy continuation line, wider or narrower
// ones on another. Each span is found where it stands.
TEST(MarkdownCodeRanges, FollowLaterLinesOfAParagraphWhateverTheirPrefixes) {
  const struct {
    std::string_view text;
    Texts code;
  } cases[] = {
      {">>>/\n`u)`)![a](./a.png)", {"`u)`"}},
      {"> a\n   `x` b", {"`x`"}},
      {"> a\n>    `x`", {"`x`"}},
      {"> > a\n> `x` and `y`", {"`x`", "`y`"}},
      {"> > a\n>\t`x`", {"`x`"}},
      {"- a\n`x`", {"`x`"}},
      {"1.  a\n     `x`", {"`x`"}},
      {"-\n  a\n`x`", {"`x`"}},
      {"- - a\n`x`", {"`x`"}},
      {"  - > a\n  `x`", {"`x`"}},
      {"> - a\n> `x`", {"`x`"}},
      {"> Title\nmore `x`\n> ===", {"`x`"}},
      {"> a\nb `c\n> d` e", {"`c\n> d`"}},
      {"> a\r\nb `x`\r\n", {"`x`"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_texts(c.text), c.code) << c.text;
  }
}

// cmark's own reading of each code span, as an oracle: over many small
// texts of container markers, tabs and backticks, every span found holds
// exactly what cmark says it does.
TEST(MarkdownCodeRanges, AgreeWithCmarkOnEverySpan) {
  std::mt19937 random(7);
  const std::string_view alphabet = ">>>  \t-1.`ab\n\n*`";
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (auto length = random() % 40; length > 0; --length) {
      text += alphabet[random() % alphabet.size()];
    }
    // cmark's spans in order, none for a code block.
    std::vector<std::optional<std::string>> expected;
    std::unique_ptr<cmark_node, void (*)(cmark_node*)> document(
        cmark_parse_document(text.data(), text.size(), 0), cmark_node_free);
    std::unique_ptr<cmark_iter, void (*)(cmark_iter*)> iter(cmark_iter_new(document.get()),
                                                            cmark_iter_free);
    for (cmark_event_type event; (event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE;) {
      cmark_node* node = cmark_iter_get_node(iter.get());
      if (event != CMARK_EVENT_ENTER) continue;
      if (cmark_node_get_type(node) == CMARK_NODE_CODE) {
        expected.emplace_back(cmark_node_get_literal(node));
      } else if (cmark_node_get_type(node) == CMARK_NODE_CODE_BLOCK) {
        expected.emplace_back();
      }
    }
    const auto ranges = markdown_code_ranges(text);
    ASSERT_EQ(ranges.size(), expected.size()) << text;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      if (!expected[i]) continue;
      std::string_view span =
          std::string_view(text).substr(ranges[i].begin, ranges[i].end - ranges[i].begin);
      // A span over lines holds the next line's prefix: its ends are checked.
      const std::size_t ticks = span.find_first_not_of('`');
      ASSERT_TRUE(ticks > 0 && ticks != std::string_view::npos && span.ends_with('`'))
          << text << " at " << ranges[i].begin;
      if (span.find_first_of("\r\n") != std::string_view::npos) continue;
      std::string_view inside = span.substr(ticks, span.size() - 2 * ticks);
      if (inside.size() >= 2 && inside.front() == ' ' && inside.back() == ' ' &&
          inside.find_first_not_of(' ') != std::string_view::npos) {
        inside = inside.substr(1, inside.size() - 2);
      }
      EXPECT_EQ(inside, *expected[i]) << text << " at " << ranges[i].begin;
    }
  }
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
