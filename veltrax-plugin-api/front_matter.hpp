// The entries a Markdown item file's YAML front matter holds in detailed
// form (a dependency, a label), its classification word, and the dependency
// entries written back; plus the `variables` block of a template's front
// matter, read entry by entry.
//
// What the Markdown folder source makes of an entry, and the front matter as
// a whole, are the source's; a detailed form that does not read shows only
// its wrapper's untagged text, never its own reason.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/yaml.hpp"
#include "veltrax-plugin-api/id.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::api {

inline constexpr std::string_view kUntaggedDependencyText =
    "data did not match any variant of untagged enum Dependency";
inline constexpr std::string_view kUntaggedLabelInputText =
    "data did not match any variant of untagged enum LabelInput";

// One `depends_on` entry written as a mapping.
struct DetailedDependency {
  std::string id;
  DependencyKind kind = DependencyKind::blocks;
  // Unset when the entry names none.
  std::optional<ItemKind> item;

  friend bool operator==(const DetailedDependency&, const DetailedDependency&) = default;
};

// `id` (string, required), `kind` (a dependency-kind word, default blocks),
// `item` (an item-kind word, or null); other keys skipped. Any fault gives
// the untagged `Dependency` text.
std::expected<DetailedDependency, std::string> read_detailed_dependency(
    const platform::YamlNode& node);

// `id` and `name` (strings, required), `color` (a string, or null); other
// keys skipped. Any fault gives the untagged `LabelInput` text.
std::expected<Label, std::string> read_detailed_label(const platform::YamlNode& node);

// Exactly `public` or `private`; anything else is refused with the
// unknown-word text naming the text as written.
std::expected<Classification, std::string> read_classification_word(const platform::YamlNode& node);

// One dependency entry as the source writes it: the id depended on, the
// edge's kind and the kind of item depended on, always all three.
struct WrittenDependency {
  std::string id;
  DependencyKind kind = DependencyKind::blocks;
  ItemKind item = ItemKind::task;

  friend bool operator==(const WrittenDependency&, const WrittenDependency&) = default;
};

// One entry per edge, in the order the edges are held; each edge's `to` is
// the item depended on.
std::vector<WrittenDependency> written_dependencies(const std::vector<DependencyEdge>& edges);

// The entry as a mapping of `id`, `kind`, `item`, in that order.
platform::YamlNode to_yaml(const WrittenDependency& entry);

// How a variable of a template's `variables` block whose key is not a string
// is named: "variables." and the key written as YAML with trailing white
// space removed, or "variables.?" when the key cannot be written.
std::string variable_key_path(const platform::YamlNode& key);

inline constexpr std::string_view kNotAStringKeyText = "is not a string key";

// The (name, declaration) pairs of a `variables` mapping in document order.
// `parse_declaration(name, value)` reads one declaration and answers
// `std::expected<Declaration, Failure>`; `key_failure(key_path, message)`
// builds the failure for a key that is not a string. The first failure ends
// the reading and nothing read before it is kept.
template <class ParseDeclaration, class KeyFailure>
auto read_variable_entries(const platform::YamlNode& variables, ParseDeclaration parse_declaration,
                           KeyFailure key_failure)
    -> std::expected<
        std::vector<std::pair<std::string, typename decltype(parse_declaration(
                                               std::string(), variables))::value_type>>,
        typename decltype(parse_declaration(std::string(), variables))::error_type> {
  using Parsed = decltype(parse_declaration(std::string(), variables));
  std::vector<std::pair<std::string, typename Parsed::value_type>> entries;
  for (const auto& [key, value] : variables.entries()) {
    if (!key.is_string()) {
      return std::unexpected(key_failure(variable_key_path(key), kNotAStringKeyText));
    }
    Parsed declaration = parse_declaration(key.text(), value);
    if (!declaration) return std::unexpected(std::move(declaration).error());
    entries.emplace_back(key.text(), std::move(*declaration));
  }
  return entries;
}

}  // namespace veltrax::api
