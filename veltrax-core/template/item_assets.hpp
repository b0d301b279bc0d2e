// The image assets an item created or regenerated from a template is
// written with: the assets given with `--asset` and, for a regeneration,
// the held assets its new content still references, checked against the
// content's `./<name>` references and against what the source can store.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "veltrax-core/engine/engine.hpp"
#include "veltrax-core/engine/error.hpp"
#include "veltrax-plugin-api/asset.hpp"

namespace veltrax::core {

// One asset per name the content references, in first-reference order: the
// given one, else the retained one. Refused in this order: two given assets
// of one name (`AssetGivenTwice`), a given asset the content does not
// reference (`AssetNotReferenced`), a reference neither given nor retained
// (`MissingAsset`). `what` names the item ("task Fix it", "task work:T-1").
std::expected<std::vector<api::AssetPayload>, EngineError> check_item_asset_references(
    std::string_view what, std::string_view content, const std::vector<api::AssetPayload>& given,
    const std::vector<api::AssetPayload>& retained);

// `AssetsUnsupported`, naming the first asset, when the list is not empty
// and the source declares image assets unsupported.
std::expected<void, EngineError> check_source_stores_assets(
    SourceHandle source, std::string_view item, const std::vector<api::AssetPayload>& assets);

// The assets a regenerated task or document holds: each held asset the new
// content references and no given asset replaces is kept, its bytes read
// from the source (one it no longer has is dropped); then the references
// are checked with the given and kept ones, and the source must store them.
std::expected<std::vector<api::AssetPayload>, EngineError> settle_item_assets(
    SourceHandle source, api::RenderedItemKind kind, const api::NativeId& native,
    std::string_view label, std::string_view content, const std::vector<api::AssetPayload>& given,
    const std::vector<api::Asset>& held);

}  // namespace veltrax::core
