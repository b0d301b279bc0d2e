/*
 * Checks how routes, the rules that send a source's items to another source, are read from JSON,
 * checked and written back. `read_routes` turns one source's JSON into a `Route` list or a
 * `ConfigError` naming the key at fault, and patterns are parsed on the way. A `RouteTable` then
 * gathers the routes and visibility of several sources, so that `check_route_targets` and
 * `check_private_routes` can judge what a single entry cannot show. The last tests cover the
 * answer, a `Placement` inside a `SourceRoute`, as JSON text and against its schema. The tests
 * share no state, so their order does not matter.
 */
#include "veltrax-core/config/routes.hpp"

#include <gtest/gtest.h>

#include "platform/json_schema/builder.hpp"
#include "platform/json_schema/validator.hpp"

#include <string>
#include <vector>

namespace veltrax::core::config {
namespace {

using nlohmann::json;

TEST(RoutesTest, ReadsEveryFormALayerGives) {
  // A lone string under `repositories` counts as a list of one pattern, which is why `expected`
  // holds a vector of one.
  const json entry = {{"to", "b"}, {"repositories", "h/o/*"}};
  const Route expected{"b", std::vector{*RepositoryPattern::parse("h/o/*")}};
  // Null, an empty list and an empty mapping each mean no routes; none of them is an error.
  for (const json& empty : {json(nullptr), json::array(), json::object()}) {
    EXPECT_EQ(read_routes("a", empty), std::vector<Route>{}) << empty;
  }
  EXPECT_EQ(read_routes("a", json::array({entry})), std::vector{expected});
  // Variables and --set address entries by index; "+1" and "01" are indices.
  const json indexed = {{"+1", {{"to", "c"}, {"classification", "private"}}}, {"0", entry}};
  // The keys sort as text with "+1" before "0", since '+' precedes the digits. The expected order
  // is by number, so a reader that kept the mapping's own order would fail here.
  const std::vector<Route> both{expected, Route{"c", api::Classification::private_}};
  EXPECT_EQ(read_routes("a", indexed), both);
}

// Each case pairs a faulty `routes` value with the exact key and message. Several hold two faults
// and so fix the order of the checks: an unknown field is reported before a `to` of the wrong
// type, and a missing `to` before bad `repositories`.
TEST(RoutesTest, RefusesEntriesWithTheirKeys) {
  struct Case {
    json routes;
    std::string key;
    std::string message;
  };
  const json to_b = {{"to", "b"}};
  // An index must fit an integer, so twenty nines are refused like a word. Gaps are found after
  // sorting: "0", "1" and "01" read as 0, 1, 1, so the third entry is not 2 and entry 2 is
  // reported missing. A duplicate index therefore shows up as a gap.
  const std::vector<Case> cases = {
      {json::object({{"first", to_b}}), "sources.a.routes.first",
       "a route is addressed by its index in the list, and this is not one"},
      {json::object({{"+", to_b}}), "sources.a.routes.+",
       "a route is addressed by its index in the list, and this is not one"},
      {json::object({{"99999999999999999999", to_b}}), "sources.a.routes.99999999999999999999",
       "a route is addressed by its index in the list, and this is not one"},
      {json::object({{"1", to_b}}), "sources.a.routes.0",
       "the routes are numbered from 0 with no gaps, and entry 0 is missing"},
      {json::object({{"0", to_b}, {"1", to_b}, {"01", to_b}}), "sources.a.routes.2",
       "the routes are numbered from 0 with no gaps, and entry 2 is missing"},
      {json("h/o/*"), "sources.a.routes",
       "routes is a list of entries, each naming `repositories` and `to`"},
      {json::array({"b"}), "sources.a.routes.0",
       "a route is a mapping holding `to` and one of `repositories` or `classification`"},
      {json::array({{{"to", 5}, {"zz", 1}}}), "sources.a.routes.0.zz",
       "unknown field; a route holds `to` and one of `repositories` or `classification`, and "
       "nothing else"},
      {json::array({{{"repositories", 5}}}), "sources.a.routes.0.to",
       "a route names the configured source it sends an item to, and this one names none"},
      {json::array({{{"to", "B_1"}}}), "sources.a.routes.0.to",
       "configuration for this source is invalid: source name \"B_1\" is not usable; names must "
       "match ^[a-z0-9][a-z0-9-]*$ (lower-case letters, digits and hyphens, starting with a "
       "letter or digit)"},
      {json::array({{{"to", "b"}}}), "sources.a.routes.0.repositories",
       "a route names the repositories it matches, and this one names none"},
      {json::array({{{"to", "b"}, {"classification", "private"}, {"repositories", "h/o/r"}}}),
       "sources.a.routes.0",
       "a route matches on `repositories` or on `classification`, and this one names both"},
      {json::array({{{"to", "b"}, {"classification", "confidential"}}}),
       "sources.a.routes.0.classification", "\"confidential\" is not a classification"},
      {json::array({{{"to", "b"}, {"repositories", json::array({"h/o/r", 7})}}}),
       "sources.a.routes.0.repositories", "7 is not a pattern; each is a string"},
      {json::array({{{"to", "b"}, {"repositories", true}}}), "sources.a.routes.0.repositories",
       "true is not a list of patterns"},
      {json::array({{{"to", "b"}, {"repositories", json::array()}}}),
       "sources.a.routes.0.repositories",
       "a route names the repositories it matches, and this one's list is empty — an entry "
       "matching nothing is a mistake rather than a rule"},
  };
  for (const auto& c : cases) {
    const auto read = read_routes("a", c.routes);
    // This must be an ASSERT: the lines below call `error()`, which is only valid when the read
    // failed.
    ASSERT_FALSE(read) << c.routes;
    EXPECT_EQ(read.error().kind, ConfigError::Kind::Setting);
    EXPECT_EQ(read.error().key, c.key) << c.routes;
    EXPECT_EQ(read.error().message, c.message) << c.routes;
  }
}

// `read_route` reads one entry under the key it is given. These checks cover the remedy in `next`,
// which shows an example pattern both when there is no pattern and when one is malformed.
TEST(RoutesTest, NextStepsShowTheExamplePattern) {
  const auto none = read_route("p", {{"to", "b"}});
  EXPECT_EQ(none.error().next, "list at least one pattern, such as `github.com/example-org/*`.");
  // "h/o" has two segments where a pattern needs three.
  const auto bad = read_route("p", {{"to", "b"}, {"repositories", "h/o"}});
  EXPECT_EQ(bad.error().message,
            "\"h/o\" is not a repository pattern: a pattern is host/owner/name, each segment "
            "either a literal or a lone `*` matching one whole segment, with no scheme and no .git "
            "suffix");
  EXPECT_EQ(bad.error().next,
            "write the pattern as host/owner/name, using `*` for one whole segment — "
            "`github.com/example-org/*`.");
}

TEST(RepositoryPatternTest, ParsesAndMatchesWholeSegments) {
  // One fault each: a `*` mixed with a literal, too few segments, a .git suffix, a scheme, an
  // empty segment, a dot segment, a plain space, and U+3000, a space outside ASCII that a check
  // for ASCII blanks alone would let through.
  for (const char* refused :
       {"h/o/r*", "h/o", "h/o/r.git", "s://h/o/r", "h//r", "h/./r", "h/o r/x", "h/o/r\u3000"}) {
    EXPECT_FALSE(RepositoryPattern::parse(refused)) << refused;
  }
  const auto pattern = RepositoryPattern::parse("h/*/*");
  ASSERT_TRUE(pattern);
  EXPECT_TRUE(pattern->matches("h/o/r"));
  // Literal segments compare case-sensitively, so "H" does not match "h".
  EXPECT_FALSE(pattern->matches("H/o/r"));
  // A `*` stands for exactly one segment. Four segments against a pattern of three fail, because
  // the last `*` does not swallow "r/x".
  EXPECT_FALSE(pattern->matches("h/o/r/x"));
}

// Takes both maps by value so that the cases can pass brace lists, then moves them into the table.
RouteTable table_of(std::map<std::string, std::vector<Route>> routes,
                    std::map<std::string, SourceVisibility> visibility) {
  return RouteTable{std::move(routes), std::move(visibility)};
}

TEST(RoutesTest, ChecksRoutesAcrossSources) {
  const auto pattern = std::vector{*RepositoryPattern::parse("h/o/r")};
  const std::vector<std::string> names{"a", "b", "c"};
  struct Case {
    RouteTable table;
    std::string message;
    std::string next;
  };
  const auto unknown = SourceVisibility::Unknown;
  // The number in a message is the position in that source's list. In the first case route 0 to b
  // is fine, so route 1 is named. In the last, a sends to b and b to c; the refusal falls on a's
  // route, since a route may not end at a source that has routes.
  const std::vector<Case> cases = {
      {table_of({{"a", {Route{"b", pattern}, Route{"x", pattern}}}}, {}),
       "route 1 of source a sends to \"x\", which no source is configured as",
       "name one of the configured sources (a, b, c), or configure \"x\"."},
      {table_of({{"a", {Route{"a", pattern}}}}, {}),
       "route 0 of source a sends to a itself, which is where an item no route matches already "
       "stays",
       "name another source, or remove the entry."},
      {table_of({{"a", {Route{"b", pattern}}}, {"b", {Route{"c", pattern}}}}, {}),
       "route 0 of source a sends to b, which has routes of its own; a route never chains",
       "send to the source b would route to directly, or remove b's routes."},
  };
  for (const auto& c : cases) {
    const auto checked = check_route_targets(c.table, names);
    ASSERT_FALSE(checked) << c.message;
    EXPECT_EQ(checked.error().message, c.message);
    EXPECT_EQ(checked.error().next, c.next);
  }
  const auto fine = table_of({{"a", {Route{"b", pattern}}}}, {{"a", unknown}, {"b", unknown}});
  EXPECT_TRUE(check_route_targets(fine, names));

  // Both targets have unknown visibility, yet only route 1 is refused: a route that matches by
  // pattern may go to such a source, one that matches private items may not.
  const auto to_unknown =
      table_of({{"a", {Route{"c", pattern}, Route{"b", api::Classification::private_}}}},
               {{"a", unknown}, {"b", unknown}, {"c", unknown}});
  const auto refused = check_private_routes(to_unknown);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().key, "sources.a.routes.1.to");
  EXPECT_EQ(refused.error().message,
            "route 1 of source a sends private items to b, which is not declared private");
  // Only b becomes private. Source c stays unknown and the check passes, so the rule looks at the
  // targets of private routes alone.
  auto to_private = to_unknown;
  to_private.visibility["b"] = SourceVisibility::Private;
  EXPECT_TRUE(check_private_routes(to_private));
}

// The exact text also fixes the order of members: `source` comes first, although sorted keys would
// start with `destination`. The placement is written flat beside `source`, not nested under a key.
TEST(PlacementTest, WritesRouteEvenWhenNull) {
  EXPECT_EQ(SourceRoute({"a", {"a", std::nullopt}}).to_json().dump(),
            R"({"source":"a","destination":"a","route":null})");
  EXPECT_EQ(Placement({"b", 2}).to_json().dump(), R"({"destination":"b","route":2})");
}

TEST(PlacementTest, SchemaAcceptsWhatIsWritten) {
  namespace js = platform::json_schema;
  const json schema = js::root_schema(source_route_schema());
  const auto validator = js::Validator::compile(schema);
  ASSERT_TRUE(validator);
  // One answer stays at its own source with no route, the other goes to b by route 0, so the
  // schema must take both null and an integer for `route`.
  for (const auto& answer : {SourceRoute{"a", {"a", std::nullopt}}, SourceRoute{"a", {"b", 0}}}) {
    EXPECT_TRUE(validator->accepts(json::parse(answer.to_json().dump()))) << schema.dump(2);
  }
  // `route` is always written, but a reader takes a placement without it.
  EXPECT_TRUE(validator->accepts(json{{"source", "a"}, {"destination", "a"}}));
  // `destination` is required, unlike `route`.
  EXPECT_FALSE(validator->accepts(json{{"source", "a"}, {"route", 0}}));
}

}  // namespace
}  // namespace veltrax::core::config
