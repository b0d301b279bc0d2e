// The source kinds compiled into this program.
#pragma once

#include "veltrax-plugin-api/source.hpp"

namespace veltrax::driver {

// The factories of every built-in kind this build holds.
const api::PluginRegistry& builtin_plugins();

}  // namespace veltrax::driver
