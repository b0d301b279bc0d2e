// The `veltrax` program.
#include <csignal>
#include <cstdio>
#include <exception>

#include "veltrax/driver/run.hpp"

int main(int argc, char** argv) {
  // A write to a closed pipe is reported as the answer's write failure.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return veltrax::driver::run_main(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "veltrax: internal error: %s\n", error.what());
    return 1;
  }
}
