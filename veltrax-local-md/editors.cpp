/*
 * Edits a file's front matter as text: it finds the lines an entry occupies, splices the new line
 * in, and copies all other bytes through. `front_lines` cuts the range into lines held as offsets,
 * the span helpers decide where an entry ends, and the splice helpers build the new text from
 * those offsets. `edit_front_matter_field` handles top-level entries and `edit_metadata_block`
 * nested ones, both returning a new string without touching the disk. `rewrite_front_matter_field`
 * wraps the first with a read, a check that the result still parses, and a replacement tied to the
 * identity of the file read.
 */
#include "veltrax-local-md/editors.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <vector>

#include "platform/json_text.hpp"
#include "platform/json_write.hpp"
#include "platform/unicode.hpp"
#include "veltrax-local-md/front_matter.hpp"
#include "veltrax-local-md/layout.hpp"
#include "veltrax-local-md/refusals.hpp"

namespace veltrax::local_md {

namespace fs = std::filesystem;

namespace {

// One front-matter line as offsets into the whole file text; `end` is past
// its "\n" when it has one.
struct Line {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The front matter of one file text, cut into lines.
struct FrontLines {
  // A view into the caller's text, as the line offsets are: the text must outlive this object, and
  // after a splice the offsets no longer fit the result.
  std::string_view text;
  std::string_view newline;
  // The front-matter range: [begin, end).
  std::size_t begin = 0;
  std::size_t end = 0;
  // The lines adjoin and cover the whole range, so the end of one is the begin of the next. With
  // `extra_line` the last may be empty, its begin and end both at `end`.
  std::vector<Line> lines;

