#include "veltrax-core/cache/location.hpp"

namespace veltrax::core::cache {

std::vector<std::pair<std::string, CacheLocation>> cache_locations(const config::ValidatedConfig&) {
  return {};
}

}  // namespace veltrax::core::cache
