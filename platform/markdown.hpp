// Where a Markdown text holds code, through libcmark (CommonMark, no
// extensions).
//
// Only the image-reference scan uses this: it reads the raw text itself and
// needs to know which bytes lie inside an inline code span or a code block,
// where nothing is an image.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace veltrax::platform {

// Byte offsets into the text, `end` one past the last byte.
struct TextRange {
  std::size_t begin = 0;
  std::size_t end = 0;

  bool contains(std::size_t offset) const { return begin <= offset && offset < end; }
  bool operator==(const TextRange&) const = default;
};

// The ranges of every inline code span (backtick runs included) and every
// fenced or indented code block, in document order.
std::vector<TextRange> markdown_code_ranges(std::string_view text);

}  // namespace veltrax::platform
