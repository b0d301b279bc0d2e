/*
 * Reads the same JSON as raw text, as a parsed tree and as a borrowed tree, and checks that the
 * records agree and that refusals differ only where a case says so. Small records declare their
 * members through RecordReader, and enums and variants go through word tables. Tests built on Case
 * pass their inputs to refusals, which returns one message for text and one for the tree. Text
 * positions and the path kept with a failure have tests of their own, and the last test reads the
 * writers' output back.
 */
#include "veltrax-plugin-api/json_read.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/json_value.hpp"
#include "platform/json_write.hpp"

namespace veltrax::api {
namespace {

using platform::JsonWriter;

// Small records in the shape contract types take, declared the way they do.
struct Tag {
  std::string id;
  std::string name;
  std::optional<std::string> color;
};

// The order of these calls is also the order of the array form, so ["1","ui",null] fills id, name
// and color, and swapping two calls would change which element lands where. The name given here is
// the one refusals show, as in `expected struct Tag`.
bool read_json(JsonReader& in, Tag& out) {
  return RecordReader(in, "Tag")
      .required("id", out.id)
      .required("name", out.name)
      .optional("color", out.color)
      .read();
}

void write_json(JsonWriter& w, const Tag& v) {
  w.begin_object();
  w.member("id", v.id);
  w.member("name", v.name);
  w.member("color", v.color);
  w.end_object();
}

enum class Stage { draft, in_progress, done };
// Each word stands at the position of its enumerator: Stage::in_progress has value 1 and
// kStageWords[1] is "in-progress". Reading and writing share the table, so a new stage needs its
// word at the matching index.
constexpr std::array<std::string_view, 3> kStageWords{"draft", "in-progress", "done"};

bool read_json(JsonReader& in, Stage& out) {
  return read_word(in, kStageWords, out);
}
void write_json(JsonWriter& w, Stage v) {
  w.string(word_of(kStageWords, v));
}

struct SamplePage {
  std::uint32_t limit = 0;
  std::optional<std::string> cursor;
  std::vector<Tag> tags;
  Stage stage = Stage::draft;
  std::map<std::string, nlohmann::json> extra;
  std::optional<platform::Timestamp> since;
};

// `optional` and `defaulted` behave differently. A null cursor reads as nullopt, while null for
// tags is refused as not a sequence. In the array form [3] is refused because cursor has no
// element, but [3, null] reads, since the four defaulted members may be left off the end.
bool read_json(JsonReader& in, SamplePage& out) {
  return RecordReader(in, "Page")
      .required("limit", out.limit,
                [](JsonReader& in, std::uint32_t& v) {
                  // The range check runs only after the number has been read, so -1 gets the u32
                  // refusal and 0 gets this one.
                  return read_json(in, v) && (v >= 1 || in.fail("limit must be at least 1"));
                })
      .optional("cursor", out.cursor)
      .defaulted("tags", out.tags)
      .defaulted("stage", out.stage)
      .defaulted("extra", out.extra)
      .defaulted("since", out.since)
      .read();
}

void write_json(JsonWriter& w, const SamplePage& v) {
  w.begin_object();
  w.member("limit", v.limit);
  w.member("cursor", v.cursor);
  // Empty tags are left out, which reads back as an empty list because the member is defaulted. An
  // unset `since` is left out in the same way, whereas an unset cursor is written as null.
  if (!v.tags.empty()) w.member("tags", v.tags);
  w.member("stage", v.stage);
  w.member("extra", v.extra);
  if (v.since) w.member("since", v.since);
  w.end_object();
}

// Reads `text` both ways; the refusal from text loses its position for the
// comparison, which `position` checks separately where it is fixed.
template <class T>
std::pair<std::string, std::string> refusals(const std::string& text) {
  std::string from_text = "read";
  std::string from_value = "read";
  if (auto r = read_text<T>(text); !r) {
    from_text = r.error().message;
    const auto at = from_text.rfind(" at line ");
    EXPECT_NE(at, std::string::npos) << from_text;
    if (at != std::string::npos) from_text.resize(at);
  }
  // The input must be well-formed JSON, because the tree is read right after. Malformed text is
  // tested through read_text directly.
  auto tree = platform::parse_json(text);
  EXPECT_TRUE(tree.has_value()) << text;
  if (auto r = read_value<T>(*tree); !r) from_value = r.error().message;
  // A borrowed tree reads alike and is left as it was.
  const nlohmann::json kept = *tree;
  // `kept` is copied after the first tree read, so the comparison below shows what this read alone
  // did to the tree.
  auto borrowed = read_value_in<T>(*tree);
  EXPECT_EQ(borrowed ? std::string("read") : borrowed.error().message, from_value) << text;
  EXPECT_EQ(*tree, kept) << text;
  return {from_text, from_value};
}

struct Case {
  std::string input;
  std::string from_text;   // empty: same as from_value
  std::string from_value;  // "read" when the read succeeds
};

// The modes differ where they see different things. Text meets members as written, so {"name": 6,
// "id": 5} fails on 6, while the tree has id first and fails on 5. Text also sees a repeated id,
// which the tree has already merged into one.
TEST(RecordReader, RefusesAlikeOrAsEachModeDoes) {
  // In the array form, text reads three elements and reports the fourth as trailing characters,
  // while the tree knows its length is 4. Two elements are too few, although an object may leave
  // color out. An unknown member such as colour is passed over with whatever it holds.
  const Case cases[] = {
      {R"({"name": "ui"})", "", "missing field `id`"},
      {R"({"id": 5, "name": 6})", "", "invalid type: integer `5`, expected a string"},
      {R"({"name": 6, "id": 5})", "invalid type: integer `6`, expected a string",
       "invalid type: integer `5`, expected a string"},
      {R"({"id": "1", "name": null})", "", "invalid type: null, expected a string"},
      {R"({"id": "1", "id": "2", "name": "ui"})", "duplicate field `id`", "read"},
      {R"(["1", "ui"])", "", "invalid length 2, expected struct Tag with 3 elements"},
      {R"(["1", "ui", null, 4])", "trailing characters",
       "invalid length 4, expected fewer elements in array"},
      {R"("ui")", "", "invalid type: string \"ui\", expected struct Tag"},
      {"null", "", "invalid type: null, expected struct Tag"},
      {"2.0", "", "invalid type: floating point `2.0`, expected struct Tag"},
      {"true", "", "invalid type: boolean `true`, expected struct Tag"},
      {R"({"id": "1", "name": "ui", "colour": {"x": [1]}})", "", "read"},
      {R"({"id": "1", "name": "ui", "color": ["red"]})", "",
       "invalid type: sequence, expected a string"},
      {R"({"id": "1", "name": "a\"b\u0001"})", "", "read"},
      {R"({"id": ["x"], "name": "ui"})", "", "invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) {
    const auto [text, value] = refusals<Tag>(c.input);
    EXPECT_EQ(value, c.from_value) << c.input;
    EXPECT_EQ(text, c.from_text.empty() ? c.from_value : c.from_text) << c.input;
  }
}

TEST(RecordReader, ReadsBothFormsToTheSameRecord) {
  for (const std::string text : {R"({"color":null,"name":"ui","id":"1"})",
                                 R"({"id":"1","name":"ui"})", R"(["1","ui",null])"}) {
    const auto tree = *platform::parse_json(text);
    // Mode 0 reads text, 1 the tree and 2 the borrowed tree.
    for (const int mode : {0, 1, 2}) {
      auto tag = mode == 0   ? read_text<Tag>(text)
                 : mode == 1 ? read_value<Tag>(tree)
                             : read_value_in<Tag>(tree);
      ASSERT_TRUE(tag.has_value()) << text << ": " << tag.error().message;
      EXPECT_EQ(tag->id, "1");
      EXPECT_EQ(tag->name, "ui");
      EXPECT_EQ(tag->color, std::nullopt);
    }
  }
  auto tag = read_text<Tag>(R"({"id":"1","id":"2","name":"ui"})");
  EXPECT_FALSE(tag.has_value());
  // The tree keeps the last of two equal names, so this read never meets id "1" and cannot refuse
  // the pair as the text read does.
  auto last = read_value<Tag>(*platform::parse_json(R"({"id":"1","id":"2","name":"ui"})"));
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->id, "2");
}

// Numbers are judged by form before range. 2.0 is floating point and so the wrong type, although
// it is whole. 4294967296 is 2^32, one above the u32 maximum, and is an invalid value.
// 18446744073709551616 is 2^64, too large for a 64-bit integer, so it is held as floating point
// and refused by type.
TEST(RecordReader, MembersOfEveryKind) {
  // A stage is a bare word, or an object whose single member is that word with a null value:
  // {"done": null} reads and {"done": 1} does not. For a number, or an object with no members or
  // two, text says just `expected value` while the tree tells what it found.
  const Case cases[] = {
      {R"({"limit": 0})", "", "limit must be at least 1"},
      {R"({"limit": -1})", "", "invalid value: integer `-1`, expected u32"},
      {R"({"limit": 2.0})", "", "invalid type: floating point `2.0`, expected u32"},
      {R"({"limit": 4294967296})", "", "invalid value: integer `4294967296`, expected u32"},
      {R"({"limit": 1e100})", "", "invalid type: floating point `1e100`, expected u32"},
      {R"({"limit": 18446744073709551616})", "",
       "invalid type: floating point `1.8446744073709552e19`, expected u32"},
      {R"({"limit": "5"})", "", "invalid type: string \"5\", expected u32"},
      {R"({"limit": 3, "tags": null})", "", "invalid type: null, expected a sequence"},
      {R"({"limit": 3, "tags": {}})", "", "invalid type: map, expected a sequence"},
      {R"({"limit": 3, "tags": [{"id": "1"}]})", "", "missing field `name`"},
      {R"({"limit": 3, "extra": []})", "", "invalid type: sequence, expected a map"},
      {R"({"limit": 3, "extra": {"b": 1, "a": [null]}, "tags": []})", "", "read"},
      {R"({"limit": 3, "stage": "In-Progress"})", "",
       "unknown variant `In-Progress`, expected one of `draft`, `in-progress`, `done`"},
      {R"({"limit": 3, "stage": 3})", "expected value",
       "invalid type: integer `3`, expected string or map"},
      {R"({"limit": 3, "stage": {}})", "expected value",
       "invalid value: map, expected map with a single key"},
      {R"({"limit": 3, "stage": {"done": null, "draft": null}})", "expected value",
       "invalid value: map, expected map with a single key"},
      {R"({"limit": 3, "stage": {"done": 1}})", "", "invalid type: integer `1`, expected unit"},
      {R"({"limit": 3, "stage": {"done": null}})", "", "read"},
      {R"({"limit": 3, "stage": {"nope": null}})", "",
       "unknown variant `nope`, expected one of `draft`, `in-progress`, `done`"},
      {R"([])", "", "invalid length 0, expected struct Page with 6 elements"},
      {R"([3])", "", "invalid length 1, expected struct Page with 6 elements"},
      {R"([3, null])", "", "read"},
      {R"({"limit": 3, "since": 5})", "",
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {R"({"limit": 3, "since": "2024-05-01"})", "", "premature end of input"},
      {R"({"limit": 3, "since": "2024-05-01T12:00:00+02:00"})", "", "read"},
      {R"([3, null, [], "done", {}, null, 9])", "trailing characters",
       "invalid length 7, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    const auto [text, value] = refusals<SamplePage>(c.input);
    EXPECT_EQ(value, c.from_value) << c.input;
    EXPECT_EQ(text, c.from_text.empty() ? c.from_value : c.from_text) << c.input;
  }
}

TEST(RecordReader, TextRefusalsCarryTheirPosition) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{\"id\":\"1\",\n\"name\":\"x\"} x", "trailing characters at line 2 column 13"},
      {"[\"1\",\"ui\",null,]", "trailing comma at line 1 column 16"},
      {"{\"id\":\"1\",\"name\":\"x\",}", "trailing comma at line 1 column 22"},
      {"{\"id\":\"1\" \"name\":\"x\"}", "expected `,` or `}` at line 1 column 11"},
      {"[\"1\",\"ui\"", "EOF while parsing a list at line 1 column 9"},
      {"{\"id\":nul}", "expected ident at line 1 column 10"},
  };
  for (const auto& [input, expected] : cases) {
    auto r = read_text<Tag>(input);
    ASSERT_FALSE(r.has_value()) << input;
    EXPECT_EQ(r.error().message, expected) << input;
  }
  // A word's single-member object: its member name must be a string.
  const std::pair<std::string, std::string> word_cases[] = {
      {"{\"limit\": 3, \"stage\": 7}", "expected value at line 1 column 23"},
      {"{\"limit\": 3, \"stage\": {}}", "expected value at line 1 column 24"},
      {"{\"limit\": 3, \"stage\": {5: null}}", "key must be a string at line 1 column 24"},
      {"{\"limit\": 3, \"stage\": {\"done\": null",
       "EOF while parsing an object at line 1 column 35"},
  };
  // In {"limit": 3, "stage": {}} the inner brace opens at column 23, so the refusal at column 24
  // falls on the closing brace, where the word had to begin.
  for (const auto& [input, expected] : word_cases) {
    auto page = read_text<SamplePage>(input);
    ASSERT_FALSE(page.has_value()) << input;
    EXPECT_EQ(page.error().message, expected) << input;
  }
}

struct Budget {
  std::uint64_t amount = 0;
};

bool read_json(JsonReader& in, Budget& out) {
  return RecordReader(in, "Budget").required("amount", out.amount, read_nonzero_u64).read();
}

// Zero and -3 are invalid values, while 1.0 is an invalid type because it is written as floating
// point. 18446744073709551615 is 2^64 - 1, the largest u64, and must still read.
TEST(RecordReader, NonzeroCountsRefuseZero) {
  const Case cases[] = {
      {R"({"amount": 0})", "", "invalid value: integer `0`, expected a nonzero u64"},
      {R"({"amount": -3})", "", "invalid value: integer `-3`, expected a nonzero u64"},
      {R"({"amount": 1.0})", "", "invalid type: floating point `1.0`, expected a nonzero u64"},
      {R"([18446744073709551615])", "", "read"},
  };
  for (const auto& c : cases) {
    const auto [text, value] = refusals<Budget>(c.input);
    EXPECT_EQ(value, c.from_value) << c.input;
    EXPECT_EQ(text, c.from_text.empty() ? c.from_value : c.from_text) << c.input;
  }
}

struct Closed {
  std::string a;
  std::optional<std::string> b;
};

// With closed(), an unknown member is refused, where Tag passes over it. Known members are
// unaffected: b may still be null or absent.
bool read_json(JsonReader& in, Closed& out) {
  return RecordReader(in, "Closed").required("a", out.a).optional("b", out.b).closed().read();
}

struct Empty {};

bool read_json(JsonReader& in, Empty&) {
  return RecordReader(in, "Empty").closed().read();
}

TEST(RecordReader, ClosedRecordsRefuseUnknownMembers) {
  EXPECT_EQ(refusals<Closed>(R"({"a":"x","c":1})").second,
            "unknown field `c`, expected `a` or `b`");
  EXPECT_EQ(refusals<Closed>(R"({"a":"x","c":1})").first, "unknown field `c`, expected `a` or `b`");
  EXPECT_EQ(refusals<Empty>(R"({"c":1})").second, "unknown field `c`, there are no fields");
  EXPECT_EQ(refusals<Closed>(R"({"a":"x","b":null})").second, "read");
}

// A choice whose variants carry a value, as {"url": "..."} or {"path": "..."}.
struct Place {
  bool is_url = false;
  std::string text;
};
constexpr std::array<std::string_view, 2> kPlaceWords{"url", "path"};

// The order of steps is fixed: read_variant_word matches the word and sets index and with_value,
// then the payload is read, and end_word finishes the choice after it. Index 0 means url because
// that word comes first in kPlaceWords.
bool read_json(JsonReader& in, Place& out) {
  std::size_t index = 0;
  bool with_value = false;
  if (!read_variant_word(in, kPlaceWords, index, with_value)) return false;
  // A bare "url" is a known word without a payload, so it passes the match above and is refused
  // here. A bare "site" has already failed there with its own message.
  if (!with_value) return in.fail("invalid type: unit variant, expected newtype variant");
  out.is_url = index == 0;
  return read_json(in, out.text) && in.end_word();
}

TEST(VariantWords, ReadChoicesThatCarryAValue) {
  auto url = read_text<Place>(R"({"url": "x"})");
  ASSERT_TRUE(url.has_value());
  EXPECT_TRUE(url->is_url);
  EXPECT_EQ(url->text, "x");
  const Case cases[] = {
      {R"({"path": "p"})", "", "read"},
      {R"("url")", "", "invalid type: unit variant, expected newtype variant"},
      {R"("site")", "", "unknown variant `site`, expected `url` or `path`"},
      {R"({"url": 1})", "", "invalid type: integer `1`, expected a string"},
      {R"([1])", "expected value", "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    const auto [text, value] = refusals<Place>(c.input);
    EXPECT_EQ(value, c.from_value) << c.input;
    EXPECT_EQ(text, c.from_text.empty() ? c.from_value : c.from_text) << c.input;
  }
}

// A path runs from the root to the failing value, with member names as strings and array positions
// counted from zero: the second tag's id gives tags, 1, id. An unknown word adds no step, so
// {"late": null} ends at stage.
TEST(RecordReader, RecordsThePathToTheFailure) {
  struct PathCase {
    std::string_view input;
    std::string_view message;
    std::vector<PathSegment> path;
  };
  const PathCase cases[] = {
      {R"({"limit":1,"tags":[{"id":"1","name":"a"},{"id":2}]})",
       "invalid type: integer `2`, expected a string",
       {std::string("tags"), std::size_t{1}, std::string("id")}},
      // The word of a variant is a step of its own, below the member.
      {R"({"limit":1,"stage":{"in-progress":1}})",
       "invalid type: integer `1`, expected unit",
       {std::string("stage"), std::string("in-progress")}},
      {R"({"limit":1,"stage":{"late":null}})",
       "unknown variant `late`, expected one of `draft`, `in-progress`, `done`",
       {std::string("stage")}},
      // A word read whole leaves nothing behind on the path.
      {R"({"limit":1,"stage":{"done":null},"tags":[{"id":3}]})",
       "invalid type: integer `3`, expected a string",
       {std::string("tags"), std::size_t{0}, std::string("id")}},
  };
  for (const auto& c : cases) {
    auto r = read_value<SamplePage>(*platform::parse_json(c.input));
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error().message, c.message) << c.input;
    EXPECT_EQ(r.error().path, c.path) << c.input;
  }
}

TEST(RecordWriters, WriteDeclarationOrderWhileTreesSortByName) {
  SamplePage page;
  page.limit = 10;
  page.tags = {{"1", "ui", std::nullopt}};
  page.stage = Stage::in_progress;
  // Given as b then a, but std::map sorts its keys, so a comes first even in the output that
  // follows declaration order.
  page.extra = {{"b", 1}, {"a", 2.5}};
  // Milliseconds since the Unix epoch: 1714564800 seconds is 2024-05-01T12:00:00Z, and the
  // remaining 120 become .120 in the text.
  page.since = platform::Timestamp(std::chrono::milliseconds(1714564800120));
  EXPECT_EQ(platform::to_compact(page),
            R"({"limit":10,"cursor":null,"tags":[{"id":"1","name":"ui","color":null}],)"
            R"("stage":"in-progress","extra":{"a":2.5,"b":1},"since":"2024-05-01T12:00:00.120Z"})");
  EXPECT_EQ(platform::to_indented(page), R"({
  "limit": 10,
  "cursor": null,
  "tags": [
    {
      "id": "1",
      "name": "ui",
      "color": null
    }
  ],
  "stage": "in-progress",
  "extra": {
    "a": 2.5,
    "b": 1
  },
  "since": "2024-05-01T12:00:00.120Z"
})");
  // The tree does not keep the order in which members were written, so its output is sorted by
  // name at each level, inside the tag as well.
  const nlohmann::json tree = platform::to_value(page);
  EXPECT_EQ(platform::to_compact(tree),
            R"({"cursor":null,"extra":{"a":2.5,"b":1},"limit":10,)"
            R"("since":"2024-05-01T12:00:00.120Z","stage":"in-progress",)"
            R"("tags":[{"color":null,"id":"1","name":"ui"}]})");
  // Every encoding reads back to the same record.
  for (const auto& read :
       {read_text<SamplePage>(platform::to_compact(page)),
        read_text<SamplePage>(platform::to_indented(page)), read_value<SamplePage>(tree)}) {
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(platform::to_compact(*read), platform::to_compact(page));
  }
}

}  // namespace
}  // namespace veltrax::api
