/*
 * Runs a GraphQL call as a loop of attempts and turns raw GitHub answers into data, errors or
 * rate-limit refusals. run_attempts drives the loop: it takes a slot from MutationPacer for a
 * mutation, runs the attempt, records its cost, then returns the result or sleeps and goes round
 * again. RetryState belongs to one call, while the pacer's last time is shared between calls and
 * guarded by its mutex. The parsing and judging functions keep no state between calls. Time sums
 * are made in 128-bit nanoseconds and clamped on the way back to a Duration.
 */
#include "veltrax-github-projects/transport.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "platform/json_text.hpp"
#include "platform/rfc3339.hpp"
#include "platform/unicode.hpp"
#include "veltrax-github-projects/operations.hpp"
#include "veltrax-plugin-api/wait_notice.hpp"

namespace veltrax::github {

namespace {

using Nanos = unsigned __int128;
constexpr Nanos kGhNanosPerSecond = 1'000'000'000;
// The largest value a Duration can hold: the full 64-bit seconds plus 999,999,999 nanoseconds. It
// needs the 128-bit type, since the product is far beyond 64 bits.
constexpr Nanos kGhLargestDuration =
    static_cast<Nanos>(std::numeric_limits<std::uint64_t>::max()) * kGhNanosPerSecond +
    (kGhNanosPerSecond - 1);

// Saturates instead of wrapping, so an oversized sum becomes the longest duration and not a short
// one. 1,500,000,000 gives 1 second and 500,000,000 nanoseconds.
api::Duration duration_of_nanos(Nanos nanos) {
  nanos = std::min(nanos, kGhLargestDuration);
  return {static_cast<std::uint64_t>(nanos / kGhNanosPerSecond),
          static_cast<std::uint32_t>(nanos % kGhNanosPerSecond)};
}

api::Duration duration_of_seconds(std::uint64_t seconds) {
  return {seconds, 0};
}

// "63.0s": seconds with one decimal.
std::string seconds_text(api::Duration duration) {
  const double seconds =
      static_cast<double>(duration.seconds) + static_cast<double>(duration.nanoseconds) / 1e9;
  return fmt::format("{:.1f}s", seconds);
}

// Only A to Z change, whatever the locale, and the bytes of multi-byte UTF-8 characters pass
// through untouched.
std::string lower_ascii(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

// The search is case-sensitive, so callers pass text already through lower_ascii and needles
// written in lower case.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::ranges::any_of(needles,
                             [&](std::string_view n) { return text.find(n) != text.npos; });
}

// A pacing setting in milliseconds, its default when absent, refused above
// the bound.
std::expected<api::Duration, api::SourceError> pacing_member(std::optional<std::uint64_t> value,
                                                             std::uint64_t default_ms,
                                                             std::string_view name,
                                                             std::string_view source_name) {
  // The bound itself is accepted. An absent setting skips the check and takes its default below.
  if (value && *value > MAX_PACING_MS) {
    return std::unexpected(api::SourceError::config(fmt::format(
        "pacing.{} of source {} is {} ms, and the most any pacing setting may be is {} ms — an "
        "hour, which is already far past GitHub's own harshest published limit",
        name, source_name, *value, MAX_PACING_MS)));
  }
  return api::Duration::from_milliseconds(value.value_or(default_ms));
}

}  // namespace

std::expected<ResolvedPacing, api::SourceError> resolve_pacing(const PacingConfig& config,
                                                               std::string_view source_name) {
  auto backoff = pacing_member(config.retry_backoff_ms, 1000, "retry_backoff_ms", source_name);
  if (!backoff) return std::unexpected(std::move(backoff.error()));
  auto budget = pacing_member(config.retry_budget_ms, 120000, "retry_budget_ms", source_name);
  if (!budget) return std::unexpected(std::move(budget.error()));
  // The backoff grows only by doubling, so a zero would stay zero however many refusals came. Zero
  // for both settings is accepted: next_retry_wait then gives up at the first refusal.
  if (*backoff == api::Duration{} && *budget != api::Duration{}) {
    return std::unexpected(api::SourceError::config(fmt::format(
        "pacing.retry_backoff_ms of source {} is 0 while pacing.retry_budget_ms is {} ms; a "
        "schedule of zero-length waits spends none of that budget, so it would retry a refusal "
        "forever. Set a backoff of at least 1 ms, or set retry_budget_ms to 0 to report a "
        "refusal without waiting at all",
        source_name, config.retry_budget_ms.value_or(120000))));
  }
  auto interval =
      pacing_member(config.min_mutation_interval_ms, 750, "min_mutation_interval_ms", source_name);
  if (!interval) return std::unexpected(std::move(interval.error()));
  // The values follow the field order of ResolvedPacing: interval, backoff, budget. All three have
  // the same type, so a swap would still compile.
  return ResolvedPacing{*interval, *backoff, *budget};
}

