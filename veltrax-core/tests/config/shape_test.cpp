/*
 * Checks the first step of reading a configuration: `read_document_shape` turns a JSON tree into a
 * typed `DocumentShape`, or into a `ShapeRefusal` holding the path of the member at fault and a
 * message. It judges types, field names and ranges, while a source's `config` and `routes` are
 * kept as raw JSON for later steps. `read_output_format` reads the output setting by itself and
 * answers with an optional instead of a refusal.
 */
#include "veltrax-core/config/shape.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrax::core::config {
namespace {

using nlohmann::json;

// Comparing with `DocumentShape{}` would still pass if a default in the struct changed, so page
// size and `interactive` are also checked against literal values.
TEST(ShapeTest, EmptyTreeTakesEveryDefault) {
  const auto shape = read_document_shape(json::object());
  ASSERT_TRUE(shape);
  EXPECT_EQ(*shape, DocumentShape{});
  EXPECT_EQ(shape->page_size, 50u);
  EXPECT_TRUE(shape->interactive);
}

TEST(ShapeTest, ReadsMembersInBothForms) {
  // Several members have a second form. A lone string stands for a list of one, `output` may be a
  // mapping from the variant to null, and a struct may be a list of its fields in order: for `mem`
  // that is plugin, config, routes, visibility, cache, with the cache itself given as enabled,
  // dir.
  const json tree = {
      {"default_sources", "work"},
      {"page_size", 20},
      {"output", {{"json", nullptr}}},
      {"sources",
       {{"work", {{"plugin", "local-md"}, {"config", {{"root", "/t"}}}}},
        {"mem", json::array({"in-memory", nullptr, nullptr, "private", {true, "/c"}})}}},
      {"write_policy", {{"check_command", {" check ", "--all"}}}},
  };
  const auto shape = read_document_shape(tree);
  ASSERT_TRUE(shape) << shape.error().message;
  EXPECT_EQ(shape->default_sources, std::vector<std::string>{"work"});
  EXPECT_EQ(shape->page_size, 20u);
  EXPECT_EQ(shape->output, OutputFormat::Json);
  EXPECT_EQ(shape->sources.at("work").config, json({{"root", "/t"}}));
  // An absent `routes` stays null at this step, which `read_routes` takes as no routes.
  EXPECT_TRUE(shape->sources.at("work").routes.is_null());
  const SourceShape& mem = shape->sources.at("mem");
  EXPECT_EQ(mem.plugin, "in-memory");
  EXPECT_EQ(mem.visibility, SourceVisibility::Private);
  EXPECT_EQ(mem.cache, (SourceCacheConfig{true, "/c"}));
  // The blanks around " check " are kept: words of a command are passed on untrimmed, though a
  // program name of blanks alone is refused in the next test.
  EXPECT_EQ(shape->write_policy->check_command, (PolicyCommand{" check ", "--all"}));
  EXPECT_FALSE(shape->write_policy->visibility_command);
}

// Keys follow the form the member was written in: a named field is joined with a dot, as in
// `sources.w.cache.dir`, and a list element is given in brackets, as in `sources.w[0]`. The key is
// empty when the fault is at the root.
TEST(ShapeTest, RefusesWithTheMemberAtFault) {
  struct Case {
    json tree;
    std::string key;
    std::string message;
  };
  const json work = {{"plugin", "local-md"}};
  // The page size must lie in 1 to 4294967295, so 4294967296 is one too many, and 20.0 is refused
  // for its type although its value is whole. Null is refused for `sources` and `cache`, while the
  // next test shows where it is allowed. Of the source lists, one is empty and one has six
  // elements for five fields; each is refused for its length, under the key of the source.
  const std::vector<Case> cases = {
      {{{"pages", 1}},
       "",
       "unknown field `pages`, expected one of `default_sources`, `page_size`, `output`, "
       "`interactive`, `sources`, `write_policy`"},
      {{{"page_size", 0}}, "page_size", "invalid value: integer `0`, expected a nonzero u32"},
      {{{"page_size", -3}}, "page_size", "invalid value: integer `-3`, expected a nonzero u32"},
      {{{"page_size", 4294967296}},
       "page_size",
       "invalid value: integer `4294967296`, expected a nonzero u32"},
      {{{"page_size", 20.0}},
       "page_size",
       "invalid type: floating point `20.0`, expected a nonzero u32"},
      {{{"output", "JSON"}}, "output", "unknown variant `JSON`, expected `text` or `json`"},
      {{{"output", {{"text", nullptr}, {"json", nullptr}}}},
       "output",
       "invalid value: map, expected map with a single key"},
      {{{"output", 1}}, "output", "invalid type: integer `1`, expected string or map"},
      {{{"output", {{"JSON", 1}}}}, "output", "unknown variant `JSON`, expected `text` or `json`"},
      {{{"output", {{"json", 1}}}}, "output", "invalid type: integer `1`, expected unit variant"},
      {{{"interactive", "yes"}}, "interactive", "invalid type: string \"yes\", expected a boolean"},
      {{{"default_sources", {"a", 1}}},
       "default_sources",
       "data did not match any variant of untagged enum OneOrMany"},
      {{{"sources", nullptr}}, "sources", "invalid type: null, expected a map"},
      {{{"sources", {{"w", {{"config", {}}}}}}}, "sources.w", "missing field `plugin`"},
      {{{"sources", {{"w", {{"plugin", "x"}, {"cahce", 1}}}}}},
       "sources.w",
       "unknown field `cahce`, expected one of `plugin`, `config`, `routes`, `visibility`, "
       "`cache`"},
      {{{"sources", {{"w", json::array()}}}},
       "sources.w",
       "invalid length 0, expected struct SourceShape with 5 elements"},
      {{{"sources", {{"w", json::array({"x", 1, 2, "public", nullptr, 6})}}}},
       "sources.w",
       "invalid length 6, expected fewer elements in array"},
      {{{"sources", {{"w", json::array({7})}}}},
       "sources.w[0]",
       "invalid type: integer `7`, expected a string"},
      {{{"sources", {{"w", {{"plugin", "x"}, {"cache", nullptr}}}}}},
       "sources.w.cache",
       "invalid type: null, expected struct SourceCacheConfig"},
      {{{"sources", {{"w", {{"plugin", "x"}, {"cache", {{"enabled", "on"}}}}}}}},
       "sources.w.cache.enabled",
       "invalid type: string \"on\", expected a boolean"},
      {{{"sources", {{"w", {{"plugin", "x"}, {"cache", {{"dir", 3}}}}}}}},
       "sources.w.cache.dir",
       "invalid type: integer `3`, expected path string"},
      {{{"sources", {{"w", {{"plugin", "x"}, {"visibility", "secret"}}}}}},
       "sources.w.visibility",
       "unknown variant `secret`, expected one of `public`, `private`, `unknown`"},
      {{{"write_policy", {{"check_command", json::array()}}}},
       "write_policy.check_command",
       "a command is a list whose first entry names the program to run"},
      {{{"write_policy", {{"check_command", {"  "}}}}},
       "write_policy.check_command",
       "a command is a list whose first entry names the program to run"},
      {{{"write_policy", {{"check_command", {"run", 2}}}}},
       "write_policy.check_command[1]",
       "invalid type: integer `2`, expected a string"},
      {{{"write_policy", {{"check_command", "run"}}}},
       "write_policy.check_command",
       "invalid type: string \"run\", expected a sequence"},
      {{{"write_policy", true}},
       "write_policy",
       "invalid type: boolean `true`, expected struct WritePolicyConfig"},
  };
  for (const auto& c : cases) {
    const auto shape = read_document_shape(c.tree);
    ASSERT_FALSE(shape) << c.tree;
    // Compares the whole refusal, so a right message under a wrong key still fails.
    EXPECT_EQ(shape.error(), (ShapeRefusal{c.key, c.message})) << c.tree;
  }
}

// For these two members null reads the same as leaving them out. The output reader has no key to
// report, so an unknown word and a wrong type both give an empty optional.
TEST(ShapeTest, NullMeansNoneWhereItMayAndOutputReadsAlone) {
  const auto shape = read_document_shape({{"default_sources", nullptr}, {"write_policy", nullptr}});
  ASSERT_TRUE(shape);
  EXPECT_FALSE(shape->default_sources);
  EXPECT_FALSE(shape->write_policy);
  EXPECT_EQ(read_output_format("json"), OutputFormat::Json);
  EXPECT_EQ(read_output_format({{"text", nullptr}}), OutputFormat::Text);
  EXPECT_EQ(read_output_format("yaml"), std::nullopt);
  EXPECT_EQ(read_output_format(3), std::nullopt);
}

}  // namespace
}  // namespace veltrax::core::config
