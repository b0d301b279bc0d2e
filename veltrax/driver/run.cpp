/*
 * Takes a process from its arguments to an exit code. Steps run in order of what they need: plugin
 * hosting uses only the arguments, the schema and trust verbs run before the configuration is
 * loaded, and the rest receive an Invocation with configuration, clock and console. Failures
 * before the output format can be known go to the console as plain lines; later ones go through
 * report_failure in the chosen format.
 */
#include "veltrax/driver/run.hpp"

#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "veltrax-core/clock.hpp"
#include "veltrax-core/config/document.hpp"
#include "veltrax-core/config/environment.hpp"
#include "veltrax-core/config/plugins.hpp"
#include "veltrax-core/failure.hpp"
#include "veltrax-core/subprocess/host/loop.hpp"
#include "veltrax/cli/cli.hpp"
#include "veltrax/cli/flag_layer.hpp"
#include "veltrax/driver/dispatch.hpp"
#include "veltrax/driver/failure.hpp"
#include "veltrax/driver/progress_line.hpp"
#include "veltrax/driver/schema_bundle.hpp"
#include "veltrax/driver/verbs.hpp"
#include "veltrax/plugins/registry.hpp"

namespace veltrax::driver {
namespace {

// Uses the error_code form, so a deleted directory gives nullopt and not an exception. Callers
// decide whether that matters.
std::optional<std::filesystem::path> working_directory(std::error_code& error) {
  auto dir = std::filesystem::current_path(error);
  if (error) return std::nullopt;
  return dir;
}

std::expected<core::config::LoadedConfig, Failure> load_in_working_directory(
    const core::config::Layer& flags, const core::config::EnvironmentSnapshot& environment,
    const api::PluginRegistry& plugins) {
  std::error_code error;
  const auto dir = working_directory(error);
  // A missing directory stops the load here, while the callers that only want the output format
  // pass the nullopt on.
  if (!dir) {
    return std::unexpected(cli::render::refusal(
        "working-directory",
        fmt::format("could not read the working directory: {}\nnext: run this from a directory "
                    "that still exists.",
                    error.message())));
  }
  auto loaded = core::config::load_configuration(*dir, environment, flags,
                                                 core::config::known_plugins(plugins));
  if (!loaded) return std::unexpected(core::failure_from_config_error(loaded.error()));
  return std::move(*loaded);
}

}  // namespace

int run_main(int argc, const char* const* argv) {
  return run_main_with(argc, argv, plugins::builtin_plugins());
}

int run_main_with(int argc, const char* const* argv, const api::PluginRegistry& plugins) {
  const cli::Cli parsed = cli::parse_cli(argc, argv);
  const auto console = cli::render::Console::standard();

  // Must stay ahead of every step below, as each of them reads flags, environment or files that a
  // hosted plugin does not use.
  if (const auto* serve = std::get_if<cli::Verb::PluginServe>(&parsed.verb.value)) {
    // Hosting reads no configuration, no variable and no working directory:
    // the handshake carries everything the hosted source is built from.
    auto streams = core::subprocess::host::standard_host_streams();
    auto served = core::subprocess::host::run_host_loop(streams, plugins, serve->args.source);
    if (served) return 0;
    console.error_line(served.error());
    return 1;
  }

  const auto flags = cli::flag_layer(parsed.overrides);
  if (!flags) {
    console.error_line(flags.error());
    // Flags that do not combine into a layer exit with 2; hosting and clock failures exit with 1.
    return 2;
  }

  const auto environment = core::config::environment_snapshot();
  // A relative location would name a folder below the working directory:
  // it is ignored, and the user is told.
  for (const auto& notice : core::config::ignored_location_notices(environment)) {
    console.error_line(notice);
  }

  if (std::holds_alternative<cli::Verb::Schema>(parsed.verb.value)) {
    // The bundle depends on no setting, and the loader's refusals send the
    // user here: a configuration that fails to load must not break it.
    auto code = schema_command(console);
    if (code) return *code;
    // The directory error is dropped because the schema failure is the one to report; the
    // directory only helps find the output format.
    std::error_code ignored;
    return report_failure(
        code.error(),
        core::config::load_output_format(working_directory(ignored), environment, *flags), console);
  }

  if (const auto* config = std::get_if<cli::Verb::Config>(&parsed.verb.value)) {
    // The document to trust may be what keeps the configuration from loading.
    if (const auto* trust = std::get_if<cli::ConfigVerb::Trust>(&config->verb.value)) {
      return config_trust(trust->args, *flags, environment, plugins, console);
    }
  }

  auto clock = core::clock_from_environment(environment);
  if (!clock) {
    console.error_line(clock.error());
    return 1;
  }

  auto loaded = load_in_working_directory(*flags, environment, plugins);
  if (!loaded) {
    std::error_code ignored;
    // The full configuration is not available, so the format is looked up separately to report the
    // failure the way the user asked.
    const auto output =
        core::config::load_output_format(working_directory(ignored), environment, *flags);
    return report_failure(loaded.error(), output, console);
  }

  // Stays empty when neither flag is given, which leaves the choice to show_progress. Were both
  // set, --no-progress would win, being applied last.
  std::optional<bool> progress;
  if (parsed.overrides.progress) progress = true;
  if (parsed.overrides.no_progress) progress = false;
  // The invocation refers to the loaded configuration and the plugins without owning them, so both
  // must outlive the dispatch. The clock is wrapped in ProgressClock because show_progress looks
  // for that type to pass waits on.
  const Invocation invocation{*loaded, std::make_shared<ProgressClock>(std::move(*clock)), console,
                              plugins, progress};
  auto code = dispatch_command(parsed.verb, invocation);
  // By now the loaded configuration supplies the format, so no second lookup is needed.
  if (!code) return report_failure(code.error(), loaded->config.output, console);
  return *code;
}

}  // namespace veltrax::driver
