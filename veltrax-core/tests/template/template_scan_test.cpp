/*
 * Checks the scanner that finds which templates a body names through include, import, from and
 * extends, without rendering it. A table of bodies is run through a helper that turns each found
 * item into a comparable, printable value, copying an expression's text out of the body by its
 * offsets. Quoted names and lists of them come out as literals; other arguments come out as
 * numbered expressions. The later tests look at raw offsets and at the string helpers for tags,
 * words and literals.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "veltrax-core/template/scan.hpp"

namespace veltrax::core {
namespace {

using Names = std::vector<std::string>;

// What a scan found, with each expression shown as its text.
struct SeenReference {
  Names names;  // a literal's names
  bool ignore_missing = false;
  std::string expression;  // an expression's text
  std::size_t ordinal = 0;
  friend bool operator==(const SeenReference&, const SeenReference&) = default;
};

// GoogleTest prints a failed comparison through this operator.
std::ostream& operator<<(std::ostream& out, const SeenReference& seen) {
  // An empty expression text is what marks a literal.
  if (!seen.expression.empty())
    return out << "expression " << seen.expression << " #" << seen.ordinal;
  out << "literal";
  for (const std::string& name : seen.names) out << " [" << name << "]";
  return out << (seen.ignore_missing ? " ignore missing" : "");
}

SeenReference seen_literal(Names names, bool ignore_missing = false) {
  return {std::move(names), ignore_missing, "", 0};
}
// Expressions are compared without their `ignore missing` flag, so the table pins that flag for
// literals alone.
SeenReference seen_expression(std::string text, std::size_t ordinal = 0) {
  return {{}, false, std::move(text), ordinal};
}

std::vector<SeenReference> scan_body(std::string_view body) {
  std::vector<SeenReference> seen;
  for (const ScanItem& item : scan_template_tags(body)) {
    if (const auto* l = std::get_if<scan_item::Literal>(&item)) {
      seen.push_back(seen_literal(l->names, l->ignore_missing));
    } else {
      const auto& e = std::get<scan_item::Expression>(item);
      // The offsets are half-open and count bytes in `body`, so the length is end minus start.
      seen.push_back(
          seen_expression(std::string(body.substr(e.start, e.end - e.start)), e.ordinal));
    }
  }
  return seen;
}

struct ScanCase {
  std::string body;
  std::vector<SeenReference> references;
};

TEST(TemplateScanTest, FindsTheTemplatesABodyNames) {
  // An empty list still yields a literal, one with no names. An `import` without a valid alias, or
  // a `from` without `import`, yields nothing. Ordinals count expressions and skip literals: in
  // `{% include 'a.md' %}{% include x` the expression `x` is number 0 although it comes second.
  const std::vector<ScanCase> cases{
      {"{% include 'header.md' %}", {seen_literal({"header.md"})}},
      {"{% include ['a.md', 'b.md'] ignore missing with context %}",
       {seen_literal({"a.md", "b.md"}, true)}},
      {"{% include ['a.md', 'b.md'] without context ignore missing %}",
       {seen_literal({"a.md", "b.md"}, true)}},
      {"{% include ['a.md',] %}{% include [] %}", {seen_literal({"a.md"}), seen_literal({})}},
      {"{% import 'macros.md' as m %}", {seen_literal({"macros.md"})}},
      {"{% from 'macros.md' import title, body %}", {seen_literal({"macros.md"})}},
      {"{% import 'macros.md' as m with context %}", {seen_literal({"macros.md"})}},
      {"{% extends \"layout.md\" %}", {seen_literal({"layout.md"})}},
      {"{%- include 'a.md' -%}{%+ include 'b.md' +%}",
       {seen_literal({"a.md"}), seen_literal({"b.md"})}},
      // The engine reads the literal: its escapes, its quotes.
      {R"({% include 'it\'s.md' %})", {seen_literal({"it's.md"})}},
      {R"({% include "tab\there" %})", {seen_literal({"tab\there"})}},
      {"{% include 'a%}b' %}", {seen_literal({"a%}b"})}},
      // Not a literal form: the whole argument is the expression.
      {"{% include 'a' ~ suffix %}", {seen_expression("'a' ~ suffix")}},
      {"{% extends layout %}{% include part ignore missing %}",
       {seen_expression("layout", 0), seen_expression("part", 1)}},
      {"{% include part with context ignore missing without context %}", {seen_expression("part")}},
      {"{% import theme ~ '.md' as t %}", {seen_expression("theme ~ '.md'")}},
      {"{% import theme as t without context %}", {seen_expression("theme")}},
      {"{% import x as 9t %}{% import x %}{% import x t %}", {}},
      // The alias follows the last whole white space character (U+3000).
      {"{% import theme as\xE3\x80\x80t %}", {seen_expression("theme")}},
      {"{% from base import x %}", {seen_expression("base")}},
      {"{% from importer import x %}", {seen_expression("importer")}},
      {"{% from 'import' ~ b import x %}", {seen_expression("'import' ~ b")}},
      {"{% from base %}", {}},
      // Passed over: comments, raw blocks, print tags, other statements.
      {"{# {% include 'a.md' %} #}{% raw %}{% include 'b.md' %}{% endraw %}"
       "{{ '{% include \"c.md\" %}' }}{% set x = 1 %}{% include 'd.md' %}",
       {seen_literal({"d.md"})}},
      {"{%- raw -%}{% include 'b.md' %}{%- endraw -%}{% include x %}", {seen_expression("x")}},
      {"text { not a tag {", {}},
      // Unclosed tags end the scan.
      {"{% include 'a.md' %}{% include x", {seen_literal({"a.md"}), seen_expression("x")}},
      {"{# no end {% include 'a.md' %}", {}},
      {"{% raw %}{% include 'a.md' %}", {}},
  };
  for (const ScanCase& c : cases) {
    EXPECT_EQ(scan_body(c.body), c.references) << c.body;
  }
}

TEST(TemplateScanTest, GivesExpressionOffsetsInTheBody) {
  const std::string body = "ab {% extends  layout  %}";
  const auto items = scan_template_tags(body);
  ASSERT_EQ(items.size(), 1u);
  const auto& e = std::get<scan_item::Expression>(items[0]);
  // The doubled spaces show that the offsets fit the expression tightly: `layout` starts at byte
  // 15 and ends before byte 21.
  EXPECT_EQ(e.start, body.find("layout"));
  EXPECT_EQ(e.end, body.find("layout") + 6);
}

TEST(TemplateScanTest, HelpersSplitTagsAndWords) {
  // The first two `%}` sit inside quotes, the first of them after an escaped quote that must not
  // end the string. The third one closes the tag.
  const TagEnd end = find_tag_end(R"( 'a\'%}' "%}" %} rest)", "%}");
  EXPECT_EQ(end.before, R"( 'a\'%}' "%}" )");
  EXPECT_EQ(end.after, " rest");
  // With no closing mark, all the text counts as the inside of the tag and nothing follows.
  const TagEnd open = find_tag_end(" x ", "%}");
  EXPECT_EQ(open.before, " x ");
  EXPECT_EQ(open.after, "");

  // U+00A0 and U+3000 take several bytes each, so splitting on ASCII blanks would leave them stuck
  // to the keyword.
  const TagKeyword split = split_tag_keyword("\xC2\xA0include\xE3\x80\x80  'a' ");
  EXPECT_EQ(split.keyword, "include");
  EXPECT_EQ(split.rest, "'a'");

  // A literal must start at the first character and be closed.
  EXPECT_FALSE(read_string_literal("'open"));
  EXPECT_FALSE(read_string_literal("x'a'"));
  EXPECT_FALSE(read_string_literal(R"('\U0000D800')"));  // the engine refuses a surrogate
  const auto literal = read_string_literal(R"('a\nb' rest)");
  ASSERT_TRUE(literal);
  EXPECT_EQ(literal->value, "a\nb");
  // The remainder keeps its leading space; trimming is left to the caller.
  EXPECT_EQ(literal->rest, " rest");

  EXPECT_EQ(strip_trailing_word("x ignore missing ", "missing"), "x ignore");
  EXPECT_EQ(strip_trailing_word("missing", "missing"), "");
  EXPECT_EQ(strip_trailing_word("x (missing)", "missing)"), "x (");
  // The word must stand alone. An underscore or a letter before it makes it the tail of a longer
  // word, and since é is two bytes in UTF-8, the check has to look at a whole character. A
  // bracket, as in the case above, is no part of a word.
  EXPECT_FALSE(strip_trailing_word("x_missing", "missing"));
  EXPECT_FALSE(strip_trailing_word("x\xC3\xA9missing", "missing"));
  EXPECT_FALSE(strip_trailing_word("x missing y", "missing"));
}

}  // namespace
}  // namespace veltrax::core
