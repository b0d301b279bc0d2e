// The engine a verb runs on, built from the loaded configuration, the
// run's credentials and its clock.
#pragma once

#include "veltrax-core/engine/engine.hpp"
#include "veltrax/driver/run.hpp"

namespace veltrax::driver {

// Never fails: a source that cannot be built stays in the engine with the
// reason, for the verb to meet as that source's failure.
core::Engine engine_for_command(const Invocation& inv);

// Every configured source, built or not, sorted by name as bytes.
std::vector<core::SourceListing> source_listing(const core::Engine& engine);

}  // namespace veltrax::driver
