/*
 * Pins the digest functions and the canonical JSON writer to exact bytes. Answers are written as
 * one canonical JSON object and that text is hashed, so a change in key order, escaping or number
 * format changes the digests. The tests build up in that order: the hash and its parser, the
 * canonical text, the answers digest, and last the same digest after a trip through YAML and JSON
 * text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json_text.hpp"
#include "platform/json_write.hpp"
#include "platform/yaml.hpp"
#include "veltrax-core/template/digest.hpp"

namespace veltrax::core {
namespace {

using nlohmann::json;
using Answers = std::map<std::string, json>;

// Also the well-formed digest that the parser test bends into its malformed inputs.
constexpr std::string_view kEmptySha =
    "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Starts from a non-empty string to show that the writer appends to `out` and does not replace it.
// "prefix:" is seven characters, hence substr(7).
std::string canonical(const json& value) {
  std::string out = "prefix:";
  platform::write_canonical_json(value, out);
  return out.substr(7);
}

TEST(DigestTest, ADigestIsTheSha256OfTheBytesInLowerCaseHex) {
  EXPECT_EQ(sha256_digest(""), kEmptySha);
  EXPECT_EQ(sha256_digest("abc"),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(DigestTest, OnlySha256AndSixtyFourLowerCaseHexDigitsIsADigest) {
  EXPECT_EQ(parse_digest(kEmptySha), std::string(kEmptySha));
  const std::string hex(kEmptySha.substr(7));
  std::string upper = hex;
  upper[0] = 'E';
  // Each input breaks one rule: prefix case, digit case, 63 digits, 65 digits, a non-hex letter at
  // the right length, no prefix, and nothing at all.
  for (const std::string& text :
       {"SHA256:" + hex, "sha256:" + upper, "sha256:" + hex.substr(1), "sha256:" + hex + "0",
        "sha256:" + hex.substr(1) + "g", hex, std::string()}) {
    const auto parsed = parse_digest(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), "\"" + text +
                                  "\" is not a digest: `sha256:` and 64 lowercase hex "
                                  "digits");
  }
  // A quote inside the rejected text is escaped in the message.
  EXPECT_EQ(parse_digest("a\"b").error(),
            "\"a\\\"b\" is not a digest: `sha256:` and 64 lowercase hex digits");
}

TEST(CanonicalJsonTest, WritesEachValueInItsOneForm) {
  // The float 3.0 keeps its ".0", negative zero keeps its sign, and the largest uint64 is written
  // in full, which a detour through double would round.
  const std::vector<std::pair<json, std::string>> cases{
      {json::parse(R"({"b":1,"a":[true,null]})"), R"({"a":[true,null],"b":1})"},
      // A name that is a prefix of another sorts first; bytes beyond ASCII last.
      {json::parse(R"({"ab":1,"\u00e9":3,"a":2,"z":4})"),
       "{\"a\":2,\"ab\":1,\"z\":4,\"\xc3\xa9\":3}"},
      {json("line\nand\ttab"), R"("line\nand\ttab")"},
      {json(std::string("\x1f\x08\x0c\r\"\\")), R"("\u001f\b\f\r\"\\")"},
      {json("caf\xc3\xa9 /\x7f"), "\"caf\xc3\xa9 /\x7f\""},
      {json(3.0), "3.0"},
      {json(-0.0), "-0.0"},
      {json(0.1), "0.1"},
      {json(1e100), "1e100"},
      {json(-7), "-7"},
      {json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {json::parse(R"({"o":{"y":[{"b":false,"a":""}],"x":{}}})"),
       R"({"o":{"x":{},"y":[{"a":"","b":false}]}})"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(canonical(value), text);
}

TEST(AnswersDigestTest, IsTheDigestOfTheCanonicalObject) {
  // No answers hash as the two bytes "{}", not as empty input.
  EXPECT_EQ(answers_digest({}), sha256_digest("{}"));
  const Answers answers{{"b", json(1)}, {"a", json::array({true, nullptr})}};
  EXPECT_EQ(answers_digest(answers), sha256_digest(R"({"a":[true,null],"b":1})"));
  // The integer is written "3" and the float "3.0", so their digests differ although nlohmann
  // compares the two values as equal.
  EXPECT_NE(answers_digest({{"n", json(3)}}), answers_digest({{"n", json(3.0)}}));
}

// Stored answers live as YAML beside an item and travel as JSON text: read
// back, they must hash as they did when written.
TEST(AnswersDigestTest, SurvivesYamlAndJsonText) {
  // Chosen for what a text format could alter: float against integer, the extremes of the number
  // ranges, line endings, outer spaces, and strings such as "yes" or "3.0" that unquoted YAML
  // could read as another type.
  const std::vector<json> values{
      json(3.0),
      json(-0.0),
      json(0.1),
      json(1e100),
      json(5e-324),
      json(std::numeric_limits<std::int64_t>::min()),
      json(std::numeric_limits<std::uint64_t>::max()),
      json(0),
      json("two\nlines\r\nand a tab\t"),
      json("  padded  "),
      json("yes"),
      json("3.0"),
      json(""),
      json::parse(R"({"nested":[1,2.5,{"deep":[null,true,"x"]}],"empty":{},"none":[]})"),
      json::object({{"cl\xc3\xa9", "\xe2\x80\x94"}, {"\xe6\x97\xa5", json::array({-1.5})}}),
  };
  for (const json& value : values) {
    // Files each value under an ASCII and a non-ASCII name, so keys are tested along with values.
    const Answers answers{{"v", value}, {"\xc3\xa9t\xc3\xa9", value}};
    const std::string digest = answers_digest(answers);
    const json object(answers);

    const auto yaml = platform::emit_yaml(platform::yaml_from_json(object));
    ASSERT_TRUE(yaml) << yaml.error();
    const auto from_yaml = platform::parse_yaml_json(*yaml);
    // Two layers again: the parse must succeed and must yield a value before get<Answers>() runs.
    ASSERT_TRUE(from_yaml && *from_yaml) << *yaml;
    EXPECT_EQ(answers_digest((*from_yaml)->get<Answers>()), digest) << *yaml;

    const auto from_json = platform::parse_json(platform::to_compact(object));
    ASSERT_TRUE(from_json);
    EXPECT_EQ(answers_digest(from_json->get<Answers>()), digest) << platform::to_compact(object);
  }
}

}  // namespace
}  // namespace veltrax::core
