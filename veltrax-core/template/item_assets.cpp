/*
 * Works out which image assets go with an item's new content and fetches the bytes of those the
 * source already holds. settle_item_assets filters the held assets, has the references checked,
 * fills in the bytes and finally asks check_source_stores_assets whether the source can take the
 * result.
 */
#include "veltrax-core/template/item_assets.hpp"

#include <algorithm>
#include <string>

#include "veltrax-core/engine/copy/assets.hpp"

namespace veltrax::core {

std::expected<void, EngineError> check_source_stores_assets(
    SourceHandle source, std::string_view item, const std::vector<api::AssetPayload>& assets) {
  if (assets.empty()) return {};
  // front() needs the empty list to have been dealt with above.
  return check_destination_stores_assets(source.get(), item, assets.front().name);
}

std::expected<std::vector<api::AssetPayload>, EngineError> settle_item_assets(
    SourceHandle source, api::RenderedItemKind kind, const api::NativeId& native,
    std::string_view label, std::string_view content, const std::vector<api::AssetPayload>& given,
    const std::vector<api::Asset>& held) {
  api::TaskSource& s = *source.get().source;
  const std::vector<api::AssetName> referenced = api::find_asset_references(content);
  std::vector<api::Asset> kept;
  std::vector<api::AssetPayload> kept_bytes;
  for (const api::Asset& asset : held) {
    const bool still_referenced =
        std::find(referenced.begin(), referenced.end(), asset.name) != referenced.end();
    const bool replaced = std::any_of(given.begin(), given.end(), [&](const api::AssetPayload& g) {
      return g.name == asset.name;
    });
    // Skipping before the read means bytes are fetched only for assets that will be kept. A given
    // asset wins over a held one of the same name.
    if (!still_referenced || replaced) continue;
    auto bytes = kind == api::RenderedItemKind::task ? s.task_asset(native, asset.name)
                                                     : s.document_asset(native, asset.name);
    if (!bytes)
      return std::unexpected(engine_error::SourceFailed{source.get().name, bytes.error()});
    // A failed read stops everything, but an asset the source reports as absent is passed over and
    // does not count as kept in the reference check.
    if (!*bytes) continue;
    kept.push_back(asset);
    kept_bytes.push_back(std::move(**bytes));
  }
  auto assets = check_asset_references(label, content, given, kept);
  if (!assets) return std::unexpected(std::move(assets).error());
  // A kept asset is written with the bytes just read.
  for (api::AssetPayload& asset : *assets) {
    const auto read =
        std::find_if(kept_bytes.begin(), kept_bytes.end(),
                     [&](const api::AssetPayload& k) { return k.name == asset.name; });
    // Only entries without bytes are filled, so a given asset keeps its own.
    if (!asset.bytes && read != kept_bytes.end()) asset = *read;
  }
  // Runs on the settled list, so a source without asset support is refused only when there is an
  // asset to write.
  if (auto stores = check_source_stores_assets(source, label, *assets); !stores) {
    return std::unexpected(std::move(stores).error());
  }
  return assets;
}

}  // namespace veltrax::core
