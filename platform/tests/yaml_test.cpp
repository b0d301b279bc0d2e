/*
 * Exercises the YAML reader, the tree it builds, the conversions between that tree and JSON, and
 * the emitter, using small documents whose exact values or error texts are written out. Many tests
 * go through parse_one, which records a failure and carries on with a null node, or to_json, which
 * adds the conversion; tests of parse errors call parse_yaml themselves so that they can look at
 * the error. Documents built to expand are also read in a forked child, which reports the refusal
 * and its memory growth through a pipe. The emitter tests close the loop by parsing what was
 * emitted and comparing it with the value they started from.
 */
#include "platform/yaml.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace veltrax::platform {
namespace {

using nlohmann::json;
using Type = YamlScalarValue::Type;

// The parse result has two layers: an error, or an optional root that is empty when the text holds
// no document. Both the error and the missing root come back as a null node, but only the error is
// recorded as a failure here. EXPECT does not stop the test, so later checks then run against that
// null node.
YamlNode parse_one(std::string_view text, const YamlParseOptions& options = {}) {
  auto parsed = parse_yaml(text, options);
  EXPECT_TRUE(parsed) << text << ": " << (parsed ? "" : parsed.error());
  if (!parsed || !*parsed) return YamlNode::null();
  return **parsed;
}

// A failed conversion is recorded and comes back as JSON null, so a comparison with null can still
// pass after it; the recorded failure is what fails the test.
json to_json(std::string_view text) {
  auto value = yaml_to_json(parse_one(text));
  EXPECT_TRUE(value) << text;
  return value ? *value : json();
}

TEST(YamlTyping, CoreSchemaForPlainScalars) {
  struct Case {
    std::string text;
    json expected;
  };
  // Integers may carry a sign only in decimal, so `-0o7` stays a string, and a prefix needs valid
  // digits, so `0x` and `0o18` do too. Leading zeros do not mean octal: `007` is 7, while `0o17`
  // is 8 + 7 = 15. Infinity and NaN are expected as null because JSON has no such numbers.
  const std::vector<Case> cases = {
      {"~", nullptr},
      {"null", nullptr},
      {"Null", nullptr},
      {"NULL", nullptr},
      {"nULL", "nULL"},
      {"true", true},
      {"True", true},
      {"TRUE", true},
      {"False", false},
      {"tRUE", "tRUE"},
      {"yes", "yes"},
      {"on", "on"},
      {"off", "off"},
      {"y", "y"},
      {"42", 42},
      {"-42", -42},
      {"+42", 42},
      {"007", 7},
      {"0o17", 15},
      {"0o18", "0o18"},
      {"0x1f", 31},
      {"0x", "0x"},
      {"-0o7", "-0o7"},
      {"1_000", "1_000"},
      {"18446744073709551615", json(uint64_t{18446744073709551615u})},
      {"-9223372036854775808", json(std::numeric_limits<int64_t>::min())},
      {"1.5", 1.5},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e3", 1000.0},
      {"-2.5E-1", -0.25},
      {".inf", nullptr},
      {"-.Inf", nullptr},
      {".NaN", nullptr},
      {"inf", "inf"},
      {"1e", "1e"},
      {"2024-01-01", "2024-01-01"},
      {"a: b", json::object({{"a", "b"}})},
  };
  for (const auto& c : cases) {
    // A bare scalar is wrapped as the value of `v`, so `42` is read as `v: 42`. The case that
    // contains a colon is a whole document already and is compared as it stands.
    const auto text = c.text.find(':') == std::string::npos ? "v: " + c.text : c.text;
    const auto value = to_json(text);
    const auto expected =
        c.text.find(':') == std::string::npos ? json::object({{"v", c.expected}}) : c.expected;
    EXPECT_EQ(value, expected) << c.text;
    if (value.is_object() && value.contains("v")) {
      // The JSON library compares numbers by value across kinds, so 5 equals 5.0 and the check
      // above would accept either. These two checks pin down whether the scalar was read as an
      // integer or as a float.
      EXPECT_EQ(value["v"].is_number_integer(), c.expected.is_number_integer()) << c.text;
      EXPECT_EQ(value["v"].is_number_float(), c.expected.is_number_float()) << c.text;
    }
  }
}

TEST(YamlTyping, QuotedAndBlockScalarsAreStrings) {
  // Each value would be a number, boolean or null if it were plain; quotes, block style, `!!str`
  // and the lone `!` each force a string. `|` keeps the final line break, so `c` is `~` plus a
  // newline, while `>-` strips it and `d` is just `null`.
  const auto node =
      parse_one("a: '7'\nb: \"true\"\nc: |\n  ~\nd: >-\n  null\ne: !!str 12\nf: ! 12\n");
  for (const auto& [key, value] : node.entries()) {
    EXPECT_TRUE(value.is_string()) << key.text();
  }
  EXPECT_TRUE(node.find("a")->is_quoted());
  EXPECT_EQ(node.find("a")->style(), YamlScalarStyle::SingleQuoted);
  EXPECT_EQ(node.find("c")->text(), "~\n");
  EXPECT_EQ(node.find("d")->text(), "null");
  // The tree holds the resolved tag: the `!!` shorthand is expanded to its full prefix, whereas a
  // local tag such as `!local` keeps its spelling.
  EXPECT_EQ(node.find("e")->tag(), "tag:yaml.org,2002:str");
}

TEST(YamlTree, KeepsRawTextMarksTagsAndOrder) {
  const auto node = parse_one("z: 0x1F\na:\n  - !local x\n  - \"q\\tq\"\nstatus:\n");
  ASSERT_TRUE(node.is_mapping());
  ASSERT_EQ(node.entries().size(), 3u);
  EXPECT_EQ(node.entries()[0].first.text(), "z");  // document order, not sorted
  EXPECT_EQ(node.entries()[0].second.text(), "0x1F");
  // Text and value are separate: the node still holds `0x1F` as written, and value() resolves it
  // to 16 + 15 = 31.
  EXPECT_EQ(node.entries()[0].second.value().integer.as_u64(), 31u);
  const auto& list = node.find("a")->items();
  EXPECT_EQ(list[0].tag(), "!local");
  EXPECT_TRUE(list[0].has_local_tag());
  // Marks count lines and columns from 1 and point at the start of the node with its tag. In `  -
  // !local x` the dash is in column 3 and the `!` in column 5.
  EXPECT_EQ(list[0].mark(), (YamlMark{3, 5}));
  EXPECT_EQ(list[1].text(), "q\tq");
  const auto* status = node.find("status");
  // A key with nothing after its colon still has a value node: a scalar with empty text, which
  // resolves to null.
  EXPECT_EQ(status->text(), "");
  EXPECT_TRUE(status->is_null());
}

// Reading nothing is a success with no root, which callers must tell apart from a document whose
// root is null. Only the second has a node to work with, so the outer result and the inner
// optional are checked separately.
TEST(YamlTree, EmptyDocumentsHaveNoRoot) {
  for (const std::string text : {"", "# only a comment\n", "\n\n"}) {
    const auto parsed = parse_yaml(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_FALSE(parsed->has_value()) << text;
  }
  const auto explicit_empty = parse_yaml("---\n");
  // The `---` marker opens a document even with nothing after it, so here there is a root, and it
  // is null.
  ASSERT_TRUE(explicit_empty && explicit_empty->has_value());
  EXPECT_TRUE((*explicit_empty)->is_null());
}

TEST(YamlTree, BigIntegers) {
  // `c` is 2^128 - 1 and is still an integer; `d` is one more and falls over to a float instead of
  // being refused. On the negative side `b` is -2^127 and keeps every digit.
  const auto node = parse_one(
      "a: 170141183460469231731687303715884105727\n"
      "b: -170141183460469231731687303715884105728\n"
      "c: 340282366920938463463374607431768211455\n"
      "d: 340282366920938463463374607431768211456\n");
  EXPECT_EQ(node.find("a")->value().type, Type::Int);
  EXPECT_EQ(node.find("a")->value().integer.text(), "170141183460469231731687303715884105727");
  EXPECT_EQ(node.find("b")->value().integer.text(), "-170141183460469231731687303715884105728");
  EXPECT_EQ(node.find("c")->value().type, Type::Int);
  EXPECT_EQ(node.find("d")->value().type, Type::Float);
  // The tree accepts this 25-digit integer, but it exceeds the 64 bits a JSON integer has here, so
  // the refusal comes from the conversion. The node's mark survives parsing and lets the
  // conversion name the place: `y` is in column 3, its value in column 6.
  const auto out_of_range = yaml_to_json(parse_one("x:\n  y: 1234567890123456789012345\n"));
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(out_of_range.error(), "JSON number out of range at line 2 column 6");
}

TEST(YamlErrors, NameLineAndColumn) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a: b: c\n", "mapping values are not allowed in this context at line 1 column 5"},
      {"a: [1, 2\n",
       "did not find expected ',' or ']' at line 2 column 1, while parsing a flow sequence at "
       "line 1 column 4"},
      {"a: 1\na: 2\n", "duplicate key `a` at line 2 column 1"},
      {"7: x\n0x7: y\n", "duplicate key `0x7` at line 2 column 1"},
      {"a: *nope\n", "unknown anchor `nope` at line 1 column 4"},
      {"a: 1\n---\nb: 2\n", std::string(kYamlMoreThanOneDocument)},
      {"a: !!int x\n", "invalid value `x` for the tag !!int at line 1 column 4"},
      {"a: !!null x\n", "invalid value `x` for the tag !!null at line 1 column 4"},
      {"a: !!map x\n", "the tag !!map does not fit a scalar at line 1 column 4"},
      {"a: \xff\n", "invalid leading UTF-8 octet at line 1 column 4"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_yaml(c.text);
    // ASSERT ends the test here because error() may only be asked of a result that failed.
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.message) << c.text;
  }
}

