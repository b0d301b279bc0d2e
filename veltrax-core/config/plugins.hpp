// The configuration's view of a program's plug-in registry.
//
// The program fills a `PluginRegistry` with the factories of the kinds it
// holds; validation needs their kind words and `config` schemas, assembly a
// builder per kind. Only built-in kind words that the registry holds are
// offered, in the order of the built-in list, so a kind the program lacks is
// refused by validation exactly as a misspelt one is.
#pragma once

#include <memory>

#include "veltrax-core/config/assembly.hpp"
#include "veltrax-core/config/validate.hpp"
#include "veltrax-plugin-api/clock.hpp"
#include "veltrax-plugin-api/source.hpp"

namespace veltrax::core::config {

// The registered built-in kinds and their `config` schemas. The answer holds
// the factories it needs, so it may outlive the registry.
KnownPlugins known_plugins(const api::PluginRegistry& registry);

// One builder per registered built-in kind, each building through its
// factory on the run's clock.
SourceBuilders source_builders(const api::PluginRegistry& registry,
                               std::shared_ptr<api::Clock> clock);

}  // namespace veltrax::core::config
