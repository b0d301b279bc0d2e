// Loading one invocation's configuration, end to end.
//
// `load_configuration` reads the user and project documents, adds the
// `VELTRAX_` variables and the flags, merges them, refuses what an
// untrusted project document may not set, resolves document-relative
// paths, validates, reads the credentials and builds the `config show`
// report; the first failure is the whole answer. `load_output_format` is
// the lenient twin the driver uses to print such a failure: it reads only
// `output` and never fails.
//
// A project document is found by searching upward from the working
// directory, so it may come from a cloned repository. Unless it is trusted,
// it may not set what starts a program, sends a credential where it
// chooses, picks a source's secrets, or removes the write policy; nor lower
// the visibility or change any other setting of a source the user's own
// layers name. Trust is decided on the file read (see `decide_project_trust`):
// the user lists its canonical path in `veltrax/trusted-projects`, and no
// other user could change that list or the document. A trusted document's
// settings carry that canonical path, so its relative paths are measured
// from the trusted file's folder, whatever link it was reached through.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>

#include "veltrax-core/config/document.hpp"
#include "veltrax-core/config/effective.hpp"
#include "veltrax-core/config/environment.hpp"
#include "veltrax-core/config/error.hpp"
#include "veltrax-core/config/layer.hpp"
#include "veltrax-core/config/trust.hpp"
#include "veltrax-core/config/validate.hpp"
#include "veltrax-core/secrets.hpp"

namespace veltrax::core::config {

// What a successful load gives the driver; nothing in it is shared.
struct LoadedConfig {
  EffectiveConfig effective;
  ValidatedConfig config;
  Credentials credentials;
};

std::expected<LoadedConfig, ConfigError> load_configuration(
    const std::filesystem::path& working_dir, const EnvironmentSnapshot& environment,
    const Layer& flags, const KnownPlugins& plugins,
    const FileReader& reader = system_file_reader(), TrustList list = TrustList::read);

// The merged `output` setting, or `text` whenever it cannot be read.
OutputFormat load_output_format(const std::optional<std::filesystem::path>& working_dir,
                                const EnvironmentSnapshot& environment, const Layer& flags,
                                const FileReader& reader = system_file_reader());

// `XDG_CACHE_HOME` when set to an absolute path, else `HOME` joined with
// ".cache" when that is absolute, else none: a relative value is ignored.
std::optional<std::filesystem::path> cache_base_dir(const EnvironmentSnapshot& environment);

// The file listing the project documents the user trusts, one canonical
// path a line; none without a configuration folder.
std::optional<std::filesystem::path> trusted_projects_path(const EnvironmentSnapshot& environment);

// Refuses the first setting of the project document's layer that it may
// only set when trusted, unless `trust` says it is. `merged` gives each
// source's kind, whichever layer set it.
std::expected<void, ConfigError> check_project_trust(const std::filesystem::path& document,
                                                     const Layer& settings, const Merged& merged,
                                                     const ProjectTrustDecision& trust,
                                                     const EnvironmentSnapshot& environment);

// Whether the project document's layer sets anything of `sources`.
bool touches_sources(const Layer& settings);

// Refuses, unless the project document is trusted, what it changes of a
// source that the other layers (`own`, merged without it) name at all: a
// visibility it lowers (to anything but `public` that differs from what
// `own` gives), and any other member (`plugin`, `config`, `routes`,
// `cache`) it changes. Both are compared with their relative paths
// resolved, where they lie, copying only a source that differs. A source
// the document names alone is its own to declare.
std::expected<void, ConfigError> check_project_boundary(const std::filesystem::path& document,
                                                        const Layer& settings, const Merged& own,
                                                        const Merged& merged,
                                                        const ProjectTrustDecision& trust,
                                                        const EnvironmentSnapshot& environment);

}  // namespace veltrax::core::config
