#include "veltrax-local-md/front_matter.hpp"

#include <fmt/format.h>

#include <array>
#include <span>

#include "platform/yaml.hpp"

namespace veltrax::local_md {

namespace {

using platform::YamlNode;
using Refusal = std::unexpected<std::string>;

constexpr std::string_view kEnumInputText =
    "untagged and internally tagged enums do not support enum input";

// The keys of each record, in the order the record declares them; unknown
// keys are refused with this list.
constexpr std::array<std::string_view, 12> kFrontMatterKeys = {
    "title", "status",   "priority",     "labels",         "project",  "depends_on",
    "url",   "metadata", "repositories", "classification", "delivers", "delivered_by"};
constexpr std::array<std::string_view, 7> kDocumentKeys = {
    "title", "labels", "project", "url", "metadata", "repositories", "classification"};
constexpr std::array<std::string_view, 1> kFilingKeys = {"project"};

std::string yaml_position(const YamlNode& node) {
  return " at " + platform::describe_mark(node.mark());
}

Refusal refusal_at(std::string_view message, const YamlNode& node) {
  return Refusal(std::string(message) + yaml_position(node));
}

Refusal invalid_type(const YamlNode& node, std::string_view expected) {
  return Refusal(fmt::format("invalid type: {}, expected {}{}", platform::describe_yaml(node),
                             expected, yaml_position(node)));
}

// Nothing after the key's colon.
bool is_empty_value(const YamlNode& node) {
  return node.is_scalar() && node.style() == platform::YamlScalarStyle::Plain &&
         node.tag().empty() && node.text().empty();
}

// ---- Value shapes -------------------------------------------------------------

std::expected<std::string, std::string> read_text(const YamlNode& node) {
  if (!node.is_scalar()) return invalid_type(node, "a string");
  return node.text();
}

std::expected<std::optional<std::string>, std::string> read_optional_text(const YamlNode& node) {
  if (!node.is_scalar()) return invalid_type(node, "a string");
  if (node.is_null()) return std::nullopt;
  return node.text();
}

std::expected<MetadataMapping, std::string> read_mapping(const YamlNode& node) {
  if (is_empty_value(node)) return MetadataMapping{};
  if (!node.is_mapping()) return invalid_type(node, "a map");
  auto json = platform::yaml_to_json(node);
  if (!json) return Refusal(std::move(json).error());
  MetadataMapping mapping;
  for (auto it = json->begin(); it != json->end(); ++it) {
    mapping.emplace(it.key(), std::move(it.value()));
  }
  return mapping;
}

template <class Entry, class ReadEntry>
std::expected<std::vector<Entry>, std::string> read_list(const YamlNode& node,
                                                         ReadEntry read_entry) {
  std::vector<Entry> list;
  if (is_empty_value(node)) return list;
  if (!node.is_sequence()) return invalid_type(node, "a sequence");
  list.reserve(node.items().size());
  for (const auto& item : node.items()) {
    auto entry = read_entry(item);
    if (!entry) return Refusal(std::move(entry).error());
    list.push_back(std::move(*entry));
  }
  return list;
}

// An entry of either form is first taken whole: a local tag anywhere in it,
// or an integer no 64-bit type holds, refuses it before either form is tried.
std::expected<void, std::string> check_entry_value(const YamlNode& node) {
  if (node.has_local_tag()) return refusal_at(kEnumInputText, node);
  switch (node.kind()) {
    case YamlNode::Kind::Scalar: {
      const auto value = node.value();
      if (value.type == platform::YamlScalarValue::Type::Int && !value.integer.as_i64() &&
          !value.integer.as_u64()) {
        return invalid_type(node, "any value");
      }
      return {};
    }
    case YamlNode::Kind::Sequence:
      for (const auto& item : node.items()) {
        if (auto checked = check_entry_value(item); !checked) return checked;
      }
      return {};
    case YamlNode::Kind::Mapping:
      for (const auto& [key, value] : node.entries()) {
        if (auto checked = check_entry_value(key); !checked) return checked;
        if (auto checked = check_entry_value(value); !checked) return checked;
      }
      return {};
  }
  return {};
}

std::expected<LabelInput, std::string> read_label_input(const YamlNode& node) {
  if (auto checked = check_entry_value(node); !checked) return Refusal(checked.error());
  if (node.is_string()) return LabelInput{node.text()};
  auto detailed = api::read_detailed_label(node);
  if (!detailed) return refusal_at(api::kUntaggedLabelInputText, node);
  return LabelInput{std::move(*detailed)};
}

std::expected<Dependency, std::string> read_dependency(const YamlNode& node) {
  if (auto checked = check_entry_value(node); !checked) return Refusal(checked.error());
  if (node.is_string()) return Dependency{node.text()};
  auto detailed = api::read_detailed_dependency(node);
  if (!detailed) return refusal_at(api::kUntaggedDependencyText, node);
  return Dependency{std::move(*detailed)};
}

std::expected<api::Repository, std::string> read_repository(const YamlNode& node) {
  auto text = read_text(node);
  if (!text) return Refusal(std::move(text).error());
  auto repository = api::parse_repository_origin(*text);
  if (!repository) return refusal_at(repository.error(), node);
  return std::move(*repository);
}

std::expected<api::Classification, std::string> read_classification(const YamlNode& node) {
  auto word = api::read_classification_word(node);
  if (!word) return refusal_at(word.error(), node);
  return *word;
}

// Stores a read value into `slot`, or passes the refusal on.
template <class T, class Slot>
std::expected<void, std::string> store(std::expected<T, std::string> read, Slot& slot) {
  if (!read) return Refusal(std::move(read).error());
  slot = std::move(*read);
  return {};
}

// ---- Records ------------------------------------------------------------------

std::string expected_keys(std::span<const std::string_view> keys) {
  std::string out = "one of ";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", keys[i]);
  }
  return out;
}

// Reads the mapping at the root of `yaml` key by key in document order:
// `read_field(index, value, record)` reads the value of the key at `index`
// of `keys`. Keys outside `keys` are refused, or skipped with `skip_unknown`.
template <class Record, class ReadField>
std::expected<Record, std::string> read_record(std::string_view yaml, std::string_view name,
                                               std::span<const std::string_view> keys,
                                               bool skip_unknown, ReadField read_field) {
  // Repeated keys are told apart here, as duplicate fields, and inside
  // metadata mappings, where the last one wins.
  platform::YamlParseOptions options;
  options.refuse_duplicate_keys = false;
  auto parsed = platform::parse_yaml(yaml, options);
  if (!parsed) return Refusal(std::move(parsed).error());
  Record record;
  if (!*parsed || is_empty_value(**parsed)) return record;
  const YamlNode& root = **parsed;
  if (!root.is_mapping() || root.has_local_tag()) {
    return invalid_type(root, fmt::format("struct {}", name));
  }
  std::vector<bool> seen(keys.size(), false);
  for (const auto& [key, value] : root.entries()) {
    if (!key.is_scalar()) return invalid_type(key, "field identifier");
    std::size_t index = 0;
    while (index < keys.size() && keys[index] != key.text()) ++index;
    if (index == keys.size()) {
      if (skip_unknown) continue;
      return Refusal(fmt::format("unknown field `{}`, expected {}{}", key.text(),
                                 expected_keys(keys), yaml_position(key)));
    }
    if (seen[index])
      return Refusal(fmt::format("duplicate field `{}`{}", key.text(), yaml_position(key)));
    seen[index] = true;
    if (auto read = read_field(index, value, record); !read) return Refusal(read.error());
  }
  return record;
}

// A JSON value whose null counts as absent.
std::expected<std::optional<nlohmann::json>, std::string> read_unless_null(const YamlNode& node) {
  auto value = platform::yaml_to_json(node);
  if (!value) return Refusal(std::move(value).error());
  if (value->is_null()) return std::nullopt;
  return std::optional(std::move(*value));
}

}  // namespace

