/*
 * Matches image assets by name with the references found in an item's content. One function
 * settles which assets a written item will hold, another refuses destinations that cannot both
 * store and list them, and a third sorts assets for display. Both content-based functions treat
 * absent content as an empty reference list.
 */
#include "veltrax-core/engine/copy/assets.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>
#include <utility>

#include "veltrax-core/subprocess/source.hpp"
#include "veltrax-plugin-api/source.hpp"

namespace veltrax::core {

namespace {

// Returns a pointer into `assets`, or null when no name matches; it is valid only while that
// vector lives and is not changed.
template <class Asset>
const Asset* named(const std::vector<Asset>& assets, const api::AssetName& name) {
  const auto found = std::find_if(assets.begin(), assets.end(),
                                  [&](const Asset& asset) { return asset.name == name; });
  return found == assets.end() ? nullptr : &*found;
}

std::string text_of(std::string_view what) {
  return std::string(what);
}

}  // namespace

std::expected<std::vector<api::AssetPayload>, EngineError> check_asset_references(
    std::string_view what, std::optional<std::string_view> content,
    const std::vector<api::AssetPayload>& given, const std::vector<api::Asset>& held) {
  for (auto it = given.begin(); it != given.end(); ++it) {
    // Searches only the entries before `it`, so finding nothing yields `it` itself. With a, b, a
    // given, the third entry finds the first and the write is refused.
    const auto earlier = std::find_if(
        given.begin(), it, [&](const api::AssetPayload& asset) { return asset.name == it->name; });
    if (earlier != it) {
      return std::unexpected(
          engine_error::AssetGivenTwice{text_of(what), api::display_asset_name(it->name)});
    }
  }
  const std::vector<api::AssetName> references =
      content ? api::find_asset_references(*content) : std::vector<api::AssetName>{};
  for (const api::AssetPayload& asset : given) {
    if (std::find(references.begin(), references.end(), asset.name) == references.end()) {
      return std::unexpected(
          engine_error::AssetNotReferenced{text_of(what), api::display_asset_name(asset.name)});
    }
  }
  std::vector<api::AssetPayload> held_after;
  held_after.reserve(references.size());
  for (const api::AssetName& reference : references) {
    // Given assets are looked up before held ones, so a new image replaces a held one of the same
    // name. With content referencing b then a, a given, and both held, the result is the held b
    // without bytes, then the given a.
    if (const auto* asset = named(given, reference)) {
      held_after.push_back(*asset);
    } else if (const auto* kept = named(held, reference)) {
      held_after.push_back(
          api::AssetPayload{kept->name, kept->sha256, kept->content_type, std::nullopt});
    } else {
      return std::unexpected(
          engine_error::MissingAsset{text_of(what), api::display_asset_name(reference)});
    }
  }
  return held_after;
}

bool lists_stored_assets(const config::BuiltSource& source) {
  // Decided by the concrete type of the source, not by its declared capabilities: everything but a
  // `SubprocessSource` counts as listing its assets.
  return dynamic_cast<const subprocess::SubprocessSource*>(source.source.get()) == nullptr;
}

std::expected<void, EngineError> check_destination_stores_assets(const config::BuiltSource& source,
                                                                 std::string_view record,
                                                                 const api::AssetName& asset) {
  using Why = engine_error::AssetsUnsupported::Why;
  // Kept in a variable because it also picks the reason below: a source that stores assets but
  // fails the check can only have failed on listing, hence `unlisted`.
  const bool stores = source.source->capabilities().assets == api::Support::native;
  if (stores && lists_stored_assets(source)) return {};
  return std::unexpected(engine_error::AssetsUnsupported{
      source.name, api::display_asset_name(asset), std::string(record), source.source->kind(),
      stores ? Why::unlisted : Why::unsupported});
}

// With content referencing b then a, the assets a, c, b get the keys 1, maximum and 0, and come
// out as b, a, c.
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
    // The asset is moved only after its name has served to find the key.
    keyed.emplace_back(key, std::move(asset));
  }
  // The name decides between equal keys, which is what orders the unreferenced assets, as they all
  // share the maximum key. Assets equal in both keep their incoming order because the sort is
  // stable.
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
