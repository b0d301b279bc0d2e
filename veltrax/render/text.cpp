/*
 * Lays out aligned tables and field lists, turns contract enums into words and applies the text
 * style to source text. Item texts gather label and value pairs, with `push_common_item_fields`
 * adding the shared ones, and `render_item_fields` turns them into table rows followed by the
 * content. Values must be styled before they reach the table, because widths are measured on the
 * cells as given. Nothing here keeps state between calls.
 */
#include "veltrax/render/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/quoted.hpp"
#include "platform/unicode.hpp"
#include "veltrax-plugin-api/asset_json.hpp"
#include "veltrax-plugin-api/id_json.hpp"
#include "veltrax-plugin-api/work_json.hpp"

namespace veltrax::cli::render {

namespace {

// Writing a contract enum cannot fail; what it writes is one JSON string.
template <class Enum>
std::string enum_word(Enum value) {
  std::string text = platform::to_compact(value);
  // The length test comes first because `front` and `back` need a non-empty string, and because a
  // lone quote would pass both comparisons and make `size() - 2` wrap around below.
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') {
    std::fprintf(stderr, "veltrax: a contract enum serialises to a string, not %s\n", text.c_str());
    std::abort();
  }
  return text.substr(1, text.size() - 2);
}

}  // namespace

std::string escape_terminal_controls(std::string_view text) {
  return platform::escape_for_terminal(text);
}

std::string contract_enum_word(api::StatusCategory value) {
  return enum_word(value);
}
std::string contract_enum_word(api::Priority value) {
  return enum_word(value);
}
std::string contract_enum_word(api::DependencyKind value) {
  return enum_word(value);
}
std::string contract_enum_word(api::ItemKind value) {
  return enum_word(value);
}
std::string contract_enum_word(api::DependencySupport value) {
  return enum_word(value);
}
std::string contract_enum_word(api::AssetContentType value) {
  return enum_word(value);
}

std::string TextStyle::show(std::string_view text) const {
  if (!escape_controls_) return std::string(text);
  return escape_terminal_controls(text);
}

std::string TextStyle::cell(std::string_view text) const {
  if (!escape_controls_) return std::string(text);
  // The second argument makes the line feed one of the escaped characters.
  return platform::escape_for_terminal(text, true);
}

std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  // Each step is one code point, so a letter followed by a combining accent counts as two.
  for (auto step = platform::Utf8CodePoints(text).begin(); step != std::default_sentinel; ++step) {
    ++count;
  }
  return count;
}

std::string render_table(const std::vector<Row>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    // Rows may differ in length; a longer one adds columns that start at width 0, and a shorter
    // one never removes any.
    if (row.size() > widths.size()) widths.resize(row.size(), 0);
    for (std::size_t i = 0; i < row.size(); ++i) {
      widths[i] = std::max(widths[i], character_count(row[i]));
    }
  }
  std::string out;
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      out += row[i];
      // Stopping before the padding keeps trailing spaces off the line. An empty row skips the
      // loop and gives a bare line feed.
      if (i + 1 == row.size()) break;
      // The subtraction cannot wrap, since the first pass made `widths[i]` at least as large as
      // this cell's count. `id:` in a column with `status:` gets 7 - 3 + 2 = 6 spaces.
      out.append(widths[i] - character_count(row[i]) + 2, ' ');
    }
    out += '\n';
  }
  return out;
}

std::string render_item_fields(const FieldList& fields, const std::optional<std::string>& content,
                               const TextStyle& style) {
  std::vector<Row> rows;
  rows.reserve(fields.size());
  // Values go in untouched, so the caller must have styled them; the content is styled here.
  for (const auto& [label, value] : fields) rows.push_back({label + ":", value});
  std::string out = render_table(rows);
  if (content) {
    const auto trimmed = platform::trim_white_space(*content);
    if (!trimmed.empty()) {
      out += '\n';
      out += style.show(trimmed);
      out += '\n';
    }
  }
  return out;
}

std::string render_location_text(const api::Location& location, const TextStyle& style) {
  // The kind is used as an index, so the word array must keep the order of the enum.
  std::string out(api::kLocationVariantWords[static_cast<std::size_t>(location.kind)]);
  out += ' ';
  out += style.cell(location.text);
  return out;
}

std::string join_shown(const std::vector<std::string>& texts, std::string_view separator,
                       const TextStyle& style) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += separator;
    // Each text is styled by itself and the separator is added as it stands.
    out += style.cell(texts[i]);
  }
  return out;
}

void push_common_item_fields(FieldList& fields, const std::vector<api::Label>& labels,
                             const std::optional<std::string>& url,
                             const std::optional<api::Location>& location, const TextStyle& style) {
  if (!labels.empty()) {
    std::vector<std::string> names;
    names.reserve(labels.size());
    for (const auto& label : labels) names.push_back(label.name);
    fields.emplace_back("labels", join_shown(names, ", ", style));
  }
  if (url) fields.emplace_back("url", style.cell(*url));
  if (location) fields.emplace_back("location", render_location_text(*location, style));
}

}  // namespace veltrax::cli::render
