/*
 * Writes values as JSON text or as an nlohmann::json tree through one writer, and compares such
 * trees. The mode fixed at construction decides where calls go. In the text modes output collects
 * in text_, while frames_ tracks the open containers for commas and indentation. In tree mode
 * tree_stack_ points at the open containers and pending_key_ names the next member. Begin and end
 * calls must pair up, a value in an object needs key() before it, and the result is taken last.
 * The canonical form and json_text_less rest on the same number and string forms, so changing
 * those changes them too.
 */
#include "platform/json_write.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace veltrax::platform {

// Takes the shortest round-trip digits from std::to_chars and lays them out anew by exponent:
// plain decimals from 1e-5 to below 1e16, an exponent outside that range. 1234.5 arrives as
// "1.2345e+03", giving digits "12345", k = -1 and kk = 4, so the point goes after the fourth
// digit. Zero arrives as "0e+00" and becomes "0.0".
std::string format_double(double value) {
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
  // `sci` is "-d.ddde+XX": split into sign, significant digits and exponent.
  std::string out;
  std::size_t i = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    i = 1;
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (std::size_t j = i; j < e; ++j) {
    if (sci[j] != '.') digits.push_back(sci[j]);
  }
  // The view has no terminating null, so atoi gets a copy; it accepts the plus sign and the
  // leading zero of "+03".
  const int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  const int k = exp10 - (length - 1);  // value = digits * 10^k
  const int kk = exp10 + 1;            // 10^(kk-1) <= |value| < 10^kk
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    // 0.00025 has exponent -4 and so kk = -3: three zeros stand between the point and "25".
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    // The exponent carries no plus sign or padding: 1e16 has kk = 17 and comes out as "1e16".
    out += std::to_string(kk - 1);
  }
  return out;
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // The first byte not yet copied. Plain bytes are passed over and appended as one run when an
  // escape or the end is reached.
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because where char is signed the bytes of non-ASCII text would be negative, test
    // below 0x20 and be escaped.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(start, i - start));
    start = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.substr(start));
  out.push_back('"');
}

void write_canonical_json(const nlohmann::json& value, std::string& out) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        write_canonical_json(element, out);
      }
      out.push_back(']');
      return;
    }
    case Type::object: {
      // A parsed object holds its members once, in byte order of their names.
      out.push_back('{');
      bool first = true;
      for (const auto& [name, member] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, name);
        out.push_back(':');
        write_canonical_json(member, out);
      }
      out.push_back('}');
      return;
    }
    case Type::string:
      append_json_string(out, value.get_ref<const std::string&>());
      return;
    default:
      // null, booleans and numbers exactly as the JSON writer prints them.
      out += to_compact(value);
      return;
  }
}

// One open container in the text modes. `empty` holds until the first element or member, and
// decides both the comma and whether the closing bracket gets its own line.
struct JsonWriter::Frame {
  bool is_object;
  bool empty;
};

JsonWriter::JsonWriter(Mode mode)
    : mode_(mode), root_(mode == Mode::tree ? new nlohmann::json() : nullptr) {}

// Defined here, where nlohmann::json is complete; the header only forward-declares it. In the text
// modes root_ is null and the delete does nothing.
JsonWriter::~JsonWriter() {
  delete root_;
}

// Lays out the separator before an array element; a top-level value needs none.
void JsonWriter::before_value() {
  if (mode_ == Mode::tree || frames_.empty()) return;
  Frame& frame = frames_.back();
  if (frame.is_object) return;  // key() laid out the member
  if (!frame.empty) text_.push_back(',');
  frame.empty = false;
  if (mode_ == Mode::indented) {
    text_.push_back('\n');
    text_.append(frames_.size() * 2, ' ');
  }
}

// In the text modes an object must be open, since frames_.back() is read unchecked. A repeated
// name is written twice as text, while in a tree the later value replaces the earlier one.
void JsonWriter::key(std::string_view name) {
  if (mode_ == Mode::tree) {
    pending_key_.assign(name);
    return;
  }
  Frame& frame = frames_.back();
  if (!frame.empty) text_.push_back(',');
  frame.empty = false;
  if (mode_ == Mode::indented) {
    text_.push_back('\n');
    text_.append(frames_.size() * 2, ' ');
  }
  append_json_string(text_, name);
  text_ += mode_ == Mode::indented ? ": " : ":";
}

// With no container open the value becomes the root, replacing any earlier one.
void JsonWriter::place(nlohmann::json&& value) {
  if (tree_stack_.empty()) {
    *root_ = std::move(value);
    return;
  }
  nlohmann::json& top = *tree_stack_.back();
  if (top.is_array()) {
    top.push_back(std::move(value));
  } else {
    top[pending_key_] = std::move(value);
  }
}

void JsonWriter::open(bool is_object) {
  if (mode_ == Mode::tree) {
    place(is_object ? nlohmann::json::object() : nlohmann::json::array());
    // place() moved the new container into its parent, so its address is looked up there.
    // pending_key_ still names it, as no nested key() has come yet.
    nlohmann::json* opened = root_;
    if (!tree_stack_.empty()) {
      nlohmann::json& top = *tree_stack_.back();
      opened = top.is_array() ? &top.back() : &top[pending_key_];
    }
    // The pointer stays valid while the container is open: its parent gains no element, and so
    // cannot reallocate, until close() pops it.
    tree_stack_.push_back(opened);
    return;
  }
  before_value();
  text_.push_back(is_object ? '{' : '[');
  frames_.push_back({is_object, true});
}

