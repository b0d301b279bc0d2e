/*
 * Turns YAML text into a node tree or straight into JSON, and writes a tree back as YAML. libyaml
 * supplies the events, while the type of a plain scalar is decided here by resolve_plain_scalar.
 * Builder keeps a stack of open collections and hangs each finished node on its parent;
 * JsonBuilder does the same with JSON values and gives up on documents that need the tree. The two
 * share the position, error and key identity helpers, and their refusals have to stay alike. A
 * node keeps its text, style and tag, and value() works out the type on each call.
 */
#include "platform/yaml.hpp"

#include <unicode/utf8.h>
#include <yaml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <unordered_set>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/json_write.hpp"
#include "platform/quoted.hpp"
#include "platform/unicode.hpp"

namespace veltrax::platform {

namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";
constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
constexpr std::string_view kFloatTag = "tag:yaml.org,2002:float";
constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";
constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";
constexpr std::string_view kSeqTag = "tag:yaml.org,2002:seq";
constexpr std::string_view kMapTag = "tag:yaml.org,2002:map";

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Gives 99 for a character that is no digit, which lies above the bases used here (8, 10 and 16),
// so a single test against the base refuses it too.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// The digits of `digits` in `base`, or none when a digit is out of range or
// the value does not fit 128 bits.
std::optional<unsigned __int128> read_magnitude(std::string_view digits, unsigned base) {
  if (digits.empty()) return std::nullopt;
  const unsigned __int128 max = ~static_cast<unsigned __int128>(0);
  unsigned __int128 value = 0;
  for (const char c : digits) {
    const auto d = static_cast<unsigned>(digit_value(c));
    if (d >= base) return std::nullopt;
    // Tested before multiplying, since the 128-bit product would wrap silently. The largest value
    // ends in 455: after the digits up to `...21145`, a further 5 still fits, while a 6 makes the
    // quotient one smaller and is refused.
    if (value > (max - d) / base) return std::nullopt;
    value = value * base + d;
  }
  return value;
}

bool all_of_class(std::string_view text, bool (*pred)(char)) {
  // Empty text is refused so that a bare `0x`, `0o` or `+` does not read as a number.
  if (text.empty()) return false;
  for (const char c : text) {
    if (!pred(c)) return false;
  }
  return true;
}

bool is_octal(char c) {
  return c >= '0' && c <= '7';
}
bool is_hex(char c) {
  return digit_value(c) < 16;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_float_text(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  // Digits are counted on both sides of the point because one side may be empty, but not both:
  // `1.` and `.5` pass, `.` does not.
  std::size_t digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    std::size_t fraction = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++fraction;
    if (digits == 0 && fraction == 0) return false;
  } else if (digits == 0) {
    return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++exponent;
    // An `e` must be followed by a digit, so `1e` and `1e+` stay text.
    if (exponent == 0) return false;
  }
  // Anything left over, as in `1.2.3` or `12px`, means the text is no float.
  return i == text.size();
}

std::optional<YamlInteger> read_integer(std::string_view text) {
  // The prefixes are looked for at the very start, so a signed form such as `-0x1F` matches
  // neither the branches here nor the decimal digits below and ends up as a string. `0o17` gives
  // 15.
  if (text.starts_with("0o")) {
    if (!all_of_class(text.substr(2), is_octal)) return std::nullopt;
    auto magnitude = read_magnitude(text.substr(2), 8);
    if (!magnitude) return std::nullopt;
    return YamlInteger{false, *magnitude};
  }
  if (text.starts_with("0x")) {
    if (!all_of_class(text.substr(2), is_hex)) return std::nullopt;
    auto magnitude = read_magnitude(text.substr(2), 16);
    if (!magnitude) return std::nullopt;
    return YamlInteger{false, *magnitude};
  }
  bool negative = false;
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (!all_of_class(digits, is_digit)) return std::nullopt;
  auto magnitude = read_magnitude(digits, 10);
  // Beyond 128 bits a decimal integer reads as a float.
  if (!magnitude) return std::nullopt;
  // The lowest value of a signed 128-bit integer is -2^127, so a negative magnitude may reach
  // 2^127, while a positive one may use all 128 bits.
  const unsigned __int128 min_magnitude = static_cast<unsigned __int128>(1) << 127;
  if (negative && *magnitude > min_magnitude) return std::nullopt;
  // `-0` becomes plain 0, so both spellings have the same value and the same key identity.
  if (*magnitude == 0) negative = false;
  return YamlInteger{negative, *magnitude};
}

std::optional<double> read_float(std::string_view text) {
  static const std::set<std::string_view> infinities = {".inf", ".Inf", ".INF"};
  static const std::set<std::string_view> nans = {".nan", ".NaN", ".NAN"};
  // Compared with the whole text, sign included: `.nan` is a number, `-.nan` is not.
  if (nans.contains(text)) return std::nan("");
  std::string_view unsigned_text = text;
  const bool negative = text.starts_with('-');
  if (text.starts_with('-') || text.starts_with('+')) unsigned_text.remove_prefix(1);
  // The sign was cut off only for this lookup; the numeric form below is checked with its sign
  // still on.
  if (infinities.contains(unsigned_text)) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  // This test comes before strtod, which would also take forms that are not wanted here, such as
  // `inf` or hexadecimal floats.
  if (!is_float_text(text)) return std::nullopt;
  // strtod needs a terminating NUL, which a string_view does not promise.
  const std::string copy(text);
  return std::strtod(copy.c_str(), nullptr);
}

bool is_null_text(std::string_view text) {
  // Empty text counts as null, which is what `key:` with nothing after it gives.
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

std::optional<bool> read_bool(std::string_view text) {
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  return std::nullopt;
}

// What a scalar with a core tag stands for, or none when its text does not
// read as that type.
std::optional<YamlScalarValue> resolve_tagged(std::string_view tag, std::string_view text) {
  YamlScalarValue value;
  // Text under `!!str` or the bare `!` is not looked at further, so these two tags accept whatever
  // is written.
  if (tag == kStrTag || tag == "!") {
    value.type = YamlScalarValue::Type::String;
    return value;
  }
  if (tag == kNullTag) {
    if (!is_null_text(text)) return std::nullopt;
    value.type = YamlScalarValue::Type::Null;
    return value;
  }
  if (tag == kBoolTag) {
    const auto b = read_bool(text);
    if (!b) return std::nullopt;
    value.type = YamlScalarValue::Type::Bool;
    value.boolean = *b;
    return value;
  }
  if (tag == kIntTag) {
    const auto i = read_integer(text);
    if (!i) return std::nullopt;
    value.type = YamlScalarValue::Type::Int;
    value.integer = *i;
    return value;
  }
  if (tag == kFloatTag) {
    // Integers are tried first so that `!!float 0x10` gives 16: the float reader does not know the
    // hexadecimal and octal forms, while the decimal text of the integer suits strtod.
    if (const auto i = read_integer(text)) {
      value.type = YamlScalarValue::Type::Float;
      value.number = std::strtod(i->text().c_str(), nullptr);
      return value;
    }
    const auto f = read_float(text);
    if (!f) return std::nullopt;
    value.type = YamlScalarValue::Type::Float;
    value.number = *f;
    return value;
  }
  // Reached for a tag that is not one of the core scalar tags, such as a local `!name`.
  return std::nullopt;
}

bool is_core_scalar_tag(std::string_view tag) {
  return tag == kStrTag || tag == kIntTag || tag == kFloatTag || tag == kBoolTag ||
         tag == kNullTag || tag == "!";
}

// The shortest form, as JSON text writes it (`1e-7`, not `1e-07`).
std::string yaml_double(double value) {
  // These spellings are the ones read_float accepts, so a written value reads back as the same
  // kind.
  if (std::isnan(value)) return ".nan";
  if (std::isinf(value)) return value < 0 ? "-.inf" : ".inf";
  return format_double(value);
}

}  // namespace

std::string describe_mark(YamlMark mark) {
  return fmt::format("line {} column {}", mark.line, mark.column);
}

std::optional<int64_t> YamlInteger::as_i64() const {
  if (negative) {
    // The negative side reaches one further than the positive: a magnitude of 2^63 is allowed
    // here. It is negated in 128 bits, where that value cannot overflow.
    const unsigned __int128 limit = static_cast<unsigned __int128>(1) << 63;
    if (magnitude > limit) return std::nullopt;
    return static_cast<int64_t>(-static_cast<__int128>(magnitude));
  }
  if (magnitude > static_cast<unsigned __int128>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

std::optional<uint64_t> YamlInteger::as_u64() const {
  if (negative || magnitude > static_cast<unsigned __int128>(UINT64_MAX)) return std::nullopt;
  return static_cast<uint64_t>(magnitude);
}

std::string YamlInteger::text() const {
  std::string digits;
  unsigned __int128 rest = magnitude;
  // The loop body runs before the test so that zero gives `0` and not an empty text. Digits come
  // lowest first, hence the insertion at the front.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(rest % 10)));
    rest /= 10;
  } while (rest != 0);
  return negative ? "-" + digits : digits;
}

// The order decides: `12` would pass as a float too, so integers are tried before floats. Decimal
// digits too large for 128 bits fail as an integer and then read as a float. Text that fits none
// of the forms keeps the default value.
YamlScalarValue resolve_plain_scalar(std::string_view text) {
  YamlScalarValue value;
  if (is_null_text(text)) {
    value.type = YamlScalarValue::Type::Null;
  } else if (const auto b = read_bool(text)) {
    value.type = YamlScalarValue::Type::Bool;
    value.boolean = *b;
  } else if (const auto i = read_integer(text)) {
    value.type = YamlScalarValue::Type::Int;
    value.integer = *i;
  } else if (const auto f = read_float(text)) {
    value.type = YamlScalarValue::Type::Float;
    value.number = *f;
  }
  return value;
}

// ---------------------------------------------------------------------------
// Nodes

YamlNode YamlNode::scalar(std::string text, YamlScalarStyle style, std::string tag) {
  YamlNode node;
  node.kind_ = Kind::Scalar;
  node.text_ = std::move(text);
  node.style_ = style;
  node.tag_ = std::move(tag);
  return node;
}

// Marked as quoted so that value() does not interpret the text: string("true") stays a string and
// is not taken for a boolean.
YamlNode YamlNode::string(std::string text) {
  return scalar(std::move(text), YamlScalarStyle::DoubleQuoted);
}

YamlNode YamlNode::null() {
  return scalar("null");
}
YamlNode YamlNode::boolean(bool value) {
  return scalar(value ? "true" : "false");
}
YamlNode YamlNode::integer(int64_t value) {
  return scalar(fmt::format("{}", value));
}
YamlNode YamlNode::integer(uint64_t value) {
  return scalar(fmt::format("{}", value));
}
YamlNode YamlNode::number(double value) {
  return scalar(yaml_double(value));
}

YamlNode YamlNode::sequence(std::vector<YamlNode> items) {
  YamlNode node;
  node.kind_ = Kind::Sequence;
  node.items_ = std::move(items);
  return node;
}

YamlNode YamlNode::mapping(std::vector<Entry> entries) {
  YamlNode node;
  node.kind_ = Kind::Mapping;
  node.entries_ = std::move(entries);
  return node;
}

bool YamlNode::has_local_tag() const {
  // The lone `!` is not a local tag; it only marks its scalar as a string.
  return tag_.size() > 1 && tag_.front() == '!';
}

YamlScalarValue YamlNode::value() const {
  // A tag outweighs the style, so `!!int "5"` is an integer although it is quoted. A tag that
  // resolve_tagged does not know, or whose type the text does not fit, leaves the default value.
  if (!tag_.empty()) {
    if (auto tagged = resolve_tagged(tag_, text_)) return *tagged;
    return YamlScalarValue{};
  }
  // Quoted and block scalars are not interpreted, whatever their text looks like.
  if (style_ != YamlScalarStyle::Plain) return YamlScalarValue{};
  return resolve_plain_scalar(text_);
}

bool YamlNode::is_string() const {
  return is_scalar() && value().type == YamlScalarValue::Type::String;
}

bool YamlNode::is_null() const {
  return is_scalar() && value().type == YamlScalarValue::Type::Null;
}

const YamlNode* YamlNode::find(std::string_view key) const {
  const YamlNode* found = nullptr;
  for (const auto& [k, v] : entries_) {
    // The search does not stop at the first match, so with repeated keys the last entry wins. Only
    // string keys count: `1: a` is not found under "1". The pointer leads into this node's entries
    // and holds no longer than they do.
    if (k.is_string() && k.text() == key) found = &v;
  }
  return found;
}

// Compares what scalars read as, so `0x10` equals `16`, but `1` and `1.0` differ in type. Entries
// are compared in order: `{a: 1, b: 2}` and `{b: 2, a: 1}` are not the same. The tag of a
// collection is not compared.
bool YamlNode::same_value(const YamlNode& other) const {
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case Kind::Scalar: {
      const auto a = value();
      const auto b = other.value();
      if (a.type != b.type) return false;
      switch (a.type) {
        case YamlScalarValue::Type::Null:
          return true;
        case YamlScalarValue::Type::Bool:
          return a.boolean == b.boolean;
        case YamlScalarValue::Type::Int:
          return a.integer == b.integer;
        case YamlScalarValue::Type::Float:
          // NaN is unequal to itself, so two NaNs need a test of their own to count as the same.
          return a.number == b.number || (std::isnan(a.number) && std::isnan(b.number));
        case YamlScalarValue::Type::String:
          return text_ == other.text_;
      }
      return false;
    }
    case Kind::Sequence:
      if (items_.size() != other.items_.size()) return false;
      for (std::size_t i = 0; i < items_.size(); ++i) {
        if (!items_[i].same_value(other.items_[i])) return false;
      }
      return true;
    case Kind::Mapping:
      if (entries_.size() != other.entries_.size()) return false;
      for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (!entries_[i].first.same_value(other.entries_[i].first) ||
            !entries_[i].second.same_value(other.entries_[i].second)) {
          return false;
        }
      }
      return true;
  }
  return false;
}

