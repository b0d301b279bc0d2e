/*
 * Checks two readers that turn JSON lists into typed values, and a function that ranks found names
 * by a configured order. The readers stop at a fault and return a message with the list's label
 * and the element's index. The ranking returns one key per name instead of a sorted list, so a
 * helper sorts by those keys to show the resulting order.
 */
#include "veltrax-plugin-api/template_list.hpp"

#include <algorithm>
#include <numeric>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace veltrax::api {
namespace {

using nlohmann::json;

TEST(AbsoluteDirectoryEntries, KeepsAbsoluteTextsUnchanged) {
  auto read =
      read_absolute_directory_entries("search_path", json::parse(R"(["/srv/t", "/a/../b/"])"));
  ASSERT_TRUE(read.has_value());
  // `/a/../b/` keeps its dots and trailing slash: a path is judged absolute by its text and is not
  // normalized.
  EXPECT_THAT(*read, testing::ElementsAre("/srv/t", "/a/../b/"));
}

TEST(AbsoluteDirectoryEntries, RefusesTheFirstBadElement) {
  struct Case {
    const char* list;
    const char* message;
  };
  // Both elements of `[1, "relative"]` are bad and index 0 is reported, so checking runs front to
  // back and stops at the first fault.
  const Case cases[] = {
      {R"(["/srv/templates", "templates"])",
       "`search_path[1]` is \"templates\", which is not an absolute directory"},
      {R"([1, "relative"])", "`search_path[0]` is not a string"},
      {R"([""])", "`search_path[0]` is \"\", which is not an absolute directory"},
      {R"(["/ok", null])", "`search_path[1]` is not a string"},
  };
  for (const auto& c : cases) {
    auto read = read_absolute_directory_entries("search_path", json::parse(c.list));
    ASSERT_FALSE(read.has_value()) << c.list;
    EXPECT_EQ(read.error(), c.message) << c.list;
  }
}

TEST(NamedSourceEntries, ReadsPairsAndIgnoresOtherMembers) {
  auto read = read_named_source_entries(
      "templates", json::parse(R"([{"name": "a", "source": "x", "description": "d"},
                                   {"source": "y", "name": "b"}])"));
  ASSERT_TRUE(read.has_value());
  EXPECT_THAT(*read, testing::ElementsAre(NamedSource{"a", "x"}, NamedSource{"b", "y"}));
}

TEST(NamedSourceEntries, RefusesNamingTheMemberAtFault) {
  struct Case {
    const char* list;
    const char* index_and_member;
  };
  // `{"source": 3}` fails on both members, yet `name` is reported because it is checked first.
  const Case cases[] = {
      {R"([{"name": "a", "source": ""}])", "[0]` has no non-empty string `source`"},
      {R"([{"name": "a", "source": "x"}, "a"])", "[1]` has no non-empty string `name`"},
      {R"([{"source": 3}])", "[0]` has no non-empty string `name`"},
      {R"([{"name": "", "source": "x"}])", "[0]` has no non-empty string `name`"},
  };
  for (const auto& c : cases) {
    auto read = read_named_source_entries("templates", json::parse(c.list));
    ASSERT_FALSE(read.has_value()) << c.list;
    EXPECT_EQ(read.error(), std::string("`templates") + c.index_and_member +
                                "; each entry is {\"name\": <name>, \"source\": <text>}")
        << c.list;
  }
}

std::vector<std::string> sorted_by_keys(const std::vector<std::string>& names,
                                        const std::vector<std::string>& order) {
  auto keys = template_order_keys(names, order);
  std::vector<std::size_t> positions(names.size());
  std::iota(positions.begin(), positions.end(), 0);
  // The sort must be stable: names with equal keys then stay in the order they were found.
  std::stable_sort(positions.begin(), positions.end(),
                   [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::vector<std::string> sorted;
  for (auto position : positions) sorted.push_back(names[position]);
  return sorted;
}

TEST(TemplateOrderKeys, FirstStaysFirstThenListedThenTheRest) {
  const std::vector<std::string> found = {"entry", "a", "b", "c"};
  // `entry` gets 0 for its position, `c` and `a` get 1 plus their index in the order list, and the
  // unlisted `b` gets 4, behind them.
  EXPECT_THAT(template_order_keys(found, {"c", "a"}), testing::ElementsAre(0, 2, 4, 1));
  EXPECT_THAT(sorted_by_keys(found, {"c", "a"}), testing::ElementsAre("entry", "c", "a", "b"));
  EXPECT_THAT(sorted_by_keys(found, {}), testing::ElementsAre("entry", "a", "b", "c"));
  EXPECT_THAT(sorted_by_keys(found, {"a", "entry"}), testing::ElementsAre("entry", "a", "b", "c"));
  // `b` is listed at indexes 0 and 2 and keeps key 1, from its first mention.
  EXPECT_THAT(template_order_keys(found, {"b", "c", "b"}), testing::ElementsAre(0, 4, 1, 2));
}

}  // namespace
}  // namespace veltrax::api
