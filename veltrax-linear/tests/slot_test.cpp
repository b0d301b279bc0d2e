/*
 * Exercises the code that keeps metadata in a slot at the end of a Linear description. Splitting
 * turns a description into content and metadata, or an error; composing puts a rendered slot after
 * the content; recomposing keeps the content of a stored description and swaps its slot. The last
 * test feeds composed text back to the splitter, so a change to either side that breaks their
 * agreement shows up there.
 */
#include "veltrax-linear/slot.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace veltrax::linear {
namespace {

using nlohmann::json;

// An empty object gives an empty map, which is how the cases spell "no metadata".
api::Metadata slot_map(const json& object) {
  api::Metadata map;
  for (const auto& [key, value] : object.items()) map.emplace(key, value);
  return map;
}

TEST(LinearSlot, SplitsDescriptions) {
  struct Case {
    std::optional<std::string> description;
    std::optional<std::string> content;
    json metadata;
  };
  // The separator is up to two line feeds: "a\n\n\n" before the slot leaves "a\n", and "a\n"
  // leaves "a". When nothing precedes the slot once the separator is gone, content is none, yet an
  // empty description without a slot stays an empty string. A slot holding {} is still removed.
  const Case cases[] = {
      {std::nullopt, std::nullopt, json::object()},
      {"", "", json::object()},
      {"plain text", "plain text", json::object()},
      // White space after the slot is allowed; the blank line before it goes.
      {"line\n\n<!-- veltrax.metadata `{\"k\":\"v\"}` -->\n", "line", {{"k", "v"}}},
      {"\n\n<!-- veltrax.metadata `{\"k\":1}` -->", std::nullopt, {{"k", 1}}},
      // Only one separator is dropped.
      {"a\n\n\n<!-- veltrax.metadata `{}` -->", "a\n", json::object()},
      {"a\n<!-- veltrax.metadata `{}` -->", "a", json::object()},
      // Block forms.
      {"a\n\n<!-- veltrax.metadata\n{\"k\": [1, 2]}\n-->", "a", {{"k", {1, 2}}}},
      {"a\n\n<!-- veltrax.metadata\n{\"k\":true}\n\\-->  \n", "a", {{"k", true}}},
      // A slot followed by a word is content.
      {"a\n\n<!-- veltrax.metadata `{\"k\":1}` --> more",
       "a\n\n<!-- veltrax.metadata `{\"k\":1}` --> more", json::object()},
      // Something else after the prefix is content too.
      {"a <!-- veltrax.metadataX", "a <!-- veltrax.metadataX", json::object()},
      // Only the last slot is the slot.
      {"<!-- veltrax.metadata `{\"a\":1}` -->\n\n<!-- veltrax.metadata `{\"b\":2}` -->",
       "<!-- veltrax.metadata `{\"a\":1}` -->",
       {{"b", 2}}},
      // Escapes read back as their characters.
      {"<!-- veltrax.metadata `{\"k\":\"\\u003ca\\u0060\\u003e\"}` -->",
       std::nullopt,
       {{"k", "<a`>"}}},
  };
  for (const Case& c : cases) {
    auto split = split_metadata_slot(c.description);
    // The message is evaluated only on failure, so error() is not touched when the split
    // succeeded. A failure here also ends the loop, since the lines below dereference the result.
    ASSERT_TRUE(split) << c.description.value_or("(none)") << ": " << *split.error().message;
    EXPECT_EQ(split->content, c.content) << c.description.value_or("(none)");
    EXPECT_EQ(split->metadata, slot_map(c.metadata)) << c.description.value_or("(none)");
  }
}

TEST(LinearSlot, RefusesBrokenSlots) {
  const std::string unterminated = "unterminated veltrax metadata slot in Linear description";
  const std::string invalid = "invalid canonical JSON in Linear veltrax metadata slot: ";
  // An opened slot with no closing marker is an error in both the inline and the block form,
  // unlike the trailing-word case above, which is content. The last two cases pin just the prefix,
  // leaving the JSON parser free in how it words the detail.
  const std::pair<std::string, std::string> cases[] = {
      {"a\n\n<!-- veltrax.metadata `{\"k\":1}", unterminated},
      {"a\n\n<!-- veltrax.metadata\n{\"k\":1}\n", unterminated},
      {"<!-- veltrax.metadata `[1]` -->", invalid + "invalid type: sequence, expected a map"},
      {"<!-- veltrax.metadata `{\"k\":1} word` -->", invalid},
      {"<!-- veltrax.metadata `{\"k\":` -->", invalid},
  };
  for (const auto& [text, message] : cases) {
    auto split = split_metadata_slot(text);
    ASSERT_FALSE(split) << text;
    EXPECT_EQ(split.error().kind, api::SourceErrorKind::malformed);
    EXPECT_TRUE(split.error().message->starts_with(message)) << *split.error().message;
  }
}

TEST(LinearSlot, RendersCanonicalEscapedJson) {
  const api::Metadata map = slot_map(json::parse(R"({"z":{"y":1,"b":[true,null]},"a":"<b>`x`"})"));
  EXPECT_EQ(render_linear_metadata_slot(map),
            "<!-- veltrax.metadata "
            "`{\"a\":\"\\u003cb\\u003e\\u0060x\\u0060\",\"z\":{\"b\":[true,null],\"y\":1}}` -->");
}

TEST(LinearSlot, ComposesAndRecomposes) {
  const api::Metadata one = slot_map({{"k", "v"}});
  const std::string slot = "<!-- veltrax.metadata `{\"k\":\"v\"}` -->";
  EXPECT_EQ(compose_linear_description(std::string(), {}), std::nullopt);
  EXPECT_EQ(compose_linear_description(std::nullopt, {}), std::nullopt);
  EXPECT_EQ(compose_linear_description("line", {}), "line");
  EXPECT_EQ(compose_linear_description("line", one), "line\n\n" + slot);
  EXPECT_EQ(compose_linear_description(std::nullopt, one), slot);

  const std::string stored = "line\n\n<!-- veltrax.metadata `{\"old\":1}` -->";
  // The new map replaces the stored one rather than merging with it: the key old is gone
  // afterwards.
  EXPECT_EQ(*recompose_linear_description(stored, one), "line\n\n" + slot);
  EXPECT_EQ(*recompose_linear_description(stored, {}), "line");
  EXPECT_EQ(*recompose_linear_description("<!-- veltrax.metadata `{}` -->", {}), std::nullopt);
  EXPECT_EQ(*recompose_linear_description(std::nullopt, one), slot);
  EXPECT_EQ(*recompose_linear_description("text  ", one), "text  \n\n" + slot);
  // A stored slot that cannot be parsed is reported, not overwritten.
  EXPECT_FALSE(recompose_linear_description("<!-- veltrax.metadata `{", one));
}

TEST(LinearSlot, ComposedDescriptionsSplitBackApart) {
  // These contents end or look like slot text in awkward ways. The one ending in a line feed is
  // followed by two more when composed, and the splitter must take off just those two.
  const std::string contents[] = {
      "plain",
      "ends with a line feed\n",
      "holds <!-- a comment --> and `code`",
      "a fake marker <!-- veltrax.metadata in the middle, then text",
      "unicode \xc3\xa9\xe2\x80\x94 and \"quotes\" and \\ backslashes",
      "```\nblock\n```",
  };
  // The second map's string holds both closing markers and an opening one, so the round trip
  // depends on the renderer's escapes.
  const api::Metadata maps[] = {
      slot_map({{"veltrax.origin", "src:T-1"}}),
      slot_map({{"k", "` -->\n-->\n<!-- veltrax.metadata `"}, {"n", {{"b", 1.5}, {"a", nullptr}}}}),
  };
  for (const std::string& content : contents) {
    for (const api::Metadata& map : maps) {
      const auto composed = compose_linear_description(content, map);
      ASSERT_TRUE(composed);
      auto split = split_metadata_slot(composed);
      ASSERT_TRUE(split) << *composed;
      EXPECT_EQ(split->content, content) << *composed;
      EXPECT_EQ(split->metadata, map) << *composed;
    }
  }
}

}  // namespace
}  // namespace veltrax::linear