std::string describe_yaml(const YamlNode& node) {
  // Looked at first, because a local tag can sit on a scalar, a sequence or a mapping and takes
  // precedence over all three.
  if (node.has_local_tag()) return "enum";
  if (node.is_sequence()) return "sequence";
  if (node.is_mapping()) return "map";
  const auto v = node.value();
  switch (v.type) {
    case YamlScalarValue::Type::Null:
      return "unit value";
    case YamlScalarValue::Type::Bool:
      return v.boolean ? "boolean `true`" : "boolean `false`";
    case YamlScalarValue::Type::Int:
      return fmt::format("integer `{}`", v.integer.text());
    case YamlScalarValue::Type::Float:
      if (std::isnan(v.number)) return "floating point `NaN`";
      if (std::isinf(v.number))
        return v.number < 0 ? "floating point `-inf`" : "floating point `inf`";
      return fmt::format("floating point `{}`", format_double(v.number));
    case YamlScalarValue::Type::String:
      break;
  }
  return "string " + quoted_form(node.text());
}

// ---------------------------------------------------------------------------
// Reading

namespace {

// `first_line` is the number the text's first line carries in what holds it.
YamlMark mark_of(const yaml_mark_t& mark, std::size_t first_line) {
  return YamlMark{mark.line + first_line, mark.column + 1};
}

std::string at(YamlMark mark) {
  return " at " + describe_mark(mark);
}

// A scalar key's identity for the duplicate check, from what it reads as.
std::string scalar_identity(const YamlScalarValue& v, std::string_view text) {
  switch (v.type) {
    case YamlScalarValue::Type::Null:
      return "n";
    case YamlScalarValue::Type::Bool:
      return v.boolean ? "bt" : "bf";
    case YamlScalarValue::Type::Int:
      return "i" + v.integer.text();
    case YamlScalarValue::Type::Float:
      return "f" + yaml_double(v.number);
    case YamlScalarValue::Type::String:
      break;
  }
  std::string out;
  out.reserve(text.size() + 1);
  out += 's';
  out += text;
  return out;
}

// A key's identity for the duplicate check: what it reads as, not how it
// is spelled.
std::string canonical_key(const YamlNode& node) {
  switch (node.kind()) {
    case YamlNode::Kind::Scalar:
      return scalar_identity(node.value(), node.text());
    case YamlNode::Kind::Sequence: {
      std::string out = "[";
      // Each item is closed by a separator byte, so the items 1 and 2 do not run together into 12.
      for (const auto& item : node.items()) out += canonical_key(item) + "\x1f";
      return out + "]";
    }
    case YamlNode::Kind::Mapping: {
      std::string out = "{";
      for (const auto& [k, v] : node.entries()) {
        // Entries are taken in written order, so two mapping keys with the same entries in another
        // order count as different keys.
        out += canonical_key(k) + "\x1e" + canonical_key(v) + "\x1f";
      }
      return out + "}";
    }
  }
  return {};
}

// What one copy of a node adds to a tree: its nodes, and the bytes of its
// scalars' texts and tags.
struct TreeSize {
  std::size_t nodes = 0;
  std::size_t bytes = 0;

