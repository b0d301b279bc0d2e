/*
 * Checks how queries are applied to data already at hand, and how they are printed for
 * diagnostics. Metadata and origin filters look at a task's metadata, label and text filters
 * compare after lower-casing, and project filters compare ids as they stand. The tests are mostly
 * tables of a filter, the data and the expected verdict. The diagnostic texts matter beyond their
 * looks: two queries that differ must print differently, so quoting and the mark for an absent
 * value are tested with near misses.
 */
#include <gtest/gtest.h>

#include "veltrax-plugin-api/query.hpp"

namespace veltrax::api {
namespace {

using nlohmann::json;

// For matches that are valid by construction; a refused key or segment is tested through make
// itself, without unwrapping.
MetadataMatch metadata_match(std::string key, std::vector<std::string> path, std::string value) {
  return MetadataMatch::make(std::move(key), std::move(path), std::move(value)).value();
}

TEST(MetadataMatch, RefusesEmptyKeyOrSegmentNamingTheLocation) {
  // `shown` is the location as the message prints it: key and segments joined with slashes, then
  // quoted and escaped. Key `a` with the path `b` and an empty segment gives `"a/b/"`, where the
  // trailing slash gives the empty segment away.
  const struct {
    std::string key;
    std::vector<std::string> path;
    std::string shown;
  } cases[] = {
      {"a", {"b", ""}, R"("a/b/")"},
      {"", {}, R"("")"},
      {"", {"x"}, R"("/x")"},
      {"a\"b", {""}, R"("a\"b/")"},
  };
  for (const auto& c : cases) {
    const auto made = MetadataMatch::make(c.key, c.path, "v");
    ASSERT_FALSE(made) << c.shown;
    EXPECT_EQ(made.error(), "the metadata location " + c.shown +
                                " has an empty key or segment; next: name a key, and a non-empty "
                                "object key for each nested segment");
  }
  // Just the key and the segments have to be non-empty; an empty value is a legitimate string to
  // look for.
  const auto made = MetadataMatch::make("work.area", {"a", "b"}, "");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->location(), "work.area/a/b");
  EXPECT_EQ(made->value(), "");
}

TEST(MetadataMatch, HoldsOnlyForTheStringAtItsLocation) {
  // The key is looked up whole, so `work.area` does not reach `area` inside an object stored under
  // `work`; nesting is spelt in the path. What is found there must be a string with the same
  // bytes: the number 42 does not match "42", null does not match "null", and an array is not
  // searched for the value.
  const struct {
    const char* name;
    MetadataMatch m;
    Metadata metadata;
    bool holds;
  } cases[] = {
      {"top-level string", metadata_match("work.team", {}, "ui"), {{"work.team", "ui"}}, true},
      {"case differs", metadata_match("work.team", {}, "ui"), {{"work.team", "UI"}}, false},
      {"array holding it",
       metadata_match("work.team", {}, "ui"),
       {{"work.team", json::array({"ui"})}},
       false},
      {"absent", metadata_match("work.team", {}, "ui"), {{"work.other", "ui"}}, false},
      {"number whose text equals", metadata_match("work.n", {}, "42"), {{"work.n", 42}}, false},
      {"null", metadata_match("work.n", {}, "null"), {{"work.n", nullptr}}, false},
      {"nested",
       metadata_match("work.review", {"owner", "name"}, "ana"),
       {{"work.review", json{{"owner", {{"name", "ana"}}}}}},
       true},
      {"path through a string",
       metadata_match("work.review", {"owner", "name"}, "ana"),
       {{"work.review", json{{"owner", "ana"}}}},
       false},
      {"empty object",
       metadata_match("work.review", {"owner"}, "ana"),
       {{"work.review", json::object()}},
       false},
      {"nested object is not a string",
       metadata_match("work.review", {"owner"}, "ana"),
       {{"work.review", json{{"owner", {{"name", "ana"}}}}}},
       false},
      {"dotted key is one key",
       metadata_match("work.area", {}, "x"),
       {{"work", json{{"area", "x"}}}},
       false},
      {"dotted key read whole", metadata_match("work.area", {}, "x"), {{"work.area", "x"}}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(metadata_match_holds(c.m, c.metadata), c.holds) << c.name;
  }
}

TEST(TaskQueryFilters, MetadataMatchesCombineByAnd) {
  TaskQuery query;
  const Metadata metadata{{"a.b", "1"}, {"c.d", "2"}};
  // With no matches listed there is nothing to fail, so the filter passes.
  EXPECT_TRUE(matches_metadata_filters(query, metadata));
  query.metadata = {metadata_match("a.b", {}, "1"), metadata_match("c.d", {}, "2")};
  EXPECT_TRUE(matches_metadata_filters(query, metadata));
  // Asks for a second value at `c.d`, which holds "2". One failing match is enough to refuse the
  // task, even though the two before it hold.
  query.metadata.push_back(metadata_match("c.d", {}, "3"));
  EXPECT_FALSE(matches_metadata_filters(query, metadata));
}

TEST(TaskQueryFilters, OriginComparesTheStoredStringByteForByte) {
  TaskQuery query;
  // An unset origin filter passes a task that has no origin. Once the filter is set, the same
  // empty metadata fails, as the last row below shows.
  EXPECT_TRUE(matches_origin_filter(query, {}));
  query.origin = "work:42";
  const struct {
    Metadata metadata;
    bool passes;
  } cases[] = {
      {{{"veltrax.origin", "work:42"}}, true},
      {{{"veltrax.origin", "Work:42"}}, false},
      {{{"veltrax.origin", 42}}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches_origin_filter(query, c.metadata), c.passes) << json(c.metadata).dump();
  }
}

// "οδος" spelt with the final sigma, and with the medial one.
constexpr const char* kOdosFinal = "\xce\xbf\xce\xb4\xce\xbf\xcf\x82";
// Differs from the other spelling in the last byte alone, so a match with one and not the other
// shows which sigma the lower-casing chose.
constexpr const char* kOdosMedial = "\xce\xbf\xce\xb4\xce\xbf\xcf\x83";

// Gives the labels one and the same id, so a verdict can come from nothing but the names.
std::vector<Label> labels(std::initializer_list<const char*> names) {
  std::vector<Label> out;
  for (const char* name : names) out.push_back({"id", name, std::nullopt});
  return out;
}

TEST(LabelFilter, MatchesNamesAfterFullLowerCasing) {
  // The three lists are any_of, all_of and none_of, and an empty list asks for nothing. Both sides
  // are lower-cased but not trimmed, so "ui " is not "ui". A capital sigma at the end of a word
  // becomes the final form, so ΟΔΟΣ matches that spelling and not the medial one. The two bytes of
  // İ become `i` plus a combining dot, which lower-casing letter by letter to a single code point
  // would miss.
  const struct {
    LabelFilter filter;
    std::vector<Label> carried;
    bool passes;
  } cases[] = {
      {{}, {}, true},
      {{{"Urgent"}, {}, {}}, labels({"urgent"}), true},
      {{{"Urgent"}, {}, {}}, labels({"URGENT"}), true},
      {{{}, {}, {"urgent"}}, labels({"URGENT"}), false},
      {{{}, {}, {"urgent"}}, labels({"urgent"}), false},
      {{{"urgent"}, {}, {}}, {}, false},
      {{{"a", "urgent"}, {}, {}}, labels({"x", "urgent"}), true},
      {{{}, {"a", "b"}, {}}, labels({"a"}), false},
      {{{}, {"a", "b"}, {}}, labels({"B", "A"}), true},
      {{{}, {}, {"x"}}, {}, true},
      {{{"ui"}, {}, {}}, labels({"ui "}), false},
      // Beyond ASCII: the final-sigma rule and a mapping to two code points.
      {{{"ΟΔΟΣ"}, {}, {}}, labels({kOdosFinal}), true},
      {{{"ΟΔΟΣ"}, {}, {}}, labels({kOdosMedial}), false},
      {{{"\xc4\xb0"}, {}, {}}, labels({"i\xcc\x87"}), true},
      {{{"ÉTÉ"}, {}, {}}, labels({"été"}), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(label_filter_matches(c.filter, c.carried), c.passes)
        << diagnostic_text(c.filter) << " over " << c.carried.size() << " labels";
  }
}

TEST(TextQuery, MatchesLowerCasedSubstrings) {
  const std::optional<std::string> none;
  // Empty terms are found in an existing text, even an empty one, but absent content has nothing
  // to search, so `none` fails where "" passes. Spaces count: one space does not match two. Terms
  // are lower-cased as a word of their own, so ΟΔΟΣ ends in a final sigma and misses the medial
  // spelling, while the sigma opening ΣΑ becomes the medial one.
  const struct {
    TextQuery query;
    std::string title;
    std::optional<std::string> content;
    bool matches;
  } cases[] = {
      {{"Login", TextFields::title}, "Fix login page", none, true},
      {{"Login", TextFields::content}, "Fix login page", none, false},
      {{"Login", TextFields::content}, "x", "the LOGIN form", true},
      {{"Login", TextFields::title_or_content}, "x", "the LOGIN form", true},
      {{"Login", TextFields::title_or_content}, "Login", none, true},
      {{"Login", TextFields::title_or_content}, "x", "y", false},
      {{"", TextFields::title}, "", none, true},
      {{"", TextFields::content}, "x", none, false},
      {{"", TextFields::content}, "x", "", true},
      {{"fix login", TextFields::title}, "Fix  login", none, false},
      {{"ΟΔΟΣ", TextFields::title}, std::string("η ") + kOdosFinal, none, true},
      {{"ΟΔΟΣ", TextFields::title}, kOdosMedial, none, false},
      {{"ΣΑ", TextFields::title}, "σα", none, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_query_matches(c.query, c.title, c.content), c.matches)
        << diagnostic_text(c.query) << " in " << c.title;
  }
}

TEST(ProjectFilter, ComparesProjectIdsExactly) {
  const std::optional<NativeId> none;
  EXPECT_TRUE(project_filter_matches(ProjectFilter::any(), none));
  EXPECT_TRUE(project_filter_matches(ProjectFilter::any(), "7"));
  EXPECT_TRUE(project_filter_matches(ProjectFilter::orphans(), none));
  EXPECT_FALSE(project_filter_matches(ProjectFilter::orphans(), "7"));
  EXPECT_TRUE(project_filter_matches(ProjectFilter::is("7"), "7"));
  // Ids are compared as strings, so "07" is not "7" although the numbers are equal.
  EXPECT_FALSE(project_filter_matches(ProjectFilter::is("7"), "07"));
  EXPECT_FALSE(project_filter_matches(ProjectFilter::is("7"), none));
}

TEST(DiagnosticText, NamesEveryMemberInOrder) {
  TaskQuery query;
  EXPECT_EQ(diagnostic_text(query),
            "TaskQuery { text: None, labels: LabelFilter { any_of: [], all_of: [], none_of: [] }, "
            "statuses: [], project: any, priorities: [], commented_since: None, metadata: [], "
            "origin: None }");
  // The values contain a quote and a backslash, so the expected text shows the escaping of both:
  // `p\1` is printed as `p\\1`.
  query.text = TextQuery{"a \"b\"", TextFields::title_or_content};
  query.statuses = {StatusCategory::in_progress};
  query.project = ProjectFilter::is("p\\1");
  query.metadata = {metadata_match("a.b", {"c"}, "v")};
  // An empty origin is set all the same and prints as `Some("")`, not as `None`.
  query.origin = "";
  EXPECT_EQ(diagnostic_text(query),
            "TaskQuery { text: Some(TextQuery { terms: \"a \\\"b\\\"\", fields: title-or-content "
            "}), labels: LabelFilter { any_of: [], all_of: [], none_of: [] }, statuses: "
            "[in-progress], project: is(\"p\\\\1\"), priorities: [], commented_since: None, "
            "metadata: [MetadataMatch { key: \"a.b\", path: [\"c\"], value: \"v\" }], origin: "
            "Some(\"\") }");
}

TEST(DiagnosticText, DiffersWheneverAMemberDiffers) {
  const auto with_any = [](std::vector<std::string> any_of) {
    DocumentQuery query;
    query.labels.any_of = std::move(any_of);
    return diagnostic_text(query);
  };
  // Without quotes, one label named `a, b` would print like two labels `a` and `b`.
  EXPECT_NE(with_any({"a, b"}), with_any({"a", "b"}));
  // With quotes but no escaping, this one name would close its own quote and read as two names, so
  // the escapes are what keeps the texts apart.
  EXPECT_NE(with_any({"a\", \"b"}), with_any({"a", "b"}));
  EXPECT_NE(with_any({"a", "b"}), with_any({"b", "a"}));
  EXPECT_NE(with_any({}), with_any({""}));

  TaskQuery absent;
  TaskQuery empty_origin;
  empty_origin.origin = "";
  EXPECT_NE(diagnostic_text(absent), diagnostic_text(empty_origin));
  // The project id "orphans" must not be confused with the filter for tasks without a project, so
  // ids are printed inside `is(...)`.
  EXPECT_NE(diagnostic_text(ProjectFilter::orphans()),
            diagnostic_text(ProjectFilter::is("orphans")));
  EXPECT_NE(diagnostic_text(PageRequest{std::nullopt, 5}),
            diagnostic_text(PageRequest{Cursor{""}, 5}));
}

}  // namespace
}  // namespace veltrax::api
