/*
 * Renders small in-memory chains through discovery_render and checks what the run leaves behind:
 * the files read, the names that computed expressions gave, and the first failure. A wrapping step
 * turns a computed template name into a call carrying the file's index in the chain and the
 * expression's number in that file, and the function made by record_names takes those same three
 * arguments and files the names under that pair. The chain is the vector handed to
 * discovery_render; a template found by the loader instead is rendered but leaves no entry of its
 * own in the record.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "veltrax-core/template/discovery.hpp"
#include "veltrax-core/tests/template/template_fixture.hpp"

namespace veltrax::core {
namespace {

using nlohmann::json;
using template_testing::TemplateFolder;
using NameLists = std::vector<std::vector<std::string>>;

// Gives body and source the same text, as for a file without front matter. The body is copied
// before the parameter is moved into source; the other order would leave body empty or
// unspecified.
LoadedTemplate body_file(std::string name, std::string body) {
  LoadedTemplate file;
  file.name = std::move(name);
  file.body = body;
  file.source = std::move(body);
  return file;
}

// A variable is required exactly when no default is given, so leaving out the second argument is
// how a test makes rendering fail on an unanswered name.
TemplateVariable string_variable(std::string name, std::optional<std::string> default_value = {},
                                 VariableType type = VariableType::string) {
  TemplateVariable variable{std::move(name), "d", type, {}, !default_value, {}, "entry"};
  if (default_value) variable.default_value = json(*default_value);
  return variable;
}

// The first number is the file index handed in, the second counts the wrapped expressions. A
// quoted literal stays as it is and uses up no number: in the second body the import is the second
// tag, yet gets 0.
TEST(TemplateDiscoveryTest, WrapsOnlyComputedNames) {
  EXPECT_EQ(wrap_named_expressions("{% extends layout %}", 0),
            "{% extends __veltrax_named(0, 0, (layout)) %}");
  EXPECT_EQ(wrap_named_expressions("a {% include 'x.md' %} {% import n ~ '.md' as m %} b", 3),
            "a {% include 'x.md' %} {% import __veltrax_named(3, 0, (n ~ '.md')) as m %} b");
}

// Reads follow execution, not the text: the include under a false condition leaves no trace, and a
// file included twice is listed once.
TEST(TemplateDiscoveryTest, RecordsWhatTheEntryReads) {
  const std::vector<LoadedTemplate> files{
      body_file("entry",
                "{% if false %}{% include 'hidden.md' %}{% endif %}"
                "{% include 'shown.md' %}{% include 'shown.md' %}"),
      body_file("hidden.md", "never"),
      body_file("shown.md", "shown"),
  };
  const DiscoveryResult result = discovery_render("entry", files, {}, {}, {});
  EXPECT_EQ(result.reads, (std::vector<std::string>{"entry", "shown.md"}));
  EXPECT_TRUE(result.named.empty());
  EXPECT_FALSE(result.first_failure);

  const DiscoveryResult alone = discovery_render("entry", {body_file("entry", "text")}, {}, {}, {});
  EXPECT_EQ(alone.reads, std::vector<std::string>{"entry"});
}

// Each case renders one body with the variables below; the key {"entry", 0} means the first
// wrapped expression of the entry.
TEST(TemplateDiscoveryTest, RecordsTheNamesExpressionsGive) {
  struct Case {
    std::string body;
    AnswerMap answers;
    NamedTemplates named;
  };
  const std::vector<TemplateVariable> variables{
      string_variable("part", "default.md"),
      string_variable("other", "other.md"),
      {"count", "d", VariableType::integer, {}, false, json(1), "entry"},
      {"parts", "d", VariableType::list, ItemType::string, false, json::array({"a.md", "b.md"}),
       "entry"},
  };
  // The names go to no known file, hence `ignore missing` in the bodies. The value recorded is the
  // answer if it is usable, else the default: with part answered as "a.md" the list is {"a.md"},
  // with the answer unset it is {"default.md"}.
  const std::vector<Case> cases{
      {"{% include part ignore missing %}", {}, {{{"entry", 0}, NameLists{{"default.md"}}}}},
      {"{% include part ignore missing %}",
       {{"part", Answer::of_value(json("a.md"))}},
       {{{"entry", 0}, NameLists{{"a.md"}}}}},
      {"{% include part ignore missing %}",
       {{"part", Answer::of_text("t.md")}},
       {{{"entry", 0}, NameLists{{"t.md"}}}}},
      // An answer of the wrong type is passed over for the default.
      {"{% include part ignore missing %}",
       {{"part", Answer::of_value(json(3))}},
       {{{"entry", 0}, NameLists{{"default.md"}}}}},
      {"{% include part ignore missing %}",
       {{"part", Answer::unset()}},
       {{{"entry", 0}, NameLists{{"default.md"}}}}},
      // Only the strings of a list; nothing for a number.
      {"{% include [part, count] ignore missing %}{% include count ignore missing %}",
       {},
       {{{"entry", 0}, NameLists{{"default.md"}}}}},
      // The same list once, different lists in the order met.
      {"{% for i in [1, 2] %}{% include part ignore missing %}{% endfor %}"
       "{% for p in parts %}{% include p ignore missing %}{% endfor %}"
       "{% include other ignore missing %}",
       {},
       {{{"entry", 0}, NameLists{{"default.md"}}},
        {{"entry", 1}, NameLists{{"a.md"}, {"b.md"}}},
        {{"entry", 2}, NameLists{{"other.md"}}}}},
  };
  for (const Case& c : cases) {
    const DiscoveryResult result =
        discovery_render("entry", {body_file("entry", c.body)}, variables, c.answers, {});
    // Compares the whole map, so a spurious key fails as well as a missing one.
    EXPECT_EQ(result.named, c.named) << c.body;
    EXPECT_FALSE(result.first_failure) << c.body;
  }
}

// Rendering stops at `needed`, which has neither answer nor default. The include before it keeps
// its entry, and the one after it never runs, so there is no {"entry", 1}.
TEST(TemplateDiscoveryTest, KeepsWhatWasRecordedBeforeARequiredVariableFails) {
  const std::vector<TemplateVariable> variables{string_variable("first", "a.md"),
                                                string_variable("needed"),
                                                string_variable("second", "b.md")};
  const DiscoveryResult result = discovery_render(
      "entry",
      {body_file(
          "entry",
          "{% include first ignore missing %}{{ needed }}{% include second ignore missing %}")},
      variables, {}, {});
  EXPECT_EQ(result.named, (NamedTemplates{{{"entry", 0}, NameLists{{"a.md"}}}}));
}

TEST(TemplateDiscoveryTest, ServesTemplatesOutsideTheChainWithoutCountingThem) {
  TemplateFolder folder;
  folder.write("found.md",
               template_testing::template_text("", "{% include part ignore missing %}"));
  folder.write("refused.md", "---\nnope: 1\n---\n{% include part %}");
  // The byte 0xFF cannot occur in UTF-8, so this file exists but cannot be taken as text.
  folder.write("bad.md", "\xFF");
  TemplateLoader loader;
  add_search_directory(loader, folder.dir());
  const std::vector<TemplateVariable> variables{string_variable("part", "missing.md"),
                                                string_variable("next", "found.md")};

  // found.md is served without its front matter, and its own expressions are
  // not wrapped: only the entry's are recorded. A missing template is no
  // failure.
  DiscoveryResult result = discovery_render(
      "entry",
      {body_file("entry",
                 "{% include next %}{% include 'refused.md' %}{% include part ignore "
                 "missing %}")},
      variables, {}, loader);
  // The loader supplied found.md, but the chain holds the entry alone, so the reads do too.
  EXPECT_EQ(result.reads, std::vector<std::string>{"entry"});
  // The literal 'refused.md' takes no number, so the last include is expression 1. Its entry also
  // shows that rendering went on past refused.md, despite that file's unknown front matter key.
  EXPECT_EQ(result.named, (NamedTemplates{{{"entry", 0}, NameLists{{"found.md"}}},
                                          {{"entry", 1}, NameLists{{"missing.md"}}}}));
  EXPECT_FALSE(result.first_failure);

  result = discovery_render("entry",
                            {body_file("entry",
                                       "{% include 'bad.md' ignore missing %}"
                                       "{% include 'refused.md' %}{% include 'bad.md' %}")},
                            {}, {}, loader);
  // Must be an ASSERT, since the next check dereferences the optional. refused.md stands between
  // the two includes of bad.md and is not what gets reported.
  ASSERT_TRUE(result.first_failure);
  EXPECT_EQ(*result.first_failure, TemplateError(template_error::Malformed{
                                       "bad.md", "it is not UTF-8 text", std::nullopt}));
}

// Calls the function directly with a chain of one name and a state the test keeps a share of, so
// what was recorded can be read afterwards.
TEST(TemplateDiscoveryTest, RecordNamesChecksItsArguments) {
  auto state = std::make_shared<DiscoveryState>();
  const platform::templating::GlobalFunction named = record_names({"entry"}, state);
  using Args = platform::templating::FunctionArguments;
  // Too few arguments, a negative file index and an expression number given as a string each yield
  // an empty result rather than a value.
  EXPECT_FALSE(named(Args{json(0), json(0)}));
  EXPECT_FALSE(named(Args{json(-1), json(0), json("a")}));
  EXPECT_FALSE(named(Args{json(0), json("0"), json("a")}));
  // Past the chain's files: passed on, not recorded; undefined stays so.
  auto passed = named(Args{json(1), json(0), json("a")});
  ASSERT_TRUE(passed);
  EXPECT_EQ(*passed, json("a"));
  // The result has two layers: the outer one says the call was accepted, the inner one holds the
  // value and stays empty for an undefined name.
  passed = named(Args{json(0), json(2), std::nullopt});
  ASSERT_TRUE(passed);
  EXPECT_FALSE(*passed);
  // The mixed list is accepted and its strings x and y are recorded as one list; the list holding
  // just a number is accepted too but adds nothing.
  EXPECT_TRUE(named(Args{json(0), json(2), json::array({"x", 1, "y"})}));
  EXPECT_TRUE(named(Args{json(0), json(2), json::array({1})}));
  // One entry remains from all the calls: file index 1 lies past the single chain name, and the
  // undefined value and the list without strings leave no empty lists behind.
  EXPECT_EQ(state->named, (NamedTemplates{{{"entry", 2}, NameLists{{"x", "y"}}}}));
}

}  // namespace
}  // namespace veltrax::core
