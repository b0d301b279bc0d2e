// Reading contract values from JSON, from text or from a parsed value tree.
//
// A type is read by ONE overload `bool read_json(JsonReader& in, T& out)`,
// found by argument-dependent lookup beside the type. It is written once and
// serves both modes; the modes differ only in what `JsonReader` does:
//   - from text (`read_text`): members in text order, a repeated member is
//     "duplicate field", extra array elements are syntax errors ("trailing
//     characters"), and every refusal ends " at line L column C";
//   - from a value tree (`read_value`): members in ascending byte order of
//     their names, extra array elements are "invalid length N, expected fewer
//     elements in array", and refusals carry no position.
// A reader returns true, or false after recording exactly one refusal.
//
// A record declares its members once, in declaration order:
//
//   bool read_json(JsonReader& in, Label& out) {
//     return RecordReader(in, "Label")      // "struct Label", object or array
//         .required("id", out.id)           // absent: missing field `id`
//         .required("name", out.name)
//         .optional("color", out.color)     // std::optional; null is absent
//         .read();
//   }
//
// `defaulted(name, field)` keeps the field's current value when the member is
// absent (set it first for a default other than the type's own); in the array
// form a defaulted element may be left off the end, an optional one may not.
// `.closed()` before `.read()` refuses members the record does not name.
// A third argument replaces the member's reader (for a check, or a word list):
//   .required("limit", out.limit, [](JsonReader& in, std::uint32_t& v) {
//     return read_json(in, v) && (v >= 1 || in.fail("limit must be at least 1; ..."));
//   })
// Enumerations of words are read with `read_word` (see below).
// Readers exist here for std::string, bool, std::uint32_t, std::uint64_t,
// platform::Timestamp, nlohmann::json, std::optional, std::vector and
// std::map (keys through `read_json_key`, plain text for std::string).
// The writer is one overload too (platform/json_write.hpp), serving compact
// text, indented text and value trees; members in declaration order, a
// member the form leaves out simply not written:
//
//   void write_json(platform::JsonWriter& w, const Label& v) {
//     w.begin_object();
//     w.member("id", v.id);
//     w.member("name", v.name);
//     w.member("color", v.color);           // absent: null
//     w.end_object();
//   }
//   platform::to_compact(label); platform::to_indented(label); platform::to_value(label);
//   read_text<Label>(text); read_value<Label>(std::move(tree)); read_value_in<Label>(tree);
//
// Types read this way are default-constructible: a value is built empty and
// filled, and only a complete one is handed back.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json_text.hpp"
#include "platform/rfc3339.hpp"

namespace veltrax::api {

// A member name or an element position on the way to a failing value.
using PathSegment = std::variant<std::size_t, std::string>;

struct ReadError {
  std::string message;            // the refusal text; from JSON text it ends with the position
  std::vector<PathSegment> path;  // from the root to the innermost failing value
};

enum class JsonKind { null, boolean, number, string, array, object, none };

// One value at a time from JSON text or a value tree. The primitive
// operations below are for readers of types with special forms; most types
// need only RecordReader, read_word and the member readers.
class JsonReader {
 public:
  virtual ~JsonReader() = default;

  virtual bool from_text() const = 0;
  // The kind of the next value; `none` when nothing can start a value there.
  virtual JsonKind peek() = 0;
  // Each takes the next value, which must be of the kind `peek` gave.
  virtual bool read_null() = 0;
  virtual bool read_bool(bool& out) = 0;
  virtual bool read_number(platform::JsonNumber& out) = 0;
  virtual bool read_string(std::string& out) = 0;
  // Any value, whole; `skip` drops it.
  virtual bool read_any(nlohmann::json& out) = 0;
  virtual bool skip() = 0;

  // Arrays: begin, then next_element until `more` is false, then end_array,
  // which refuses elements left unread.
  virtual bool begin_array() = 0;
  virtual bool next_element(bool& more) = 0;
  virtual bool end_array() = 0;
  // Objects: the same with member names; the member's value is next.
  virtual bool begin_object() = 0;
  virtual bool next_member(std::string& name, bool& more) = 0;
  virtual bool end_object() = 0;

