/*
 * Checks how parse_front_matter cuts a template text into front matter and body and turns the
 * `variables` mapping into declarations. A text that does not open with the marker line is body
 * from its first byte; otherwise the block up to the closing marker is read as YAML, checked entry
 * by entry, and refused at the first problem. A refusal is a Malformed error with the file name, a
 * dotted key path where one key is to blame, and a reason. The small rules the parser relies on,
 * for variable names, type words and key lists, are tested on their own at the end.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "veltrax-core/template/file.hpp"
#include "veltrax-core/tests/template/template_fixture.hpp"

namespace veltrax::core {
namespace {

using template_testing::template_text;

// Serves the accepting and the refusing test; a case fills in the half it needs and leaves the
// other half empty.
struct FrontMatterCase {
  std::string text;
  // Accepted: the body and the lines before it.
  std::string body;
  // Counts the lines taken by the front matter with both markers, so a line of the body can be
  // turned back into a line of the file.
  std::size_t lines_before_body = 0;
  // Refused: the key path (empty for none) and the reason.
  std::optional<std::string> key;
  // Compared whole, without the file name or the key, which the error holds in fields of their
  // own.
  std::string reason;
};

// An accepted text has its body kept byte for byte, and none of these cases declares a variable.
TEST(TemplateFileTest, SplitsFrontMatterFromBody) {
  // Traced for a marker line, the version line and a closing marker: three lines before the body.
  // With a description and an empty `variables:` it is five. Trailing spaces or a byte order mark
  // keep the first line from being a marker, so the count is 0 and the body is the whole text.
  // Carriage returns at the end of a marker line are tolerated, the closing marker needs no line
  // break after it, and a later `---` belongs to the body.
  const std::vector<FrontMatterCase> cases{
      {"", "", 0, {}, ""},
      {"no front matter\n---\n", "no front matter\n---\n", 0, {}, ""},
      // Only a line reading exactly `---` opens front matter.
      {"--- \nx: 1\n---\nb", "--- \nx: 1\n---\nb", 0, {}, ""},
      {"\xEF\xBB\xBF---\nx: 1\n---\nb", "\xEF\xBB\xBF---\nx: 1\n---\nb", 0, {}, ""},
      {"---\r\nveltrax_template: 1\r\n---\r\r\nbody\r\n", "body\r\n", 3, {}, ""},
      {"---\nveltrax_template: 1\n---\n", "", 3, {}, ""},
      {"---\nveltrax_template: 1\n---", "", 3, {}, ""},
      {"---\nveltrax_template: 1\ndescription: d\nvariables:\n---\n\n--- kept\n",
       "\n--- kept\n",
       5,
       {},
       ""},
      {"---\nveltrax_template: +1\n---\nb", "b", 3, {}, ""},
  };
  for (const FrontMatterCase& c : cases) {
    auto file = parse_front_matter("t.md", c.text);
    // The parser's own message is printed on failure, since the input alone would not say which
    // rule refused it.
    ASSERT_TRUE(file) << c.text << ": " << template_error_message(file.error());
    EXPECT_EQ(file->body, c.body) << c.text;
    EXPECT_EQ(file->lines_before_body, c.lines_before_body) << c.text;
    EXPECT_TRUE(file->variables.empty()) << c.text;
  }
}

// A text has one error reported even if more is wrong with it, so the order of the checks is part
// of what is tested.
TEST(TemplateFileTest, RefusesFrontMatterAtTheFirstProblem) {
  // Covers a version key that is present but not the integer 1: 2, the float 1.0, the string '1'
  // and an empty value all end here.
  const std::string not_one = "is not 1, the only template format version this build reads";
  // Covers an absent version key. An empty mapping `{}` gets this reason, while a block with
  // nothing in it is not a mapping at all and is refused earlier.
  const std::string missing = "is missing; front matter declares `veltrax_template: 1`";
  // An empty key in a case means that the document as a whole is at fault, as with a missing
  // closing marker; otherwise it names the offending entry, and a number used as a key is shown as
  // text, like `7`.
  const std::vector<FrontMatterCase> cases{
      {"---\n---\nbody",
       "",
       0,
       {},
       "its front matter is not a mapping; it opens with "
       "`veltrax_template: 1`"},
      {"---\n- a\n---\n",
       "",
       0,
       {},
       "its front matter is not a mapping; it opens with "
       "`veltrax_template: 1`"},
      {"---\nveltrax_template: 1\n",
       "",
       0,
       {},
       "its first line opens front matter with `---`, and no later line reading `---` closes it"},
      {"---\n{}\n---\n", "", 0, "veltrax_template", missing},
      {"---\ndescription: d\n---\n", "", 0, "veltrax_template", missing},
      {"---\nveltrax_template: 2\n---\n", "", 0, "veltrax_template", not_one},
      {"---\nveltrax_template: 1.0\n---\n", "", 0, "veltrax_template", not_one},
      {"---\nveltrax_template: '1'\n---\n", "", 0, "veltrax_template", not_one},
      {"---\nveltrax_template:\n---\n", "", 0, "veltrax_template", not_one},
      // Entries are checked in document order, before the version.
      {"---\nVariables: {}\n---\n", "", 0, "Variables",
       "is not a front matter key; the keys are `veltrax_template`, `description` and "
       "`variables`"},
      {"---\ndescription: 3\nveltrax_template: 1\n---\n", "", 0, "description", "is not a string"},
      {"---\n7: x\nveltrax_template: 1\n---\n", "", 0, "7", "is not a string key"},
      {"---\nveltrax_template: 1\nvariables: []\n---\n", "", 0, "variables",
       "is not a mapping from variable name to declaration"},
  };
  for (const FrontMatterCase& c : cases) {
    auto file = parse_front_matter("t.md", c.text);
    ASSERT_FALSE(file) << c.text;
    // Gives null for any other variant, so the ASSERT below is needed before the fields are read.
    const auto* malformed = file.error().get_if<template_error::Malformed>();
    ASSERT_NE(malformed, nullptr) << c.text;
    EXPECT_EQ(malformed->name, "t.md");
    EXPECT_EQ(malformed->key, c.key) << c.text;
    EXPECT_EQ(malformed->reason, c.reason) << c.text;
  }
}

// The reader's own wording is not pinned here, just the prefix, the missing key and the place.
TEST(TemplateFileTest, RefusesFrontMatterTheYamlReaderRefuses) {
  // A key given twice, and a syntax error, whose place is the file's line.
  for (const std::string text : {"---\nveltrax_template: 1\nveltrax_template: 1\n---\n",
                                 "---\nveltrax_template: 1\ndescription: a: b\n---\n"}) {
    auto file = parse_front_matter("t.md", text);
    ASSERT_FALSE(file);
    const auto* malformed = file.error().get_if<template_error::Malformed>();
    ASSERT_NE(malformed, nullptr);
    EXPECT_FALSE(malformed->key);
    EXPECT_TRUE(malformed->reason.starts_with("its front matter is not YAML: "))
        << malformed->reason;
    EXPECT_NE(malformed->reason.find("line 3"), std::string::npos) << malformed->reason;
  }
}

// Each variable shows another mix of given and omitted keys, and the keys of a declaration come in
// varying order.
TEST(TemplateFileTest, ReadsDeclarations) {
  const std::string text = template_text(
      "  title:\n"
      "    description: '  The title  '\n"
      "  tags:\n"
      "    description: Tags\n"
      "    type: !custom list\n"
      "  due:\n"
      "    type: integer\n"
      "    default: 3\n"
      "    description: Days\n"
      "  note:\n"
      "    description: A note\n"
      "    type: text\n"
      "    required: false\n"
      "  rows:\n"
      "    description: Rows\n"
      "    type: list\n"
      "    items: object\n"
      "    default: [{a: 1}]\n",
      "{{ title }}\n");
  auto file = parse_front_matter("task.md", text);
  ASSERT_TRUE(file) << template_error_message(file.error());
  EXPECT_EQ(file->body, "{{ title }}\n");
  // template_text puts three lines before the declarations (marker, version, `variables:`), the
  // declarations take 18 and the closing marker one: 3 + 18 + 1 = 22.
  EXPECT_EQ(file->lines_before_body, 22u);

  // With just a description the type is string and the variable is required. The spaces around the
  // description are kept.
  TemplateVariable title{"title", "  The title  ", VariableType::string, {}, true, {}, "task.md"};
  // A list without `items` holds strings, and the unknown YAML tag on the type is ignored.
  TemplateVariable tags{"tags", "Tags", VariableType::list, ItemType::string, true, {}, "task.md"};
  // A default makes the variable optional without a `required` key.
  TemplateVariable due{"due",    "Days", VariableType::integer, {}, false, nlohmann::json(3),
                       "task.md"};
  // Optional without a default: the default stays empty, which is not the same as a default of
  // null.
  TemplateVariable note{"note", "A note", VariableType::text, {}, false, {}, "task.md"};
  TemplateVariable rows{"rows",           "Rows", VariableType::list,
                        ItemType::object, false,  nlohmann::json::parse(R"([{"a":1}])"),
                        "task.md"};
  // The order is that of the document, not of the alphabet.
  EXPECT_EQ(file->variables, (std::vector<TemplateVariable>{title, tags, due, note, rows}));
}

// Holds the lines below `variables:`, the full key path and the reason; the rest of the front
// matter is added by the test.
struct DeclarationCase {
  std::string variables;
  std::string key;
  std::string reason;
};

// One declaration per case, each with one fault, so the key path must lead to the exact entry,
// such as `variables.due.type`.
TEST(TemplateFileTest, RefusesDeclarations) {
  // Some faults lie between two keys and are laid to one of them: `items` is blamed when the type
  // is not list, even if no type is given, and `required: true` is blamed beside a default. The
  // word `yes` is not read as a boolean. List entries count from zero, so in `[a, 2]` the number 2
  // is entry 1.
  const std::vector<DeclarationCase> cases{
      {"  Due:\n    description: d\n", "variables.Due",
       "is not a variable name; a name matches ^[a-z][a-z0-9_]*$"},
      {"  1due:\n    description: d\n", "variables.1due",
       "is not a variable name; a name matches ^[a-z][a-z0-9_]*$"},
      {"  due-by:\n    description: d\n", "variables.due-by",
       "is not a variable name; a name matches ^[a-z][a-z0-9_]*$"},
      {"  7:\n    description: d\n", "variables.7", "is not a string key"},
      {"  due: 3\n", "variables.due",
       "is not a mapping; a declaration carries at least a `description`"},
      {"  due:\n    description: d\n    type: date\n", "variables.due.type",
       "is not one of string, text, integer, boolean, list, object"},
      {"  due:\n    description: d\n    type: String\n", "variables.due.type",
       "is not one of string, text, integer, boolean, list, object"},
      {"  due:\n    description: d\n    type: list\n    items: integer\n", "variables.due.items",
       "is not one of string, object"},
      {"  due:\n    description: d\n    required: yes\n", "variables.due.required",
       "is not a boolean"},
      {"  due:\n    description: '   '\n", "variables.due.description",
       "is not a non-empty string; it is what a prompt shows"},
      {"  due:\n    description: 3\n", "variables.due.description",
       "is not a non-empty string; it is what a prompt shows"},
      {"  due:\n    description: d\n    format: x\n", "variables.due.format",
       "is not a declaration key; the keys are `description`, `type`, `items`, `required` and "
       "`default`"},
      {"  due:\n    description: d\n    5: x\n", "variables.due.5", "is not a string key"},
      {"  due:\n    type: text\n", "variables.due.description",
       "is missing; every variable says what it is for"},
      {"  due:\n    description: d\n    type: text\n    items: string\n", "variables.due.items",
       "is given for a variable whose type is not `list`"},
      {"  due:\n    description: d\n    items: string\n", "variables.due.items",
       "is given for a variable whose type is not `list`"},
      {"  due:\n    description: d\n    required: true\n    default: x\n", "variables.due.required",
       "is `true` beside a `default`; a variable with a default is optional"},
      {"  due:\n    description: d\n    default: \"a\\nb\"\n", "variables.due.default",
       "is not a value of the variable's type: a `string` is one line; declare the variable "
       "`text` for more"},
      {"  due:\n    description: d\n    default:\n", "variables.due.default",
       "is not a value of the variable's type: expected a string, got null"},
      {"  due:\n    description: d\n    type: list\n    default: [a, 2]\n", "variables.due.default",
       "is not a value of the variable's type: entry 1 of the list is the number 2, and its "
       "items are strings"},
  };
  for (const DeclarationCase& c : cases) {
    // The body is empty because a refusal must come from the declarations alone.
    auto file = parse_front_matter("t.md", template_text(c.variables, ""));
    ASSERT_FALSE(file) << c.variables;
    const auto* malformed = file.error().get_if<template_error::Malformed>();
    ASSERT_NE(malformed, nullptr) << c.variables;
    EXPECT_EQ(malformed->key, c.key) << c.variables;
    EXPECT_EQ(malformed->reason, c.reason) << c.variables;
  }
}

// The default is valid YAML, but its mapping has the list [a] as a key, and a JSON object takes
// strings as keys.
TEST(TemplateFileTest, RefusesADefaultWithoutJsonForm) {
  auto file = parse_front_matter(
      "t.md", template_text("  due:\n    description: d\n    type: object\n    default:\n"
                            "      ? [a]\n      : 1\n",
                            ""));
  ASSERT_FALSE(file);
  const auto* malformed = file.error().get_if<template_error::Malformed>();
  ASSERT_NE(malformed, nullptr);
  EXPECT_EQ(malformed->key, "variables.due.default");
  // Compares the start of the reason; what follows the colon is left open.
  EXPECT_TRUE(malformed->reason.starts_with("cannot be read as a value: ")) << malformed->reason;
}

// A name starts with a lower-case ASCII letter and goes on with such letters, digits or
// underscores, so a trailing underscore passes and a leading one does not.
TEST(TemplateFileTest, NamesFollowTheVariableRule) {
  for (const char* name : {"a", "due", "due_by2", "x_"})
    EXPECT_TRUE(is_variable_name(name)) << name;
  // The empty name is refused as well, and an accented letter fails because its UTF-8 bytes lie
  // outside a-z.
  for (const char* name : {"", "Due", "2due", "_due", "due-by", "d\xC3\xA9", "due by"}) {
    EXPECT_FALSE(is_variable_name(name)) << name;
  }
}

// Type words are matched with their case, so `Object` is no type. The key list puts `and` before
// the last name and commas between the others, and gives an empty text for no names.
TEST(TemplateFileTest, ReadsTypeWordsAndListsKeys) {
  EXPECT_EQ(parse_variable_type_word("object"), VariableType::object);
  EXPECT_EQ(parse_variable_type_word("Object"), std::nullopt);
  EXPECT_EQ(quote_key_list({}), "");
  EXPECT_EQ(quote_key_list({"a"}), "`a`");
  EXPECT_EQ(quote_key_list({"a", "b"}), "`a` and `b`");
  EXPECT_EQ(quote_key_list({"a", "b", "c"}), "`a`, `b` and `c`");
}

}  // namespace
}  // namespace veltrax::core
