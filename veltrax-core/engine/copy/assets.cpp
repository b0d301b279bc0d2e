#include "veltrax-core/engine/copy/assets.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <utility>

namespace veltrax::core {

std::vector<api::Asset> order_assets_by_reference(std::vector<api::Asset> assets,
                                                  std::optional<std::string_view> content) {
  const std::vector<api::AssetName> references =
      content ? api::find_asset_references(*content) : std::vector<api::AssetName>{};
  // Each asset's key is its name's place among the first references; an
  // unreferenced asset sorts after every referenced one.
  std::vector<std::pair<std::size_t, api::Asset>> keyed;
  keyed.reserve(assets.size());
  for (api::Asset& asset : assets) {
    const auto found = std::find(references.begin(), references.end(), asset.name);
    const std::size_t key = found == references.end()
                                ? std::numeric_limits<std::size_t>::max()
                                : static_cast<std::size_t>(found - references.begin());
    keyed.emplace_back(key, std::move(asset));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second.name < b.second.name;
  });
  std::vector<api::Asset> ordered;
  ordered.reserve(keyed.size());
  for (auto& entry : keyed) ordered.push_back(std::move(entry.second));
  return ordered;
}

}  // namespace veltrax::core
