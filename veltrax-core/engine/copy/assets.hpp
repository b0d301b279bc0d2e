// The image assets of a written or shown item, seen from the engine: the
// order a show lists them in.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "veltrax-plugin-api/asset.hpp"

namespace veltrax::core {

// The assets reordered by where `content` first references each one as
// `./<name>`: referenced assets first, in first-reference order, then the
// unreferenced ones by name (byte order). Absent content references nothing.
std::vector<api::Asset> order_assets_by_reference(std::vector<api::Asset> assets,
                                                  std::optional<std::string_view> content);

}  // namespace veltrax::core
