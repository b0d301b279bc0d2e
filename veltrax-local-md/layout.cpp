/*
 * Cuts an item file's text into front matter and body, and turns a body part into content and
 * back. One search finds the byte offsets and both front matter readers slice by them, so they
 * agree on where it ends. The cuts are views into the caller's text, which must outlive them.
 */
#include "veltrax-local-md/layout.hpp"

#include <fmt/format.h>

namespace veltrax::local_md {

namespace {

// Removes one "\r\n", else one "\n", from the end.
void drop_trailing_line_break(std::string_view& text) {
  if (text.ends_with("\r\n")) {
    text.remove_suffix(2);
  } else if (text.ends_with('\n')) {
    text.remove_suffix(1);
  }
}

}  // namespace

std::optional<FrontMatterSpan> find_front_matter(std::string_view text) {
  std::size_t opening = 0;
  std::string_view closing;
  if (text.starts_with("---\n")) {
    opening = 4;
    closing = "\n---\n";
  } else if (text.starts_with("---\r\n")) {
    opening = 5;
    closing = "\r\n---\r\n";
  } else {
    return std::nullopt;
  }
  // The search starts after the opening line, so `at` is also the front matter's length. For
  // "---\na: 1\n---\nhi" both are 4, which puts the body at 4 + 4 + 5 = 13.
  const std::size_t at = text.substr(opening).find(closing);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t line_break = opening == 4 ? 1 : 2;
  return FrontMatterSpan{opening, at, line_break, opening + at + closing.size()};
}

std::expected<ItemFileParts, api::SourceError> split_item_file(const std::filesystem::path& path,
                                                               std::string_view text) {
  const auto span = find_front_matter(text);
  if (!span) {
    return std::unexpected(api::SourceError::malformed(
        fmt::format("{}: expected YAML front matter delimited by ---", path.string())));
  }
  return ItemFileParts{text.substr(span->opening, span->length + span->line_break),
                       text.substr(span->body)};
}

std::optional<std::string_view> front_matter_text(std::string_view text) {
  const auto span = find_front_matter(text);
  if (!span) return std::nullopt;
  return text.substr(span->opening, span->length + span->line_break);
}

std::optional<std::string> trim_body(std::string_view part, bool block_follows) {
  if (part.starts_with("\r\n")) {
    part.remove_prefix(2);
  } else if (part.starts_with('\n')) {
    part.remove_prefix(1);
  }
  drop_trailing_line_break(part);
  // Breaks of the content's own stay: "x\n" before a block is written "x\n\n\n", and only two go.
  if (block_follows) drop_trailing_line_break(part);
  if (part.empty()) return std::nullopt;
  return std::string(part);
}

std::string render_body(const std::optional<std::string>& content, bool block_follows) {
  const std::string_view text = content ? std::string_view(*content) : std::string_view();
  std::string out;
  out.reserve(text.size() + 3);
  // trim_body drops one leading break, so a content beginning with one gets a spare: "\nx" is
  // written "\n\nx\n" and comes back whole.
  if (text.starts_with('\n') || text.starts_with("\r\n")) out += '\n';
  out += text;
  out += '\n';
  if (block_follows) out += '\n';
  return out;
}

}  // namespace veltrax::local_md
