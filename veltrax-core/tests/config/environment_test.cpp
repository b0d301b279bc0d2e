/*
 * Checks how environment variables become a layer of settings. A snapshot first separates usable
 * values from those that are not UTF-8; the layer then picks the names with the right prefix,
 * turns each name into a path and gives each text a type. The typing rules are tested on their own
 * first, then the snapshot, then the layer with its skipped names, its order and its refusals.
 */
#include "veltrax-core/config/environment.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrax::core::config {
namespace {

using nlohmann::json;

TEST(TypedValueTest, TypesTextLikeVariablesAndFlags) {
  struct Case {
    std::string text;
    json expected;
  };
  // Whole numbers become integers while they fit: 18446744073709551615 is the largest unsigned
  // 64-bit value, and one more turns into a floating-point number, as does one below the smallest
  // signed value. 1e999 exceeds the range of a double and stays text, as do the words inf and nan.
  // Booleans must be lower case, and spaces are not trimmed, so \" 2\" is text.
  const std::vector<Case> cases = {
      {"25", json(uint64_t{25})},
      {"25.0", json(25.0)},
      {"1e3", json(1000.0)},
      {"025", json(uint64_t{25})},
      {"+25", json(uint64_t{25})},
      {"-0", json(uint64_t{0})},
      {"-7", json(-7)},
      {".5", json(0.5)},
      {"5.", json(5.0)},
      {"-2.5E-1", json(-0.25)},
      {"9223372036854775807", json(uint64_t{9223372036854775807u})},
      {"9223372036854775808", json(uint64_t{9223372036854775808u})},
      {"+18446744073709551615", json(uint64_t{18446744073709551615u})},
      {"18446744073709551616", json(18446744073709551616.0)},
      {"-9223372036854775808", json(std::numeric_limits<int64_t>::min())},
      {"-9223372036854775809", json(-9223372036854775809.0)},
      {"1e999", json("1e999")},
      {"inf", json("inf")},
      {"nan", json("nan")},
      {"infinity", json("infinity")},
      {"true", json(true)},
      {"false", json(false)},
      {"True", json("True")},
      {"TRUE", json("TRUE")},
      {"yes", json("yes")},
      {"null", json("null")},
      {"", json("")},
      {"+", json("+")},
      {"-", json("-")},
      {" 2", json(" 2")},
      {"2 ", json("2 ")},
      {"1e", json("1e")},
      {"0x10", json("0x10")},
  };
  for (const auto& c : cases) {
    const auto value = typed_setting_value(c.text);
    EXPECT_EQ(value, c.expected) << c.text;
    // The json type treats 25 and 25.0 as equal, so comparing values alone would miss an integer
    // that came back as a floating-point number.
    EXPECT_EQ(value.type(), c.expected.type()) << c.text;
  }
}

TEST(TypedValueTest, CommaMakesAList) {
  EXPECT_EQ(setting_value_or_list("a,b"), json::parse(R"(["a","b"])"));
  // Each part is typed by itself and keeps its spaces, so 1 becomes a number while \" 2\" stays
  // text.
  EXPECT_EQ(setting_value_or_list("1, 2"), json::parse(R"([1," 2"])"));
  // A trailing comma adds an empty string as the last item. Without any comma the value stays a
  // scalar, even when it is empty.
  EXPECT_EQ(setting_value_or_list("a,"), json::parse(R"(["a",""])"));
  EXPECT_EQ(setting_value_or_list(","), json::parse(R"(["",""])"));
  EXPECT_EQ(setting_value_or_list(""), json(""));
  EXPECT_EQ(setting_value_or_list("work"), json("work"));
}

// Mimics the process environment: an array of NAME=value pointers closed by a null pointer, which
// marks the end. The pointers borrow from entries, which lives until the call returns.
EnvironmentSnapshot snapshot(std::vector<std::string> entries) {
  std::vector<const char*> pointers;
  for (const auto& e : entries) pointers.push_back(e.c_str());
  pointers.push_back(nullptr);
  return environment_snapshot_from(pointers.data());
}

TEST(SnapshotTest, SortsOutNamesAndValuesThatAreNotUtf8) {
  // The last entry for a name decides: B ends as 3, and D loses its earlier 4 and moves to the
  // names with unusable values. The entry whose name is itself not UTF-8 appears in neither
  // collection.
  const auto s = snapshot({"B=2", "A=1", "C=\xff", "\xfe=x", "B=3", "EMPTY=", "D=4", "D=\xff"});
  EXPECT_EQ(s.values, (std::map<std::string, std::string, std::less<>>{
                          {"A", "1"}, {"B", "3"}, {"EMPTY", ""}}));
  EXPECT_EQ(s.non_unicode, (std::set<std::string, std::less<>>{"C", "D"}));
  // An empty variable is present for get but counts as absent for get_non_empty; callers choose
  // which meaning they need.
  EXPECT_EQ(s.get("EMPTY"), std::optional<std::string_view>(""));
  EXPECT_EQ(s.get_non_empty("EMPTY"), std::nullopt);
}

TEST(SnapshotTest, CopiesAndAssignmentsKeepEveryValue) {
  const auto original =
      snapshot({"TOKEN=a-long-credential-value-beyond-small-strings", "A=1", "N=\xff"});
  EnvironmentSnapshot copy(original);
  EXPECT_EQ(copy, original);
  // The target starts with a value of its own, so the comparison also shows that assignment
  // replaces old content and does not add to it.
  EnvironmentSnapshot assigned = snapshot({"OLD=x"});
  assigned = copy;
  EXPECT_EQ(assigned, original);
  assigned = assigned;  // NOLINT: self-assignment keeps the values
  EXPECT_EQ(assigned, original);
  EnvironmentSnapshot moved = snapshot({"OLD=y"});
  moved = std::move(copy);
  EXPECT_EQ(moved, original);
  const EnvironmentSnapshot constructed(std::move(moved));
  EXPECT_EQ(constructed, original);
  EXPECT_EQ(constructed.get("TOKEN"), "a-long-credential-value-beyond-small-strings");
}

std::vector<std::string> layer_listing(const Layer& layer) {
  std::vector<std::string> out;
  for (const auto& s : layer)
    out.push_back(s.key.text() + "=" + s.value.dump() + " " + s.origin.text());
  return out;
}

// Two underscores separate segments and a single one stays inside a name. In an upper-case source
// name it turns into a hyphen, so MY_WORK gives my-work, whereas STATUS_MAPPING, a setting name,
// keeps it and lower-case my_work is left alone. In SOURCES___A the first two underscores split,
// leaving _A, which becomes -a. BINDIR shows that the reserved name VELTRAX_BIN is matched whole,
// not as a prefix.
TEST(EnvironmentLayerTest, NamesBecomePaths) {
  struct Case {
    std::string entry;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"VELTRAX_PAGE_SIZE=25", "page_size=25 environment VELTRAX_PAGE_SIZE"},
      {"VELTRAX_SOURCES__MY_WORK__PLUGIN=local-md",
       "sources.my-work.plugin=\"local-md\" environment VELTRAX_SOURCES__MY_WORK__PLUGIN"},
      {"VELTRAX_SOURCES__MY_WORK__CONFIG__STATUS_MAPPING=x",
       "sources.my-work.config.status_mapping=\"x\" environment "
       "VELTRAX_SOURCES__MY_WORK__CONFIG__STATUS_MAPPING"},
      {"VELTRAX_sources__my_work__plugin=x",
       "sources.my_work.plugin=\"x\" environment VELTRAX_sources__my_work__plugin"},
      {"VELTRAX_SOURCES___A__PLUGIN=x",
       "sources.-a.plugin=\"x\" environment VELTRAX_SOURCES___A__PLUGIN"},
      {"VELTRAX_DEFAULT_SOURCES=work,home",
       "default_sources=[\"work\",\"home\"] environment VELTRAX_DEFAULT_SOURCES"},
      {"VELTRAX_BINDIR=/b", "bindir=\"/b\" environment VELTRAX_BINDIR"},
  };
  for (const auto& c : cases) {
    const auto layer = environment_layer(snapshot({c.entry}));
    ASSERT_TRUE(layer) << c.entry;
    EXPECT_EQ(layer_listing(*layer), std::vector<std::string>{c.expected});
  }
}

