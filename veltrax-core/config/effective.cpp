/*
 * Builds the effective configuration report and turns it into JSON or aligned text.
 * effective_settings takes the merged layers, adds an entry for each top-level default that no
 * layer set, and sorts the result; to_json and render_effective_config then only read it. The text
 * form takes two passes: the first prepares keys and values and measures the columns, the second
 * writes the rows, with the secrets part after them.
 */
#include "veltrax-core/config/effective.hpp"

#include <algorithm>

#include "platform/json_schema/builder.hpp"
#include "platform/json_write.hpp"
#include "platform/quoted.hpp"

namespace veltrax::core::config {
namespace {

using nlohmann::json;

// Columns count characters, not bytes.
std::size_t scalar_count(std::string_view text) {
  // A UTF-8 continuation byte has 10 as its top two bits, so leaving those out counts one per
  // character. "é" is the bytes C3 A9: C3 counts, A9 & C0 is 80 and does not, giving 1.
  return static_cast<std::size_t>(std::ranges::count_if(
      text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

void append_padded(std::string& out, std::string_view text, std::size_t width) {
  out += text;
  const std::size_t length = scalar_count(text);
  // The test also keeps the unsigned subtraction from wrapping round when the text is wider than
  // the column.
  if (length < width) out.append(width - length, ' ');
}

// Longer values are written whole and do not widen the column.
constexpr std::size_t kValueColumnCap = 44;

}  // namespace

nlohmann::ordered_json EffectiveConfig::to_json() const {
  nlohmann::ordered_json out;
  // Created before the loop so that a report without settings still has an empty array here, not
  // null.
  out["settings"] = nlohmann::ordered_json::array();
  for (const auto& setting : settings) out["settings"].push_back(setting.to_json());
  out["secrets"] = secrets.to_json();
  return out;
}

std::string setting_value_text(const json& value) {
  return platform::to_compact(value);
}

EffectiveConfig effective_settings(Merged merged, const ValidatedConfig& config,
                                   SecretsReport secrets) {
  EffectiveConfig report;
  report.settings.reserve(merged.size() + 4);
  // Only the mapped settings are moved from. The map's own keys stay intact, which the contains
  // test below depends on.
  for (auto& [path, setting] : merged) report.settings.push_back(std::move(setting));

  json default_sources = json::array();
  if (config.default_sources) {
    for (const auto& name : *config.default_sources) default_sources.push_back(name);
  } else {
    // With no configured list, the default shown is the name of every configured source.
    for (const auto& [name, source] : config.sources) default_sources.push_back(name);
  }
  const std::pair<const char*, json> defaults[] = {
      {"page_size", config.page_size},
      {"output", std::string(output_format_word(config.output))},
      {"interactive", config.interactive},
      {"default_sources", std::move(default_sources)},
  };
  for (const auto& [name, value] : defaults) {
    SettingPath key({name});
    // A key that some layer set is already in the report with its real origin; adding the default
    // too would list it twice.
    if (merged.contains(key)) continue;
    report.settings.push_back(Setting{std::move(key), value, Origin::builtin_default()});
  }
  std::ranges::stable_sort(report.settings, {}, &Setting::key);
  report.secrets = std::move(secrets);
  return report;
}

std::string render_effective_config(const EffectiveConfig& report, bool for_terminal) {
  // Paths and keys come from the file system and from documents, which a
  // repository controls.
  const auto shown = [&](std::string text) {
    return for_terminal ? platform::escape_for_terminal(text, true) : text;
  };
  // Escaping can lengthen a text, so widths are measured on the shown form, not the raw one.
  std::vector<std::string> keys;
  std::vector<std::string> values;
  std::size_t key_width = 0;
  std::size_t value_width = 0;
  for (const auto& setting : report.settings) {
    keys.push_back(shown(setting.key.text()));
    values.push_back(shown(setting_value_text(setting.value)));
    key_width = std::max(key_width, scalar_count(keys.back()));
    const std::size_t length = scalar_count(values.back());
    // With values of 5, 12 and 60 characters the column is 12 wide: 60 is past the cap and is left
    // out, so only that row's origin is pushed right.
    if (length <= kValueColumnCap) value_width = std::max(value_width, length);
  }
  std::string out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    append_padded(out, keys[i], key_width);
    out += "  ";
    append_padded(out, values[i], value_width);
    out += "  ";
    out += shown(report.settings[i].origin.text());
    out += '\n';
  }
  out += "\nsecrets file  ";
  out += report.secrets.path ? shown(display_path(*report.secrets.path))
                             : "none — neither XDG_CONFIG_HOME nor HOME is set";
  out += '\n';
  if (report.secrets.variables.empty()) {
    out += "  (it defines no variables, or is not there)\n";
    return out;
  }
  std::size_t name_width = 0;
  for (const auto& variable : report.secrets.variables) {
    name_width = std::max(name_width, scalar_count(variable.variable));
  }
  for (const auto& variable : report.secrets.variables) {
    out += "  ";
    append_padded(out, variable.variable, name_width);
    out += "  resolved from the ";
    out += credential_layer_text(variable.resolved_from);
    out += '\n';
  }
  return out;
}

// The member names have to match those to_json writes. Both are required because to_json writes
// both even for an empty report.
platform::json_schema::TypeDef effective_config_schema() {
  namespace js = platform::json_schema;
  return {"EffectiveConfig", [] {
            return js::record(
                       "Every setting this build reads, with its value and where the value came "
                       "from.")
                .required("settings", js::array(js::ref(setting_schema())),
                          "Every setting, in key order.")
                .required("secrets", js::ref(secrets_report_schema()),
                          "What the credentials file supplied, by name, and which layer answers "
                          "for each.\n\nBeside the settings because it is the same question — "
                          "where does this value\ncome from — asked of the one kind of value that "
                          "may never be printed. So the\nname and the layer are reported and the "
                          "value never is.");
          }};
}

}  // namespace veltrax::core::config