  TreeSize& operator+=(const TreeSize& other) {
    nodes += other.nodes;
    bytes += other.bytes;
    return *this;
  }
};

TreeSize tree_size(const YamlNode& node) {
  // Counts the node itself and then everything below it: `{a: bc}` is 3 nodes and 3 bytes.
  TreeSize size{1, node.text().size() + node.tag().size()};
  for (const auto& item : node.items()) size += tree_size(item);
  for (const auto& [k, v] : node.entries()) {
    size += tree_size(k);
    size += tree_size(v);
  }
  return size;
}

// What `read` makes of `text` through a libyaml parser, or the refusal
// "out of memory" when no parser can be made.
template <typename Answer, typename Read>
Answer with_parser(std::string_view text, Read read) {
  yaml_parser_t parser;
  if (yaml_parser_initialize(&parser) == 0) {
    return Answer(std::unexpected(std::string("out of memory")));
  }
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  // With the encoding set, libyaml does not work it out from a byte order mark at the start.
  yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);
  // The parser reads from the caller's text without a copy, so the answer is made in full before
  // the parser is deleted.
  Answer answer = read(parser);
  yaml_parser_delete(&parser);
  return answer;
}

// The libyaml parser's refusal, naming the line and column.
std::string parser_error(const yaml_parser_t& parser, std::string_view text,
                         std::size_t first_line) {
  std::string message = parser.problem != nullptr ? parser.problem : "unknown YAML error";
  if (parser.error == YAML_READER_ERROR) {
    // The reader reports a byte offset rather than a position.
    const auto before = text.substr(0, std::min(parser.problem_offset, text.size()));
    const auto line_start = before.rfind('\n');
    const auto line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    // The column counts bytes since the last line break. In a text whose first line is `a`, a
    // fault at offset 3 has one byte of its own line before it, which gives column 2 of the second
    // line.
    const auto column =
        line_start == std::string_view::npos ? before.size() : before.size() - line_start - 1;
    return message + at(YamlMark{line + first_line, column + 1});
  }
  if (parser.problem != nullptr) message += at(mark_of(parser.problem_mark, first_line));
  // The context says what libyaml was reading when it met the problem, and has a position of its
  // own, often on an earlier line.
  if (parser.context != nullptr) {
    message += fmt::format(", {}{}", parser.context, at(mark_of(parser.context_mark, first_line)));
  }
  return message;
}

// Builds the tree for one text. Open collections wait on the stack, and add() gives each finished
// node its place, so a node is moved into its parent only once it is complete. An object serves a
// single run, since its counters and its root are not reset.
class Builder {
 public:
  explicit Builder(const YamlParseOptions& options) : options_(options) {}

  std::expected<std::optional<YamlNode>, std::string> run(std::string_view text) {
    return with_parser<std::expected<std::optional<YamlNode>, std::string>>(
        text, [&](yaml_parser_t& parser) { return loop(parser, text); });
  }

 private:
  // A collection still being read. In a mapping, `key` holds the key whose value has not come yet,
  // and `keys` the identities seen so far; a sequence leaves both unused.
  struct Frame {
    YamlNode node;
    std::string anchor;
    std::optional<YamlNode> key;
    std::set<std::string> keys;
  };

