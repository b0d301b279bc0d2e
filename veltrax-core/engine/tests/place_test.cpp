/*
 * Checks how an item is given a place: a route table and the item's home source go in, and a
 * target comes out with the index of the route that chose it, or the home with no index.
 * `table_of` gives the cases one set of visibilities and routes for work alone, so they differ
 * just in routes and item. Classification routes win over repository routes, and a private item
 * passes over targets not declared private. Further tests cover the candidate list, the lookup of
 * a target's route and the matching of patterns.
 */
#include "veltrax-core/engine/copy/place.hpp"

#include <gtest/gtest.h>

namespace veltrax::core::engine {
namespace {

using config::Route;
using config::SourceVisibility;

// The patterns must parse, since the results are dereferenced unchecked.
Route by_repos(std::string to, std::vector<std::string> patterns) {
  std::vector<config::RepositoryPattern> parsed;
  for (const auto& text : patterns) parsed.push_back(*config::RepositoryPattern::parse(text));
  return {std::move(to), std::move(parsed)};
}

Route by_class(std::string to, api::Classification c) {
  return {std::move(to), c};
}

// For a private item, b with its Unknown visibility is ruled out just as the public a is; vault is
// the one target that will do.
RouteTable table_of(std::vector<Route> routes) {
  RouteTable table;
  table.routes["work"] = std::move(routes);
  table.visibility = {{"work", SourceVisibility::Public},
                      {"a", SourceVisibility::Public},
                      {"b", SourceVisibility::Unknown},
                      {"vault", SourceVisibility::Private}};
  return table;
}

constexpr auto kPublic = api::Classification::public_;
constexpr auto kPrivate = api::Classification::private_;

TEST(PlaceItem, ChoosesByRuleAndVisibility) {
  struct Case {
    const char* name;
    std::vector<Route> routes;
    api::Classification classification;
    std::vector<std::string> repositories;
    Placement expected;
  };
  // In the second case both routes match, and b wins at index 1 although a stands first. In the
  // sixth, both routes match the private item, but neither target is declared private, so it stays
  // in work.
  const std::vector<Case> cases = {
      {"no routes keeps the item", {}, kPublic, {"github.com/o/x"}, {"work", std::nullopt}},
      {"classification entries win over earlier repository entries",
       {by_repos("a", {"github.com/o/*"}), by_class("b", kPublic)},
       kPublic,
       {"github.com/o/x"},
       {"b", 1}},
      {"every repository must be matched",
       {by_repos("a", {"github.com/o/*"})},
       kPublic,
       {"github.com/o/x", "gitlab.com/o/y"},
       {"work", std::nullopt}},
      {"any pattern of the entry may match each repository",
       {by_repos("a", {"gitlab.com/o/*", "github.com/o/*"})},
       kPublic,
       {"github.com/o/x", "gitlab.com/o/y"},
       {"a", 0}},
      {"no repositories match no repository entry",
       {by_repos("a", {"github.com/o/*"})},
       kPublic,
       {},
       {"work", std::nullopt}},
      {"a private item never goes to a target not declared private",
       {by_class("a", kPrivate), by_class("b", kPrivate)},
       kPrivate,
       {},
       {"work", std::nullopt}},
      {"a private item follows a route to a private target",
       {by_repos("a", {"github.com/o/*"}), by_repos("vault", {"github.com/o/*"})},
       kPrivate,
       {"github.com/o/x"},
       {"vault", 1}},
  };
  for (const auto& c : cases) {
    const auto table = table_of(c.routes);
    EXPECT_EQ(place_item(table, "work", c.classification, c.repositories), c.expected) << c.name;
  }
}

TEST(PlaceItem, CandidatesAndPlaceAt) {
  const auto table =
      table_of({by_class("a", kPublic), by_repos("b", {"h/o/*"}), by_repos("a", {"h/p/*"})});
  // The home comes first, then the targets in route order with repeats dropped: routes to a, b and
  // a add a and b.
  EXPECT_EQ(placement_candidates(table, "work"), (std::vector<std::string>{"work", "a", "b"}));
  EXPECT_EQ(placement_candidates(table, "other"), (std::vector<std::string>{"other"}));
  EXPECT_TRUE(routes_declared(table, "work"));
  EXPECT_FALSE(routes_declared(table, "a"));
  EXPECT_EQ(place_at(table, "work", "b"), (Placement{"b", 1}));
  EXPECT_EQ(place_at(table, "work", "work"), (Placement{"work", std::nullopt}));
}

TEST(RepositoryPatternMatches, ComparesWholeSegments) {
  EXPECT_TRUE(repository_pattern_matches("host/*/*", "host/a/b"));
  EXPECT_FALSE(repository_pattern_matches("host/*/*", "host/a"));
  EXPECT_FALSE(repository_pattern_matches("host/*/*", "host/a/b/c"));
  EXPECT_FALSE(repository_pattern_matches("host/a/B", "host/a/b"));
  EXPECT_TRUE(repository_pattern_matches("host/a/", "host/a/"));
}

}  // namespace
}  // namespace veltrax::core::engine
