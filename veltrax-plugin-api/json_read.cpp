/*
 * Reads typed values out of JSON through one `JsonReader` interface, fed either by a
 * `nlohmann::json` tree or by a text scanner. Callers peek at the kind of the current value, then
 * call the read that matches it; containers are walked by a begin call, a next call until `more`
 * is false, and an end call. `RecordReader`, the word functions and the `read_json` overloads are
 * written against that interface, so they serve both sources. A failure is a false result with its
 * message and path kept in the reader, and callers pass that false straight up without reading on.
 */
#include "veltrax-plugin-api/json_read.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "platform/json_write.hpp"
#include "platform/quoted.hpp"

namespace veltrax::api {

using platform::JsonNumber;

// ---- Refusals ---------------------------------------------------------------

bool JsonReader::record_failure(std::string message) {
  message_ = std::move(message);
  // The path is copied at the moment of failure, so it names the value being read then, whatever
  // happens to `path_` afterwards.
  error_path_ = path_;
  return false;
}

bool JsonReader::invalid_value(std::string_view found, std::string_view expected) {
  return fail(fmt::format("invalid value: {}, expected {}", found, expected));
}

bool JsonReader::invalid_length(std::size_t count, std::string_view expected) {
  return fail(fmt::format("invalid length {}, expected {}", count, expected));
}

std::string describe_number(const JsonNumber& number) {
  switch (number.kind) {
    case JsonNumber::Kind::unsigned_integer:
      return fmt::format("integer `{}`", number.unsigned_value);
    case JsonNumber::Kind::negative_integer:
      return fmt::format("integer `{}`", number.negative_value);
    case JsonNumber::Kind::floating:
      break;
  }
  return fmt::format("floating point `{}`", platform::format_double(number.float_value));
}

namespace {

// The sign decides the kind, not the stored type: nlohmann keeps a tree value built from a plain
// `int` 5 as `number_integer`, yet it comes out here as unsigned 5, while -3 comes out as a
// negative integer. The fields that do not belong to the chosen kind are zero.
JsonNumber number_of(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  if (value.type() == Type::number_float) {
    return {JsonNumber::Kind::floating, 0, 0, value.get<double>()};
  }
  if (value.type() == Type::number_integer && value.get<std::int64_t>() < 0) {
    return {JsonNumber::Kind::negative_integer, 0, value.get<std::int64_t>(), 0};
  }
  return {JsonNumber::Kind::unsigned_integer, value.get<std::uint64_t>(), 0, 0};
}

}  // namespace

std::string describe_json(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return describe_number(number_of(value));
    case nlohmann::json::value_t::string:
      return "string " + platform::quoted_form(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "null";
  }
}

// One word gives `a`, two give `a` or `b`, three give one of `a`, `b`, `c`. An empty list would
// give "one of " with nothing after it, so a caller that may have no words has to word that case
// itself, as `unknown_field` does.
std::string word_list_text(std::span<const std::string_view> words) {
  if (words.size() == 1) return fmt::format("`{}`", words[0]);
  if (words.size() == 2) return fmt::format("`{}` or `{}`", words[0], words[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", words[i]);
  }
  return out;
}

// ---- From a value tree ----------------------------------------------------

struct TreeReader::Frame {
  // The container being walked. `index` is the next array element to hand out and `member` the
  // next object member; each kind of container uses one and leaves the other at its initial value.
  nlohmann::json* node;
  std::size_t index;
  nlohmann::json::object_t::iterator member;
};

TreeReader::TreeReader(nlohmann::json value)
    : root_(new nlohmann::json(std::move(value))), current_(root_) {}

// Borrows the caller's value, which must outlive the reader. The const is cast away because the
// walk needs mutable references, and `owned_` being false is what keeps `read_string` and
// `read_any` from moving parts out of the caller's tree.
TreeReader::TreeReader(const nlohmann::json& value, Borrow)
    : root_(const_cast<nlohmann::json*>(&value)), current_(root_), owned_(false) {}

TreeReader::~TreeReader() {
  if (owned_) delete root_;
}

JsonKind TreeReader::peek() {
  switch (current_->type()) {
    case nlohmann::json::value_t::null:
      return JsonKind::null;
    case nlohmann::json::value_t::boolean:
      return JsonKind::boolean;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return JsonKind::number;
    case nlohmann::json::value_t::string:
      return JsonKind::string;
    case nlohmann::json::value_t::array:
      return JsonKind::array;
    case nlohmann::json::value_t::object:
      return JsonKind::object;
    default:
      return JsonKind::none;
  }
}

// Expects a boolean under `current_`: nlohmann's `get` throws on another type, so callers peek
// first.
bool TreeReader::read_bool(bool& out) {
  out = current_->get<bool>();
  return true;
}

bool TreeReader::read_number(JsonNumber& out) {
  out = number_of(*current_);
  return true;
}

bool TreeReader::read_string(std::string& out) {
  if (owned_) {
    // An owned tree is consumed as it is read: the string is moved out, so a second read of the
    // same node would not find it.
    out = std::move(current_->get_ref<std::string&>());
  } else {
    out = current_->get_ref<const std::string&>();
  }
  return true;
}

bool TreeReader::read_any(nlohmann::json& out) {
  if (owned_) {
    // The moved-from node becomes null but stays in its parent, so the element counts and member
    // iterators of the open frames remain valid.
    out = std::move(*current_);
  } else {
    out = *current_;
  }
  return true;
}

bool TreeReader::begin_array() {
  frames_.push_back({current_, 0, {}});
  return true;
}

bool TreeReader::next_element(bool& more) {
  Frame& frame = frames_.back();
  more = frame.index < frame.node->size();
  // Advances past the element as it is handed out, so `index` is always the number of elements
  // given so far, which `end_array` relies on.
  if (more) current_ = &(*frame.node)[frame.index++];
  return true;
}

bool TreeReader::end_array() {
  // Copied, since `pop_back` destroys the frame that is still needed below.
  const Frame frame = frames_.back();
  frames_.pop_back();
  current_ = frame.node;
  const std::size_t size = frame.node->size();
  // Elements nobody asked for are an error: an array of 3 read by a caller that took 2 gives
  // "invalid length 3, expected fewer elements in array".
  if (frame.index < size) return invalid_length(size, "fewer elements in array");
  return true;
}

bool TreeReader::begin_object() {
  frames_.push_back({current_, 0, current_->get_ref<nlohmann::json::object_t&>().begin()});
  return true;
}

bool TreeReader::next_member(std::string& name, bool& more) {
  Frame& frame = frames_.back();
  more = frame.member != frame.node->get_ref<nlohmann::json::object_t&>().end();
  if (!more) return true;
  name = frame.member->first;
  // `current_` moves to the member's value, and the iterator steps on at once, so a value the
  // caller leaves unread is simply passed over by the next call.
  current_ = &frame.member->second;
  ++frame.member;
  return true;
}

bool TreeReader::end_object() {
  current_ = frames_.back().node;
  frames_.pop_back();
  return true;
}

// A word is written either as a bare string or as an object with that word as its one key. For
// `{"a": 1}` the word is `a` and `current_` is left on the 1, without a frame being pushed; `{}`
// and an object of two keys are refused.
bool TreeReader::begin_word(std::string& word, bool& with_value) {
  if (current_->is_string()) {
    with_value = false;
    return read_string(word);
  }
  if (!current_->is_object()) return invalid_type("string or map");
  auto& object = current_->get_ref<nlohmann::json::object_t&>();
  if (object.size() != 1) return invalid_value("map", "map with a single key");
  with_value = true;
  word = object.begin()->first;
  current_ = &object.begin()->second;
  return true;
}

// Describes the value under `current_`, so it has to be called before that value is read, as an
// owned tree gives its contents away.
bool TreeReader::invalid_type(std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", describe_json(*current_), expected));
}

bool TreeReader::fail(std::string_view message) {
  return record_failure(std::string(message));
}

// ---- From JSON text ---------------------------------------------------------

bool TextReader::check(bool ok) {
  return ok || record_failure(scanner_.take_failure());
}

// The message goes through the scanner and is taken back from it, so a refusal made by a caller is
// formed the same way as the scanner's own.
bool TextReader::fail(std::string_view message) {
  scanner_.error(message);
  return record_failure(scanner_.take_failure());
}

// Judges by the first character alone: `tru` peeks as a boolean and is refused when it is read.
// The end of the text (-1) and any character that starts no value give `none`.
JsonKind TextReader::peek() {
  const int c = scanner_.peek_nonspace();
  switch (c) {
    case 'n':
      return JsonKind::null;
    case 't':
    case 'f':
      return JsonKind::boolean;
    case '"':
      return JsonKind::string;
    case '[':
      return JsonKind::array;
    case '{':
      return JsonKind::object;
    default:
      break;
  }
  return c == '-' || (c >= '0' && c <= '9') ? JsonKind::number : JsonKind::none;
}

bool TextReader::read_null() {
  scanner_.peek_nonspace();
  return check(scanner_.parse_null());
}

bool TextReader::read_bool(bool& out) {
  scanner_.peek_nonspace();
  return check(scanner_.parse_bool(out));
}

bool TextReader::read_number(JsonNumber& out) {
  scanner_.peek_nonspace();
  return check(scanner_.parse_number(out));
}

bool TextReader::read_string(std::string& out) {
  scanner_.peek_nonspace();
  return check(scanner_.parse_string(out));
}

bool TextReader::read_any(nlohmann::json& out) {
  return check(scanner_.parse_value(out));
}

bool TextReader::skip() {
  return check(scanner_.skip_value());
}

bool TextReader::begin_array() {
  scanner_.peek_nonspace();
  if (!check(scanner_.begin_container())) return false;
  // One flag per open container, telling the scanner whether its next element or member is the
  // first. It is pushed once the container has opened and popped by the matching end call, so
  // nested containers each keep their own.
  first_.push_back(true);
  return true;
}

bool TextReader::next_element(bool& more) {
  bool first = first_.back();
  const bool ok = scanner_.next_element(first, more);
  // Stored back before the result is checked, because the scanner updates the local copy.
  first_.back() = first;
  return check(ok);
}

bool TextReader::end_array() {
  first_.pop_back();
  return check(scanner_.end_array());
}

bool TextReader::begin_object() {
  scanner_.peek_nonspace();
  if (!check(scanner_.begin_container())) return false;
  first_.push_back(true);
  return true;
}

bool TextReader::next_member(std::string& name, bool& more) {
  bool first = first_.back();
  const bool ok = scanner_.next_member(first, more, name);
  first_.back() = first;
  return check(ok);
}

bool TextReader::end_object() {
  first_.pop_back();
  return check(scanner_.end_object());
}

// Accepts the same two forms as the tree reader and, for an object, stops just after the colon,
// ready for the value. No `first_` flag is pushed, so such an object is closed by `finish_word`
// and not by `end_object`.
bool TextReader::begin_word(std::string& word, bool& with_value) {
  const int c = scanner_.peek_nonspace();
  if (c == '"') {
    with_value = false;
    return check(scanner_.parse_string(word));
  }
  if (c == -1) return check(scanner_.peek_error("EOF while parsing a value"));
  if (c != '{') return check(scanner_.peek_error("expected value"));
  if (!check(scanner_.begin_container())) return false;
  with_value = true;
  const int key = scanner_.peek_nonspace();
  if (key == -1) return check(scanner_.peek_error("EOF while parsing a value"));
  if (key == '}') return check(scanner_.peek_error("expected value"));
  if (key != '"') return check(scanner_.peek_error("key must be a string"));
  return check(scanner_.parse_string(word)) && check(scanner_.parse_colon());
}

// A second key is noticed only here: in `{"a": 1, "b": 2}` the comma stands where the closing
// brace must be, and the answer is "expected value".
bool TextReader::finish_word() {
  const int c = scanner_.peek_nonspace();
  if (c == '}') {
    scanner_.eat();
    scanner_.leave_container();
    return true;
  }
  return check(scanner_.error(c == -1 ? "EOF while parsing an object" : "expected value"));
}

// A scalar is consumed in order to describe it, while an array or object is named from its opening
// character and left unread.
bool TextReader::invalid_type(std::string_view expected) {
  std::string found;
  switch (peek()) {
    case JsonKind::none:
      return check(scanner_.peek_nonspace() == -1 ? scanner_.peek_error("EOF while parsing a value")
                                                  : scanner_.peek_error("expected value"));
    case JsonKind::array:
      found = "sequence";
      break;
    case JsonKind::object:
      found = "map";
      break;
    default: {
      // Scalars are read whole, so that a malformed one is refused as such.
      nlohmann::json value;
      if (!read_any(value)) return false;
      found = describe_json(value);
    }
  }
  return fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

bool TextReader::finish() {
  return check(scanner_.finish());
}

// ---- Records ----------------------------------------------------------------

std::string RecordReader::expected_text() const {
  return fmt::format("{} {}", prefix_, name_);
}

std::string RecordReader::array_expected_text() const {
  return fmt::format("{} {} with {} element{}", prefix_, name_, members_.size(),
                     members_.size() == 1 ? "" : "s");
}

// A record may be written as an object, with members in any order, or as an array holding the
// members' values in the order of `members_`.
bool RecordReader::read() {
  switch (in_.peek()) {
    case JsonKind::object:
      return read_object();
    case JsonKind::array:
      return read_array();
    default:
      return in_.invalid_type(expected_text());
  }
}

bool RecordReader::read_member(const Member& member) {
  in_.push_path(std::string(member.name));
  // On failure the name stays on the path. The failure has already copied the path, and nothing
  // more is read after it, so only success needs the pop.
  if (!member.read(in_)) return false;
  in_.pop_path();
  return true;
}

bool RecordReader::unknown_field(std::string_view name) {
  if (members_.empty()) {
    return in_.fail(fmt::format("unknown field `{}`, there are no fields", name));
  }
  std::vector<std::string_view> names;
  for (const auto& member : members_) names.push_back(member.name);
  return in_.fail(fmt::format("unknown field `{}`, expected {}", name, word_list_text(names)));
}

bool RecordReader::read_object() {
  if (!in_.begin_object()) return false;
  std::vector<bool> seen(members_.size());
  std::string name;
  while (true) {
    bool more = false;
    if (!in_.next_member(name, more)) return false;
    if (!more) break;
    std::size_t i = 0;
    while (i < members_.size() && members_[i].name != name) ++i;
    if (i == members_.size()) {
      // A closed record refuses names it does not know; an open one must still skip the value, or
      // the reader would not stand at the next member.
      if (closed_) return unknown_field(name);
      if (!in_.skip()) return false;
      continue;
    }
    // Matters for text, where a name can be repeated; a tree's object holds each key once.
    if (seen[i]) return in_.fail(fmt::format("duplicate field `{}`", name));
    seen[i] = true;
    if (!read_member(members_[i])) return false;
  }
  if (!in_.end_object()) return false;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    // Checked after the object has been closed, when every name has been seen. Only `required`
    // members are refused; another absent member is not read, so its target keeps what it held.
    if (!seen[i] && members_[i].presence == Presence::required) {
      return in_.fail(fmt::format("missing field `{}`", members_[i].name));
    }
  }
  return true;
}

bool RecordReader::read_array() {
  if (!in_.begin_array()) return false;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    bool more = false;
    if (!in_.next_element(more)) return false;
    if (!more) {
      // Only `defaulted` members may be cut off the end, and the loop goes on so that each
      // remaining one is checked. With three members of which the last is defaulted, an array of 2
      // passes, while an array of 1 is refused with "invalid length 1".
      if (members_[i].presence == Presence::defaulted) continue;
      return in_.invalid_length(i, array_expected_text());
    }
    if (!read_member(members_[i])) return false;
  }
  return in_.end_array();
}

// ---- Words --------------------------------------------------------------------

bool read_variant_word(JsonReader& in, std::span<const std::string_view> words, std::size_t& index,
                       bool& with_value) {
  std::string word;
  if (!in.begin_word(word, with_value)) return false;
  // `index` is the caller's variable, so after an unknown word it is left at `words.size()` and
  // must not be used to look one up.
  for (index = 0; index < words.size(); ++index) {
    if (words[index] != word) continue;
    // The word joins the path so that a failure inside its value names it. A caller told
    // `with_value` must read that value and then call `end_word`, as `read_word_index` does.
    if (with_value) in.push_path(std::move(word));
    return true;
  }
  return in.fail(fmt::format("unknown variant `{}`, expected {}", word, word_list_text(words)));
}

// For words that carry nothing: `"a"` and `{"a": null}` both give the index of `a`, while `{"a":
// 1}` is refused as an integer where a unit was expected.
bool read_word_index(JsonReader& in, std::span<const std::string_view> words, std::size_t& index) {
  bool with_value = false;
  if (!read_variant_word(in, words, index, with_value)) return false;
  if (!with_value) return true;
  if (in.peek() != JsonKind::null) return in.invalid_type("unit");
  return in.read_null() && in.end_word();
}

// ---- Member readers -----------------------------------------------------------

bool read_json(JsonReader& in, std::string& out) {
  if (in.peek() != JsonKind::string) return in.invalid_type("a string");
  return in.read_string(out);
}

bool read_json(JsonReader& in, bool& out) {
  if (in.peek() != JsonKind::boolean) return in.invalid_type("a boolean");
  return in.read_bool(out);
}

namespace {

// Takes an integer from `min` to `max`, both included, and leaves `out` alone on failure.
// `expected` is the wording used in each refusal.
bool read_unsigned(JsonReader& in, std::uint64_t& out, std::uint64_t min, std::uint64_t max,
                   std::string_view expected) {
  if (in.peek() != JsonKind::number) return in.invalid_type(expected);
  JsonNumber number;
  if (!in.read_number(number)) return false;
  if (number.kind == JsonNumber::Kind::floating) {
    // Built by hand and not with `invalid_type`, which describes the value at the reader's
    // position: the number has already been read, so a text reader would describe whatever follows
    // it. A float is refused even when it is whole.
    return in.fail(fmt::format("invalid type: {}, expected {}", describe_number(number), expected));
  }
  // The sign is tested first because a negative number from a tree carries an `unsigned_value` of
  // 0, which would pass a `min` of 0.
  if (number.kind == JsonNumber::Kind::negative_integer || number.unsigned_value < min ||
      number.unsigned_value > max) {
    return in.invalid_value(describe_number(number), expected);
  }
  out = number.unsigned_value;
  return true;
}

}  // namespace

bool read_json(JsonReader& in, std::uint32_t& out) {
  // Read at full width, so that 4294967296 is refused as out of range and not cut down to 0; after
  // the check the cast loses nothing.
  std::uint64_t value = 0;
  if (!read_unsigned(in, value, 0, UINT32_MAX, "u32")) return false;
  out = static_cast<std::uint32_t>(value);
  return true;
}

bool read_json(JsonReader& in, std::uint64_t& out) {
  return read_unsigned(in, out, 0, UINT64_MAX, "u64");
}

// Has a name of its own because the target type is the same as that of the plain `u64` overload;
// the only difference is that 0 is refused.
bool read_nonzero_u64(JsonReader& in, std::uint64_t& out) {
  return read_unsigned(in, out, 1, UINT64_MAX, "a nonzero u64");
}

bool read_json(JsonReader& in, platform::Timestamp& out) {
  if (in.peek() != JsonKind::string) {
    return in.invalid_type("an RFC 3339 formatted date and time string");
  }
  std::string text;
  if (!in.read_string(text)) return false;
  auto parsed = platform::parse_rfc3339(text);
  // A string that is not a valid time fails with the parser's own message, and `out` is written
  // only after the parse succeeds.
  if (!parsed) return in.fail(parsed.error());
  out = *parsed;
  return true;
}

// Takes a value of any kind, null included, so there is no peek; from an owned tree the whole
// subtree is moved out, not copied.
bool read_json(JsonReader& in, nlohmann::json& out) {
  return in.read_any(out);
}

}  // namespace veltrax::api
