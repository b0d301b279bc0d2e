// The flag layer: the global overrides of one run as configuration settings,
// the topmost layer of the configuration, each naming the flag that set it.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "veltrax-core/config/layer.hpp"
#include "veltrax/cli/records.hpp"

namespace veltrax::cli {

// The settings in order: `--page-size`, `--default-sources`, `--output`,
// `--json`, `--interactive`, `--no-interactive`, then each `--set` as given,
// so a `--set` of the same setting takes effect over the named flag. Fails
// with the message of the first malformed `--set`.
std::expected<core::config::Layer, std::string> flag_layer(const Overrides& overrides);

// One setting at a path this program spells, with the flag's text as origin.
core::config::Setting flag_setting(std::string_view path, nlohmann::json value, std::string flag);

}  // namespace veltrax::cli