bool is_mutation_document(std::string_view document) {
  for (const platform::CodePoint& c : platform::Utf8CodePoints(document)) {
    if (c.valid && platform::is_white_space(c.value)) continue;
    // The first code point that is invalid or not white space decides the answer. This is a plain
    // prefix test at that offset; an empty or all-blank document falls out of the loop and is not
    // a mutation.
    return document.substr(c.offset).starts_with("mutation");
  }
  return false;
}

api::Duration MutationPacer::reserve_mutation_slot(api::Clock& clock, api::Duration interval) {
  if (interval == api::Duration{}) return {};
  // Held from reading last_ to storing the new slot; otherwise two threads could read the same
  // last time and be given the same slot.
  const std::lock_guard lock(mutex_);
  const api::Duration now = clock.elapsed();
  if (!last_) {
    last_ = now;
    return {};
  }
  const Nanos earliest = last_->total_nanoseconds() + interval.total_nanoseconds();
  // A sum past the largest duration cannot be stored as a slot, so pacing starts again from the
  // present with no pause.
  if (earliest > kGhLargestDuration) {
    last_ = now;
    return {};
  }
  // Taking the later of the two keeps the unsigned subtraction below from wrapping, and means a
  // long idle spell earns no burst of unpaced mutations.
  const Nanos slot = std::max(earliest, now.total_nanoseconds());
  // The stored time may lie in the future, since it is the moment the mutation is due and not the
  // moment of the call.
  last_ = duration_of_nanos(slot);
  return duration_of_nanos(slot - now.total_nanoseconds());
}

// Moves the spacing to start at the attempt's end. With a 750 ms interval, a mutation due at
// 10.750 s that ends at 11.100 s puts the next one at 11.850 s.
void MutationPacer::note_mutation_sent(api::Clock& clock, api::Duration interval) {
  if (interval == api::Duration{}) return;
  const std::lock_guard lock(mutex_);
  const api::Duration now = clock.elapsed();
  // Another caller may already hold a later slot, so the larger time wins; writing the present
  // time over it would hand that slot out twice.
  last_ = last_ ? std::max(*last_, now) : now;
}

std::optional<api::Duration> MutationPacer::last_mutation_time() const {
  const std::lock_guard lock(mutex_);
  return last_;
}

std::optional<std::uint64_t> parse_header_seconds(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 32 || byte > 126)) return std::nullopt;
  }
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // Removed after trimming and only once, so "++5" and "+ 5" both fail in the digit loop. A lone
  // "+" leaves nothing and is caught by the next check.
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because the product itself could wrap. 18446744073709551615 still
    // reads, while the same number ending in 6 is refused.
    if (seconds > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    seconds = seconds * 10 + digit;
  }
  return seconds;
}

bool remaining_is_zero(const RateLimitHeaders& headers) {
  // Compares the text, not a number, so "00" or " 0" does not count.
  return headers.remaining && *headers.remaining == "0";
}

std::optional<std::uint64_t> retry_hint(const RateLimitHeaders& headers,
                                        std::int64_t unix_now_seconds) {
  if (headers.retry_after) {
    // A retry-after that is not a count of seconds, such as an HTTP date, does not end the search;
    // the reset header is tried next.
    if (auto seconds = parse_header_seconds(*headers.retry_after)) return seconds;
  }
  if (!remaining_is_zero(headers) || !headers.reset) return std::nullopt;
  const auto reset = parse_header_seconds(*headers.reset);
  if (!reset) return std::nullopt;
  // A clock before 1970 is raised to 0 first, as a negative value would turn into a huge unsigned
  // one.
  const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(unix_now_seconds, 0));
  // A reset of 1700000060 at time 1700000000 gives 60. A reset already past gives a hint of 0,
  // which differs from no hint but leaves the backoff to set the wait.
  return *reset > now ? *reset - now : 0;
}

std::optional<RateLimitClass> classify_rate_limit(int status, bool remaining_zero,
                                                  std::string_view body) {
  return classify_rate_limit(status, remaining_zero, body, read_github_json(body));
}

