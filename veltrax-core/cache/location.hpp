// Which configured sources keep a local task cache, and where: a source
// whose `cache.enabled` is set and whose plug-in kind names a remote for its
// `config` block. Its folder is the block's `dir`, else `veltrax/<digest>`
// under the cache home, the digest being the SHA-256 of the kind word, a
// line feed and the remote, which every file of the cache also records.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "veltrax-core/cache/source_cache.hpp"
#include "veltrax-core/config/validate.hpp"

namespace veltrax::api {
class PluginRegistry;
}

namespace veltrax::core::cache {

// The remote a source of plug-in kind `kind` reads for its `config` block,
// as the kind's factory names it; none when it has none.
using CacheRemotes =
    std::function<std::optional<std::string>(std::string_view kind, const nlohmann::json& config)>;

// Asks the factory of each kind in `registry`; a kind without one has no
// remote. The answer holds the factories, so it may outlive the registry.
CacheRemotes cache_remotes(const api::PluginRegistry& registry);

// `XDG_CACHE_HOME` when set to an absolute path, else `.cache` under `HOME`
// when that is an absolute path, read from the process environment now.
std::optional<std::filesystem::path> default_cache_home();

// Where one configured source keeps its cache; none when its cache is not
// enabled, its kind names no remote, or neither `dir` nor a cache home is
// known.
std::optional<CacheLocation> cache_dir_for_source(
    const config::ConfiguredSource& source, const std::optional<std::filesystem::path>& cache_home,
    const CacheRemotes& remotes);

// Every configured source that has a location, built or not, in source-name
// order. The cache home is the configuration's, else `default_cache_home`.
std::vector<std::pair<std::string, CacheLocation>> cache_locations(
    const config::ValidatedConfig& configuration, const CacheRemotes& remotes);

}  // namespace veltrax::core::cache