  // The word of an enumeration: a string, or an object with one member whose
  // name is the word; then `with_value` is true, the member's value is next
  // and `end_word` must follow it.
  virtual bool begin_word(std::string& word, bool& with_value) = 0;
  // Also takes the word off the path, where `read_variant_word` put it.
  bool end_word() {
    pop_path();
    return finish_word();
  }

  // Refusals; each returns false.
  // "invalid type: <the next value described>, expected <expected>"
  virtual bool invalid_type(std::string_view expected) = 0;
  virtual bool fail(std::string_view message) = 0;
  bool invalid_value(std::string_view found, std::string_view expected);
  bool invalid_length(std::size_t count, std::string_view expected);

  // Each segment is built in place: g++ 12 takes the move of a temporary
  // segment holding an index for a read of its string alternative and warns
  // (-Wmaybe-uninitialized) in optimised builds.
  void push_path(std::size_t index) { path_.emplace_back(std::in_place_index<0>, index); }
  void push_path(std::string name) { path_.emplace_back(std::in_place_index<1>, std::move(name)); }
  void pop_path() { path_.pop_back(); }

  ReadError take_error() { return {std::move(message_), std::move(error_path_)}; }

 protected:
  bool record_failure(std::string message);
  virtual bool finish_word() = 0;

 private:
  std::vector<PathSegment> path_;
  std::string message_;
  std::vector<PathSegment> error_path_;
};

// Reads from a value tree it owns, moving strings, lists and maps out, or
// from one it borrows, copying them: a borrowed tree is left as it was.
class TreeReader final : public JsonReader {
 public:
  explicit TreeReader(nlohmann::json value);
  struct Borrow {};
  TreeReader(const nlohmann::json& value, Borrow);
  ~TreeReader() override;

  bool from_text() const override { return false; }
  JsonKind peek() override;
  bool read_null() override { return true; }
  bool read_bool(bool& out) override;
  bool read_number(platform::JsonNumber& out) override;
  bool read_string(std::string& out) override;
  bool read_any(nlohmann::json& out) override;
  bool skip() override { return true; }
  bool begin_array() override;
  bool next_element(bool& more) override;
  bool end_array() override;
  bool begin_object() override;
  bool next_member(std::string& name, bool& more) override;
  bool end_object() override;
  bool begin_word(std::string& word, bool& with_value) override;
  bool invalid_type(std::string_view expected) override;
  bool fail(std::string_view message) override;

 protected:
  bool finish_word() override { return true; }

 private:
  struct Frame;
  // Never written through when borrowed.
  nlohmann::json* root_;
  nlohmann::json* current_;
  bool owned_ = true;
  std::vector<Frame> frames_;
};

// Reads from JSON text, checking its syntax as it goes.
class TextReader final : public JsonReader {
 public:
  explicit TextReader(std::string_view text) : scanner_(text) {}
  // Refusing more than `max_values` values and member names (a service's
  // answer, whose tree must stay a small multiple of its bytes).
  TextReader(std::string_view text, std::size_t max_values) : scanner_(text) {
    scanner_.limit_values(max_values);
  }

  bool from_text() const override { return true; }
  // How many more values and member names the limit lets it read.
  std::size_t values_left() const { return scanner_.values_left(); }
  JsonKind peek() override;
  bool read_null() override;
  bool read_bool(bool& out) override;
  bool read_number(platform::JsonNumber& out) override;
  bool read_string(std::string& out) override;
  bool read_any(nlohmann::json& out) override;
  bool skip() override;
  bool begin_array() override;
  bool next_element(bool& more) override;
  bool end_array() override;
  bool begin_object() override;
  bool next_member(std::string& name, bool& more) override;
  bool end_object() override;
  bool begin_word(std::string& word, bool& with_value) override;
  bool invalid_type(std::string_view expected) override;
  bool fail(std::string_view message) override;
  // Only whitespace may follow the value read.
  bool finish();

 protected:
  bool finish_word() override;

 private:
  bool check(bool ok);

