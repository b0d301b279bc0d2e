// The layout of an item file: an opening "---" line, YAML front matter, a
// closing "---" line, then the body part, which holds the content and, after
// it, the blocks this source keeps (stored template answers, a task's
// comments).
//
// A file with LF line breaks opens with "---\n" and closes at the first
// "\n---\n"; one with CRLF line breaks opens with "---\r\n" and closes at the
// first "\r\n---\r\n". The closing line needs its line break, and the front
// matter holds at least one line: "---\n---\n" has none. Rendered files
// always use LF.
//
// `trim_body` and `render_body` are exact inverses for every content that
// does not end in a lone "\r"; writers refuse such a content. Everything
// here is a plain function of its arguments.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "veltrax-plugin-api/error.hpp"

namespace veltrax::local_md {

// Where the parts of a text with front matter lie, as byte offsets.
struct FrontMatterSpan {
  // 4 for "---\n", 5 for "---\r\n".
  std::size_t opening = 0;
  // The front matter without the line break of its last line:
  // [opening, opening + length).
  std::size_t length = 0;
  // The line break ending its last line: 1 (LF) or 2 (CRLF).
  std::size_t line_break = 0;
  // The first byte after the closing line.
  std::size_t body = 0;

  friend bool operator==(const FrontMatterSpan&, const FrontMatterSpan&) = default;
};

// None when `text` does not have the layout.
std::optional<FrontMatterSpan> find_front_matter(std::string_view text);

// The two parts of an item file, viewing the text they were cut from.
struct ItemFileParts {
  // With the line break that ends its last line, as the YAML reader takes it.
  std::string_view front_matter;
  std::string_view body;
};

// The parts, or `malformed` "{path}: expected YAML front matter delimited by ---".
std::expected<ItemFileParts, api::SourceError> split_item_file(const std::filesystem::path& path,
                                                               std::string_view text);

// The front matter with its last line break; none without the layout.
std::optional<std::string_view> front_matter_text(std::string_view text);

// The content cut out of the part of a body before any block: one leading
// line break and one trailing line break go, and a second trailing one when a
// block follows. None when nothing remains.
std::optional<std::string> trim_body(std::string_view part, bool block_follows);

// The body-part text of a content (absent reads as empty): an extra "\n"
// before a content that begins with a line break, the content, "\n", and a
// second "\n" when a block follows.
std::string render_body(const std::optional<std::string>& content, bool block_follows);

}  // namespace veltrax::local_md
