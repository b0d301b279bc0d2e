// RFC 3339 date-times: the instants of the contract (UTC, nanosecond
// precision) and their text form.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace veltrax::platform {

// Nanoseconds counted in 128 bits: 64 would end in 2262 and begin in 1677,
// and an instant of any year from 0000 to 9999 must read and write back.
using TimestampTicks = std::chrono::duration<__int128, std::nano>;

// A UTC instant with nanosecond precision. Chrono durations and time points
// of nanoseconds or coarser convert to it as they stand. The difference of
// two counts 128-bit ticks, which streams cannot print: cast it to
// `std::chrono::nanoseconds` (or coarser) first.
using Timestamp = std::chrono::time_point<std::chrono::system_clock, TimestampTicks>;

// `YYYY-MM-DDTHH:MM:SS`, a fraction of 3, 6 or 9 digits only when the
// instant has one (the fewest that hold it exactly), then `Z`. An instant
// outside years 0000 to 9999, which the reader never gives, has its year
// written with a sign and at least four digits.
std::string format_rfc3339(Timestamp t);

// Reads `YYYY-MM-DD`, `T` (or `t` or a space), `HH:MM:SS` (a second of 60
// is the next minute's first), an optional fraction of any number of digits
// (nanoseconds kept), then `Z`, `z` or an offset `+HH:MM`/`-HH:MM` (the minus
// also as U+2212), converted to UTC. The refusals are "input contains invalid
// characters", "premature end of input", "trailing input" and "input is out
// of range" (a date that does not exist, or an instant the offset moves out
// of years 0000 to 9999 in UTC, which no text of this form could write).
std::expected<Timestamp, std::string> parse_rfc3339(std::string_view text);

// As format_rfc3339, with the offset written "+00:00" in place of "Z"
// (GitHub's search qualifiers take this form).
std::string format_rfc3339_utc_offset(Timestamp t);

// An RFC 2822 date-time, the form of an HTTP `Date` header: an optional day
// name and comma, the day, the month's three-letter name, a year of four
// digits, `HH:MM` with optional `:SS`, and a zone (`+hhmm`/`-hhmm`, or one
// of UT, GMT, Z, EST, EDT, CST, CDT, MST, MDT, PST, PDT), converted to UTC;
// "Sun, 06 Nov 1994 08:49:37 GMT" is one. Anything else is refused with
// "not an RFC 2822 date-time".
std::expected<Timestamp, std::string> parse_rfc2822(std::string_view text);

}  // namespace veltrax::platform
