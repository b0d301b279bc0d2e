// The building blocks of every text answer: the aligned table, field lists,
// the words of contract enums, and how text that came from a source is shown.
//
// Text forms never fail. Each value that came from a source goes through
// `TextStyle` before it is laid out (`cell` for one that stays on its line:
// titles, ids, names; `show` for content, bodies and messages), so that on a
// terminal its control characters are escaped and table widths are measured
// on what is actually printed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json_write.hpp"
#include "veltrax-plugin-api/asset.hpp"
#include "veltrax-plugin-api/capability.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::cli::render {

// How text from a source is written: unchanged, or, when it goes to a
// terminal, with its control characters (C0 other than line feed and tab,
// DEL, C1) and bidirectional controls in the quoted form's escapes, so an
// item can neither drive the terminal nor reorder what is shown.
class TextStyle {
 public:
  static TextStyle plain() { return TextStyle(false); }
  static TextStyle terminal() { return TextStyle(true); }
  static TextStyle for_terminal(bool is_terminal) { return TextStyle(is_terminal); }

  bool escapes_controls() const { return escape_controls_; }
  // `text` as this style shows it.
  std::string show(std::string_view text) const;
  // `text` as this style shows it in a one-line place (a cell, a field's
  // value): on a terminal a line feed is escaped too, so that a value cannot
  // forge a row.
  std::string cell(std::string_view text) const;

 private:
  explicit TextStyle(bool escape_controls) : escape_controls_(escape_controls) {}
  bool escape_controls_;
};

// `text` with every terminal control character escaped (see TextStyle); line
// feeds and tabs are kept.
std::string escape_terminal_controls(std::string_view text);

// The number of characters (code points) of UTF-8 text.
std::size_t character_count(std::string_view text);

// A contract enum's JSON word: written by its JSON writer, quotes stripped.
// One overload per enum, so that an enum without a writer cannot slip through
// as its number.
std::string contract_enum_word(api::StatusCategory value);
std::string contract_enum_word(api::Priority value);
std::string contract_enum_word(api::DependencyKind value);
std::string contract_enum_word(api::ItemKind value);
std::string contract_enum_word(api::DependencySupport value);
std::string contract_enum_word(api::AssetContentType value);

using Row = std::vector<std::string>;

// Rows with each column padded to its widest cell (in characters) plus two
// spaces; a row's last cell is written unpadded. Each row ends in a line
// feed; no rows give "".
std::string render_table(const std::vector<Row>& rows);

// Labels without their colon, each with its value already shown.
using FieldList = std::vector<std::pair<std::string, std::string>>;

// The fields as aligned "label:" and value rows, then, when the content holds
// more than white space, a blank line, the trimmed content and a line feed.
std::string render_item_fields(const FieldList& fields, const std::optional<std::string>& content,
                               const TextStyle& style);

// "url <url>" or "path <path>".
std::string render_location_text(const api::Location& location, const TextStyle& style);

// Appends `labels` (names joined with ", "), `url` and `location`, each only
// when the item has it.
void push_common_item_fields(FieldList& fields, const std::vector<api::Label>& labels,
                             const std::optional<std::string>& url,
                             const std::optional<api::Location>& location, const TextStyle& style);

// The texts joined with `separator`, each shown in `style` as a cell.
std::string join_shown(const std::vector<std::string>& texts, std::string_view separator,
                       const TextStyle& style);

}  // namespace veltrax::cli::render
