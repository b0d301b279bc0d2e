/*
 * Pins how dependency endpoints and checked id strings pass between JSON and their C++ types. Each
 * endpoint case goes through both the reader for parsed values and the reader for raw text, so the
 * two have to agree on values and refusals. Writing is checked by reading the result back, and the
 * typed reads show that a string's own check supplies the refusal text.
 */
#include "veltrax-plugin-api/id_json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/json_text.hpp"

namespace veltrax::api {
namespace {

using nlohmann::json;

// value() throws on text that is not JSON, so a mistyped case stops the test instead of passing as
// a refusal. Malformed text therefore goes to read_text alone.
json parse(std::string_view text) {
  return platform::parse_json(text).value();
}

constexpr std::string_view kNoMatch = "data did not match any variant of untagged enum Wire";

// A bare string carries no kind and reads as a local task. In the object form the id is split, so
// "work:T-7" gives source work and id T-7. Member order is free, {"project": null} means the same
// as "project", and the extra member `note` is ignored.
TEST(EndpointJsonTest, ReadsBothShapes) {
  const struct {
    std::string_view text;
    DependencyEndpoint endpoint;
  } cases[] = {
      {R"("T-7")", DependencyEndpoint::local("T-7", ItemKind::task)},
      // A bare string is never split at a colon.
      {R"("work:T-7")", DependencyEndpoint::local("work:T-7", ItemKind::task)},
      {R"({"id": "work:T-7", "kind": "task"})",
       DependencyEndpoint::qualified(SourceName::create("work").value(), "T-7", ItemKind::task)},
      {R"({"kind": "project", "id": "P-2"})", DependencyEndpoint::local("P-2", ItemKind::project)},
      {R"({"id": "P-2", "kind": {"project": null}})",
       DependencyEndpoint::local("P-2", ItemKind::project)},
      {R"({"id": "P-2", "kind": "project", "note": {"x": [1]}})",
       DependencyEndpoint::local("P-2", ItemKind::project)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_dependency_endpoint(parse(c.text)), c.endpoint) << c.text;
    EXPECT_EQ(read_text<DependencyEndpoint>(c.text), c.endpoint) << c.text;
  }
}

// Once the shape fits, the id's own check speaks: "Work:1" is refused for its source part Work. A
// missing member, an unknown kind or a wrong type ends in the one no-match text.
TEST(EndpointJsonTest, RefusesWithItsFourTexts) {
  const struct {
    std::string_view text;
    std::string refusal;
  } cases[] = {
      {R"("")", "a dependency endpoint id cannot be empty"},
      {R"({"id": "", "kind": "task"})", "a dependency endpoint id cannot be empty"},
      {R"({"id": "work:", "kind": "task"})",
       "a qualified dependency endpoint must name a native id"},
      {R"({"id": "Work:1", "kind": "task"})",
       "configuration for this source is invalid: source name \"Work\" is not usable; names must "
       "match ^[a-z0-9][a-z0-9-]*$ (lower-case letters, digits and hyphens, starting with a "
       "letter or digit)"},
      {R"({"id": "P-2"})", std::string(kNoMatch)},
      {R"({"kind": "task"})", std::string(kNoMatch)},
      {R"({"id": "P-2", "kind": "epic"})", std::string(kNoMatch)},
      {R"({"id": 7, "kind": "task"})", std::string(kNoMatch)},
      {R"({"id": "P-2", "kind": {"project": 1}})", std::string(kNoMatch)},
      {R"({"id": "P-2", "kind": {}})", std::string(kNoMatch)},
      {"{}", std::string(kNoMatch)},
      {R"(["task", "P-2"])", std::string(kNoMatch)},
      {"7", std::string(kNoMatch)},
      {"null", std::string(kNoMatch)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_dependency_endpoint(parse(c.text)).error(), c.refusal) << c.text;
    // The text reader may add to the refusal, so just its start is compared.
    EXPECT_TRUE(read_text<DependencyEndpoint>(c.text).error().message.starts_with(c.refusal))
        << c.text;
  }
  // Only text can repeat a member; a repeat is no match either.
  EXPECT_TRUE(read_text<DependencyEndpoint>(R"({"id": "a", "id": "b", "kind": "task"})")
                  .error()
                  .message.starts_with(kNoMatch));
  // The whole value is taken before its shape is judged: bad text is a
  // syntax refusal, not a mismatch.
  const std::pair<std::string_view, std::string_view> malformed[] = {
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
  };
  // These are compared whole, position included: "[1," ends after column 3, while in "[1,]" the
  // stray bracket is column 4. An array would be a mismatch anyway, yet the syntax error wins.
  for (const auto& [text, refusal] : malformed) {
    EXPECT_EQ(read_text<DependencyEndpoint>(text).error().message, refusal) << text;
  }
}

TEST(EndpointJsonTest, WritesTheObjectFormAndReadsItBack) {
  const auto local = DependencyEndpoint::local("A", ItemKind::task);
  EXPECT_EQ(platform::to_compact(local), R"({"id":"A","kind":"task"})");
  EXPECT_EQ(read_dependency_endpoint(write_dependency_endpoint_value(local)), local);
  // The first colon makes x the source and y:z the native id. They are written as one joined id,
  // which the reader splits at the same place.
  const auto project = parse_dependency_endpoint("x:y:z", ItemKind::project).value();
  EXPECT_EQ(write_dependency_endpoint_value(project).dump(), R"({"id":"x:y:z","kind":"project"})");
  EXPECT_EQ(read_dependency_endpoint(write_dependency_endpoint_value(project)), project);
}

TEST(IdJsonTest, CheckedStringsFailWithTheirChecksText) {
  EXPECT_EQ(read_value<SourceName>(parse(R"("work")"))->str(), "work");
  EXPECT_EQ(read_value<SourceName>(parse(R"("Work")")).error().message,
            "configuration for this source is invalid: source name \"Work\" is not usable; names "
            "must match ^[a-z0-9][a-z0-9-]*$ (lower-case letters, digits and hyphens, starting "
            "with a letter or digit)");
  EXPECT_EQ(read_value<TaskRef>(parse(R"("")")).error().message, "an empty string names no task");
  // The JSON type is judged before the text, so a number gets the type message and not the one for
  // task names.
  EXPECT_EQ(read_value<TaskRef>(parse("5")).error().message,
            "invalid type: integer `5`, expected a string");
  EXPECT_EQ(read_value<Repository>(parse(R"("host/acme")")).error().message,
            "\"host/acme\" is not a normalized repository origin; use host/owner/name without a "
            "scheme or .git suffix");
  // A list is read element by element, and each reference keeps its spelling, qualified or bare,
  // when written again.
  const auto refs = read_value<std::vector<TaskRef>>(parse(R"(["T-1", "work:T-2"])"));
  ASSERT_TRUE(refs);
  EXPECT_FALSE((*refs)[0].is_qualified());
  EXPECT_TRUE((*refs)[1].is_qualified());
  EXPECT_EQ(platform::to_compact(*refs), R"(["T-1","work:T-2"])");
}

}  // namespace
}  // namespace veltrax::api
