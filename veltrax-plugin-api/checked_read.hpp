// Entry points and list readers for contract types that have no empty state
// (an asset name, a comment body, and records holding one): their readers
// fill a std::optional, since the generic entry points of json_read.hpp
// start from a default-constructed value.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "veltrax-plugin-api/json_read.hpp"

namespace veltrax::api {

// `read(in, std::optional<T>&)` over a value tree; the refusal text alone.
template <class T, class Read>
std::expected<T, std::string> read_tree_with(nlohmann::json value, Read read) {
  TreeReader in(std::move(value));
  std::optional<T> out;
  if (!read(in, out)) return std::unexpected(in.take_error().message);
  return std::move(*out);
}

// The same over JSON text, which must hold nothing after the value.
template <class T, class Read>
std::expected<T, std::string> read_text_with(std::string_view text, Read read) {
  TextReader in(text);
  std::optional<T> out;
  if (!read(in, out) || !in.finish()) return std::unexpected(in.take_error().message);
  return std::move(*out);
}

// A JSON array read element by element with `read`.
template <class T, class Read>
bool read_list_with(JsonReader& in, std::vector<T>& out, Read read) {
  if (in.peek() != JsonKind::array) return in.invalid_type("a sequence");
  out.clear();
  if (!in.begin_array()) return false;
  for (std::size_t i = 0;; ++i) {
    bool more = false;
    if (!in.next_element(more)) return false;
    if (!more) break;
    in.push_path(i);
    std::optional<T> value;
    if (!read(in, value)) return false;
    in.pop_path();
    out.push_back(std::move(*value));
  }
  return in.end_array();
}

// The refusal text of a generic read, without its path.
template <class T>
std::expected<T, std::string> message_only(std::expected<T, ReadError> read) {
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

}  // namespace veltrax::api
