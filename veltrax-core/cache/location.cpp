/*
 * Works out which configured sources have a cache folder and what its path is. `cache_remotes`
 * turns the plug-in registry into a lookup function, `cache_dir_for_source` uses that to build one
 * source's digest and path, and `cache_locations` runs it over the whole configuration with a
 * single cache home. A source without a location is skipped rather than reported as an error.
 */
#include "veltrax-core/cache/location.hpp"

#include <cstdlib>
#include <map>
#include <memory>

#include "platform/sha256.hpp"
#include "veltrax-core/config/paths.hpp"
#include "veltrax-plugin-api/source.hpp"

namespace veltrax::core::cache {

namespace {

// A location variable's value when it is an absolute path; a relative one
// is ignored as if unset.
std::optional<std::string_view> absolute_variable(const char* name) {
  const char* value = std::getenv(name);
  // An empty value fails the same test, as its first character is the terminator.
  if (value == nullptr || *value != '/') return std::nullopt;
  return std::string_view(value);
}

}  // namespace

CacheRemotes cache_remotes(const api::PluginRegistry& registry) {
  std::map<std::string, std::shared_ptr<const api::Plugin>, std::less<>> factories;
  // `emplace` keeps the first plug-in of a kind and ignores a later one with the same kind.
  for (const auto& plugin : registry.plugins()) factories.emplace(plugin->kind(), plugin);
  return [factories = std::move(factories)](
             std::string_view kind, const nlohmann::json& config) -> std::optional<std::string> {
    const auto found = factories.find(kind);
    if (found == factories.end()) return std::nullopt;
    return found->second->cache_remote(config);
  };
}

std::optional<std::filesystem::path> default_cache_home() {
  // With `XDG_CACHE_HOME` unset or relative and `HOME=/home/u`, the answer is `/home/u/.cache`.
  if (auto cache = absolute_variable("XDG_CACHE_HOME")) return std::filesystem::path(*cache);
  if (auto home = absolute_variable("HOME")) return std::filesystem::path(*home) / ".cache";
  return std::nullopt;
}

std::optional<CacheLocation> cache_dir_for_source(
    const config::ConfiguredSource& source, const std::optional<std::filesystem::path>& cache_home,
    const CacheRemotes& remotes) {
  // An empty `remotes` function is tested here because calling it would throw
  // `std::bad_function_call`.
  if (!source.cache.enabled || !remotes) return std::nullopt;
  const std::string_view kind = config::plugin_kind_word(source.kind);
  const auto remote = remotes(kind, source.config);
  if (!remote) return std::nullopt;
  // Changing these bytes in any way changes the digest, so a source would no longer find its
  // existing default folder.
  std::string digest_input(kind);
  digest_input += '\n';
  digest_input += *remote;
  std::string digest = platform::sha256_hex(digest_input);
  // A configured `dir` is used as it stands, with no digest folder below it, and works even when
  // no cache home is known.
  if (source.cache.dir) return CacheLocation{*source.cache.dir, std::move(digest)};
  if (!cache_home) return std::nullopt;
  // Braced initialisers are evaluated left to right, so the path is built from `digest` before the
  // move empties it.
  return CacheLocation{*cache_home / "veltrax" / digest, std::move(digest)};
}

std::vector<std::pair<std::string, CacheLocation>> cache_locations(
    const config::ValidatedConfig& configuration, const CacheRemotes& remotes) {
  // The environment is read only when the configuration sets no base, and once for all sources, so
  // they share one home.
  const auto cache_home =
      configuration.cache_base_dir ? configuration.cache_base_dir : default_cache_home();
  std::vector<std::pair<std::string, CacheLocation>> locations;
  for (const auto& [name, source] : configuration.sources) {
    if (auto location = cache_dir_for_source(source, cache_home, remotes)) {
      locations.emplace_back(name, std::move(*location));
    }
  }
  return locations;
}

}  // namespace veltrax::core::cache
