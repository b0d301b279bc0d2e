#include "veltrax-local-md/front_matter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <forward_list>
#include <optional>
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
                                               bool skip_unknown, ReadField read_field,
                                               std::size_t first_line = 1) {
  // Repeated keys are told apart here, as duplicate fields, and inside
  // metadata mappings, where the last one wins.
  platform::YamlParseOptions options;
  options.refuse_duplicate_keys = false;
  options.first_line = first_line;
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

// ---- The plain road --------------------------------------------------------------
//
// Most front matter is a flat block mapping of known keys, each holding a
// one-line scalar or a list of one-line scalars. That form is read here
// without the YAML parser, into exactly the record the parser's road gives;
// whatever else a text holds (a comment, a tab, a CR, an escape, a nested
// mapping, a tag, a key that is unknown or repeated, a value of the wrong
// shape) sends the whole text down the parser's road, which alone refuses.

using platform::YamlScalarValue;

// A scalar's text views the front matter, or, for a single-quoted scalar
// holding `''`, the text held by the reading's `unquoted` list.
struct PlainScalar {
  std::string_view text;
  bool quoted = false;
};

// One `key: value` line, or a key followed by the items of a list: those
// are [items_begin, items_end) of the reading's items.
struct PlainEntry {
  std::string_view key;
  bool is_list = false;
  // Nothing after the colon reads as an empty plain scalar.
  PlainScalar scalar;
  std::size_t items_begin = 0;
  std::size_t items_end = 0;
};

// A front matter of the plain form, cut into its entries.
struct PlainReading {
  std::vector<PlainEntry> entries;
  std::vector<PlainScalar> items;
  // Holds each text a scalar views that the front matter does not hold as
  // it reads; a list, so that no text moves once viewed.
  std::forward_list<std::string> unquoted;

  std::span<const PlainScalar> items_of(const PlainEntry& entry) const {
    return std::span(items).subspan(entry.items_begin, entry.items_end - entry.items_begin);
  }
};

// Whether the characters of `s` are all printable to YAML: ASCII from
// space to `~`, or a UTF-8 sequence of a character YAML prints and does not
// take as a line break or a byte order mark.
bool plain_printable(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7f) return false;
      ++i;
      continue;
    }
    std::size_t length = 0;
    char32_t point = 0;
    if ((c & 0xe0) == 0xc0) {
      length = 2;
      point = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      length = 3;
      point = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      length = 4;
      point = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(s[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      point = (point << 6) | (next & 0x3f);
    }
    const bool shortest = (length == 2 && point >= 0x80) || (length == 3 && point >= 0x800) ||
                          (length == 4 && point >= 0x10000);
    const bool printable =
        (point >= 0xa0 && point <= 0xd7ff && point != 0x2028 && point != 0x2029) ||
        (point >= 0xe000 && point <= 0xfffd && point != 0xfeff) ||
        (point >= 0x10000 && point <= 0x10ffff);
    if (!shortest || !printable) return false;
    i += length;
  }
  return true;
}

// Whether `c` may start a plain scalar whatever follows it.
bool plain_start(char c) {
  switch (c) {
    case ' ':
    case '-':
    case '?':
    case ':':
    case ',':
    case '[':
    case ']':
    case '{':
    case '}':
    case '#':
    case '&':
    case '*':
    case '!':
    case '|':
    case '>':
    case '\'':
    case '"':
    case '%':
    case '@':
    case '`':
      return false;
    default:
      return true;
  }
}

// A quoted scalar at the start of `rest`, on its line: single quotes with
// `''` for a quote, or double quotes holding no escape. Consumes it.
std::optional<PlainScalar> plain_quoted(std::string_view& rest, PlainReading& reading) {
  const char quote = rest.front();
  std::size_t end = rest.find(quote, 1);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view text = rest.substr(1, end - 1);
  if (quote == '"' && text.find('\\') != std::string_view::npos) return std::nullopt;
  if (quote == '\'' && end + 1 < rest.size() && rest[end + 1] == '\'') {
    // A quote written twice stands for one.
    std::string& unquoted = reading.unquoted.emplace_front(text);
    while (end + 1 < rest.size() && rest[end + 1] == '\'') {
      const std::size_t from = end + 2;
      end = rest.find('\'', from);
      if (end == std::string_view::npos) return std::nullopt;
      unquoted += '\'';
      unquoted.append(rest.substr(from, end - from));
    }
    if (!plain_printable(rest.substr(1, end - 1))) return std::nullopt;
    text = unquoted;
  } else if (!plain_printable(text)) {
    return std::nullopt;
  }
  rest.remove_prefix(end + 1);
  return PlainScalar{text, true};
}