  std::expected<std::optional<YamlNode>, std::string> loop(yaml_parser_t& parser,
                                                           std::string_view text) {
    int documents = 0;
    while (true) {
      yaml_event_t event;
      // No event is left to free when the parser fails, so returning from here is enough.
      if (yaml_parser_parse(&parser, &event) == 0)
        return std::unexpected(parser_error(parser, text, options_.first_line));
      auto outcome = handle(event, documents);
      // Read before the event is deleted, because deleting clears its type as well.
      const bool end = event.type == YAML_STREAM_END_EVENT;
      yaml_event_delete(&event);
      // handle() has copied the strings it needs, so the outcome stays valid after the event is
      // gone.
      if (!outcome) return std::unexpected(std::move(outcome).error());
      if (end) break;
    }
    // Stays empty when the text holds no document, as with an empty text or one of comments only.
    return std::move(root_);
  }

  std::expected<void, std::string> handle(const yaml_event_t& event, int& documents) {
    const YamlMark mark = mark_of(event.start_mark, options_.first_line);
    switch (event.type) {
      case YAML_DOCUMENT_START_EVENT:
        // The second document is refused as soon as it starts, before its content is read.
        if (++documents > 1) return std::unexpected(std::string(kYamlMoreThanOneDocument));
        anchors_.clear();
        return {};
      case YAML_SCALAR_EVENT: {
        const auto& s = event.data.scalar;
        std::string tag = s.tag != nullptr ? reinterpret_cast<const char*>(s.tag) : "";
        // Built with the length libyaml gives, since a scalar may hold a NUL byte (`"\0"`).
        std::string text(reinterpret_cast<const char*>(s.value), s.length);
        // Catches a collection tag on a scalar, such as `!!seq abc`, and unknown names under the
        // core prefix. Local tags pass and are kept on the node.
        if (!tag.empty() && tag.starts_with(kCoreTagPrefix) && !is_core_scalar_tag(tag)) {
          return std::unexpected(fmt::format("the tag !!{} does not fit a scalar{}",
                                             tag.substr(kCoreTagPrefix.size()), at(mark)));
        }
        // `!` and `!!str` accept any text, so a refusal here comes from a tag that has the core
        // prefix, and the cut in the message stays within the tag.
        if (is_core_scalar_tag(tag) && !resolve_tagged(tag, text)) {
          return std::unexpected(fmt::format("invalid value `{}` for the tag !!{}{}", text,
                                             tag.substr(kCoreTagPrefix.size()), at(mark)));
        }
        auto node = YamlNode::scalar(std::move(text), style_of(s.style), std::move(tag));
        node.at_mark(mark);
        return add(std::move(node), anchor_of(s.anchor), mark);
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        const bool is_seq = event.type == YAML_SEQUENCE_START_EVENT;
        const yaml_char_t* raw_tag =
            is_seq ? event.data.sequence_start.tag : event.data.mapping_start.tag;
        std::string tag = raw_tag != nullptr ? reinterpret_cast<const char*>(raw_tag) : "";
        if (tag.starts_with(kCoreTagPrefix) && tag != (is_seq ? kSeqTag : kMapTag)) {
          return std::unexpected(fmt::format("the tag !!{} does not fit a {}{}",
                                             tag.substr(kCoreTagPrefix.size()),
                                             is_seq ? "sequence" : "mapping", at(mark)));
        }
        // Tested before the new collection is pushed: with a limit of 2, `[[1]]` passes and the
        // third bracket of `[[[1]]]` is refused.
        if (stack_.size() >= options_.depth_limit) {
          return std::unexpected(fmt::format("collections nested deeper than {} levels{}",
                                             options_.depth_limit, at(mark)));
        }
        Frame frame;
        frame.node = is_seq ? YamlNode::sequence() : YamlNode::mapping();
        frame.node.set_tag(std::move(tag));
        frame.node.at_mark(mark);
        frame.anchor =
            anchor_of(is_seq ? event.data.sequence_start.anchor : event.data.mapping_start.anchor);
        stack_.push_back(std::move(frame));
        return {};
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        // Taken off the stack before add(), which must find the enclosing collection on top, or an
        // empty stack for the root.
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        return add(std::move(frame.node), std::move(frame.anchor), frame.node.mark());
      }
      case YAML_ALIAS_EVENT: {
        const std::string name = reinterpret_cast<const char*>(event.data.alias.anchor);
        // An anchor is entered only when its node is complete, so in `&a [*a]` the alias finds no
        // such name.
        const auto it = anchors_.find(name);
        if (it == anchors_.end()) {
          return std::unexpected(fmt::format("unknown anchor `{}`{}", name, at(mark)));
        }
        // Both bounds are checked before the copy is made, so a document
        // built to expand is refused with little more than its own size.
        expanded_ += it->second.second;
        // An anchored tree already contains the copies its own aliases made, so nesting counts in
        // full. A list of ten scalars has 11 nodes; ten aliases to it add 110, and ten aliases to
        // that list of lists, 111 nodes each, add 1110 more.
        if (expanded_.nodes > options_.alias_node_limit) {
          return std::unexpected(
              fmt::format("aliases expand the document past {} nodes, which is refused{}",
                          options_.alias_node_limit, at(mark)));
        }
        if (expanded_.bytes > options_.alias_byte_limit) {
          return std::unexpected(
              fmt::format("aliases expand the document past {} bytes of text, which is refused{}",
                          options_.alias_byte_limit, at(mark)));
        }
        // An alias becomes a full copy, so the tree holds no shared nodes and a change to one
        // place does not show in another.
        return add(YamlNode(it->second.first), {}, mark);
      }
      default:
        // Stream starts and ends and document ends change nothing in the tree.
        return {};
    }
  }

  static YamlScalarStyle style_of(yaml_scalar_style_t style) {
    switch (style) {
      case YAML_SINGLE_QUOTED_SCALAR_STYLE:
        return YamlScalarStyle::SingleQuoted;
      case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
        return YamlScalarStyle::DoubleQuoted;
      case YAML_LITERAL_SCALAR_STYLE:
        return YamlScalarStyle::Literal;
      case YAML_FOLDED_SCALAR_STYLE:
        return YamlScalarStyle::Folded;
      default:
        return YamlScalarStyle::Plain;
    }
  }

  static std::string anchor_of(const yaml_char_t* anchor) {
    return anchor != nullptr ? reinterpret_cast<const char*>(anchor) : "";
  }

