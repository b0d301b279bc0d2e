// Validation: the merged settings tree becomes the configuration the run
// uses, or exactly one `Setting` error.
//
// The tree is read into its shapes, then every source (in name order) has
// its plug-in word, its name and its routes checked, the routes are checked
// across sources, `default_sources` must name configured sources, and last
// each source's `config` block is checked against its plug-in's schema. The
// first fault ends validation: no source is ever dropped to keep the others.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "veltrax-core/config/error.hpp"
#include "veltrax-core/config/paths.hpp"
#include "veltrax-core/config/routes.hpp"
#include "veltrax-core/config/shape.hpp"
#include "veltrax-plugin-api/status_mapping.hpp"

namespace veltrax::core::config {

// The next step of a setting the shape readers refuse.
inline constexpr std::string_view kCorrectThatSetting =
    "correct that setting, or remove it — `veltrax config show` lists every setting this build "
    "reads and the layer each came from.";

// The plug-in kinds this binary holds, as validation sees them.
struct KnownPlugins {
  // The kind words held, in the order of the built-in list.
  std::vector<std::string> kinds;
  // The JSON Schema of a held kind's `config` block.
  std::function<nlohmann::json(std::string_view kind)> config_schema;
  // A held kind's refusal of a `status_mapping` value, read in that kind's
  // own form; none when it reads.
  std::function<std::optional<api::StatusMappingRefusal>(std::string_view kind,
                                                         const nlohmann::json& value)>
      status_mapping_refusal;
};

struct ConfiguredSource {
  PluginKind kind = PluginKind::InMemory;
  SourceVisibility visibility = SourceVisibility::Unknown;
  // Relative paths already resolved against the document that set them.
  nlohmann::json config = nlohmann::json::object();
  std::vector<Route> routes;
  SourceCacheConfig cache;
  // For `subprocess`: the folder of the one document that set `settings`.
  std::optional<DocumentDir> settings_dir;

  bool operator==(const ConfiguredSource&) const = default;
};

struct ValidatedConfig {
  // None, or checked names in the order written (repetitions kept).
  std::optional<std::vector<std::string>> default_sources;
  // By name, in byte order.
  std::map<std::string, ConfiguredSource> sources;
  std::uint32_t page_size = 50;
  OutputFormat output = OutputFormat::Text;
  bool interactive = true;
  std::optional<WritePolicyConfig> write_policy;
  // Where per-source caches live; filled in by the loader.
  std::optional<std::filesystem::path> cache_base_dir;

  bool operator==(const ValidatedConfig&) const = default;
};

// The merged settings tree validated, or the first fault.
std::expected<ValidatedConfig, ConfigError> validate_configuration(nlohmann::json tree,
                                                                   const KnownPlugins& plugins);

// Every source's `config` block against its plug-in's schema.
std::expected<void, ConfigError> check_plugin_configs(const ValidatedConfig& config,
                                                      const KnownPlugins& plugins);

// The routes and visibility of the configured sources.
RouteTable build_route_table(const std::map<std::string, ConfiguredSource>& sources);

}  // namespace veltrax::core::config
