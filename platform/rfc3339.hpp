// RFC 3339 date-times: the instants of the contract (UTC, nanosecond
// precision) and their text form.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace veltrax::platform {

// A UTC instant with nanosecond precision (years 1678 to 2261).
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// `YYYY-MM-DDTHH:MM:SS`, a fraction of 3, 6 or 9 digits only when the
// instant has one (the fewest that hold it exactly), then `Z`.
std::string format_rfc3339(Timestamp t);

// Reads `YYYY-MM-DD`, `T` (or `t` or a space), `HH:MM:SS` (a second of 60
// is the next minute's first), an optional fraction of any number of digits
// (nanoseconds kept), then `Z`, `z` or an offset `+HH:MM`/`-HH:MM` (the minus
// also as U+2212), converted to UTC. The refusals are "input contains invalid
// characters", "premature end of input", "trailing input" and "input is out
// of range".
std::expected<Timestamp, std::string> parse_rfc3339(std::string_view text);

}  // namespace veltrax::platform
