// Front matter read into its records: what each value shape keeps of the
// YAML, and the exact refusals.
#include <gtest/gtest.h>

#include "veltrax-local-md/front_matter.hpp"

namespace veltrax::local_md {
namespace {

using nlohmann::json;

// Turns a refusal into a recorded, non-fatal failure that shows the YAML and the error, then hands
// back a default record so the caller's remaining comparisons still run. A test that expects a
// refusal has to call the reader itself, since a refusal here counts as a failure.
FrontMatter front_matter_of(std::string_view yaml) {
  auto read = read_front_matter(yaml);
  EXPECT_TRUE(read.has_value()) << yaml << "\n" << (read ? "" : read.error());
  return read.value_or(FrontMatter{});
}

// One entry of a list key, in block style.
std::string entry_yaml(std::string_view key, std::string_view entry) {
  // The entry goes on a single line after a two-space indent: `labels` and `'7'` give "labels:\n
  // - '7'\n". An entry that spans lines would have to carry its own indentation.
  return std::string(key) + ":\n  - " + std::string(entry) + "\n";
}

// `value()` throws when the text is not an origin, so a mistyped expectation fails the test
// instead of being compared.
api::Repository repository(std::string_view text) {
  return api::parse_repository_origin(text).value();
}

// Covers the keys together in one text, with short and detailed entries, block and flow style, and
// a leading comment line. Comparing the whole record also catches a value that lands in the wrong
// field.
TEST(LocalMdFrontMatter, AHandWrittenTaskReadsToExactValues) {
  const auto read = front_matter_of(R"(# written by hand
title: Fix the login
status: In Progress
priority: high
labels:
  - Feature
  - {id: L-2, name: Backend, color: "1d76db"}
project: web
depends_on:
  - other:42
  - {id: 'api:7', kind: related, item: project}
url: https://example.com/1
metadata:
  team: {name: core, size: 3}
  estimate: 2.5
repositories: [github.com/acme/web]
classification: private
delivers: [T-2]
delivered_by: ~
)");
  // Starts from the defaults, so a field that is not assigned below is checked too: `delivered_by:
  // ~` has to leave its field as if the key were absent.
  FrontMatter expected;
  expected.title = "Fix the login";
  expected.status = "In Progress";
  expected.priority = "high";
  // The short form stays a bare string at this stage. Deriving the id "feature" from "Feature"
  // happens later, when the item file is turned into a record.
  expected.labels = {LabelInput{"Feature"}, LabelInput{api::Label{"L-2", "Backend", "1d76db"}}};
  expected.project = "web";
  // "other:42" is one string because its colon has no space after it. The second entry shows that
  // a quoted id, a kind and an item each reach their own member.
  expected.depends_on = {Dependency{"other:42"},
                         Dependency{api::DetailedDependency{"api:7", api::DependencyKind::related,
                                                            api::ItemKind::project}}};
  expected.url = "https://example.com/1";
  // Numbers keep their JSON type, 3 as an integer and 2.5 as a floating-point value, and nested
  // mappings become JSON objects.
  expected.metadata = {{"estimate", 2.5}, {"team", json{{"name", "core"}, {"size", 3}}}};
  expected.repositories = {repository("github.com/acme/web")};
  expected.classification = api::Classification::private_;
  // Link lists are kept as raw JSON here. Whether the entries are usable task ids is decided by
  // `parse_task_file`, which can then name the task in its refusal.
  expected.delivers = json::array({"T-2"});
  EXPECT_EQ(read, expected);
}

// Text without a key, whether empty, blank or made of comments, is a valid empty mapping for the
// three readers. An explicit `~` is different: the task reader refuses it as a unit value.
TEST(LocalMdFrontMatter, EmptyFrontMatterHoldsTheDefaults) {
  for (const char* yaml : {"", "\n\n", "# nothing here\n", "  \n# a\n"}) {
    const auto read = front_matter_of(yaml);
    EXPECT_EQ(read, FrontMatter{}) << yaml;
    // Spelled out because the comparison above holds whatever the default is; this line pins the
    // word itself.
    EXPECT_EQ(read.status, "backlog");
    EXPECT_EQ(read_document_front_matter(yaml).value(), DocumentFrontMatter{});
    EXPECT_EQ(read_filing(yaml).value(), Filing{});
  }
}

// The title is optional, so an unquoted null in its various spellings reads as no title, while
// `''` is an empty title and `'null'` is text. The status is a plain string, so `~` stays "~" and
// a missing value becomes "", which differs from the "backlog" of an absent key. Numbers and
// booleans keep the text they were written with, and an alias takes the text of its anchor.
TEST(LocalMdFrontMatter, ScalarsKeepTheirTextOrTheirNull) {
  const struct {
    std::string_view yaml;
    std::optional<std::string> title;
    std::string status;
  } cases[] = {
      {"status:\n", std::nullopt, ""},
      {"status: ~\n", std::nullopt, "~"},
      {"status: 3\n", std::nullopt, "3"},
      {"status: 'true'\n", std::nullopt, "true"},
      {"title: 7\n", "7", "backlog"},
      {"title: true\n", "true", "backlog"},
      {"title: ~\n", std::nullopt, "backlog"},
      {"title: null\n", std::nullopt, "backlog"},
      {"title:\n", std::nullopt, "backlog"},
      {"title: !!null ~\n", std::nullopt, "backlog"},
      {"title: ''\n", "", "backlog"},
      {"title: 'null'\n", "null", "backlog"},
      {"title: &t Fix\nstatus: *t\n", "Fix", "Fix"},
  };
  for (const auto& c : cases) {
    const auto read = front_matter_of(c.yaml);
    EXPECT_EQ(read.title, c.title) << c.yaml;
    EXPECT_EQ(read.status, c.status) << c.yaml;
  }
}

// The distinction matters later: `parse_task_file` accepts a task without a priority but refuses
// one whose priority is null, so the reader must not merge the two.
TEST(LocalMdFrontMatter, JsonValuedKeysTellNullFromAbsent) {
  EXPECT_EQ(front_matter_of("title: a\n").priority, std::nullopt);
  // An empty optional does not equal a JSON null, so this passes just when the field is set and
  // holds null.
  EXPECT_EQ(front_matter_of("priority:\n").priority, json(nullptr));
  EXPECT_EQ(front_matter_of("priority: ~\n").priority, json(nullptr));
  // A number is kept as a number rather than turned into text, which lets the later refusal print
  // 2 without quotes.
  EXPECT_EQ(front_matter_of("priority: 2\n").priority, json(2));
  // A null link list counts as absent.
  EXPECT_EQ(front_matter_of("delivers: ~\ndelivered_by:\n").delivers, std::nullopt);
  EXPECT_EQ(front_matter_of("delivers: ~\ndelivered_by:\n").delivered_by, std::nullopt);
  // A lone word is accepted here although it is no list; the refusal comes when the item file is
  // parsed.
  EXPECT_EQ(front_matter_of("delivers: T-1\n").delivers, json("T-1"));
}

// A key with nothing after its colon gives an empty list or mapping. This does not extend to a
// written null: `labels: ~` and `metadata: ~` are refused, as the refusal table below shows.
TEST(LocalMdFrontMatter, ListsAndMappingsMayBeEmptyValues) {
  const auto read = front_matter_of("labels:\ndepends_on:\nmetadata:\nrepositories:\n");
  EXPECT_TRUE(read.labels.empty());
  EXPECT_TRUE(read.depends_on.empty());
  EXPECT_TRUE(read.metadata.empty());
  EXPECT_TRUE(read.repositories.empty());
  // The flow forms `[]` and `{}` have to read as well; a refusal of the metadata would fail inside
  // the helper, although just the labels are compared.
  EXPECT_TRUE(front_matter_of("labels: []\nmetadata: {}\n").labels.empty());
}

// Inside metadata a repeated key is no error, unlike a repeated top-level key. `zeta: 1` followed
// by `zeta: two` keeps "two", and in the nested mapping `b: 1` gives way to `b: 3`.
TEST(LocalMdFrontMatter, MetadataIsSortedAndKeepsTheLastRepeat) {
  const auto read = front_matter_of(
      "metadata:\n  zeta: 1\n  alpha: {b: 1, a: 2, b: 3}\n  zeta: two\n  inf: .inf\n"
      "  big: 18446744073709551615\n  low: -9223372036854775808\n");
  // The two large numbers are the ends of the integer range: 18446744073709551615 fits just an
  // unsigned 64-bit value and -9223372036854775808 is the lowest signed one. Infinity has no JSON
  // form and becomes null.
  const MetadataMapping expected = {
      {"alpha", json{{"a", 2}, {"b", 3}}},
      {"big", json(18446744073709551615ULL)},
      {"inf", json(nullptr)},
      {"low", json(INT64_MIN)},
      {"zeta", "two"},
  };
  EXPECT_EQ(read.metadata, expected);
  // Checks the iteration order directly: "alpha" comes first although the text starts with "zeta".
  EXPECT_EQ(read.metadata.begin()->first, "alpha");
}

// An entry is either a string or a mapping, and the mapping may leave out its optional members.
// Members with unknown names or positions are skipped, so `note: skipped` and `7: skipped` change
// nothing.
TEST(LocalMdFrontMatter, EntriesReadInTheirShortOrDetailedForm) {
  // A missing kind means `blocks`; the rows that write the kind as `{}` rely on that being the
  // enum's zero value. A kind may also be a one-entry mapping with a null value, so `{related: ~}`
  // equals `related`, and `{1: ~}` picks the same word by position. The id '42' needs its quotes,
  // because a bare number is refused.
  const struct {
    std::string_view yaml;
    Dependency entry;
  } dependencies[] = {
      {"'42'", {"42"}},
      {"other:42", {"other:42"}},
      {"{id: a}", {api::DetailedDependency{"a", api::DependencyKind::blocks, std::nullopt}}},
      {"{id: a, note: skipped}", {api::DetailedDependency{"a", {}, std::nullopt}}},
      {"{id: a, item: ~}", {api::DetailedDependency{"a", {}, std::nullopt}}},
      {"{id: a, kind: {related: ~}}",
       {api::DetailedDependency{"a", api::DependencyKind::related, std::nullopt}}},
      // Positions stand for names, of members and of words alike.
      {"{0: a, 1: related, 2: project}",
       {api::DetailedDependency{"a", api::DependencyKind::related, api::ItemKind::project}}},
      {"{id: a, kind: {1: ~}, 7: skipped}",
       {api::DetailedDependency{"a", api::DependencyKind::related, std::nullopt}}},
  };
  for (const auto& c : dependencies) {
    const auto read = front_matter_of(entry_yaml("depends_on", c.yaml));
    // Stops the test before the index below could reach into an empty list.
    ASSERT_EQ(read.depends_on.size(), 1u) << c.yaml;
    EXPECT_EQ(read.depends_on[0], c.entry) << c.yaml;
  }

  // For a label, positions 0, 1 and 2 stand for id, name and color, so `{0: a, 1: A, 2: red}`
  // equals the named form. A null color reads as no color.
  const struct {
    std::string_view yaml;
    LabelInput entry;
  } labels[] = {
      {"Feature", {"Feature"}},
      {"'7'", {"7"}},
      {"{id: a, name: A}", {api::Label{"a", "A", std::nullopt}}},
      {"{id: a, name: A, color: ~, extra: [1]}", {api::Label{"a", "A", std::nullopt}}},
      {"{0: a, 1: A, 2: red}", {api::Label{"a", "A", "red"}}},
  };
  for (const auto& c : labels) {
    const auto read = front_matter_of(entry_yaml("labels", c.yaml));
    ASSERT_EQ(read.labels.size(), 1u) << c.yaml;
    EXPECT_EQ(read.labels[0], c.entry) << c.yaml;
  }

  // Unquoted, a colour starting with "#" is a comment: the label has none.
  const auto commented = front_matter_of("labels:\n  - id: a\n    name: A\n    color: #ff0000\n");
  EXPECT_EQ(commented.labels, (std::vector<LabelInput>{{api::Label{"a", "A", std::nullopt}}}));
}

// Lines and columns count from 1 and point at what was refused. In `title: [a]` the bracket is the
// eighth character, hence column 8, while an unknown or repeated key is reported where that key
// starts.
TEST(LocalMdFrontMatter, RefusalsNameWhatWasFoundAndWhere) {
  // The keys are listed in a fixed order that is part of the message, so adding, removing or
  // moving a key changes this text.
  const std::string task_keys =
      "one of `title`, `status`, `priority`, `labels`, `project`, `depends_on`, `url`, "
      "`metadata`, `repositories`, `classification`, `delivers`, `delivered_by`";
  // An entry that fits neither form gets this one message, placed at the start of the entry
  // whatever member was wrong: `{id: 7}` is reported at the brace in column 14, not at the 7.
  const std::string dependency = "data did not match any variant of untagged enum Dependency";
  const std::string label = "data did not match any variant of untagged enum LabelInput";
  // `0` names the same label member as `id`, so `{id: a, name: b, 0: c}` gives the id twice and
  // fits no form. Keys such as `true` and `-1` are neither a name nor a position and are refused
  // instead of skipped. A tag is reported where it stands, even inside an entry: column 19 for
  // `{id: !x a}`.
  const struct {
    std::string_view yaml;
    std::string message;
  } cases[] = {
      {"title: a\nowner: me\n",
       "unknown field `owner`, expected " + task_keys + " at line 2 column 1"},
      {"title: a\ntitle: b\n", "duplicate field `title` at line 2 column 1"},
      {"- a\n", "invalid type: sequence, expected struct FrontMatter at line 1 column 1"},
      {"~\n", "invalid type: unit value, expected struct FrontMatter at line 1 column 1"},
      {"just text\n",
       "invalid type: string \"just text\", expected struct FrontMatter at line 1 column 1"},
      {"[a]: 1\n", "invalid type: sequence, expected field identifier at line 1 column 1"},
      {"title: [a]\n", "invalid type: sequence, expected a string at line 1 column 8"},
      {"status: {a: 1}\n", "invalid type: map, expected a string at line 1 column 9"},
      {"labels: ~\n", "invalid type: unit value, expected a sequence at line 1 column 9"},
      {"labels: alpha\n", "invalid type: string \"alpha\", expected a sequence at line 1 column 9"},
      {"metadata: ~\n", "invalid type: unit value, expected a map at line 1 column 11"},
      {"metadata: [1]\n", "invalid type: sequence, expected a map at line 1 column 11"},
      {"metadata:\n  n: 1234567890123456789012345\n",
       "JSON number out of range at line 2 column 6"},
      {"depends_on: [42]\n", dependency + " at line 1 column 14"},
      {"depends_on: [{kind: blocks}]\n", dependency + " at line 1 column 14"},
      {"depends_on: [{id: a, kind: ~}]\n", dependency + " at line 1 column 14"},
      {"depends_on: [{id: 7}]\n", dependency + " at line 1 column 14"},
      {"depends_on: [{id: a, true: 1}]\n", dependency + " at line 1 column 14"},
      {"depends_on: [{id: a, -1: x}]\n", dependency + " at line 1 column 14"},
      {"labels: [{id: a}]\n", label + " at line 1 column 10"},
      {"labels: [{id: a, name: b, 0: c}]\n", label + " at line 1 column 10"},
      {"labels: [!x a]\n",
       "untagged and internally tagged enums do not support enum input at line 1 column 10"},
      {"depends_on: [{id: !x a}]\n",
       "untagged and internally tagged enums do not support enum input at line 1 column 19"},
      {"labels: [123456789012345678901234567]\n",
       "invalid type: integer `123456789012345678901234567`, expected any value at line 1 "
       "column 10"},
      {"classification: Private\n",
       "unknown variant `Private`, expected `public` or `private` at line 1 column 17"},
      {"repositories: [https://github.com/a/b]\n",
       "\"https://github.com/a/b\" is not a normalized repository origin; use host/owner/name "
       "without a scheme or .git suffix at line 1 column 16"},
      {"repositories: [[a]]\n", "invalid type: sequence, expected a string at line 1 column 16"},
      {"title: a\n---\ntitle: b\n",
       "deserializing from YAML containing more than one document is not supported"},
  };
  for (const auto& c : cases) {
    // Comparing with `std::unexpected` checks success and text at once: a text that is read after
    // all fails here too.
    EXPECT_EQ(read_front_matter(c.yaml), std::unexpected(c.message)) << c.yaml;
  }
  // A syntax error is refused with the YAML reader's own message.
  const auto syntax = read_front_matter("title: [a\n");
  // The next line calls `error()`, which is valid just for a refusal, so the test must stop here
  // if the text was read. That line then looks for the word "line" alone and leaves the library's
  // wording open.
  ASSERT_FALSE(syntax.has_value());
  EXPECT_NE(syntax.error().find("line"), std::string::npos) << syntax.error();
}

// The three readers differ in the keys they know. `status` is a task key and is refused in a
// document, while the filing reader takes `project` and passes over the rest.
TEST(LocalMdFrontMatter, DocumentsAndFilingsReadTheirOwnKeys) {
  EXPECT_EQ(read_document_front_matter("title: a\nstatus: done\n"),
            std::unexpected(std::string(
                "unknown field `status`, expected one of `title`, `labels`, `project`, `url`, "
                "`metadata`, `repositories`, `classification` at line 2 column 1")));
  const auto document = read_document_front_matter(
      "title: Notes\nlabels: [a]\nproject: p\nclassification: private\n");
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(document->project, "p");
  EXPECT_EQ(document->classification, api::Classification::private_);

  // A filing skips whatever else the front matter holds, well-formed or not.
  EXPECT_EQ(read_filing("status: [x]\nowner: 1\nproject: web\n"), Filing{"web"});
  EXPECT_EQ(read_filing("project: ~\n"), Filing{});
  // Leniency ends at its own key and at the outer shape: a second `project` and a top-level
  // sequence are still refused.
  EXPECT_EQ(read_filing("project: a\nproject: b\n"),
            std::unexpected(std::string("duplicate field `project` at line 2 column 1")));
  EXPECT_EQ(read_filing("- a\n"),
            std::unexpected(
                std::string("invalid type: sequence, expected struct Filing at line 1 column 1")));
}

// The two readers part over null. Metadata takes empty text as an empty mapping and refuses `~`,
// while answers report no mapping for both.
TEST(LocalMdFrontMatter, MetadataAndAnswersMappingsReadAlone) {
  // JSON in flow style is read as YAML, so an array with a null inside survives unchanged.
  EXPECT_EQ(read_metadata_mapping("value: {\"a\":[1,null]}"),
            (MetadataMapping{{"value", json{{"a", json::array({1, nullptr})}}}}));
  EXPECT_EQ(read_metadata_mapping(""), MetadataMapping{});
  EXPECT_EQ(
      read_metadata_mapping("~"),
      std::unexpected(std::string("invalid type: unit value, expected a map at line 1 column 1")));

  // The outer `value()` unwraps a successful read; what is compared is the optional inside it, so
  // "no answers" stays apart from a refusal.
  EXPECT_EQ(read_answers_mapping("").value(), std::nullopt);
  EXPECT_EQ(read_answers_mapping("~\n").value(), std::nullopt);
  EXPECT_EQ(read_answers_mapping("null\n").value(), std::nullopt);
  EXPECT_EQ(read_answers_mapping("b: 1\na: x\n").value(), (MetadataMapping{{"a", "x"}, {"b", 1}}));
  EXPECT_EQ(
      read_answers_mapping("- a\n"),
      std::unexpected(std::string("invalid type: sequence, expected a map at line 1 column 1")));
  EXPECT_EQ(read_answers_mapping("a: 1\n---\nb: 2\n"),
            std::unexpected(std::string(
                "deserializing from YAML containing more than one document is not supported")));
}

// The plain road held against the parser's: wherever it answers, it answers
// the parser's record, and the reader's answer (refusals included) is always
// the parser's.
void expect_roads_agree(std::string_view yaml) {
  // The parser's result is the yardstick for both comparisons. When the plain road returns nothing
  // it is not compared at all, so this function cannot show that it handles a form; callers check
  // that separately.
  const auto parsed = detail::read_parsed_front_matter(yaml);
  EXPECT_EQ(read_front_matter(yaml), parsed) << yaml;
  if (const auto plain = detail::read_plain_front_matter(yaml)) {
    // Wrapping the record in an `expected` makes a plain answer fail when the parser refused the
    // text. The outer parentheses keep the comma between the template arguments from splitting the
    // macro's arguments.
    EXPECT_EQ((std::expected<FrontMatter, std::string>(*plain)), parsed) << yaml;
  }
  // Documents know fewer keys, so texts with a `status` or `priority` are refused on this side,
  // which compares the refusals as well.
  const auto document = detail::read_parsed_document_front_matter(yaml);
  EXPECT_EQ(read_document_front_matter(yaml), document) << yaml;
  if (const auto plain = detail::read_plain_document_front_matter(yaml)) {
    EXPECT_EQ((std::expected<DocumentFrontMatter, std::string>(*plain)), document) << yaml;
  }
}

// Front matter of the plain form: read without the parser.
constexpr std::string_view kPlainForms[] = {
    "",
    "\n\n",
    "title: 'Task 10: fix the login needle'\nstatus: todo\npriority: urgent\nlabels: [bug]\n"
    "project: web\ndepends_on: [t00009]\n",
    "title: Fix the login\nstatus: In Progress\npriority: high\nlabels: [bug, Feature]\n"
    "project: web\ndepends_on: [t00001, 'other:42', \"x y\"]\nurl: https://example.com/1\n",
    "\ntitle: x\n\nstatus: y\n\n",
    "title: 'it''s ''quoted'''\nstatus: ''\n",
    "title: \"a # not a comment: really\"\n",
    "title: a]b}c{d[e,f\n",
    "title: ~\nproject: null\nurl:\n",
    "title: 7\nstatus: true\nproject: 0x1f\nurl: .inf\n",
    "title: Null\nstatus: ~\n",
    "priority: ~\n",
    "priority:\n",
    "priority: 'high'\n",
    "priority: low\n",
    "labels:\n  - bug\n  - 'two words'\ndepends_on:\n- a\n- \"b\"\nproject: p\n",
    "labels:\n    -   spaced\n",
    "labels: []\ndepends_on: [ ]\n",
    "labels: [ a , b c ,'d' ]\n",
    "labels: ['7', \"true\", '~']\n",
    "labels:\ndepends_on:\nmetadata:\nrepositories:\ndelivers:\ndelivered_by:\n",
    "title:   spaced   out\n",
    "title: Ünïcode — ✓ 😀 \xc2\xa0nbsp\n",
    "title: a:b http://x/y?z=1&w=2 50% a-b a?b a!b a*b a&b a|b a>b a'b a\"b\n",
    "classification: private\n",
    "classification: 'public'\n",
    "repositories: [github.com/acme/web, gitlab.com/a/b]\n",
    "repositories:\n  - github.com/acme/web\n",
    "delivers: [T-2, 'T-3']\ndelivered_by: ~\n",
    "delivers: T-1\n",
    "delivers: [~]\n",
};

// Everything else is left to the parser, whether it reads or refuses.
constexpr std::string_view kParserForms[] = {
    "# comment\ntitle: x\n",
    "title: x # comment\n",
    "title: C#\n",
    "title: x\r\n",
    "title:\tx\n",
    "title: \"a\\tb\"\n",
    "title: x\ntitle: y\n",
    "owner: me\n",
    "Title: x\n",
    "title : x\n",
    "title:x\n",
    "labels: bug\n",
    "labels: ''\n",
    "labels: [1]\n",
    "labels: [true]\n",
    "labels: [~]\n",
    "labels: [a,]\n",
    "labels: [a, [b]]\n",
    "labels: [a: b]\n",
    "labels: ['a': b]\n",
    "labels: [a\n",
    "labels: [a] x\n",
    "labels: [-a]\n",
    "labels:\n  - a\n    - b\n",
    "labels:\n  - a\n - b\n",
    "labels:\n  -\n",
    "labels:\n  -a\n",
    "labels:\n  - a: b\n",
    "labels:\n\n  - a\n",
    "priority: 2\n",
    "priority: true\n",
    "priority: [high]\n",
    "title: [a]\n",
    "title: x \n",
    "title: 'a' \n",
    "title: 'a\n",
    "title: \"a\"b\"\n",
    "title:\n  continued\n",
    "title: a\n  b\n",
    "title:\n- a\n",
    "title: a: b\n",
    "title: a:\n",
    "title: &a x\n",
    "title: *a\n",
    "title: !!str 1\n",
    "title: |\n  x\n",
    "title: >\n  x\n",
    "title: - x\n",
    "title: -x\n",
    "title: ? x\n",
    "title: %x\n",
    "title: @x\n",
    "title: `x\n",
    "title: {a: b}\n",
    "title: x\n---\ntitle: y\n",
    "title: x\n...\n",
    "---\n",
    "- a\n",
    "  title: x\n",
    "title: a\xc2\x85"
    "b\n",
    "title: a\xe2\x80\xa8"
    "b\n",
    "title: \xef\xbb\xbfx\n",
    "title: a\x7f\n",
    "title: a\x01\n",
    "title: \xc3\n",
    "metadata:\n  a: 1\n",
    "metadata: {}\n",
    "classification: Private\n",
    "classification: ~\n",
    "repositories: [https://github.com/a/b]\n",
    "repositories: [[a]]\n",
    "depends_on: [{id: a}]\n",
    "depends_on:\n  - id: a\n",
    "delivers: [1]\n",
    "status: [x]\n",
};

TEST(LocalMdFrontMatter, ThePlainRoadReadsWhatTheParserReads) {
  for (const auto yaml : kPlainForms) {
    // Agreement alone would hold if the plain road gave up on everything, so each of these forms
    // must really be answered by it.
    EXPECT_TRUE(detail::read_plain_front_matter(yaml).has_value()) << yaml;
    expect_roads_agree(yaml);
  }
  // The shared check does not demand an answer from the document's plain road; this is the one
  // place that does.
  EXPECT_TRUE(detail::read_plain_document_front_matter(
                  "title: Notes\nlabels: [a]\nproject: p\nurl: u\nclassification: private\n")
                  .has_value());
  for (const auto yaml : kParserForms) {
    // The plain road must decline even texts the parser reads well, such as `title: x # comment`.
    // Answering one of them would mean it had taken on syntax this table leaves to the parser.
    EXPECT_FALSE(detail::read_plain_front_matter(yaml).has_value()) << yaml;
    expect_roads_agree(yaml);
  }
}

TEST(LocalMdFrontMatter, ThePlainRoadAgreesUnderEveryOneCharacterEdit) {
  // Each plain form with one character put in, or taken out, at every place:
  // wherever the plain road answers, it answers the parser's record.
  constexpr std::string_view kInserted = " \t\n\r#:-'\"[],{}~!&*|>?%@`\\.0";
  // A missing answer is fine after an edit, since many edits leave the plain form. What must not
  // happen is an answer where the parser gives another record or refuses.
  const auto agree = [](const std::string& yaml) {
    if (const auto plain = detail::read_plain_front_matter(yaml)) {
      EXPECT_EQ((std::expected<FrontMatter, std::string>(*plain)),
                detail::read_parsed_front_matter(yaml))
          << yaml;
    }
  };
  for (const auto form : kPlainForms) {
    const std::string yaml(form);
    // The bound includes the end of the text, so characters are also appended. For "priority:
    // ~\n", 12 bytes long, that makes 13 places with 27 characters each, 351 insertions, plus 12
    // removals.
    for (std::size_t at = 0; at <= yaml.size(); ++at) {
      for (const char c : kInserted) agree(yaml.substr(0, at) + c + yaml.substr(at));
      // Places are bytes, not letters: taking one byte out of "Ü" leaves broken UTF-8, so such
      // text is tried too. The end has nothing to remove, and the empty form gets insertions
      // alone.
      if (at < yaml.size()) agree(yaml.substr(0, at) + yaml.substr(at + 1));
    }
  }
}

}  // namespace
}  // namespace veltrax::local_md