  std::string_view raw(std::size_t i) const {
    return text.substr(lines[i].begin, lines[i].end - lines[i].begin);
  }
  // The line without its trailing "\r" and "\n" characters.
  std::string_view line_text(std::size_t i) const {
    std::string_view line = raw(i);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
  }
  bool ends_with_line_feed(std::size_t i) const { return raw(i).ends_with('\n'); }
  bool blank(std::size_t i) const { return platform::is_blank(line_text(i)); }
  // The file's own line number: the opening "---" is line 1.
  std::size_t number(std::size_t i) const { return i + 2; }
};

// Only the opening delimiter decides, so in a file of mixed line breaks an added line follows the
// first line, not its neighbours.
std::string_view newline_of(std::string_view text) {
  return text.size() >= 5 && text.starts_with("---\r\n") ? "\r\n" : "\n";
}

// With `extra_line`, one empty line closes a non-empty range that ends with
// a line feed, so that an entry can be placed after the last line break.
std::optional<FrontLines> front_lines(std::string_view text, bool extra_line) {
  const auto span = find_front_matter(text);
  if (!span) return std::nullopt;
  FrontLines front;
  front.text = text;
  front.newline = newline_of(text);
  front.begin = span->opening;
  front.end = span->opening + span->length;
  std::size_t at = front.begin;
  while (at < front.end) {
    const std::size_t feed = text.find('\n', at);
    // A line feed at or past the range's end belongs to the text after it, so the last line is
    // clipped there and then has no line break of its own.
    const std::size_t end =
        feed == std::string_view::npos || feed >= front.end ? front.end : feed + 1;
    front.lines.push_back({at, end});
    at = end;
  }
  // For a range holding "a: 1\n" the lines are [0, 5) and the empty [5, 5), counted from the start
  // of the range.
  if (extra_line && front.end > front.begin && text[front.end - 1] == '\n') {
    front.lines.push_back({front.end, front.end});
  }
  return front;
}

std::size_t indentation_of(std::string_view line_text) {
  std::size_t n = 0;
  while (n < line_text.size() && line_text[n] == ' ') ++n;
  return n;
}

// YAML lets the items of a block sequence stand at the same column as their key, so an unindented
// "- x" still belongs to the entry above. An unindented comment does not, and ends the entry.
bool is_continuation(const FrontLines& front, std::size_t i) {
  const std::string_view text = front.line_text(i);
  return text.starts_with(' ') || text.starts_with('\t') || text == "-" || text.starts_with("- ");
}

// After the "|" or ">" come at most two characters, each a chomping sign or an indentation digit 1
// to 9, in either order: "|", ">-", "|2+" and "|+2" pass, "|0" and "|text" do not.
bool is_block_scalar_header(std::string_view token) {
  if (token.empty() || (token.front() != '|' && token.front() != '>')) return false;
  const std::string_view rest = token.substr(1);
  if (rest.size() > 2) return false;
  for (const char c : rest) {
    if (c != '+' && c != '-' && (c < '1' || c > '9')) return false;
  }
  return true;
}

// What the last examined line opened: no block scalar, one without the keep indicator, or one with
// it.
enum class HeaderState { none, plain, keep };

// The last line of the span [first, last] once the blank lines a block
// scalar with the keep indicator holds on to are added.
std::size_t with_kept_blank_lines(const FrontLines& front, std::size_t first, std::size_t last) {
  HeaderState state = HeaderState::none;
  std::size_t threshold = 0;
  for (std::size_t i = first; i <= last; ++i) {
    if (front.blank(i)) continue;
    const std::string_view text = front.line_text(i);
    // Deeper than the header's threshold means text of the scalar, which may itself look like a
    // header and must not be read as one.
    if (state != HeaderState::none && indentation_of(text) > threshold) continue;
    // The header is the last word of the line once a trailing comment is cut: "notes: |+ # kept"
    // gives the token "|+" and "notes:" before it.
    std::string_view examined = text.substr(0, text.find(" #"));
    examined = platform::trim_end_white_space(examined);
    const std::size_t cut = examined.find_last_of(" \t");
    const std::string_view token =
        cut == std::string_view::npos ? examined : examined.substr(cut + 1);
    const std::string_view before = platform::trim_end_white_space(
        cut == std::string_view::npos ? std::string_view() : examined.substr(0, cut));
    std::size_t leading = 0;
    while (leading < text.size() && (text[leading] == '-' || text[leading] == ' ')) ++leading;
    // The column the scalar's text must exceed. After "key:" it is the key's own column, past any
    // dashes: "  notes: |+" gives 2. For a bare sequence item it is the dash's column: "  - |+"
    // has 4 leading characters and gives 2.
    threshold = before.ends_with(':') ? leading : (leading >= 2 ? leading - 2 : 0);
    if (!is_block_scalar_header(token)) {
      state = HeaderState::none;
    } else {
      state = token.substr(1).find('+') != std::string_view::npos ? HeaderState::keep
                                                                  : HeaderState::plain;
    }
  }
  // The state still says keep only when the span ends inside such a scalar. Otherwise the blank
  // lines after it merely separate entries and are left out.
  if (state != HeaderState::keep) return last;
  while (last + 1 < front.lines.size() && front.blank(last + 1)) ++last;
  return last;
}

// `text` with [begin, end) replaced by `replacement`.
std::string spliced(std::string_view text, std::size_t begin, std::size_t end,
                    std::string_view replacement) {
  std::string out;
  out.reserve(text.size() + replacement.size());
  out.append(text.substr(0, begin));
  out.append(replacement);
  out.append(text.substr(end));
  return out;
}

// The text with the lines [first, last] removed; a removed range that ends
// the front matter without a line break of its own takes the line break
// before it along, so that the line before becomes the last one.
std::string remove_lines(const FrontLines& front, std::size_t first, std::size_t last) {
  std::size_t begin = front.lines[first].begin;
  const std::size_t end = front.lines[last].end;
  // True for a clipped last line and for the empty extra line. The check against `front.begin`
  // below keeps the line break of the opening "---" in place when the first entry is removed.
  const bool open_ended = front.raw(last).empty() || !front.ends_with_line_feed(last);
  if (open_ended && begin > front.begin && front.text.substr(0, begin).ends_with(front.newline)) {
    begin -= front.newline.size();
  }
  return spliced(front.text, begin, end, "");
}

// The span [first, last] replaced by one line.
std::string replace_lines(const FrontLines& front, std::size_t first, std::size_t last,
                          std::string_view line) {
  std::string replacement(line);
  // A last line without a break of its own gets none here either, since the text after the range
  // already supplies what follows.
  if (!front.raw(last).empty() && front.ends_with_line_feed(last)) replacement += front.newline;
  return spliced(front.text, front.lines[first].begin, front.lines[last].end, replacement);
}

// `line` as the front matter's new last line.
std::string append_line(const FrontLines& front, std::string_view line) {
  std::string insert;
  // The break is added even when the range already ends with a line feed, so an empty last line
  // stays where it was, above the new one. An empty range needs none.
  if (front.end > front.begin) insert += front.newline;
  insert += line;
  return spliced(front.text, front.end, front.end, insert);
}

// `line` placed after the front-matter line `after`.
std::string insert_after(const FrontLines& front, std::size_t after, std::string_view line) {
  const std::size_t at = front.lines[after].end;
  std::string insert;
  // The break goes on whichever side lacks one: after the new line when `after` is already closed,
  // before it when `after` runs to the end of the range.
  if (!front.raw(after).empty() && front.ends_with_line_feed(after)) {
    insert = fmt::format("{}{}", line, front.newline);
  } else {
    insert = fmt::format("{}{}", front.newline, line);
  }
  return spliced(front.text, at, at, insert);
}

BlockEditRefusal standard_refusal(std::string message) {
  return BlockEditRefusal{std::move(message), std::string(kBlockEditNextStep)};
}

// One entry of the metadata block.
struct BlockEntry {
  // The key as decoded, without its quotes, so that differently quoted spellings compare equal.
  // `first` is the key's line and `last` is inclusive.
  std::string key;
  std::size_t first = 0;
  std::size_t last = 0;
};

}  // namespace

std::optional<BlockKey> parse_block_key(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string key;
  std::size_t at = 0;
  if (text.front() == '\'' || text.front() == '"') {
    if (text.front() == '\'') {
      std::size_t i = 1;
      while (true) {
        if (i >= text.size()) return std::nullopt;
        if (text[i] == '\'') {
          // A doubled quote stands for one and does not close the key: 'it''s' reads as it's.
          if (i + 1 < text.size() && text[i + 1] == '\'') {
            key += '\'';
            i += 2;
            continue;
          }
          break;
        }
        key += text[i++];
      }
      at = i + 1;
    } else {
      std::size_t i = 1;
      while (true) {
        if (i >= text.size()) return std::nullopt;
        // Skips the escaped character too, so that \" does not close the key. A backslash at the
        // very end steps past the text and gives none.
        if (text[i] == '\\') {
          i += 2;
          continue;
        }
        if (text[i] == '"') break;
        ++i;
      }
      // The slice includes both quotes. An escape that YAML knows but JSON does not, such as \x41,
      // makes the key unreadable rather than misread.
      auto read = platform::parse_json(text.substr(0, i + 1));
      if (!read || !read->is_string()) return std::nullopt;
      key = read->get<std::string>();
      at = i + 1;
    }
    while (at < text.size() && text[at] == ' ') ++at;
    if (at >= text.size() || text[at] != ':') return std::nullopt;
    // Without white space or the end after the colon, as in "a":1, the line is not taken as a
    // mapping entry.
    if (at + 1 < text.size() && text[at + 1] != ' ' && text[at + 1] != '\t') return std::nullopt;
    return BlockKey{std::move(key), at + 1};
  }

  if (text == "-" || text.starts_with("- ")) return std::nullopt;
  if (std::string_view("&[{*!|>%#,?@`").find(text.front()) != std::string_view::npos) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != ':') continue;
    // A colon inside a word is part of the key: "a:b: 1" gives the key "a:b" and the offset 4.
    if (i + 1 == text.size() || text[i + 1] == ' ' || text[i + 1] == '\t') {
      return BlockKey{std::string(platform::trim_end_white_space(text.substr(0, i))), i + 1};
    }
  }
  return std::nullopt;
}

