#include "veltrax-core/config/plugins.hpp"

#include <map>
#include <string>
#include <utility>

#include "veltrax-core/subprocess/source.hpp"

namespace veltrax::core::config {
namespace {

using Factories = std::map<std::string, std::shared_ptr<const api::Plugin>, std::less<>>;

// The registry's factories of built-in kinds, by kind word.
Factories builtin_factories(const api::PluginRegistry& registry) {
  Factories factories;
  for (const PluginKind kind : builtin_plugin_kinds()) {
    const std::string_view word = plugin_kind_word(kind);
    if (auto plugin = registry.find_shared(word)) factories.emplace(word, std::move(plugin));
  }
  return factories;
}

}  // namespace

KnownPlugins known_plugins(const api::PluginRegistry& registry) {
  KnownPlugins known;
  for (const PluginKind kind : builtin_plugin_kinds()) {
    known.kinds.emplace_back(plugin_kind_word(kind));
  }
  known.config_schema = [factories = builtin_factories(registry)](std::string_view kind) {
    const auto plugin = factories.find(kind);
    // A kind without a factory takes any block: assembly keeps its sources
    // broken, saying the kind is not built in.
    if (plugin == factories.end()) return nlohmann::json::object();
    return plugin->second->config_schema();
  };
  known.status_mapping_refusal = [factories = builtin_factories(registry)](
                                     std::string_view kind, const nlohmann::json& value) {
    const auto plugin = factories.find(kind);
    if (plugin == factories.end()) return api::contract_status_mapping_refusal(value);
    return plugin->second->status_mapping_refusal(value);
  };
  return known;
}

SourceBuilders source_builders(const api::PluginRegistry& registry,
                               std::shared_ptr<api::Clock> clock) {
  SourceBuilders builders;
  for (auto& [word, plugin] : builtin_factories(registry)) {
    if (word == plugin_kind_word(PluginKind::Subprocess)) {
      // Built here rather than through the factory, which knows no folder:
      // the program is told where the document that set its settings is.
      // It starts when a command first uses the source.
      builders.emplace(
          word,
          [](std::string_view name, const nlohmann::json& config,
             const CredentialLookup& credentials, const std::optional<DocumentDir>& settings_dir)
              -> std::expected<std::shared_ptr<api::TaskSource>, api::SourceError> {
            auto built =
                subprocess::prepare_subprocess_source(name, config, credentials, settings_dir);
            if (!built) return std::unexpected(std::move(built.error()));
            return std::shared_ptr<api::TaskSource>(std::move(*built));
          });
      continue;
    }
    builders.emplace(word,
                     [plugin, clock](std::string_view name, const nlohmann::json& config,
                                     const CredentialLookup& credentials,
                                     // Only a `subprocess` source reads it.
                                     const std::optional<DocumentDir>& /*settings_dir*/)
                         -> std::expected<std::shared_ptr<api::TaskSource>, api::SourceError> {
                       auto built = plugin->build_with_clock(name, config, credentials, clock);
                       if (!built) return std::unexpected(std::move(built.error()));
                       return std::shared_ptr<api::TaskSource>(std::move(*built));
                     });
  }
  return builders;
}

}  // namespace veltrax::core::config
