// The `veltrax-source` program: hosts one built-in source, the kind and its
// settings named in the handshake, over the plug-in protocol on its standard
// input and output. It reads no argument and no variable of its own.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>

#include "platform/process.hpp"
#include "veltrax-core/subprocess/host/loop.hpp"
#include "veltrax/plugins/registry.hpp"

int main() {
  // A reader that went away is a write failure of the loop, not a silent end.
  std::signal(SIGPIPE, SIG_IGN);
  // What a hosted source's plug-in leaves running when it ends comes back
  // to this process, which ends it once its own children are gone.
  (void)veltrax::platform::adopt_orphans();
  // A hosted `subprocess` source's plug-in runs in a session of its own:
  // told to stop, this process ends it first.
  (void)veltrax::platform::end_children_on_stop_signals();
  try {
    namespace host = veltrax::core::subprocess::host;
    auto streams = host::standard_host_streams();
    auto served = host::run_host_loop(streams, veltrax::plugins::builtin_plugins(), std::nullopt);
    if (served) return 0;
    std::fprintf(stderr, "veltrax-source: %s\n", served.error().c_str());
    return 1;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "veltrax-source: out of memory\n");
    return 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "veltrax-source: internal error: %s\n", error.what());
    std::abort();
  }
}
