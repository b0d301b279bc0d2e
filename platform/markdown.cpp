#include "platform/markdown.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <cmark.h>

namespace veltrax::platform {
namespace {

// Byte offset of the first byte of each line; CommonMark ends a line at a
// line feed, a carriage return, or the two together.
std::vector<std::size_t> line_starts(std::string_view text) {
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    if (text[i] == '\n' || text[i] == '\r') starts.push_back(i + 1);
  }
  return starts;
}

// The offset of a 1-based line and byte column; column 0 stands just before
// the line, as cmark reports the end of some blocks.
std::size_t offset_of(const std::vector<std::size_t>& starts, std::string_view text, int line,
                      int column) {
  if (line < 1) return 0;
  const auto index = static_cast<std::size_t>(line - 1);
  if (index >= starts.size()) return text.size();
  const std::size_t offset = starts[index] + static_cast<std::size_t>(column);
  return offset == 0 ? 0 : std::min(offset - 1, text.size());
}

bool is_escaped(std::string_view text, std::size_t offset) {
  std::size_t backslashes = 0;
  while (offset > backslashes && text[offset - backslashes - 1] == '\\') ++backslashes;
  return backslashes % 2 == 1;
}

// cmark reports a code span by its content only, and on a span that runs
// over lines inside a container (a block quote, a list item) its end column
// leaves out the container's prefix. So the span is measured from the raw
// text: the opening backtick run before the content, then the first run of
// exactly as many backticks after it.
std::optional<TextRange> code_span_range(std::string_view text, std::size_t content_start) {
  std::size_t open = content_start;
  // One space may stand between the opening run and the reported content.
  if (open > 0 && text[open - 1] == ' ') --open;
  std::size_t run_begin = open;
  while (run_begin > 0 && text[run_begin - 1] == '`') --run_begin;
  // A backslash escapes only the first backtick of a run.
  if (run_begin < open && is_escaped(text, run_begin)) ++run_begin;
  const std::size_t length = open - run_begin;
  if (length == 0) return std::nullopt;
  std::size_t i = open;
  while (i < text.size()) {
    if (text[i] != '`') {
      ++i;
      continue;
    }
    std::size_t run_end = i;
    while (run_end < text.size() && text[run_end] == '`') ++run_end;
    if (run_end - i == length) return TextRange{run_begin, run_end};
    i = run_end;
  }
  return std::nullopt;
}

struct NodeDeleter {
  void operator()(cmark_node* node) const { cmark_node_free(node); }
};
struct IterDeleter {
  void operator()(cmark_iter* iter) const { cmark_iter_free(iter); }
};

constexpr int kTabStop = 4;

// A place in one line as cmark's block parser walks it: the byte, the
// column (tabs to the next multiple of four), and whether the tab at the
// byte is already partly taken by a container's prefix.
struct LineCursor {
  std::size_t offset = 0;
  int column = 0;
  bool partial_tab = false;
};

// Where cmark's text of one line of a paragraph begins: the first byte it
// holds as written, after `spaces` it puts in place of the rest of a tab a
// container's prefix partly took.
struct LineContent {
  std::size_t begin = 0;
  int spaces = 0;
};

// cmark measures the inline nodes of a paragraph's later lines as if each
// began where its first line's text does. A line's text begins after the
// prefixes of the containers it continues (a block quote's `>`, a list
// item's indentation), and a lazy continuation line continues fewer of them
// or none, so there the reported columns are off by the difference. This
// walks the prefixes as cmark's block parser does, to give each line's true
// beginning.
class ContainerPrefixes {
 public:
  ContainerPrefixes(std::string_view text, const std::vector<std::size_t>& starts)
      : text_(text), starts_(starts) {}

  // The offset of an inline node's reported line and column in `leaf`, the
  // paragraph or heading holding it.
  std::size_t inline_offset(cmark_node* leaf, int line, int column) {
    const int first_line = cmark_node_get_start_line(leaf);
    if (line <= first_line || static_cast<std::size_t>(line - 1) >= starts_.size()) {
      return offset_of(starts_, text_, line, column);
    }
    const int block_offset = cmark_node_get_start_column(leaf) - 1;
    const int position = column - 1 - block_offset;
    if (position < 0) return offset_of(starts_, text_, line, column);
    const LineContent content = line_content(leaf, line);
    if (position < content.spaces) return content.begin > 0 ? content.begin - 1 : 0;
    return std::min(content.begin + static_cast<std::size_t>(position - content.spaces),
                    text_.size());
  }

