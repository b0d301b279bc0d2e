// The metadata slot: Linear has no field for an item's metadata, so the map
// rides at the end of the description (or the project's or
// document's content) as one HTML comment holding its canonical JSON:
//
//   <content>\n\n<!-- veltrax.metadata `{"key":"value"}` -->
//
// "<", ">" and the backtick are written as JSON escapes, so the JSON can
// never close the comment or the inline form. A block form (the marker, a
// line feed, the JSON, a line feed and "-->") is read too. Only the last
// marker counts, and only when nothing but white space follows its slot;
// anything else is content.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "veltrax-linear/team.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::linear {

inline constexpr std::string_view kSlotMarkerPrefix = "<!-- veltrax.metadata";

// Byte offsets of a found slot into its text.
struct SlotSpan {
  std::size_t start = 0;       // where the marker prefix begins
  std::size_t json_begin = 0;  // where the JSON begins
  std::size_t json_end = 0;    // where the JSON ends

  friend bool operator==(const SlotSpan&, const SlotSpan&) = default;
};

// The trailing slot, none, or malformed "unterminated veltrax metadata slot
// in Linear description".
SourceResult<std::optional<SlotSpan>> find_linear_metadata_slot(std::string_view text);

struct SplitDescription {
  std::optional<std::string> content;
  api::Metadata metadata;
};

// The content before the slot (one separating line feed or blank line
// dropped; none when nothing is left) and the slot's map (empty without one).
SourceResult<SplitDescription> split_metadata_slot(const std::optional<std::string>& description);

// The slot of `metadata`, inline form.
std::string render_linear_metadata_slot(const api::Metadata& metadata);

// The description to store: the content alone when the map is empty (none
// when that is empty too), else the content, a blank line and the slot.
std::optional<std::string> compose_linear_description(const std::optional<std::string>& content,
                                                      const api::Metadata& metadata);

// The stored description with its slot replaced by one for `metadata`,
// everything before the slot kept byte for byte.
SourceResult<std::optional<std::string>> recompose_linear_description(
    const std::optional<std::string>& description, const api::Metadata& metadata);

}  // namespace veltrax::linear
