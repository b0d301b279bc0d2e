// The in-place editors on exact texts: every case runs as written (LF) and
// again with every line break a CRLF, since a file that opens "---\r\n" gets
// "\r\n" after each line an edit adds.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "veltrax-local-md/editors.hpp"
#include "veltrax-local-md/tests/temp_tree.hpp"

namespace veltrax::local_md {
namespace {

using testing::TempTree;

// Puts a carriage return before each line feed, so "a\nb\n" becomes "a\r\nb\r\n". The input has to
// be plain LF text: a break that already is CRLF would come out as "\r\r\n". The tables below keep
// one LF spelling of each case and derive the other with this.
std::string crlf_of(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// ---- Keys -----------------------------------------------------------------------------

TEST(LocalMdEditors, ReadsTheKeyOfAMappingLine) {
  // The number in a BlockKey is the offset just past the colon, counted in bytes of the line and
  // not of the decoded key: in "key  :\tv" the colon sits at 5, so the offset is 6, and the
  // nine-byte quoted form of aé, with a space after it, gives 11. A colon ends a key when a blank
  // or the end of the line follows, which is why "a:b: c" has the key a:b and "a:b" has none.
  const struct {
    std::string text;
    // No key is the answer for an unclosed quote, for text between a closing quote and the colon,
    // and for an escape such as \x41, which YAML has and JSON lacks. It is also the answer for the
    // listed opening characters that give a line another meaning, though "-a" is a key since no
    // blank follows the dash.
    std::optional<BlockKey> key;
  } cases[] = {
      {"key: v", BlockKey{"key", 4}},
      {"key:", BlockKey{"key", 4}},
      {"key  :\tv", BlockKey{"key", 6}},
      {"a:b: c", BlockKey{"a:b", 4}},
      {"-a: 1", BlockKey{"-a", 3}},
      {"'it''s': x", BlockKey{"it's", 8}},
      {"\"a\\u00e9\" : 1", BlockKey{"a\xc3\xa9", 11}},
      {"\"q\\\"x\":", BlockKey{"q\"x", 7}},
      {"a:b", std::nullopt},
      {"", std::nullopt},
      {"'open: 1", std::nullopt},
      {"\"open: 1", std::nullopt},
      {"\"\\x41\": 1", std::nullopt},
      {"\"a\"x: 1", std::nullopt},
      {"'a':x", std::nullopt},
      {"-", std::nullopt},
      {"- a: 1", std::nullopt},
      {"&a: 1", std::nullopt},
      {"*a: 1", std::nullopt},
      {"?a: 1", std::nullopt},
      {"@a: 1", std::nullopt},
      {"`a: 1", std::nullopt},
      {"#a: 1", std::nullopt},
      {"{a: 1}", std::nullopt},
  };
  // A non-fatal check with the line's text attached, so one bad row is named and the rows after it
  // still run.
  for (const auto& c : cases) EXPECT_EQ(parse_block_key(c.text), c.key) << c.text;
}

// ---- One top-level entry -------------------------------------------------------------

TEST(LocalMdEditors, EditsOneTopLevelEntryAndNothingElse) {
  // Both texts are whole files, so a byte changed outside the entry fails the row. An entry spans
  // its line, the indented lines below it and sequence items at column zero. Blank lines count
  // when more of the entry follows them, or when a block scalar header carries "+", as in "|+" and
  // ">2+ # c"; otherwise they stay behind.
  const struct {
    std::string name;
    std::string before;
    std::string field;
    // No value means remove the entry. Removing the only one leaves an empty line between the
    // delimiters, "---\n\n---\n", and that is the form an entry can later be added to.
    std::optional<std::string> value;
    std::string after;
  } cases[] = {
      {"replaces its line", "---\nstatus: todo\ntitle: A # note\n---\nBody\n", "status", "done",
       "---\nstatus: done\ntitle: A # note\n---\nBody\n"},
      {"appends a missing entry", "---\ntitle: A\n---\nB\n", "priority", "high",
       "---\ntitle: A\npriority: high\n---\nB\n"},
      {"fills an empty front matter", "---\n\n---\nB\n", "title", "X", "---\ntitle: X\n---\nB\n"},
      {"removes the last entry with the break before it", "---\ntitle: A\nstatus: todo\n---\n",
       "status", std::nullopt, "---\ntitle: A\n---\n"},
      {"removes the first entry", "---\ntitle: A\nstatus: todo\n---\n", "title", std::nullopt,
       "---\nstatus: todo\n---\n"},
      {"removes the only entry", "---\ntitle: A\n---\nB\n", "title", std::nullopt,
       "---\n\n---\nB\n"},
      {"leaves a missing entry missing", "---\ntitle: A\n---\n", "status", std::nullopt,
       "---\ntitle: A\n---\n"},
      {"takes the indented lines along", "---\nlabels:\n  - a\n  - b\nstatus: todo\n---\n",
       "labels", "[c]", "---\nlabels: [c]\nstatus: todo\n---\n"},
      {"takes sequence items at the key's column along",
       "---\nlabels:\n- a\n-\n- b\ntitle: T\n---\n", "labels", std::nullopt,
       "---\ntitle: T\n---\n"},
      {"removes a spanning last entry", "---\ntitle: T\nlabels:\n  - a\n---\n", "labels",
       std::nullopt, "---\ntitle: T\n---\n"},
      {"keeps blank lines between items, not after them",
       "---\nlabels:\n  - a\n\n  - b\n\ntitle: T\n---\n", "labels", "[]",
       "---\nlabels: []\n\ntitle: T\n---\n"},
      {"a kept block scalar holds its blank lines",
       "---\ntitle: |+\n  one\n\n\nstatus: todo\n---\n", "title", "T",
       "---\ntitle: T\nstatus: todo\n---\n"},
      {"a plain block scalar leaves them", "---\ntitle: |\n  one\n\n\nstatus: todo\n---\n", "title",
       "T", "---\ntitle: T\n\n\nstatus: todo\n---\n"},
      {"a header after a comment is still one", "---\ntitle: >2+ # c\n   x\n\nstatus: a\n---\n",
       "title", "T", "---\ntitle: T\nstatus: a\n---\n"},
      {"a comment line ends the span", "---\nstatus: todo\n# comment\ntitle: A\n---\n", "status",
       "done", "---\nstatus: done\n# comment\ntitle: A\n---\n"},
      {"only a line opening with the bare name is the entry",
       "---\n\"status\": todo\nstatus : x\nstatusx: y\n---\n", "status", "done",
       "---\n\"status\": todo\nstatus : x\nstatusx: y\nstatus: done\n---\n"},
      {"the first of two is the entry", "---\nstatus: a\nstatus: b\n---\n", "status", "c",
       "---\nstatus: c\nstatus: b\n---\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(edit_front_matter_field(c.before, c.field, c.value), c.after) << c.name;
    EXPECT_EQ(edit_front_matter_field(crlf_of(c.before), c.field, c.value), crlf_of(c.after))
        << c.name << " (CRLF)";
  }
  // Without front matter there is no text to return, which differs from removing an absent entry,
  // where the text comes back unchanged. Delimiters with no line between them, "---\n---\n", count
  // as no front matter too.
  EXPECT_EQ(edit_front_matter_field("no front matter\n", "status", "x"), std::nullopt);
  EXPECT_EQ(edit_front_matter_field("---\n---\n", "status", "x"), std::nullopt);
}

// ---- The metadata block ----------------------------------------------------------------

TEST(LocalMdEditors, EditsOneMetadataEntryAndNothingElse) {
  const nlohmann::json one = 1;
  // A written entry has its key in double quotes and its value as JSON on one line, whatever the
  // old spelling was, so the comment in `a.b: 1 # old` is lost with the old value. A new entry
  // copies the indentation of the entries already there, four spaces in one row, and gets two when
  // the block has none.
  const struct {
    std::string name;
    std::string before;
    std::string key;
    // No value removes the entry. When it was the block's only one, the `metadata:` line goes as
    // well, together with the comment lines inside the block and the blank line after it, so that
    // no key with an empty value is left.
    std::optional<nlohmann::json> value;
    std::string after;
  } cases[] = {
      {"replaces an entry", "---\ntitle: A\nmetadata:\n  a.b: 1 # old\n  c.d: x\n---\n", "a.b", 2,
       "---\ntitle: A\nmetadata:\n  \"a.b\": 2\n  c.d: x\n---\n"},
      {"adds after the last entry at its indentation",
       "---\nmetadata:\n    x.y: 1\n# top\ntitle: A\n---\n", "a.b", true,
       "---\nmetadata:\n    x.y: 1\n    \"a.b\": true\n# top\ntitle: A\n---\n"},
      {"adds after an entry that ends the front matter", "---\nmetadata:\n  x.y: 1\n---\n", "a.b",
       one, "---\nmetadata:\n  x.y: 1\n  \"a.b\": 1\n---\n"},
      {"appends a missing block", "---\ntitle: A\n---\nB\n", "k.v",
       nlohmann::json{{"b", 1}, {"a", "x"}},
       "---\ntitle: A\nmetadata:\n  \"k.v\": {\"a\":\"x\",\"b\":1}\n---\nB\n"},
      {"fills an empty front matter", "---\n\n---\n", "a.b", one,
       "---\nmetadata:\n  \"a.b\": 1\n---\n"},
      {"opens a block whose line holds only a comment",
       "---\nmetadata: # none yet\n  # c\ntitle: A\n---\n", "a.b", one,
       "---\nmetadata: # none yet\n  \"a.b\": 1\n  # c\ntitle: A\n---\n"},
      {"opens a block on the last line", "---\ntitle: A\nmetadata:\n---\n", "a.b", one,
       "---\ntitle: A\nmetadata:\n  \"a.b\": 1\n---\n"},
      {"finds a quoted block key", "---\n\"metadata\" :\n  a.b: 1\n---\n", "a.b", 2,
       "---\n\"metadata\" :\n  \"a.b\": 2\n---\n"},
      {"replaces a value over several lines with one",
       "---\nmetadata:\n  a.b:\n    - 1\n    - 2\n  c.d: 3\n---\n", "a.b", "x",
       "---\nmetadata:\n  \"a.b\": \"x\"\n  c.d: 3\n---\n"},
      {"takes a sequence at the key's column along",
       "---\nmetadata:\n  a.b:\n  - 1\n  c.d: 3\n---\n", "a.b", std::nullopt,
       "---\nmetadata:\n  c.d: 3\n---\n"},
      {"a kept block scalar holds its blank lines",
       "---\nmetadata:\n  a.b: |+\n    x\n\n  c.d: 1\n---\n", "a.b", one,
       "---\nmetadata:\n  \"a.b\": 1\n  c.d: 1\n---\n"},
      {"a plain block scalar leaves them", "---\nmetadata:\n  a.b: |\n    x\n\n  c.d: 1\n---\n",
       "a.b", one, "---\nmetadata:\n  \"a.b\": 1\n\n  c.d: 1\n---\n"},
      {"matches quoted keys by what they say",
       "---\nmetadata:\n  'it''s.x': 1\n  \"u\\u00e9.k\": 2\n---\n", "u\xc3\xa9.k", 5,
       "---\nmetadata:\n  'it''s.x': 1\n  \"u\xc3\xa9.k\": 5\n---\n"},
      {"removes one of two", "---\nmetadata:\n  a.b: 1\n  c.d: 2\ntitle: T\n---\n", "c.d",
       std::nullopt, "---\nmetadata:\n  a.b: 1\ntitle: T\n---\n"},
      {"removes the last of two at the end", "---\nmetadata:\n  a.b: 1\n  c.d: 2\n---\n", "c.d",
       std::nullopt, "---\nmetadata:\n  a.b: 1\n---\n"},
      {"removes the whole block with its only entry",
       "---\ntitle: T\nmetadata:\n  # c\n  a.b: 1\n\nstatus: todo\n---\n", "a.b", std::nullopt,
       "---\ntitle: T\nstatus: todo\n---\n"},
      {"removes a block that ends the front matter", "---\ntitle: T\nmetadata:\n  a.b: 1\n---\n",
       "a.b", std::nullopt, "---\ntitle: T\n---\n"},
      {"leaves an absent key absent", "---\nmetadata:\n  a.b: 1\n---\n", "x.y", std::nullopt,
       "---\nmetadata:\n  a.b: 1\n---\n"},
      {"leaves a missing block missing", "---\ntitle: T\n---\n", "x.y", std::nullopt,
       "---\ntitle: T\n---\n"},
  };
  for (const auto& c : cases) {
    // The editor returns an error instead of a text when it refuses a block, so the result has to
    // be checked before it is read, and the refusal's message is printed to explain the failed
    // row.
    auto lf = edit_metadata_block(c.before, c.key, c.value);
    ASSERT_TRUE(lf.has_value()) << c.name << ": " << lf.error().message;
    EXPECT_EQ(*lf, c.after) << c.name;
    auto crlf = edit_metadata_block(crlf_of(c.before), c.key, c.value);
    ASSERT_TRUE(crlf.has_value()) << c.name << " (CRLF): " << crlf.error().message;
    EXPECT_EQ(*crlf, crlf_of(c.after)) << c.name << " (CRLF)";
  }
}

TEST(LocalMdEditors, RefusesMetadataBlocksItCannotEditLineByLine) {
  // The next step shared by the faults of layout. A key held twice carries its own, because there
  // the user has to choose which entry stays.
  const std::string standard(kBlockEditNextStep);
  const struct {
    std::string name;
    std::string before;
    BlockEditRefusal refusal;
  } cases[] = {
      {"a flow mapping",
       "---\nmetadata: {a.b: 1}\n---\n",
       {"its `metadata` is written on one line as `{a.b: 1}` rather than as a block of entries",
        standard}},
      {"a tab",
       "---\nmetadata:\n\ta.b: 1\n---\n",
       {"line 3 of the file is indented with a tab", standard}},
      {"an unlike indentation",
       "---\ntitle: T\nmetadata:\n    a.b: 1\n  c.d: 2\n---\n",
       {"line 5 of the file is not indented as the other entries of its `metadata:` block",
        standard}},
      {"a sequence before any entry",
       "---\nmetadata:\n  - x\n---\n",
       {"line 3 of the file is not an entry this source can read the key of", standard}},
      {"an unreadable key",
       "---\nmetadata:\n  a.b: 1\n  &x: 1\n---\n",
       {"line 4 of the file is not an entry this source can read the key of", standard}},
      {"the first fault stops the edit",
       "---\nmetadata:\n  a.b: 1\n  a.b: 2\n \tc: 1\n---\n",
       {"line 5 of the file is indented with a tab", standard}},
      {"a key held twice",
       "---\nmetadata:\n  a.b: 1\n  \"a.b\": 2\n---\n",
       {"its `metadata:` block holds `a.b` more than once", "remove all but one of those entries"}},
  };
  for (const auto& c : cases) {
    // Setting and removing have to refuse alike, since both depend on finding where the entry
    // begins and ends.
    for (const auto& value : {std::optional<nlohmann::json>(3), std::optional<nlohmann::json>()}) {
      // The same refusal is expected for both kinds of line break, so the carriage return must not
      // slip into the quoted `{a.b: 1}`.
      for (const std::string& text : {c.before, crlf_of(c.before)}) {
        auto edited = edit_metadata_block(text, "a.b", value);
        ASSERT_FALSE(edited.has_value()) << c.name;
        EXPECT_EQ(edited.error(), c.refusal) << c.name;
      }
    }
  }
}

TEST(LocalMdEditors, WritesMetadataValuesAsCompactSortedJson) {
  // The keys are given as b, a and come out as a, b. Numbers keep their kind, so 1.0 does not turn
  // into 1. The control character and the tab are escaped, while U+2028 and the delete character
  // are written as their raw bytes.
  const auto value = nlohmann::json::parse(
      R"({"b":1,"a":[1.0,0.1,1e100,-2,"x\u0001\t\u2028\u007f\"\\",null,false,{}]})");
  EXPECT_EQ(metadata_value_text(value),
            "{\"a\":[1.0,0.1,1e100,-2,\"x\\u0001\\t\xe2\x80\xa8\x7f\\\"\\\\\",null,false,{}],"
            "\"b\":1}");
  // The value comes first, then the key, then the number of spaces before it. The key is escaped
  // as a JSON string, so q"k.x is written "q\"k.x".
  EXPECT_EQ(render_metadata_entry(3, "a.b", 2), "  \"a.b\": 3");
  EXPECT_EQ(render_metadata_entry("v", "q\"k.x", 0), "\"q\\\"k.x\": \"v\"");
}

// ---- Rewriting a file ----------------------------------------------------------------

TEST(LocalMdEditors, RewritesOneFieldOfAFileAfterCheckingItStillReads) {
  TempTree tree;
  const std::string text = "---\ntitle: A # mine\nstatus: todo\n---\nBody\n";
  const auto path = tree.write("tasks/a.md", text);

  ASSERT_TRUE(rewrite_front_matter_field(path, "status", "done").has_value());
  EXPECT_EQ(TempTree::read_file(path), "---\ntitle: A # mine\nstatus: done\n---\nBody\n");

  // Replaced even when nothing changes: a new file takes the old one's place.
  struct stat before {};
  ::stat(path.c_str(), &before);
  ASSERT_TRUE(rewrite_front_matter_field(path, "status", "done").has_value());
  struct stat after {};
  ::stat(path.c_str(), &after);
  // The new text is staged as a second file while the old one still exists, so the two cannot
  // share an inode number, and an unchanged number would mean the file was written in place.
  EXPECT_NE(before.st_ino, after.st_ino);

  const std::string held = TempTree::read_file(path);
  // The line editor alone would append `bogus: 1` without complaint. The refusal comes from
  // reading the edited text back before anything is written, which is why the file must still
  // equal `held` afterwards.
  auto unreadable = rewrite_front_matter_field(path, "bogus", "1");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().kind, api::SourceErrorKind::malformed);
  // The start and the end of the message are compared, and what the reader adds between them is
  // left open.
  EXPECT_TRUE(unreadable.error().message->starts_with(
      path.string() +
      ": rewriting `bogus` would leave front matter this source cannot read: unknown field "
      "`bogus`"))
      << *unreadable.error().message;
  EXPECT_TRUE(unreadable.error().message->ends_with("; next: tidy that entry of the file by hand"));
  EXPECT_EQ(TempTree::read_file(path), held);

  const auto bare = tree.write("tasks/bare.md", "no front matter\n");
  EXPECT_EQ(
      rewrite_front_matter_field(bare, "status", "x").error(),
      api::SourceError::malformed(bare.string() + ": expected YAML front matter delimited by ---"));
  EXPECT_EQ(TempTree::read_file(bare), "no front matter\n");

  // A path with no file behind it is an error that names the path; the system's own wording after
  // the colon is not pinned.
  auto missing = rewrite_front_matter_field(tree / "tasks/none.md", "status", "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, api::SourceErrorKind::malformed);
  EXPECT_TRUE(missing.error().message->starts_with((tree / "tasks/none.md").string() + ": "));
}

}  // namespace
}  // namespace veltrax::local_md