std::optional<std::string> edit_front_matter_field(std::string_view text, std::string_view field,
                                                   const std::optional<std::string>& value) {
  const auto front = front_lines(text, false);
  if (!front) return std::nullopt;
  const std::string prefix = fmt::format("{}:", field);
  std::optional<std::size_t> target;
  for (std::size_t i = 0; i < front->lines.size(); ++i) {
    // Matches the raw bytes from column 0, so an indented or quoted spelling of the field is not
    // found. The first match is the one edited; a later duplicate is left alone.
    if (front->raw(i).starts_with(prefix)) {
      target = i;
      break;
    }
  }
  const std::string entry = value ? fmt::format("{}: {}", field, *value) : std::string();
  if (!target) {
    if (!value) return std::string(text);
    return append_line(*front, entry);
  }

  std::size_t last = *target;
  for (std::size_t i = *target + 1; i < front->lines.size(); ++i) {
    // Blank lines are stepped over without moving `last`, so they join the span only when a
    // continuation follows. In "tags:", "- a", "", "- b", "", "title: x" the span ends at "- b",
    // and the blank line before "title" survives.
    if (front->blank(i)) continue;
    if (!is_continuation(*front, i)) break;
    last = i;
  }
  last = with_kept_blank_lines(*front, *target, last);

  if (value) return replace_lines(*front, *target, last, entry);
  return remove_lines(*front, *target, last);
}