// Unreadable values under reserved or foreign names must not cause a refusal, as they would under
// a setting's name. The prefix counts only at the start, so XVELTRAX_A is foreign.
TEST(EnvironmentLayerTest, SkipsReservedAndForeignNames) {
  const auto layer = environment_layer(
      snapshot({"VELTRAX_BIN=\xff", "VELTRAX_SECRETS_FILE=\xff", "VELTRAX_LIVE_TOKEN=\xff",
                "VELTRAX_LIVE_X=x", "VELTRAX_BIN=/x", "HOME=/h", "XVELTRAX_A=1", "OTHER=\xff"}));
  ASSERT_TRUE(layer);
  EXPECT_TRUE(layer->empty());
}

// Names are listed in byte order, where upper case precedes lower case: VELTRAX_page_size comes
// after VELTRAX_PAGE_SIZE, so 2 wins. Likewise CONFIG comes before CONFIG__ROOT, so the deeper
// setting is merged later and drops the text c set on its parent.
TEST(EnvironmentLayerTest, ListsInNameOrderSoLaterNamesWin) {
  const auto layer = environment_layer(
      snapshot({"VELTRAX_page_size=2", "VELTRAX_PAGE_SIZE=1",
                "VELTRAX_SOURCES__WORK__CONFIG__ROOT=/r", "VELTRAX_SOURCES__WORK__CONFIG=c"}));
  ASSERT_TRUE(layer);
  const std::vector<Layer> layers = {*layer};
  const auto merged = merge_layers(layers);
  std::vector<std::string> listing;
  for (const auto& [key, s] : merged) listing.push_back(key.text() + "=" + s.value.dump());
  EXPECT_EQ(listing, (std::vector<std::string>{"page_size=2", "sources.work.config.root=\"/r\""}));
}

