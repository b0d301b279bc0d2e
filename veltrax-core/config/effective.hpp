// The effective configuration report that `config show` prints.
//
// Every setting the run reads, with its value and the layer that set it
// (the four top-level defaults listed even when nothing set them), and the
// credentials file by names and layers only: a credential's value never
// reaches this report.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json_schema/fwd.hpp"
#include "veltrax-core/config/layer.hpp"
#include "veltrax-core/config/validate.hpp"
#include "veltrax-core/secrets.hpp"

namespace veltrax::core::config {

struct EffectiveConfig {
  // In key order.
  std::vector<Setting> settings;
  SecretsReport secrets;

  // `settings`, then `secrets`.
  nlohmann::ordered_json to_json() const;
};

// The merged settings with the missing top-level defaults, sorted by key.
EffectiveConfig effective_settings(Merged merged, const ValidatedConfig& config,
                                   SecretsReport secrets);

// The aligned text form, ending with a line feed. For a terminal, every key,
// value, origin and name is escaped as one line (control characters,
// bidirectional controls and line feeds), before the columns are measured.
std::string render_effective_config(const EffectiveConfig& report, bool for_terminal = false);

// A setting's value as compact JSON text.
std::string setting_value_text(const nlohmann::json& value);

// The published schema of the report.
platform::json_schema::TypeDef effective_config_schema();

}  // namespace veltrax::core::config
