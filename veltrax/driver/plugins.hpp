// The source kinds compiled into this program, and what the configuration
// needs of them: the kinds it may name with their `config` schemas, and a
// builder per kind bound to the run's clock.
#pragma once

#include <memory>

#include "veltrax-core/config/assembly.hpp"
#include "veltrax-core/config/validate.hpp"
#include "veltrax-plugin-api/clock.hpp"
#include "veltrax-plugin-api/source.hpp"

namespace veltrax::driver {

// Every built-in kind this build holds.
const api::PluginRegistry& builtin_plugins();

core::config::KnownPlugins known_plugins(const api::PluginRegistry& registry);

core::config::SourceBuilders source_builders(const api::PluginRegistry& registry,
                                             std::shared_ptr<api::Clock> clock);

}  // namespace veltrax::driver
