// `config trust`: marks the project document found from the working
// directory (or a path) trusted in the trusted-projects file the loader
// reads, takes that back, or lists what is trusted. It runs before the
// configuration loads, since an untrusted document is often what keeps it
// from loading.
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "veltrax-core/config/load.hpp"
#include "veltrax-core/config/plugins.hpp"
#include "veltrax-core/config/trust.hpp"
#include "veltrax/driver/verbs.hpp"
#include "veltrax/render/trust_text.hpp"

namespace veltrax::driver {
namespace {

namespace fs = std::filesystem;
namespace config = core::config;

constexpr std::string_view kKind = "trust-refused";

Failure refused(std::string message) {
  return cli::render::refusal(std::string(kKind), std::move(message));
}

// Loads the configuration from the document's folder as it would load
// with the document trusted; the failure says why it would not.
std::expected<void, Failure> check_loads_when_trusted(
    const fs::path& document, const config::Layer& flags,
    const config::EnvironmentSnapshot& environment, const api::PluginRegistry& plugins) {
  auto loaded = config::load_configuration(
      document.parent_path(), environment, flags, config::known_plugins(plugins),
      config::system_file_reader(), config::TrustList::assume_listed);
  if (loaded) return {};
  return std::unexpected(
      refused(fmt::format("{} is left untrusted, since the configuration does not load with it: {}",
                          config::display_path(document), loaded.error().text())));
}

// Refuses a document whose trust the loader would not honour once listed:
// one another user could change, read here as the loader reads it.
std::expected<void, Failure> check_trustworthy(const fs::path& document,
                                               const std::optional<fs::path>& trust_file) {
  auto file = config::read_optional_file(document);
  if (!file) return std::unexpected(refused(file.error().text()));
  if (!*file) {
    return std::unexpected(refused(fmt::format(
        "{} does not exist\nnext: name the project's folder, or the veltrax.yaml in it.",
        config::display_path(document))));
  }
  const auto decision =
      config::decide_project_trust(document, (*file)->status, trust_file,
                                   config::system_file_reader(), config::TrustList::assume_listed);
  if (decision.trusted) return {};
  return std::unexpected(
      refused(fmt::format("{} is left untrusted: {}, so the trust would not be honoured\nnext: {}, "
                          "then run this again.",
                          config::trust_line(document), decision.not_honoured, decision.remedy)));
}

std::expected<std::string, Failure> run_trust(
    const cli::TrustArgs& args, const fs::path& working_dir, const fs::path& trust_file,
    const config::Layer& flags, const config::EnvironmentSnapshot& environment,
    const api::PluginRegistry& plugins, const cli::render::Console& console, bool json) {
  const auto style = console.out_style();
  if (args.list) {
    auto listed = config::read_trust_lines(trust_file);
    if (!listed) return std::unexpected(refused(std::move(listed).error()));
    return json ? cli::render::render_report_json(*listed)
                : cli::render::render_trusted_projects_text(*listed, style);
  }
  std::string line;
  std::optional<fs::path> document;
  std::error_code error;
  if (args.revoke && args.path &&
      !fs::exists(fs::symlink_status(working_dir / *args.path, error))) {
    // A document moved or removed since is still named by its old line.
    line = config::trust_line((working_dir / *args.path).lexically_normal());
  } else {
    auto located = config::locate_project_document(args.path, working_dir);
    if (!located) return std::unexpected(refused(std::move(located).error()));
    document = std::move(*located);
    line = config::trust_line(*document);
  }
  std::expected<config::ProjectTrust, std::string> report;
  if (args.revoke) {
    report = config::remove_trust_line(trust_file, line);
  } else {
    if (auto trustworthy = check_trustworthy(*document, trust_file); !trustworthy) {
      return std::unexpected(std::move(trustworthy).error());
    }
    if (auto loads = check_loads_when_trusted(*document, flags, environment, plugins); !loads) {
      return std::unexpected(std::move(loads).error());
    }
    report = config::add_trust_line(trust_file, line);
  }
  if (!report) return std::unexpected(refused(std::move(report).error()));
  if (json) return cli::render::render_report_json(*report);
  // A document reached through a link is the file it links to: say so.
  std::optional<std::string> through;
  if (document && fs::is_symlink(fs::symlink_status(*document, error))) {
    through = config::display_path(*document);
  }
  return cli::render::render_project_trust_text(*report, args.revoke, through, style);
}

}  // namespace

int config_trust(const cli::TrustArgs& args, const config::Layer& flags,
                 const config::EnvironmentSnapshot& environment, const api::PluginRegistry& plugins,
                 const cli::render::Console& console) {
  std::error_code error;
  const auto working_dir = fs::current_path(error);
  const OutputFormat output = config::load_output_format(
      error ? std::nullopt : std::optional<fs::path>(working_dir), environment, flags);
  if (error) {
    return report_failure(
        cli::render::refusal(
            "working-directory",
            fmt::format("could not read the working directory: {}\nnext: run this from a "
                        "directory that still exists.",
                        error.message())),
        output, console);
  }
  const auto trust_file = config::trusted_projects_path(environment);
  if (!trust_file) {
    return report_failure(
        refused("no configuration folder is known, so there is no trusted-projects file\nnext: "
                "set XDG_CONFIG_HOME or HOME, then run this again."),
        output, console);
  }
  const bool json = output == OutputFormat::Json;
  auto text = run_trust(args, working_dir, *trust_file, flags, environment, plugins, console, json);
  if (!text) return report_failure(text.error(), output, console);
  auto printed = json ? cli::render::print_rendered_json(console, *text, "the trust")
                      : cli::render::print_rendered(console, *text, "the trust");
  if (!printed) return report_failure(printed.error(), output, console);
  return 0;
}

}  // namespace veltrax::driver
