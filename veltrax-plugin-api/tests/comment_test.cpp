/*
 * Fixes the exact form in which a comment's origin travels, first as a marker at the end of the
 * body and then as JSON. The marker tests write an origin behind a body, read it back, and check
 * that anything short of a well-formed trailing marker leaves the body untouched. Further tests
 * cover edits, which must not lose the stored origin, and the refusal of empty bodies. The JSON
 * tests cover the object and array forms of origins, comments, copies and new comments, with the
 * wording of their refusals.
 */
#include "veltrax-plugin-api/comment.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "veltrax-plugin-api/comment_json.hpp"

namespace veltrax::api {
namespace {

using namespace std::chrono;

// Builds an instant from a UTC day plus an offset, so 2024-05-01 with 12h is noon UTC.
Timestamp at(sys_days day, nanoseconds since_midnight = {}) {
  return Timestamp(day) + since_midnight;
}

// The JSON stands between backticks inside an HTML comment, so neither a backtick nor the
// comment's end may appear raw in a written value.
const std::string kOpening = "<!-- veltrax.comment_origin `";
const std::string kClosing = "` -->";

// The origin shared by the marker tests. It has no update time and no URL, which makes the writer
// show how it treats absent fields.
CommentOrigin gh_origin() {
  return CommentOrigin{"gh:12", "c1", "ann", at(2024y / May / 1, 12h), std::nullopt, std::nullopt};
}

Comment plain(std::string body) {
  return Comment{.id = "9", .body = std::move(body)};
}
Comment plain_with(std::string id, std::string body) {
  return Comment{.id = std::move(id), .body = std::move(body)};
}

TEST(CommentMarker, WritesTheExactBytes) {
  // Bytes are compared, so key order matters, and absent fields must appear as null instead of
  // being left out.
  EXPECT_EQ(write_comment_origin_marker(gh_origin(), "hello"),
            "hello\n\n<!-- veltrax.comment_origin "
            "`{\"task\":\"gh:12\",\"id\":\"c1\",\"author\":\"ann\",\"created_at\":\"2024-05-01T12:"
            "00:00Z\",\"updated_at\":null,\"url\":null}` -->");
  const CommentOrigin tricky{
      "gh:<a>`",         "c\"1", "a\\b\n<!-- x -->", std::nullopt, at(2024y / May / 1, 120ms),
      "https://x/?q=`1`"};
  // An empty body still gets the two separating line feeds, so the reader can take away the same
  // two every time. The 120 ms show as three fraction digits.
  EXPECT_EQ(
      write_comment_origin_marker(tricky, ""),
      "\n\n" + kOpening +
          R"({"task":"gh:\u003ca\u003e\u0060","id":"c\"1","author":"a\\b\n\u003c!-- x --\u003e","created_at":null,"updated_at":"2024-05-01T00:00:00.120Z","url":"https://x/?q=\u00601\u0060"})" +
          kClosing);
}

