/*
 * Exercises the template engine by rendering named templates in an Environment, by checking syntax
 * alone and by evaluating single expressions. Many rendering tests build a Fixture, whose map is
 * the template store and whose log shows which names the loader was asked for, and in what order.
 * Functions are registered on the environment before the render that calls them. Failures come
 * back as values with a kind, a detail, a line and the chain of tags that led there, and the tests
 * compare those fields.
 */
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/template/template.hpp"

namespace veltrax::platform::templating {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using Templates = std::map<std::string, std::string>;

// An environment over a fixed set of templates that records every name its
// loader is asked for.
struct Fixture {
  std::map<std::string, std::string> templates;
  // Names in the order of the requests, misses included, because the loader logs a name before
  // looking it up.
  std::vector<std::string> asked;
  Environment env;

  explicit Fixture(Templates t) : templates(std::move(t)) {
    // The loader captures this, so a Fixture must stay where it was built: a copied loader would
    // still point at the first object. Returning nullopt tells the environment that there is no
    // such template.
    env.set_loader([this](std::string_view name) -> std::optional<std::string> {
      asked.emplace_back(name);
      const auto it = templates.find(std::string(name));
      if (it == templates.end()) return std::nullopt;
      return it->second;
    });
  }
};

// The first render skips the if branch, so hidden is not requested. The loop runs twice, yet part
// and gone are requested once each: a miss is remembered just like a hit.
TEST(TemplateEnvironment, AsksTheLoaderWhenTheTagRunsAndOncePerName) {
  Fixture f(Templates{
      {"main",
       "{% if show %}{% include 'hidden' %}{% endif %}"
       "{% for i in [1, 2] %}{% include 'part' %}{% include 'gone' ignore missing %}{% endfor %}"},
      {"part", "p"},
      {"hidden", "h"}});
  auto out = f.env.render("main", {{"show", false}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "pp");
  EXPECT_THAT(f.asked, ElementsAre("main", "part", "gone"));

  // A second render reuses what was loaded; a name asked now is new.
  out = f.env.render("main", {{"show", true}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "hpp");
  EXPECT_THAT(f.asked, ElementsAre("main", "part", "gone", "hidden"));
}

// The loader may look for a name in several folders, so a name a render
// tries for the first time costs 32 steps: a loop over names that are
// nowhere ends on the budget having asked for at most 1,000,000 / 32.
TEST(TemplateEnvironment, ANameTriedTheFirstTimeCostsThirtyTwoSteps) {
  // Each i makes a new name, so the whole loop would need at least 3,200,000 steps and has to stop
  // early.
  Fixture f(Templates{
      {"main", "{% for i in range(100000) %}{% include 'x' ~ i ignore missing %}{% endfor %}"}});
  auto out = f.env.render("main", json::object());
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().detail.starts_with(
      "the render takes more than the 1000000 steps it is allowed, and ran out in this "
      "{% include %} tag"))
      << out.error().message();
  // One request is for main, and the budget pays for at most 31,250 others. The lower bound of
  // 25,000 keeps the average cost of a round under about 40 steps, so the loop itself may add only
  // a few to the 32.
  EXPECT_LE(f.asked.size(), 1 + 1'000'000 / 32);
  EXPECT_GT(f.asked.size(), 1'000'000 / 40);
}

TEST(TemplateEnvironment, ATemplateThatDoesNotCompileFailsEachTimeWithoutAskingAgain) {
  Fixture f(Templates{{"main", "{% include 'bad' %}"}, {"bad", "line\n{% if %}"}});
  for (int i = 0; i < 2; ++i) {
    auto out = f.env.render("main", json::object());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, ErrorKind::syntax);
    EXPECT_EQ(out.error().template_name, "bad");
    EXPECT_EQ(out.error().line, 2u);
    ASSERT_EQ(out.error().outer.size(), 1u);
    EXPECT_EQ(out.error().outer[0].template_name, "main");
    EXPECT_EQ(out.error().outer[0].tag, "include");
  }
  EXPECT_THAT(f.asked, ElementsAre("main", "bad"));
}

TEST(TemplateEnvironment, RefusesAMissingEntryAndAContextThatIsNoObject) {
  Fixture f(Templates{{"main", "x"}});
  auto missing = f.env.render("nope", json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::template_not_found);
  EXPECT_EQ(missing.error().detail, "template nope was not found");

  auto list = f.env.render("main", json::array());
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().kind, ErrorKind::bad_arguments);

