/*
 * Looks up a builder for each configured source by its kind word and sorts the results into built
 * and broken, so that one failure becomes an entry in the result and not an early return. The
 * credential lookup resolves a name each time a builder asks.
 */
#include "veltrax-core/config/assembly.hpp"

#include <fmt/format.h>

#include "platform/quoted.hpp"

namespace veltrax::core::config {

CredentialLookup credential_lookup(std::shared_ptr<const Credentials> credentials) {
  return
      [credentials = std::move(credentials)](std::string_view name) -> std::optional<std::string> {
        auto secret = resolve_credential(*credentials, name);
        if (!secret) return std::nullopt;
        // Copied into a string of its own, since `secret` is gone once the lookup returns.
        return std::string(secret->reveal());
      };
}

AssembledSources assemble_sources(const std::map<std::string, ConfiguredSource>& sources,
                                  const SourceBuilders& builders,
                                  const CredentialLookup& credentials) {
  AssembledSources out;
  for (const auto& [name, source] : sources) {
    const std::string kind(plugin_kind_word(source.kind));
    const auto builder = builders.find(kind);
    // A kind with no builder gets the same treatment as a failed build, and the loop goes on to
    // the next source.
    if (builder == builders.end()) {
      out.broken.push_back(
          {name, kind,
           api::SourceError::config(fmt::format("no plugin named {} is built into this binary",
                                                platform::quoted_form(kind)))});
      continue;
    }
    // Only a subprocess source is told where its settings came from.
    const auto& settings_dir =
        source.kind == PluginKind::Subprocess ? source.settings_dir : std::optional<DocumentDir>();
    auto built = builder->second(name, source.config, credentials, settings_dir);
    if (built) {
      out.built.push_back({name, std::move(*built)});
    } else {
      out.broken.push_back({name, kind, std::move(built.error())});
    }
  }
  return out;
}

}  // namespace veltrax::core::config