FileResult<void> rewrite_front_matter_field(const fs::path& path, std::string_view field,
                                            const std::optional<std::string>& value) {
  auto read = read_file_directly(path);
  // This read takes no tree lock, and none may be held here: the replacement below takes that lock
  // exclusively, and the same thread cannot take it twice.
  if (!read) return malformed(fmt::format("{}: {}", path.string(), read.error()));
  const auto no_front_matter = [&] {
    return malformed(fmt::format("{}: expected YAML front matter delimited by ---", path.string()));
  };
  auto edited = edit_front_matter_field(read->text, field, value);
  if (!edited) return no_front_matter();
  const auto yaml = front_matter_text(*edited);
  if (!yaml) return no_front_matter();
  // `value` was spliced in verbatim, so it can break the YAML around it. Checking the edited text
  // before the write means a refusal leaves the file as it was.
  if (auto front = read_front_matter(*yaml, kFrontMatterFirstLine); !front) {
    return malformed(fmt::format(
        "{}: rewriting `{}` would leave front matter this source cannot read: {}; next: tidy "
        "that entry of the file by hand",
        path.string(), field, front.error()));
  }
  // The identity from the read makes the replacement refuse when the file was changed or replaced
  // in between, instead of overwriting that change.
  return replace_keeping_mode(path, *edited, read->identity);
}

