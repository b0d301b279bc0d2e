// The image assets of a written or shown item, seen from the engine: the
// checks before an item is written with assets (a copy that carries them, a
// create or a regeneration from a template) that the assets given and the
// content's `./<name>` references agree and that the destination can store
// assets at all, the order a show lists them in, and whether two lists hold
// the same assets.
#pragma once

#include <algorithm>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "veltrax-core/config/assembly.hpp"
#include "veltrax-core/engine/error.hpp"
#include "veltrax-plugin-api/asset.hpp"

namespace veltrax::core {

// The assets the written item will hold: one per asset `content` references,
// in first-reference order, each the one given with the write or, failing
// that, the one the item already holds (then without bytes: it stays as
// held). An asset held but no longer referenced is dropped. Refused, in
// this order: two given assets of one name (`AssetGivenTwice`), a given
// asset the content does not reference (`AssetNotReferenced`), a reference
// neither given nor held (`MissingAsset`). `what` is the item kind's word.
// Absent content references nothing.
std::expected<std::vector<api::AssetPayload>, EngineError> check_asset_references(
    std::string_view what, std::optional<std::string_view> content,
    const std::vector<api::AssetPayload>& given, const std::vector<api::Asset>& held);

// Whether the source's reads list the image assets it stores: a plug-in
// program is sent an item's images but the protocol lists none back.
bool lists_stored_assets(const config::BuiltSource& source);

// `AssetsUnsupported` when the source declares image assets unsupported, or
// stores them without listing them back; `record` is the id of the record
// the asset belongs to, as shown.
std::expected<void, EngineError> check_destination_stores_assets(const config::BuiltSource& source,
                                                                 std::string_view record,
                                                                 const api::AssetName& asset);

// The assets reordered by where `content` first references each one as
// `./<name>`: referenced assets first, in first-reference order, then the
// unreferenced ones by name (byte order). Absent content references nothing.
std::vector<api::Asset> order_assets_by_reference(std::vector<api::Asset> assets,
                                                  std::optional<std::string_view> content);

// Whether two lists hold the same assets: the same length, and every asset
// of `b` has one in `a` of the same name and digest. Any asset records with
// `name` and `sha256` compare.
template <class A, class B>
bool same_assets(const std::vector<A>& a, const std::vector<B>& b) {
  if (a.size() != b.size()) return false;
  return std::all_of(b.begin(), b.end(), [&](const B& asset) {
    return std::any_of(a.begin(), a.end(), [&](const A& other) {
      return other.name == asset.name && other.sha256 == asset.sha256;
    });
  });
}

}  // namespace veltrax::core