// A scalar making up the whole of `value` (a mapping value or a list item in
// block style): quoted, or plain with no comment, no `: `, no trailing space.
std::optional<PlainScalar> plain_block_scalar(std::string_view value, PlainReading& reading) {
  if (value.empty()) return std::nullopt;
  if (value.front() == '\'' || value.front() == '"') {
    auto scalar = plain_quoted(value, reading);
    if (!scalar || !value.empty()) return std::nullopt;
    return scalar;
  }
  if (!plain_start(value.front()) || value.back() == ' ' || !plain_printable(value)) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '#') return std::nullopt;
    if (value[i] == ':' && (i + 1 == value.size() || value[i + 1] == ' ')) return std::nullopt;
  }
  return PlainScalar{value, false};
}

// A flow list of scalars on one line, `[a, 'b']`, making up the whole of
// `value`; its items go to the reading's items.
bool plain_flow_list(std::string_view value, PlainReading& reading) {
  std::string_view rest = value.substr(1);
  const auto skip_spaces = [&] {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  };
  skip_spaces();
  if (rest.starts_with(']')) return rest.size() == 1;
  while (true) {
    if (rest.empty()) return false;
    if (rest.front() == '\'' || rest.front() == '"') {
      auto scalar = plain_quoted(rest, reading);
      if (!scalar) return false;
      reading.items.push_back(*scalar);
    } else {
      if (!plain_start(rest.front())) return false;
      std::size_t end = 0;
      for (; end < rest.size() && rest[end] != ',' && rest[end] != ']'; ++end) {
        const char c = rest[end];
        if (c == '[' || c == '{' || c == '}' || c == '#' || c == ':') return false;
      }
      if (end == rest.size()) return false;
      std::string_view text = rest.substr(0, end);
      while (text.back() == ' ') text.remove_suffix(1);
      if (!plain_printable(text)) return false;
      reading.items.push_back(PlainScalar{text, false});
      rest.remove_prefix(end);
    }
    skip_spaces();
    if (rest.starts_with(']')) return rest.size() == 1;
    if (!rest.starts_with(',')) return false;
    rest.remove_prefix(1);
    skip_spaces();
    if (rest.starts_with(']')) return false;
  }
}

// Cuts a front matter of the plain form into `reading`, its entries in
// document order; false for any other text.
bool plain_entries(std::string_view yaml, PlainReading& reading) {
  for (const char c : yaml) {
    if (c == '\r' || c == '\t') return false;
  }
  reading.entries.reserve(12);
  std::size_t at = 0;
  const auto next_line = [&]() -> std::optional<std::string_view> {
    if (at >= yaml.size()) return std::nullopt;
    const std::size_t end = std::min(yaml.find('\n', at), yaml.size());
    return yaml.substr(at, end - at);
  };
  const auto advance = [&](std::string_view line) { at += line.size() + 1; };
  while (auto line = next_line()) {
    advance(*line);
    if (line->empty()) continue;
    std::size_t colon = 0;
    while (colon < line->size() &&
           (((*line)[colon] >= 'a' && (*line)[colon] <= 'z') || (*line)[colon] == '_')) {
      ++colon;
    }
    if (colon == 0 || colon == line->size() || (*line)[colon] != ':') return false;
    PlainEntry entry;
    entry.key = line->substr(0, colon);
    std::string_view value = line->substr(colon + 1);
    entry.items_begin = reading.items.size();
    if (value.empty()) {
      // Nothing after the colon: a block list may follow, its items all
      // indented alike (by no spaces at all, too).
      const auto first = next_line();
      if (first && (first->starts_with(' ') || first->starts_with('-'))) {
        const std::size_t indent = first->find_first_not_of(' ');
        if (indent == std::string_view::npos) return false;
        entry.is_list = true;
        while (auto item = next_line()) {
          if (item->size() <= indent || item->find_first_not_of(' ') != indent ||
              (*item)[indent] != '-') {
            break;
          }
          std::string_view rest = item->substr(indent + 1);
          if (!rest.starts_with(' ')) return false;
          rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
          auto scalar = plain_block_scalar(rest, reading);
          if (!scalar) return false;
          reading.items.push_back(*scalar);
          advance(*item);
        }
        if (reading.items.size() == entry.items_begin) return false;
      }
    } else {
      if (value.front() != ' ') return false;
      const std::size_t start = value.find_first_not_of(' ');
      if (start == std::string_view::npos) return false;
      value.remove_prefix(start);
      if (value.front() == '[') {
        if (!plain_flow_list(value, reading)) return false;
        entry.is_list = true;
      } else {
        auto scalar = plain_block_scalar(value, reading);
        if (!scalar) return false;
        entry.scalar = *scalar;
      }
    }
    entry.items_end = reading.items.size();
    reading.entries.push_back(entry);
  }
  return true;
}

