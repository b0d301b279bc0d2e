#include "veltrax-plugin-api/front_matter.hpp"

#include <cstdint>
#include <span>

#include <fmt/format.h>

namespace veltrax::api {

using platform::YamlNode;

namespace {

// The value of a non-negative integer scalar; none for any other node.
std::optional<std::uint64_t> index_key(const YamlNode& node) {
  if (!node.is_scalar()) return std::nullopt;
  const auto value = node.value();
  if (value.type != platform::YamlScalarValue::Type::Int) return std::nullopt;
  return value.integer.as_u64();
}

// A word given as a string, or as a mapping of one entry from the word (or
// its position among the words) to null. `words` lists the type's words in
// declaration order.
template <class Word>
std::optional<Word> yaml_word(const YamlNode& node, std::span<const std::string_view> words) {
  const YamlNode* word_node = &node;
  if (node.is_mapping()) {
    if (node.entries().size() != 1 || !node.entries()[0].second.is_null()) return std::nullopt;
    word_node = &node.entries()[0].first;
    if (const auto position = index_key(*word_node)) {
      if (*position < words.size()) return static_cast<Word>(*position);
      return std::nullopt;
    }
  }
  if (!word_node->is_string()) return std::nullopt;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (word_node->text() == words[i]) return static_cast<Word>(i);
  }
  return std::nullopt;
}

// Walks a mapping's entries in document order, handing each known key's
// value to `take` once; a repeated known key, or a failing `take`, fails.
// A member is named by its name or by its position (an integer key); other
// names and larger positions are skipped, and a key of any other kind (a
// boolean, a negative number, a float, null, a collection) fails.
template <class Take>
bool read_members(const YamlNode& node, std::initializer_list<std::string_view> names, Take take) {
  if (!node.is_mapping()) return false;
  std::vector<bool> seen(names.size(), false);
  for (const auto& [key, value] : node.entries()) {
    std::size_t index = 0;
    if (key.is_string()) {
      for (auto name : names) {
        if (key.text() == name) break;
        ++index;
      }
    } else if (const auto position = index_key(key)) {
      index = *position < names.size() ? static_cast<std::size_t>(*position) : names.size();
    } else {
      return false;
    }
    if (index == names.size()) continue;
    if (seen[index]) return false;
    seen[index] = true;
    if (!take(index, value)) return false;
  }
  return true;
}

}  // namespace

std::expected<DetailedDependency, std::string> read_detailed_dependency(const YamlNode& node) {
  DetailedDependency entry;
  bool has_id = false;
  bool read =
      read_members(node, {"id", "kind", "item"}, [&](std::size_t member, const YamlNode& value) {
        switch (member) {
          case 0:
            if (!value.is_string()) return false;
            entry.id = value.text();
            has_id = true;
            return true;
          case 1: {
            auto kind = yaml_word<DependencyKind>(value, kDependencyKindWords);
            if (!kind) return false;
            entry.kind = *kind;
            return true;
          }
          default: {
            if (value.is_null()) return true;
            auto item = yaml_word<ItemKind>(value, kItemKindWords);
            if (!item) return false;
            entry.item = *item;
            return true;
          }
        }
      });
  if (!read || !has_id) return std::unexpected(std::string(kUntaggedDependencyText));
  return entry;
}

std::expected<Label, std::string> read_detailed_label(const YamlNode& node) {
  Label label;
  bool has_id = false;
  bool has_name = false;
  bool read =
      read_members(node, {"id", "name", "color"}, [&](std::size_t member, const YamlNode& value) {
        if (member == 2 && value.is_null()) return true;
        if (!value.is_string()) return false;
        switch (member) {
          case 0:
            label.id = value.text();
            has_id = true;
            break;
          case 1:
            label.name = value.text();
            has_name = true;
            break;
          default:
            label.color = value.text();
            break;
        }
        return true;
      });
  if (!read || !has_id || !has_name) return std::unexpected(std::string(kUntaggedLabelInputText));
  return label;
}

// The word as a scalar, or as a mapping of one entry from the word to null,
// refused as every word reader refuses.
std::expected<Classification, std::string> read_classification_word(const YamlNode& node) {
  if (node.is_sequence()) return std::unexpected("invalid type: sequence, expected string or map");
  const YamlNode* word_node = &node;
  if (node.is_mapping()) {
    if (node.entries().size() != 1) {
      return std::unexpected("invalid value: map, expected map with a single key");
    }
    word_node = &node.entries()[0].first;
  }
  const auto word = yaml_word<Classification>(*word_node, kClassificationWords);
  if (!word) {
    return std::unexpected(
        fmt::format("unknown variant `{}`, expected `public` or `private`", word_node->text()));
  }
  if (node.is_mapping() && !node.entries()[0].second.is_null()) {
    return std::unexpected(fmt::format("invalid type: {}, expected unit",
                                       platform::describe_yaml(node.entries()[0].second)));
  }
  return *word;
}

std::vector<WrittenDependency> written_dependencies(const std::vector<DependencyEdge>& edges) {
  std::vector<WrittenDependency> entries;
  entries.reserve(edges.size());
  for (const auto& edge : edges) {
    entries.push_back(
        WrittenDependency{.id = edge.to.id(), .kind = edge.kind, .item = edge.to.kind()});
  }
  return entries;
}

YamlNode to_yaml(const WrittenDependency& entry) {
  return YamlNode::mapping({
      {YamlNode::string("id"), YamlNode::string(entry.id)},
      {YamlNode::string("kind"), YamlNode::string(std::string(word(entry.kind)))},
      {YamlNode::string("item"), YamlNode::string(std::string(word(entry.item)))},
  });
}

std::string variable_key_path(const YamlNode& key) {
  auto text = platform::emit_yaml(key);
  if (!text) return "variables.?";
  auto end = text->find_last_not_of(" \t\r\n");
  text->erase(end == std::string::npos ? 0 : end + 1);
  return "variables." + *text;
}

}  // namespace veltrax::api
