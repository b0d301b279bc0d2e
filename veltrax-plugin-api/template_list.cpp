/*
 * Checks lists already parsed as JSON and copies them into plain vectors, and computes sort keys
 * for a chain of templates. Both readers stop at the first bad element and return a message with
 * the list's name and the zero-based index, so a caller gets a whole list or none of it.
 */
#include "veltrax-plugin-api/template_list.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/quoted.hpp"

namespace veltrax::api {

std::expected<std::vector<std::string>, std::string> read_absolute_directory_entries(
    std::string_view list_name, const nlohmann::json& list) {
  std::vector<std::string> directories;
  for (std::size_t index = 0; index < list.size(); ++index) {
    const auto& element = list[index];
    if (!element.is_string()) {
      return std::unexpected(fmt::format("`{}[{}]` is not a string", list_name, index));
    }
    const auto& text = element.get_ref<const std::string&>();
    if (!text.starts_with('/')) {
      return std::unexpected(fmt::format("`{}[{}]` is {}, which is not an absolute directory",
                                         list_name, index, platform::quoted_form(text)));
    }
    directories.push_back(text);
  }
  return directories;
}

namespace {

// The member's text when it is a non-empty string; null otherwise.
const std::string* non_empty_string(const nlohmann::json& entry, const char* member) {
  if (!entry.is_object()) return nullptr;
  auto it = entry.find(member);
  if (it == entry.end() || !it->is_string()) return nullptr;
  const auto& text = it->get_ref<const std::string&>();
  return text.empty() ? nullptr : &text;
}

}  // namespace

std::expected<std::vector<NamedSource>, std::string> read_named_source_entries(
    std::string_view list_name, const nlohmann::json& list) {
  std::vector<NamedSource> entries;
  for (std::size_t index = 0; index < list.size(); ++index) {
    const auto& element = list[index];
    // The name is checked before the source, so an element lacking both, or one that is not an
    // object, is reported for its name.
    for (const char* member : {"name", "source"}) {
      if (non_empty_string(element, member) == nullptr) {
        return std::unexpected(
            fmt::format("`{}[{}]` has no non-empty string `{}`; each entry is {{\"name\": <name>, "
                        "\"source\": <text>}}",
                        list_name, index, member));
      }
    }
    // The loop above has shown both members to be non-empty strings, so neither pointer is null
    // here.
    entries.push_back(NamedSource{.name = *non_empty_string(element, "name"),
                                  .source = *non_empty_string(element, "source")});
  }
  return entries;
}

// With names a, b, c, d and order c, b the keys are 0, 2, 1 and 2 + 3 = 5, which sorts to a, c, b,
// d. The first template keeps key 0 even when order names it.
std::vector<std::size_t> template_order_keys(const std::vector<std::string>& names,
                                             const std::vector<std::string>& order) {
  std::vector<std::size_t> keys;
  keys.reserve(names.size());
  for (std::size_t position = 0; position < names.size(); ++position) {
    if (order.empty() || position == 0) {
      keys.push_back(position);
      continue;
    }
    auto listed = std::find(order.begin(), order.end(), names[position]);
    // Listed names get keys from 1 to the length of order. Unlisted ones have a position of at
    // least 1 here, so their keys are always larger and they follow in the order they were found.
    keys.push_back(listed == order.end() ? order.size() + position
                                         : static_cast<std::size_t>(listed - order.begin()) + 1);
  }
  return keys;
}

}  // namespace veltrax::api
