// The records written straight as compact text, member by member.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "veltrax-plugin-api/cache_entry.hpp"
#include "veltrax-plugin-api/page_token.hpp"
#include "veltrax-plugin-api/write.hpp"

namespace veltrax::api {
namespace {

using platform::to_compact;

SourceName source_name(std::string_view text) {
  auto name = SourceName::create(text);
  EXPECT_TRUE(name.has_value());
  return *name;
}

// Both optional parts are dropped from the text instead of being written as null or 0, which keeps
// a fresh state down to its two required members.
TEST(StreamStateText, LeavesOutAnAbsentCursorAndANoughtSkip) {
  StreamState fresh{
      .source = source_name("work"), .stream = StreamKind::items, .cursor = {}, .skip = 0};
  EXPECT_EQ(to_compact(fresh), R"({"source":"work","stream":"items"})");
  StreamState resumed{.source = source_name("home"),
                      .stream = StreamKind::projects,
                      .cursor = Cursor{"c-7"},
                      .skip = 3};
  EXPECT_EQ(to_compact(resumed),
            R"({"source":"home","stream":"projects","cursor":"c-7","skip":3})");
  // The skip is written without a cursor beside it, so each part is left out on its own account.
  // The number is the largest a 32-bit unsigned value holds and must not come out negative.
  StreamState largest{
      .source = source_name("a"), .stream = StreamKind::tasks, .cursor = {}, .skip = 4294967295u};
  EXPECT_EQ(to_compact(largest), R"({"source":"a","stream":"tasks","skip":4294967295})");
}

// An absent debt disappears from the text, but an empty list of streams still shows as an empty
// array.
TEST(ResumptionText, WritesOwedOnlyWhenPresentAndStreamsAlways) {
  Resumption nothing_owed{.query = "0123456789abcdef", .owed = {}, .streams = {}};
  EXPECT_EQ(to_compact(nothing_owed), R"({"query":"0123456789abcdef","streams":[]})");
  // The nested states follow the same rules as a state written alone: both have a skip of 0 and so
  // show none, and only the second shows a cursor.
  Resumption owed{.query = "q",
                  .owed = Owed{source_name("work"), StreamKind::tasks},
                  .streams = {StreamState{source_name("work"), StreamKind::tasks, {}, 0},
                              StreamState{source_name("home"), StreamKind::items, Cursor{"x"}, 0}}};
  EXPECT_EQ(
      to_compact(owed),
      R"({"query":"q","owed":{"source":"work","stream":"tasks"},"streams":[)"
      R"({"source":"work","stream":"tasks"},{"source":"home","stream":"items","cursor":"x"}]})");
}

// The words are the ones that appear in the written text, as the stream members above show; the
// descriptions are separate prose.
TEST(StreamKindWords, AndTheirDescriptions) {
  EXPECT_EQ(word(StreamKind::items), "items");
  EXPECT_EQ(word(StreamKind::tasks), "tasks");
  EXPECT_EQ(word(StreamKind::projects), "projects");
  EXPECT_EQ(description(StreamKind::items), "a single-entity listing");
  EXPECT_EQ(description(StreamKind::tasks), "the task half of a search");
  EXPECT_EQ(description(StreamKind::projects), "the project half of a search");
}

// These writers keep the member and give it null when there is no value, in contrast to the stream
// state and resumption records, which leave it out.
TEST(MemberWriters, WriteNullForAbsentValues) {
  // The member writers add to an object that is already open, so the caller has to begin and end
  // it before taking the text.
  platform::JsonWriter w(platform::JsonWriter::Mode::compact);
  w.begin_object();
  write_cursor_member(w, "cursor", std::nullopt);
  write_owed_member(w, "owed", std::nullopt);
  write_context_member(w, "context", std::nullopt);
  write_comments_member(w, "comments", std::nullopt);
  // An empty list is a value, not an absence, and is written as an empty array beside the nulls.
  write_assets_member(w, "assets", std::vector<Asset>{});
  write_edges_member(w, "edges", std::nullopt);
  write_origin_member(w, "origin", std::nullopt);
  w.end_object();
  EXPECT_EQ(w.take_text(),
            R"({"cursor":null,"owed":null,"context":null,"comments":null,"assets":[],)"
            R"("edges":null,"origin":null})");
}

// The quote, the backslash and the tab get short escapes and the control byte 1 becomes a
// four-digit one. The two-byte UTF-8 letter and the byte 7f pass through unchanged.
TEST(MemberWriters, EscapeTextsAsJsonDoes) {
  platform::JsonWriter w(platform::JsonWriter::Mode::compact);
  w.begin_object();
  // The literal is split after the control byte because a hex escape takes in every hex digit that
  // follows; without the break, the letter e would become part of the number.
  write_id_member(w, "id",
                  "a\"b\\c\td\x01"
                  "e\xc3\xa9\x7f");
  w.end_object();
  EXPECT_EQ(w.take_text(), "{\"id\":\"a\\\"b\\\\c\\td\\u0001e\xc3\xa9\x7f\"}");
}

// Sets only the id, title and status. Tests that need the JSON of such a task obtain it from the
// writer, so they do not depend on how its other members are written.
Task task_with_id(std::string id) {
  Task task;
  task.id = std::move(id);
  task.title = "Title";
  task.status = Status{StatusCategory::todo, "Todo"};
  return task;
}

// An entry writes all eight members even when most are absent, so the text has a fixed shape. Null
// stands for a part that is not there and an empty array for a part that is there but has no
// elements.
TEST(CacheEntryText, WritesEveryMemberInOrderAndAbsentPartsAsNull) {
  Entry bare{.schema = 1,
             .remote = "r",
             .task = task_with_id("T-1"),
             .comments = {},
             .assets = {},
             .edges = {},
             .context = {},
             .turn = {}};
  auto text = to_compact(bare);
  // The task's own text is spliced into the expected string, which leaves this test to pin down
  // only the members around it.
  auto task_text = to_compact(bare.task);
  EXPECT_EQ(text, R"({"schema":1,"remote":"r","task":)" + task_text +
                      R"(,"comments":null,"assets":null,"edges":null,"context":null,"turn":null})");

  Entry empty_lists = bare;
  // Calling emplace without arguments makes the optional hold an empty list, which must be written
  // differently from an optional that holds nothing.
  empty_lists.comments.emplace();
  empty_lists.assets.emplace();
  empty_lists.edges.emplace();
  // The keys are given as b then a but expected as a then b, because nlohmann::json keeps object
  // keys sorted.
  empty_lists.context = nlohmann::json{{"b", 1}, {"a", 2}};
  empty_lists.turn = "00000000000000ab-3";
  EXPECT_EQ(to_compact(empty_lists), R"({"schema":1,"remote":"r","task":)" + task_text +
                                         R"(,"comments":[],"assets":[],"edges":[],)"
                                         R"("context":{"a":2,"b":1},"turn":"00000000000000ab-3"})");

  // What is written reads back, from text and from a parsed value alike.
  for (const Entry& entry : {bare, empty_lists}) {
    // Both readers must tell null from an empty list, or one of the two entries would not compare
    // equal.
    EXPECT_EQ(read_cache_entry(to_compact(entry)), entry);
    EXPECT_EQ(read_entry_value(nlohmann::json::parse(to_compact(entry))), entry);
  }
}

// Reading is looser than writing: members may come in another order, unknown ones are skipped, and
// the optional parts may be missing altogether.
TEST(CacheEntryText, ReadsWhatTheCacheFilesHold) {
  const std::string task = to_compact(task_with_id("T-1"));
  auto with_note = read_cache_entry(R"({"note":[1],"schema":2,"remote":"r","task":)" + task + "}");
  ASSERT_TRUE(with_note) << with_note.error();
  EXPECT_EQ(with_note->schema, 2u);
  EXPECT_EQ(with_note->comments, std::nullopt);
  // Seven elements are enough, since the turn is last and may be left off. The empty array in
  // sixth place is the edges, which read as a present, empty list.
  auto array = read_cache_entry(R"([1,"r",)" + task + R"(,null,null,[],null])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->edges, std::vector<DependencyEdge>{});
  EXPECT_EQ(array->turn, std::nullopt);
  auto with_turn = read_cache_entry(R"([1,"r",)" + task + R"(,null,null,[],null,"0"])");
  ASSERT_TRUE(with_turn) << with_turn.error();
  EXPECT_EQ(with_turn->turn, "0");

  // Reading from text adds a line and column to the message. A missing member is reported at the
  // closing brace, which is column 25 in the first case, and a bad value at its last character:
  // the -1 fills columns 11 and 12. A short array is reported at its last element, before the
  // bracket.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"schema":1,"remote":"r"})", "missing field `task` at line 1 column 25"},
      {R"({"schema":1,"remote":"r","remote":"s","task":)" + task + "}",
       "duplicate field `remote` at line 1 column 34"},
      {R"({"schema":-1,"remote":"r","task":)" + task + "}",
       "invalid value: integer `-1`, expected u32 at line 1 column 12"},
      {R"({"schema":"1","remote":"r","task":)" + task + "}",
       "invalid type: string \"1\", expected u32 at line 1 column 13"},
      {R"([1,"r"])", "invalid length 2, expected struct Entry with 8 elements at line 1 column 6"},
      {"5", "invalid type: integer `5`, expected struct Entry at line 1 column 1"},
  };
  for (const auto& [text, message] : refused) {
    const auto read = read_cache_entry(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), message) << text;
  }
}

// For a board entry the context is required and null is one of its valid values. Leaving the
// member out is therefore refused, whereas a cache entry reads without it.
TEST(BoardEntryText, WritesANullContextAsAValue) {
  BoardEntry board{.schema = 1, .remote = "abc", .context = nullptr};
  EXPECT_EQ(to_compact(board), R"({"schema":1,"remote":"abc","context":null})");
  EXPECT_EQ(read_board_entry(to_compact(board)), board);
  EXPECT_EQ(read_board_entry(R"({"schema":1,"remote":"abc"})").error(),
            "missing field `context` at line 1 column 27");
  EXPECT_EQ(read_board_entry("[1]").error(),
            "invalid length 1, expected struct BoardEntry with 3 elements at line 1 column 2");
}

}  // namespace
}  // namespace veltrax::api