 private:
  char at(std::size_t offset) const { return offset < text_.size() ? text_[offset] : '\n'; }
  static bool is_line_end(char c) { return c == '\n' || c == '\r'; }

  // The first byte past spaces and tabs, and its column.
  LineCursor first_nonspace(const LineCursor& from) const {
    LineCursor at_nonspace{from.offset, from.column, false};
    while (true) {
      const char c = at(at_nonspace.offset);
      if (c == ' ') {
        ++at_nonspace.column;
      } else if (c == '\t') {
        at_nonspace.column += kTabStop - at_nonspace.column % kTabStop;
      } else {
        return at_nonspace;
      }
      ++at_nonspace.offset;
    }
  }

  // Moves `count` columns on (or bytes, when not `columns`; a partly taken
  // tab then goes whole), as cmark's block parser advances.
  void advance(LineCursor& cursor, int count, bool columns) const {
    while (count > 0 && !is_line_end(at(cursor.offset))) {
      if (at(cursor.offset) == '\t') {
        const int to_tab = kTabStop - cursor.column % kTabStop;
        if (columns) {
          cursor.partial_tab = to_tab > count;
          const int taken = std::min(count, to_tab);
          cursor.column += taken;
          if (!cursor.partial_tab) ++cursor.offset;
          count -= taken;
        } else {
          cursor.partial_tab = false;
          cursor.column += to_tab;
          ++cursor.offset;
          --count;
        }
      } else {
        cursor.partial_tab = false;
        ++cursor.offset;
        ++cursor.column;
        --count;
      }
    }
  }

  void advance_to(LineCursor& cursor, std::size_t offset) const {
    advance(cursor, static_cast<int>(offset - cursor.offset), false);
  }

  // The columns a list item's prefix takes, read off the line it opens on
  // with `cursor` where its parent's prefix ends; `cursor` moves past it.
  int open_item(LineCursor& cursor) const {
    const LineCursor nonspace = first_nonspace(cursor);
    const int indent = nonspace.column - cursor.column;
    std::size_t marker_end = nonspace.offset;
    const char first = at(marker_end);
    if (first == '-' || first == '+' || first == '*') {
      ++marker_end;
    } else {
      while (at(marker_end) >= '0' && at(marker_end) <= '9') ++marker_end;
      ++marker_end;  // the `.` or `)`
    }
    const int marker = static_cast<int>(marker_end - nonspace.offset);
    advance_to(cursor, marker_end);
    const LineCursor after_marker = cursor;
    while (cursor.column - after_marker.column <= 5 &&
           (at(cursor.offset) == ' ' || at(cursor.offset) == '\t')) {
      advance(cursor, 1, true);
    }
    const int spaces = cursor.column - after_marker.column;
    if (spaces >= 5 || spaces < 1 || is_line_end(at(cursor.offset))) {
      cursor = after_marker;
      if (spaces > 0) advance(cursor, 1, true);
      return indent + marker + 1;
    }
    return indent + marker + spaces;
  }

  // Walks the prefixes of `chain` (outermost first) on `line`: whether the
  // line continues every container, with `cursor` where the walk stopped.
  bool walk(const std::vector<cmark_node*>& chain, std::size_t depth, int line,
            LineCursor& cursor) {
    cursor = LineCursor{starts_[static_cast<std::size_t>(line - 1)], 0, false};
    for (std::size_t i = 0; i < depth; ++i) {
      cmark_node* container = chain[i];
      if (cmark_node_get_type(container) == CMARK_NODE_BLOCK_QUOTE) {
        const LineCursor nonspace = first_nonspace(cursor);
        if (nonspace.column - cursor.column > 3 || at(nonspace.offset) != '>') return false;
        advance_to(cursor, nonspace.offset + 1);
        if (at(cursor.offset) == ' ' || at(cursor.offset) == '\t') advance(cursor, 1, true);
        continue;
      }
      if (cmark_node_get_type(container) != CMARK_NODE_ITEM) continue;
      if (cmark_node_get_start_line(container) == line) {
        item_widths_[container] = open_item(cursor);
        continue;
      }
      const int width = item_width(chain, i);
      const LineCursor nonspace = first_nonspace(cursor);
      if (nonspace.column - cursor.column < width) return false;
      advance(cursor, width, true);
    }
    return true;
  }