  platform::JsonScanner scanner_;
  std::vector<bool> first_;  // per open container: no element read yet
};

// Found texts: "null", "boolean `true`", "integer `5`", "floating point
// `2.0`", "string \"x\"", "sequence", "map".
std::string describe_json(const nlohmann::json& value);
std::string describe_number(const platform::JsonNumber& number);

// The list of words or names in refusals: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string word_list_text(std::span<const std::string_view> words);

// null is absent; anything else is read by `reader`, a bool(JsonReader&, T&).
template <class T, class Reader>
bool read_optional(JsonReader& in, std::optional<T>& out, Reader&& reader) {
  if (in.peek() == JsonKind::null) {
    out.reset();
    return in.read_null();
  }
  T value{};
  if (!reader(in, value)) return false;
  out = std::move(value);
  return true;
}

// Record readers. See the top of this file.
class RecordReader {
 public:
  // Expected texts "struct <type_name>" and "struct <type_name> with N elements".
  RecordReader(JsonReader& in, std::string_view type_name)
      : RecordReader(in, "struct", type_name) {}
  // The members of a variant of a tagged choice: "struct variant <name>".
  static RecordReader variant(JsonReader& in, std::string_view name) {
    return RecordReader(in, "struct variant", name);
  }

  template <class T>
  RecordReader& required(std::string_view name, T& field) {
    return add(name, Presence::required, [&field](JsonReader& in) { return read_json(in, field); });
  }
  template <class T, class Reader>
  RecordReader& required(std::string_view name, T& field, Reader reader) {
    return add(name, Presence::required,
               [&field, reader](JsonReader& in) { return reader(in, field); });
  }
  template <class T>
  RecordReader& optional(std::string_view name, std::optional<T>& field) {
    field.reset();
    return add(name, Presence::optional, [&field](JsonReader& in) { return read_json(in, field); });
  }
  template <class T, class Reader>
  RecordReader& optional(std::string_view name, std::optional<T>& field, Reader reader) {
    field.reset();
    return add(name, Presence::optional,
               [&field, reader](JsonReader& in) { return read_optional(in, field, reader); });
  }
  template <class T>
  RecordReader& defaulted(std::string_view name, T& field) {
    return add(name, Presence::defaulted,
               [&field](JsonReader& in) { return read_json(in, field); });
  }
  template <class T, class Reader>
  RecordReader& defaulted(std::string_view name, T& field, Reader reader) {
    return add(name, Presence::defaulted,
               [&field, reader](JsonReader& in) { return reader(in, field); });
  }

  // Refuses members the record does not have: "unknown field `x`, expected
  // `a` or `b`" (contract types skip them; some records do not).
  RecordReader& closed() {
    closed_ = true;
    return *this;
  }

  // Reads the record in the object or the array form.
  bool read();

  std::string expected_text() const;
  std::string array_expected_text() const;

 private:
  enum class Presence { required, optional, defaulted };
  struct Member {
    std::string_view name;
    Presence presence;
    std::function<bool(JsonReader&)> read;
  };
  RecordReader(JsonReader& in, std::string_view prefix, std::string_view name)
      : in_(in), prefix_(prefix), name_(name) {
    members_.reserve(16);  // one allocation for most records
  }
  RecordReader& add(std::string_view name, Presence presence,
                    std::function<bool(JsonReader&)> read) {
    members_.push_back({name, presence, std::move(read)});
    return *this;
  }
  bool read_object();
  bool read_array();
  bool read_member(const Member& member);
  bool unknown_field(std::string_view name);