TEST(YamlErrors, DuplicateKeysKeptWhenAsked) {
  YamlParseOptions options;
  options.refuse_duplicate_keys = false;
  const auto node = parse_one("a: 1\na: 2\n", options);
  ASSERT_EQ(node.entries().size(), 2u);
  // Both entries stay in the node, but find() gives the later one, and the JSON object ends up
  // with that value too.
  EXPECT_EQ(node.find("a")->text(), "2");
  EXPECT_EQ(yaml_to_json(node).value(), json::parse(R"({"a":2})"));
  // Keys that read differently are different keys.
  EXPECT_TRUE(parse_yaml("'1': a\n1: b\n"));
}

TEST(YamlAliases, ExpandAndStayBounded) {
  EXPECT_EQ(to_json("a: &x {k: [1, 2]}\nb: *x\n"),
            json::parse(R"({"a":{"k":[1,2]},"b":{"k":[1,2]}})"));
  // Level `a` holds ten scalars and each level from `b` to `i` holds ten aliases of the one
  // before. Nine levels make 10^9 scalars from a text of a few hundred bytes, so the reader has to
  // stop by counting the expansion.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char level = 'b'; level <= 'i'; ++level) {
    bomb += fmt::format("{}: &{} [", level, level);
    // The cast matters: `level - 1` is an int, and fmt would print it as a number, giving `*97` in
    // place of `*a`.
    for (int i = 0; i < 10; ++i) bomb += fmt::format("{}*{}", i == 0 ? "" : ", ", char(level - 1));
    bomb += "]\n";
  }
  const auto parsed = parse_yaml(bomb);
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(parsed.error().starts_with("aliases expand the document past 100000 nodes"))
      << parsed.error();
}