  // Stores the node under its anchor if it has one, then puts it in the place the stack calls for:
  // the root, the next item, a key or the value of the waiting key. For `{a: 1}`, `a` becomes the
  // waiting key and `1` completes the entry.
  std::expected<void, std::string> add(YamlNode node, std::string anchor, YamlMark mark) {
    if (!anchor.empty()) {
      // Measured for anchored nodes only, since it walks the whole subtree.
      const auto size = tree_size(node);
      // Each anchor keeps a copy of its node, so anchors nested around one
      // long scalar multiply it without a single alias.
      anchored_bytes_ += size.bytes;
      // With three anchors nested around one text of 1000 bytes, the sum is at least 3000. It does
      // not shrink when an anchor name is used again.
      if (anchored_bytes_ > options_.alias_byte_limit) {
        return std::unexpected(
            fmt::format("anchors hold more than {} bytes of text, which is refused{}",
                        options_.alias_byte_limit, at(mark)));
      }
      // Must come before the node is moved to its place below. A name that is used again replaces
      // the earlier node for the aliases that follow.
      anchors_.insert_or_assign(std::move(anchor), std::make_pair(node, size));
    }
    if (stack_.empty()) {
      root_ = std::move(node);
      return {};
    }
    Frame& parent = stack_.back();
    if (parent.node.is_sequence()) {
      parent.node.items().push_back(std::move(node));
      return {};
    }
    // With no key waiting, a node in a mapping is a key, whether it is a scalar, a collection or
    // the copy an alias made.
    if (!parent.key) {
      // The identity is entered into the set only when duplicates are refused; otherwise repeated
      // keys stay side by side in the entries and find() takes the last.
      if (options_.refuse_duplicate_keys && !parent.keys.insert(canonical_key(node)).second) {
        if (node.is_scalar()) {
          return std::unexpected(fmt::format("duplicate key `{}`{}", node.text(), at(mark)));
        }
        return std::unexpected("duplicate key" + at(mark));
      }
      parent.key = std::move(node);
      return {};
    }
    parent.node.entries().emplace_back(*std::move(parent.key), std::move(node));
    // Moving from the optional leaves it engaged, so without this reset the next key would be
    // stored as a value.
    parent.key.reset();
    return {};
  }

  // Only a reference: the caller's options must outlive the builder.
  const YamlParseOptions& options_;
  std::vector<Frame> stack_;
  // Each anchored node with its size, so that an alias can be charged for without walking the tree
  // again.
  std::map<std::string, std::pair<YamlNode, TreeSize>> anchors_;
  // The running total that aliases have added; the limits apply to the whole document, not to a
  // single alias.
  TreeSize expanded_;
  std::size_t anchored_bytes_ = 0;
  std::optional<YamlNode> root_;
};

}  // namespace

std::expected<std::optional<YamlNode>, std::string> parse_yaml(std::string_view text,
                                                               const YamlParseOptions& options) {
  return Builder(options).run(text);
}

// ---------------------------------------------------------------------------
// JSON

namespace {

std::expected<nlohmann::json, std::string> to_json(const YamlNode& node) {
  const auto& tag = node.tag();
  // A local tag carries meaning that JSON has no place for, so the document is refused rather than
  // the tag dropped. Core tags and `!` have already had their effect through value().
  if (!tag.empty() && !tag.starts_with(kCoreTagPrefix) && tag != "!") {
    return std::unexpected(fmt::format("the tag {} has no JSON form{}", tag, at(node.mark())));
  }
  switch (node.kind()) {
    case YamlNode::Kind::Scalar: {
      const auto v = node.value();
      switch (v.type) {
        case YamlScalarValue::Type::Null:
          return nlohmann::json(nullptr);
        case YamlScalarValue::Type::Bool:
          return nlohmann::json(v.boolean);
        case YamlScalarValue::Type::Int:
          // Unsigned is tried first, so 18446744073709551615 still fits; the signed form is left
          // for negative numbers. What fits neither, such as 18446744073709551616, is refused and
          // not rounded.
          if (const auto u = v.integer.as_u64()) return nlohmann::json(*u);
          if (const auto i = v.integer.as_i64()) return nlohmann::json(*i);
          return std::unexpected("JSON number out of range" + at(node.mark()));
        case YamlScalarValue::Type::Float:
          // JSON has no way to write infinity or NaN, so both become null.
          if (!std::isfinite(v.number)) return nlohmann::json(nullptr);
          return nlohmann::json(v.number);
        case YamlScalarValue::Type::String:
          return nlohmann::json(node.text());
      }
      return nlohmann::json(nullptr);
    }
    case YamlNode::Kind::Sequence: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& item : node.items()) {
        auto value = to_json(item);
        if (!value) return value;
        out.push_back(*std::move(value));
      }
      return out;
    }
    case YamlNode::Kind::Mapping: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [key, item] : node.entries()) {
        if (!key.is_scalar()) {
          return std::unexpected("a mapping key must be a scalar to become a JSON member name" +
                                 at(key.mark()));
        }
        auto value = to_json(item);
        if (!value) return value;
        // The member name is the key as spelled, so `0x10: a` gives the name `0x10`. Keys `1` and
        // `"1"` are different for the duplicate check but share a name here, and the later one
        // wins.
        out[key.text()] = *std::move(value);
      }
      return out;
    }
  }
  return nlohmann::json(nullptr);
}

// One template serves both JSON types. The entries follow the order of iteration: sorted by name
// for nlohmann::json, as inserted for ordered_json.
template <typename Json>
YamlNode from_json(const Json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return YamlNode::null();
    case nlohmann::json::value_t::boolean:
      return YamlNode::boolean(value.template get<bool>());
    case nlohmann::json::value_t::number_integer:
      return YamlNode::integer(value.template get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return YamlNode::integer(value.template get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      return YamlNode::number(value.template get<double>());
    case nlohmann::json::value_t::string:
      return YamlNode::string(value.template get<std::string>());
    case nlohmann::json::value_t::array: {
      std::vector<YamlNode> items;
      for (const auto& item : value) items.push_back(from_json(item));
      return YamlNode::sequence(std::move(items));
    }
    case nlohmann::json::value_t::object: {
      std::vector<YamlNode::Entry> entries;
      for (const auto& [key, item] : value.items()) {
        // Names are made as string nodes, so a member called `true` or `12` is still a string key
        // in the tree.
        entries.emplace_back(YamlNode::string(key), from_json(item));
      }
      return YamlNode::mapping(std::move(entries));
    }
    default:
      // Binary and discarded values have no counterpart among the nodes used here and become null.
      return YamlNode::null();
  }
}

}  // namespace

std::expected<nlohmann::json, std::string> yaml_to_json(const YamlNode& node) {
  return to_json(node);
}

YamlNode yaml_from_json(const nlohmann::json& value) {
  return from_json(value);
}
YamlNode yaml_from_json(const nlohmann::ordered_json& value) {
  return from_json(value);
}

// ---------------------------------------------------------------------------
// Reading straight into JSON

