#include "veltrax-core/template/item_assets.hpp"

#include <algorithm>
#include <string>

namespace veltrax::core {
namespace {

namespace ee = engine_error;

const api::AssetPayload* asset_named(const std::vector<api::AssetPayload>& assets,
                                     const api::AssetName& name) {
  const auto at = std::find_if(assets.begin(), assets.end(),
                               [&](const api::AssetPayload& asset) { return asset.name == name; });
  return at == assets.end() ? nullptr : &*at;
}

}  // namespace

std::expected<std::vector<api::AssetPayload>, EngineError> check_item_asset_references(
    std::string_view what, std::string_view content, const std::vector<api::AssetPayload>& given,
    const std::vector<api::AssetPayload>& retained) {
  for (std::size_t at = 0; at < given.size(); ++at) {
    for (std::size_t before = 0; before < at; ++before) {
      if (given[before].name == given[at].name) {
        return std::unexpected(ee::AssetGivenTwice{std::string(what), given[at].name.text()});
      }
    }
  }
  const std::vector<api::AssetName> referenced = api::find_asset_references(content);
  for (const api::AssetPayload& asset : given) {
    if (std::find(referenced.begin(), referenced.end(), asset.name) == referenced.end()) {
      return std::unexpected(ee::AssetNotReferenced{std::string(what), asset.name.text()});
    }
  }
  std::vector<api::AssetPayload> assets;
  for (const api::AssetName& name : referenced) {
    const api::AssetPayload* asset = asset_named(given, name);
    if (!asset) asset = asset_named(retained, name);
    if (!asset) return std::unexpected(ee::MissingAsset{std::string(what), name.text()});
    assets.push_back(*asset);
  }
  return assets;
}

std::expected<void, EngineError> check_source_stores_assets(
    SourceHandle source, std::string_view item, const std::vector<api::AssetPayload>& assets) {
  if (assets.empty()) return {};
  if (source.get().source->capabilities().assets != api::Support::unsupported) return {};
  return std::unexpected(ee::AssetsUnsupported{source.get().name, assets.front().name.text(),
                                               std::string(item), source_kind(source)});
}

std::expected<std::vector<api::AssetPayload>, EngineError> settle_item_assets(
    SourceHandle source, api::RenderedItemKind kind, const api::NativeId& native,
    std::string_view label, std::string_view content, const std::vector<api::AssetPayload>& given,
    const std::vector<api::Asset>& held) {
  api::TaskSource& s = *source.get().source;
  const std::vector<api::AssetName> referenced = api::find_asset_references(content);
  std::vector<api::AssetPayload> retained;
  for (const api::Asset& asset : held) {
    const bool still_referenced =
        std::find(referenced.begin(), referenced.end(), asset.name) != referenced.end();
    if (!still_referenced || asset_named(given, asset.name)) continue;
    auto bytes = kind == api::RenderedItemKind::task ? s.task_asset(native, asset.name)
                                                     : s.document_asset(native, asset.name);
    if (!bytes) return std::unexpected(ee::SourceFailed{source.get().name, bytes.error()});
    if (*bytes) retained.push_back(std::move(**bytes));
  }
  auto assets = check_item_asset_references(label, content, given, retained);
  if (!assets) return std::unexpected(std::move(assets).error());
  if (auto stores = check_source_stores_assets(source, label, *assets); !stores) {
    return std::unexpected(std::move(stores).error());
  }
  return assets;
}

}  // namespace veltrax::core