// Builds one lower-case text of GitHub's own error wording, then tests it in order. When the body
// is JSON only the top-level message and each error's message and type are used, so an issue title
// under data that mentions a rate limit cannot be taken for a refusal.
std::optional<RateLimitClass> classify_rate_limit(int status, bool remaining_zero,
                                                  std::string_view body, const GitHubJson& parsed) {
  const bool success = status >= 200 && status <= 299;
  std::string signal;
  if (parsed) {
    std::vector<std::string> pieces;
    if (parsed->is_object()) {
      if (auto message = parsed->find("message");
          message != parsed->end() && message->is_string()) {
        pieces.push_back(message->get<std::string>());
      }
      if (auto errors = parsed->find("errors"); errors != parsed->end() && errors->is_array()) {
        for (const auto& error : *errors) {
          if (!error.is_object()) continue;
          for (const char* member : {"message", "type"}) {
            if (auto piece = error.find(member); piece != error.end() && piece->is_string()) {
              pieces.push_back(piece->get<std::string>());
            }
          }
        }
      }
    }
    signal = fmt::format("{}", fmt::join(pieces, "; "));
  } else if (!success) {
    // A failed answer that is not readable JSON, such as an HTML page, is searched whole. An
    // unreadable 2xx answer leaves the signal empty.
    signal = std::string(body);
  }
  signal = lower_ascii(signal);
  // Comes before the status tests, because a 429 may come from either limiter and only the wording
  // tells them apart.
  if (contains_any(signal, {"secondary rate limit", "temporarily blocked from content creation",
                            "abuse detection", "submitted too quickly", "exceeded a secondary"})) {
    return RateLimitClass::secondary;
  }
  if (status == 429) return RateLimitClass::primary;
  if (remaining_zero && !success) return RateLimitClass::primary;
  // From here on only 2xx answers remain. GraphQL can report a refusal with status 200, as an
  // error of type RATE_LIMITED, which matches the last phrase below in lower case.
  if (!success) return std::nullopt;
  if (contains_any(signal, {"api rate limit exceeded", "api rate limit already exceeded",
                            "rate limit exceeded", "rate_limited"})) {
    return RateLimitClass::primary;
  }
  return std::nullopt;
}

// state covers the waits already served, while next_wait is the one that was not taken. The hint
// goes into the error as its own value as well as shaping that wait.
api::SourceError rate_limit_refusal_message(RateLimitClass limiter,
                                            std::optional<std::uint64_t> hint,
                                            std::string_view phrase, const RetryState& state,
                                            api::Duration next_wait, api::Duration budget) {
  const bool primary = limiter == RateLimitClass::primary;
  const std::string_view name =
      primary ? "GitHub's primary API rate limit" : "GitHub's secondary rate limit";
  const std::string_view advice =
      primary ? "That is the budget `gh api rate_limit` reports, so that endpoint says when it "
                "comes back."
              : "That limiter is not the primary API budget: `gh api rate_limit` reports the "
                "primary budget and does not report this one, so budget showing there says "
                "nothing about this refusal, and every further attempt extends it.";
  const std::string_view next =
      primary ? "wait for the reset `gh api rate_limit` reports, then run the command again."
              : "leave this board alone for a few minutes, then run the command again — or "
                "raise pacing.min_mutation_interval_ms on this source so it writes more slowly.";
  const std::string waits = fmt::format("{} refusal{}", state.waits, state.waits == 1 ? "" : "s");
  return api::SourceError::rate_limited(
      hint, fmt::format("{} refused this source while {}; it waited {} out over {} and was refused "
                        "again, and the next wait of {} would take it past the {} one call may "
                        "spend waiting. {} next: {}",
                        name, phrase, waits, seconds_text(state.waited), seconds_text(next_wait),
                        seconds_text(budget), advice, next));
}

// With a 1 s backoff, a 120 s budget and no hints, the waits are 1, 2, 4, 8, 16 and 32 s, 63 s in
// all. The next would be 64 s with only 57 s left, so the call gives up.
std::optional<api::Duration> next_retry_wait(const RetryState& state,
                                             std::optional<std::uint64_t> hint,
                                             api::Duration budget) {
  api::Duration wait = state.backoff;
  if (hint) wait = std::max(wait, duration_of_seconds(*hint));
  // The comparison guards the unsigned subtraction, which would wrap if more had been waited than
  // the budget allows.
  const api::Duration left =
      budget > state.waited
          ? duration_of_nanos(budget.total_nanoseconds() - state.waited.total_nanoseconds())
          : api::Duration{};
  // A wait equal to what is left is still served. A hint longer than that is not cut short to fit:
  // the call ends at once, without sleeping.
  if (wait == api::Duration{} || wait > left) return std::nullopt;
  return wait;
}

