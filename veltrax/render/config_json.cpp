/*
 * Checks the paths in the effective configuration, then writes the report as JSON. The check must
 * come first, because the dump replaces invalid bytes without failing.
 */
#include "veltrax/render/config_json.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/unicode.hpp"
#include "veltrax/render/output.hpp"

namespace veltrax::cli::render {

namespace {

bool writable_path(const std::filesystem::path& path) {
  return platform::is_valid_utf8(path.native());
}

bool writable_paths(const core::config::EffectiveConfig& report) {
  using Layer = core::config::Origin::Layer;
  // Only an origin in the File layer has its path checked; other layers pass, and so does an empty
  // list of settings.
  const bool origins = std::ranges::all_of(report.settings, [](const auto& setting) {
    return setting.origin.layer != Layer::File || writable_path(setting.origin.path);
  });
  return origins && (!report.secrets.path || writable_path(*report.secrets.path));
}

}  // namespace

std::expected<std::string, core::Failure> render_effective_config_json(
    const core::config::EffectiveConfig& report, std::string_view subject) {
  if (!writable_paths(report)) {
    return std::unexpected(refusal(
        "render",
        fmt::format("could not render {}: path contains invalid UTF-8 characters", subject)));
  }
  // Characters outside ASCII are written unescaped. Invalid bytes in other strings become U+FFFD
  // where nlohmann would by default throw.
  return report.to_json().dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace veltrax::cli::render
