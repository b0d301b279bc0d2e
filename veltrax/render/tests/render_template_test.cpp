/*
 * Pins the exact text given for a template's variables: two header rows, a blank line, then one
 * aligned row per variable. The helper fixes the description and the path, so the rows differ in
 * name, type and state. One test takes the plain style and the other the terminal style, where
 * escapes must appear in the header as well as in the cells.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "veltrax/render/template.hpp"

namespace veltrax::cli::render {
namespace {

core::TemplateVariable declared_template_variable(
    std::string name, core::VariableType type, bool required,
    std::optional<nlohmann::json> default_value,
    std::optional<core::ItemType> items = std::nullopt) {
  return core::TemplateVariable{std::move(name),          "About it", type, items, required,
                                std::move(default_value), "t.md"};
}

TEST(RenderTemplateVariablesText, ShowsEachVariablesTypeAndState) {
  // The widest type, `list<object>`, has 12 characters, so `integer` is followed by 5 + 2 = 7
  // spaces.
  const core::TemplateVariables report{
      "t.md",
      "sha256:0",
      {
          // A default is shown even beside `required`.
          declared_template_variable("both", core::VariableType::integer, true, nlohmann::json(3)),
          declared_template_variable("rows", core::VariableType::list, true, std::nullopt,
                                     core::ItemType::object),
          declared_template_variable("maybe", core::VariableType::boolean, false, std::nullopt),
      }};
  EXPECT_EQ(render_template_variables_text(report, TextStyle::plain()),
            "template:  t.md\n"
            "digest:    sha256:0\n"
            "\n"
            "both   integer       default 3  t.md  About it\n"
            "rows   list<object>  required   t.md  About it\n"
            "maybe  boolean       optional   t.md  About it\n");
}

TEST(RenderTemplateVariablesText, EscapesControlsOnATerminal) {
  core::TemplateVariable variable =
      declared_template_variable("x", core::VariableType::text, false, std::nullopt);
  // The line feed must come out as `\n` in the row, or the description would run on into a second
  // one.
  variable.description = "bell\a and\nbreak";
  const core::TemplateVariables report{"t\x1b.md", "sha256:0", {variable}};
  EXPECT_EQ(render_template_variables_text(report, TextStyle::terminal()),
            "template:  t\\u{1b}.md\n"
            "digest:    sha256:0\n"
            "\n"
            "x  text  optional  t.md  bell\\u{7} and\\nbreak\n");
}

}  // namespace
}  // namespace veltrax::cli::render