void JsonWriter::close(bool is_object) {
  if (mode_ == Mode::tree) {
    tree_stack_.pop_back();
    return;
  }
  // Read before the pop removes the frame. Popping before indenting puts the bracket at the
  // parent's depth, and an empty container stays "[]" or "{}" on one line.
  const bool empty = frames_.back().empty;
  frames_.pop_back();
  if (mode_ == Mode::indented && !empty) {
    text_.push_back('\n');
    text_.append(frames_.size() * 2, ' ');
  }
  text_.push_back(is_object ? '}' : ']');
}

void JsonWriter::begin_object() {
  open(true);
}
void JsonWriter::end_object() {
  close(true);
}
void JsonWriter::begin_array() {
  open(false);
}
void JsonWriter::end_array() {
  close(false);
}

void JsonWriter::null() {
  if (mode_ == Mode::tree) return place(nullptr);
  before_value();
  text_ += "null";
}

void JsonWriter::boolean(bool value) {
  if (mode_ == Mode::tree) return place(value);
  before_value();
  text_ += value ? "true" : "false";
}

void JsonWriter::unsigned_integer(std::uint64_t value) {
  if (mode_ == Mode::tree) return place(value);
  before_value();
  text_ += std::to_string(value);
}

void JsonWriter::integer(std::int64_t value) {
  // Non-negative integers have one representation, whichever way they came.
  if (value >= 0) return unsigned_integer(static_cast<std::uint64_t>(value));
  // Only negative values get here, so the tree holds signed numbers just for those.
  if (mode_ == Mode::tree) return place(value);
  before_value();
  text_ += std::to_string(value);
}

void JsonWriter::floating(double value) {
  // Tested before the mode, so text and tree both get null and format_double never sees an
  // infinity or NaN from here.
  if (!std::isfinite(value)) return null();
  if (mode_ == Mode::tree) return place(value);
  before_value();
  text_ += format_double(value);
}

void JsonWriter::string(std::string_view value) {
  // The tree needs its own copy, as the view's bytes belong to the caller.
  if (mode_ == Mode::tree) return place(std::string(value));
  before_value();
  append_json_string(text_, value);
}

// Replays an existing tree as writer calls, recursing into containers, so it follows the same
// layout and number rules as any other value. Binary and discarded values become null.
void JsonWriter::value(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
      return null();
    case Type::boolean:
      return boolean(value.get<bool>());
    case Type::number_unsigned:
      return unsigned_integer(value.get<std::uint64_t>());
    case Type::number_integer:
      return integer(value.get<std::int64_t>());
    case Type::number_float:
      return floating(value.get<double>());
    case Type::string:
      return string(value.get_ref<const std::string&>());
    case Type::binary:
      return null();
    case Type::array:
      begin_array();
      // `this->` is needed because the parameter hides the method of the same name.
      for (const auto& element : value) this->value(element);
      return end_array();
    case Type::object:
      begin_object();
      for (const auto& [name, member] : value.items()) {
        key(name);
        this->value(member);
      }
      return end_object();
  }
}

std::string JsonWriter::take_text() {
  return std::move(text_);
}

// For tree mode only: root_ is null in the others. The tree is moved out, so take it once.
nlohmann::json JsonWriter::take_value() {
  return std::move(*root_);
}

void write_json(JsonWriter& w, std::string_view value) {
  w.string(value);
}

void write_json(JsonWriter& w, const nlohmann::json& value) {
  w.value(value);
}

bool json_equal(const nlohmann::json& a, const nlohmann::json& b) {
  using Type = nlohmann::json::value_t;
  const auto is_integer = [](const nlohmann::json& v) {
    return v.type() == Type::number_unsigned || v.type() == Type::number_integer;
  };
  if (is_integer(a) && is_integer(b)) {
    const bool a_negative = a.type() == Type::number_integer && a.get<std::int64_t>() < 0;
    const bool b_negative = b.type() == Type::number_integer && b.get<std::int64_t>() < 0;
    // Signs are compared first, because -1 and 18446744073709551615 have the same 64 bits and
    // would match after a cast to unsigned.
    if (a_negative != b_negative) return false;
    return a_negative ? a.get<std::int64_t>() == b.get<std::int64_t>()
                      : a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  // An integer and a float end here: 1 and 1.0 have different types.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Type::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!json_equal(a[i], b[i])) return false;
      }
      return true;
    }
    case Type::object: {
      if (a.size() != b.size()) return false;
      auto bi = b.begin();
      // Members are ordered by name in both trees, so equal objects match in step; the size check
      // keeps `bi` from running past its end.
      for (auto ai = a.begin(); ai != a.end(); ++ai, ++bi) {
        if (ai.key() != bi.key() || !json_equal(*ai, *bi)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

// This is text order, not numeric order: 10 comes before 9. Both trees are written out in full on
// each call, which counts when sorting large values.
bool json_text_less(const nlohmann::json& a, const nlohmann::json& b) {
  // std::string compares as unsigned bytes.
  return to_compact(a) < to_compact(b);
}

}  // namespace veltrax::platform