std::expected<FrontMatter, std::string> read_front_matter(std::string_view yaml) {
  return read_record<FrontMatter>(
      yaml, "FrontMatter", kFrontMatterKeys, false,
      [](std::size_t index, const YamlNode& value,
         FrontMatter& out) -> std::expected<void, std::string> {
        switch (index) {
          case 0:
            return store(read_optional_text(value), out.title);
          case 1:
            return store(read_text(value), out.status);
          case 2:
            return store(platform::yaml_to_json(value), out.priority);
          case 3:
            return store(read_list<LabelInput>(value, read_label_input), out.labels);
          case 4:
            return store(read_optional_text(value), out.project);
          case 5:
            return store(read_list<Dependency>(value, read_dependency), out.depends_on);
          case 6:
            return store(read_optional_text(value), out.url);
          case 7:
            return store(read_mapping(value), out.metadata);
          case 8:
            return store(read_list<api::Repository>(value, read_repository), out.repositories);
          case 9:
            return store(read_classification(value), out.classification);
          case 10:
            return store(read_unless_null(value), out.delivers);
          default:
            return store(read_unless_null(value), out.delivered_by);
        }
      });
}

std::expected<DocumentFrontMatter, std::string> read_document_front_matter(std::string_view yaml) {
  return read_record<DocumentFrontMatter>(
      yaml, "DocumentFrontMatter", kDocumentKeys, false,
      [](std::size_t index, const YamlNode& value,
         DocumentFrontMatter& out) -> std::expected<void, std::string> {
        switch (index) {
          case 0:
            return store(read_optional_text(value), out.title);
          case 1:
            return store(read_list<LabelInput>(value, read_label_input), out.labels);
          case 2:
            return store(read_optional_text(value), out.project);
          case 3:
            return store(read_optional_text(value), out.url);
          case 4:
            return store(read_mapping(value), out.metadata);
          case 5:
            return store(read_list<api::Repository>(value, read_repository), out.repositories);
          default:
            return store(read_classification(value), out.classification);
        }
      });
}

std::expected<Filing, std::string> read_filing(std::string_view yaml) {
  return read_record<Filing>(yaml, "Filing", kFilingKeys, true,
                             [](std::size_t, const YamlNode& value, Filing& out) {
                               return store(read_optional_text(value), out.project);
                             });
}

namespace {

// The root of a text read as a metadata mapping; none for no document.
std::expected<std::optional<YamlNode>, std::string> parse_mapping_text(std::string_view yaml) {
  platform::YamlParseOptions options;
  options.refuse_duplicate_keys = false;
  return platform::parse_yaml(yaml, options);
}

}  // namespace

std::expected<MetadataMapping, std::string> read_metadata_mapping(std::string_view yaml) {
  auto parsed = parse_mapping_text(yaml);
  if (!parsed) return Refusal(std::move(parsed).error());
  if (!*parsed) return MetadataMapping{};
  return read_mapping(**parsed);
}

std::expected<std::optional<MetadataMapping>, std::string> read_answers_mapping(
    std::string_view yaml) {
  auto parsed = parse_mapping_text(yaml);
  if (!parsed) return Refusal(std::move(parsed).error());
  if (!*parsed || (*parsed)->is_null()) return std::nullopt;
  auto mapping = read_mapping(**parsed);
  if (!mapping) return Refusal(std::move(mapping).error());
  return std::optional(std::move(*mapping));
}

}  // namespace veltrax::local_md
