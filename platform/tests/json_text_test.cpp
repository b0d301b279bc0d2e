/*
 * Checks a JSON reader by its exact results: the error text with line and column, the limits on
 * nesting and on the number of values, and the trees it builds. `parse_json` hands back either a
 * tree or an error string, and the tables pin one or the other for each input. The counting tests
 * use a limit of 5, small enough to follow by hand.
 */
#include "platform/json_text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/json_write.hpp"

namespace veltrax::platform {
namespace {

TEST(JsonText, RefusesBadSyntaxAtItsPosition) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"\xEF\xBB\xBF[]", "expected value at line 1 column 1"},
      {"[1,2,]", "trailing comma at line 1 column 6"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul1", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"'a'", "expected value at line 1 column 1"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}\n\n  x", "trailing characters at line 3 column 3"},
  };
  for (const auto& [input, expected] : cases) {
    auto parsed = parse_json(input);
    ASSERT_FALSE(parsed.has_value()) << input;
    EXPECT_EQ(parsed.error(), expected) << input;
  }
}

TEST(JsonText, LimitsNesting) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_json(nested(127)).has_value());
  // The 128th bracket is refused as it opens, at column 128, before anything deeper is read.
  auto refused = parse_json(nested(128));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "recursion limit exceeded at line 1 column 128");
}

// Every value and member name counts, skipped or kept, so a text cheap to
// send cannot build a tree far dearer than its bytes.
TEST(JsonText, RefusesATextOfMoreValuesThanItsLimit) {
  const std::string refused =
      "an answer of more than 5 JSON values, the most this program builds from one answer";
  // A container counts along with what it holds: `[1,2,3,4]` is 5 values, `[1,2,3,4,5]` is 6. A
  // member counts twice, for its name and its value, so two members make 1 + 2 * 2 = 5 and a third
  // makes 7.
  const std::pair<std::string, bool> cases[] = {
      {"[1,2,3,4]", true},
      {"[1,2,3,4,5]", false},
      {"[{},[],null,true]", true},
      {"[{},{},{},{},{}]", false},
      {"{\"a\":1,\"b\":\"x\"}", true},
      {"{\"a\":1,\"b\":2,\"c\":3}", false},
      {"{\"a\":{\"b\":{}}}", true},
      {"{\"a\":{\"b\":{\"c\":1}}}", false},
  };
  for (const auto& [text, taken] : cases) {
    SCOPED_TRACE(text);
    const auto parsed = parse_json(text, 5);
    EXPECT_EQ(parsed.has_value(), taken);
    if (!parsed) {
      EXPECT_EQ(parsed.error(), refused);
    }
    // Passing under the default limit shows that a refusal above came from the count, not from the
    // syntax.
    EXPECT_TRUE(parse_json(text).has_value());
  }
  EXPECT_EQ(value_limit_failure(kMaxAnswerValues),
            "an answer of more than 1,000,000 JSON values, the most this program builds from one "
            "answer");
}

// Texts inside strings that will be read into trees of their own count
// together against one limit; a text that does not read is no concern here.
TEST(JsonText, CountsTheValuesOfEmbeddedTextsTogether) {
  // Returns what follows the first `|`, or nothing without one. The view points into the string
  // passed in and is good only while that string lives.
  const auto after_marker = [](std::string_view text) -> std::optional<std::string_view> {
    const auto at = text.find('|');
    if (at == std::string_view::npos) return std::nullopt;
    return text.substr(at + 1);
  };
  // `[1,2]` is 3 values and `[3]` is 2, which just fits; `[3,4]` in its place makes 6. The first
  // tree alone holds more than 5 values and still passes, so the outer tree is not counted.
  const std::pair<nlohmann::json, bool> cases[] = {
      {nlohmann::json{{"a", "x|[1,2]"}, {"b", {"y|[3]", "no marker [1,2,3,4,5,6]"}}}, true},
      {nlohmann::json{{"a", "x|[1,2]"}, {"b", {"y|[3,4]"}}}, false},
      {nlohmann::json::array({"x|{\"k\":[1]}", "y|["}), true},
      {nlohmann::json::array({"x|[1,2,3,4,5]", 7, nullptr}), false},
  };
  for (const auto& [tree, within] : cases) {
    EXPECT_EQ(embedded_values_within(tree, after_marker, 5), within) << tree.dump();
  }
}

TEST(JsonText, KeepsThreeClassesOfNumbers) {
  using Type = nlohmann::json::value_t;
  // Integers are unsigned up to 2^64 - 1 and, when negative, signed down to -2^63; one step past
  // either end gives a float, not an error. A fraction or exponent makes a float even of a whole
  // value, as in `5.0`.
  const std::pair<std::string, Type> cases[] = {
      {"0", Type::number_unsigned},
      {"18446744073709551615", Type::number_unsigned},
      {"18446744073709551616", Type::number_float},
      {"-1", Type::number_integer},
      {"-9223372036854775808", Type::number_integer},
      {"-9223372036854775809", Type::number_float},
      {"5.0", Type::number_float},
      {"1e3", Type::number_float},
  };
  for (const auto& [input, type] : cases) {
    auto parsed = parse_json(input);
    ASSERT_TRUE(parsed.has_value()) << input;
    EXPECT_EQ(parsed->type(), type) << input;
  }
  EXPECT_EQ(parse_json("-9223372036854775808")->get<std::int64_t>(), INT64_MIN);
}

TEST(JsonText, ReadsStringsAndObjects) {
  // The raw literal leaves the escapes for the parser. The surrogate pair joins into one
  // character, 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, and of the two members named `b` the
  // later is kept.
  auto parsed =
      parse_json(R"( {"b":1,"a":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00","b":[true,false,null]} )");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ((*parsed)["a"], "\"\\/\b\f\n\r\t\u00e9\U0001F600");
  EXPECT_EQ(to_compact(*parsed),
            "{\"a\":\"\\\"\\\\/\\b\\f\\n\\r\\t\u00e9\U0001F600\",\"b\":[true,false,null]}");
}

}  // namespace
}  // namespace veltrax::platform
