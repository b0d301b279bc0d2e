// The lists a template loader document and a template's front matter hold,
// read entry by entry, and the order in which a chain's templates are used.
//
// The loader document itself, the front matter and what a variable
// declaration holds belong to the template engine; these steps take what it
// hands them and give back a list, or the first failure, or sort keys.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace veltrax::api {

// One inline template of a loader document's `templates` list.
struct NamedSource {
  std::string name;
  std::string source;

  friend bool operator==(const NamedSource&, const NamedSource&) = default;
};

// The directories of a `search_path` list, in list order. Each element must
// be a string starting with "/"; it is kept unchanged. The failure is the
// loader-document message naming the list and the element's index.
std::expected<std::vector<std::string>, std::string> read_absolute_directory_entries(
    std::string_view list_name, const nlohmann::json& list);

// The (name, source) pairs of a `templates` list, in list order. Each
// element must be an object with non-empty string `name` and `source`.
std::expected<std::vector<NamedSource>, std::string> read_named_source_entries(
    std::string_view list_name, const nlohmann::json& list);

// One sort key per template of a chain (`names`: the chain's templates in the
// order they were found). The first template keeps key 0; with `order`
// empty every template keeps its position; otherwise a template `order`
// names gets the 1-based position of its first mention, and one it does not
// name the length of `order` plus its position. A stable sort by these keys
// puts the chain in use order.
std::vector<std::size_t> template_order_keys(const std::vector<std::string>& names,
                                             const std::vector<std::string>& order);

}  // namespace veltrax::api
