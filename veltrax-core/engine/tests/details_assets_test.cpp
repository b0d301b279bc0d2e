/*
 * Runs a table of cases through order_assets_by_reference, which puts the assets a text refers to
 * first and the rest after them by name. Each case gives plain file names, which become assets
 * through the shared helper, are ordered against the content, and are turned back into names for
 * the comparison.
 */
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "veltrax-core/engine/copy/assets.hpp"
#include "veltrax-core/engine/tests/details_fakes.hpp"

namespace veltrax::core {
namespace {

using testing::asset;

std::vector<std::string> names(const std::vector<api::Asset>& assets) {
  std::vector<std::string> out;
  for (const auto& a : assets) out.push_back(a.name.text());
  return out;
}

struct OrderCase {
  const char* what;
  std::vector<std::string> listed;
  // None means the item has no content at all, which must order like a text without references.
  std::optional<std::string_view> content;
  std::vector<std::string> expected;
};

TEST(DetailsAssets, OrdersByFirstReferenceThenByName) {
  // In the case with three references, c.png appears twice and its first place counts, so c.png
  // and a.png lead and the unreferenced b.png follows.
  const std::vector<OrderCase> cases = {
      {"only b referenced", {"a.png", "b.png"}, "see ![x](./b.png)", {"b.png", "a.png"}},
      {"no references", {"c.png", "a.png", "b.gif"}, "plain text", {"a.png", "b.gif", "c.png"}},
      {"no content", {"b.png", "a.png"}, std::nullopt, {"a.png", "b.png"}},
      {"first reference wins",
       {"a.png", "b.png", "c.png"},
       "![](./c.png) ![](./a.png) ![](./c.png)",
       {"c.png", "a.png", "b.png"}},
      {"prefix name first among unreferenced", {"ab.png", "a.png"}, "", {"a.png", "ab.png"}},
      {"byte order, not case-folded", {"a.png", "B.png"}, "", {"B.png", "a.png"}},
      {"reference to an asset not held", {"z.png"}, "![](./y.png) ![](./z.png)", {"z.png"}},
      {"reference inside code is none", {"b.png", "a.png"}, "`![](./b.png)`", {"a.png", "b.png"}},
      {"empty list", {}, "![](./a.png)", {}},
  };
  for (const auto& c : cases) {
    std::vector<api::Asset> listed;
    for (const auto& n : c.listed) listed.push_back(asset(n));
    EXPECT_EQ(names(order_assets_by_reference(listed, c.content)), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace veltrax::core
