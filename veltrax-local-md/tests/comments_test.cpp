// A task file's comments section: marker attributes, which "## Comments"
// lines are a section, the blocks read to exact values, and the refusals of
// reading a task file's comments.
#include <gtest/gtest.h>

#include "platform/rfc3339.hpp"
#include "veltrax-local-md/comments.hpp"

namespace veltrax::local_md {
namespace {

api::Timestamp utc(std::string_view text) {
  return platform::parse_rfc3339(text).value();
}

// One comment block as a file holds it.
std::string comment_block(std::string_view attributes, std::string_view body) {
  return "<!-- veltrax:comment " + std::string(attributes) + " -->\n### someone — when\n\n" +
         std::string(body) + "\n\n<!-- /veltrax:comment -->\n";
}

constexpr std::string_view kTimes =
    R"(created_at="2025-01-02T03:04:05Z" updated_at="2025-01-02T03:04:05Z")";

std::string attributes_with_id(std::string_view id) {
  return "id=\"" + std::string(id) + "\" " + std::string(kTimes);
}

TEST(LocalMdComments, MarkerAttributesReadOnlyInTheirOneShape) {
  using Attributes = std::vector<MarkerAttribute>;
  EXPECT_EQ(parse_marker_attributes(""), Attributes{});
  EXPECT_EQ(parse_marker_attributes(R"(id="a" author_name="B b")"),
            (Attributes{{"id", "a"}, {"author_name", "B b"}}));
  EXPECT_EQ(parse_marker_attributes(R"(a="" b="&quot;&lt;x&gt;&amp;")"),
            (Attributes{{"a", ""}, {"b", "\"<x>&"}}));
  // "&amp;" is decoded last: an escaped entity comes back as written.
  EXPECT_EQ(parse_marker_attributes(R"(a="&amp;quot;")"), (Attributes{{"a", "&quot;"}}));
  for (std::string_view text :
       {R"( id="a")", R"(id="a" )", R"(id="a"  b="c")", R"(id="a"b="c")", R"(Id="a")", R"(i-d="a")",
        R"(id=a)", R"(id="a)", R"(="a")", R"(id= "a")"}) {
    EXPECT_EQ(parse_marker_attributes(text), std::nullopt) << text;
  }
}

TEST(LocalMdComments, AHandWrittenSectionReadsToExactValues) {
  const std::string body =
      "Content.\n\n## Comments\n\n"
      "<!-- veltrax:comment id=\"c-1\" author=\"Ada &quot;A&quot; L\" "
      "created_at=\"2025-01-02T03:04:05Z\" updated_at=\"2025-01-03T00:00:00+02:00\" -->\n"
      "### Ada \"A\" L — 2025-01-02T03:04:05Z\n"
      "\n"
      "\nFirst line\n<!-- /veltrax:comment --> is not alone here\n\n"
      "\n"
      "<!-- /veltrax:comment -->\n"
      "\n"
      "<!-- veltrax:comment id=\"c-2\" created_at=\"2025-02-01T00:00:00Z\" "
      "updated_at=\"2025-02-01T00:00:00Z\" -->\n"
      "### comment — 2025-02-01T00:00:00Z\n"
      "\n"
      "<!-- veltrax:comment-origin task=\"gh:42\" id=\"9\" url=\"https://x/9\" "
      "created_at=\"\" updated_at=\"2024-12-31T23:00:00.5Z\" -->\n"
      "Copied.\n"
      "\n"
      "<!-- /veltrax:comment -->\n\n\n";
  const auto section = parse_comments_section(body);
  ASSERT_TRUE(section.has_value());
  EXPECT_EQ(section->start, std::string_view("Content.\n\n").size());

  api::Comment first;
  first.id = "c-1";
  first.author = "Ada \"A\" L";
  first.created_at = utc("2025-01-02T03:04:05Z");
  first.updated_at = utc("2025-01-02T22:00:00Z");
  first.body = "\nFirst line\n<!-- /veltrax:comment --> is not alone here\n";
  api::Comment second;
  second.id = "c-2";
  second.created_at = utc("2025-02-01T00:00:00Z");
  second.updated_at = second.created_at;
  second.body = "Copied.";
  second.origin = api::CommentOrigin{
      "gh:42", "9", std::nullopt, std::nullopt, utc("2024-12-31T23:00:00.5Z"), "https://x/9"};
  EXPECT_EQ(section->comments, (std::vector<api::Comment>{first, second}));
}

TEST(LocalMdComments, AnOriginLineThatDoesNotQualifyStaysInTheBody) {
  const struct {
    std::string origin_line;
    bool taken;
  } cases[] = {
      {R"(<!-- veltrax:comment-origin task="gh:42" -->)", true},
      {R"(<!-- veltrax:comment-origin task="42" -->)", false},
      {R"(<!-- veltrax:comment-origin task="Bad Source:42" -->)", false},
      {R"(<!-- veltrax:comment-origin id="9" -->)", false},
      {R"(<!-- veltrax:comment-origin task="gh:42" author="x" -->)", false},
      {R"(<!-- veltrax:comment-origin task="gh:42" task="gh:43" -->)", false},
      {R"(<!-- veltrax:comment-origin  task="gh:42" -->)", false},
  };
  for (const auto& c : cases) {
    const std::string text =
        "## Comments\n\n" + comment_block(attributes_with_id("a"), c.origin_line + "\nSaid.");
    const auto section = parse_comments_section(text);
    ASSERT_TRUE(section.has_value()) << c.origin_line;
    const auto& comment = section->comments.at(0);
    EXPECT_EQ(comment.origin.has_value(), c.taken) << c.origin_line;
    EXPECT_EQ(comment.body, c.taken ? "Said." : c.origin_line + "\nSaid.") << c.origin_line;
    if (c.taken) {
      // Absent attributes take the comment's own id, author and times.
      EXPECT_EQ(comment.origin->id, "a");
      EXPECT_EQ(comment.origin->created_at, comment.created_at);
      EXPECT_EQ(comment.origin->updated_at, comment.updated_at);
    }
  }
  // A body that is only an origin-looking line has no line break: it is body.
  const auto alone = parse_comments_section(
      "## Comments\n\n" +
      comment_block(attributes_with_id("a"), R"(<!-- veltrax:comment-origin task="gh:42" -->)"));
  ASSERT_TRUE(alone.has_value());
  EXPECT_EQ(alone->comments.at(0).origin, std::nullopt);
}

// The text with every line feed as CR LF.
std::string crlf(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST(LocalMdComments, ASectionHoldsOnlyWhenEveryBlockReadsToTheEnd) {
  const std::string good = comment_block(attributes_with_id("a"), "Hi");
  const struct {
    std::string body;
    std::optional<std::size_t> start;
  } cases[] = {
      {"## Comments\n\n" + good, 0},
      {"## Comments\n" + good + "\n\n", 0},
      {"## Comments\n\n" + good.substr(0, good.size() - 1), 0},
      {"## Comments \n\n" + good, std::nullopt},
      {"## comments\n\n" + good, std::nullopt},
      {"## Comments\n\n\n", std::nullopt},
      {"## Comments", std::nullopt},
      // A heading ending in CR LF reads its section with CR LF pairs as line
      // feeds, as an editor that saved the file so leaves it.
      {"## Comments\r\n\r\n" + good, 0},
      {"Text\r\n\r\n## Comments\r\n\r\n" + crlf(good), 8},
      {"## Comments\r\n\r\n" + crlf(good) + "Trailing text\r\n", std::nullopt},
      {"## Comments\n\n" + good + "Trailing text\n", std::nullopt},
      {"## Comments\n\n" + good + "  \n", std::nullopt},
      // A heading that is no section lets a later one be.
      {"## Comments\n\nplain text\n\n## Comments\n\n" + good, 25},
      // Faults of one block.
      {"## Comments\n\n" + comment_block("id=\"a\" created_at=\"2025-01-02T03:04:05Z\"", "Hi"),
       std::nullopt},
      {"## Comments\n\n" + comment_block("id=\"\" " + std::string(kTimes), "Hi"), std::nullopt},
      {"## Comments\n\n" + comment_block("id=\"a\" id=\"b\" " + std::string(kTimes), "Hi"),
       std::nullopt},
      {"## Comments\n\n" + comment_block(attributes_with_id("a") + " x=\"1\"", "Hi"), std::nullopt},
      {"## Comments\n\n" +
           comment_block("id=\"a\" created_at=\"yesterday\" updated_at=\"x\"", "Hi"),
       std::nullopt},
      {"## Comments\n\n<!-- veltrax:comment " + attributes_with_id("a") +
           " -->\n## heading\n\nHi\n\n<!-- /veltrax:comment -->\n",
       std::nullopt},
      {"## Comments\n\n<!-- veltrax:comment " + attributes_with_id("a") +
           " -->\n### heading\nHi\n\n<!-- /veltrax:comment -->\n",
       std::nullopt},
      // An empty body, and a closing marker without the empty line before it.
      {"## Comments\n\n<!-- veltrax:comment " + attributes_with_id("a") +
           " -->\n### h\n\n<!-- /veltrax:comment -->\n",
       std::nullopt},
      {"## Comments\n\n<!-- veltrax:comment " + attributes_with_id("a") +
           " -->\n### h\n\nHi\n<!-- /veltrax:comment -->\n",
       std::nullopt},
      {"## Comments\n\n" + comment_block(attributes_with_id("a"),
                                         R"(<!-- veltrax:comment-origin task="gh:1" -->)"
                                         "\n"),
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto section = parse_comments_section(c.body);
    EXPECT_EQ(section.has_value(), c.start.has_value()) << c.body;
    if (section && c.start) {
      EXPECT_EQ(section->start, *c.start) << c.body;
    }
  }
}

// Headings whose blocks never close, each read from its own heading: the
// answer is the one a reading from every heading in turn gives, and many of
// them are still read once each (the benchmark measures how long).
TEST(LocalMdComments, ManyUnclosedHeadingsReadAsTheFirstHeadingThatReads) {
  const std::string good = comment_block(attributes_with_id("a"), "Hi");
  const std::string unclosed =
      "## Comments\n\n<!-- veltrax:comment " + attributes_with_id("u") + " -->\n### c\n\n";
  std::string many;
  for (int i = 0; i < 20000; ++i) many += unclosed;
  EXPECT_FALSE(parse_comments_section(many).has_value());

  // A real section after them closes the first unclosed block: the rest from
  // the first heading is then one comment, whose body holds all that follows.
  const std::string before = "Intro\n\n";
  const auto closed = parse_comments_section(before + many + good);
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->start, before.size());
  ASSERT_EQ(closed->comments.size(), 1u);
  EXPECT_EQ(closed->comments[0].id, "u");
  EXPECT_TRUE(closed->comments[0].body.starts_with("## Comments\n\n<!-- veltrax:comment "));
  EXPECT_TRUE(closed->comments[0].body.ends_with("\n\nHi"));

  // Text after them that no block can swallow leaves only the real section.
  const std::string tail = "text\n\n## Comments\n\n" + good;
  std::string unclosed_lines;
  for (int i = 0; i < 20000; ++i) unclosed_lines += "## Comments\n\n### c\n\n";
  const auto real = parse_comments_section(before + unclosed_lines + tail);
  ASSERT_TRUE(real.has_value());
  EXPECT_EQ(real->start, before.size() + unclosed_lines.size() + 6);
  ASSERT_EQ(real->comments.size(), 1u);
  EXPECT_EQ(real->comments[0].id, "a");
}

TEST(LocalMdComments, ATaskFilesCommentsNeedFrontMatterAndDistinctIds) {
  const std::string front = "---\ntitle: T\n---\n";
  const std::string text = front + "Body\n\n## Comments\n\n" +
                           comment_block(attributes_with_id("a"), "One") + "\n" +
                           comment_block(attributes_with_id("b"), "Two");
  const auto file = parse_task_comments("/r/tasks/t.md", text);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->body_start, front.size());
  EXPECT_EQ(file->section_start, front.size() + 6);
  ASSERT_EQ(file->comments.size(), 2u);
  EXPECT_EQ(file->comments[1].body, "Two");
  EXPECT_EQ(file->text, text);

  const auto none = parse_task_comments("/r/tasks/t.md", front + "Body\n");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->comments.empty());
  EXPECT_EQ(none->section_start, front.size() + 5);

  EXPECT_EQ(
      parse_task_comments("/r/tasks/t.md", "Body\n").error(),
      api::SourceError::malformed("/r/tasks/t.md: expected YAML front matter delimited by ---"));
  const std::string twice = front + "## Comments\n\n" +
                            comment_block(attributes_with_id("a"), "One") +
                            comment_block(attributes_with_id("a"), "Two");
  EXPECT_EQ(parse_task_comments("/r/tasks/t.md", twice).error(),
            api::SourceError::malformed(
                "/r/tasks/t.md: two comments share the id a; next: give one of them an id of its "
                "own in its marker line, so an edit or a delete names one comment"));
}

}  // namespace
}  // namespace veltrax::local_md