  int item_width(const std::vector<cmark_node*>& chain, std::size_t index) {
    cmark_node* item = chain[index];
    if (const auto known = item_widths_.find(item); known != item_widths_.end()) {
      return known->second;
    }
    LineCursor cursor;
    walk(chain, index + 1, cmark_node_get_start_line(item), cursor);
    return item_widths_[item];
  }

  LineContent line_content(cmark_node* leaf, int line) {
    if (leaf == last_leaf_ && line == last_line_) return last_content_;
    if (leaf != last_leaf_) {
      chain_.clear();
      for (cmark_node* up = cmark_node_parent(leaf); up != nullptr; up = cmark_node_parent(up)) {
        chain_.push_back(up);
      }
      std::reverse(chain_.begin(), chain_.end());
    }
    LineCursor cursor;
    LineContent content;
    if (walk(chain_, chain_.size(), line, cursor)) {
      // A line that continues every container has its text from its first
      // non-space byte.
      content.begin = first_nonspace(cursor).offset;
    } else if (cursor.partial_tab) {
      content.begin = cursor.offset + 1;
      content.spaces = kTabStop - cursor.column % kTabStop;
    } else {
      content.begin = cursor.offset;
    }
    last_leaf_ = leaf;
    last_line_ = line;
    last_content_ = content;
    return content;
  }

  std::string_view text_;
  const std::vector<std::size_t>& starts_;
  std::unordered_map<cmark_node*, int> item_widths_;
  // The containers of `last_leaf_`, outermost first. The inline nodes of
  // one leaf, and of one line, come one after another.
  std::vector<cmark_node*> chain_;
  cmark_node* last_leaf_ = nullptr;
  int last_line_ = 0;
  LineContent last_content_;
};

// The paragraph or heading an inline node stands in.
cmark_node* leaf_block_of(cmark_node* node) {
  for (cmark_node* up = cmark_node_parent(node); up != nullptr; up = cmark_node_parent(up)) {
    const cmark_node_type type = cmark_node_get_type(up);
    if (type == CMARK_NODE_PARAGRAPH || type == CMARK_NODE_HEADING) return up;
  }
  return nullptr;
}

}  // namespace

std::vector<TextRange> markdown_code_ranges(std::string_view text) {
  std::vector<TextRange> ranges;
  // cmark reads a NUL byte as U+FFFD, three bytes, and reports columns in
  // the text it read: a letter of one byte in its place, which like U+FFFD
  // opens and closes nothing, keeps every column on the text as stored.
  std::string without_nul;
  std::string_view parsed = text;
  if (text.find('\0') != std::string_view::npos) {
    without_nul.assign(text);
    std::replace(without_nul.begin(), without_nul.end(), '\0', 'x');
    parsed = without_nul;
  }
  std::unique_ptr<cmark_node, NodeDeleter> document(
      cmark_parse_document(parsed.data(), parsed.size(), CMARK_OPT_SOURCEPOS));
  if (!document) return ranges;
  std::unique_ptr<cmark_iter, IterDeleter> iter(cmark_iter_new(document.get()));
  const std::vector<std::size_t> starts = line_starts(text);
  ContainerPrefixes prefixes(text, starts);
  for (cmark_event_type event; (event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE;) {
    if (event != CMARK_EVENT_ENTER) continue;
    cmark_node* node = cmark_iter_get_node(iter.get());
    const cmark_node_type type = cmark_node_get_type(node);
    if (type != CMARK_NODE_CODE && type != CMARK_NODE_CODE_BLOCK) continue;
    if (type == CMARK_NODE_CODE_BLOCK) {
      const std::size_t begin = offset_of(starts, text, cmark_node_get_start_line(node),
                                          cmark_node_get_start_column(node));
      const std::size_t end = std::min(
          offset_of(starts, text, cmark_node_get_end_line(node), cmark_node_get_end_column(node)) +
              1,
          text.size());
      ranges.push_back(TextRange{begin, std::max(begin, end)});
      continue;
    }
    cmark_node* leaf = leaf_block_of(node);
    if (leaf == nullptr) continue;
    const std::size_t begin = prefixes.inline_offset(leaf, cmark_node_get_start_line(node),
                                                     cmark_node_get_start_column(node));
    if (auto span = code_span_range(text, begin)) {
      ranges.push_back(*span);
      continue;
    }
    const std::size_t end = std::min(prefixes.inline_offset(leaf, cmark_node_get_end_line(node),
                                                            cmark_node_get_end_column(node)) +
                                         1,
                                     text.size());
    ranges.push_back(TextRange{begin, std::max(begin, end)});
  }
  return ranges;
}

}  // namespace veltrax::platform
