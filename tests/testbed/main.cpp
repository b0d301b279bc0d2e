// `veltrax-testbed`: the `veltrax` program with the counting source kind in
// place of the in-memory kind, so that tests and benchmarks can run the
// local task cache end to end. It is built with the tests only.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "tests/support/counting_source.hpp"
#include "veltrax/driver/run.hpp"
#include "veltrax/plugins/registry.hpp"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    veltrax::api::PluginRegistry plugins;
    plugins.add(veltrax::test::counting_plugin());
    // The built-in in-memory kind is refused: the counting kind holds its word.
    for (const auto& plugin : veltrax::plugins::builtin_plugins().plugins()) plugins.add(plugin);
    return veltrax::driver::run_main_with(argc, argv, plugins);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "veltrax: internal error: %s\n", error.what());
    std::abort();
  }
}