namespace {

// Builds the JSON value of a document from libyaml's events, without the
// node tree: configuration documents can hold hundreds of thousands of
// items, and the tree and its conversion cost several times the parse.
// It takes the common road only: a document using a tag, an anchor, an
// alias or a collection as a mapping key is handed back (`Fallback`) to be
// read through the tree, which alone keeps what those need. On the common
// road the refusals are the tree's, in the same order: the parser's and the
// tree's own at once, the conversion's only once the whole text has parsed.
class JsonBuilder {
 public:
  // The answer for a document this class does not handle; it carries nothing, because the text is
  // read again from its start.
  struct Fallback {};
  using Result = std::expected<std::optional<nlohmann::json>, std::string>;

  explicit JsonBuilder(const YamlParseOptions& options) : options_(options) {}

  std::variant<Result, Fallback> run(std::string_view text) {
    return with_parser<std::variant<Result, Fallback>>(
        text, [&](yaml_parser_t& parser) { return loop(parser, text); });
  }

 private:
  // Go carries on with the next event, Stop ends with the message in error_, and Fallback hands
  // the whole document over.
  enum class Step { Go, Stop, Fallback };

  struct Frame {
    nlohmann::json value;
    // The member name waiting for its value, in a mapping.
    std::optional<std::string> key;
    // The identities of the keys so far: a short list, or a set once the
    // mapping grows.
    std::vector<std::string> few_keys;
    // Empty while the short list is in use; remember() tells by this which of the two holds the
    // keys.
    std::unordered_set<std::string> many_keys;
  };

  std::variant<Result, Fallback> loop(yaml_parser_t& parser, std::string_view text) {
    while (true) {
      yaml_event_t event;
      if (yaml_parser_parse(&parser, &event) == 0) {
        return Result(std::unexpected(parser_error(parser, text, options_.first_line)));
      }
      const Step step = handle(event);
      const bool end = event.type == YAML_STREAM_END_EVENT;
      yaml_event_delete(&event);
      // Tested first and without a message, as what has been built so far is thrown away.
      if (step == Step::Fallback) return Fallback{};
      if (step == Step::Stop) return Result(std::unexpected(std::move(error_)));
      if (end) break;
    }
    // Looked at only after the last event: for `a: 99999999999999999999` followed by a line with
    // an unclosed bracket, the bracket is reported and not the number.
    if (conversion_error_) return Result(std::unexpected(std::move(*conversion_error_)));
    return Result(std::move(root_));
  }

  bool awaits_key() const {
    // The JSON type of the top value tells a mapping from a sequence, so a frame has to get its
    // empty array or object as soon as it is pushed.
    return !stack_.empty() && stack_.back().value.is_object() && !stack_.back().key;
  }

  Step handle(const yaml_event_t& event) {
    const YamlMark mark = mark_of(event.start_mark, options_.first_line);
    switch (event.type) {
      case YAML_DOCUMENT_START_EVENT:
        if (++documents_ > 1) return stop(std::string(kYamlMoreThanOneDocument));
        return Step::Go;
      case YAML_SCALAR_EVENT: {
        const auto& s = event.data.scalar;
        // Decided before the scalar is looked at, since a tag changes how the text reads and an
        // anchor may be wanted by a later alias.
        if (s.tag != nullptr || s.anchor != nullptr) return Step::Fallback;
        std::string text(reinterpret_cast<const char*>(s.value), s.length);
        const bool plain = s.style != YAML_SINGLE_QUOTED_SCALAR_STYLE &&
                           s.style != YAML_DOUBLE_QUOTED_SCALAR_STYLE &&
                           s.style != YAML_LITERAL_SCALAR_STYLE &&
                           s.style != YAML_FOLDED_SCALAR_STYLE;
        // Plain text alone is interpreted; the four other styles take the default value, as
        // YamlNode::value() does for an untagged node.
        const YamlScalarValue value = plain ? resolve_plain_scalar(text) : YamlScalarValue{};
        // Keys are set apart before the conversion because a number too large for JSON is fine as
        // a name.
        if (awaits_key()) return key(std::move(text), value, mark);
        return add(scalar_json(std::move(text), value, mark));
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        const bool is_seq = event.type == YAML_SEQUENCE_START_EVENT;
        const auto& start = event.data;
        if ((is_seq ? start.sequence_start.tag : start.mapping_start.tag) != nullptr ||
            (is_seq ? start.sequence_start.anchor : start.mapping_start.anchor) != nullptr ||
            awaits_key()) {
          return Step::Fallback;
        }
        // The limit and the wording match the tree builder's, so which of the two reads a document
        // does not show in the message.
        if (stack_.size() >= options_.depth_limit) {
          return stop(fmt::format("collections nested deeper than {} levels{}",
                                  options_.depth_limit, at(mark)));
        }
        stack_.emplace_back();
        stack_.back().value = is_seq ? nlohmann::json::array() : nlohmann::json::object();
        return Step::Go;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        // The value is moved out before the frame is dropped; add() then sees the parent on top.
        nlohmann::json value = std::move(stack_.back().value);
        stack_.pop_back();
        return add(std::move(value));
      }
      case YAML_ALIAS_EVENT:
        return Step::Fallback;
      default:
        return Step::Go;
    }
  }

  Step stop(std::string message) {
    error_ = std::move(message);
    return Step::Stop;
  }

  // A scalar value as the tree's conversion gives it; a number JSON cannot
  // hold is refused, but only once the whole text has parsed.
  nlohmann::json scalar_json(std::string text, const YamlScalarValue& v, YamlMark mark) {
    switch (v.type) {
      case YamlScalarValue::Type::Null:
        return nullptr;
      case YamlScalarValue::Type::Bool:
        return v.boolean;
      case YamlScalarValue::Type::Int:
        if (const auto u = v.integer.as_u64()) return *u;
        if (const auto i = v.integer.as_i64()) return *i;
        // Only the first such number is kept, the one the tree's conversion would meet first. The
        // null returned keeps the structure going until the text has been parsed.
        if (!conversion_error_) conversion_error_ = "JSON number out of range" + at(mark);
        return nullptr;
      case YamlScalarValue::Type::Float:
        if (!std::isfinite(v.number)) return nullptr;
        return v.number;
      case YamlScalarValue::Type::String:
        break;
    }
    return nlohmann::json(std::move(text));
  }

  Step key(std::string text, const YamlScalarValue& value, YamlMark mark) {
    Frame& frame = stack_.back();
    // The identity comes from what the key reads as, so `1` and `0x1` clash, while the member name
    // stored below is its spelling.
    if (options_.refuse_duplicate_keys && !remember(frame, scalar_identity(value, text))) {
      return stop(fmt::format("duplicate key `{}`{}", text, at(mark)));
    }
    frame.key = std::move(text);
    return Step::Go;
  }

