// The image assets a regenerated task or document is written with: the
// assets given with `--asset` and the held assets its new content still
// references, checked against the content's `./<name>` references and
// against what the source can store (the copy engine's asset checks).
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "veltrax-core/engine/engine.hpp"
#include "veltrax-core/engine/error.hpp"
#include "veltrax-plugin-api/asset.hpp"

namespace veltrax::core {

// `AssetsUnsupported`, naming the first asset, when the list is not empty
// and the source declares image assets unsupported.
std::expected<void, EngineError> check_source_stores_assets(
    SourceHandle source, std::string_view item, const std::vector<api::AssetPayload>& assets);

// Each held asset the new content references and no given asset replaces
// is kept with its bytes, read from the source (one it no longer has is
// dropped); then the references are checked with the given and kept
// assets, and the source must store them. In first-reference order.
std::expected<std::vector<api::AssetPayload>, EngineError> settle_item_assets(
    SourceHandle source, api::RenderedItemKind kind, const api::NativeId& native,
    std::string_view label, std::string_view content, const std::vector<api::AssetPayload>& given,
    const std::vector<api::Asset>& held);

}  // namespace veltrax::core
