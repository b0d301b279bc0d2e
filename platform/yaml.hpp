// YAML documents: a node tree read with libyaml's event parser, typed by the
// YAML 1.2 core schema, and a small block-style emitter.
//
// Configuration documents, Markdown front matter and answers documents are
// read here. The tree keeps what those readers need beyond plain values: the
// text of every scalar as written (quotes removed, escapes resolved), whether
// it was quoted, its explicit tag and its position, and mappings in document
// order. Typing follows the core schema: only `true`/`True`/`TRUE` and the
// `false` words are booleans (`yes` and `on` are strings), `~`, `null`,
// `Null`, `NULL` and the empty plain scalar are null, `0o17` and `0x1f` are
// integers, and a quoted or block scalar is always a string. Aliases are
// expanded into copies, up to fixed bounds on the nodes and the bytes they add.
//
// Use `yaml_to_json` to turn a tree into the JSON value the rest of the
// system works on, and `yaml_from_json` + `emit_yaml` to write one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace veltrax::platform {

// A position in the text, both counted from 1.
struct YamlMark {
  std::size_t line = 1;
  std::size_t column = 1;

  bool operator==(const YamlMark&) const = default;
};

// "line L column C".
std::string describe_mark(YamlMark mark);

enum class YamlScalarStyle { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

// An integer of up to 128 bits: a sign and a magnitude. Negative values go
// down to -2^127, positive ones up to 2^128 - 1.
struct YamlInteger {
  bool negative = false;
  unsigned __int128 magnitude = 0;

  std::optional<int64_t> as_i64() const;
  std::optional<uint64_t> as_u64() const;
  // The decimal form, with "-" when negative.
  std::string text() const;

  bool operator==(const YamlInteger&) const = default;
};

// What a scalar stands for.
struct YamlScalarValue {
  enum class Type { Null, Bool, Int, Float, String };

  Type type = Type::String;
  bool boolean = false;
  YamlInteger integer;
  double number = 0;
};

// How the core schema reads a plain scalar's text.
YamlScalarValue resolve_plain_scalar(std::string_view text);

class YamlNode {
 public:
  enum class Kind { Scalar, Sequence, Mapping };
  using Entry = std::pair<YamlNode, YamlNode>;

  // A scalar exactly as given.
  static YamlNode scalar(std::string text, YamlScalarStyle style = YamlScalarStyle::Plain,
                         std::string tag = {});
  // Scalars that read back as the value given.
  static YamlNode string(std::string text);
  static YamlNode null();
  static YamlNode boolean(bool value);
  static YamlNode integer(int64_t value);
  static YamlNode integer(uint64_t value);
  static YamlNode number(double value);
  static YamlNode sequence(std::vector<YamlNode> items = {});
  static YamlNode mapping(std::vector<Entry> entries = {});

  Kind kind() const { return kind_; }
  bool is_scalar() const { return kind_ == Kind::Scalar; }
  bool is_sequence() const { return kind_ == Kind::Sequence; }
  bool is_mapping() const { return kind_ == Kind::Mapping; }

  // The scalar's text as written: quotes removed, escapes resolved.
  const std::string& text() const { return text_; }
  YamlScalarStyle style() const { return style_; }
  // Written in single or double quotes.
  bool is_quoted() const {
    return style_ == YamlScalarStyle::SingleQuoted || style_ == YamlScalarStyle::DoubleQuoted;
  }
  // The explicit tag in full ("tag:yaml.org,2002:str" for `!!str`, "!x" for
  // a local `!x`), or empty when the node has none.
  const std::string& tag() const { return tag_; }
  // Whether the tag is a local one, written with a single "!".
  bool has_local_tag() const;
  YamlMark mark() const { return mark_; }

  const std::vector<YamlNode>& items() const { return items_; }
  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<YamlNode>& items() { return items_; }
  std::vector<Entry>& entries() { return entries_; }

