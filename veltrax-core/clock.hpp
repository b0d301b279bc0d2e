// The run's clock: the system clock, or the simulated clock a test names in
// `QZV_SIMULATED_CLOCK`.
//
// The simulated clock hands every question about the time and every sleep to
// a test's clock server on loopback, one line each way, so a test can drive
// waits that would take minutes in a fraction of a second and several
// processes can share one timeline. A clock that stops making sense (the
// server goes away, answers garbage, or time runs backwards) leaves the run
// with no time at all, so the process stops rather than carry on.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "veltrax-core/config/environment.hpp"
#include "veltrax-plugin-api/clock.hpp"

namespace veltrax::core {

inline constexpr std::string_view kSimulatedClockVariable = "QZV_SIMULATED_CLOCK";

// Where a simulated clock lives and who this process is to it.
struct SimulatedClockAddress {
  // The IP address and port as written back in messages: "127.0.0.1:7000",
  // "[::1]:7000".
  std::string address;
  bool is_loopback = false;
  uint64_t client = 0;
};

// `<address>/<client>` read as a socket address and a client number, or none
// when it is not of that form. Nothing is checked beyond the form.
std::optional<SimulatedClockAddress> parse_simulated_clock_address(std::string_view text);

// The run's clock: the system clock when `QZV_SIMULATED_CLOCK` is unset or
// blank, else a simulated clock attached to the server it names. A failure is
// the message the driver reports as the invocation's failure.
std::expected<std::shared_ptr<api::Clock>, std::string> clock_from_environment(
    const config::EnvironmentSnapshot& env);

}  // namespace veltrax::core
