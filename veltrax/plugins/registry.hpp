// The source kinds compiled into this build: the one registry that both
// programs, `veltrax` and `veltrax-source`, build their sources from.
#pragma once

#include "veltrax-plugin-api/source.hpp"

namespace veltrax::plugins {

// The factories of every built-in kind this build holds.
const api::PluginRegistry& builtin_plugins();

}  // namespace veltrax::plugins