  // What a scalar stands for: its tag when it has a core one, else the core
  // schema for a plain scalar, else a string. Not for collections.
  YamlScalarValue value() const;
  // A scalar that reads as a string.
  bool is_string() const;
  // A scalar that reads as null.
  bool is_null() const;

  // The value of the last entry whose key is a string scalar with `key` as
  // its text, or null.
  const YamlNode* find(std::string_view key) const;

  // Equal as values: same kinds, scalars reading as the same value (strings
  // by their text), collections equal entry by entry in order. Marks, styles
  // and the spelling of non-string scalars do not count.
  bool same_value(const YamlNode& other) const;

  void set_tag(std::string tag) { tag_ = std::move(tag); }
  YamlNode& at_mark(YamlMark mark) {
    mark_ = mark;
    return *this;
  }

 private:
  Kind kind_ = Kind::Scalar;
  std::string text_;
  YamlScalarStyle style_ = YamlScalarStyle::Plain;
  std::string tag_;
  YamlMark mark_;
  std::vector<YamlNode> items_;
  std::vector<Entry> entries_;
};

// What a node is, as refusals name the value they found: "unit value" for
// null, "boolean `true`", "integer `7`", "floating point `1.5`",
// "string \"x\"" (in quoted form), "sequence", "map", and "enum" for a node
// carrying a local tag.
std::string describe_yaml(const YamlNode& node);

struct YamlParseOptions {
  // Refuse a mapping that holds the same key twice; when off, every entry
  // is kept in document order.
  bool refuse_duplicate_keys = true;
  // Nodes that aliases may add to the tree in all, a guard against
  // documents built to expand without bound.
  std::size_t alias_node_limit = 100000;
  // Bytes of scalar text (keys and tags included) that aliases may add in
  // all, and that anchored nodes may hold in all: a few thousand aliases of
  // one long scalar stay under the node bound yet expand a small document
  // into gigabytes.
  std::size_t alias_byte_limit = std::size_t{4} << 20;
  // Collections nested deeper than this are refused.
  std::size_t depth_limit = 256;
  // The line number positions give the text's first line: a text cut out of
  // a file (front matter after its opening `---`) counts the file's lines.
  std::size_t first_line = 1;
};

// The text of the refusal of a text holding a second document.
inline constexpr std::string_view kYamlMoreThanOneDocument =
    "deserializing from YAML containing more than one document is not supported";

// The single document of `text`, none when the text holds no document (empty,
// or only comments), or a refusal text naming the line and column at fault.
std::expected<std::optional<YamlNode>, std::string> parse_yaml(
    std::string_view text, const YamlParseOptions& options = {});

// The tree as a JSON value: null, booleans, integers that fit 64 bits
// (longer ones are refused with "JSON number out of range"), finite floats
// (others give null), strings, arrays, and objects keyed by the text of each
// key scalar (a later repeat wins). Collection keys and tags outside the
// core schema are refused, each refusal naming the position.
std::expected<nlohmann::json, std::string> yaml_to_json(const YamlNode& node);

// The single document of `text` as a JSON value: what `parse_yaml` and then
// `yaml_to_json` give (none for no document, the same refusals), read
// without building the node tree wherever the text allows.
std::expected<std::optional<nlohmann::json>, std::string> parse_yaml_json(
    std::string_view text, const YamlParseOptions& options = {});

// A JSON value as a tree whose emitted text reads back as the same value.
YamlNode yaml_from_json(const nlohmann::json& value);
YamlNode yaml_from_json(const nlohmann::ordered_json& value);

// The tree as block-style YAML text ending with a line break, which
// `parse_yaml` reads back to the same value. Refuses text that is not valid
// UTF-8. A string that reads as another type is quoted, and so are the
// YAML 1.1 booleans (`yes`, `no`, `on`, `off`, `y`, `n`, in any case), so
// that YAML 1.1 readers take them as strings too.
std::expected<std::string, std::string> emit_yaml(const YamlNode& node);

// The node on one line, in flow style (no line break at the end).
std::expected<std::string, std::string> emit_yaml_flow(const YamlNode& node);

}  // namespace veltrax::platform