// What reading `text` in a child process gave, and the most memory the
// reading added to the child, so that a document that expands is seen
// before it could exhaust this process.
struct ChildRead {
  std::string refusal;  // empty when the document read
  // The peak resident size after the read less the resident size just before it. It is 0 when
  // there was no report, and `refusal` then says what went wrong.
  long added_kib = 0;
};

// A "Vm...:" figure of /proc/self/status, in KiB.
long status_kib(std::string_view name) {
  // Returns -1 when the file cannot be opened or no line starts with `name`.
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    // The name must include its colon, because atol starts right after it. It skips the blanks and
    // stops at the unit, so `VmRSS:    5120 kB` gives 5120.
    if (std::string_view(line).starts_with(name)) kib = std::atol(line + name.size());
  }
  std::fclose(status);
  return kib;
}

// The child inherits `text` through fork, reads it and writes one report: the KiB added, a
// newline, then the error text, which is empty when the document read. The parent drains the pipe
// before it waits, since a child blocked on a full pipe would never exit.
ChildRead read_in_child(const std::string& text) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {"pipe failed", 0};
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    // Start the peak afresh at what the child holds now.
    if (std::FILE* clear = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", clear);
      std::fclose(clear);
    }
    // This baseline has to be taken after the peak was reset and before the read, or the
    // difference would include memory the child already held.
    const long before = status_kib("VmRSS:");
    const auto read = parse_yaml_json(text);
    // The high-water mark counts memory that was released again during the read, which the current
    // size would miss.
    const long added = status_kib("VmHWM:") - before;
    const std::string report = std::to_string(added) + "\n" + (read ? "" : read.error());
    const bool written =
        write(pipe_fds[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
    // _exit skips the exit handlers and the flushing of stdio buffers inherited from the parent,
    // so test output is not printed twice. It also keeps the child from returning into the test
    // runner.
    _exit(written ? 0 : 1);
  }
  // The parent must give up its own write end, or the loop below would never see the end of the
  // pipe.
  close(pipe_fds[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
  close(pipe_fds[0]);
  int status = 0;
  // A signal can interrupt the wait before the child has ended; only that case is retried.
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The child exits with 0 only after writing its whole report, so a crash or a kill during the
  // read fails here.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const auto line_end = report.find('\n');
  if (line_end == std::string::npos) return {"no report from the child", 0};
  // Only the first newline splits the report, so an error text may hold more of them.
  // `2048\nduplicate key` gives the refusal `duplicate key` and 2048, as atol stops at the
  // newline.
  return {report.substr(line_end + 1), std::atol(report.c_str())};
}

// Builds a flow sequence of aliases: `a` and 3 give `[*a, *a, *a]`.
std::string aliases(std::string_view name, int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) out += fmt::format("{}*{}", i == 0 ? "" : ", ", name);
  return out + "]";
}

TEST(YamlAliases, DocumentsBuiltToExpandAreRefusedEarlyAndSmall) {
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char level = 'b'; level <= 'i'; ++level) {
    laughs += fmt::format("{}: &{} {}\n", level, level, aliases(std::string(1, level - 1), 10));
  }
  const std::string long_scalar(100'000, 'x');
  // 200 anchored sequences sit inside one another around a single scalar of 1,000,000 bytes.
  // Counted once for each anchor that encloses it, that is 200,000,000 bytes. The depth of 200
  // stays below the nesting limit of 256, so the refusal has to come from the anchors.
  std::string nested_anchors;
  for (int i = 0; i < 200; ++i) nested_anchors += fmt::format("&n{} [", i);
  nested_anchors += std::string(1'000'000, 'z') + std::string(200, ']') + "\n";
  // The cases separate the two bounds. In the second, 2,000 aliases are far below 100,000 nodes,
  // but 2,000 times 100,000 bytes is 200,000,000, so only the size bound can stop it. In the
  // third, `l` alone is 800,000 bytes and passes; its 300 aliases in `m` do not. The last expands
  // to about 100,000 bytes and stays within both.
  const struct {
    const char* name;
    std::string text;
    std::string refusal;  // how the refusal starts; empty: the document reads
  } cases[] = {
      {"aliases of aliases, by count", laughs, "aliases expand the document past 100000 nodes"},
      {"one long scalar behind thousands of aliases, by size",
       "a: &a " + long_scalar + "\nb: " + aliases("a", 2'000) + "\n",
       "aliases expand the document past 4194304 bytes of text, which is refused at line 2"},
      {"a list of long scalars behind aliases of the list, by size",
       "s: &s " + long_scalar + "\nl: &l " + aliases("s", 8) + "\nm: " + aliases("l", 300) + "\n",
       "aliases expand the document past 4194304 bytes of text, which is refused at line 3"},
      {"anchors nested around one long scalar, no alias at all", nested_anchors,
       "anchors hold more than 4194304 bytes of text, which is refused at line 1"},
      {"a few aliases of a modest scalar still read",
       "a: &a " + std::string(1000, 'y') + "\nb: " + aliases("a", 100) + "\n", ""},
  };
  for (const auto& c : cases) {
    const ChildRead read = read_in_child(c.text);
    if (c.refusal.empty()) {
      // A broken pipe or a missing report also fills `refusal`, so trouble in the child cannot
      // pass for a document that read.
      EXPECT_EQ(read.refusal, "") << c.name;
    } else {
      EXPECT_TRUE(read.refusal.starts_with(c.refusal)) << c.name << ": " << read.refusal;
    }
    // The bound is a few MiB; what the reader adds on top of it stays within
    // a small multiple, far below what the expansion would take.
    EXPECT_LT(read.added_kib, 64 * 1024) << c.name;
  }
}

TEST(YamlErrors, DeepNestingIsRefused) {
  // 256 levels are allowed, so the 257th bracket is the first one refused, and on a single line
  // its column is also 257.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  const auto parsed = parse_yaml(deep);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error(), "collections nested deeper than 256 levels at line 1 column 257");
}

TEST(YamlTree, DescribesWhatWasFound) {
  const auto node = parse_one(
      "[~, '', true, 7, -0x1, 1.5, 1, .inf, \"a\\\"b\", [], {}, !x y, 1e400, "
      "100000000000000000000000]");
  std::vector<std::string> found;
  for (const auto& item : node.items()) found.push_back(describe_yaml(item));
  // Descriptions follow the resolved value, not the spelling: `-0x1` is a string because a
  // hexadecimal integer takes no sign, and `1e400` exceeds a double and becomes infinity. The
  // 24-digit integer keeps all its digits, and a node with a local tag is called an enum whatever
  // it holds.
  EXPECT_EQ(found, (std::vector<std::string>{
                       "unit value", "string \"\"", "boolean `true`", "integer `7`",
                       "string \"-0x1\"", "floating point `1.5`", "integer `1`",
                       "floating point `inf`", "string \"a\\\"b\"", "sequence", "map", "enum",
                       "floating point `inf`", "integer `100000000000000000000000`"}));
}

TEST(YamlJson, RefusesWhatJsonCannotHold) {
  EXPECT_EQ(yaml_to_json(parse_one("a: !thing x\n")).error(),
            "the tag !thing has no JSON form at line 1 column 4");
  EXPECT_EQ(yaml_to_json(parse_one("? [a]\n: x\n")).error(),
            "a mapping key must be a scalar to become a JSON member name at line 1 column 3");
  // Member names are taken from the key's text, so the null key `~` becomes `"~"`.
  EXPECT_EQ(to_json("1: a\n~: b\n"), json::parse(R"({"1":"a","~":"b"})"));
}

// Reading straight into JSON gives what the tree and its conversion give:
// the value, or the same refusal, whichever road the text takes.
TEST(YamlJson, StraightReadingMatchesTheTree) {
  // Chains the two steps into the result type of parse_yaml_json, named by decltype without
  // calling it: an error from either step, an empty optional for no document, or the value.
  const auto through_tree = [](std::string_view text,
                               const YamlParseOptions& options) -> decltype(parse_yaml_json("")) {
    auto tree = parse_yaml(text, options);
    if (!tree) return std::unexpected(tree.error());
    if (!*tree) return std::nullopt;
    auto value = yaml_to_json(**tree);
    if (!value) return std::unexpected(value.error());
    return *value;
  };
  // Documents with two problems fix which one is reported. In `x: 1234567890123456789012345`
  // followed by `y: [1`, the number is met first, but the tree road converts only after the whole
  // text has parsed, so the syntax error wins. Straight reading therefore has to hold back the
  // range error until the rest of the text is known to parse.
  const std::vector<std::string> documents = {
      "",
      "# only a comment\n",
      "---\n",
      "~\n",
      "plain\n",
      "[1, -2, 18446744073709551615, -9223372036854775808, 0x1f, 0o17, 1.5, .inf, -.nan, 1e400]\n",
      "a: [true, False, ~, null, '', 'q', \"d\\u00e9\", |\n  block\n]\n",
      "sources:\n  w:\n    plugin: in-memory\n    config: {tasks: [{id: T-1}, {\"id\": "
      "\"T-2\"}]}\n",
      "'1': a\n1: b\n",
      "1: a\n~: b\n",
      "a: 1\na: 2\n",
      "7: x\n0x7: y\n",
      "k0: 0\nk1: 1\nk2: 2\nk3: 3\nk4: 4\nk5: 5\nk6: 6\nk7: 7\nk8: 8\nk9: 9\nka: a\nkb: b\n"
      "kc: c\nkd: d\nke: e\nkf: f\nkg: g\nkh: h\nk3: again\n",
      "a: 1\n---\nb: 2\n",
      "a: [1, 2\n",
      "a: \xff\n",
      std::string(300, '[') + std::string(300, ']'),
      "x:\n  y: 1234567890123456789012345\n  z: 99999999999999999999999999\n",
      "x: 1234567890123456789012345\ny: [1\n",
      "x: 1234567890123456789012345\nx: 2\n",
      // Documents only the tree reads: tags, anchors, aliases, collection keys.
      "a: !!int 7\nb: !!str 7\nc: ! 7\n",
      "a: !thing x\n",
      "a: !!int x\n",
      "a: &x {k: [1, 2]}\nb: *x\n",
      "a: *nope\n",
      "? [a]\n: x\n",
      "? [a]\n: x\n? [a]\n: y\n",
      "x: 1234567890123456789012345\n? [a]\n: x\n",
      "&r [1, 2]\n",
  };
  // With duplicates allowed, the documents that repeat a key take the value path, so both roads
  // must also agree on which entry wins.
  for (const bool refuse : {true, false}) {
    YamlParseOptions options;
    options.refuse_duplicate_keys = refuse;
    for (const auto& text : documents) {
      const auto straight = parse_yaml_json(text, options);
      const auto tree = through_tree(text, options);
      // The branches below rely on both sides being of the same kind. Where both succeed, the
      // optionals are compared, so an empty document must be empty on both roads.
      ASSERT_EQ(straight.has_value(), tree.has_value()) << text;
      if (straight) {
        EXPECT_EQ(*straight, *tree) << text;
      } else {
        EXPECT_EQ(straight.error(), tree.error()) << text;
      }
    }
  }
}

TEST(YamlEmit, ReadsBackToTheSameValue) {
  const std::vector<std::string> documents = {
      "a: 1\nb: [x, 'y', \"\"]\nc: {d: ~, e: .inf, f: -.nan}\n",
      "- - 1\n  - 2\n- k: v\n  l: [a, {b: c}]\n- []\n- {}\n",
      "s: \"text with: colon # and hash\"\nt: ' leading'\nu: \"tab\\there\\nline\"\n",
      "q: ['7', 'true', '~', 'null', '0o7', '.5', '-', '- x', '[x]', '#x', '...', '---', 'a,b']\n",
      "n: ['\\x01\\x7f', \"\\u0085\\u2028\\u2029\\ufeff\", \"caf\xc3\xa9\"]\n",
      "empty:\nnull_word: null\ntilde: ~\n",
      "tagged: !local 12\nstr: !!str 12\nflt: !!float 1\n",
      "? [a, b]\n: complex\n? {x: 1}\n: another\n",
      "big: 340282366920938463463374607431768211455\nneg: -0o1\n",
      "top level scalar\n",
      "[]\n",
  };
  for (const auto& text : documents) {
    const auto node = parse_one(text);
    const auto emitted = emit_yaml(node);
    ASSERT_TRUE(emitted) << text;
    const auto back = parse_yaml(*emitted);
    ASSERT_TRUE(back && back->has_value()) << *emitted << (back ? "" : back.error());
    // The emitter may choose another layout or quoting, so the trees are compared and not the
    // texts. The first document holds a NaN, which never equals itself under `==`; same_value has
    // to accept it.
    EXPECT_TRUE(node.same_value(**back)) << text << "---\n" << *emitted;
  }
}

TEST(YamlEmit, JsonValuesRoundTrip) {
  const auto value = json::parse(R"({
    "title": "Fix: the thing #1", "n": 7, "neg": -3, "f": 1.0, "tiny": 1e-7, "t": true,
    "nothing": null, "list": ["7", "yes", "", " x", 2.5], "nested": {"a": {"b": []}, "c": {}},
    "multi": "line one\nline two", "u": 18446744073709551615})");
  const auto emitted = emit_yaml(yaml_from_json(value));
  ASSERT_TRUE(emitted);
  EXPECT_EQ(to_json(*emitted), value) << *emitted;
  // The JSON library keeps object members sorted by name, so `a` is emitted before `b` although
  // the input has them the other way round.
  EXPECT_EQ(emit_yaml(yaml_from_json(json::parse(R"({"b": "x", "a": [1, {"k": "v"}]})"))).value(),
            "a:\n  - 1\n  - k: v\nb: x\n");
  // The comparison above would not notice 1.0 coming back as the integer 1, since the two compare
  // equal in JSON. The exact text does.
  EXPECT_EQ(emit_yaml(yaml_from_json(json::parse(R"({"f": 1.0})"))).value(), "f: 1.0\n");
}

TEST(YamlEmit, QuotesWhatYaml11ReadersTakeForAnotherValue) {
  // A YAML 1.1 reader (PyYAML) takes these plain texts for booleans, in any
  // case, numbers, dates and times, or keys it refuses as values, where the
  // core schema keeps them strings.
  for (const std::string word : {"yes",
                                 "No",
                                 "ON",
                                 "oFF",
                                 "y",
                                 "N",
                                 "YeS",
                                 "nO",
                                 "1_000",
                                 "-1_0",
                                 "0b101",
                                 "+0b1_0",
                                 "0x_1F",
                                 "12:30",
                                 "-190:20:30",
                                 "190:20:30.15",
                                 "1_0.5",
                                 "1.2.3",
                                 "1.",
                                 ".5_0",
                                 "2025-01-01",
                                 "2001-12-14t21:59:43.10-05:00",
                                 "2001-12-14 21:59:43.10 -5",
                                 "2001-12-15 2:59:43.10",
                                 "2001-12-14T21:59:43Z",
                                 "<<",
                                 "="}) {
    EXPECT_EQ(emit_yaml(YamlNode::string(word)).value(), "\"" + word + "\"\n") << word;
    EXPECT_EQ(
        emit_yaml(YamlNode::mapping({{YamlNode::string(word), YamlNode::string(word)}})).value(),
        "\"" + word + "\": \"" + word + "\"\n")
        << word;
    // Flow style goes through its own entry point, so the quoting is checked there as well as for
    // a root scalar, a key and a block value.
    EXPECT_EQ(emit_yaml_flow(YamlNode::sequence({YamlNode::string(word)})).value(),
              "[\"" + word + "\"]")
        << word;
    // Each still reads back as the same text.
    const auto read = parse_yaml_json(emit_yaml(YamlNode::string(word)).value(), {});
    ASSERT_TRUE(read.has_value() && read->has_value()) << word;
    EXPECT_EQ(**read, json(word)) << word;
  }
  // Texts that only start or end like them stay plain.
  for (const std::string word :
       {"yess", "nope", "one", "offset", "ya", "n1", "yes!", "о", "1_000a", "12:30pm", "1.2.3b",
        "2025-01-01x", "2025-1-1", "v1.2", "<<<", "==", "0b102", "12:60", "2024 plan"}) {
    // Some near misses fail on a single digit: `0b102` has one that is not binary, and `12:60` has
    // a base-sixty part above 59, so neither is a number even to a YAML 1.1 reader.
    EXPECT_EQ(emit_yaml(YamlNode::string(word)).value(), word + "\n") << word;
  }
}

TEST(YamlEmit, DoublesInTheirShortestForm) {
  // A whole number keeps its `.0`, without which it would read back as an integer. The emitted
  // text is compared because NaN could not be checked by value.
  const std::pair<double, std::string_view> cases[] = {
      {1.0, "1.0"},           {0.25, "0.25"},     {-2.5, "-2.5"},
      {1e-7, "1e-7"},         {1e100, "1e100"},   {1e16, "1e16"},
      {std::nan(""), ".nan"}, {HUGE_VAL, ".inf"}, {-HUGE_VAL, "-.inf"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(emit_yaml(YamlNode::number(value)).value(), std::string(text) + "\n") << text;
  }
}

TEST(YamlEmit, RefusesTextThatIsNotUtf8) {
  // The byte 0xFF cannot occur anywhere in UTF-8, so the emitter returns an error for it.
  EXPECT_FALSE(emit_yaml(YamlNode::string("\xff")));
  // YAML limits a key written as plain `key: value` to 1024 characters. One of 1500 needs the
  // explicit `? ` form, and the round trip shows that the emitted text can be read.
  const std::string long_key(1500, 'k');
  const auto node =
      YamlNode::mapping({{YamlNode::string(long_key), YamlNode::integer(int64_t{1})}});
  const auto back = parse_yaml(emit_yaml(node).value());
  ASSERT_TRUE(back && back->has_value());
  EXPECT_TRUE(node.same_value(**back));
}

}  // namespace
}  // namespace veltrax::platform