  // False when the mapping already holds a key of this identity.
  static bool remember(Frame& frame, std::string identity) {
    constexpr std::size_t kFewKeys = 16;
    // A short list is searched from end to end, which avoids making a hash set for each small
    // mapping.
    if (frame.many_keys.empty()) {
      if (std::ranges::find(frame.few_keys, identity) != frame.few_keys.end()) return false;
      frame.few_keys.push_back(std::move(identity));
      // The first 16 keys stay in the list. The 17th moves all of them into the set, which is not
      // empty from then on, so later keys go straight to it.
      if (frame.few_keys.size() > kFewKeys) {
        frame.many_keys.insert(std::make_move_iterator(frame.few_keys.begin()),
                               std::make_move_iterator(frame.few_keys.end()));
        frame.few_keys.clear();
      }
      return true;
    }
    return frame.many_keys.insert(std::move(identity)).second;
  }

  Step add(nlohmann::json value) {
    if (stack_.empty()) {
      // With nothing open the value is the document's root, which may be a lone scalar.
      root_ = std::move(value);
      return Step::Go;
    }
    Frame& parent = stack_.back();
    if (parent.value.is_array()) {
      parent.value.push_back(std::move(value));
    } else {
      // A later member of the same name wins, as in the tree's conversion.
      parent.value[*std::move(parent.key)] = std::move(value);
      // As in the tree builder, the moved-from key must be cleared, or awaits_key() would take the
      // next key for a value.
      parent.key.reset();
    }
    return Step::Go;
  }

  const YamlParseOptions& options_;
  std::vector<Frame> stack_;
  std::optional<nlohmann::json> root_;
  int documents_ = 0;
  // A refusal that ends the reading at once.
  std::string error_;
  // A refusal held back until the end of the text; a parser error or a stop met later takes its
  // place.
  std::optional<std::string> conversion_error_;
};

}  // namespace

std::expected<std::optional<nlohmann::json>, std::string> parse_yaml_json(
    std::string_view text, const YamlParseOptions& options) {
  auto fast = JsonBuilder(options).run(text);
  // A result from the fast builder is final, refusals included; only Fallback goes on to the tree.
  if (auto* result = std::get_if<JsonBuilder::Result>(&fast)) return std::move(*result);
  // Reads the text again from the start, so a fallback costs the events read so far and then the
  // full parse.
  auto tree = parse_yaml(text, options);
  if (!tree) return std::unexpected(std::move(tree).error());
  // No document at all is an empty answer, which differs from a document that holds null.
  if (!*tree) return std::nullopt;
  auto value = yaml_to_json(**tree);
  if (!value) return std::unexpected(std::move(value).error());
  return *std::move(value);
}

// ---------------------------------------------------------------------------
// Writing

namespace {

// Keys longer than this are written in the explicit `? key` form, since
// YAML limits an implicit key to 1024 characters.
constexpr std::size_t kLongKey = 1000;

// Control codes, line separators, the byte order mark and noncharacters. plain_safe() refuses them
// and double_quoted() escapes them, so both must use the same list.
bool is_special_code_point(UChar32 c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0xFEFF || c == 0xFFFE ||
         c == 0xFFFF;
}

// Whether `text` can stand as a plain scalar without changing its text.
bool plain_safe(std::string_view text) {
  if (text.empty()) return false;
  constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@` \t";
  // Stricter than YAML needs: `-x` could stand plain but is quoted, which spares looking at the
  // character that follows.
  if (kIndicators.find(text.front()) != std::string_view::npos) return false;
  // A trailing space would be lost on reading, and a trailing colon would turn the text into a
  // mapping key.
  if (text.back() == ' ' || text.back() == ':') return false;
  // Three points at the start of a line end the document.
  if (text.starts_with("...")) return false;
  // `a: b` would read as a mapping, and everything after ` #` as a comment.
  if (text.find(": ") != std::string_view::npos || text.find(" #") != std::string_view::npos) {
    return false;
  }
  for (const CodePoint& step : Utf8CodePoints(text)) {
    if (!step.valid) return false;
    const auto c = static_cast<UChar32>(step.value);
    // This also refuses tabs and line breaks inside the text, so a plain scalar always stays on
    // its line.
    if (c < 0x20 || c == 0x7F || is_special_code_point(c)) return false;
    // Refused even outside flow collections, because the same form is written inside `[...]` and
    // `{...}`, where these characters would end the scalar.
    if (c == ',' || c == '[' || c == ']' || c == '{' || c == '}') return false;
  }
  return true;
}

// Whether a YAML 1.1 reader (PyYAML among them) takes the plain `text` for
// something other than that text, where the core schema this program reads
// keeps it a string: a boolean word in any case (`yes`, `no`, `on`, `off`,
// `y`, `n`), a number with `_` or in base 60 (`1_000`, `12:30`), a binary
// number, a float such as `1.2.3`, a date or time, or the merge and value
// keys `<<` and `=` (which PyYAML refuses as values).
bool is_yaml11_non_string(std::string_view text) {
  static constexpr std::string_view kWords[] = {"yes", "no", "on", "off", "y", "n"};
  for (const std::string_view word : kWords) {
    if (text.size() != word.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < text.size() && same; ++i) {
      // Setting bit 0x20 turns an upper-case ASCII letter into its lower-case form, so `Yes` and
      // `YES` match `yes`.
      same = (text[i] | 0x20) == word[i];
    }
    if (same) return true;
  }
  // Has to come before the test of the first character, which would let these two pass as ordinary
  // text.
  if (text == "<<" || text == "=") return true;
  // Every other such form starts with a digit, a sign or a point.
  if (text.empty() ||
      (std::string_view("0123456789+-.").find(text.front()) == std::string_view::npos)) {
    // Most text leaves here, which keeps the costly regular expression for what looks like a
    // number.
    return false;
  }
  // The resolvers of the YAML 1.1 types int, float and timestamp, and
  // PyYAML's own forms of the first two.
  static const std::regex kYaml11(
      "[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+"
      "|[-+]?[1-9][0-9_]*(:[0-5]?[0-9])+"
      "|[-+]?([0-9][0-9_]*)?\\.[0-9._]*([eE][-+]?[0-9]+)?"
      "|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\\.[0-9_]*|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)"
      "|[0-9]{4}-[0-9]{2}-[0-9]{2}"
      "|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt]|[ \\t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}(\\.[0-9]*)?"
      "(([ \\t]*)Z|[ \\t]*[-+][0-9]{1,2}(:[0-9]{2})?)?",
      std::regex::ECMAScript | std::regex::optimize);
  // The whole text has to match one of the forms: `1.2.3` does and is then quoted, while
  // `1.2.3-beta` does not.
  return std::regex_match(text.begin(), text.end(), kYaml11);
}

std::string double_quoted(std::string_view text) {
  std::string out = "\"";
  // Only valid text comes here (the emitter checks it first).
  for (const CodePoint& step : Utf8CodePoints(text)) {
    const auto c = static_cast<UChar32>(step.value);
    switch (c) {
      case '"':
        out += "\\\"";
        // Goes on with the next code point of the loop, past the general handling below the
        // switch.
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case 0:
        out += "\\0";
        continue;
      case 0x2028:
        out += "\\L";
        continue;
      case 0x2029:
        out += "\\P";
        continue;
      default:
        break;
    }
    // Two hexadecimal digits are enough, as these codes end at 0x9F: 0x07 is written `\x07`.
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    } else if (is_special_code_point(c)) {
      // What is left of the special ones, such as 0xFEFF, needs four digits. The two separators
      // 0x2028 and 0x2029 were dealt with above.
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out.append(step.bytes);
    }
  }
  return out + "\"";
}

