// The dispatch: exactly one parsed verb run against the loaded
// configuration, answering the exit code the verb decided (0 or 4) or the
// command's failure.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "veltrax/cli/records.hpp"
#include "veltrax/driver/failure.hpp"
#include "veltrax/driver/run.hpp"

namespace veltrax::driver {

std::expected<int, Failure> dispatch_command(const cli::Verb& verb, const Invocation& invocation);

// The message of a verb this build does not hold, named by its path.
std::string not_available_message(std::string_view verb_path);

// The `not-available` refusal of such a verb.
std::expected<int, Failure> not_available(std::string_view verb_path);

}  // namespace veltrax::driver
