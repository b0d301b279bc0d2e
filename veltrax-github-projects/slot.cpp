/*
 * Finds, reads and rewrites the metadata comment at the end of an issue body, working on strings
 * alone. find_metadata_slot gives byte offsets, and reading, writing and replacing content all
 * build on it, so they agree on what counts as a slot and pass on its error for an unterminated
 * one. compose_issue_body starts a new body and has nothing to search.
 */
#include "veltrax-github-projects/slot.hpp"

#include <nlohmann/json.hpp>

#include "platform/unicode.hpp"
#include "veltrax-github-projects/json_forms.hpp"

namespace veltrax::github {

namespace {

// Where a slot's cut begins: at the marker, or at the blank line before it.
std::size_t slot_cut_start(std::string_view body, std::size_t start) {
  // The length test keeps the unsigned subtraction from wrapping. With "Hi" and a blank line
  // before the marker, start is 4 and the cut falls at 2.
  if (start >= 2 && body.substr(start - 2, 2) == "\n\n") return start - 2;
  return start;
}

}  // namespace

std::expected<std::optional<MetadataSlotSpan>, api::SourceError> find_metadata_slot(
    std::string_view body) {
  const std::size_t start = body.rfind(kMetadataSlotOpening);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t json_start = start + kMetadataSlotOpening.size();
  const std::size_t json_end = body.find(kMetadataSlotClosing, json_start);
  if (json_end == std::string_view::npos) {
    return std::unexpected(
        api::SourceError::malformed("unterminated veltrax metadata slot in GitHub issue body"));
  }
  const std::size_t end = json_end + kMetadataSlotClosing.size();
  // Text after the closing makes the marker ordinary content.
  if (!platform::is_blank(body.substr(end))) return std::nullopt;
  // For "Hi", a blank line and a slot holding {}, the offsets are 4, 26, 28 and 32: the opening
  // takes 22 bytes and the closing 4.
  return MetadataSlotSpan{start, json_start, json_end, end};
}

std::expected<SlotContent, api::SourceError> parse_metadata_slot(
    const std::optional<std::string>& body) {
  if (!body) return SlotContent{};
  auto span = find_metadata_slot(*body);
  if (!span) return std::unexpected(std::move(span.error()));
  // Without a slot the body is returned whole, so an empty body gives an empty string here, not
  // none.
  if (!*span) return SlotContent{*body, {}};
  const std::string_view text(*body);
  auto metadata =
      read_metadata_map(text.substr((*span)->json_start, (*span)->json_end - (*span)->json_start));
  if (!metadata) {
    return std::unexpected(api::SourceError::malformed(
        "invalid canonical JSON in GitHub issue veltrax metadata slot: " + metadata.error()));
  }
  SlotContent read;
  const std::size_t cut = slot_cut_start(text, (*span)->start);
  // A body that is nothing but the slot has its cut at 0 and leaves content as none.
  if (cut > 0) read.content = std::string(text.substr(0, cut));
  read.metadata = std::move(*metadata);
  return read;
}

std::expected<std::string, api::SourceError> write_metadata_slot(std::string_view body,
                                                                 const api::Metadata& metadata) {
  auto span = find_metadata_slot(body);
  if (!span) return std::unexpected(std::move(span.error()));
  if (metadata.empty()) {
    if (!*span) return std::string(body);
    const std::size_t cut = slot_cut_start(body, (*span)->start);
    // The blank line before the slot goes with it, while white space after the closing stays.
    return std::string(body.substr(0, cut)).append(body.substr((*span)->end));
  }
  const std::string json = render_canonical_metadata(metadata);
  if (*span) {
    // Only the JSON between the markers changes; the bytes around it are copied as they are.
    return std::string(body.substr(0, (*span)->json_start))
        .append(json)
        .append(body.substr((*span)->json_end));
  }
  std::string written(body);
  if (!written.empty()) written += "\n\n";
  return written.append(kMetadataSlotOpening).append(json).append(kMetadataSlotClosing);
}

std::expected<std::string, api::SourceError> replace_body_content(std::string_view body,
                                                                  std::string_view content) {
  auto span = find_metadata_slot(body);
  if (!span) return std::unexpected(std::move(span.error()));
  std::string written(content);
  if (!*span) return written;
  if (!written.empty()) written += "\n\n";
  // Copies from the marker to the end of the body; the old separator lies before it, so a new one
  // was added above.
  return written.append(body.substr((*span)->start));
}

std::expected<std::optional<std::string>, api::SourceError> compose_issue_body(
    const std::optional<std::string>& content, const api::Metadata& metadata) {
  const bool has_content = content && !content->empty();
  if (metadata.empty()) {
    if (!has_content) return std::nullopt;
    return *content;
  }
  std::string body = has_content ? *content + "\n\n" : std::string();
  body.append(kMetadataSlotOpening)
      .append(render_canonical_metadata(metadata))
      .append(kMetadataSlotClosing);
  return body;
}

}  // namespace veltrax::github
