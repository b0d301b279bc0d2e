/*
 * Checks how values turn into JSON text and how trees are compared. The writers are held to exact
 * strings, and finite doubles are also read back through `parse_json`. That reader builds the
 * trees for the layout and comparison tests too, so a fault in it can show here.
 */
#include "platform/json_write.hpp"
#include "platform/json_value.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "platform/json_text.hpp"

namespace veltrax::platform {
namespace {

TEST(JsonWrite, WritesDoublesShortestWithAFraction) {
  // Whole doubles get `.0` so that they read back as floats; 1e15 is still written out, while 1e16
  // takes an exponent.
  const std::pair<double, std::string> cases[] = {
      {1.0, "1.0"},
      {0.25, "0.25"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e100, "1e100"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e300, "1.5e300"},
      {0.0001, "0.0001"},
      {1e-5, "0.00001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456.789, "123456.789"},
      {5e-324, "5e-324"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(format_double(value), text);
    EXPECT_EQ(parse_json(text)->get<double>(), value) << text;
  }
  // JSON cannot spell NaN or infinity, so both become null.
  EXPECT_EQ(to_compact(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(to_compact(-std::numeric_limits<double>::infinity()), "null");
}

TEST(JsonWrite, WritesIntegersAndStrings) {
  EXPECT_EQ(to_compact(std::uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(to_compact(std::int64_t{INT64_MIN}), "-9223372036854775808");
  EXPECT_EQ(to_compact(std::string("\t/\x01\xC3\xA9")), "\"\\t/\\u0001\xC3\xA9\"");
  EXPECT_EQ(to_compact(std::string("\"\\\b\f\n\r\x1f\x7f")), R"("\"\\\b\f\n\r\u001f)"
                                                             "\x7f\"");
}

TEST(JsonWrite, LaysOutIndentedText) {
  const auto tree = *parse_json(R"({"b":[],"a":{},"c":[1,{"x":null}]})");
  EXPECT_EQ(to_indented(tree),
            "{\n  \"a\": {},\n  \"b\": [],\n  \"c\": [\n    1,\n    {\n"
            "      \"x\": null\n    }\n  ]\n}");
  EXPECT_EQ(to_compact(*parse_json(R"({"b":1,"a":2})")), R"({"a":2,"b":1})");
}

TEST(JsonWrite, TreesKeepIntegersApartFromFloats) {
  EXPECT_FALSE(json_equal(*parse_json("1"), *parse_json("1.0")));
  // The parser makes 1 unsigned and nlohmann makes an int signed; the two still count as equal,
  // unlike an integer and a float.
  EXPECT_TRUE(json_equal(*parse_json("1"), nlohmann::json(1)));
  EXPECT_TRUE(json_equal(to_value(1), *parse_json("1")));
  EXPECT_EQ(to_value(1).type(), nlohmann::json::value_t::number_unsigned);
  EXPECT_TRUE(json_equal(*parse_json("[-1,{\"a\":2.5}]"), *parse_json("[-1,{\"a\":2.5}]")));
  EXPECT_FALSE(json_equal(*parse_json("[-1]"), *parse_json("[1]")));
  EXPECT_FALSE(json_equal(*parse_json(R"({"a":1})"), *parse_json(R"({"a":1.0})")));
}

TEST(JsonWrite, OrdersTreesByTheirText) {
  // Order goes by the written bytes, not the value: `10` comes before `9`, and `[1,2,3]` before
  // `[1,2]` because `,` sorts before `]`.
  const std::pair<std::string, std::string> ordered[] = {
      {"10", "9"}, {"1", "12"}, {"\"z\"", "0"}, {"[1,2,3]", "[1,2]"}, {R"({"a":1})", R"({"b":0})"},
  };
  for (const auto& [first, second] : ordered) {
    EXPECT_TRUE(json_text_less(*parse_json(first), *parse_json(second))) << first;
    EXPECT_FALSE(json_text_less(*parse_json(second), *parse_json(first))) << first;
  }
  EXPECT_FALSE(json_text_less(*parse_json("1"), *parse_json("1")));
  // Bytes compare as unsigned: 0xC3 taken as a signed char would be negative and sort before `a`.
  EXPECT_TRUE(json_text_less(*parse_json("\"a\""), *parse_json("\"\xC3\xA9\"")));
}

}  // namespace
}  // namespace veltrax::platform