TEST(CommentMarker, RoundTripsBodyAndOrigin) {
  const CommentOrigin origins[] = {
      gh_origin(),
      CommentOrigin{"linear:ENG-1", "x", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      CommentOrigin{"gh:<a>`", "c`1", "<b>", at(2024y / May / 1, 123us),
                    at(2025y / January / 2, 1ns), "https://x/<y>?`z`"},
  };
  // Line feeds at the end of a body must survive: "a\n" is stored with three line feeds before the
  // marker, and reading removes two. The last body itself ends in text shaped like a marker, which
  // must stay in the body because the real marker follows it.
  const std::string bodies[] = {"hello",
                                " ",
                                "",
                                "a\n",
                                "a\n\n",
                                "a\n\n\n",
                                "über\tline\r\n",
                                "x\n\n<!-- veltrax.comment_origin `{}` -->"};
  for (const CommentOrigin& origin : origins) {
    for (const std::string& body : bodies) {
      const Comment read =
          parse_comment_origin_marker(plain(write_comment_origin_marker(origin, body)));
      EXPECT_EQ(read.body, body);
      EXPECT_EQ(read.origin, origin) << body;
    }
  }
}

// One body to read. When `read` is false, `visible` is not consulted, because the body must then
// come back whole.
struct MarkerCase {
  std::string label;
  std::string body;
  std::string visible;  // the body after reading
  bool read;
};

TEST(CommentMarker, ReadsOnlyAWellFormedTrailingMarker) {
  const std::string good = kOpening + R"({"task":"gh:1","id":"c1"})" + kClosing;
  const std::string other = kOpening + R"({"task":"gh:2","id":"c2"})" + kClosing;
  // Puts the JSON between the marker's ends as it stands, without escaping, so that malformed
  // contents can be tried.
  auto marked = [&](std::string json) { return kOpening + json + kClosing; };
  // Reading removes exactly two line feeds before the marker or none: three leave "hi\n", and a
  // single one stays. White space after the marker is dropped with it, even the wide space U+3000,
  // but other text after it means there is no marker. The JSON must be complete and unrepeated,
  // and its task needs a lower-case source name, a colon and a native id.
  const MarkerCase cases[] = {
      {"plain marker", "hi\n\n" + good, "hi", true},
      {"three line feeds keep one", "hi\n\n\n" + good, "hi\n", true},
      {"one line feed stays", "hi\n" + good, "hi\n", true},
      {"marker only", good, "", true},
      {"trailing white space", "hi\n\n" + good + " \n\t\u3000", "hi", true},
      {"last of two markers", "a\n\n" + other + "\n\nb\n\n" + good, "a\n\n" + other + "\n\nb",
       true},
      {"extra members ignored", "hi\n\n" + marked(R"({"task":"gh:1","id":"c1","x":[1]})"), "hi",
       true},
      {"array form", "hi\n\n" + marked(R"(["gh:1","c1",null,null,null,null])"), "hi", true},
      {"text after it", "hi\n\n" + good + " x", "", false},
      {"empty object", "hi\n\n" + marked("{}"), "", false},
      {"no id", "hi\n\n" + marked(R"({"task":"gh:1"})"), "", false},
      {"no colon", "hi\n\n" + marked(R"({"task":"gh12","id":"c1"})"), "", false},
      {"no native id", "hi\n\n" + marked(R"({"task":"gh:","id":"c1"})"), "", false},
      {"bad source name", "hi\n\n" + marked(R"({"task":"GH:1","id":"c1"})"), "", false},
      {"duplicate key", "hi\n\n" + marked(R"({"task":"gh:1","id":"c1","id":"c2"})"), "", false},
      {"trailing text in JSON", "hi\n\n" + marked(R"({"task":"gh:1","id":"c1"} x)"), "", false},
      {"bad time", "hi\n\n" + marked(R"({"task":"gh:1","id":"c1","created_at":"now"})"), "", false},
      {"short array", "hi\n\n" + marked(R"(["gh:1","c1"])"), "", false},
      {"no closing", "hi\n\n" + kOpening + R"({"task":"gh:1","id":"c1"})", "", false},
      {"closing too short", "hi\n\n" + kOpening + "-->", "", false},
  };
  for (const MarkerCase& c : cases) {
    const Comment read = parse_comment_origin_marker(plain(c.body));
    EXPECT_EQ(read.origin.has_value(), c.read) << c.label;
    // A marker that cannot be read is treated as ordinary text, so it stays visible in the body.
    EXPECT_EQ(read.body, c.read ? c.visible : c.body) << c.label;
    if (c.read) {
      // Both sample markers have ids that start with "c". In the case with two markers, the
      // expected body shows which one was taken, since it still holds `other`.
      EXPECT_EQ(read.origin->id.substr(0, 1), "c") << c.label;
    }
  }
}

TEST(CommentMarker, ACarriedOriginWinsOverTheBody) {
  // The body names gh:12 while the field set below names lin:7, so the result shows which of the
  // two was used.
  const std::string body = write_comment_origin_marker(gh_origin(), "hi");
  Comment comment = plain(body);
  comment.origin = CommentOrigin{"lin:7", "c7"};
  Comment read = parse_comment_origin_marker(comment);
  // With an origin already in the field, the body is not searched, and its marker stays in the
  // text.
  EXPECT_EQ(read.body, body);
  EXPECT_EQ(read.origin, comment.origin);

  // A carried origin whose task has no colon is dropped. The body's marker does not step in for
  // it: the result has no origin, and the marker is still in the text.
  comment.origin = CommentOrigin{"nocolon", "c7"};
  read = parse_comment_origin_marker(comment);
  EXPECT_EQ(read.body, body);
  EXPECT_EQ(read.origin, std::nullopt);
}

TEST(CommentMarker, EditsKeepTheStoredOrigin) {
  // The edit has no marker of its own, so the one in the stored body is written behind the new
  // text. Without this step an edit would erase where the comment came from.
  const std::string stored = write_comment_origin_marker(gh_origin(), "old text");
  const CommentBody edit = CommentBody::create("new text").value();
  EXPECT_EQ(checked_comment_body(stored, edit).str(),
            write_comment_origin_marker(gh_origin(), "new text"));

  // An edit that brings a readable marker is kept as it is, so lin:7 replaces the stored gh:12.
  const CommentOrigin other{"lin:7", "c7"};
  const CommentBody own = CommentBody::create(write_comment_origin_marker(other, "mine")).value();
  EXPECT_EQ(checked_comment_body(stored, own), own);
  EXPECT_EQ(checked_comment_body("no marker", edit), edit);
  // An unreadable stored marker carries nothing over.
  EXPECT_EQ(checked_comment_body("x\n\n" + kOpening + "{}" + kClosing, edit), edit);
}

// Emptiness is the only ground for refusal here: a single space or line feed counts as text.
TEST(CommentBody, RefusesOnlyTheEmptyText) {
  EXPECT_EQ(CommentBody::create("").error(),
            SourceError::refused("a comment body cannot be empty; write what the comment says"));
  EXPECT_EQ(CommentBody::create("\n")->str(), "\n");
  EXPECT_EQ(CommentBody::create(" ")->str(), " ");
}

// On success the check hands back the origin itself. On failure the task is quoted with escapes,
// so its quote and line feed cannot break up the message.
TEST(CommentOrigin, CopiesNeedAQualifiedTask) {
  EXPECT_EQ(bad_origin_task_error(gh_origin()), gh_origin());
  EXPECT_EQ(bad_origin_task_error(CommentOrigin{"gh\"12\n", "c1"}).error(),
            SourceError::malformed("a copied comment's origin names its task as \"gh\\\"12\\n\", "
                                   "which is not a qualified task id `<source>:<native task id>`"));
  EXPECT_EQ(refuse_no_comments("local-md"),
            SourceError::refused("the local-md plugin has no comments"));
}

// --- JSON forms ---------------------------------------------------------------

nlohmann::json parse(std::string_view text) {
  // Throws on invalid JSON, so a mistyped sample ends the test with an exception and is not
  // mistaken for a refusal by the reader under test.
  return nlohmann::json::parse(text);
}

TEST(CommentJson, OriginReaderForms) {
  EXPECT_EQ(read_comment_origin(parse(R"({"task": "gh:1", "id": "c1"})")),
            (CommentOrigin{"gh:1", "c1"}));
  // This reader takes a task without a colon, which the marker reader refuses. Checking the task's
  // form is a separate step, done by bad_origin_task_error.
  EXPECT_EQ(read_comment_origin(parse(R"({"task": "nocolon", "id": "c1", "x": 1})"))->task,
            "nocolon");
  // The array form has no names to go by, so all six places must be filled, with null for what is
  // absent.
  EXPECT_EQ(read_comment_origin(parse(R"(["gh:1", "c1", null, null, null, null])")),
            (CommentOrigin{"gh:1", "c1"}));
  // Offsets are converted to UTC: 14:00 at +02:00 is 12:00.
  EXPECT_EQ(read_comment_origin(
                parse(R"({"task": "gh:1", "id": "c", "created_at": "2024-05-01T14:00:00+02:00"})"))
                ->created_at,
            at(2024y / May / 1, 12h));
  // Fields are missed in a fixed order: the empty object lacks both `task` and `id`, yet the
  // message names `task`.
  const std::pair<std::string_view, std::string_view> refusals[] = {
      {R"({"id": "c1"})", "missing field `task`"},
      {R"({})", "missing field `task`"},
      {R"({"task": "gh:1"})", "missing field `id`"},
      {R"(["gh:1", "c1"])", "invalid length 2, expected struct CommentOrigin with 6 elements"},
      {R"({"task": "gh:1", "id": "c1", "created_at": "yesterday"})",
       "input contains invalid characters"},
      {R"({"task": "gh:1", "id": 5})", "invalid type: integer `5`, expected a string"},
      {R"("gh:1")", R"(invalid type: string "gh:1", expected struct CommentOrigin)"},
  };
  for (const auto& [text, message] : refusals) {
    EXPECT_EQ(read_comment_origin(parse(text)).error(), message) << text;
  }
}

TEST(CommentJson, CommentReaderForms) {
  // An empty body is valid when a comment is read, although CommentBody refuses one for writing.
  const Comment full{"1", "ann", at(2024y / May / 1),        std::nullopt,
                     "",  "u",   CommentOrigin{"gh:1", "c1"}};
  EXPECT_EQ(
      read_comment(parse(
          R"(["1", "ann", "2024-05-01T00:00:00Z", null, "", "u", ["gh:1", "c1", null, null, null, null]])")),
      full);
  // The seventh element, the origin, may be left off an array read as a value. Five elements are
  // too few and eight too many, as the refusals below show.
  EXPECT_EQ(read_comment(parse(R"(["1", null, null, null, "b", null])")), plain_with("1", "b"));
  EXPECT_EQ(read_comment(parse(R"({"id": "1", "body": "b", "origin": null})")),
            plain_with("1", "b"));
  const std::pair<std::string_view, std::string_view> refusals[] = {
      {R"(["1", null, null, null, "b"])",
       "invalid length 5, expected struct Comment with 7 elements"},
      {R"(["1", null, null, null, "b", null, null, 8])",
       "invalid length 8, expected fewer elements in array"},
      {R"({"body": "b"})", "missing field `id`"},
      {R"({})", "missing field `id`"},
      {R"({"id": "1"})", "missing field `body`"},
  };
  for (const auto& [text, message] : refusals) {
    EXPECT_EQ(read_comment(parse(text)).error(), message) << text;
  }
}

// An absent origin is left out of the text altogether, unlike the other absent fields, which are
// written as null. The round trip is run without an origin and then with one.
TEST(CommentJson, TextFormsRoundTrip) {
  Comment comment{"1",   std::nullopt, std::nullopt, at(2024y / May / 1, 123us),
                  "b\n", std::nullopt, std::nullopt};
  EXPECT_EQ(
      write_comment_text(comment),
      R"({"id":"1","author":null,"created_at":null,"updated_at":"2024-05-01T00:00:00.000123Z","body":"b\n","url":null})");
  EXPECT_EQ(read_comment_text(write_comment_text(comment)), comment);
  comment.origin = gh_origin();
  EXPECT_EQ(read_comment_text(write_comment_text(comment)), comment);
  EXPECT_EQ(read_comment(parse(write_comment_text(comment))), comment);
  // The text form of a cached comment holds all seven elements.
  EXPECT_EQ(read_comment_text(R"(["1", null, null, null, "b", null])").error().substr(0, 59),
            "invalid length 6, expected struct Comment with 7 elements a");
  // A repeated key can be noticed only while reading text, since a parsed JSON value holds one
  // entry per key.
  EXPECT_EQ(read_comment_text(R"({"id":"1","body":"","body":"x"})").error().substr(0, 22),
            "duplicate field `body`");
}

TEST(CommentJson, CopiesAndNewComments) {
  // The refusal from CommentBody::create, behind the prefix that a refused error gets when
  // displayed.
  const std::string empty_body =
      "the source refused the request: a comment body cannot be empty; write what the comment "
      "says";
  // A copy must say where it came from, so `origin` is required. Leaving it out and giving null
  // are both refused, with different messages.
  const auto copy = read_comment_copy(
      parse(R"({"body": "x", "origin": ["gh:1", "c1", null, null, null, null]})"));
  ASSERT_TRUE(copy.has_value()) << copy.error();
  EXPECT_EQ(copy->body.str(), "x");
  EXPECT_EQ(copy->origin, (CommentOrigin{"gh:1", "c1"}));
  EXPECT_EQ(
      read_comment_copy(parse(R"({"body": "", "origin": {"task": "gh:1", "id": "c1"}})")).error(),
      empty_body);
  EXPECT_EQ(read_comment_copy(parse(R"({"body": "x"})")).error(), "missing field `origin`");
  EXPECT_EQ(read_comment_copy(parse(R"({"body": "x", "origin": null})")).error(),
            "invalid type: null, expected struct CommentOrigin");
  EXPECT_EQ(read_comment_copy(parse(R"(["x"])")).error(),
            "invalid length 1, expected struct CommentCopy with 2 elements");

  EXPECT_EQ(read_new_comment(parse(R"({"body": "x"})"))->author, std::nullopt);
  // The author may be left off the array, so one element of the two is enough. The empty array
  // fails because the body is missing.
  EXPECT_EQ(read_new_comment(parse(R"(["x"])"))->body.str(), "x");
  EXPECT_EQ(read_new_comment(parse(R"(["x", "ann"])"))->author, "ann");
  EXPECT_EQ(read_new_comment(parse(R"({"body": " "})"))->body.str(), " ");
  EXPECT_EQ(read_new_comment(parse("[]")).error(),
            "invalid length 0, expected struct NewComment with 2 elements");
  EXPECT_EQ(read_new_comment(parse(R"({"author": "ann"})")).error(), "missing field `body`");
  EXPECT_EQ(read_new_comment(parse(R"([""])")).error(), empty_body);
  EXPECT_EQ(read_new_comment(parse(R"({"body": 1})")).error(),
            "invalid type: integer `1`, expected a string");
}

}  // namespace
}  // namespace veltrax::api
