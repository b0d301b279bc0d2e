// `cache clear`: empties the cache of one configured source, or of every one
// that keeps a cache, from the configuration alone. It removes what this
// system wrote there for the source's remote — the task entries and the
// board entry that carry its remote digest, and its staged files — and
// leaves every other file, and the folders themselves, alone.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/json_schema/fwd.hpp"
#include "veltrax-core/cache/location.hpp"
#include "veltrax-core/config/validate.hpp"

namespace veltrax::platform {
class JsonWriter;
}

namespace veltrax::core::cache {

struct ClearedCache {
  std::string source;
  // The cache folder, as text.
  std::string dir;
  // How many task entries were removed.
  std::uint64_t entries = 0;

  friend bool operator==(const ClearedCache&, const ClearedCache&) = default;
};

// One `ClearedCache` per cache emptied, in source-name order.
struct CacheCleared {
  std::vector<ClearedCache> cleared;

  friend bool operator==(const CacheCleared&, const CacheCleared&) = default;
};

// Empties the named source's cache, or every caching source's when `source`
// is none; the failure is the whole message of the command's failure. The
// name has passed the source-name rule. Caches emptied before a failure
// stay emptied.
std::expected<CacheCleared, std::string> clear_caches(const config::ValidatedConfig& configuration,
                                                      const CacheRemotes& remotes,
                                                      const std::optional<std::string>& source);

// {`cleared`: [{`source`, `dir`, `entries`}, ...]}.
void write_json(platform::JsonWriter& w, const ClearedCache& cleared);
void write_json(platform::JsonWriter& w, const CacheCleared& report);

platform::json_schema::TypeDef cleared_cache_schema();
platform::json_schema::TypeDef cache_cleared_schema();

}  // namespace veltrax::core::cache
