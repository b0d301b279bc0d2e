/*
 * Pins how a Linear answer's text becomes an envelope of optional data plus a list of errors, and
 * how an error's extensions become a code and a wait. Text goes through `read_envelope`, while
 * `read_gql_extensions` takes JSON already parsed. Both return either a value or an error text, so
 * the tests check which one they hold before reading it.
 */
#include "veltrax-linear/envelope.hpp"

#include <gtest/gtest.h>

namespace veltrax::linear {
namespace {

using nlohmann::json;

// The depth counts the object and the arrays but not the number inside: 3 gives `{"data":[[1]]}`,
// one object and two arrays.
std::string nested_envelope(int depth) {
  // The answer's own object is the first level.
  std::string text = R"({"data":)";
  for (int i = 1; i < depth; ++i) text += "[";
  text += "1";
  for (int i = 1; i < depth; ++i) text += "]";
  return text + "}";
}

TEST(LinearEnvelope, ReadsAnswers) {
  auto only_data = read_envelope(R"({"data":{"a":1},"extensions":{"x":1}})");
  ASSERT_TRUE(only_data.has_value()) << only_data.error();
  EXPECT_EQ(only_data->data, (json{{"a", 1}}));
  EXPECT_TRUE(only_data->errors.empty());

  // Keys such as `locations` are skipped, and a null `data` or `extensions` reads as absent.
  auto with_error = read_envelope(
      R"({"data":null,"errors":[{"message":"m","locations":[],"extensions":null},{"message":"n"}]})");
  ASSERT_TRUE(with_error.has_value()) << with_error.error();
  EXPECT_EQ(with_error->data, std::nullopt);
  ASSERT_EQ(with_error->errors.size(), 2u);
  EXPECT_EQ(with_error->errors[0].message, "m");
  EXPECT_EQ(with_error->errors[0].extensions, std::nullopt);

  // A list stands for the object with its fields in order, so the first element is the data.
  auto array_form = read_envelope(R"([{"x":1}])");
  ASSERT_TRUE(array_form.has_value()) << array_form.error();
  EXPECT_EQ(array_form->data, (json{{"x", 1}}));
  // 127 levels is the deepest answer accepted; the refusals below use 128.
  EXPECT_TRUE(read_envelope(nested_envelope(127)).has_value());
}

TEST(LinearEnvelope, RefusesBrokenAnswers) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"errors":null})", "invalid type: null, expected a sequence"},
      {R"({"errors":[null]})", "invalid type: null, expected struct GqlError"},
      {R"({"errors":[{"message":"a"},{"extensions":{}}]})", "missing field `message`"},
      {R"({"data":1,"data":2})", "duplicate field `data`"},
      {R"({"errors":[["only message"]]})",
       "invalid length 1, expected struct GqlError with 2 elements"},
      {R"({"data":1} x)", "trailing characters"},
      {R"({"data":)", ""},
      {nested_envelope(128), "recursion limit exceeded"},
  };
  for (const auto& [text, fault] : cases) {
    const auto envelope = read_envelope(text);
    ASSERT_FALSE(envelope.has_value()) << text;
    // A substring is enough here. The cut-off text has an empty fault, which is found in any
    // error, so that row checks only the refusal.
    EXPECT_NE(envelope.error().find(fault), std::string::npos) << text << ": " << envelope.error();
  }
}

TEST(LinearEnvelope, ReadsExtensions) {
  const auto limited = read_gql_extensions(json{{"code", "RATE_LIMITED"}, {"retryAfter", 30}});
  ASSERT_TRUE(limited.has_value()) << limited.error();
  EXPECT_EQ(limited->code, GqlErrorCode::rate_limited);
  EXPECT_EQ(limited->retry_after, 30u);
  // Codes are matched by exact case, and an unfamiliar one reads as `other` instead of failing.
  EXPECT_EQ(read_gql_extensions(json{{"code", "ratelimited"}})->code, GqlErrorCode::other);
  // The code may also be an object keyed by its name, here `{"RATELIMITED":null}`.
  EXPECT_EQ(read_gql_extensions(json{{"code", {{"RATELIMITED", nullptr}}}})->code,
            GqlErrorCode::rate_limited);
  const auto further =
      read_gql_extensions(json{{"code", "RATELIMITED"}, {"userPresentableMessage", "x"}});
  ASSERT_TRUE(further.has_value());
  EXPECT_EQ(further->retry_after, std::nullopt);

  const std::pair<json, std::string> refused[] = {
      {json{{"code", 429}}, "invalid type: integer `429`, expected string or map"},
      {json{{"retryAfter", 3}}, "missing field `code`"},
      {json{{"code", "RATELIMITED"}, {"retryAfter", -1}}, ""},
      {json{{"code", "RATELIMITED"}, {"retryAfter", 2.5}}, ""},
      {json(3), "invalid type: integer `3`, expected struct GqlExtensions"},
  };
  for (const auto& [value, message] : refused) {
    const auto read = read_gql_extensions(value);
    ASSERT_FALSE(read.has_value()) << value.dump();
    // Messages are compared whole, so an empty one must skip the comparison; the negative and
    // fractional waits only have to be refused.
    if (!message.empty()) {
      EXPECT_EQ(read.error(), message);
    }
  }
}

}  // namespace
}  // namespace veltrax::linear
