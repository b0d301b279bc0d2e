// The metadata slot at the end of an issue body: a trailing HTML comment
// holding the item's metadata as canonical JSON,
//
//   <content>\n\n<!-- veltrax.metadata\n{"a.b":1}\n-->
//
// and the five pure operations on it. Only the last opening marker counts,
// and only white space may follow its closing.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "veltrax-plugin-api/error.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::github {

inline constexpr std::string_view kMetadataSlotOpening = "<!-- veltrax.metadata\n";
inline constexpr std::string_view kMetadataSlotClosing = "\n-->";

// Byte offsets of a slot in a body.
struct MetadataSlotSpan {
  std::size_t start = 0;       // the opening marker
  std::size_t json_start = 0;  // right after the marker
  std::size_t json_end = 0;    // the closing's line feed
  std::size_t end = 0;         // right after the closing

  friend bool operator==(const MetadataSlotSpan&, const MetadataSlotSpan&) = default;
};

// The slot, none, or `malformed` "unterminated veltrax metadata slot in
// GitHub issue body" when the last marker has no closing after it.
std::expected<std::optional<MetadataSlotSpan>, api::SourceError> find_metadata_slot(
    std::string_view body);

struct SlotContent {
  std::optional<std::string> content;  // none when nothing is left
  api::Metadata metadata;              // empty without a slot
};

// Content before the slot (less one blank line) and the slot's map.
std::expected<SlotContent, api::SourceError> parse_metadata_slot(
    const std::optional<std::string>& body);

// `body` with its metadata replaced, added or (for an empty map) removed.
std::expected<std::string, api::SourceError> write_metadata_slot(std::string_view body,
                                                                 const api::Metadata& metadata);

// `content` in front of the slot `body` already carries.
std::expected<std::string, api::SourceError> replace_body_content(std::string_view body,
                                                                  std::string_view content);

// The body of a new issue; none for no content and no metadata.
std::expected<std::optional<std::string>, api::SourceError> compose_issue_body(
    const std::optional<std::string>& content, const api::Metadata& metadata);

}  // namespace veltrax::github
