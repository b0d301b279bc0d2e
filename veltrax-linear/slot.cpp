/*
 * Keeps an item's metadata as one trailing comment in its description text and gets it back.
 * Reading and rewriting start from the same search, which answers byte offsets, no slot, or an
 * error for a slot that is opened and not closed. Splitting parses the JSON between the offsets,
 * while recomposing replaces or drops the slot without parsing it, so a slot with broken JSON can
 * be overwritten but not read. Writing uses the inline form only.
 */
#include "veltrax-linear/slot.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/json_text.hpp"
#include "platform/json_write.hpp"
#include "platform/unicode.hpp"
#include "veltrax-plugin-api/json_read.hpp"

namespace veltrax::linear {

namespace {

using api::SourceError;

// Both openings have to begin with `kSlotMarkerPrefix`, since the search finds the prefix first
// and tells the forms apart by what follows it.
constexpr std::string_view kSlotInlineOpening = "<!-- veltrax.metadata `";
constexpr std::string_view kSlotInlineClosing = "` -->";
constexpr std::string_view kSlotBlockOpening = "<!-- veltrax.metadata\n";
constexpr std::string_view kSlotBlockClosing = "\n-->";
constexpr std::string_view kSlotBlockClosingEscaped = "\n\\-->";

SourceError unterminated_slot() {
  return SourceError::malformed("unterminated veltrax metadata slot in Linear description");
}

// The text before the marker with one separator (a blank line, else one
// line feed) dropped.
std::string_view slot_content_before(std::string_view text, std::size_t start) {
  // The blank line is tried first, else only half of it would go. Just one separator is dropped:
  // "a" and three line feeds give "a" and one, so content that ended in a line feed before
  // composing gets it back.
  std::string_view before = text.substr(0, start);
  if (before.ends_with("\n\n")) {
    before.remove_suffix(2);
  } else if (before.ends_with('\n')) {
    before.remove_suffix(1);
  }
  return before;
}

}  // namespace

SourceResult<std::optional<SlotSpan>> find_linear_metadata_slot(std::string_view text) {
  // For "Fix", a blank line and an inline slot holding `{}`, `start` is 5, `json_begin` 28 (the
  // opening has 23 bytes), `json_end` 30 and `end` 35.
  const std::size_t start = text.rfind(kSlotMarkerPrefix);
  if (start == std::string_view::npos) return std::nullopt;
  const std::string_view from = text.substr(start);
  SlotSpan span{start, 0, 0};
  std::size_t end = 0;
  if (from.starts_with(kSlotInlineOpening)) {
    span.json_begin = start + kSlotInlineOpening.size();
    const std::size_t closing = text.rfind(kSlotInlineClosing);
    // The last closing may lie before the JSON, as part of earlier content or by sharing the
    // opening's backtick; accepting it would make the length `json_end - json_begin` wrap around.
    if (closing == std::string_view::npos || closing < span.json_begin) {
      return std::unexpected(unterminated_slot());
    }
    span.json_end = closing;
    end = closing + kSlotInlineClosing.size();
  } else if (from.starts_with(kSlotBlockOpening)) {
    span.json_begin = start + kSlotBlockOpening.size();
    const std::size_t plain = text.find(kSlotBlockClosing, span.json_begin);
    const std::size_t escaped = text.find(kSlotBlockClosingEscaped, span.json_begin);
    if (plain == std::string_view::npos && escaped == std::string_view::npos) {
      return std::unexpected(unterminated_slot());
    }
    // `npos` is the largest value, so the comparison also picks the right one when only one
    // closing was found; with both, the earlier ends the JSON.
    if (escaped < plain) {
      span.json_end = escaped;
      end = escaped + kSlotBlockClosingEscaped.size();
    } else {
      span.json_end = plain;
      end = plain + kSlotBlockClosing.size();
    }
  } else {
    return std::nullopt;
  }
  // A slot with text after it is no slot: the marker belongs to the content.
  if (!platform::is_blank(text.substr(end))) return std::nullopt;
  return span;
}

SourceResult<SplitDescription> split_metadata_slot(const std::optional<std::string>& description) {
  if (!description) return SplitDescription{};
  auto found = find_linear_metadata_slot(*description);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return SplitDescription{description, {}};
  const SlotSpan& span = **found;
  const std::string_view text = *description;
  auto parsed = platform::parse_json(text.substr(span.json_begin, span.json_end - span.json_begin));
  // A parsed array or number becomes an error here, so that the return below reports it like a
  // syntax error; the loop over `items()` would otherwise take array indexes as keys.
  if (parsed && !parsed->is_object()) {
    parsed = std::unexpected(
        fmt::format("invalid type: {}, expected a map", api::describe_json(*parsed)));
  }
  if (!parsed) {
    return std::unexpected(SourceError::malformed(
        fmt::format("invalid canonical JSON in Linear veltrax metadata slot: {}", parsed.error())));
  }
  SplitDescription split;
  for (auto& [key, value] : parsed->items()) split.metadata.emplace(key, std::move(value));
  const std::string_view content = slot_content_before(text, span.start);
  if (!content.empty()) split.content = std::string(content);
  return split;
}

std::string render_linear_metadata_slot(const api::Metadata& metadata) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : metadata) object[key] = value;
  std::string canonical;
  platform::write_canonical_json(object, canonical);
  std::string slot(kSlotInlineOpening);
  for (const char c : canonical) {
    switch (c) {
      case '<':
        slot += "\\u003c";
        break;
      case '>':
        slot += "\\u003e";
        break;
      case '`':
        slot += "\\u0060";
        break;
      default:
        slot.push_back(c);
    }
  }
  slot += kSlotInlineClosing;
  return slot;
}

std::optional<std::string> compose_linear_description(const std::optional<std::string>& content,
                                                      const api::Metadata& metadata) {
  const bool no_content = !content || content->empty();
  if (metadata.empty()) return no_content ? std::nullopt : content;
  std::string slot = render_linear_metadata_slot(metadata);
  if (no_content) return slot;
  return *content + "\n\n" + slot;
}

SourceResult<std::optional<std::string>> recompose_linear_description(
    const std::optional<std::string>& description, const api::Metadata& metadata) {
  const std::string_view text = description ? std::string_view(*description) : "";
  auto found = find_linear_metadata_slot(text);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return compose_linear_description(std::string(text), metadata);
  const std::size_t start = (*found)->start;
  if (!metadata.empty()) {
    // The text before the slot includes its separator, so none is added: a slot after a single
    // line feed stays after a single line feed.
    return std::string(text.substr(0, start)) + render_linear_metadata_slot(metadata);
  }
  const std::string_view kept = slot_content_before(text, start);
  if (kept.empty()) return std::nullopt;
  return std::string(kept);
}

}  // namespace veltrax::linear
