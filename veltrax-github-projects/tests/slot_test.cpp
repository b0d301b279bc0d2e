/*
 * Pins down how metadata travels through an issue body: JSON objects are read in loose form,
 * written in one canonical form, and kept in an HTML comment slot at the end of the body. The
 * first tests cover the JSON reader and writer, the recovery snapshot text and the lookup of a
 * node by name; the rest take bodies through writing, parsing, replacing and composing. The slot
 * tests share one metadata value and its expected text, so those two constants must change
 * together.
 */
#include "veltrax-github-projects/slot.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "veltrax-github-projects/json_forms.hpp"

namespace veltrax::github {
namespace {

using nlohmann::json;

const api::Metadata kOneKey{{"a.b", 1}};
const std::string kSlot = "<!-- veltrax.metadata\n{\"a.b\":1}\n-->";

std::string malformed_text(const api::SourceError& error) {
  EXPECT_EQ(error.kind, api::SourceErrorKind::malformed);
  return error.message.value_or("");
}

TEST(CanonicalMetadata, WritesSortedCompactEscapedJson) {
  // Keys go in as b, a, s, n and come out as a, b, n, s; the nested object is sorted too. Numbers
  // keep their kind: 2.0 stays 2.0, and 1e100 has no plus sign. U+0001 is escaped, while é and
  // 0x7f pass through raw.
  const api::Metadata metadata{{"b", 1},
                               {"a", json::parse(R"({"d": true, "c": null})")},
                               {"s\n\t\"", "x\u0001é\x7f"},
                               {"n", json::array({1, -1, 0.5, 1e100, 2.0})}};
  EXPECT_EQ(render_canonical_metadata(metadata),
            "{\"a\":{\"c\":null,\"d\":true},\"b\":1,\"n\":[1,-1,0.5,1e100,2.0],"
            "\"s\\n\\t\\\"\":\"x\\u0001é\x7f\"}");
  EXPECT_EQ(render_canonical_metadata({}), "{}");
  EXPECT_EQ(write_string_list({"a\"", "b"}), R"(["a\"","b"])");
  EXPECT_EQ(write_string_list({}), "[]");
}

TEST(CanonicalMetadata, ReadsAnyOrderAndSpacingTheLaterNameWinning) {
  // Key a is given twice, as 2 and then as 3, so 3 is kept. White space around the object is
  // allowed, but any other text after it is an error, as the list below shows.
  auto map = read_metadata_map(" {\"b\": 1, \"a\": 2,\n \"a\": 3}\r\n");
  ASSERT_TRUE(map) << map.error();
  EXPECT_EQ(render_canonical_metadata(*map), R"({"a":3,"b":1})");
  for (const char* refused : {"[1]", "\"x\"", "{} x", "{}{}", "", "{\"a\":1"}) {
    EXPECT_FALSE(read_metadata_map(refused)) << refused;
  }
  EXPECT_FALSE(read_metadata_map(std::string(129, '[') + std::string(129, ']')));
}

TEST(RecoverySnapshot, ListsPriorityBeforeStatusAndLeavesOutMissingOptions) {
  const BoardField fields[] = {BoardField::status, BoardField::priority};
  const PreWriteAssignment assignments[] = {
      {BoardField::status, "PVTI_1", HeldOption{"o1", "Todo"}},
      {BoardField::priority, "PVTI_1", std::nullopt},
      {BoardField::status, "PVTI_2", std::nullopt},
  };
  EXPECT_EQ(write_field_recovery_snapshot(fields, assignments),
            "{\n  \"Priority\": [\n    {\n      \"item_id\": \"PVTI_1\"\n    }\n  ],\n"
            "  \"Status\": [\n    {\n      \"item_id\": \"PVTI_1\",\n      \"option\": {\n"
            "        \"id\": \"o1\",\n        \"name\": \"Todo\"\n      }\n    },\n    {\n"
            "      \"item_id\": \"PVTI_2\"\n    }\n  ]\n}");
  // A field without assignments still gets its key, with an empty list.
  const BoardField status_only[] = {BoardField::status};
  EXPECT_EQ(write_field_recovery_snapshot(status_only, {}), "{\n  \"Status\": []\n}");
}

TEST(FindNodeNamed, MatchesAsciiCaseOnlyAndMovesPastTheMatch) {
  const json nodes = json::parse(R"([{"name": 5}, {"name": "Status "}, {"name": "status"},
      "x", {"name": "STATUS"}])");
  // The span is passed by reference and shortened past each match, so the three calls walk one
  // list. Indexes 0, 1 and 3 are passed over for a number as name, a trailing blank and a node
  // that is no object.
  std::span<const json> rest(nodes.get_ref<const json::array_t&>());
  EXPECT_EQ(find_node_named(rest, "Status"), &nodes[2]);
  EXPECT_EQ(find_node_named(rest, "Status"), &nodes[4]);
  EXPECT_EQ(find_node_named(rest, "Status"), nullptr);
}

