// The held comment of an in-memory source's configuration.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/json_value.hpp"
#include "veltrax-plugin-api/held_comment.hpp"

namespace veltrax::api {
namespace {

using nlohmann::json;

// Returns the refusal text. An unexpected success is recorded here and yields an empty string, so
// the caller's comparison with a message fails as well.
std::string refusal_of_held(const char* text) {
  auto read = read_value<HeldComment>(json::parse(text));
  EXPECT_FALSE(read.has_value()) << text;
  return read ? std::string() : read.error().message;
}

TEST(HeldCommentRead, ObjectAndArrayFormsReadAlike) {
  auto object = read_value<HeldComment>(
      json::parse(R"({"task": "T-1", "comment": {"id": "c1", "body": "hi"}})"));
  // Fatal, since the value is dereferenced below and later serves as the reference for the array
  // form.
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(object->task, "T-1");
  EXPECT_EQ(object->comment.id, "c1");
  EXPECT_EQ(object->comment.body, "hi");
  auto array = read_value<HeldComment>(json::parse(R"(["T-1", {"id": "c1", "body": "hi"}])"));
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(*array, *object);
  // What is written reads back the same.
  auto again = read_value<HeldComment>(platform::to_value(*object));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *object);
}

// Unlike the task query, this record refuses a member it does not know. If both members are
// missing, task is named, so absence is reported in declared order, whereas faults inside present
// members follow the sorted keys of the parsed object.
TEST(HeldCommentRead, RefusesWithItsOwnTexts) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The unknown note sorts after comment, so a sound comment is read before the refusal. A surplus
  // array element is refused too, with a message of its own.
  const Case cases[] = {
      {R"({"task": "T-1", "comment": {"id": "c1", "body": "hi"}, "note": 1})",
       "unknown field `note`, expected `task` or `comment`"},
      {R"({})", "missing field `task`"},
      {R"({"task": "T-1"})", "missing field `comment`"},
      // `comment` sorts first, so its fault is the one reported.
      {R"({"task": 5, "comment": {"body": "hi"}})", "missing field `id`"},
      {R"({"task": 5, "comment": {"id": "c", "body": "hi"}})",
       "invalid type: integer `5`, expected a string"},
      {R"(["T-1"])", "invalid length 1, expected struct HeldComment with 2 elements"},
      {R"([])", "invalid length 0, expected struct HeldComment with 2 elements"},
      {R"(["T-1", {"id": "c", "body": "b"}, 3])",
       "invalid length 3, expected fewer elements in array"},
      {R"("T-1")", "invalid type: string \"T-1\", expected struct HeldComment"},
  };
  // Streams the input on failure, which tells the cases apart in the output.
  for (const auto& c : cases) EXPECT_EQ(refusal_of_held(c.text), c.message) << c.text;
}

}  // namespace
}  // namespace veltrax::api
