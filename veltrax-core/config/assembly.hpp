// Source assembly: every configured source built through the factory of its
// plug-in kind, or kept with the reason it could not be built.
//
// A source that cannot be built (a malformed `config` block, a missing
// credential) never stops the run: it is kept, with its kind word and its
// factory's `SourceError`, so that `sources list` shows it as unavailable
// while every other source answers. A plug-in program is started only when
// a command first uses its source (`TaskSource::start`); the engine keeps
// one that cannot start as broken in the same way.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "veltrax-core/config/paths.hpp"
#include "veltrax-core/config/validate.hpp"
#include "veltrax-core/secrets.hpp"
#include "veltrax-plugin-api/error.hpp"

namespace veltrax::api {
class TaskSource;
}

namespace veltrax::core::config {

// Looks a credential up by name; none when the run holds no such credential.
using CredentialLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The lookup handed to the factories: `resolve_credential` over the run's
// credentials, which the lookup keeps alive.
CredentialLookup credential_lookup(std::shared_ptr<const Credentials> credentials);

// Builds one source of a kind from its name, its `config` block, the
// credentials and, for `subprocess`, the folder of the document that set
// its `settings`. The run's clock is bound into the builder.
using SourceBuilder =
    std::function<std::expected<std::shared_ptr<api::TaskSource>, api::SourceError>(
        std::string_view name, const nlohmann::json& config, const CredentialLookup& credentials,
        const std::optional<DocumentDir>& settings_dir)>;

// The builders of the kinds this binary holds, by kind word.
using SourceBuilders = std::map<std::string, SourceBuilder, std::less<>>;

struct BuiltSource {
  std::string name;
  std::shared_ptr<api::TaskSource> source;
};

struct BrokenSource {
  std::string name;
  std::string kind;
  api::SourceError error;

  bool operator==(const BrokenSource&) const = default;
};

struct AssembledSources {
  // Both in name order; every configured source is in exactly one.
  std::vector<BuiltSource> built;
  std::vector<BrokenSource> broken;
};

// Builds every configured source in name order. Never fails as a whole; a
// kind without a builder is broken as a kind this binary does not hold.
AssembledSources assemble_sources(const std::map<std::string, ConfiguredSource>& sources,
                                  const SourceBuilders& builders,
                                  const CredentialLookup& credentials);

}  // namespace veltrax::core::config