void note_retry_waited(RetryState& state, api::Duration wait) {
  state.waited = duration_of_nanos(state.waited.total_nanoseconds() + wait.total_nanoseconds());
  ++state.waits;
  // Doubles whatever wait was served. After a hinted wait of 10 s with a 1 s backoff, waited grows
  // by 10 s but the backoff only becomes 2 s.
  state.backoff = duration_of_nanos(state.backoff.total_nanoseconds() * 2);
}

namespace {

// What a refusal's wait would be, for the message when the call gives up.
api::Duration refused_wait(const RetryState& state, std::optional<std::uint64_t> hint) {
  // Chooses the wait as next_retry_wait does but without the budget test, so the two must change
  // together or the message would name the wrong wait.
  return hint ? std::max(state.backoff, duration_of_seconds(*hint)) : state.backoff;
}

// A refusal counts as 0. Any other outcome, errors included, counts its reported cost, or 1 when
// none was reported.
RequestRecord graphql_record_of(const AttemptOutcome& outcome) {
  if (std::holds_alternative<RateLimitRefusal>(outcome.result)) {
    return {RequestCall::graphql, 0, RequestBasis::refused};
  }
  if (outcome.cost) return {RequestCall::graphql, *outcome.cost, RequestBasis::reported};
  return {RequestCall::graphql, 1, RequestBasis::assumed};
}

}  // namespace

std::expected<nlohmann::json, api::SourceError> run_attempts(const CallContext& call,
                                                             std::string_view document,
                                                             const Attempt& attempt) {
  const bool mutation = is_mutation_document(document);
  const std::string_view phrase = operation_phrase(document);
  RetryState state{{}, 0, call.pacing.retry_backoff};
  while (true) {
    if (mutation) {
      // Inside the loop, so a retried mutation takes a fresh slot after its refusal wait. This
      // pause is not added to state.waited and spends none of the retry budget.
      const api::Duration pause =
          call.pacer.reserve_mutation_slot(call.clock, call.pacing.min_mutation_interval);
      if (pause != api::Duration{}) api::sleep_for(call.clock, pause, kWaitingOutPacing);
    }
    AttemptOutcome outcome = attempt();
    // Recorded before any return below, so failed and refused attempts are logged too.
    record_request(call.log, graphql_record_of(outcome));
    // Also ahead of the returns: a mutation that failed or was refused still pushes back the next
    // one from this source.
    if (mutation) call.pacer.note_mutation_sent(call.clock, call.pacing.min_mutation_interval);
    if (auto* data = std::get_if<nlohmann::json>(&outcome.result)) return std::move(*data);
    // Errors other than a rate-limit refusal end the call at once and are not retried.
    if (auto* error = std::get_if<api::SourceError>(&outcome.result)) {
      return std::unexpected(std::move(*error));
    }
    const auto refusal = std::get<RateLimitRefusal>(outcome.result);
    const auto wait = next_retry_wait(state, refusal.hint, call.pacing.retry_budget);
    if (!wait) {
      return std::unexpected(rate_limit_refusal_message(refusal.limiter, refusal.hint, phrase,
                                                        state, refused_wait(state, refusal.hint),
                                                        call.pacing.retry_budget));
    }
    api::sleep_for(call.clock, *wait, kWaitingOutRefusal);
    // Must follow both the choice of wait and the sleep, since it doubles the backoff that
    // next_retry_wait reads on the next round.
    note_retry_waited(state, *wait);
  }
}

std::expected<void, api::SourceError> check_page_sizes(const nlohmann::json& variables) {
  // Variables that are not an object carry no page size, so they pass.
  if (!variables.is_object()) return {};
  for (const char* name : {"first", "nestedFirst", "boardItems", "originFirst"}) {
    const auto value = variables.find(name);
    if (value == variables.end()) continue;
    // The type test comes first, so 50.0, "50" and null are refused even though a name that is
    // absent is fine.
    if (value->is_number_integer() && *value >= 1 && *value <= 100) continue;
    return std::unexpected(api::SourceError::refused(
        fmt::format("GitHub page size {} must be between 1 and 100, not {}", name, value->dump())));
  }
  return {};
}

