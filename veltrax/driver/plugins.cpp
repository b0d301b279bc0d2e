/*
 * Holds the registry of built-in source kinds and adapts any registry to the two shapes the
 * configuration code takes: a schema lookup by kind, and a map from kind to a function that builds
 * a source.
 */
#include "veltrax/driver/plugins.hpp"

#include "veltrax-in-memory/source.hpp"

namespace veltrax::driver {

const api::PluginRegistry& builtin_plugins() {
  // Built once on first use, thread-safe by the language rules, and alive until the program exits.
  static const api::PluginRegistry registry = [] {
    api::PluginRegistry r;
    r.add(in_memory::in_memory_plugin());
    return r;
  }();
  return registry;
}

core::config::KnownPlugins known_plugins(const api::PluginRegistry& registry) {
  // The lookup keeps a reference to the registry, which must outlive the returned value. An
  // unregistered kind gets an empty JSON object.
  return {registry.kinds(), [&registry](std::string_view kind) {
            const auto* plugin = registry.find(kind);
            return plugin != nullptr ? plugin->config_schema() : nlohmann::json::object();
          }};
}

core::config::SourceBuilders source_builders(const api::PluginRegistry& registry,
                                             std::shared_ptr<api::Clock> clock) {
  core::config::SourceBuilders builders;
  for (const auto& plugin : registry.plugins()) {
    builders.emplace(plugin->kind(),
                     [plugin, clock](std::string_view name, const nlohmann::json& config,
                                     const core::config::CredentialLookup& credentials,
                                     const std::optional<core::config::DocumentDir>&)
                         -> std::expected<std::shared_ptr<api::TaskSource>, api::SourceError> {
                       auto built = plugin->build_with_clock(name, config, credentials, clock);
                       if (!built) return std::unexpected(built.error());
                       return std::shared_ptr<api::TaskSource>(std::move(*built));
                     });
  }
  return builders;
}

}  // namespace veltrax::driver
