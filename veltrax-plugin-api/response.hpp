// The response envelope: the one line of JSON text a plug-in program answers
// each request with. This is the envelope as read; whether it answers the
// request sent, and whether it carries exactly one of a result and an error,
// is for the protocol client to decide.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "veltrax-plugin-api/error.hpp"
#include "veltrax-plugin-api/json_read.hpp"

namespace veltrax::api {

struct Response {
  // The id of the request answered.
  std::string id;
  // Any value; a `null` result is no result.
  std::optional<nlohmann::json> result;
  std::optional<SourceError> error;

  friend bool operator==(const Response&, const Response&) = default;
};

// `id` required; `result` and `error` may be absent, `null`, or left off the
// end of the array form ("struct Response with 3 elements").
bool read_json(JsonReader& in, Response& out);

// One protocol line (a line end left on it is white space), or the refusal
// text with its position.
std::expected<Response, std::string> read_response(std::string_view line);

// As above, refusing more than `max_values` values and member names with
// `platform::value_limit_failure(max_values)`; `values` is then set to how
// many it read.
std::expected<Response, std::string> read_response(std::string_view line, std::size_t max_values,
                                                   std::size_t& values);

// The compact line text (without its line end): `id`, then `result` and
// `error` when present; an absent one is left out, never written as `null`.
std::string write_response_envelope(const Response& response);

}  // namespace veltrax::api
