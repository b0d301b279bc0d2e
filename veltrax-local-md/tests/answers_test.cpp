// The stored template answers block: where it is found in a body, and what
// reading it from an item file gives.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "veltrax-local-md/answers.hpp"

namespace veltrax::local_md {
namespace {

// Checks how the answers block is cut from a body and how it is read from a whole item file. Both
// tests run tables of literal texts: the first covers the exact marker and line-ending rules of
// split_template_answers, the second what read_stored_answers gives for tasks and for other items,
// including its error messages. No files are written, as the functions take their text as an
// argument.
TEST(LocalMdAnswers, TheBlockIsFoundOnlyAtTheEndOfABody) {
  const struct {
    std::string_view body;
    std::optional<std::pair<std::string_view, std::string_view>> split;
  } cases[] = {
      {"Text\n\n<!-- veltrax:template-answers\na: 1\n-->\n", {{"Text\n\n", "a: 1\n"}}},
      {"Text\n\n<!-- veltrax:template-answers\na: 1\n-->\n\n\n", {{"Text\n\n", "a: 1\n"}}},
      {"<!-- veltrax:template-answers\n-->\n", {{"", ""}}},
      {"<!-- veltrax:template-answers\n-->", {{"", ""}}},
      // The later of two marker lines opens the block.
      {"<!-- veltrax:template-answers\nx\n<!-- veltrax:template-answers\nb: 2\n-->\n",
       {{"<!-- veltrax:template-answers\nx\n", "b: 2\n"}}},
      {"Text\n<!-- veltrax:template-answers\na: 1\n-->\nmore\n", std::nullopt},
      {"Text\n<!-- veltrax:template-answers\r\na: 1\n-->\n", std::nullopt},
      {"Text\n<!-- veltrax:template-answers\na: 1\r\n-->\r\n", std::nullopt},
      {"Text\n<!-- veltrax:template-answers\na: 1\n-->\r\n", std::nullopt},
      {"Text <!-- veltrax:template-answers\na: 1\n-->\n", std::nullopt},
      {"-->\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto split = split_template_answers(c.body);
    // Stops the test on a mismatch, so past this line both sides hold a split or neither does.
    ASSERT_EQ(split.has_value(), c.split.has_value()) << c.body;
    if (!split) continue;
    // Both parts keep their final newline and lose the marker lines: "Text\n\n" and "a: 1\n" in
    // the first case.
    EXPECT_EQ(split->before, c.split->first) << c.body;
    EXPECT_EQ(split->yaml, c.split->second) << c.body;
  }
}

TEST(LocalMdAnswers, StoredAnswersReadFromTheFile) {
  using nlohmann::json;
  // The keys stand in another order than in the expected object below; JSON objects compare by
  // key, so the order does not matter.
  const std::string block = "<!-- veltrax:template-answers\nname: Ada\ncount: 2\n-->\n";
  const std::string comments =
      "## Comments\n\n<!-- veltrax:comment id=\"a\" created_at=\"2025-01-01T00:00:00Z\" "
      "updated_at=\"2025-01-01T00:00:00Z\" -->\n### c\n\nHi\n\n<!-- /veltrax:comment -->\n";
  const json answers = {{"count", 2}, {"name", "Ada"}};
  // No answers and empty answers are different results: a missing block gives no value, while a
  // block that is empty or holds a YAML null (`~`) gives an empty object.
  const struct {
    bool is_task;
    std::string text;
    std::optional<json> answers;
  } cases[] = {
      {false, "---\ntitle: P\n---\nText\n\n" + block, answers},
      {true, "---\ntitle: T\n---\nText\n\n" + block + "\n" + comments, answers},
      // A project has no comments section: what follows hides the block.
      {false, "---\ntitle: P\n---\nText\n\n" + block + "\n" + comments, std::nullopt},
      {true, "---\ntitle: T\n---\nText\n", std::nullopt},
      {false, "---\ntitle: P\n---\n<!-- veltrax:template-answers\n-->\n", json::object()},
      {false, "---\ntitle: P\n---\n<!-- veltrax:template-answers\n~\n-->\n", json::object()},
  };
  for (const auto& c : cases) {
    // The path is only a label here; it turns up in the messages expected below.
    auto read = read_stored_answers(c.is_task, "/r/x.md", c.text);
    ASSERT_TRUE(read.has_value()) << c.text;
    EXPECT_EQ(*read, c.answers) << c.text;
  }

  // Missing front matter is an error, unlike a missing block, which reads as no answers.
  EXPECT_EQ(read_stored_answers(false, "/r/x.md", "no front matter\n").error(),
            api::SourceError::malformed("/r/x.md: expected YAML front matter delimited by ---"));
  EXPECT_EQ(
      read_stored_answers(false, "/r/x.md",
                          "---\na: 1\n---\n<!-- veltrax:template-answers\n- a\n-->\n")
          .error(),
      api::SourceError::malformed(
          "/r/x.md: the stored template answers are not a YAML mapping: invalid type: sequence, "
          "expected a map at line 1 column 1; next: correct the block between "
          "`<!-- veltrax:template-answers` and `-->`, or remove it"));
}

}  // namespace
}  // namespace veltrax::local_md
