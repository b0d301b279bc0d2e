/*
 * Rewrites the bodies of board items and reads back the assets recorded in them. Both writers
 * follow one path: resolve_item finds the record, replace_body_content sets the new content,
 * read_back_body checks that the result parses to what was meant, and land_body sends it and
 * updates the run's views. rewrite_in_place also changes the metadata slot, while set_task_content
 * must leave it as it was. For the writers, an item that is missing or of another kind is an empty
 * or false result, not an error. The asset reader checks fetched bytes against the digest in the
 * slot.
 */
#include "veltrax-github-projects/content.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/json_write.hpp"
#include "platform/quoted.hpp"
#include "veltrax-github-projects/field_writes.hpp"
#include "veltrax-github-projects/reads.hpp"
#include "veltrax-github-projects/slot.hpp"
#include "veltrax-github-projects/source.hpp"
#include "veltrax-github-projects/views.hpp"

namespace veltrax::github {

namespace {

using api::SourceError;

// Walks both maps in step, so equal metadata must iterate in the same order. Equal sizes let the
// one end test serve both iterators.
bool content_metadata_equal(const api::Metadata& a, const api::Metadata& b) {
  if (a.size() != b.size()) return false;
  for (auto left = a.begin(), right = b.begin(); left != a.end(); ++left, ++right) {
    if (left->first != right->first || !platform::json_equal(left->second, right->second)) {
      return false;
    }
  }
  return true;
}

// A new body and what it reads back as.
struct ReadBackBody {
  std::string body;
  SlotContent read;
};

// `body` read back must give exactly the content and metadata meant.
api::SourceResult<ReadBackBody> read_back_body(GitHubProjectsSource& source, std::string body,
                                               const std::string& content,
                                               const api::Metadata& metadata, bool from_template) {
  auto read = parse_metadata_slot(body);
  if (!read) return std::unexpected(std::move(read.error()));
  // Absent content counts as empty here. If the content itself ends in something that parses as a
  // slot, the parser takes that part away, the two texts differ, and the write is refused before
  // the body is sent.
  if (read->content.value_or(std::string()) != content ||
      !content_metadata_equal(read->metadata, metadata)) {
    return std::unexpected(content_slot_refusal(source.name, from_template));
  }
  return ReadBackBody{std::move(body), std::move(*read)};
}

// Sends the body when it changed, then brings the record and this run's
// views up to date. Once GitHub took the body, a view left inconsistent
// does not fail the write.
api::SourceResult<void> land_body(GitHubProjectsSource& source, Resolved record,
                                  ReadBackBody written) {
  // A missing body and an empty one count as the same, so writing nothing over nothing sends no
  // request.
  const bool changed = written.body != record.raw_body.value_or(std::string());
  if (changed) {
    auto sent = write_content(source, record.id, record.content_kind,
                              nlohmann::json{{"body", written.body}});
    if (!sent) return std::unexpected(std::move(sent.error()));
  }
  // Empty content is kept in the record as absent, so a cleared item has no body rather than an
  // empty one.
  if (written.read.content && written.read.content->empty()) written.read.content.reset();
  record.body = std::move(written.read.content);
  // The body is moved only now, after the comparison and the request have used it.
  record.raw_body = std::move(written.body);
  record.slot = std::move(written.read.metadata);
  auto recorded = record_written_item(source.views, std::move(record), false);
  // When nothing was sent, the error hides no completed write and can be passed on.
  if (!recorded && !changed) return std::unexpected(std::move(recorded.error()));
  return {};
}

// Every kind other than task is tested as a document.
bool is_asset_kind(const Resolved& record, AssetItemKind kind) {
  return kind == AssetItemKind::task ? record.kind.is_task() : record.kind == BoardKind::document();
}

}  // namespace

// from_template changes only the last word, so the message points to the text that has to be
// edited.
api::SourceError content_slot_refusal(std::string_view source_name, bool from_template) {
  return SourceError::refused(fmt::format(
      "this content ends in what source {} reads as its own metadata slot ({}), so part of it "
      "would read back as metadata rather than as content; next: remove that trailing block from "
      "the {}",
      source_name, platform::quoted_form(kMetadataSlotOpening),
      from_template ? "template" : "content"));
}

api::SourceResult<bool> set_task_content(GitHubProjectsSource& source, std::string_view id,
                                         const std::string& content) {
  auto found = resolve_item(source, id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found || !(*found)->kind.is_task()) return false;
  Resolved& record = **found;
  auto body = replace_body_content(record.raw_body.value_or(std::string()), content);
  if (!body) return std::unexpected(std::move(body.error()));
  // The slot as stored before the edit is what the new body must still yield, so a content change
  // that disturbs the metadata is refused. This has to be read before land_body takes the record.
  auto stored = parse_metadata_slot(record.raw_body);
  if (!stored) return std::unexpected(std::move(stored.error()));
  auto written = read_back_body(source, std::move(*body), content, stored->metadata, false);
  if (!written) return std::unexpected(std::move(written.error()));
  auto landed = land_body(source, std::move(record), std::move(*written));
  if (!landed) return std::unexpected(std::move(landed.error()));
  return true;
}

api::SourceResult<std::optional<api::AssetsWritten>> rewrite_in_place(
    GitHubProjectsSource& source, std::string_view id, const std::string& content,
    const nlohmann::json& provenance, const api::AssetWrite* assets, const BoardKind& kind) {
  auto found = resolve_item(source, id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found || !((*found)->kind == kind)) return std::nullopt;
  Resolved& record = **found;
  // Works on a copy, so the record keeps its old slot until land_body replaces it. An earlier
  // provenance entry is overwritten and other keys stay.
  api::Metadata metadata = record.slot;
  metadata.insert_or_assign("veltrax.template", provenance);
  std::string stored_content = content;
  // The images uploaded on the way: they stay, whatever fails after.
  std::vector<std::string> sent;
  if (assets != nullptr) {
    // A draft has no issue repository, so its upload is refused here,
    // before any body is written.
    auto uploads = upload_issue_asset(source, record.own_repository, *assets);
    if (!uploads) return std::unexpected(std::move(uploads.error()));
    // The text stored can differ from the text passed in once the uploads are recorded. The
    // read-back check and the returned result therefore both use stored_content.
    stored_content = api::write_asset_record(content, metadata, *uploads);
    sent = api::assets_to_upload(*assets);
  }
  // Every failure after the upload goes through here, so the caller learns which images were left
  // behind. Without assets the list is empty.
  const auto failed = [&](api::SourceError error) {
    return std::unexpected(api::with_uploads_left(std::move(error), sent));
  };
  auto with_content = replace_body_content(record.raw_body.value_or(std::string()), stored_content);
  if (!with_content) return failed(std::move(with_content.error()));
  // The slot is written onto the body that already has the new content, so both changes go out in
  // one request.
  auto body = write_metadata_slot(*with_content, metadata);
  if (!body) return failed(std::move(body.error()));
  auto written = read_back_body(source, std::move(*body), stored_content, metadata, true);
  if (!written) return failed(std::move(written.error()));
  auto landed = land_body(source, std::move(record), std::move(*written));
  if (!landed) return failed(std::move(landed.error()));
  return api::AssetsWritten{api::NativeId(id), std::move(stored_content), std::move(sent)};
}

api::SourceResult<std::vector<api::Asset>> list_recorded_assets(GitHubProjectsSource& source,
                                                                std::string_view id,
                                                                AssetItemKind kind) {
  auto record = resolve_item(source, id);
  if (!record) return std::unexpected(std::move(record.error()));
  // A missing item is passed on as a null pointer, which leaves the answer for that case to
  // list_attachments.
  return list_attachments(*record ? &**record : nullptr, kind);
}

api::SourceResult<std::optional<api::AssetPayload>> read_recorded_asset(
    GitHubProjectsSource& source, std::string_view id, const api::AssetName& name,
    AssetItemKind kind) {
  auto record = resolve_item(source, id);
  if (!record) return std::unexpected(std::move(record.error()));
  // Points into the local result above and is valid only until this function returns.
  const Resolved* held = *record ? &**record : nullptr;
  auto bytes = read_attachment(source, held, kind, name);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes || held == nullptr || !is_asset_kind(*held, kind)) return std::nullopt;
  // The record read well enough for the fetch above.
  auto uploads = api::asset_uploads_from_metadata(held->slot);
  if (!uploads || !*uploads) return std::nullopt;
  const auto entry = (*uploads)->find(name);
  if (entry == (*uploads)->end()) return std::nullopt;
  // Bytes that no longer match the record are an error, not an absent asset. The comparison is
  // exact text, so the recorded digest must be in the letter case sha256_hex produces.
  if (platform::sha256_hex(**bytes) != entry->second.sha256) {
    return std::unexpected(
        SourceError::malformed(fmt::format("GitHub asset {} does not match its recorded sha256 {}",
                                           name.text(), entry->second.sha256)));
  }
  return api::AssetPayload{name, entry->second.sha256, api::asset_content_type(name),
                           std::move(**bytes)};
}

}  // namespace veltrax::github
