// One invocation of `veltrax`, from its arguments to its exit code: parse,
// build the flag layer, read the environment, set up the clock, load the
// configuration and run exactly one verb, reporting whatever failed.
#pragma once

#include <memory>
#include <optional>

#include "veltrax-core/config/load.hpp"
#include "veltrax-plugin-api/clock.hpp"
#include "veltrax-plugin-api/source.hpp"
#include "veltrax/cli/records.hpp"
#include "veltrax/plugins/registry.hpp"
#include "veltrax/render/output.hpp"

namespace veltrax::driver {

// What a verb runs with, lent for the whole dispatch.
struct Invocation {
  const core::config::LoadedConfig& loaded;
  // The run's clock; every engine of the run takes it.
  std::shared_ptr<api::Clock> clock;
  cli::render::Console console;
  // The factories of the kinds this program holds.
  const api::PluginRegistry& plugins = plugins::builtin_plugins();
  // `--progress` (true) or `--no-progress` (false); none leaves it to
  // whether standard error is a terminal.
  std::optional<bool> progress;
};

// The whole run; the answer is the process exit code. A wrong invocation,
// help and the version end the process inside the parse.
int run_main(int argc, const char* const* argv);

// The same run over the factories of `plugins` in place of the built-in
// ones, for a program that holds other kinds.
int run_main_with(int argc, const char* const* argv, const api::PluginRegistry& plugins);

}  // namespace veltrax::driver