std::expected<std::string, BlockEditRefusal> edit_metadata_block(
    std::string_view text, std::string_view key, const std::optional<nlohmann::json>& value) {
  const auto found = front_lines(text, true);
  if (!found) {
    // A breach of the caller's precondition, not something the user can mend, hence an exception
    // rather than a refusal.
    throw std::logic_error("the metadata block editor was handed a text without front matter");
  }
  const FrontLines& front = *found;

  std::optional<std::size_t> block;
  std::size_t after_colon = 0;
  for (std::size_t i = 0; i < front.lines.size(); ++i) {
    const std::string_view line = front.line_text(i);
    // Only unindented lines can hold the top-level key, so a nested `metadata` is passed over.
    // Reading the key by `parse_block_key` also finds it when it is quoted; lines it cannot read
    // are skipped.
    if (line.empty() || line.front() == ' ' || line.front() == '\t') continue;
    const auto read = parse_block_key(line);
    if (read && read->key == "metadata") {
      block = i;
      after_colon = read->after_colon;
      break;
    }
  }
  if (!block) {
    if (!value) return std::string(text);
    return append_line(
        front, fmt::format("metadata:{}{}", front.newline, render_metadata_entry(*value, key, 2)));
  }

  const std::string_view rest =
      platform::trim_white_space(front.line_text(*block).substr(after_colon));
  // A comment after the colon leaves the block form intact. Any other text there, such as {a: 1},
  // is a value that line-by-line editing cannot extend.
  if (!rest.empty() && !rest.starts_with('#')) {
    return std::unexpected(standard_refusal(fmt::format(
        "its `metadata` is written on one line as `{}` rather than as a block of entries", rest)));
  }

  std::size_t block_end = *block;
  while (block_end + 1 < front.lines.size()) {
    // Blank lines count as part of the block, including those that trail it. The first unindented
    // line with text, a comment included, ends it.
    const std::string_view line = front.line_text(block_end + 1);
    if (!front.blank(block_end + 1) && !line.starts_with(' ') && !line.starts_with('\t')) break;
    ++block_end;
  }

  std::size_t entry_indentation = 2;
  for (std::size_t i = *block + 1; i <= block_end; ++i) {
    if (front.blank(i)) continue;
    const std::string_view line = front.line_text(i);
    const std::size_t lead = line.find_first_not_of(" \t");
    if (line.substr(lead).starts_with('#')) continue;
    // The first line that is neither blank nor a comment sets the column for all entries; with
    // none, 2 stands. Only spaces count, so a line indented with a tab gives 0 and is refused in
    // the next loop.
    entry_indentation = indentation_of(line);
    break;
  }

  std::vector<BlockEntry> entries;
  for (std::size_t i = *block + 1; i <= block_end; ++i) {
    if (front.blank(i)) continue;
    const std::string_view line = front.line_text(i);
    const std::size_t n = indentation_of(line);
    const std::string_view r = line.substr(n);
    // Only a tab at or before the entries' column is refused; one deeper than that lies within a
    // value and is carried along.
    if (n <= entry_indentation && r.starts_with('\t')) {
      return std::unexpected(standard_refusal(
          fmt::format("line {} of the file is indented with a tab", front.number(i))));
    }
    const bool sequence_item = r == "-" || r.starts_with("- ");
    // Deeper lines, and sequence items at the entries' own column, run on from the entry above.
    // Before any entry exists they fall through: a comment is skipped, while a sequence item
    // yields no key and is refused.
    if (n > entry_indentation || (n == entry_indentation && sequence_item)) {
      if (!entries.empty()) {
        entries.back().last = i;
        continue;
      }
    }
    // A comment at or left of the entries' column belongs to no entry, so removing its neighbour
    // leaves it, unless a later continuation line stretches the span across it.
    if (r.starts_with('#')) continue;
    if (n != entry_indentation) {
      return std::unexpected(standard_refusal(fmt::format(
          "line {} of the file is not indented as the other entries of its `metadata:` block",
          front.number(i))));
    }
    auto read = parse_block_key(r);
    if (!read) {
      return std::unexpected(standard_refusal(fmt::format(
          "line {} of the file is not an entry this source can read the key of", front.number(i))));
    }
    entries.push_back(BlockEntry{std::move(read->key), i, i});
  }
  // Done once all spans are complete, because the scan for a block scalar needs every line of the
  // entry.
  for (auto& entry : entries) entry.last = with_kept_blank_lines(front, entry.first, entry.last);

  // Pointers into `entries`, valid because that vector is not changed from here on.
  std::vector<const BlockEntry*> matches;
  for (const auto& entry : entries) {
    if (entry.key == key) matches.push_back(&entry);
  }
  if (matches.size() > 1) {
    return std::unexpected(
        BlockEditRefusal{fmt::format("its `metadata:` block holds `{}` more than once", key),
                         "remove all but one of those entries"});
  }

  if (value) {
    const std::string line = render_metadata_entry(*value, key, entry_indentation);
    if (matches.size() == 1) return replace_lines(front, matches[0]->first, matches[0]->last, line);
    // Past any blank lines that a kept block scalar holds on to; placed before them, the new entry
    // would cut them from its value.
    if (!entries.empty()) return insert_after(front, entries.back().last, line);
    // With no entries the new one goes directly under the `metadata:` line, above any comments in
    // the block.
    return insert_after(front, *block, line);
  }
  if (matches.empty()) return std::string(text);
  // Removing the sole entry takes the whole block, its comments and trailing blank lines included,
  // since a bare `metadata:` would read as null.
  if (entries.size() == 1) return remove_lines(front, *block, block_end);
  return remove_lines(front, matches[0]->first, matches[0]->last);
}

std::string metadata_value_text(const nlohmann::json& value) {
  return platform::to_compact(value);
}

// Quoting every key keeps one that holds ": " or "#" intact, and `parse_block_key` reads it back
// through its double-quoted form. Key a, value 1 and indentation 2 give two spaces, then "a": 1.
std::string render_metadata_entry(const nlohmann::json& value, std::string_view key,
                                  std::size_t indentation) {
  std::string line(indentation, ' ');
  platform::append_json_string(line, key);
  line += ": ";
  line += metadata_value_text(value);
  return line;
}

}  // namespace veltrax::local_md
