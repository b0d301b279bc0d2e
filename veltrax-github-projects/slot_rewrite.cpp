/*
 * Puts a new metadata map into an item's body, sends the body to GitHub if it changed, and brings
 * the record in line with it. The record is assigned last, so a failure at an earlier step leaves
 * it as it was.
 */
#include "veltrax-github-projects/slot_rewrite.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "veltrax-github-projects/field_writes.hpp"
#include "veltrax-github-projects/slot.hpp"

namespace veltrax::github {

std::expected<void, api::SourceError> rewrite_metadata_slot(GitHubProjectsSource& source,
                                                            Resolved& record,
                                                            const api::Metadata& metadata) {
  // An item without a body is treated as having an empty one.
  const std::string current = record.raw_body.value_or(std::string());
  auto body = write_metadata_slot(current, metadata);
  if (!body) return std::unexpected(std::move(body.error()));
  if (*body != current) {
    auto written =
        write_content(source, record.id, record.content_kind, nlohmann::json{{"body", *body}});
    if (!written) return std::unexpected(std::move(written.error()));
  }
  // Read back even when nothing was sent, so that the record's content and
  // slot are the ones the body gives.
  auto parsed = parse_metadata_slot(*body);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // An empty body without a slot parses to an empty string, which the record keeps as none.
  if (parsed->content && parsed->content->empty()) parsed->content.reset();
  record.body = std::move(parsed->content);
  // Safe to move now, because parsed holds its own strings.
  record.raw_body = std::move(*body);
  record.slot = std::move(parsed->metadata);
  return {};
}

}  // namespace veltrax::github