TEST(EnvironmentLayerTest, Refusals) {
  const std::string not_a_path =
      ": that is not a setting path; a path is one or more dot-separated names, none of them "
      "empty\nnext: write it as a dotted path, for example `page_size` or "
      "`sources.work.config.root`.";
  struct Case {
    std::vector<std::string> entries;
    std::string expected;
  };
  // What follows the prefix is split at double underscores, and no segment may be empty: A__ ends
  // with an empty one, A____B has one in the middle and __A starts with one. The message names the
  // full variable, so the user can find it.
  const std::vector<Case> cases = {
      {{"VELTRAX_="}, "VELTRAX_" + not_a_path},
      {{"VELTRAX_A__=1"}, "VELTRAX_A__" + not_a_path},
      {{"VELTRAX_A____B=1"}, "VELTRAX_A____B" + not_a_path},
      {{"VELTRAX___A=1"}, "VELTRAX___A" + not_a_path},
      // Values that are not Unicode are refused before any name is looked at.
      {{"VELTRAX_=1", "VELTRAX_Z=\xff"},
       "VELTRAX_Z: this variable's value is not valid Unicode, so it cannot be read as a "
       "setting\nnext: export it again with a value this shell and this process agree on, or "
       "unset it and set the setting in a configuration document instead."},
  };
  for (const auto& c : cases) {
    const auto layer = environment_layer(snapshot(c.entries));
    ASSERT_FALSE(layer) << c.expected;
    EXPECT_EQ(layer.error().text(), c.expected);
  }
}

}  // namespace
}  // namespace veltrax::core::config
