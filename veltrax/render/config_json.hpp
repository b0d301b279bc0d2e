// The JSON form of `config show`'s report.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "veltrax-core/config/effective.hpp"
#include "veltrax-core/failure.hpp"

namespace veltrax::cli::render {

// The report indented by two spaces, without a final line feed. A document
// path (a file origin, the credentials file) that is not UTF-8 has no JSON
// string to be written as: that fails with kind `render`, "could not render
// <subject>: path contains invalid UTF-8 characters", rather than printing a
// path that names no file.
std::expected<std::string, core::Failure> render_effective_config_json(
    const core::config::EffectiveConfig& report, std::string_view subject);

}  // namespace veltrax::cli::render
