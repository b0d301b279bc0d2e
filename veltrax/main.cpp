// The `veltrax` program.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#include "platform/process.hpp"
#include "veltrax/driver/run.hpp"

int main(int argc, char** argv) {
  // A write to a closed pipe is reported as the answer's write failure.
  std::signal(SIGPIPE, SIG_IGN);
  // What a plug-in or a check command leaves running when it ends comes
  // back to this process, which ends it once its own children are gone.
  (void)veltrax::platform::adopt_orphans();
  // Its children run in sessions of their own, out of reach of the
  // terminal's Ctrl-C: told to stop, this process ends them first.
  (void)veltrax::platform::end_children_on_stop_signals();
  (void)veltrax::platform::raise_open_file_limit();
  try {
    return veltrax::driver::run_main(argc, argv);
  } catch (const std::bad_alloc&) {
    // Not a defect but a limit of this machine: a failure like any other.
    std::fprintf(stderr, "veltrax: out of memory\n");
    return 1;
  } catch (const std::exception& error) {
    // Every expected failure is a value; an exception here is a defect, and a
    // defect must not pass for one of the exit codes a caller acts on.
    std::fprintf(stderr, "veltrax: internal error: %s\n", error.what());
    std::abort();
  }
}