std::string tag_text(std::string_view tag) {
  // Puts back the short form that libyaml expanded on reading: `tag:yaml.org,2002:int` becomes
  // `!!int`.
  if (tag.starts_with(kCoreTagPrefix)) return "!!" + std::string(tag.substr(kCoreTagPrefix.size()));
  if (tag.starts_with('!')) return std::string(tag);
  // Any other tag is written in full between `!<` and `>`, which needs no tag handle.
  return "!<" + std::string(tag) + ">";
}

// Writes nodes in two forms. block() lays out one entry per line and calls itself for children
// that is_block() accepts; everything else goes through inline_form() on a single line. Both stop
// at the first text or tag that is not UTF-8 and pass that refusal up.
class Emitter {
 public:
  using Result = std::expected<std::string, std::string>;

  // A scalar, or a collection in flow style, on one line. An empty result
  // stands for the empty plain scalar (only where `allow_empty`).
  Result inline_form(const YamlNode& node, bool allow_empty) {
    if (!is_valid_utf8(node.tag())) return std::unexpected(std::string(kNotUtf8));
    const std::string prefix = node.tag().empty() ? "" : tag_text(node.tag()) + " ";
    if (!node.is_scalar()) {
      std::string out = prefix + (node.is_sequence() ? "[" : "{");
      bool first = true;
      auto append = [&](const Result& part) {
        // Each caller tests its part for a refusal before appending, so reading the text out of it
        // here is valid.
        if (!first) out += ", ";
        first = false;
        out += *part;
      };
      for (const auto& item : node.items()) {
        // An empty scalar is not allowed inside a flow collection: it would leave nothing between
        // the commas, so it is written `null`.
        auto part = inline_form(item, false);
        if (!part) return part;
        append(part);
      }
      for (const auto& [key, value] : node.entries()) {
        auto k = inline_form(key, false);
        if (!k) return k;
        auto v = inline_form(value, false);
        if (!v) return v;
        // A collection used as a key gets the explicit mark, as in `{? [a, b]: c}`.
        append(Result((key.is_scalar() ? *k : "? " + *k) + ": " + *v));
      }
      return out + (node.is_sequence() ? "]" : "}");
    }
    const auto& text = node.text();
    if (!is_valid_utf8(text)) return std::unexpected(std::string(kNotUtf8));
    const auto type = node.value().type;
    // The original quoting is not kept: a string is written plain where it can be and
    // double-quoted otherwise, so a block scalar with line breaks comes out on one line with `\n`.
    if (type == YamlScalarValue::Type::String && node.tag().empty()) {
      // Three separate dangers are ruled out: `a: b` would change the structure, `true` would read
      // as a boolean here, and `yes` would read as one in a YAML 1.1 reader.
      if (plain_safe(text) && resolve_plain_scalar(text).type == YamlScalarValue::Type::String &&
          !is_yaml11_non_string(text)) {
        return text;
      }
      return double_quoted(text);
    }
    if (!node.tag().empty()) {
      // Quoting is harmless under a tag, since the tag decides the type: an integer tagged `!!int`
      // with the text `-5` is written `!!int "-5"` and still reads as -5.
      return prefix + (plain_safe(text) ? text : double_quoted(text));
    }
    // An untagged plain scalar that reads as null, a boolean or a number.
    if (text.empty()) return allow_empty ? "" : "null";
    // Written as it was spelled, so `0x1F` does not turn into 31.
    return text;
  }

  // A non-empty, untagged collection, one entry per line at `indent`.
  Result block(const YamlNode& node, std::size_t indent) {
    const std::string pad(indent, ' ');
    std::string out;
    if (node.is_sequence()) {
      for (const auto& item : node.items()) {
        if (is_block(item)) {
          auto child = block(item, indent + 2);
          if (!child) return child;
          // The child's first line starts with indent + 2 spaces, and the dash with its space
          // takes the place of the last two. `[[1, 2]]` at indent 0 gives `- - 1` and then `  -
          // 2`, so the inner items line up.
          out += pad + "- " + child->substr(indent + 2);
        } else {
          auto part = inline_form(item, true);
          if (!part) return part;
          // An empty plain scalar leaves a bare dash, which reads back as null.
          out += pad + "-" + (part->empty() ? "" : " " + *part) + "\n";
        }
      }
      return out;
    }
    for (const auto& [key, value] : node.entries()) {
      auto k = inline_form(key, false);
      if (!k) return k;
      // The length is that of the key as written, in bytes, quotes included. It is at least the
      // number of characters, so the limit YAML sets is not passed.
      if (!key.is_scalar() || k->size() > kLongKey) {
        out += pad + "? " + *k + "\n" + pad + ":";
      } else {
        out += pad + *k + ":";
      }
      if (is_block(value)) {
        auto child = block(value, indent + 2);
        if (!child) return child;
        // A nested block starts on a line of its own; its lines already carry their indent and
        // line breaks.
        out += "\n" + *child;
      } else {
        auto part = inline_form(value, true);
        if (!part) return part;
        out += (part->empty() ? "" : " " + *part) + "\n";
      }
    }
    return out;
  }

  static bool is_block(const YamlNode& node) {
    // Only inline_form() writes tags, so a tagged collection takes the flow form even when it is
    // large. Empty collections go there too, as block() would write nothing at all for them.
    if (!node.tag().empty()) return false;
    return (node.is_sequence() && !node.items().empty()) ||
           (node.is_mapping() && !node.entries().empty());
  }

 private:
  static constexpr std::string_view kNotUtf8 = "cannot write text that is not valid UTF-8 as YAML";
};

}  // namespace

std::expected<std::string, std::string> emit_yaml(const YamlNode& node) {
  Emitter emitter;
  if (Emitter::is_block(node)) return emitter.block(node, 0);
  // Covers scalars as well as empty or tagged collections at the root. Empty text is not allowed
  // here, so an empty null is written as the word.
  auto line = emitter.inline_form(node, false);
  if (!line) return line;
  return *line + "\n";
}

// Unlike emit_yaml, this keeps the whole tree in flow form and adds no line break at the end, so
// the result can be put inside another line.
std::expected<std::string, std::string> emit_yaml_flow(const YamlNode& node) {
  return Emitter().inline_form(node, false);
}

}  // namespace veltrax::platform
