// How the Linear source judges what Linear answered: the wait its rate
// limiter asks for (from the answer's headers), whether a GraphQL error is a
// rate-limit refusal or says the addressed issue does not exist, the refusal
// built from any other GraphQL error, and the one-line bounded form in which
// Linear's text enters a message of ours.
//
// None of these fails: what cannot be read does not classify.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/http.hpp"
#include "veltrax-linear/envelope.hpp"
#include "veltrax-plugin-api/error.hpp"

namespace veltrax::linear {

// The wait the headers ask for, to the millisecond: the latest of the reset
// headers (epoch milliseconds, against `now`), else `retry-after` seconds.
std::optional<std::chrono::milliseconds> retry_after_from_headers(
    std::span<const platform::HttpHeader> headers, std::chrono::system_clock::time_point now);

// A wait in whole seconds, rounded up.
std::uint64_t whole_seconds_rounded_up(std::chrono::milliseconds wait);

// `rate-limited` "Linear returned HTTP {status}" when the error's code says
// so, with the header wait, else the error's `retryAfter`.
std::optional<api::SourceError> rate_limit_from_extensions(const GqlError& error,
                                                           std::optional<std::uint64_t> header_wait,
                                                           std::uint16_t status);

// Whether the error says the addressed issue does not exist.
bool is_not_found_error(const GqlError& error);

// The `refused` error of any other GraphQL error.
api::SourceError refusal_from_graphql_error(GqlError error);

// Runs of white space and control characters as one space, none at either
// end, and at most 400 characters followed by "…".
std::string compact_service_message(std::string_view text);

}  // namespace veltrax::linear