  // Null is accepted as a context, unlike the array above, which is refused even though the
  // template uses no variables.
  auto null = f.env.render("main", nullptr);
  ASSERT_TRUE(null);
  EXPECT_EQ(*null, "x");
}

TEST(TemplateEnvironment, WithoutALoaderNothingIsFound) {
  Environment env;
  auto out = env.render("main", json::object());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, ErrorKind::template_not_found);
}

TEST(TemplateEnvironment, GlobalFunctionsTakeJsonValuesAndMayGiveUndefined) {
  // The undefined name nope reaches f as an empty optional. That differs from none, which becomes
  // a JSON null, as the list argument shows.
  Fixture f(Templates{
      {"main",
       "{{ f(1, 'a', [true, none], {'k': 2.5}, nope) }}|{{ 'y' if g() is undefined else 'n' }}"}});
  FunctionArguments seen;
  f.env.add_function("f", [&seen](const FunctionArguments& args) -> FunctionResult {
    seen = args;
    return json("result");
  });
  // An empty optional as the result makes the call undefined inside the template, so the condition
  // holds and y is printed.
  f.env.add_function("g", [](const FunctionArguments&) -> FunctionResult { return std::nullopt; });
  auto out = f.env.render("main", json::object());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "result|y");
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0], json(1));
  EXPECT_EQ(seen[1], json("a"));
  EXPECT_EQ(seen[2], json::parse("[true, null]"));
  EXPECT_EQ(seen[3], json::parse(R"({"k": 2.5})"));
  EXPECT_FALSE(seen[4].has_value());
}

TEST(TemplateEnvironment, FunctionFailuresAreBadArguments) {
  struct Case {
    std::string source;
    std::string detail;
  };
  // An error returned by the function gets the function's name in front. A keyword argument or a
  // macro is turned down before the function runs, which is why its own text is absent from those
  // two details.
  const Case cases[] = {
      {"{{ f(1) }}", "f: wants nothing"},
      {"{{ f(a=1) }}", "the function f takes positional arguments only"},
      {"{% macro m() %}{% endmacro %}{{ f(m) }}", "the function f cannot take a macro"},
  };
  for (const Case& c : cases) {
    Fixture f(Templates{{"main", c.source}});
    f.env.add_function("f", [](const FunctionArguments&) -> FunctionResult {
      return std::unexpected(std::string("wants nothing"));
    });
    auto out = f.env.render("main", json::object());
    ASSERT_FALSE(out) << c.source;
    EXPECT_EQ(out.error().kind, ErrorKind::bad_arguments) << c.source;
    EXPECT_EQ(out.error().detail, c.detail) << c.source;
  }
}

TEST(TemplateEnvironment, NamesResolveToVariablesThenFunctionsThenBuiltIns) {
  // The registered range hides the built-in one, so the first output is mine and not a list. The
  // name f gives the function until set creates a variable f, which then hides it.
  Fixture f(Templates{{"main", "{{ range(2) }} {{ f() }} {% set f = 'var' %}{{ f }}"}});
  f.env.add_function("range",
                     [](const FunctionArguments&) -> FunctionResult { return json("mine"); });
  f.env.add_function("f", [](const FunctionArguments&) -> FunctionResult { return json("fn"); });
  auto out = f.env.render("main", json::object());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "mine fn var");
}

