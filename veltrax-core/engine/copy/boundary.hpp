// The write boundary record the engine keeps: the term scope a command gave,
// the write policy built from the configuration, and whether the public
// boundary is in force. Running the policy's commands is the write engine's;
// the engine only builds and stores the record.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "veltrax-core/config/shape.hpp"

namespace veltrax::core {

// The policy that answers a repository's visibility and checks what a write
// would publish.
struct WritePolicy {
  // The configured commands; none for the empty policy, which runs nothing.
  std::optional<config::WritePolicyConfig> commands;

  bool operator==(const WritePolicy&) const = default;
};

struct WriteBoundary {
  // Whose private terms the check derives: the repositories `--term-scope`
  // named, empty for `--term-scope-empty`, absent when the command gave
  // neither.
  std::optional<std::vector<std::string>> term_scope;
  WritePolicy policy;
  // Commands are configured, or some source declares itself public or
  // private.
  bool active = false;

  bool operator==(const WriteBoundary&) const = default;
};

// The boundary record of a configuration: `term_scope` absent; the configured
// commands' policy when `write_policy` is set (the boundary then in force),
// else the empty policy, in force when some source's declared visibility is
// other than unknown.
WriteBoundary build_write_policy_from_config(
    const std::optional<config::WritePolicyConfig>& write_policy,
    const std::map<std::string, config::SourceVisibility>& visibility);

}  // namespace veltrax::core
