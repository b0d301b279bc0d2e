// The item file layout: where front matter lies, and the content cut out of
// a body part and rendered back.
#include <gtest/gtest.h>

#include "veltrax-local-md/layout.hpp"

namespace veltrax::local_md {
namespace {

TEST(LocalMdLayout, FrontMatterIsFoundOnlyWithItsFullLayout) {
  const struct {
    std::string_view text;
    std::optional<std::string_view> front_matter;
    std::string_view body;
  } cases[] = {
      {"---\ntitle: A\n---\nbody\n", "title: A\n", "body\n"},
      {"---\r\ntitle: A\r\nx: 1\r\n---\r\nbody\r\n", "title: A\r\nx: 1\r\n", "body\r\n"},
      // One empty line is front matter; nothing between the lines is not.
      {"---\n\n---\n", "\n", ""},
      {"---\n---\nbody", std::nullopt, ""},
      // The closing line needs its line break.
      {"---\ntitle: A\n---", std::nullopt, ""},
      // The closing sequence follows the opening line's own break style.
      {"---\ntitle: A\r\n---\r\n", std::nullopt, ""},
      {"---\r\ntitle: A\n---\n", std::nullopt, ""},
      {" ---\ntitle: A\n---\n", std::nullopt, ""},
      {"---", std::nullopt, ""},
      // The first closing line ends it; a later one is body.
      {"---\na: 1\n---\nx\n---\ny\n", "a: 1\n", "x\n---\ny\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(front_matter_text(c.text), c.front_matter);
    const auto parts = split_item_file("tasks/a.md", c.text);
    if (!c.front_matter) {
      ASSERT_FALSE(parts.has_value());
      EXPECT_EQ(parts.error(), api::SourceError::malformed(
                                   "tasks/a.md: expected YAML front matter delimited by ---"));
      continue;
    }
    ASSERT_TRUE(parts.has_value());
    EXPECT_EQ(parts->front_matter, *c.front_matter);
    EXPECT_EQ(parts->body, c.body);
  }
}

TEST(LocalMdLayout, SpanGivesTheOffsetsOfEachPart) {
  EXPECT_EQ(find_front_matter("---\r\nab\r\n---\r\nz"), (FrontMatterSpan{5, 2, 2, 14}));
  EXPECT_EQ(find_front_matter("---\nab\n---\nz"), (FrontMatterSpan{4, 2, 1, 11}));
}

TEST(LocalMdLayout, BodyAndContentAreInverses) {
  const struct {
    std::optional<std::string> content;
    bool block_follows;
    std::string body;
  } cases[] = {
      {"Text", false, "Text\n"},
      {"Text", true, "Text\n\n"},
      {"\nText", false, "\n\nText\n"},
      {"\r\nText", false, "\n\r\nText\n"},
      {"Line\r\nTwo", true, "Line\r\nTwo\n\n"},
      {"Text\n", false, "Text\n\n"},
      {std::nullopt, false, "\n"},
      {std::nullopt, true, "\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(render_body(c.content, c.block_follows), c.body);
    EXPECT_EQ(trim_body(c.body, c.block_follows), c.content);
  }
}

TEST(LocalMdLayout, TrimTakesOneLineBreakFromEachEnd) {
  const struct {
    std::string_view part;
    bool block_follows;
    std::optional<std::string> content;
  } cases[] = {
      {"\nText\n", false, "Text"},      {"\n\nText\n", false, "\nText"},
      {"Text", false, "Text"},          {"\n", false, std::nullopt},
      {"", true, std::nullopt},         {"\r\nText\r\n\r\n", true, "Text"},
      {"\nText\n\n\n", true, "Text\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_body(c.part, c.block_follows), c.content) << c.part;
  }
  // A content ending in a lone carriage return does not come back whole.
  EXPECT_EQ(render_body("Text\r", false), "Text\r\n");
  EXPECT_EQ(trim_body("Text\r\n", false), "Text");
}

}  // namespace
}  // namespace veltrax::local_md
