// Reading JSON text: the strict RFC 8259 grammar, with this system's refusal
// texts and their " at line L column C" positions.
//
// `parse_json` turns a whole text into an `nlohmann::json` value tree. The
// tree keeps numbers in three classes: non-negative integers are always
// `number_unsigned`, negative ones `number_integer`, and anything written with
// a fraction or an exponent (or too large for 64 bits) `number_float`.
//
// `JsonScanner` is the token-level cursor under it, for readers that build
// typed values straight from text (veltrax-plugin-api/json_read.hpp) and so
// must see members in text order, repeated names and extra array elements.
// Each operation returns false after recording exactly one failure.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace veltrax::platform {

// A number as read from JSON text or held in a value tree.
struct JsonNumber {
  enum class Kind { unsigned_integer, negative_integer, floating };
  Kind kind = Kind::unsigned_integer;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  double float_value = 0;
};

// The whole of `text` as one value tree, or the refusal text with its
// position ("trailing characters at line 1 column 3").
std::expected<nlohmann::json, std::string> parse_json(std::string_view text);

// The most values a service's answer may hold when it is read, each member
// name counted as one: a million. A tree costs up to about a hundred bytes a
// value whatever the text's shape (`[{},{},…]` is the dearest), so this holds
// what one answer costs to about a hundred megabytes, where its bytes alone
// would allow a gigabyte; the largest honest answers hold tens of thousands.
inline constexpr std::size_t kMaxAnswerValues = 1'000'000;
inline constexpr std::string_view kMaxAnswerValuesText = "1,000,000";

// "an answer of more than 1,000,000 JSON values, the most this program
// builds from one answer", for `limit`.
std::string value_limit_failure(std::size_t limit);

// As `parse_json`, refusing a text of more than `max_values` values (member
// names counted) with `value_limit_failure(max_values)`, which carries no
// position: the refusal comes while reading, before the tree outgrows it.
std::expected<nlohmann::json, std::string> parse_json(std::string_view text,
                                                      std::size_t max_values);

// Whether the JSON texts that `embedded` finds inside the strings of `tree`
// (a metadata slot at the end of a description, say) hold at most
// `max_values` values and member names in all. They are scanned, not
// built: an answer's texts are read into trees of their own later, and
// their cost counts as the answer's.
bool embedded_values_within(
    const nlohmann::json& tree,
    const std::function<std::optional<std::string_view>(std::string_view)>& embedded,
    std::size_t max_values);

class JsonScanner {
 public:
  explicit JsonScanner(std::string_view text) : text_(text) {}

  // Refuse more than `max_values` values and member names from here on
  // (none by default) with `value_limit_failure`.
  void limit_values(std::size_t max_values) {
    value_limit_ = max_values;
    values_left_ = max_values;
  }

  // Skips space, tab, line feed and carriage return; the next byte, or -1
  // at the end of the input.
  int peek_nonspace();
  void eat() { ++pos_; }

  // Record `message` with the position after the last byte read (`error`)
  // or after the next byte (`peek_error`); both return false.
  bool error(std::string_view message);
  bool peek_error(std::string_view message);

  // At the first byte of the named kind (not yet eaten):
  bool parse_null();
  bool parse_bool(bool& out);
  bool parse_number(JsonNumber& out);
  bool parse_string(std::string& out);
  // At a member name's closing quote: whitespace, then the colon.
  bool parse_colon();
  // Any value, into a tree or dropped.
  bool parse_value(nlohmann::json& out);
  bool skip_value();

  // Containers: call at `[` / `{`, which they eat. `first` is the caller's
  // per-container state, true before the first element.
  bool begin_container();
  // Whether another element follows (the cursor then stands at its first
  // byte); at `]` it answers false without eating the bracket.
  bool next_element(bool& first, bool& more);
  // The same for members; when `more`, `name` holds the member name and the
  // colon has been read.
  bool next_member(bool& first, bool& more, std::string& name);
  // Eat the closing bracket; anything else is refused as a syntax error.
  bool end_array();
  bool end_object();
  // Leaves a container without reading its closing byte (the single-member
  // object form of a word reads its own brace).
  void leave_container() { ++depth_left_; }

  // Only whitespace may follow the value.
  bool finish();

  // What is left of the value limit.
  std::size_t values_left() const { return values_left_; }

  const std::string& failure() const { return failure_; }
  std::string take_failure() { return std::move(failure_); }

 private:
  bool fail_at(std::string_view message, std::size_t index);
  bool parse_ident(std::string_view rest);
  bool parse_escape(std::string& out);
  bool parse_hex4(std::uint16_t& out);
  bool parse_array_value(nlohmann::json* out);
  bool parse_object_value(nlohmann::json* out);
  bool parse_any(nlohmann::json* out);
  // Counts one value or name against the limit.
  bool count_value();

  std::string_view text_;
  std::size_t values_left_ = SIZE_MAX;
  std::size_t value_limit_ = SIZE_MAX;
  std::size_t pos_ = 0;
  int depth_left_ = 128;
  std::string failure_;
};

}  // namespace veltrax::platform
