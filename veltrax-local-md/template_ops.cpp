#include "veltrax-local-md/template_ops.hpp"

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "veltrax-local-md/assets.hpp"
#include "veltrax-local-md/file_calls.hpp"
#include "veltrax-local-md/files.hpp"
#include "veltrax-local-md/source.hpp"
#include "veltrax-local-md/write.hpp"

namespace veltrax::local_md {

namespace fs = std::filesystem;

namespace {

using api::SourceResult;

// What a record held before a write that carries assets.
struct PriorRecord {
  std::string bytes;
  std::vector<AssetBytes> assets;
};

// The record the write's target names, when this source holds it.
SourceResult<std::optional<fs::path>> target_record(const LocalMdSource& source, ItemKind kind,
                                                    const std::optional<api::NativeId>& target) {
  if (!target) return std::nullopt;
  return locate_item_file(source.root(), kind, *target);
}

SourceResult<std::optional<PriorRecord>> read_prior_record(const LocalMdSource& source,
                                                           const std::optional<fs::path>& record) {
  if (!record) return std::nullopt;
  auto bytes = read_item_text(*record);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto assets = read_record_assets(source.root(), *record);
  if (!assets) return std::unexpected(std::move(assets.error()));
  return std::optional(PriorRecord{std::move(*bytes), std::move(*assets)});
}

// Brings the written record's assets in line with `checked`; on failure puts
// the record back as `prior` says and answers the failure.
SourceResult<void> write_assets_with_rollback(const LocalMdSource& source, ItemKind kind,
                                              const api::NativeId& id, const CheckedAssets& checked,
                                              const std::optional<PriorRecord>& prior) {
  const fs::path& root = source.root();
  auto record = locate_existing_item(root, kind, id);
  if (!record) return std::unexpected(std::move(record.error()));
  auto written = write_record_assets(root, *record, checked);
  if (written) return {};
  // Failures of the putting back are ignored: the asset failure is the answer.
  if (!prior) {
    detail::file_calls().unlink(record->c_str());
    (void)write_record_assets(root, *record, {});
  } else {
    // The bytes this write read as the record's own: no identity to match.
    (void)replace_or_create_file(*record, prior->bytes);
    (void)write_record_assets(root, *record, prior->assets);
  }
  return written;
}

template <class Write>
SourceResult<api::AssetsWritten> write_with_assets(
    const LocalMdSource& source, ItemKind kind, const Write& write, const api::AssetWrite& assets,
    const std::function<SourceResult<api::NativeId>()>& write_item) {
  auto existing = target_record(source, kind, write.target);
  if (!existing) return std::unexpected(std::move(existing.error()));
  auto checked = check_write_assets_local_md(source.root(), *existing, assets.assets);
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto prior = read_prior_record(source, *existing);
  if (!prior) return std::unexpected(std::move(prior.error()));
  auto id = write_item();
  if (!id) return std::unexpected(std::move(id.error()));
  if (auto written = write_assets_with_rollback(source, kind, *id, *checked, *prior); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return api::AssetsWritten{std::move(*id), write.item.content};
}

}  // namespace

SourceResult<api::AssetsWritten> write_task_with_assets_local_md(
    const LocalMdSource& source, const api::TaskWrite& write, const api::AssetWrite& assets,
    const std::optional<api::TemplateAnswers>& answers) {
  return write_with_assets(source, ItemKind::task, write, assets,
                           [&] { return write_task_file(source, write, answers); });
}

SourceResult<api::AssetsWritten> write_document_with_assets_local_md(
    const LocalMdSource& source, const api::DocumentWrite& write, const api::AssetWrite& assets,
    const std::optional<api::TemplateAnswers>& answers) {
  return write_with_assets(source, ItemKind::document, write, assets, [&] {
    return write_item_file(source, write.target, answers, item_view(write));
  });
}

}  // namespace veltrax::local_md