GitHubJson read_github_json(std::string_view body) {
  auto parsed = platform::parse_json(body, platform::kMaxAnswerValues);
  if (parsed) return parsed;
  // The limit's failure is recognised by its exact text and passed on unprefixed, because the body
  // was too large and not invalid.
  if (parsed.error() == platform::value_limit_failure(platform::kMaxAnswerValues)) return parsed;
  return std::unexpected("invalid JSON: " + parsed.error());
}

std::expected<nlohmann::json, api::SourceError> check_graphql_errors(std::string_view body,
                                                                     std::string_view token_env) {
  return check_read_graphql_errors(read_github_json(body), token_env);
}

// Errors are looked at before data, so an answer carrying both yields the error and its partial
// data is dropped. An empty errors array counts as no errors.
std::expected<nlohmann::json, api::SourceError> check_read_graphql_errors(
    GitHubJson parsed, std::string_view token_env) {
  if (!parsed)
    return std::unexpected(api::SourceError::malformed("GitHub returned " + parsed.error()));
  if (parsed->is_object()) {
    if (auto errors = parsed->find("errors"); errors != parsed->end()) {
      // A null here is malformed too; only a missing key or an array passes.
      if (!errors->is_array()) {
        return std::unexpected(
            api::SourceError::malformed("GitHub response errors is not an array"));
      }
      if (!errors->empty()) {
        std::vector<std::string> messages;
        for (const auto& error : *errors) {
          if (!error.is_object()) continue;
          if (auto message = error.find("message");
              message != error.end() && message->is_string()) {
            messages.push_back(message->get<std::string>());
          }
        }
        std::string joined = fmt::format("{}", fmt::join(messages, "; "));
        // Reached when no entry had a usable message, so that the error never has an empty text.
        if (joined.empty()) joined = "GitHub returned GraphQL errors";
        const std::string lowered = lower_ascii(joined);
        // Either phrase anywhere in the joined messages makes the whole answer an access error,
        // even if other entries failed for other reasons.
        if (contains_any(lowered, {"resource not accessible", "scope"})) {
          return std::unexpected(api::SourceError::auth(
              fmt::format("{}; grant {} Projects and Issues read/write plus Pull requests "
                          "read-only access for every repository represented on the board",
                          joined, token_env)));
        }
        return std::unexpected(api::SourceError::refused(std::move(joined)));
      }
    }
    if (auto data = parsed->find("data"); data != parsed->end() && data->is_object()) {
      // parsed was taken by value, so its data can be moved out without copying a large answer.
      return std::move(*data);
    }
  }
  return std::unexpected(api::SourceError::malformed("GitHub response has no data object"));
}

std::optional<std::uint64_t> reported_cost(std::string_view body) {
  return reported_read_cost(read_github_json(body));
}

std::optional<std::uint64_t> reported_read_cost(const GitHubJson& parsed) {
  if (!parsed || !parsed->is_object()) return std::nullopt;
  static const nlohmann::json::json_pointer kCost("/data/rateLimit/cost");
  // Checked first because at throws on a path that does not exist.
  if (!parsed->contains(kCost)) return std::nullopt;
  const nlohmann::json& cost = parsed->at(kCost);
  // The parser stores non-negative whole numbers as unsigned, so -1, 1.0 and "1" all read as no
  // cost.
  if (!cost.is_number_unsigned()) return std::nullopt;
  return cost.get<std::uint64_t>();
}

// Walks the value depth first and changes it in place. Strings, numbers and null end the descent.
void stamp_served_at(nlohmann::json& value, std::string_view served_at) {
  if (value.is_array()) {
    for (auto& element : value) stamp_served_at(element, served_at);
    return;
  }
  if (!value.is_object()) return;
  // Only the key's presence counts, so a null updatedAt is stamped too, and an earlier stamp is
  // overwritten. Adding the key before the loop keeps the object from changing while it is
  // iterated.
  if (value.contains("updatedAt")) value["veltraxServedAt"] = std::string(served_at);
  for (auto& [name, member] : value.items()) {
    if (name != "veltraxServedAt") stamp_served_at(member, served_at);
  }
}

std::optional<std::string> served_at_text(std::string_view date_header) {
  // The same byte rule as parse_header_seconds, applied before the date parser sees the text: tab
  // and 32 to 126 only.
  for (const char c : date_header) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 32 || byte > 126)) return std::nullopt;
  }
  auto time = platform::parse_rfc2822(date_header);
  if (!time) return std::nullopt;
  return platform::format_rfc3339_utc_offset(*time);
}

}  // namespace veltrax::github