TEST(MetadataSlot, WritesReadsAndRemovesTheSlot) {
  EXPECT_EQ(*write_metadata_slot("Fix it", {}), "Fix it");
  EXPECT_EQ(*write_metadata_slot("Fix it", kOneKey), "Fix it\n\n" + kSlot);
  EXPECT_EQ(*write_metadata_slot("", kOneKey), kSlot);
  auto read = parse_metadata_slot("Fix it\n\n" + kSlot);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->content, "Fix it");
  EXPECT_EQ(read->metadata, kOneKey);
  auto bare = parse_metadata_slot(kSlot);
  EXPECT_EQ(bare->content, std::nullopt);
  EXPECT_EQ(bare->metadata, kOneKey);
  // Two line feeds before the slot are its separator, not content, so nothing is left here.
  EXPECT_EQ(parse_metadata_slot("\n\n" + kSlot)->content, std::nullopt);
  EXPECT_EQ(parse_metadata_slot("x" + kSlot)->content, "x");
  EXPECT_EQ(parse_metadata_slot(std::nullopt)->content, std::nullopt);
  // No body and an empty body stay distinct: nullopt against an empty string.
  EXPECT_EQ(parse_metadata_slot(std::string())->content, "");

  // Trailing white space after the closing stays through every rewrite.
  const std::string tail = "Fix it\n\n" + kSlot + "\n  ";
  EXPECT_EQ(parse_metadata_slot(tail)->metadata, kOneKey);
  EXPECT_EQ(*write_metadata_slot(tail, {{"c.d", "x"}}),
            "Fix it\n\n<!-- veltrax.metadata\n{\"c.d\":\"x\"}\n-->\n  ");
  EXPECT_EQ(*write_metadata_slot(tail, {}), "Fix it\n  ");
  // One line feed before the marker is content and stays.
  EXPECT_EQ(*write_metadata_slot("Fix it\n" + kSlot, {}), "Fix it\n");
}

TEST(MetadataSlot, OnlyTheLastCompleteTrailingSlotCounts) {
  // A complete slot with text after it is plain content; writing then appends a second slot and
  // leaves the first as it was.
  const std::string followed = "Fix it\n\n" + kSlot + "\n\nMore text";
  auto read = parse_metadata_slot(followed);
  EXPECT_EQ(read->content, followed);
  EXPECT_TRUE(read->metadata.empty());
  const std::string appended = *write_metadata_slot(followed, {{"c.d", 2}});
  EXPECT_EQ(appended, followed + "\n\n<!-- veltrax.metadata\n{\"c.d\":2}\n-->");
  EXPECT_EQ(parse_metadata_slot(appended)->metadata, (api::Metadata{{"c.d", 2}}));

  const std::string two = kSlot + "\n\n<!-- veltrax.metadata\n{\"e.f\":3}\n-->";
  EXPECT_EQ(parse_metadata_slot(two)->content, kSlot);
  EXPECT_EQ(parse_metadata_slot(two)->metadata, (api::Metadata{{"e.f", 3}}));

  // An opening marker without a closing one is an error even though a complete slot stands before
  // it, for writing and replacing as well as for reading.
  const std::string unterminated = "Fix it\n\n" + kSlot + "\n\n<!-- veltrax.metadata\n{}";
  for (const auto& error :
       {parse_metadata_slot(unterminated).error(), write_metadata_slot(unterminated, {}).error(),
        replace_body_content(unterminated, "x").error()}) {
    EXPECT_EQ(malformed_text(error), "unterminated veltrax metadata slot in GitHub issue body");
  }
  EXPECT_EQ(find_metadata_slot("a\n\n" + kSlot)->value(), (MetadataSlotSpan{3, 25, 34, 38}));
}

TEST(MetadataSlot, RefusesASlotThatHoldsNoObject) {
  for (const char* inside : {"[1]", "{\"a\":1} x"}) {
    auto read = parse_metadata_slot("<!-- veltrax.metadata\n" + std::string(inside) + "\n-->");
    ASSERT_FALSE(read) << inside;
    EXPECT_TRUE(malformed_text(read.error())
                    .starts_with("invalid canonical JSON in GitHub issue veltrax metadata slot: "))
        << malformed_text(read.error());
  }
  const std::string loose =
      "<!-- veltrax.metadata\n { \"b\" : 1 , \"a\" : {\"y\":1,\"x\":2} }\n-->";
  auto read = parse_metadata_slot(loose);
  ASSERT_TRUE(read);
  EXPECT_EQ(*write_metadata_slot(loose, read->metadata),
            "<!-- veltrax.metadata\n{\"a\":{\"x\":2,\"y\":1},\"b\":1}\n-->");
}

TEST(MetadataSlot, ReplacingContentKeepsTheSlotUnchanged) {
  const std::string body = "old\n\n" + kSlot + "\n";
  // Empty content takes the separator with it, while the line feed after the slot stays.
  EXPECT_EQ(*replace_body_content(body, ""), kSlot + "\n");
  EXPECT_EQ(*replace_body_content(body, "new"), "new\n\n" + kSlot + "\n");
  EXPECT_EQ(*replace_body_content("plain", "new"), "new");
}

TEST(MetadataSlot, ComposedBodiesReadBackAsWritten) {
  EXPECT_EQ(*compose_issue_body(std::nullopt, {}), std::nullopt);
  EXPECT_EQ(*compose_issue_body(std::string(), {}), std::nullopt);
  EXPECT_EQ(*compose_issue_body(std::string("x"), {}), "x");
  EXPECT_EQ(*compose_issue_body(std::string(), kOneKey), kSlot);
  // The second entry ends in the same two line feeds as the separator, and the third holds a slot
  // of its own in mid-text. Reading must strip just the separator and slot that composing added.
  const std::string awkward[] = {"line\r\nnext", "trailing blanks  \n\n",
                                 "a\n\n" + kSlot + "\n\nthen a paragraph", "é \u00a0",
                                 "ends in a line feed\n"};
  for (const std::string& content : awkward) {
    auto body = compose_issue_body(content, kOneKey);
    ASSERT_TRUE(body);
    auto read = parse_metadata_slot(*body);
    ASSERT_TRUE(read) << content;
    EXPECT_EQ(read->content, content);
    EXPECT_EQ(read->metadata, kOneKey);
  }
}

}  // namespace
}  // namespace veltrax::github