YamlScalarValue::Type plain_type(const PlainScalar& scalar) {
  if (scalar.quoted) return YamlScalarValue::Type::String;
  // Only the null and boolean words and numbers read as other than strings,
  // and a number starts with a digit, a sign or a dot.
  if (!scalar.text.empty()) {
    const char c = scalar.text.front();
    const bool may_be_other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' ||
                              c == '~' || c == 'n' || c == 'N' || c == 't' || c == 'T' ||
                              c == 'f' || c == 'F';
    if (!may_be_other) return YamlScalarValue::Type::String;
  }
  return platform::resolve_plain_scalar(scalar.text).type;
}

bool plain_empty(const PlainEntry& entry) {
  return !entry.is_list && !entry.scalar.quoted && entry.scalar.text.empty();
}

// Each reads one value into `out` as the parser's road does, or answers
// false where that road would refuse or the value needs it.
bool plain_text(const PlainEntry& entry, std::string& out) {
  if (entry.is_list) return false;
  out = entry.scalar.text;
  return true;
}

bool plain_optional_text(const PlainEntry& entry, std::optional<std::string>& out) {
  if (entry.is_list) return false;
  if (plain_type(entry.scalar) == YamlScalarValue::Type::Null) {
    out.reset();
  } else {
    out.emplace(entry.scalar.text);
  }
  return true;
}

// A scalar as JSON, for strings and nulls only.
std::optional<nlohmann::json> plain_json(const PlainScalar& scalar) {
  switch (plain_type(scalar)) {
    case YamlScalarValue::Type::String:
      return nlohmann::json(scalar.text);
    case YamlScalarValue::Type::Null:
      return nlohmann::json(nullptr);
    default:
      return std::nullopt;
  }
}

bool plain_priority(const PlainEntry& entry, std::optional<nlohmann::json>& out) {
  if (entry.is_list) return false;
  out = plain_json(entry.scalar);
  return out.has_value();
}

// `delivers` and `delivered_by`: a null counts as absent.
bool plain_links(const PlainReading& reading, const PlainEntry& entry,
                 std::optional<nlohmann::json>& out) {
  if (!entry.is_list) {
    auto value = plain_json(entry.scalar);
    if (!value) return false;
    if (value->is_null()) {
      out.reset();
    } else {
      out = std::move(*value);
    }
    return true;
  }
  nlohmann::json list = nlohmann::json::array();
  for (const auto& item : reading.items_of(entry)) {
    auto value = plain_json(item);
    if (!value) return false;
    list.push_back(std::move(*value));
  }
  out = std::move(list);
  return true;
}

// A list of short entries: each a string.
template <class Entry>
bool plain_short_list(const PlainReading& reading, const PlainEntry& entry,
                      std::vector<Entry>& out) {
  out.clear();
  if (!entry.is_list) return plain_empty(entry);
  const auto items = reading.items_of(entry);
  out.reserve(items.size());
  for (const auto& item : items) {
    if (plain_type(item) != YamlScalarValue::Type::String) return false;
    out.push_back(Entry{std::string(item.text)});
  }
  return true;
}

bool plain_repositories(const PlainReading& reading, const PlainEntry& entry,
                        std::vector<api::Repository>& out) {
  out.clear();
  if (!entry.is_list) return plain_empty(entry);
  for (const auto& item : reading.items_of(entry)) {
    auto repository = api::parse_repository_origin(item.text);
    if (!repository) return false;
    out.push_back(std::move(*repository));
  }
  return true;
}

