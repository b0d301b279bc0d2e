// The configuration's view of a program's plug-in registry.
//
// The program fills a `PluginRegistry` with the factories of the kinds it
// holds; validation needs their kind words and `config` schemas, assembly a
// builder per kind. Every built-in kind word is known, whether or not the
// registry holds its factory: a source of a kind without one validates, and
// assembly keeps it as a broken source, so it cannot take the configured
// sources down with it. Only a word outside the built-in list is refused.
#pragma once

#include <memory>

#include "veltrax-core/config/assembly.hpp"
#include "veltrax-core/config/validate.hpp"
#include "veltrax-plugin-api/clock.hpp"
#include "veltrax-plugin-api/source.hpp"

namespace veltrax::core::config {

// The built-in kinds, and the `config` schemas of those the registry holds
// (an empty schema for the others). The answer holds the factories it needs,
// so it may outlive the registry.
KnownPlugins known_plugins(const api::PluginRegistry& registry);

// One builder per registered built-in kind, each building through its
// factory on the run's clock; a `subprocess` source is built with the folder
// of the document that set its settings.
SourceBuilders source_builders(const api::PluginRegistry& registry,
                               std::shared_ptr<api::Clock> clock);

}  // namespace veltrax::core::config
