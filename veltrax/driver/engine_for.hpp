// The engine a verb runs on, built from the loaded configuration, the
// run's credentials and its clock.
#pragma once

#include <expected>

#include "veltrax-core/engine/engine.hpp"
#include "veltrax/driver/failure.hpp"
#include "veltrax/driver/run.hpp"

namespace veltrax::driver {

// Never fails: a source that cannot be built stays in the engine with the
// reason, for the verb to meet as that source's failure.
core::Engine engine_for_command(const Invocation& inv);

// The end of the command for every source of one engine, told once. A verb
// holds one beside its engine and calls `finish` when its work is done and
// before it prints anything, so that a source failing to keep what it held
// back fails the command rather than being reported a success. A verb that
// leaves early (its work failed, or a value was refused) tells the sources
// on its way out, before its failure is reported; their failures are then
// dropped, the verb's own failure being the command's.
class [[nodiscard]] CommandEnd {
 public:
  // `engine` must outlive this: declare it after the engine.
  explicit CommandEnd(const core::Engine& engine) : engine_(&engine) {}
  CommandEnd(const CommandEnd&) = delete;
  CommandEnd& operator=(const CommandEnd&) = delete;
  ~CommandEnd();

  // Tells the sources now; the first failure is the command's, carrying the
  // write the command had sent (the caches forget it at the end).
  std::expected<void, Failure> finish();

 private:
  const core::Engine* engine_;
};

// Every configured source, built or not, sorted by name as bytes.
std::vector<core::SourceListing> source_listing(const core::Engine& engine);

}  // namespace veltrax::driver