  JsonReader& in_;
  std::string_view prefix_;
  std::string_view name_;
  std::vector<Member> members_;
  bool closed_ = false;
};

// Words of an enumeration, in declaration order; `E`'s values are 0..N-1 in
// the same order.
//   constexpr std::array<std::string_view, 2> kClassificationWords{"public", "private"};
//   bool read_json(JsonReader& in, Classification& out) {
//     return read_word(in, kClassificationWords, out);
//   }
//   void write_json(platform::JsonWriter& w, Classification v) {
//     w.string(word_of(kClassificationWords, v));
//   }
// A word given as a string or as {"word": null}; an unknown word is
// "unknown variant `w`, expected ..." listing the words.
bool read_word_index(JsonReader& in, std::span<const std::string_view> words, std::size_t& index);

// For choices whose variants carry a value: reads and matches the word only;
// when `with_value` the word is on the failure path and the caller reads the
// variant's value, then calls `in.end_word()`. A known word given as a bare string to a variant
// that needs a value is the caller's refusal ("invalid type: unit variant, expected newtype
// variant").
bool read_variant_word(JsonReader& in, std::span<const std::string_view> words, std::size_t& index,
                       bool& with_value);

template <class E, std::size_t N>
bool read_word(JsonReader& in, const std::array<std::string_view, N>& words, E& out) {
  std::size_t index = 0;
  if (!read_word_index(in, words, index)) return false;
  out = static_cast<E>(index);
  return true;
}

template <class E, std::size_t N>
std::string_view word_of(const std::array<std::string_view, N>& words, E value) {
  return words[static_cast<std::size_t>(value)];
}

// Member readers.
bool read_json(JsonReader& in, std::string& out);           // "a string"
bool read_json(JsonReader& in, bool& out);                  // "a boolean"
bool read_json(JsonReader& in, std::uint32_t& out);         // "u32"
bool read_json(JsonReader& in, std::uint64_t& out);         // "u64"
bool read_nonzero_u64(JsonReader& in, std::uint64_t& out);  // "a nonzero u64"
bool read_json(JsonReader& in, platform::Timestamp& out);   // RFC 3339 text
bool read_json(JsonReader& in, nlohmann::json& out);        // any value

// null is absent; anything else is read as T.
template <class T>
bool read_json(JsonReader& in, std::optional<T>& out) {
  return read_optional(in, out, [](JsonReader& in, T& value) { return read_json(in, value); });
}

template <class T>
bool read_json(JsonReader& in, std::vector<T>& out) {
  if (in.peek() != JsonKind::array) return in.invalid_type("a sequence");
  out.clear();
  if (!in.begin_array()) return false;
  for (std::size_t i = 0;; ++i) {
    bool more = false;
    if (!in.next_element(more)) return false;
    if (!more) break;
    in.push_path(i);
    T value{};
    if (!read_json(in, value)) return false;
    in.pop_path();
    out.push_back(std::move(value));
  }
  return in.end_array();
}

// A map key given as a member name: plain text is taken unchanged; a key
// type with rules of its own overloads this and refuses with its own text.
inline bool read_json_key(JsonReader&, std::string&& name, std::string& out) {
  out = std::move(name);
  return true;
}

template <class K, class V, class C>
bool read_json(JsonReader& in, std::map<K, V, C>& out) {
  if (in.peek() != JsonKind::object) return in.invalid_type("a map");
  out.clear();
  if (!in.begin_object()) return false;
  std::string name;
  while (true) {
    bool more = false;
    if (!in.next_member(name, more)) return false;
    if (!more) break;
    in.push_path(name);
    K key{};
    if (!read_json_key(in, std::move(name), key)) return false;
    V value{};
    if (!read_json(in, value)) return false;
    in.pop_path();
    out.insert_or_assign(std::move(key), std::move(value));  // a repeated name keeps the last
  }
  return in.end_object();
}

// Entry points: a whole value of type T, or the one refusal.
// (`Json` only defers the need for the complete nlohmann::json type.)
template <class T, class Json = nlohmann::json>
std::expected<T, ReadError> read_value(Json value) {
  TreeReader in(std::move(value));
  T out{};
  if (!read_json(in, out)) return std::unexpected(in.take_error());
  return out;
}

// The same from a tree the caller keeps, which is only copied from where it
// is read: cheaper than a copy of the whole tree for the reader to own.
template <class T, class Json = nlohmann::json>
std::expected<T, ReadError> read_value_in(const Json& value) {
  TreeReader in(value, TreeReader::Borrow{});
  T out{};
  if (!read_json(in, out)) return std::unexpected(in.take_error());
  return out;
}

template <class T>
std::expected<T, ReadError> read_text(std::string_view text) {
  TextReader in(text);
  T out{};
  if (!read_json(in, out) || !in.finish()) return std::unexpected(in.take_error());
  return out;
}

// As `read_text`, refusing more than `max_values` values and member names.
template <class T>
std::expected<T, ReadError> read_text(std::string_view text, std::size_t max_values) {
  TextReader in(text, max_values);
  T out{};
  if (!read_json(in, out) || !in.finish()) return std::unexpected(in.take_error());
  return out;
}

}  // namespace veltrax::api
