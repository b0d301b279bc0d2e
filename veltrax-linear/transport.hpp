// The one way the Linear source reaches Linear: a POST of one fixed
// document with its variables to the configured endpoint, the API key as
// the whole `Authorization` value, and the answer classified into its
// `data`, its first GraphQL error, or a SourceError.
//
// The transport never retries and never sleeps: a rate limit comes back as
// `rate-limited` with the wait the answer asked for. Only 307 and 308
// redirects within the endpoint's origin are followed, so the key never
// reaches another origin; every request runs under the client's time limits.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/http.hpp"
#include "platform/url.hpp"
#include "veltrax-linear/envelope.hpp"
#include "veltrax-linear/team.hpp"

namespace veltrax::linear {

class LinearSource;

// What one request needs of its source.
struct LinearTransport {
  const platform::HttpClient& http;
  const platform::Url& endpoint;
  std::string_view api_key;
  // The UTC wall clock the rate-limit reset headers are read against.
  std::function<std::chrono::system_clock::time_point()> utc_now;
};

// The answer's `data`, its first GraphQL error, or a failure.
using GraphqlOutcome = std::variant<nlohmann::json, GqlError, api::SourceError>;

GraphqlOutcome linear_graphql(const LinearTransport& transport, std::string_view document,
                              const nlohmann::json& variables);
// As `linear_graphql`, a rate-limited failure keeping only its wait.
GraphqlOutcome linear_graphql_outcome(const LinearTransport& transport, std::string_view document,
                                      const nlohmann::json& variables);
// The `data`, a GraphQL error becoming its refusal. Every document but the
// team lookup and the health probe is sent only once the source's team
// resolves (`require_configured_team`).
SourceResult<nlohmann::json> linear_request(const LinearSource& source, std::string_view document,
                                            const nlohmann::json& variables);
// The same, for the `sources fields` setup.
SourceResult<nlohmann::json> linear_request_for_setup(const LinearSource& source,
                                                      std::string_view document,
                                                      const nlohmann::json& variables);

}  // namespace veltrax::linear