bool plain_metadata(const PlainEntry& entry, MetadataMapping& out) {
  out.clear();
  return plain_empty(entry);
}

bool plain_classification(const PlainEntry& entry, api::Classification& out) {
  if (entry.is_list || plain_type(entry.scalar) != YamlScalarValue::Type::String) return false;
  if (entry.scalar.text == "public") {
    out = api::Classification::public_;
  } else if (entry.scalar.text == "private") {
    out = api::Classification::private_;
  } else {
    return false;
  }
  return true;
}

// Reads the plain entries of `yaml` into a record: `read_field(index,
// reading, entry, record)` reads the key at `index` of `keys`. None where
// the parser's road must read the text: not plain, an unknown key, a key
// given twice, a value the field does not take here.
template <class Record, class ReadField>
std::optional<Record> read_plain_record(std::string_view yaml,
                                        std::span<const std::string_view> keys,
                                        ReadField read_field) {
  PlainReading reading;
  if (!plain_entries(yaml, reading)) return std::nullopt;
  Record record;
  std::uint32_t seen = 0;
  for (const auto& entry : reading.entries) {
    std::size_t index = 0;
    while (index < keys.size() && keys[index] != entry.key) ++index;
    if (index == keys.size() || (seen & (1u << index)) != 0) return std::nullopt;
    seen |= 1u << index;
    if (!read_field(index, reading, entry, record)) return std::nullopt;
  }
  return record;
}

}  // namespace

namespace detail {

std::optional<FrontMatter> read_plain_front_matter(std::string_view yaml) {
  return read_plain_record<FrontMatter>(
      yaml, kFrontMatterKeys,
      [](std::size_t index, const PlainReading& reading, const PlainEntry& entry,
         FrontMatter& out) {
        switch (index) {
          case 0:
            return plain_optional_text(entry, out.title);
          case 1:
            return plain_text(entry, out.status);
          case 2:
            return plain_priority(entry, out.priority);
          case 3:
            return plain_short_list(reading, entry, out.labels);
          case 4:
            return plain_optional_text(entry, out.project);
          case 5:
            return plain_short_list(reading, entry, out.depends_on);
          case 6:
            return plain_optional_text(entry, out.url);
          case 7:
            return plain_metadata(entry, out.metadata);
          case 8:
            return plain_repositories(reading, entry, out.repositories);
          case 9:
            return plain_classification(entry, out.classification);
          case 10:
            return plain_links(reading, entry, out.delivers);
          default:
            return plain_links(reading, entry, out.delivered_by);
        }
      });
}

std::optional<DocumentFrontMatter> read_plain_document_front_matter(std::string_view yaml) {
  return read_plain_record<DocumentFrontMatter>(
      yaml, kDocumentKeys,
      [](std::size_t index, const PlainReading& reading, const PlainEntry& entry,
         DocumentFrontMatter& out) {
        switch (index) {
          case 0:
            return plain_optional_text(entry, out.title);
          case 1:
            return plain_short_list(reading, entry, out.labels);
          case 2:
            return plain_optional_text(entry, out.project);
          case 3:
            return plain_optional_text(entry, out.url);
          case 4:
            return plain_metadata(entry, out.metadata);
          case 5:
            return plain_repositories(reading, entry, out.repositories);
          default:
            return plain_classification(entry, out.classification);
        }
      });
}

std::expected<FrontMatter, std::string> read_parsed_front_matter(std::string_view yaml,
                                                                 std::size_t first_line) {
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
      },
      first_line);
}

std::expected<DocumentFrontMatter, std::string> read_parsed_document_front_matter(
    std::string_view yaml, std::size_t first_line) {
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
      },
      first_line);
}

}  // namespace detail

std::expected<FrontMatter, std::string> read_front_matter(std::string_view yaml,
                                                          std::size_t first_line) {
  if (auto plain = detail::read_plain_front_matter(yaml)) return std::move(*plain);
  return detail::read_parsed_front_matter(yaml, first_line);
}

std::expected<DocumentFrontMatter, std::string> read_document_front_matter(std::string_view yaml,
                                                                           std::size_t first_line) {
  if (auto plain = detail::read_plain_document_front_matter(yaml)) return std::move(*plain);
  return detail::read_parsed_document_front_matter(yaml, first_line);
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
