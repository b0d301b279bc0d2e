/*
 * Turns the global overrides of one run into an ordered list of configuration settings. Paths
 * fixed in the code go through flag_setting, which aborts the process when one does not parse,
 * because that is a programming error. Paths typed after --set are parsed in flag_layer itself, so
 * a bad one comes back as an error message and the settings gathered so far are dropped.
 */
#include "veltrax/cli/flag_layer.hpp"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "veltrax-core/config/environment.hpp"

namespace veltrax::cli {

using core::config::Layer;
using core::config::Origin;
using core::config::Setting;

Setting flag_setting(std::string_view path, nlohmann::json value, std::string flag) {
  auto key = core::config::parse_setting_path(path);
  if (!key) {
    std::fputs("a path this binary spells has no empty segment\n", stderr);
    std::abort();
  }
  return Setting{std::move(*key), std::move(value), Origin::flag(std::move(flag))};
}

std::expected<Layer, std::string> flag_layer(const Overrides& o) {
  Layer layer;
  if (o.page_size) layer.push_back(flag_setting("page_size", *o.page_size, "--page-size"));
  if (o.default_sources) {
    nlohmann::json names = nlohmann::json::array();
    for (const auto& name : *o.default_sources) names.push_back(name);
    layer.push_back(flag_setting("default_sources", std::move(names), "--default-sources"));
  }
  if (o.output)
    layer.push_back(flag_setting("output", std::string(word_of(*o.output)), "--output"));
  // With --output given too, the list holds two output settings, and this one is the later.
  if (o.json) layer.push_back(flag_setting("output", "json", "--json"));
  if (o.interactive) layer.push_back(flag_setting("interactive", true, "--interactive"));
  if (o.no_interactive) layer.push_back(flag_setting("interactive", false, "--no-interactive"));

  for (const auto& text : o.set) {
    // Splits at the first equals sign, so output=a=b gives path output and value text a=b, while
    // output= gives empty value text.
    const auto eq = text.find('=');
    if (eq == std::string::npos) {
      return std::unexpected("--set " + text +
                             ": that is not an assignment\nnext: write it as --set PATH=VALUE, for "
                             "example --set page_size=10.");
    }
    const std::string path = text.substr(0, eq);
    auto key = core::config::parse_setting_path(path);
    if (!key) return std::unexpected("--set " + key.error().text());
    layer.push_back(Setting{
        std::move(*key),
        core::config::setting_value_or_list(text.substr(eq + 1), core::config::ListPieces::Trimmed),
        Origin::flag("--set " + path)});
  }
  return layer;
}

}  // namespace veltrax::cli
