/*
 * Checks the readers that turn parsed JSON into queries, project filters, page requests, metadata
 * matches and pages, and the writers whose output must read back equal. Two helpers carry most of
 * the cases: one hands back the value read so that a test can compare it, the other feeds in bad
 * input and compares the whole refusal text. Records are accepted both as objects and as arrays in
 * member order, so many cases come in pairs. Where an input has several faults, the expected
 * message also fixes which check runs first.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/json_value.hpp"
#include "veltrax-plugin-api/query.hpp"

namespace veltrax::api {
namespace {

using nlohmann::json;

// One bad input and the exact message it must produce. The input has to be well-formed JSON,
// because the refusal under test comes from the reader, after parsing.
struct Refusal {
  const char* input;
  const char* message;
};

// Reads each input as T and compares the refusal word for word. The type has to be named at the
// call, since nothing in the argument list lets the compiler deduce it.
template <typename T>
void expect_refusals(std::initializer_list<Refusal> cases) {
  for (const Refusal& c : cases) {
    const auto read = read_value<T>(json::parse(c.input));
    // Stops before error() is asked of a successful read. A fatal assertion only returns from this
    // helper, so the remaining cases of this list are skipped while the calling test carries on
    // with its next statement.
    ASSERT_FALSE(read) << c.input;
    EXPECT_EQ(read.error().message, c.message) << c.input;
  }
}

// Gives back the value read, or a default-made T after recording a failure, so the caller's
// comparison can still run. T must therefore be default-constructible. Where the expected value is
// itself the default, the check in here is what tells a failed read from a good one.
template <typename T>
T read_ok(std::string_view text) {
  auto read = read_value<T>(json::parse(text));
  EXPECT_TRUE(read) << text << ": " << (read ? "" : read.error().message);
  // Moves the value out of the result, which is local and not used again.
  return read ? std::move(*read) : T{};
}

// All three lists are spelled out because the labels reader requires each of them: leaving out
// all_of, for instance, is refused.
constexpr const char* kEmptyLabels = R"({"any_of": [], "all_of": [], "none_of": []})";

// A query needs only labels, statuses and project in object form. The other members fall back to
// the values of a default-made TaskQuery.
TEST(TaskQueryReader, DefaultsTheNewerMembers) {
  const TaskQuery empty;
  // Wrapping the first literal in std::string makes the joining work, since two plain character
  // pointers cannot be added.
  EXPECT_EQ(read_ok<TaskQuery>(std::string(R"({"labels": )") + kEmptyLabels +
                               R"(, "statuses": [], "project": "any"})"),
            empty);
  // The array form goes by position: text, labels, statuses, project. The four later elements may
  // be left off the end, but text comes first and so needs a null to hold its place.
  EXPECT_EQ(read_ok<TaskQuery>(std::string("[null, ") + kEmptyLabels + R"(, [], "any"])"), empty);
  // An explicit null counts as absent for commented_since and origin, and a member with an unknown
  // name is skipped whatever it holds.
  EXPECT_EQ(read_ok<TaskQuery>(std::string(R"({"labels": )") + kEmptyLabels +
                               R"(, "statuses": [], "project": "any", "commented_since": null,
                                  "origin": null, "unknown": {"x": 1}})"),
            empty);

  // Sets every member at once and mixes the accepted spellings: the first metadata entry is an
  // object without a path, the second an array of key, path and value.
  const TaskQuery full = read_ok<TaskQuery>(
      R"({"text": {"terms": " Fix ", "fields": {"title": null}},
          "labels": {"any_of": ["A"], "all_of": [], "none_of": ["b"]},
          "statuses": ["in-progress"], "project": {"is": ""}, "priorities": ["high"],
          "commented_since": "2024-05-01T10:00:00.5+02:00",
          "metadata": [{"key": "a.b", "value": "v"}, ["k", ["p"], "w"]], "origin": "work:42"})");
  // Fatal, because the next lines dereference the optional.
  ASSERT_TRUE(full.text);
  // The blanks around the terms must survive, so the reader does not trim.
  EXPECT_EQ(full.text->terms, " Fix ");
  // The input spells this choice as a map from its name to null, which reads like the bare word.
  EXPECT_EQ(full.text->fields, TextFields::title);
  EXPECT_EQ(full.labels.any_of, std::vector<std::string>{"A"});
  EXPECT_EQ(full.statuses, std::vector{StatusCategory::in_progress});
  EXPECT_EQ(full.project, ProjectFilter::is(""));
  EXPECT_EQ(full.priorities, std::vector{Priority::high});
  ASSERT_TRUE(full.commented_since);
  // The offset is folded into UTC: 10:00:00.5 at +02:00 is 08:00:00.5, written with three fraction
  // digits.
  EXPECT_EQ(platform::format_rfc3339(*full.commented_since), "2024-05-01T08:00:00.500Z");
  ASSERT_EQ(full.metadata.size(), 2u);
  EXPECT_EQ(full.metadata[1].path(), std::vector<std::string>{"p"});
  EXPECT_EQ(full.origin, std::optional<std::string>("work:42"));
}

TEST(TaskQueryReader, RoundTripsThroughTheWriter) {
  // Every member gets a value other than its default, so one that the writer or the reader dropped
  // would break the equality below.
  TaskQuery query;
  query.text = TextQuery{"x\"y", TextFields::content};
  query.labels = {{"a"}, {"b", "c"}, {}};
  query.statuses = {StatusCategory::done};
  query.project = ProjectFilter::orphans();
  query.priorities = {Priority::low, Priority::none};
  // The last six digits lie below a millisecond, so the comparison fails if the text form rounds
  // to milliseconds or microseconds.
  query.commented_since = Timestamp(std::chrono::nanoseconds(1'700'000'000'123'456'789));
  query.metadata = {MetadataMatch::make("a.b", {"c"}, "d").value()};
  query.origin = "work:1";
  EXPECT_EQ(read_ok<TaskQuery>(write_task_query_value(query).dump()), query);
  // A signed 64-bit count of nanoseconds from 1970 reaches only from about 1677 to 2262. All four
  // instants lie outside that span, so they would not survive if the time passed through such a
  // count.
  for (const char* instant : {"0001-01-01T00:00:00Z", "1600-01-01T00:00:00Z",
                              "2300-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    query.commented_since = platform::parse_rfc3339(instant).value();
    const auto written = write_task_query_value(query);
    // A time on a whole second is written without a fraction, so the text equals the input
    // exactly.
    EXPECT_EQ(written["commented_since"], instant);
    EXPECT_EQ(read_ok<TaskQuery>(written.dump()), query) << instant;
  }

  ProjectQuery projects;
  projects.statuses = {StatusCategory::todo};
  EXPECT_EQ(read_ok<ProjectQuery>(write_project_query_value(projects).dump()), projects);
  DocumentQuery documents;
  documents.project = ProjectFilter::is("p");
  EXPECT_EQ(read_ok<DocumentQuery>(write_document_query_value(documents).dump()), documents);
}

TEST(TaskQueryReader, Refusals) {
  // When several required members are missing, the first in member order is named, so an empty
  // object reports labels. Metadata entries are checked one at a time and in full: the bad
  // location of the first is reported before the missing value of the second. The location is
  // shown as key and path segments joined by slashes. Too few and too many array elements give
  // different messages, and a null is no substitute for the priorities list.
  expect_refusals<TaskQuery>({
      {"{}", "missing field `labels`"},
      {R"({"labels": {"any_of": []}, "statuses": [], "project": "any"})", "missing field `all_of`"},
      {R"({"labels": {"any_of": [], "all_of": [], "none_of": []}, "project": "any"})",
       "missing field `statuses`"},
      {R"({"labels": {"any_of": [], "all_of": [], "none_of": []}, "statuses": [],
           "project": "any", "priorities": null})",
       "invalid type: null, expected a sequence"},
      {R"({"labels": {"any_of": [], "all_of": [], "none_of": []}, "statuses": [],
           "project": "any", "commented_since": 5})",
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {R"({"labels": {"any_of": [], "all_of": [], "none_of": []}, "statuses": [],
           "project": "any", "metadata": [{"key": "a", "path": ["b", ""], "value": "x"}]})",
       "the metadata location \"a/b/\" has an empty key or segment; next: name a key, and a "
       "non-empty object key for each nested segment"},
      {R"({"labels": {"any_of": [], "all_of": [], "none_of": []}, "statuses": [],
           "project": "any", "metadata": [{"key": "", "value": "x"}, {"key": "a"}]})",
       "the metadata location \"\" has an empty key or segment; next: name a key, and a "
       "non-empty object key for each nested segment"},
      {R"([null, {"any_of": [], "all_of": [], "none_of": []}, []])",
       "invalid length 3, expected struct TaskQuery with 8 elements"},
      {R"([null, {"any_of": [], "all_of": [], "none_of": []}, [], "any", [], null, [], null, 1])",
       "invalid length 9, expected fewer elements in array"},
      {R"("q")", "invalid type: string \"q\", expected struct TaskQuery"},
  });
  expect_refusals<TextQuery>({
      {R"({"terms": "x", "fields": "body"})",
       "unknown variant `body`, expected one of `title`, `content`, `title-or-content`"},
  });
  expect_refusals<ProjectQuery>(
      {{"[]", "invalid length 0, expected struct ProjectQuery with 3 elements"}});
  expect_refusals<DocumentQuery>(
      {{"7", "invalid type: integer `7`, expected struct DocumentQuery"}});
}

// A filter is either a bare word or a map with a single key. The two choices that carry nothing
// take null as their map value, while the third needs a string and so has no bare form.
TEST(ProjectFilterReader, Forms) {
  EXPECT_EQ(read_ok<ProjectFilter>(R"("any")"), ProjectFilter::any());
  EXPECT_EQ(read_ok<ProjectFilter>(R"({"any": null})"), ProjectFilter::any());
  EXPECT_EQ(read_ok<ProjectFilter>(R"("orphans")"), ProjectFilter::orphans());
  EXPECT_EQ(read_ok<ProjectFilter>(R"({"orphans": null})"), ProjectFilter::orphans());
  EXPECT_EQ(read_ok<ProjectFilter>(R"({"is": "p1"})"), ProjectFilter::is("p1"));
  // The number of keys matters even if each key would be fine alone, and words are matched with
  // their case.
  expect_refusals<ProjectFilter>({
      {R"("is")", "invalid type: unit variant, expected newtype variant"},
      {R"({"is": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"is": null})", "invalid type: null, expected a string"},
      {R"({"any": 1})", "invalid type: integer `1`, expected unit"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"any": null, "is": "p1"})", "invalid value: map, expected map with a single key"},
      {R"("Any")", "unknown variant `Any`, expected one of `any`, `orphans`, `is`"},
      {"3", "invalid type: integer `3`, expected string or map"},
  });
}

TEST(PageRequestReader, LimitAndCursor) {
  // A null cursor, an omitted one and a null in the first array place all read as no cursor.
  EXPECT_EQ(read_ok<PageRequest>(R"({"cursor": null, "limit": 1})"),
            (PageRequest{std::nullopt, 1}));
  EXPECT_EQ(read_ok<PageRequest>(R"({"limit": 1})"), (PageRequest{std::nullopt, 1}));
  EXPECT_EQ(read_ok<PageRequest>("[null, 1]"), (PageRequest{std::nullopt, 1}));
  // 4294967295 is the largest value 32 unsigned bits can hold; the refusals below try the next
  // number up.
  EXPECT_EQ(read_ok<PageRequest>(R"(["", 4294967295])"), (PageRequest{Cursor{""}, 4294967295u}));
  // The lower bound on limit is checked only after the members have been read, so a wrong cursor
  // type wins over a limit of 0. In the one-element array holding 1, that number stands in the
  // cursor's place and fails on its type before the length is looked at. A number written as 2.0
  // is refused although its value is whole.
  expect_refusals<PageRequest>({
      {R"({"limit": 0})", "limit must be at least 1; a page of no rows is not a page"},
      {R"({"limit": -1})", "invalid value: integer `-1`, expected u32"},
      {R"({"limit": 2.0})", "invalid type: floating point `2.0`, expected u32"},
      {R"({"limit": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"limit": "5"})", "invalid type: string \"5\", expected u32"},
      {R"({"cursor": 5, "limit": 0})", "invalid type: integer `5`, expected a string"},
      {"[]", "invalid length 0, expected struct PageRequest with 2 elements"},
      {"[null]", "invalid length 1, expected struct PageRequest with 2 elements"},
      {"[1]", "invalid type: integer `1`, expected a string"},
      {"{}", "missing field `limit`"},
  });
}

// The members are read first and the location judged afterwards, so an entry with both a bad key
// and no value reports the missing value.
TEST(MetadataMatchReader, ReadsTheWireRecordThenChecksTheLocation) {
  const auto read = read_value<MetadataMatch>(json::parse(R"(["k", [], "v"])"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->key(), "k");
  const struct {
    const char* input;
    const char* message;
  } cases[] = {
      {R"({"key": ""})", "missing field `value`"},
      {R"(["k"])", "invalid length 2, expected struct Wire with 3 elements"},
      {R"("k=v")", "invalid type: string \"k=v\", expected struct Wire"},
      {R"({"key": "", "value": "x"})",
       "the metadata location \"\" has an empty key or segment; next: name a key, and a "
       "non-empty object key for each nested segment"},
  };
  for (const auto& c : cases) {
    const auto refused = read_value<MetadataMatch>(json::parse(c.input));
    ASSERT_FALSE(refused) << c.input;
    EXPECT_EQ(refused.error().message, c.message);
  }
}

// The object form may omit next, but the array form must have both elements. One faulty item
// refuses the whole page.
TEST(PageReader, ArrayAndObjectForms) {
  using Labels = Page<Label>;
  EXPECT_EQ(read_ok<Labels>("[[], null]"), Labels{});
  EXPECT_EQ(read_ok<Labels>(R"({"items": [], "total": 3})"), Labels{});
  const Labels page = read_ok<Labels>(R"({"items": [{"id": "1", "name": "ui"}], "next": ""})");
  EXPECT_EQ(page.items.size(), 1u);
  EXPECT_EQ(page.next, Cursor{""});
  expect_refusals<Labels>({
      {R"(["x", null])", "invalid type: string \"x\", expected a sequence"},
      {"[[], 7]", "invalid type: integer `7`, expected a string"},
      {"[[]]", "invalid length 1, expected struct Page with 2 elements"},
      {R"({"next": null})", "missing field `items`"},
      {R"({"items": {}})", "invalid type: map, expected a sequence"},
      {R"({"items": [{"id": "1", "name": "ui"}, {"id": "2"}]})", "missing field `name`"},
      {"true", "invalid type: boolean `true`, expected struct Page"},
  });
  // The writer keeps next as null on the last page instead of leaving the member out.
  EXPECT_EQ(platform::to_value(Labels{}).dump(), R"({"items":[],"next":null})");
}

}  // namespace
}  // namespace veltrax::api
