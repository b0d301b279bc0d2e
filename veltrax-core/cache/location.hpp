// Which configured sources keep a local task cache, and where.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "veltrax-core/cache/source_cache.hpp"
#include "veltrax-core/config/validate.hpp"

namespace veltrax::core::cache {

// The location of every configured source whose cache is enabled and whose
// plug-in kind names a remote, in source-name order. No plug-in kind of this
// build names a remote, so none keeps a cache.
std::vector<std::pair<std::string, CacheLocation>> cache_locations(
    const config::ValidatedConfig& configuration);

}  // namespace veltrax::core::cache
