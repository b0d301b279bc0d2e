/*
 * Checks how template answers become typed values and how maps of answers are layered. The text
 * cases run a table through parse_answer_text and compare either the resulting JSON or the exact
 * refusal, while the value cases hand JSON straight to check_answer_value. The map cases fill
 * AnswerMaps by insertion, overlay one on another and compare whole answers. Refusal wording is
 * asserted word for word in both tables, so rewording a message means changing its row here.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json_write.hpp"
#include "veltrax-core/template/values.hpp"

namespace veltrax::core {
namespace {

using nlohmann::json;

TemplateVariable variable(VariableType type, std::optional<ItemType> items = std::nullopt) {
  TemplateVariable out;
  out.name = "v";
  out.type = type;
  out.items = items;
  return out;
}

// A set `value` means the text must be accepted; an empty one means `refusal` must equal the whole
// error.
struct TextCase {
  VariableType type;
  std::optional<ItemType> items;
  std::string text;
  // The value taken, or the refusal.
  std::optional<json> value;
  std::string refusal;
};

TEST(AnswerTextTest, TypesTheTextForTheVariable) {
  const auto object_list = json::parse(R"([{"a":1},{"b":2}])");
  const std::vector<TextCase> cases{
      {VariableType::integer, {}, "3", json(3), ""},
      {VariableType::integer, {}, "3.0", {}, "expected an integer, got the number 3.0"},
      {VariableType::integer, {}, "", {}, "expected an integer, got null"},
      {VariableType::integer, {}, "null", {}, "expected an integer, got null"},
      {VariableType::boolean, {}, "true", json(true), ""},
      {VariableType::boolean, {}, "yes", {}, "expected a boolean, got the string \"yes\""},
      {VariableType::list,
       ItemType::string,
       "[a, 2]",
       {},
       "entry 1 of the list is the number 2, and its items are strings"},
      {VariableType::list, ItemType::string, "a", {}, "expected a list, got the string \"a\""},
      {VariableType::list, ItemType::string, "[\"x\\ny\"]", json::array({"x\ny"}), ""},
      {VariableType::list, ItemType::object, "[{a: 1}, {b: 2}]", object_list, ""},
      {VariableType::list,
       ItemType::object,
       "[{a: 1}, b]",
       {},
       "entry 1 of the list is the string \"b\", and its items are objects"},
      {VariableType::object, {}, "[a]", {}, "expected an object, got a list"},
      {VariableType::object, {}, "{a: [1, 2]}", json::parse(R"({"a":[1,2]})"), ""},
      // Taken byte for byte: nothing trimmed, nothing parsed.
      {VariableType::string, {}, "  3  ", json("  3  "), ""},
      {VariableType::string,
       {},
       "a\nb",
       {},
       "a `string` is one line; declare the variable `text` for more"},
      {VariableType::string,
       {},
       "a\rb",
       {},
       "a `string` is one line; declare the variable `text` for more"},
      {VariableType::text, {}, "a\nb", json("a\nb"), ""},
      {VariableType::text, {}, "[a, b]", json("[a, b]"), ""},
  };
  for (const auto& c : cases) {
    const auto typed = parse_answer_text(variable(c.type, c.items), c.text);
    // This asks whether a value is expected at all, not what it holds, so a row expecting JSON
    // false would still take this branch.
    if (c.value) {
      // ASSERT rather than EXPECT, because the next line dereferences `typed`, which holds no
      // value after a refusal.
      ASSERT_TRUE(typed) << c.text << ": " << typed.error();
      // The written forms are compared because nlohmann's own == calls 3 and 3.0 equal.
      EXPECT_EQ(platform::to_compact(*typed), platform::to_compact(*c.value)) << c.text;
    } else {
      ASSERT_FALSE(typed) << c.text;
      EXPECT_EQ(typed.error(), c.refusal) << c.text;
    }
  }
}

TEST(AnswerTextTest, TextThatIsNotYamlIsRefusedAsSuch) {
  // The bracket is left open, so the text fails as YAML before its entries can be judged as
  // strings.
  const auto typed = parse_answer_text(variable(VariableType::list, ItemType::string), "[a, b");
  ASSERT_FALSE(typed);
  EXPECT_TRUE(typed.error().starts_with("it is not YAML: ")) << typed.error();
}

TEST(AnswerValueTest, TheGeneralRefusalNamesTheExpectedForm) {
  // Values are not converted here: the string "1" is refused as an integer, whereas
  // parse_answer_text turns the text `3` into the integer 3.
  const std::vector<std::tuple<VariableType, json, std::string>> cases{
      {VariableType::string, json(1), "expected a string, got the number 1"},
      {VariableType::text, json(nullptr), "expected a text, got null"},
      {VariableType::integer, json("1"), "expected an integer, got the string \"1\""},
      {VariableType::boolean, json::object(), "expected a boolean, got a mapping"},
      {VariableType::object, json(false), "expected an object, got the boolean false"},
  };
  for (const auto& [type, value, refusal] : cases) {
    const auto checked = check_answer_value(type, std::nullopt, value);
    ASSERT_FALSE(checked) << refusal;
    EXPECT_EQ(checked.error(), refusal);
  }
  // A list without an items type holds strings.
  EXPECT_TRUE(check_answer_value(VariableType::list, std::nullopt, json::array({"a"})));
  EXPECT_FALSE(check_answer_value(VariableType::list, std::nullopt, json::array({1})));
  EXPECT_TRUE(check_answer_value(VariableType::integer, std::nullopt, json(-5)));
}

TEST(AnswerMapTest, LaterEntriesReplaceAndAnUnsetEntryHidesTheOneBelow) {
  AnswerMap base;
  insert_answer(base, "a", Answer::of_value(json(1)));
  insert_answer(base, "b", Answer::of_value(json("x")));
  insert_answer_text(base, "a", "2");  // replaces the value
  EXPECT_EQ(base.at("a"), Answer::of_text("2"));

  AnswerMap over;
  // An unset answer is an entry of its own, not a missing key, which is what lets it cover the "x"
  // below it.
  insert_answer(over, "b", Answer::unset());
  insert_answer(over, "c", Answer::of_value(json(true)));
  // `a` comes from the base alone and `c` from the upper map alone; `b` is in both, and the upper,
  // unset entry wins.
  const AnswerMap laid = overlay_answers(base, over);
  EXPECT_EQ(laid, (AnswerMap{{"a", Answer::of_text("2")},
                             {"b", Answer::unset()},
                             {"c", Answer::of_value(json(true))}}));
  // The base is left as it was.
  EXPECT_EQ(base.at("b"), Answer::of_value(json("x")));
}

TEST(AnswerMapTest, ValuesCompareKeepingIntegersAndFloatsApart) {
  // nlohmann's == would call these two equal, so Answer has to compare more strictly than json
  // does.
  EXPECT_NE(Answer::of_value(json(1)), Answer::of_value(json(1.0)));
  // An unsigned and a signed 1 are stored as different number types in json, yet they are the same
  // integer and must match.
  EXPECT_EQ(Answer::of_value(json(1u)), Answer::of_value(json(1)));
  // The same character held as a JSON string and as answer text makes two different answers.
  EXPECT_NE(Answer::of_value(json("1")), Answer::of_text("1"));
}

}  // namespace
}  // namespace veltrax::core
