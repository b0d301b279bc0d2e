/*
 * Checks the JSON forms, refusal messages and schemas of the capability, health, metering and
 * request outcome records. Most cases parse a text, pass it to read_value through one of two
 * helpers, and compare the record or the message. The last test compiles the schemas and runs them
 * over written records and hand-made objects, so that a change to a reader or writer without its
 * schema shows up.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/json_schema/builder.hpp"
#include "platform/json_schema/validator.hpp"
#include "platform/json_value.hpp"
#include "veltrax-plugin-api/cache.hpp"
#include "veltrax-plugin-api/capability.hpp"
#include "veltrax-plugin-api/health.hpp"
#include "veltrax-plugin-api/metering.hpp"

namespace veltrax::api {
namespace {

using nlohmann::json;

// Returns the message, or "(read)" when the text was unexpectedly accepted, so a comparison fails
// with a readable value instead of asking a good result for its error.
template <typename T>
std::string refusal(std::string_view text) {
  const auto read = read_value<T>(json::parse(text));
  return read ? std::string("(read)") : read.error().message;
}

// Uses EXPECT because ASSERT can only be used in a function returning void. After a failure it
// goes on with T{}, so T must be default constructible.
template <typename T>
T read_ok(std::string_view text) {
  auto read = read_value<T>(json::parse(text));
  EXPECT_TRUE(read) << text << ": " << (read ? "" : read.error().message);
  return read ? std::move(*read) : T{};
}

// Holds the nine members that have no default. One dependency is written as an object holding
// null, so the tests that read it cover that form as well.
constexpr const char* kRequiredOnly = R"({"projects": "native", "orphan_tasks": "native",
    "filter_by_label": "unsupported", "filter_by_status": "native", "search_title": "native",
    "search_content": "unsupported", "task_dependencies": {"forward-only": null},
    "project_dependencies": "both-directions", "max_page_size": 0})";

TEST(Capabilities, AbsentHoldingAndNewerFlagsReadAsUnsupported) {
  // The flags not set here keep their default, which must match what the reader gives to absent
  // members.
  Capabilities expected;
  expected.projects = Support::native;
  expected.orphan_tasks = Support::native;
  expected.filter_by_status = Support::native;
  expected.search_title = Support::native;
  expected.task_dependencies = DependencySupport::forward_only;
  expected.project_dependencies = DependencySupport::both_directions;
  expected.max_page_size = 0;
  EXPECT_EQ(read_ok<Capabilities>(kRequiredOnly), expected);
  // The array form supplies all 17 members by position, including flags an object may omit.
  EXPECT_EQ(read_ok<Capabilities>(
                R"(["native", "native", "native", "native", "native", "native", "native",
                    "native", "native", "native", "native", "native", "native", "native",
                    "both-directions", "forward-only", 50])")
                .filter_by_origin,
            Support::native);
}

TEST(Capabilities, RoundTripsAndWritesEveryMember) {
  Capabilities caps;
  caps.projects = Support::native;
  caps.comments = Support::native;
  caps.filter_by_origin = Support::native;
  caps.task_dependencies = DependencySupport::both_directions;
  caps.max_page_size = 100;
  const json value = platform::to_value(caps);
  EXPECT_EQ(value.size(), 17u);
  // Members left at their default are still written, which is why the size is 17.
  EXPECT_EQ(value["documents"], "unsupported");
  EXPECT_EQ(value["max_page_size"], 100);
  EXPECT_EQ(read_ok<Capabilities>(value.dump()), caps);
  // Written straight from the record, the members keep declaration order.
  const std::string text = platform::to_compact(caps);
  // A json value would sort its keys and put comments first; writing straight to text keeps
  // projects in front.
  EXPECT_TRUE(text.starts_with(R"({"projects":"native","documents":"unsupported",)")) << text;
  EXPECT_LT(text.find("filter_by_origin"), text.find("orphan_tasks"));
}

TEST(Capabilities, Refusals) {
  json without = json::parse(kRequiredOnly);
  // With two required members gone, the one declared earlier is named.
  without.erase("orphan_tasks");
  without.erase("max_page_size");
  EXPECT_EQ(refusal<Capabilities>(without.dump()), "missing field `orphan_tasks`");
  without = json::parse(kRequiredOnly);
  without.erase("max_page_size");
  EXPECT_EQ(refusal<Capabilities>(without.dump()), "missing field `max_page_size`");
  json bad = json::parse(kRequiredOnly);
  // 4294967296 is one more than a u32 can hold. A fraction is refused as a wrong type, while -1 is
  // an integer with a wrong value.
  const struct {
    const char* member;
    json value;
    const char* message;
  } cases[] = {
      {"max_page_size", -1, "invalid value: integer `-1`, expected u32"},
      {"max_page_size", 4294967296, "invalid value: integer `4294967296`, expected u32"},
      {"max_page_size", 2.5, "invalid type: floating point `2.5`, expected u32"},
      {"task_dependencies", "unsupported",
       "unknown variant `unsupported`, expected `both-directions` or `forward-only`"},
      {"projects", "partial", "unknown variant `partial`, expected `native` or `unsupported`"},
      {"projects", nullptr, "invalid type: null, expected string or map"},
  };
  for (const auto& c : cases) {
    // Starts from a fresh copy for each case, so one bad member cannot hide another.
    json value = json::parse(kRequiredOnly);
    value[c.member] = c.value;
    EXPECT_EQ(refusal<Capabilities>(value.dump()), c.message) << c.member;
  }
  // The length reported is 9, not 1. The eight flags that may be absent follow projects and take
  // their defaults, so the first required element found missing is at position 9, counted from
  // zero.
  EXPECT_EQ(refusal<Capabilities>(R"(["native"])"),
            "invalid length 9, expected struct Capabilities with 17 elements");
  EXPECT_EQ(refusal<Capabilities>(R"("x")"),
            "invalid type: string \"x\", expected struct Capabilities");
  EXPECT_EQ(refusal<WriteSupport>(R"("none")"),
            "unknown variant `none`, expected `supported` or `unsupported`");
  // The enumerator has a trailing underscore because private is a C++ keyword; the JSON word has
  // none.
  EXPECT_EQ(read_ok<StoreVisibility>(R"({"private": null})"), StoreVisibility::private_);
}

TEST(Health, Forms) {
  // An object may leave detail out, but an array must have both elements, with null for no detail.
  // The writer puts the null in explicitly.
  EXPECT_EQ(read_ok<Health>(R"({"reachable": true})"), (Health{true, std::nullopt}));
  EXPECT_EQ(read_ok<Health>(R"({"reachable": true, "detail": null})"),
            (Health{true, std::nullopt}));
  EXPECT_EQ(read_ok<Health>(R"([false, "down"])"), (Health{false, "down"}));
  EXPECT_EQ(read_ok<Health>(R"([true, null])"), (Health{true, std::nullopt}));
  EXPECT_EQ(refusal<Health>(R"({"detail": "x"})"), "missing field `reachable`");
  EXPECT_EQ(refusal<Health>(R"({"reachable": "yes"})"),
            "invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(refusal<Health>("[true]"), "invalid length 1, expected struct Health with 2 elements");
  EXPECT_EQ(refusal<Health>("[true, null, 1]"),
            "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(platform::to_compact(Health{true, std::nullopt}),
            R"({"reachable":true,"detail":null})");
}

TEST(Metering, Forms) {
  EXPECT_EQ(read_ok<Metering>(R"({"requests": 3})"), (Metering{3, {}}));
  // The two counts default to 0 when absent, in the object and in a shortened array. A null count
  // is refused, so absent and null are not interchangeable here.
  EXPECT_EQ(read_ok<Metered>(R"({"budget": "graphql", "unit": "points"})"),
            (Metered{"graphql", "points", 0, 0}));
  EXPECT_EQ(read_ok<Metered>(R"(["graphql", "points"])"), (Metered{"graphql", "points", 0, 0}));
  // Array forms nest: the outer one gives the request count and the budgets, each inner one a
  // budget's four members.
  EXPECT_EQ(read_ok<Metering>(R"([7, [["rest", "requests", 2, 1]]])"),
            (Metering{7, {{"rest", "requests", 2, 1}}}));
  EXPECT_EQ(refusal<Metering>(R"({"budgets": []})"), "missing field `requests`");
  EXPECT_EQ(refusal<Metering>("[]"), "invalid length 0, expected struct Metering with 2 elements");
  EXPECT_EQ(refusal<Metered>(R"({"budget": "rest", "unit": "requests", "measured": -1})"),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(refusal<Metered>(R"({"budget": "rest", "unit": "requests", "measured": null})"),
            "invalid type: null, expected u64");
  EXPECT_EQ(refusal<Metered>(R"(["graphql"])"),
            "invalid length 1, expected struct Metered with 4 elements");
  EXPECT_EQ(refusal<Metered>(R"({"unit": "x"})"), "missing field `budget`");
  EXPECT_EQ(platform::to_compact(Metering{0, {}}), R"({"requests":0,"budgets":[]})");
  EXPECT_EQ(platform::to_compact(Metered{"rest", "requests", 0, 0}),
            R"({"budget":"rest","unit":"requests","measured":0,"modelled":0})");
}

namespace js = platform::json_schema;

// Unwraps the compiled schema directly, so it must only be given types whose schema compiles.
js::Validator validator(const js::TypeDef& type) {
  return js::Validator::compile(js::root_schema(type)).value();
}

TEST(Schemas, AcceptWhatTheWritersWriteAndWhatTheReadersRead) {
  Capabilities caps;
  caps.max_page_size = 0;
  const js::Validator capabilities = validator(capabilities_schema());
  EXPECT_TRUE(capabilities.accepts(platform::to_value(caps)));
  json required_only = json::parse(kRequiredOnly);
  // Replaces the object form with the plain word, so this check speaks only for the word.
  required_only["task_dependencies"] = "forward-only";
  EXPECT_TRUE(capabilities.accepts(required_only));
  json missing = required_only;
  missing.erase("projects");
  EXPECT_FALSE(capabilities.accepts(missing));
  const json schema = js::root_schema(capabilities_schema());
  // JSON arrays compare in order, so the required names must also stay in this sequence.
  EXPECT_EQ(schema["required"],
            (json{"projects", "orphan_tasks", "filter_by_label", "filter_by_status", "search_title",
                  "search_content", "task_dependencies", "project_dependencies", "max_page_size"}));
  EXPECT_EQ(schema["properties"]["comments"]["default"], "unsupported");

  // Reading and writing have separate schemas because a reader accepts a missing detail while the
  // writer includes it, if only as null. The same object passes the first and fails the second.
  const js::Validator read_health = validator(health_schema());
  const js::Validator written_health = validator(health_written_schema());
  EXPECT_TRUE(read_health.accepts(json{{"reachable", true}}));
  EXPECT_FALSE(written_health.accepts(json{{"reachable", true}}));
  EXPECT_TRUE(written_health.accepts(platform::to_value(Health{false, std::nullopt})));

  const js::Validator outcome = validator(request_outcome_schema());
  const SourceError error = SourceError::unavailable("timed out");
  for (const RequestOutcome& value : {RequestOutcome{RequestOutcome::Landed{}},
                                      RequestOutcome{RequestOutcome::Rejected{error, true}},
                                      RequestOutcome{RequestOutcome::Unknown{error}}}) {
    EXPECT_TRUE(outcome.accepts(platform::to_value(value))) << platform::to_compact(value);
  }
  // The outcome word alone is not enough: a rejection must carry its other members too.
  EXPECT_FALSE(outcome.accepts(json{{"outcome", "rejected"}}));
}

}  // namespace
}  // namespace veltrax::api
