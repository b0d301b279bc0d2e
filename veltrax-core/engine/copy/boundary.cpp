/*
 * Turns the configuration into the boundary record: configured commands settle it before the
 * visibility map is looked at, and without them an empty map or one of only Unknown entries leaves
 * it inactive.
 */
#include "veltrax-core/engine/copy/boundary.hpp"

#include <algorithm>

namespace veltrax::core {

WriteBoundary build_write_policy_from_config(
    const std::optional<config::WritePolicyConfig>& write_policy,
    const std::map<std::string, config::SourceVisibility>& visibility) {
  WriteBoundary boundary;
  if (write_policy) {
    boundary.policy.commands = *write_policy;
    boundary.active = true;
    return boundary;
  }
  boundary.active = std::ranges::any_of(visibility, [](const auto& entry) {
    return entry.second != config::SourceVisibility::Unknown;
  });
  return boundary;
}

}  // namespace veltrax::core
