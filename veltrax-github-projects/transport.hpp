// What every GraphQL call of the GitHub Projects source goes through, short
// of the HTTP exchange itself: mutation pacing, recognising and classifying
// rate-limit refusals, waiting them out within the call's budget, accounting
// each attempt, reading the errors and data of an answer, and stamping the
// time GitHub served it.
//
// Every wait sleeps on the source's `Clock`; only the reset hint of a
// refused answer reads the UTC wall clock, which callers pass in.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "veltrax-github-projects/accounting.hpp"
#include "veltrax-github-projects/config.hpp"
#include "veltrax-plugin-api/clock.hpp"
#include "veltrax-plugin-api/error.hpp"

namespace veltrax::github {

// Pacing settings with their defaults applied, as durations.
struct ResolvedPacing {
  api::Duration min_mutation_interval = api::Duration::from_milliseconds(750);
  api::Duration retry_backoff = api::Duration::from_milliseconds(1000);
  api::Duration retry_budget = api::Duration::from_milliseconds(120000);

  friend bool operator==(const ResolvedPacing&, const ResolvedPacing&) = default;
};

// The pacing, or a `config` refusal of a value above MAX_PACING_MS or of a
// zero backoff with a budget to spend.
std::expected<ResolvedPacing, api::SourceError> resolve_pacing(const PacingConfig& config,
                                                               std::string_view source_name);

// Whether the document, past its leading Unicode white space, begins with
// "mutation" (case-sensitive).
bool is_mutation_document(std::string_view document);

// What the progress of a long command shows while a call waits.
inline constexpr std::string_view kWaitingOutPacing = "waiting out the board's write pacing";
inline constexpr std::string_view kWaitingOutRefusal = "waiting out GitHub's rate limit";

// The last mutation time of one source, on its clock's timeline. It lives as
// long as the source and only moves forward.
class MutationPacer {
 public:
  // How long to sleep before sending a mutation (zero for none). The slot
  // handed out is stored, so mutations asked together take successive slots.
  api::Duration reserve_mutation_slot(api::Clock& clock, api::Duration interval);
  // A mutation attempt has ended, whatever its outcome.
  void note_mutation_sent(api::Clock& clock, api::Duration interval);
  std::optional<api::Duration> last_mutation_time() const;

 private:
  mutable std::mutex mutex_;
  std::optional<api::Duration> last_;
};

// "+12" and " 12 " read 12; a sign other than one leading "+", anything but
// digits, an empty value or a byte outside tab and 32 to 126 read nothing.
std::optional<std::uint64_t> parse_header_seconds(std::string_view value);

// The first values of the headers a refusal is judged by.
struct RateLimitHeaders {
  std::optional<std::string> retry_after;  // retry-after
  std::optional<std::string> remaining;    // x-ratelimit-remaining
  std::optional<std::string> reset;        // x-ratelimit-reset
};

// `x-ratelimit-remaining` is exactly "0".
bool remaining_is_zero(const RateLimitHeaders& headers);

// `retry-after` in seconds; else, when nothing remains, the reset time less
// `unix_now_seconds` (not below 0); else none.
std::optional<std::uint64_t> retry_hint(const RateLimitHeaders& headers,
                                        std::int64_t unix_now_seconds);

enum class RateLimitClass { primary, secondary };

// A GitHub answer's JSON as `read_github_json` read it, or why it does not
// read: an answer is read once, and every judgement below is made of that.
using GitHubJson = std::expected<nlohmann::json, std::string>;

// Whether an answer is a rate-limit refusal, and of which limiter. `parsed`
// is `body` as `read_github_json` reads it.
std::optional<RateLimitClass> classify_rate_limit(int status, bool remaining_zero,
                                                  std::string_view body);
std::optional<RateLimitClass> classify_rate_limit(int status, bool remaining_zero,
                                                  std::string_view body, const GitHubJson& parsed);

// The per-call retry state.
struct RetryState {
  api::Duration waited;
  std::uint32_t waits = 0;
  api::Duration backoff;
};

// The rate-limited error that ends a call whose budget is spent.
api::SourceError rate_limit_refusal_message(RateLimitClass limiter,
                                            std::optional<std::uint64_t> hint,
                                            std::string_view phrase, const RetryState& state,
                                            api::Duration next_wait, api::Duration budget);

// The wait before the next attempt after a refusal, or none to give up: the
// backoff, or the larger hint; none when it is zero or exceeds what is left of
// the budget.
std::optional<api::Duration> next_retry_wait(const RetryState& state,
                                             std::optional<std::uint64_t> hint,
                                             api::Duration budget);

// After a served wait: counted, and the backoff doubled (saturating).
void note_retry_waited(RetryState& state, api::Duration wait);

// What one attempt ended with.
struct RateLimitRefusal {
  RateLimitClass limiter = RateLimitClass::primary;
  std::optional<std::uint64_t> hint;
};

struct AttemptOutcome {
  // The stamped data, an error, or a refusal to wait out.
  std::variant<nlohmann::json, api::SourceError, RateLimitRefusal> result;
  std::optional<std::uint64_t> cost;  // a 2xx answer's reported cost
};

// What one call needs of its source.
struct CallContext {
  api::Clock& clock;
  const ResolvedPacing& pacing;
  MutationPacer& pacer;
  RequestLog& log;
};

// One exchange with GitHub.
using Attempt = std::function<AttemptOutcome()>;

// Runs attempts until one is not a refusal or the budget is spent: paces a
// mutation before each attempt, records every attempt, notes each mutation
// attempt's end, and waits refusals out on the clock.
std::expected<nlohmann::json, api::SourceError> run_attempts(const CallContext& call,
                                                             std::string_view document,
                                                             const Attempt& attempt);

// Each of `first`, `nestedFirst`, `boardItems` and `originFirst` the
// variables carry must be an integer from 1 to 100, else `refused` "GitHub
// page size {} must be between 1 and 100, not {}".
std::expected<void, api::SourceError> check_page_sizes(const nlohmann::json& variables);

// A GitHub answer's JSON, held to `platform::kMaxAnswerValues` values; the
// failure reads "invalid JSON: {}" with the reader's text, or the value
// limit's own text, each to follow "GitHub returned ".
GitHubJson read_github_json(std::string_view body);

// The `data` object of a 2xx answer body, or the error the body states.
// `token_env` names the credential in an access refusal.
std::expected<nlohmann::json, api::SourceError> check_graphql_errors(std::string_view body,
                                                                     std::string_view token_env);
std::expected<nlohmann::json, api::SourceError> check_read_graphql_errors(
    GitHubJson parsed, std::string_view token_env);

// `/data/rateLimit/cost` of a JSON body, when a non-negative integer.
std::optional<std::uint64_t> reported_cost(std::string_view body);
std::optional<std::uint64_t> reported_read_cost(const GitHubJson& parsed);

// Sets "veltraxServedAt" beside every `updatedAt`, at any depth.
void stamp_served_at(nlohmann::json& value, std::string_view served_at);

// The served-at text of a `Date` header value: RFC 3339 with "+00:00", or
// none when the value is not a visible-ASCII RFC 2822 date-time.
std::optional<std::string> served_at_text(std::string_view date_header);

}  // namespace veltrax::github
