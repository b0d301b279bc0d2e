// Editing an item file in place: one top-level front-matter entry, or one
// entry of the front matter's `metadata:` block, replaced, added or removed,
// and every other byte left as the user wrote it (key order, quoting, YAML
// comments, blank lines, line breaks, the body).
//
// The editors work line by line on the whole file text. An entry occupies a
// span of lines: its key line and the lines its value runs on (indented
// lines, block sequence items "- ...", and after a block scalar whose header
// keeps its trailing blank lines ("|+", ">+"), those blank lines too). A
// line an edit adds ends with the file's own line break: "\r\n" when the
// file begins "---\r\n", "\n" otherwise.
//
// The editors take no lock and write nothing, except
// `rewrite_front_matter_field`, which replaces the file; a caller that read
// the file to decide on the change holds the file's lock (files.hpp) across
// it.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "veltrax-local-md/files.hpp"

namespace veltrax::local_md {

// The next step most refusals of the metadata block editor carry.
inline constexpr std::string_view kBlockEditNextStep =
    "write the file's `metadata:` as a block mapping indented with spaces, one `key: value` entry "
    "to a line, and set the key again";

// The key of one mapping line, and the offset just after its colon.
struct BlockKey {
  std::string key;
  std::size_t after_colon = 0;

  friend bool operator==(const BlockKey&, const BlockKey&) = default;
};

// Reads the key of a mapping line's text after its indentation: a
// single-quoted key ('' for a quote), a double-quoted key read as a JSON
// string, or a plain key ending at the first ":" followed by a space, a tab
// or the end (trailing white space removed). None when the text is no such
// line: an empty text, a sequence item, a plain key opening with a YAML
// indicator, an unclosed quote.
std::optional<BlockKey> parse_block_key(std::string_view text);

// Sets the top-level entry `field` to `value` (the text after "field: "), or
// removes it when `value` is none. Only a line beginning exactly "field:" is
// the entry. A missing entry is appended as the front matter's last line.
// None when the text has no front matter.
std::optional<std::string> edit_front_matter_field(std::string_view text, std::string_view field,
                                                   const std::optional<std::string>& value);

// Reads the file at `path` (without the tree lock), edits it with
// `edit_front_matter_field`, checks that its front matter still reads, and
// replaces it keeping its permission bits, even when nothing changed. The
// replacement refuses when the file changed since this read. Refuses
// (`malformed`) a file that cannot be read, a text without front matter and
// an edit that leaves front matter this source cannot read.
FileResult<void> rewrite_front_matter_field(const std::filesystem::path& path,
                                            std::string_view field,
                                            const std::optional<std::string>& value);

// Why the metadata block editor will not make a change, and what to do.
struct BlockEditRefusal {
  std::string message;
  std::string next;

  friend bool operator==(const BlockEditRefusal&, const BlockEditRefusal&) = default;
};

// Sets the metadata entry `key` to `value`, or removes it when `value` is
// none. A missing `metadata:` block is appended (entries indented 2); a new
// entry goes after the last one, indented as the first. Refuses, at the first
// line that gives cause: a value on the `metadata:` line itself, a tab
// before an entry, an entry indented unlike the first, an entry whose key
// cannot be read, the key held more than once. The text must have front
// matter.
std::expected<std::string, BlockEditRefusal> edit_metadata_block(
    std::string_view text, std::string_view key, const std::optional<nlohmann::json>& value);

// Compact JSON, object members in byte order of their names.
std::string metadata_value_text(const nlohmann::json& value);

// `indentation` spaces, the key as a JSON string, ": ", the value's JSON
// text; no line break.
std::string render_metadata_entry(const nlohmann::json& value, std::string_view key,
                                  std::size_t indentation);

}  // namespace veltrax::local_md
