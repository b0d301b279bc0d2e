// Rendering where this engine decides differently from Jinja2 (which the
// corpus of template_oracle_test.cpp holds the rest against), failures with
// their place, and the limits.
#include <fmt/format.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/template/template.hpp"

namespace veltrax::platform::templating {
namespace {

using nlohmann::json;

std::expected<std::string, Error> render(std::map<std::string, std::string> templates,
                                         const json& context = {}) {
  Environment env;
  env.set_loader(
      [templates = std::move(templates)](std::string_view name) -> std::optional<std::string> {
        const auto it = templates.find(std::string(name));
        if (it == templates.end()) return std::nullopt;
        return it->second;
      });
  return env.render("main", context.is_null() ? json::object() : context);
}

struct Output {
  std::string source;
  std::string output;
};

void expect_outputs(const std::vector<Output>& cases, const json& context = {}) {
  for (const Output& c : cases) {
    auto out = render({{"main", c.source}}, context);
    ASSERT_TRUE(out) << c.source << ": " << out.error().message();
    EXPECT_EQ(*out, c.output) << c.source;
  }
}

TEST(TemplateRender, PrintsJsonValuesOurWay) {
  expect_outputs(
      {
          {"[{{ none }}][{{ n }}]", "[][]"},
          {"{{ true }} {{ false }} {{ 1 == 1 }}", "true false true"},
          {"{{ [1, 'a\"b', none, true, 1.5, [2]] }}", R"([1,"a\"b",null,true,1.5,[2]])"},
          {"{{ {'b': 1, 'a': {'z': 2, 'y': 3}} }}", R"({"b":1,"a":{"z":2,"y":3}})"},
          {"{{ obj }}", R"({"a":1,"b":[true,null]})"},
          {"{{ (1, 2) }} {{ range(3) }} {{ 'ab'|list }}", R"([1,2] [0,1,2] ["a","b"])"},
          {"{{ 3.0 }} {{ 1e100 }} {{ 1e-7 }} {{ 2.5e16 }} {{ -0.0 }}",
           "3.0 1e100 1e-7 2.5e16 -0.0"},
          {"{{ none ~ 'a' ~ true }} {{ none|string }}|{{ false|string }}", "atrue |false"},
          {"{{ [1, none]|join('-') }} {{ {'a': none}|tojson }}", "1- {\"a\":null}"},
          {"{{ {'b': [1, 'x'], 'a': none}|tojson }}", R"({"b":[1,"x"],"a":null})"},
          {"{{ [1, {'a': 2}]|tojson(indent=2) }}", "[\n  1,\n  {\n    \"a\": 2\n  }\n]"},
          {"{{ '<&>\\'é'|tojson }} {{ []|tojson(2) }}", "\"<&>'é\" []"},
          {"{{ big }} {{ big + 0.0 }}", "9223372036854775807 9.223372036854776e18"},
      },
      {{"n", nullptr}, {"obj", {{"b", {true, nullptr}}, {"a", 1}}}, {"big", INT64_MAX}});
}

TEST(TemplateRender, KeepsTextByteForByte) {
  expect_outputs({
      {"a\r\n{% if true %}\r\nb\r\n{% endif %}\r\nc\r\n", "a\r\nb\r\nc\r\n"},
      {"a\r\n  {% if true %}\r\n  b\r\n  {%- endif %}\r\nc", "a\r\n  bc"},
      {"x{# c #}\r\ny{{ 'a\r\nb' }}", "xya\r\nb"},
      {"{{ 'a\r\nb'|indent(2) }}", "a\r\n  b"},
      {"{% raw %}\r\n{{ x }}{% endraw %}\r\nz", "\r\n{{ x }}z"},
      {"\xff\xfe {{ 1 }}", "\xff\xfe 1"},
  });
}

TEST(TemplateRender, ExtendsJinja2WhereTheLanguageAsksMore) {
  const std::map<std::string, std::string> parts = {{"p", "P{{ x }}"},
                                                    {"base", "<{% block b %}{% endblock %}>"}};
  struct Case {
    std::string source;
    std::string output;
  };
  const Case cases[] = {
      // `ignore missing` and the context in either order.
      {"{% set x = 1 %}{% include 'p' with context ignore missing %}{% include 'q' without context "
       "ignore missing %}",
       "P1"},
      // A list of names wherever a template name goes.
      {"{% extends ['nope', 'base'] %}{% block b %}B{% endblock %}", "<B>"},
      {"{% import ['nope', 'base'] as m %}{% from ['nope', 'base'] import x %}ok", "ok"},
      // Without `else` a false condition gives none.
      {"{{ 'T' if ('x' if false) is none else 'F' }}", "T"},
      // Other backslash pairs stay as written.
      {"{{ '\\0 \\N{DASH} \\z' }}", "\\0 \\N{DASH} \\z"},
  };
  for (const Case& c : cases) {
    auto templates = parts;
    templates["main"] = c.source;
    auto out = render(templates);
    ASSERT_TRUE(out) << c.source << ": " << out.error().message();
    EXPECT_EQ(*out, c.output) << c.source;
  }
}

struct Failing {
  std::map<std::string, std::string> templates;
  ErrorKind kind;
  std::string template_name;
  std::size_t line;
  std::string expression;
  std::string detail;
};

void expect_failures(const std::vector<Failing>& cases) {
  for (const Failing& c : cases) {
    auto out = render(c.templates, {{"user", {{"name", "Ada"}}}, {"n", 3}});
    const std::string& source = c.templates.at("main");
    ASSERT_FALSE(out) << source << " renders " << *out;
    const Error& e = out.error();
    EXPECT_EQ(e.kind, c.kind) << source << ": " << e.message();
    EXPECT_EQ(e.template_name, c.template_name) << source;
    EXPECT_EQ(e.line, c.line) << source;
    EXPECT_EQ(e.expression, c.expression) << source;
    if (!c.detail.empty()) {
      EXPECT_EQ(e.detail, c.detail) << source;
    }
    if (e.span && e.template_name) {
      EXPECT_EQ(c.templates.at(*e.template_name).substr(e.span->start, e.span->end - e.span->start),
                e.expression)
          << source;
    }
  }
}

TEST(TemplateRender, FailsOnOperationsJinja2WouldAllow) {
  expect_failures({
      {{{"main", "{{ 9223372036854775807 + 1 }}"}},
       ErrorKind::invalid_operation,
       "main",
       1,
       "9223372036854775807 + 1",
       "the integer result is too large"},
      {{{"main", "{{ 2 ** 64 }}"}}, ErrorKind::invalid_operation, "main", 1, "2 ** 64", ""},
      {{{"main", "{{ 1e308 * 10 }}"}},
       ErrorKind::invalid_operation,
       "main",
       1,
       "1e308 * 10",
       "the result is not a finite number"},
      {{{"main", "{{ range(100001)|length }}"}},
       ErrorKind::invalid_operation,
       "main",
       1,
       "range(100001)",
       "range would give 100001 items, more than the 100000 allowed"},
      {{{"main", "{{ 'ab' * 600000 }}"}},
       ErrorKind::invalid_operation,
       "main",
       1,
       "'ab' * 600000",
       "repeating a string may give at most 1000000 bytes"},
      {{{"main", "{{ [1, 2] * 60000 }}"}},
       ErrorKind::invalid_operation,
       "main",
       1,
       "[1, 2] * 60000",
       ""},
      {{{"main", "{{ {1: 'a'} }}"}},
       ErrorKind::invalid_operation,
       "main",
       1,
       "1",
       "a mapping's keys must be strings, not an integer"},
      {{{"main", "{{ nope|items }}"}},
       ErrorKind::undefined,
       "main",
       1,
       "nope",
       "nope is undefined"},
      {{{"main", "{% macro m() %}{% endmacro %}{{ m }}"}},
       ErrorKind::invalid_operation,
       "main",
       1,
       "m",
       "a macro cannot be printed"},
      {{{"main", "{{ namespace(a=1) }}"}},
       ErrorKind::invalid_operation,
       "main",
       1,
       "namespace(a=1)",
       ""},
      // Wider indents are refused, never silently narrowed.
      {{{"main", "{{ [1]|tojson(indent=101) }}"}},
       ErrorKind::bad_arguments,
       "main",
       1,
       "[1]|tojson(indent=101)",
       "tojson's indent must be at most 100, not 101"},
      {{{"main", "{{ 'a'|indent(1001) }}"}},
       ErrorKind::bad_arguments,
       "main",
       1,
       "'a'|indent(1001)",
       "indent's width must be at most 1000, not 1001"},
      // A filter by attribute names the attribute an item lacks.
      {{{"main", "{{ [{'a': 1}]|unique(attribute='b')|list }}"}},
       ErrorKind::undefined,
       "main",
       1,
       "[{'a': 1}]|unique(attribute='b')",
       "an item has no attribute b"},
      {{{"main", "{{ [{'a': 1}]|max(attribute='a.b') }}"}},
       ErrorKind::undefined,
       "main",
       1,
       "[{'a': 1}]|max(attribute='a.b')",
       "an item has no attribute a.b"},
  });
}

TEST(TemplateRender, PlacesFailuresWhereTheyHappen) {
  expect_failures({
      // The undefined expression, with its own span.
      {{{"main", "a\nb {{ nope }}"}}, ErrorKind::undefined, "main", 2, "nope", "nope is undefined"},
      {{{"main", "{{ user.name }}\n\n{{ user.nmae|upper }}"}},
       ErrorKind::undefined,
       "main",
       3,
       "user.nmae",
       ""},
      {{{"main", "{{ user['x'] ~ 'a' }}"}}, ErrorKind::undefined, "main", 1, "user['x']", ""},
      // Used where it fails, named where it came from.
      {{{"main", "{% set x = nope %}\n{{ x }}"}}, ErrorKind::undefined, "main", 2, "nope", ""},
      {{{"main", "{% for i in range(n) %}\n{% if i > 1 %}{{ i.x.y }}{% endif %}{% endfor %}"}},
       ErrorKind::undefined,
       "main",
       2,
       "i.x",
       ""},
      {{{"main", "{{ 1 +\n 'a' }}"}}, ErrorKind::invalid_operation, "main", 1, "1 +\n 'a'", ""},
      {{{"main", "{{ 'x' }}{{ n ~ 'a' + 1 }}"}},
       ErrorKind::invalid_operation,
       "main",
       1,
       "n ~ 'a' + 1",
       ""},
      {{{"main", "x\n{% include 'missing' %}"}},
       ErrorKind::template_not_found,
       "main",
       2,
       "'missing'",
       "template missing was not found"},
      {{{"main", "{% include ['a', 'b'] %}"}},
       ErrorKind::template_not_found,
       "main",
       1,
       "['a', 'b']",
       "none of the templates a, b was found"},
      {{{"main", "{% include none %}"}},
       ErrorKind::template_not_found,
       "main",
       1,
       "none",
       "none names no template"},
      // In the template where it happened.
      {{{"main", "{% include 'inc' %}"}, {"inc", "\n{{ nope }}"}},
       ErrorKind::undefined,
       "inc",
       2,
       "nope",
       ""},
      {{{"main", "{% import 'lib' as l %}\n{{ l.m(0) }}"},
        {"lib", "{% macro m(d) %}\n{{ 1 // d }}{% endmacro %}"}},
       ErrorKind::invalid_operation,
       "lib",
       2,
       "1 // d",
       "division by zero"},
      {{{"main", "{% extends 'base' %}{% block b %}\n\n{{ nope }}{% endblock %}"},
        {"base", "{% block b %}{% endblock %}"}},
       ErrorKind::undefined,
       "main",
       3,
       "nope",
       ""},
      {{{"main", "{% extends 'base' %}"}, {"base", "x\n{{ nope }}"}},
       ErrorKind::undefined,
       "base",
       2,
       "nope",
       ""},
      {{{"main", "{% macro m(a) %}\n{{ a }}{% endmacro %}{{ m() }}"}},
       ErrorKind::undefined,
       "main",
       2,
       "a",
       "the macro m was called without a"},
      {{{"main", "{% from 'lib' import x %}{{ x }}"}, {"lib", ""}},
       ErrorKind::undefined,
       "main",
       1,
       "x",
       "the template lib has no macro or variable x"},
      {{{"main", "{{ []|first|upper }}"}},
       ErrorKind::undefined,
       "main",
       1,
       "[]|first",
       "the sequence is empty, so it has no first item"},
      {{{"main", "{% set ns.a = 1 %}"}}, ErrorKind::undefined, "main", 1, "ns", "ns is undefined"},
      {{{"main", "{{ [1]|map('nosuch')|list }}"}},
       ErrorKind::bad_arguments,
       "main",
       1,
       "[1]|map('nosuch')",
       "there is no filter named nosuch"},
      {{{"main", "{{ 'a'|join(1, 2, 3) }}"}},
       ErrorKind::bad_arguments,
       "main",
       1,
       "'a'|join(1, 2, 3)",
       "the filter join takes at most 2 arguments, and is given 3"},
      {{{"main", "{{ 3 is divisibleby }}"}},
       ErrorKind::bad_arguments,
       "main",
       1,
       "3 is divisibleby",
       ""},
      {{{"main", "{{ {}|dictsort(by='x') }}"}},
       ErrorKind::bad_arguments,
       "main",
       1,
       "{}|dictsort(by='x')",
       ""},
      {{{"main", "{{ 1|round(method='up') }}"}},
       ErrorKind::bad_arguments,
       "main",
       1,
       "1|round(method='up')",
       ""},
  });
}

TEST(TemplateRender, ListsTheTagsThatLedToAFailure) {
  auto out = render({{"main",
                      "{% extends 'base' %}{% block b %}{{ helpers.m() }}{% endblock %}"
                      "{% import 'helpers' as helpers %}"},
                     {"base", "\n<{% block b %}{% endblock %}>"},
                     {"helpers", "{% macro m() %}{% include 'inc' %}{% endmacro %}"},
                     {"inc", "{{ nope }}"}});
  ASSERT_FALSE(out);
  const Error& e = out.error();
  EXPECT_EQ(e.template_name, "inc");
  ASSERT_EQ(e.outer.size(), 4u) << e.message();
  const std::pair<std::string, std::string> expected[] = {{"helpers", "include"},
                                                          {"main", "call of macro m"},
                                                          {"base", "block b"},
                                                          {"main", "extends"}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(e.outer[i].template_name, expected[i].first) << i;
    EXPECT_EQ(e.outer[i].tag, expected[i].second) << i;
  }
  EXPECT_EQ(e.outer[2].line, 2u);
}

TEST(TemplateRender, StopsRecursionAtTheLimit) {
  const std::map<std::string, std::string> cases[] = {
      {{"main", "{% include 'main' %}"}},
      {{"main", "{% include 'a' %}"}, {"a", "x{% include 'b' %}"}, {"b", "{% include 'a' %}"}},
      {{"main", "{% import 'main' as m %}"}},
      {{"main", "{% extends 'main' %}"}},
      {{"main", "{% macro m(n) %}{{ m(n + 1) }}{% endmacro %}{{ m(0) }}"}},
  };
  for (const auto& templates : cases) {
    auto out = render(templates);
    ASSERT_FALSE(out) << templates.at("main");
    EXPECT_EQ(out.error().kind, ErrorKind::recursion_limit) << templates.at("main");
    EXPECT_EQ(out.error().outer.size(), 100u) << templates.at("main");
  }
  // Just under the limit renders.
  auto out = render({{"main",
                      "{% macro m(n) %}{% if n < 99 %}{{ m(n + 1) }}{% else %}{{ n }}{% endif %}"
                      "{% endmacro %}{{ m(0) }}"}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "99");
}

// Deep tags inside deep recursion: the render stops before the stack does.
TEST(TemplateRender, StopsDeepRenderingBeforeTheStackOverflows) {
  std::string body = "{{ m(n + 1) }}";
  for (int i = 0; i < 200; ++i) body = "{% if true %}" + body + "{% endif %}";
  std::string expr = "n";
  for (int i = 0; i < 200; ++i) expr = "(" + expr + ")";
  auto out =
      render({{"main", "{% macro m(n) %}{{ " + expr + " }}" + body + "{% endmacro %}{{ m(0) }}"}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, ErrorKind::recursion_limit);
}

TEST(TemplateRender, RefusesValuesNestedTooDeeply) {
  auto built =
      render({{"main",
               "{% set ns = namespace(x=1) %}{% for i in range(1000) %}{% set ns.x = [ns.x] %}"
               "{% endfor %}"}});
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().kind, ErrorKind::invalid_operation);
  EXPECT_EQ(built.error().detail, "lists and mappings may nest at most 500 deep");

  json deep = 1;
  for (int i = 0; i < 600; ++i) deep = json::array({deep});
  auto given = render({{"main", "x"}}, {{"deep", deep}});
  ASSERT_FALSE(given);
  EXPECT_EQ(given.error().kind, ErrorKind::bad_arguments);
}

// Each operation is within its own limit; the whole render is not.
TEST(TemplateRender, EndsHostileRendersWithinTheRenderBudget) {
  const std::string steps = "the render takes more than the 1000000 steps it is allowed";
  const std::string size = "a value built by a template may hold at most 16777216 bytes";
  const std::string output = "the render writes more than 16777216 bytes";
  struct Case {
    std::map<std::string, std::string> templates;
    std::string template_name;
    std::size_t line;
    std::string detail;
  };
  const Case cases[] = {
      {{{"main",
         "\n{% for i in range(100000) %}{% for j in range(100000) %}{% endfor %}"
         "{% endfor %}"}},
       "main",
       2,
       steps},
      {{{"main",
         "{% set ns = namespace(s='ab') %}\n{% for i in range(100) %}{% set ns.s = ns.s ~ ns.s %}"
         "{% endfor %}"}},
       "main",
       2,
       size},
      {{{"main",
         "{% set ns = namespace(l=[1]) %}{% for i in range(100) %}\n{% set ns.l = ns.l + ns.l %}"
         "{% endfor %}"}},
       "main",
       2,
       "joining lists may give at most 100000 items"},
      {{{"main",
         "{% set ns = namespace(l=['a' * 1000000]) %}{% for i in range(100) %}\n"
         "{% set ns.l = ns.l + ns.l %}{% endfor %}"}},
       "main",
       2,
       size},
      {{{"main",
         "{% set ns = namespace(l=[1]) %}{% for i in range(100) %}{% set ns.l = [ns.l, ns.l] %}"
         "{% endfor %}{{ ns.l }}"}},
       "main",
       1,
       size},
      {{{"main",
         "{% macro f(n) %}{% if n > 0 %}{{ f(n - 1) }}{{ f(n - 1) }}{% endif %}{% endmacro %}"
         "{{ f(40) }}"}},
       "main",
       1,
       steps},
      {{{"main", "{% for i in range(100000) %}{% include 'loop' %}{% endfor %}"},
        {"loop", "\n\n{% for j in range(100000) %}{% endfor %}"}},
       "loop",
       3,
       steps},
      {{{"main", "{% for i in range(100000) %}\n{{ 'a' * 1000000 }}{% endfor %}"}},
       "main",
       2,
       output},
      {{{"main", "{{ ['a' * 1000000] * 100 }}"}}, "main", 1, size},
      {{{"main", "{{ ('a' * 1000000)|replace('a', 'b' * 1000) }}"}}, "main", 1, size},
      {{{"main", "{{ range(100000)|join('a' * 1000000) }}"}}, "main", 1, size},
      {{{"main", "{{ ('a\n' * 400000)|indent('b' * 1000) }}"}}, "main", 1, size},
  };
  for (const Case& c : cases) {
    auto out = render(c.templates);
    const std::string& source = c.templates.at("main");
    ASSERT_FALSE(out) << source;
    const Error& e = out.error();
    EXPECT_EQ(e.kind, ErrorKind::invalid_operation) << source << ": " << e.message();
    EXPECT_EQ(e.template_name, c.template_name) << source << ": " << e.message();
    EXPECT_EQ(e.line, c.line) << source << ": " << e.message();
    EXPECT_TRUE(e.detail.starts_with(c.detail)) << source << ": " << e.message();
  }

  // Large work within the budget still renders.
  auto out = render({{"main",
                      "{% set ns = namespace(s='') %}{% for i in range(10000) %}"
                      "{% set ns.s = ns.s ~ 'x' %}{% endfor %}{{ ns.s|length }}"
                      "{{ ('a' * 1000000) * 0 }}{{ 'b' * 1000000 ~ '' }}"}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->size(), 5 + 1'000'000u);
}

// What the budget's failure says, after the tag that was running.
constexpr std::string_view kOutOfSteps =
    ": each tag, loop iteration and macro call is a step, and so is each share of the work done "
    "on texts, lists, mappings and the templates it includes or imports "
    "(docs/template-language.md, "
    "\"Limits\", says how much); do less "
    "in one render, such as looping over fewer items, or printing as you go instead of growing a "
    "value by copying it";

struct OutOfSteps {
  std::string source;
  std::string tag;  // the tag the failure names as running
  std::size_t line;
};

// Each of these is a short template whose work, uncharged, ran for minutes:
// it ends on the budget, which names the tag that was running.
void expect_out_of_steps(const std::vector<OutOfSteps>& cases) {
  for (const OutOfSteps& c : cases) {
    auto out = render({{"main", c.source}});
    ASSERT_FALSE(out) << c.source;
    const Error& e = out.error();
    EXPECT_EQ(e.kind, ErrorKind::invalid_operation) << c.source << ": " << e.message();
    EXPECT_EQ(e.detail,
              "the render takes more than the 1000000 steps it is allowed, and ran out "
              "in this " +
                  c.tag + " tag" + std::string(kOutOfSteps))
        << c.source;
    EXPECT_EQ(e.line, c.line) << c.source << ": " << e.message();
  }
}

TEST(TemplateRender, ChargesTheWorkInsideFiltersAndTests) {
  expect_out_of_steps({
      {"{% set big = range(100000) %}{% for i in range(20000) %}\n{% if -1 in big %}{% endif %}"
       "{% endfor %}",
       "{% if %}", 2},
      {"{% set big = range(100000) %}{% for i in range(20000) %}{{ big|max }}{% endfor %}", "{{ }}",
       1},
      {"{% set big = range(100000) %}{% for i in range(20000) %}"
       "{{ big|select('odd')|list|length }}{% endfor %}",
       "{{ }}", 1},
  });
}

// A long attribute path costs its length at every item it is looked up
// on, found or not (the other filters by attribute fail at the first item
// without it).
TEST(TemplateRender, ChargesALongAttributePathAtEachItem) {
  const std::string items = "{% set l = [{'a': 1}] * 100000 %}{% set p = 'b' * 1000000 %}\n";
  std::vector<OutOfSteps> cases;
  for (const std::string use :
       {"l|map(attribute=p)|list|length", "l|map(attribute=p, default=0)|list|length",
        "range(100000)|map(attribute=p, default=0)|list|length",
        "l|selectattr(p, 'defined')|list|length", "l|rejectattr(p, 'undefined')|list|length",
        "l|sort(attribute=p)|length"}) {
    cases.push_back({items + "{{ " + use + " }}", "{{ }}", 2});
  }
  expect_out_of_steps(cases);
}

// A filter, test, slice or conversion costs the bytes it reads as well as
// those it builds, a character at a time where it works so: each of these
// read a megabyte for a step or two and ran for seconds to minutes.
TEST(TemplateRender, ChargesWhatFiltersSlicesAndConversionsRead) {
  const std::string text = "{% set s = 'a' * 1000000 %}";
  expect_out_of_steps({
      {"{% for i in range(100000) %}{% set x = ('1' * 1000000)|int %}{% endfor %}", "{% set %}", 1},
      {text + "{% for i in range(1100) %}\n{% set x = s|replace('a', 'b') %}{% endfor %}",
       "{% set %}", 2},
      {text + "{% for i in range(1100) %}{% set x = s[1:] %}{% endfor %}", "{% set %}", 1},
      {text + "{% for i in range(300) %}{% if ('a' * 999999 ~ 'b') in s %}{% endif %}{% endfor %}",
       "{% if %}", 1},
      {"{% set big = range(100000) %}{% for i in range(100000) %}{% set x = big|tojson %}"
       "{% endfor %}",
       "{% set %}", 1},
  });
}

// About nine tenths of the budget, spent quickly: 1,836 texts of a million
// bytes built. What follows it on line 2 costs the rest only if it is
// charged for what it does; uncharged, it takes a few thousand steps.
constexpr std::string_view kMostOfTheBudget =
    "{% for i in range(1836) %}{% set y = 'a' * 1000000 %}{% endfor %}\n";

// Each part of an expression evaluated is a visit, so that one tag holding
// a long expression costs what it does.
TEST(TemplateRender, ChargesEachPartOfAnExpression) {
  std::string sum = "1";
  for (int i = 1; i < 2000; ++i) sum += " + 1";
  expect_out_of_steps({
      {std::string(kMostOfTheBudget) + "{% for i in range(1000) %}{% set x = " + sum +
           " %}{% endfor %}",
       "{% set %}", 2},
  });
}

// Each parameter a macro call binds, and each keyword it finds among them,
// costs visits however many there are.
TEST(TemplateRender, ChargesEachParameterAMacroCallBinds) {
  std::string params = "p0";
  std::string keywords = "p0=0";
  for (int i = 1; i < 2000; ++i) {
    params += fmt::format(", p{}", i);
    keywords += fmt::format(", p{}={}", i, i);
  }
  expect_out_of_steps({
      {"{% macro m(" + params + ") %}{% endmacro %}" + std::string(kMostOfTheBudget) +
           "{% for i in range(1000) %}{{ m(" + keywords + ") }}{% endfor %}",
       "{{ }}", 2},
  });
}

// A value an operator builds and drops within one expression costs what
// building it costs.
TEST(TemplateRender, ChargesTheValuesAnExpressionDrops) {
  expect_out_of_steps({
      {"{% for i in range(3000) %}{{ 'a' * 1000000 * 0 }}{% endfor %}", "{{ }}", 1},
  });
}

// Growing a value by copying it each time is quadratic: a copy costs what
// it copies, so such a loop ends on the budget long before its end.
TEST(TemplateRender, ChargesTheCopiesOfAGrowingValue) {
  expect_out_of_steps({
      {"{% set ns = namespace(s='') %}{% for i in range(100000) %}"
       "{% set ns.s = ns.s ~ 'x' * 150 %}{% endfor %}",
       "{% set %}", 1},
      {"{% set ns = namespace(l=[]) %}{% for i in range(100000) %}"
       "{% set ns.l = ns.l + [i] %}{% endfor %}",
       "{% set %}", 1},
  });
}

// Accumulating the way the language allows renders at ordinary sizes:
// 5,000 items, or 4,000 table rows of 62 bytes.
TEST(TemplateRender, RendersOrdinaryAccumulation) {
  auto items = render({{"main",
                        "{% set ns = namespace(out=[]) %}{% for x in range(5000) %}"
                        "{% set ns.out = ns.out + [x] %}{% endfor %}"
                        "{{ ns.out|length }} {{ ns.out|sum }} {{ ns.out|last }}"}});
  ASSERT_TRUE(items) << items.error().message();
  EXPECT_EQ(*items, "5000 12497500 4999");

  json rows = json::array();
  std::string expected;
  for (int i = 0; i < 4000; ++i) {
    const std::string id = fmt::format("{:05}", i);
    rows.push_back(id);
    expected += "| " + id + " | a cell of text here | another cell | and one more |\n";
  }
  ASSERT_EQ(expected.size(), 4000u * 62);
  auto table = render({{"main",
                        "{% set ns = namespace(s='') %}{% for id in rows %}"
                        "{% set ns.s = ns.s ~ '| ' ~ id ~ ' | a cell of text here | another cell"
                        " | and one more |\n' %}{% endfor %}{{ ns.s }}"}},
                      {{"rows", rows}});
  ASSERT_TRUE(table) << table.error().message();
  EXPECT_EQ(*table, expected);
}

// Where a linear or n log n algorithm exists, a filter or test uses it:
// each of these ran for seconds to minutes, and renders.
TEST(TemplateRender, RendersLargeInputsInLinearTime) {
  std::string hay(4'000'000, 'a');
  std::string needle(1'000'000, 'a');
  needle.back() = 'b';
  // 100,000 characters to strip, each of three bytes.
  std::string strip = "xyab";
  for (char32_t c = 0x4e00; c < 0x4e00 + 100'000 - 4; ++c) {
    const char32_t cp = 0x4e00 + (c - 0x4e00) % 0x5000;
    strip += static_cast<char>(0xe0 | (cp >> 12));
    strip += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    strip += static_cast<char>(0x80 | (cp & 0x3f));
  }
  const json context = {
      {"hay", hay},
      {"needle", needle},
      {"padded", "xy" + std::string(100'000, 'a') + "z" + std::string(100'000, 'b')},
      {"strip", strip}};
  struct Case {
    std::string source;
    std::string output;
  };
  const Case cases[] = {
      {"{{ range(100000)|unique|length }}", "100000"},
      {"{{ needle in hay }} {{ needle[:-1] in hay }} {{ needle|replace('b', 'a') is in hay }}",
       "false true true"},
      {"{{ hay|replace(needle, 'x')|length }} {{ (hay ~ needle)|replace(needle, 'x')|length }}",
       "4000000 4000001"},
      {"{{ padded|trim('ab')|length }} {{ padded|trim(strip) }}", "100003 z"},
  };
  for (const Case& c : cases) {
    auto out = render({{"main", c.source}}, context);
    ASSERT_TRUE(out) << c.source << ": " << out.error().message();
    EXPECT_EQ(*out, c.output) << c.source;
  }
}

// Peak memory is measured in a child process, and only without a sanitizer,
// whose own bookkeeping would swamp it.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryMeasurable = false;
#else
constexpr bool kMemoryMeasurable = true;
#endif

// How far rendering `templates` raised the resident memory of a child
// process over one that renders nothing, in MiB.
long render_memory_mib(const std::map<std::string, std::string>& templates, const json& context) {
  auto peak = [&](const std::map<std::string, std::string>& what) {
    const pid_t pid = fork();
    if (pid == 0) {
      (void)render(what, context);
      _exit(0);
    }
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    return usage.ru_maxrss / 1024;
  };
  return peak(templates) - peak({{"main", ""}});
}

long render_memory_mib(const std::string& source, const json& context) {
  return render_memory_mib({{"main", source}}, context);
}

// Each case fails as it should, and, where memory can be measured, within
// a few hundred MiB.
void expect_refused_within_memory(const std::vector<std::pair<std::string, std::string>>& cases,
                                  const json& context) {
  for (const auto& [source, detail] : cases) {
    auto out = render({{"main", source}}, context);
    ASSERT_FALSE(out) << source;
    EXPECT_EQ(out.error().kind, ErrorKind::invalid_operation) << source;
    EXPECT_TRUE(out.error().detail.starts_with(detail)) << source << ": " << out.error().message();
    if (kMemoryMeasurable) {
      EXPECT_LT(render_memory_mib(source, context), 400) << source;
    }
  }
}

// Each include or import of a template costs the scope it runs in: a loop
// of 100,000 ends on the budget at that tag or inside the template it runs,
// within a few hundred MiB, while 10,000 render.
TEST(TemplateRender, ChargesEachIncludeAndImportOfATemplate) {
  const std::string lib = "{% macro a() %}A{% endmacro %}{% set v = 1 %}";
  struct Case {
    std::string body;
    std::string tag;   // as the budget's failure names it
    std::string word;  // as the trace out of the template names it
  };
  const Case cases[] = {
      {"{% import 'lib' as l %}{{ l.a() }}", "{% import %}", "import"},
      {"{% from 'lib' import a, v %}{{ a() }}", "{% from %}", "import"},
      {"{% include 'lib' %}A", "{% include %}", "include"},
  };
  for (const auto& [body, tag, word] : cases) {
    auto loop = [&](int n) {
      return std::map<std::string, std::string>{
          {"main", fmt::format("{{% for i in range({}) %}}{}{{% endfor %}}", n, body)},
          {"lib", lib}};
    };
    auto some = render(loop(10'000));
    ASSERT_TRUE(some) << body << ": " << some.error().message();
    EXPECT_EQ(*some, std::string(10'000, 'A')) << body;
    auto many = render(loop(100'000));
    ASSERT_FALSE(many) << body;
    const Error& e = many.error();
    EXPECT_EQ(e.kind, ErrorKind::invalid_operation) << body;
    const std::string out_of_steps =
        "the render takes more than the 1000000 steps it is allowed, and ran out in this ";
    if (e.template_name == "lib") {
      EXPECT_TRUE(e.detail.starts_with(out_of_steps)) << e.message();
      ASSERT_EQ(e.outer.size(), 1u) << e.message();
      EXPECT_EQ(e.outer[0].template_name, "main") << e.message();
      EXPECT_EQ(e.outer[0].tag, word) << e.message();
    } else {
      EXPECT_EQ(e.detail, out_of_steps + tag + " tag" + std::string(kOutOfSteps)) << body;
    }
    if (kMemoryMeasurable) {
      EXPECT_LT(render_memory_mib(loop(100'000), {}), 400) << body;
    }
  }
}

// What a finished include, import, loop iteration or call set is freed
// once nothing refers to it; what a macro or `super` made there may still
// refer to is kept, and counts against a bound the render is refused at.
TEST(TemplateRender, FreesOrBoundsWhatFinishedTemplatesSet) {
  const std::string mb = "{% set s = 'a' * 1000000 %}";
  const std::map<std::string, std::string> others = {
      {"lib", "{% set v = 'v' ~ n %}{% macro m() %}{{ v }}{% endmacro %}"},
      {"child", "{% extends 'base' %}{% block b %}c{{ super() }}{% endblock %}"},
      {"base", "{% block b %}b{% endblock %}"},
      {"counter", "{% set ns = namespace(x=1) %}"},
      {"big", mb},
      {"big-macro", mb + "{% macro f() %}{% endmacro %}"},
  };
  // Whatever a kept scope still serves works after its template ended.
  const Output renders[] = {
      {"{% set ns = namespace(l=[]) %}{% for n in range(3) %}{% import 'lib' as l with context %}"
       "{% set ns.l = ns.l + [l.m] %}{% endfor %}{% for m in ns.l %}{{ m() }}{% endfor %}",
       "v0v1v2"},
      {"{% set ns = namespace(l=[]) %}{% for i in range(3) %}{% macro m() %}{{ i }}{% endmacro %}"
       "{% set ns.l = ns.l + [m] %}{% endfor %}{% for m in ns.l %}{{ m() }}{% endfor %}",
       "012"},
      {"{% for i in range(2) %}{% include 'child' %}{% endfor %}", "cbcb"},
      {"{% for i in range(3) %}{% from 'counter' import ns %}{% set ns.x = ns.x + i %}"
       "{{ ns.x }}{% endfor %}",
       "123"},
      // A namespace that refers to itself is still freed when the render ends.
      {"{% set ns = namespace() %}{% set ns.me = ns %}{{ ns.me.me is defined }}", "true"},
      {"{% for i in range(200) %}{% import 'big' as b %}{% include 'big' %}"
       "{{ b.s|length if loop.last }}{% endfor %}",
       "1000000"},
  };
  for (const Output& c : renders) {
    auto templates = others;
    templates["main"] = c.source;
    auto out = render(templates);
    ASSERT_TRUE(out) << c.source << ": " << out.error().message();
    EXPECT_EQ(*out, c.output) << c.source;
  }

  // 1 MB kept with each import's macro (and its copy in the loop's
  // variable): refused after a few dozen.
  auto kept = others;
  kept["main"] = "{% for i in range(100) %}\n{% import 'big-macro' as b %}{% endfor %}";
  auto out = render(kept);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, ErrorKind::invalid_operation) << out.error().message();
  EXPECT_EQ(out.error().template_name, "main") << out.error().message();
  EXPECT_EQ(out.error().line, 2u) << out.error().message();
  EXPECT_EQ(out.error().detail,
            "the variables that macros keep alive after the include, import, loop or call that "
            "set them ends hold more than 67108864 bytes");

  // Freed, a loop of them ends on the budget within a few hundred MiB.
  if (kMemoryMeasurable) {
    for (const std::string body : {"{% import 'big' as b %}", "{% include 'big' %}",
                                   "{% set ns = namespace(s='a' * 1000000) %}"}) {
      auto loop = others;
      loop["main"] = "{% for i in range(100000) %}" + body + "{% endfor %}";
      EXPECT_LT(render_memory_mib(loop, {}), 400) << body;
    }
  }
}

json sixteen_mib_text() {
  return {{"t", std::string(16 << 20, 'a')}};
}

// A text's characters made list items count against the size of a value
// as the list grows, each item with its own cost, so a list of a 16 MiB
// text's characters is refused long before it takes gigabytes; what takes
// a character or the length makes no list of them.
TEST(TemplateRender, ChecksTheSizeOfAValueAsItGrows) {
  const json context = sixteen_mib_text();
  const std::string size = "a value built by a template may hold at most 16777216 bytes";
  expect_refused_within_memory({{"{{ t|sort|length }}", size}, {"{{ t|list|length }}", size}},
                               context);
  auto ends = render({{"main",
                       "{{ t|first }}{{ t|last }}{{ t[-1] }}{{ t[100] }} {{ t|length }} "
                       "{{ t|reverse|length }} {{ t[::-3]|length }}"}},
                     context);
  ASSERT_TRUE(ends) << ends.error().message();
  EXPECT_EQ(*ends, "aaaa 16777216 16777216 5592406");
}

// A loop over a text's characters, or a filter applied to each, takes them
// one at a time: it ends on the budget, having built no list of them.
TEST(TemplateRender, WalksALongTextACharacterAtATime) {
  const std::string steps = "the render takes more than the 1000000 steps it is allowed";
  expect_refused_within_memory(
      {{"{{ t|map('upper')|list|length }}", steps}, {"{% for c in t %}{% endfor %}", steps}},
      sixteen_mib_text());
}

// A table of 40,000 rows of 8 cells (1.9 MB) costs a step per tag and per
// row, and renders.
TEST(TemplateRender, RendersALargeTableWithinTheBudget) {
  json rows = json::array();
  for (int i = 0; i < 40000; ++i) {
    json row = json::object();
    for (const char* key : {"a", "b", "c", "d", "e", "f", "g", "h"})
      row[key] = "c" + std::to_string(i % 1000);
    rows.push_back(std::move(row));
  }
  auto table = render({{"main",
                        "{% for r in rows %}|{{ r.a }}|{{ r.b }}|{{ r.c }}|{{ r.d }}|"
                        "{{ r.e }}|{{ r.f }}|{{ r.g }}|{{ r.h }}|\n{% endfor %}"}},
                      {{"rows", rows}});
  ASSERT_TRUE(table) << table.error().message();
  EXPECT_GT(table->size(), 1'500'000u);
}

// Compiling a template builds a few hundred bytes for each of its tokens,
// so a template may hold at most 500,000: one at the limit compiles, within
// a few hundred MiB, and renders; one more token is refused at its line.
TEST(TemplateRender, BoundsWhatCompilingATemplateBuilds) {
  // `{% if false %}` and `{% endif %}` are seven tokens, the text `x` one,
  // and each line four: `{{`, `1`, `}}` and the line feed after them.
  std::string lines;
  for (int i = 0; i < 124'998; ++i) lines += "{{ 1 }}\n";
  const std::string at_limit = "{% if false %}x" + lines + "{% endif %}";
  auto out = render({{"main", at_limit}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "");
  if (kMemoryMeasurable) {
    EXPECT_LT(render_memory_mib(at_limit, {}), 400);
  }

  // Three more, and the `{%` of `{% endif %}` is one too many.
  auto past = render({{"main", "{% if false %}x" + lines + "{{ 1 }}{% endif %}"}});
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind, ErrorKind::syntax) << past.error().message();
  EXPECT_EQ(past.error().line, 124'999u) << past.error().message();
  EXPECT_EQ(past.error().detail,
            "the template holds more than 500000 tokens (runs of text, tag delimiters, names, "
            "literals and operators), the most one template may hold");
}

// What one render compiles is bounded over every template it loads: a text
// reached by many names is compiled once, so they all render, while texts
// that together pass the render's tokens are refused naming that limit, and
// names whose texts together pass its bytes are refused naming those.
TEST(TemplateRender, BoundsWhatOneRenderLoadsAndCompilesInAll) {
  // 400,008 tokens: the `{% if false %}` and `{% endif %}`, and four a line.
  std::string lines;
  for (int i = 0; i < 100'000; ++i) lines += "{{ 1 }}\n";
  const std::string large = "{% if false %}" + lines + "{% endif %}";
  std::map<std::string, std::string> templates;
  std::string main = "{% for n in names %}{% include n %}{% endfor %}";
  json names = json::array();
  for (int i = 0; i < 15; ++i) {
    templates.emplace(fmt::format("same{}", i), large);
    names.push_back(fmt::format("same{}", i));
  }
  templates.emplace("main", main);
  auto same = render(templates, {{"names", names}});
  ASSERT_TRUE(same) << same.error().message();

  templates.emplace("other1", large + " ");
  templates.emplace("other2", large + "  ");
  auto other = render(templates, {{"names", {"same0", "other1", "same1", "other2"}}});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, ErrorKind::syntax) << other.error().message();
  EXPECT_EQ(other.error().template_name, "other2") << other.error().message();
  EXPECT_EQ(other.error().detail,
            "the templates this render compiles hold more than 1000000 tokens in all (runs of "
            "text, tag delimiters, names, literals and operators), the most one render may "
            "compile; a text reached by several names counts once");

  // Four names of a text of almost 4 MiB (a few tokens) load; a fifth
  // passes 16 MiB.
  const std::string text = "{% if false %}" + std::string((4 << 20) - 1024, 'x') + "{% endif %}";
  std::map<std::string, std::string> big{
      {"main", "{% for n in names %}{% include n %}{% endfor %}"}};
  for (int i = 0; i < 5; ++i) big.emplace(fmt::format("big{}", i), text);
  auto four = render(big, {{"names", {"big0", "big1", "big0", "big2", "big3"}}});
  ASSERT_TRUE(four) << four.error().message();
  auto five = render(big, {{"names", {"big0", "big1", "big2", "big3", "big4"}}});
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error().kind, ErrorKind::invalid_operation) << five.error().message();
  EXPECT_EQ(five.error().template_name, "main");
  EXPECT_EQ(five.error().expression, "n");
  EXPECT_EQ(five.error().detail, render_template_bytes_exceeded());
  EXPECT_EQ(render_template_bytes_exceeded(),
            "the templates this render loads hold more than 16777216 bytes in all, the most one "
            "render may load; each name a template is loaded under counts its text again");

  // A failure in a shared text names the name it was reached by.
  const std::string shared = "\n{% if y is defined %}{{ 1 // 0 }}{% endif %}";
  auto failing = render({{"main", "{% include 'a' %}{% set y = 1 %}{% include 'b' %}"},
                         {"a", shared},
                         {"b", shared}});
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().template_name, "b") << failing.error().message();
  EXPECT_EQ(failing.error().line, 2u) << failing.error().message();
  EXPECT_EQ(failing.error().expression, "1 // 0") << failing.error().message();
}

// A template's top-level names are exported in the order first set, each
// found without walking those before it.
TEST(TemplateRender, ExportsManyTopLevelNames) {
  std::string lib;
  for (int i = 0; i < 60'000; ++i) lib += fmt::format("{{% set v{} = {} %}}", i, i);
  lib += "{% set v7 = 'again' %}{% macro m() %}macro{% endmacro %}";
  auto out = render({{"main",
                      "{% import 'lib' as lib %}{{ lib|length }} {{ lib.v0 }} {{ lib.v7 }} "
                      "{{ lib.v59999 }} {{ lib|list|first }} {{ lib|list|last }} {{ lib.m() }}"},
                     {"lib", lib}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "60001 0 again 59999 v0 m macro");
}

// Each name a template exports costs a step beside its tag, so importing a
// file of 60,000 sets five times renders and ten times runs out.
TEST(TemplateRender, ChargesEachNameATemplateExports) {
  std::string sets;
  for (int i = 0; i < 60'000; ++i) sets += fmt::format("{{% set v{} = 1 %}}", i);
  auto imports = [&](int n) {
    return render({{"main", fmt::format("{{% for i in range({}) %}}{{% import 'sets' as s %}}"
                                        "{{% endfor %}}ok",
                                        n)},
                   {"sets", sets}});
  };
  auto five = imports(5);
  ASSERT_TRUE(five) << five.error().message();
  EXPECT_EQ(*five, "ok");
  auto ten = imports(10);
  ASSERT_FALSE(ten);
  EXPECT_TRUE(ten.error().detail.starts_with(
      "the render takes more than the 1000000 steps it is allowed, and ran out in this {% set %}"))
      << ten.error().message();
  EXPECT_EQ(ten.error().template_name, "sets") << ten.error().message();
}

// `unique` finds repeats by a hash, and compares the keys that have none
// (a macro, an undefined value) one by one in the order kept, failing
// where comparing with an undefined key fails.
TEST(TemplateRender, UniqueComparesKeysWithoutAHashInOrder) {
  expect_outputs({
      {"{% macro m() %}{% endmacro %}{{ [m, m, 1, 1.0]|unique|length }}", "2"},
      {"{% macro m() %}{% endmacro %}{{ [1, m, true, m]|unique|length }}", "2"},
  });
  // An item without the attribute fails, as under Jinja2, even alone.
  auto out = render({{"main", "{{ [{'a': 1}]|unique(attribute='b')|length }}"}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, ErrorKind::undefined) << out.error().message();
}

TEST(TemplateRender, ScopesFollowJinja2) {
  const std::map<std::string, std::string> lib = {
      {"inc", "{% set leaked = 1 %}[{{ i ~ '/' ~ (loop is defined) }}]"},
      {"lib",
       "{% set exported = 'e' %}{% set _hidden = 'h' %}{% for i in [1] %}{% set inner = 'i' %}{% "
       "endfor %}"
       "{% macro m() %}{{ secret is defined }}{% endmacro %}"},
  };
  struct Case {
    std::string source;
    std::string output;
  };
  const Case cases[] = {
      {"{% for i in [1] %}{% include 'inc' %}{% endfor %}{{ leaked is defined }}",
       "[1/false]false"},
      {"{% import 'lib' as l %}{{ l.exported }} {{ l._hidden is defined }} {{ l.inner is defined "
       "}} {{ l.m() }}",
       "e false false false"},
      {"{% set secret = 1 %}{% import 'lib' as l with context %}{{ l.m() }}", "true"},
      {"{% set secret = 1 %}{% from 'lib' import m %}{{ m() }}", "false"},
      {"{% set secret = 1 %}{% from 'lib' import m with context %}{{ m() }}", "true"},
  };
  for (const Case& c : cases) {
    auto templates = lib;
    templates["main"] = c.source;
    auto out = render(templates);
    ASSERT_TRUE(out) << c.source << ": " << out.error().message();
    EXPECT_EQ(*out, c.output) << c.source;
  }
}

}  // namespace
}  // namespace veltrax::platform::templating
