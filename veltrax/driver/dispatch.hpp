// The dispatch: exactly one parsed verb run against the loaded
// configuration, answering the exit code the verb decided (0 or 4) or the
// command's failure.
#pragma once

#include <expected>

#include "veltrax/cli/records.hpp"
#include "veltrax/driver/failure.hpp"
#include "veltrax/driver/run.hpp"

namespace veltrax::driver {

std::expected<int, Failure> dispatch_command(const cli::Verb& verb, const Invocation& invocation);

}  // namespace veltrax::driver
