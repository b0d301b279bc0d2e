#include "platform/markdown.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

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
  for (cmark_event_type event; (event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE;) {
    if (event != CMARK_EVENT_ENTER) continue;
    cmark_node* node = cmark_iter_get_node(iter.get());
    const cmark_node_type type = cmark_node_get_type(node);
    if (type != CMARK_NODE_CODE && type != CMARK_NODE_CODE_BLOCK) continue;
    const std::size_t begin =
        offset_of(starts, text, cmark_node_get_start_line(node), cmark_node_get_start_column(node));
    const std::size_t end = std::min(
        offset_of(starts, text, cmark_node_get_end_line(node), cmark_node_get_end_column(node)) + 1,
        text.size());
    if (type == CMARK_NODE_CODE) {
      if (auto span = code_span_range(text, begin)) {
        ranges.push_back(*span);
        continue;
      }
    }
    ranges.push_back(TextRange{begin, std::max(begin, end)});
  }
  return ranges;
}

}  // namespace veltrax::platform
