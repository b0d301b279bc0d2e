// Writing JSON: one writer with three targets (compact text, text indented by
// two spaces, and an nlohmann::json value tree), the exact number and string
// forms, and the comparisons of value trees that keep integers and floats
// apart.
//
// Members are written in the order the caller writes them, so a record
// written from its type keeps its declaration order; a value tree keeps its
// members ordered by name, and so prints in that order.
//
// A type is written by one overload `void write_json(JsonWriter&, const T&)`
// found by argument-dependent lookup (overloads for strings, integers,
// doubles, booleans, Timestamp, std::optional, std::vector, std::map and
// nlohmann::json are here). `to_compact` and `to_indented` write any such type;
// `to_value` (platform/json_value.hpp) writes it as a value tree.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rfc3339.hpp"

namespace veltrax::platform {

// The shortest text that reads back as the same double, always with a
// fraction or an exponent: 1.0, 0.25, 1e100, 1.5e-7. Not for non-finite values.
std::string format_double(double value);

// `text` as a JSON string: \" \\ \b \t \n \f \r, other bytes below 0x20 as
// \u00XX with lower-case digits, everything else (DEL, '/', non-ASCII) as is.
void append_json_string(std::string& out, std::string_view text);

// Appends the canonical form of `value`: no whitespace, object members in
// byte order of their names, strings escaped as `append_json_string` does
// and numbers as the writer prints them (integers plain, any other number
// with a fraction or an exponent, so 3.0 keeps its form). Digests and
// metadata slots are written in it, so its bytes must never change.
void write_canonical_json(const nlohmann::json& value, std::string& out);

class JsonWriter {
 public:
  enum class Mode { compact, indented, tree };
  explicit JsonWriter(Mode mode);
  ~JsonWriter();
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The name of the next member of the open object.
  void key(std::string_view name);

  void null();
  void boolean(bool value);
  void unsigned_integer(std::uint64_t value);
  void integer(std::int64_t value);
  void floating(double value);  // non-finite values are written as null
  void string(std::string_view value);
  void value(const nlohmann::json& value);

  // key(name), then the value through its write_json overload.
  template <class T>
  void member(std::string_view name, const T& value);

  // The text written (compact and indented modes).
  std::string take_text();
  // The tree built (tree mode).
  nlohmann::json take_value();

 private:
  struct Frame;
  void before_value();
  void open(bool is_object);
  void close(bool is_object);
  void place(nlohmann::json&& value);

  Mode mode_;
  std::string text_;
  std::vector<Frame> frames_;
  std::string pending_key_;
  nlohmann::json* root_;  // tree mode
  std::vector<nlohmann::json*> tree_stack_;
};

void write_json(JsonWriter& w, std::string_view value);
inline void write_json(JsonWriter& w, const std::string& value) {
  w.string(value);
}
inline void write_json(JsonWriter& w, const char* value) {
  w.string(value);
}
inline void write_json(JsonWriter& w, bool value) {
  w.boolean(value);
}
inline void write_json(JsonWriter& w, double value) {
  w.floating(value);
}
void write_json(JsonWriter& w, const nlohmann::json& value);
// RFC 3339 text in UTC.
inline void write_json(JsonWriter& w, Timestamp value) {
  w.string(format_rfc3339(value));
}

template <std::integral T>
requires(!std::same_as<T, bool>) void write_json(JsonWriter& w, T value) {
  if constexpr (std::is_signed_v<T>) {
    if (value < 0) return w.integer(value);
  }
  w.unsigned_integer(static_cast<std::uint64_t>(value));
}

// Absent optional values are written as null; leave a member out instead by
// not writing it.
template <class T>
void write_json(JsonWriter& w, const std::optional<T>& value) {
  if (!value) return w.null();
  write_json(w, *value);
}

template <class T>
void write_json(JsonWriter& w, const std::vector<T>& values) {
  w.begin_array();
  for (const auto& v : values) write_json(w, v);
  w.end_array();
}

template <class K, class V, class C>
void write_json(JsonWriter& w, const std::map<K, V, C>& values) {
  w.begin_object();
  for (const auto& [k, v] : values) w.member(std::string_view(k), v);
  w.end_object();
}

template <class T>
void JsonWriter::member(std::string_view name, const T& value) {
  key(name);
  write_json(*this, value);
}

template <class T>
std::string to_compact(const T& value) {
  JsonWriter w(JsonWriter::Mode::compact);
  write_json(w, value);
  return w.take_text();
}

// Indented text without a final line feed.
template <class T>
std::string to_indented(const T& value) {
  JsonWriter w(JsonWriter::Mode::indented);
  write_json(w, value);
  return w.take_text();
}

// Equality of value trees in which an integer never equals a float (1 is not
// 1.0) while signed and unsigned integers of one value are equal. Use this
// rather than nlohmann's operator==, which equates 1 and 1.0.
bool json_equal(const nlohmann::json& a, const nlohmann::json& b);

// Whether `a`'s compact text orders before `b`'s, byte by byte.
bool json_text_less(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace veltrax::platform
