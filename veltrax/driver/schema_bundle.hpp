// The schema bundle that `veltrax schema` prints: the documented schema of
// every root type, the `config` schema of each built-in source kind, and the
// command surface.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "veltrax/driver/failure.hpp"

namespace veltrax::platform::cli {
struct Command;
}

namespace veltrax::driver {

// The bundle without what the verb adds: `version`, every root in build
// order and `plugin_config`, each built afresh.
nlohmann::json build_schema_bundle();

// The visible leaf paths of `root`, depth first in declaration order, each
// the command names below the program joined by spaces. A path with an
// empty segment fails with kind `render`.
std::expected<std::vector<std::string>, Failure> public_command_paths(
    const platform::cli::Command& root);

// `veltrax schema`: the whole bundle, the same under either output setting.
std::expected<int, Failure> schema_command(const cli::render::Console& console);

}  // namespace veltrax::driver