// A function that records what a name expression gave and passes it on, as
// a caller wraps every template-name expression to learn what it names.
TEST(TemplateEnvironment, AFunctionCallStandsWhereverATemplateNameGoes) {
  // The layout variable selects base, whose block b is replaced by the one in main. The include
  // gets a list and takes the first name that exists: part holds missing, which is not in the map,
  // so p is used and prints P. The macro imported from lib adds M, which gives <PM>.
  Fixture f(Templates{
      {"main",
       "{% extends named(0, 0, (layout)) %}{% block b %}{% include named(0, 1, ([part, 'p'])) %}"
       "{% from named(0, 2, ('lib')) import m %}{{ m() }}{% endblock %}"},
      {"base", "<{% block b %}{% endblock %}>"},
      {"p", "P"},
      {"lib", "{% macro m() %}M{% endmacro %}"}});
  std::vector<json> named;
  f.env.add_function("named", [&named](const FunctionArguments& args) -> FunctionResult {
    // The third argument is empty when the name is undefined, so this must be tested before it is
    // dereferenced below.
    if (args.size() != 3 || !args[2])
      return std::unexpected(std::string("takes three defined values"));
    named.push_back(*args[2]);
    return args[2];
  });
  auto out = f.env.render("main", {{"layout", "base"}, {"part", "missing"}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "<PM>");
  // The list arrives as one JSON array, not name by name. The order shows that extends is
  // evaluated first, then the tags inside the block.
  EXPECT_THAT(named, ElementsAre(json("base"), json::parse(R"(["missing", "p"])"), json("lib")));
}

TEST(TemplateSyntaxCheck, GivesTheLineAndADescription) {
  struct Case {
    std::string source;
    // Counted from 1; 0 marks a source that must pass.
    std::size_t line;
    std::string detail;
  };
  const Case cases[] = {
      {"ok {{ x }}\n{% for x in y %}{{ x }}{% endfor %}", 0, ""},
      {"a\nb\n{% if x %}\n", 3, "the if tag on line 3 is not closed by endif"},
      {"a\n\n{{ x|nosuch }}", 3, "unknown filter nosuch"},
      {"{{ x is nosuch }}", 1, "unknown test nosuch"},
      {"{% call m() %}{% endcall %}", 1, "unknown tag call"},
      {"{% with a = 1 %}{% endwith %}", 1, "unknown tag with"},
      {"{% filter upper %}x{% endfilter %}", 1, "unknown tag filter"},
      {"{% for x in y %}{% break %}{% endfor %}", 1, "unknown tag break"},
      {"{% for x in y recursive %}{% endfor %}", 1, "recursive loops are not supported"},
      {"{% block b scoped %}{% endblock %}", 1, "expected the end of the tag '%}', found 'scoped'"},
      {"{{ '\\ud800' }}", 1, "the escape \\ud800 names no character"},
      {"{{ '\\x4' }}", 1, "the escape \\x needs 2 hexadecimal digits"},
      {"{{ 'open }}", 1, "the string is not closed"},
      {"x\n{{ a + }}", 2, "expected an expression, found the end of the tag '}}'"},
      {"{{ 99999999999999999999 }}", 1, "the integer is too large"},
      {"{{ 1 ! 2 }}", 1, "unexpected character '!'"},
      {"{% macro m(a=1, b) %}{% endmacro %}", 1,
       "the parameter b without a default follows one with a default"},
      {"{% set x %}{% extends 'a' %}{% endset %}", 1,
       "extends may only stand at the top level of a template, or inside if"},
      {"{% macro m() %}{% extends 'a' %}{% endmacro %}", 1,
       "extends may only stand at the top level of a template, or inside if"},
      {"{% if true %}{% else %}{% elif x %}{% endif %}", 1,
       "unexpected elif: the innermost open tag is the if tag on line 1"},
  };
  for (const Case& c : cases) {
    auto r = check_syntax(c.source, "t");
    if (c.line == 0) {
      EXPECT_TRUE(r) << c.source << ": " << r.error().message();
      // After a success there is no error to read, so the checks below must be skipped.
      continue;
    }
    ASSERT_FALSE(r) << c.source;
    EXPECT_EQ(r.error().kind, ErrorKind::syntax) << c.source;
    EXPECT_EQ(r.error().template_name, "t") << c.source;
    EXPECT_EQ(r.error().line, c.line) << c.source;
    EXPECT_EQ(r.error().detail, c.detail) << c.source;
  }
}

TEST(TemplateSyntaxCheck, RefusesNestingPastTheLimitWithoutCrashing) {
  // Puts depth copies of open before inner and as many of close after it. Prefix operators such as
  // the minus sign pass an empty close.
  auto nested = [](int depth, std::string_view open, std::string_view inner,
                   std::string_view close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += inner;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  EXPECT_TRUE(check_syntax("{{ " + nested(100, "(", "1", ")") + " }}", "t"));
  // Parentheses, lists, prefix operators and block tags all fall under the same limit of 256. The
  // source with 5000 levels must give the same error as those with 300, so the parser has to stop
  // at the limit instead of recursing to the end of the input.
  const std::string deep[] = {
      "{{ " + nested(300, "(", "1", ")") + " }}",
      "{{ " + nested(300, "[", "1", "]") + " }}",
      "{{ " + nested(300, "-", "1", "") + " }}",
      "{{ " + nested(300, "not ", "1", "") + " }}",
      nested(300, "{% if x %}", "", "{% endif %}"),
      nested(300, "{% for x in y %}", "", "{% endfor %}"),
      nested(5000, "{% if x %}", "", "{% endif %}"),
  };
  for (const std::string& source : deep) {
    auto r = check_syntax(source, "t");
    // Prints only the first 40 characters, because the longest source has more than 100,000.
    ASSERT_FALSE(r) << source.substr(0, 40);
    EXPECT_EQ(r.error().kind, ErrorKind::syntax);
    EXPECT_EQ(r.error().detail, "tags and expressions nest more than 256 deep here");
  }
}

TEST(TemplateExpression, EvaluatesWithoutVariables) {
  struct Case {
    std::string expression;
    json value;
  };
  // Known escapes are decoded, while an unknown one such as \q keeps its backslash. Joining with ~
  // turns none into an empty string, so the four parts give a1true. A tuple comes back as a JSON
  // array, where 7 // 2 is the whole number 3 and 7 / 2 is 3.5.
  const Case cases[] = {
      {R"('it\'s')", "it's"},
      {R"("a\"b\\c")", "a\"b\\c"},
      {R"('\x41\u00e9\U0001F600\n')", "A\u00e9\U0001F600\n"},
      {R"('\q\0')", "\\q\\0"},
      {"'a' ~ 1 ~ none ~ true", "a1true"},
      {"[1, 'x', none, 2.5]", json::parse(R"([1, "x", null, 2.5])")},
      {"{'b': 1}", json::parse(R"({"b": 1})")},
      {"range(4)|sum", 6},
      {"(7 // 2, 7 / 2)", json::parse("[3, 3.5]")},
  };
  for (const Case& c : cases) {
    auto v = evaluate_expression(c.expression);
    ASSERT_TRUE(v) << c.expression << ": " << v.error().message();
    EXPECT_EQ(*v, c.value) << c.expression;
  }
}

TEST(TemplateExpression, FailuresCarryNoTemplateName) {
  struct Case {
    std::string expression;
    ErrorKind kind;
    std::string expression_text;
  };
  // The last field is the piece of source the error points at, which is empty when the input ends
  // too early. In the third case it is the stray brace, so the two strings side by side are not
  // what is refused. The last two cases get past the parser and fail with other kinds.
  const Case cases[] = {
      {"'unclosed", ErrorKind::syntax, "'"},
      {"1 +", ErrorKind::syntax, ""},
      {"'a' 'b' }}", ErrorKind::syntax, "}"},
      {"x", ErrorKind::undefined, "x"},
      {"namespace()", ErrorKind::invalid_operation, "namespace()"},
  };
  for (const Case& c : cases) {
    auto v = evaluate_expression(c.expression);
    ASSERT_FALSE(v) << c.expression;
    EXPECT_EQ(v.error().kind, c.kind) << c.expression;
    EXPECT_FALSE(v.error().template_name) << c.expression;
    EXPECT_EQ(v.error().expression, c.expression_text) << c.expression;
  }
}

TEST(TemplateError, MessageNamesThePlaceAndTheWayThere) {
  Fixture f(Templates{{"main", "a\n{% include 'inc' %}"}, {"inc", "\n\n{{ 1 / 0 }}"}});
  auto out = f.env.render("main", json::object());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            "template inc line 3: invalid operation: division by zero; from include at template "
            "main line 2");
  EXPECT_EQ(describe(ErrorKind::recursion_limit), "recursion limit reached");
}

}  // namespace
}  // namespace veltrax::platform::templating
