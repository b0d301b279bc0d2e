/*
 * Checks the JSON text of a search position in both directions, and its decoding as a page cursor.
 * Writing yields one compact form; reading also takes other member orders, whitespace and
 * positional arrays. Decoding refuses a text that cannot be read and also one whose version,
 * connection and offset do not fit together.
 */
#include "veltrax-github-projects/search_position.hpp"

#include <gtest/gtest.h>

namespace veltrax::github {
namespace {

TEST(SearchPositionText, WritesCompactInTableOrderWithoutDefaults) {
  // The values follow the order of the written members: version, connection, offset, seen, own.
  const SearchPosition position{4, SearchConnection::continuing("c20"), 3, {"a"}, {"a", "b"}};
  const std::string text = write_search_position(position);
  EXPECT_EQ(text, R"({"version":4,"connection":{"state":"continuing","after":"c20"},"offset":3,)"
                  R"("seen":["a"],"own":["a","b"]})");
  EXPECT_EQ(read_search_position(text), position);
  // An offset of zero and empty lists are left out, so a fresh position shrinks to its version and
  // connection.
  EXPECT_EQ(write_search_position(fresh_search_position()),
            R"({"version":4,"connection":{"state":"initial"}})");
  EXPECT_EQ(write_search_position({4, SearchConnection::exhausted(), 0, {}, {"x\"y"}}),
            R"({"version":4,"connection":{"state":"exhausted"},"own":["x\"y"]})");
}

TEST(SearchPositionText, ReadsAnyMemberOrderAndTheArrayForms) {
  auto position = read_search_position(
      "{ \"own\": [\"a\"],\n \"offset\": 2, \"connection\": {\"after\": \"c\", \"state\": "
      "\"continuing\"}, \"version\": 4 }\n");
  ASSERT_TRUE(position) << position.error();
  EXPECT_EQ(write_search_position(*position),
            R"({"version":4,"connection":{"state":"continuing","after":"c"},"offset":2,)"
            R"("own":["a"]})");
  // Array elements are matched by position, here version, connection and offset; leaving the two
  // lists off the end is no error. The connection has its own array form, the state followed by
  // its cursor.
  auto array = read_search_position(R"([4, ["continuing", "c20"], 5])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->connection, SearchConnection::continuing("c20"));
  EXPECT_EQ(array->offset, 5u);
}

struct CursorCase {
  const char* text;
  bool accepted;
};

TEST(SearchCursor, AcceptsOnlyReadablePositionsThatKeepTheInvariants) {
  // The offset range depends on the state. Initial takes 1 and 19 but not 0, which would be the
  // fresh position, nor 20; continuing also takes 0 and needs a non-empty after; exhausted refuses
  // an offset of 1. Unknown or repeated members, a sixth array element, text after the closing
  // brace and an after on an initial connection are refused as well. The version 4294967296 is one
  // past the largest 32-bit unsigned value and probes the range of the number reader.
  const CursorCase cases[] = {
      {R"({"version":4,"connection":{"state":"initial"},"offset":1})", true},
      {R"({"version":4,"connection":{"state":"initial"},"offset":19})", true},
      {R"({"version":4,"connection":{"state":"initial"}})", false},
      {R"({"version":4,"connection":{"state":"initial"},"offset":20})", false},
      {R"({"version":4,"connection":{"state":"exhausted"},"own":["a"]})", true},
      {R"({"version":4,"connection":{"state":"exhausted"},"offset":1,"own":["a"]})", false},
      {R"({"version":4,"connection":{"state":"continuing","after":"c"}})", true},
      {R"({"version":4,"connection":{"state":"continuing","after":"c"},"offset":19})", true},
      {R"({"version":4,"connection":{"state":"continuing","after":""}})", false},
      {R"({"version":4,"connection":{"state":"continuing","after":"c"},"offset":20})", false},
      {R"({"version":4,"connection":{"state":"continuing"}})", false},
      {R"({"version":3,"connection":{"state":"initial"},"offset":1})", false},
      {R"({"version":4294967296,"connection":{"state":"initial"},"offset":1})", false},
      {R"({"version":4,"connection":{"state":"initial"},"offset":1,"page":2})", false},
      {R"({"version":4,"connection":{"state":"initial","after":"c"},"offset":1})", false},
      {R"({"version":4,"connection":{"after":"c"},"offset":1})", false},
      {R"({"version":4,"connection":{"state":"Initial"},"offset":1})", false},
      {R"({"version":4,"version":4,"connection":{"state":"initial"},"offset":1})", false},
      {R"({"version":4,"connection":{"state":"initial","state":"exhausted"}})", false},
      {R"({"version":4,"connection":{"state":"initial"},"offset":1,"seen":[1]})", false},
      {R"({"version":4,"connection":["exhausted"]})", true},
      {R"({"version":4,"connection":["initial","c"],"offset":1})", false},
      {"{\"version\":4,\"connection\":{\"state\":\"initial\"},\"offset\":1}\n", true},
      {"{\"version\":4,\"connection\":{\"state\":\"initial\"},\"offset\":1}x", false},
      {R"([4,{"state":"exhausted"},0,[],[],1])", false},
      {"", false},
      {"[]", false},
  };
  for (const auto& c : cases) {
    auto decoded = decode_search_cursor(std::string_view(c.text));
    EXPECT_EQ(decoded.has_value(), c.accepted) << c.text;
    if (!decoded) {
      // A refused text gives this one error, whatever was wrong with it.
      EXPECT_EQ(decoded.error(), api::SourceError::config("page cursor is invalid"));
    }
  }
  // No cursor means the start of the search, unlike an empty text, which the table refuses.
  EXPECT_EQ(decode_search_cursor(std::nullopt), fresh_search_position());
}

}  // namespace
}  // namespace veltrax::github
