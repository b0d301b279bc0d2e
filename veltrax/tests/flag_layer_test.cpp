/*
 * Checks how parsed command-line overrides turn into a configuration layer, an ordered list of
 * entries that each hold a key path, a JSON value and the flag it came from. The shared helper
 * builds the layer and compares it position by position, so the tests pin order as well as
 * content. The last test covers the other outcome, where one malformed assignment yields an error
 * and no layer at all.
 */
#include "veltrax/cli/flag_layer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace veltrax::cli {
namespace {

using core::config::Origin;
using nlohmann::json;

struct Expected {
  std::string path;
  json value;
  std::string flag;
};

void expect_layer(const Overrides& o, const std::vector<Expected>& want) {
  auto layer = flag_layer(o);
  // An ASSERT in a helper leaves only the helper, which is enough here: it stops before an empty
  // layer is dereferenced, and the size check after it keeps the loop in range.
  ASSERT_TRUE(layer.has_value()) << layer.error();
  ASSERT_EQ(layer->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*layer)[i].key.text(), want[i].path);
    EXPECT_EQ((*layer)[i].value, want[i].value) << want[i].path;
    EXPECT_EQ((*layer)[i].origin, Origin::flag(want[i].flag));
  }
}

TEST(FlagLayer, NamedOverridesComeFirstInTheirOrder) {
  expect_layer({}, {});
  Overrides o;
  // Assigned first but expected last: --set entries follow the named flags, so page_size appears
  // twice, as 5 and then 7.
  o.set = {"page_size=7"};
  o.page_size = 5;
  o.default_sources = std::vector<std::string>{"1", "b"};
  o.output = OutputFormat::Json;
  o.no_interactive = true;
  expect_layer(o, {{"page_size", 5, "--page-size"},
                   {"default_sources", json::array({"1", "b"}), "--default-sources"},
                   {"output", "json", "--output"},
                   {"interactive", false, "--no-interactive"},
                   {"page_size", 7, "--set page_size"}});
  Overrides j;
  j.json = true;
  j.interactive = true;
  expect_layer(j, {{"output", "json", "--json"}, {"interactive", true, "--interactive"}});
}

TEST(FlagLayer, SetValuesAreTyped) {
  Overrides o;
  // Only lowercase true becomes a boolean. A comma makes a list whose pieces are typed one by one,
  // and the split is at the first equals sign, so a.b=c=d keeps c=d as its value.
  o.set = {"page_size=10", "interactive=true", "interactive=True",   "x=1.5",
           "x=-3",         "x=1, 2",           "x= a ,\tb\u00a0, ,", "x= a b ",
           "x=",           "a.b=c=d",          "default_sources=a,b"};
  expect_layer(o, {{"page_size", 10, "--set page_size"},
                   {"interactive", true, "--set interactive"},
                   {"interactive", "True", "--set interactive"},
                   {"x", 1.5, "--set x"},
                   {"x", -3, "--set x"},
                   // List pieces lose the white space around them; a lone value keeps it.
                   {"x", json::array({1, 2}), "--set x"},
                   {"x", json::array({"a", "b", "", ""}), "--set x"},
                   {"x", " a b ", "--set x"},
                   {"x", "", "--set x"},
                   {"a.b", "c=d", "--set a.b"},
                   {"default_sources", json::array({"a", "b"}), "--set default_sources"}});
}

TEST(FlagLayer, MalformedSetFailsTheWholeLayer) {
  const std::string path_next =
      ": that is not a setting path; a path is one or more dot-separated names, none of them "
      "empty\nnext: write it as a dotted path, for example `page_size` or "
      "`sources.work.config.root`.";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"page_size",
       "--set page_size: that is not an assignment\nnext: write it as --set PATH=VALUE, for "
       "example "
       "--set page_size=10."},
      {"=5", "--set " + path_next},
      {"a..b=1", "--set a..b" + path_next},
      {".a=1", "--set .a" + path_next},
  };
  for (const auto& [text, message] : cases) {
    Overrides o;
    // The bad text sits between two well-formed assignments, so the error must name it alone.
    o.set = {"good=1", text, "never=looked.at"};
    auto layer = flag_layer(o);
    ASSERT_FALSE(layer.has_value()) << text;
    EXPECT_EQ(layer.error(), message);
  }
}

}  // namespace
}  // namespace veltrax::cli
