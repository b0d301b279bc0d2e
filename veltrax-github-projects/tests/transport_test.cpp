/*
 * Checks how calls to GitHub are paced, retried, metered and read, using fixed inputs and a
 * scripted clock, so waits are compared as recorded values instead of being timed. The early tests
 * call the small functions directly: settings, mutation slots, headers and rate-limit classes. The
 * retry tests bring these together through ScriptedCall, which feeds prepared outcomes to
 * run_attempts and keeps the clock, pacer and request log for inspection afterwards. The later
 * tests pass raw answers, variables and dates to the readers. Many expected messages are spelled
 * out whole, so rewording one in the transport means rewording it here too.
 */
#include "veltrax-github-projects/transport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/json_text.hpp"
#include "tests/support/scripted_clock.hpp"
#include "veltrax-github-projects/operations.hpp"

namespace veltrax::github {
namespace {

using nlohmann::json;
using testing::ScriptedClock;

api::Duration ms(std::uint64_t milliseconds) {
  return api::Duration::from_milliseconds(milliseconds);
}

// Returns the text of the refusal, or "resolved" when there was none. That word equals no expected
// message, so a config that wrongly resolves fails the caller's comparison instead of
// dereferencing a missing error.
std::string pacing_error(PacingConfig config) {
  auto pacing = resolve_pacing(config, "work");
  if (pacing) return "resolved";
  EXPECT_EQ(pacing.error().kind, api::SourceErrorKind::config);
  return *pacing.error().message;
}

// One text serves all three settings because they share the limit of 3600000 ms; only the member
// name and the offending value vary.
std::string bound_message(std::string_view member, std::uint64_t value) {
  return "pacing." + std::string(member) + " of source work is " + std::to_string(value) +
         " ms, and the most any pacing setting may be is 3600000 ms — an hour, which is already "
         "far past GitHub's own harshest published limit";
}

// The budget is the resolved one, so a config that leaves it unset is matched with the default of
// 120000, not with 0.
std::string zero_backoff_message(std::uint64_t budget) {
  return "pacing.retry_backoff_ms of source work is 0 while pacing.retry_budget_ms is " +
         std::to_string(budget) +
         " ms; a schedule of zero-length waits spends none of that budget, so it would retry a "
         "refusal forever. Set a backoff of at least 1 ms, or set retry_budget_ms to 0 to report "
         "a refusal without waiting at all";
}

// The members of PacingConfig run in the order mutation interval, retry backoff, retry budget, and
// so do those of ResolvedPacing.
TEST(ResolvePacing, AppliesDefaultsAndRefusesInOrder) {
  EXPECT_EQ(*resolve_pacing({}, "work"), (ResolvedPacing{ms(750), ms(1000), ms(120000)}));
  // The limit is inclusive: 3600000 resolves, while 3600001 below is refused.
  EXPECT_EQ(*resolve_pacing({3600000, 3600000, 3600000}, "work"),
            (ResolvedPacing{ms(3600000), ms(3600000), ms(3600000)}));
  // A zero backoff is accepted here because the budget is zero as well; with any budget to spend
  // it would be refused.
  EXPECT_EQ(*resolve_pacing({0, 0, 0}, "work"), (ResolvedPacing{ms(0), ms(0), ms(0)}));
  // Rows with several faults pin the order of the checks: the backoff bound, the budget bound, a
  // zero backoff with a budget, and last the interval bound. So {3600001, 0, 3600001} reports the
  // budget, and {3600001, 0, 5} reports the zero backoff although its interval is too large too.
  const std::pair<PacingConfig, std::string> refused[] = {
      {{std::nullopt, 3600001, std::nullopt}, bound_message("retry_backoff_ms", 3600001)},
      {{std::nullopt, std::nullopt, 3600001}, bound_message("retry_budget_ms", 3600001)},
      {{3600001, std::nullopt, std::nullopt}, bound_message("min_mutation_interval_ms", 3600001)},
      {{std::nullopt, 3600001, 3600001}, bound_message("retry_backoff_ms", 3600001)},
      {{std::nullopt, 0, std::nullopt}, zero_backoff_message(120000)},
      {{std::nullopt, 0, 5000}, zero_backoff_message(5000)},
      {{3600001, 0, 3600001}, bound_message("retry_budget_ms", 3600001)},
      {{3600001, 0, 5}, zero_backoff_message(5)},
  };
  for (const auto& [config, message] : refused) EXPECT_EQ(pacing_error(config), message);
}

// A reservation answers how long to wait and records the slot it gave out, so that callers
// arriving together are spaced apart instead of all being sent at once.
TEST(MutationPacing, ReservesSuccessiveSlotsOnTheClock) {
  ScriptedClock clock;
  MutationPacer pacer;
  EXPECT_EQ(pacer.reserve_mutation_slot(clock, ms(750)), ms(0));
  clock.set(ms(200));
  // Noting the actual send moves the recorded time from the reserved 0 to 200, because the
  // interval has to count from when the mutation went out.
  pacer.note_mutation_sent(clock, ms(750));
  clock.set(ms(300));
  // The next slot is 200 + 750 = 950, and at 300 that leaves 650 to wait. The slot itself becomes
  // the last mutation time, ahead of the clock.
  EXPECT_EQ(pacer.reserve_mutation_slot(clock, ms(750)), ms(650));
  EXPECT_EQ(pacer.last_mutation_time(), ms(950));

  MutationPacer together;
  clock.set(ms(200));
  together.note_mutation_sent(clock, ms(750));
  clock.set(ms(1000));
  // The slot at 950 has already passed at 1000, so the first caller goes at once and takes 1000.
  // The second, at the same instant, is given 1750 and waits 750.
  EXPECT_EQ(together.reserve_mutation_slot(clock, ms(750)), ms(0));
  EXPECT_EQ(together.reserve_mutation_slot(clock, ms(750)), ms(750));

  // An interval of zero turns pacing off: there is no wait, and neither the reservation nor the
  // send leaves a time behind.
  MutationPacer off;
  EXPECT_EQ(off.reserve_mutation_slot(clock, ms(0)), ms(0));
  off.note_mutation_sent(clock, ms(0));
  EXPECT_EQ(off.last_mutation_time(), std::nullopt);
}

// Spaces and tabs around the number are dropped, but a sign other than plus, a unit, a control
// character or a date gives no value. The last two rows sit on either side of the largest 64-bit
// value: one more than it is no value, not a wrapped or clamped one.
TEST(HeaderSeconds, ReadsOnlyAnOptionalPlusAndDigits) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"12", 12},
      {"+12", 12},
      {" 12 ", 12},
      {"\t7\t", 7},
      {"-1", std::nullopt},
      {"12s", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"1\x7f", std::nullopt},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& [value, seconds] : cases)
    EXPECT_EQ(parse_header_seconds(value), seconds) << value;
}

// Retry-After wins when it parses as seconds. If it is missing or is a date, the hint is the reset
// time minus now, but only when the remaining header is exactly "0". With a reset at now + 100
// that gives 100, and a reset 5 seconds in the past gives 0 rather than a negative number.
TEST(RetryHint, PrefersRetryAfterThenTheResetWhenNothingRemains) {
  const std::int64_t now = 1'700'000'000;
  const std::string ahead = std::to_string(now + 100);
  const std::string past = std::to_string(now - 5);
  const std::pair<RateLimitHeaders, std::optional<std::uint64_t>> cases[] = {
      {{"30", "0", ahead}, 30},
      {{"Wed, 21 Oct 2015 07:28:00 GMT", "0", ahead}, 100},
      {{std::nullopt, "0", ahead}, 100},
      {{std::nullopt, "0", past}, 0},
      {{std::nullopt, "1", ahead}, std::nullopt},
      {{std::nullopt, "00", ahead}, std::nullopt},
      {{std::nullopt, " 0", ahead}, std::nullopt},
      {{std::nullopt, std::nullopt, ahead}, std::nullopt},
  };
  for (const auto& [headers, hint] : cases) EXPECT_EQ(retry_hint(headers, now), hint);
  // Remaining is compared as text, not as a number, so "00" does not count as zero, unlike
  // Retry-After, which is parsed.
  EXPECT_TRUE(remaining_is_zero({std::nullopt, "0", std::nullopt}));
  EXPECT_FALSE(remaining_is_zero({std::nullopt, "00", std::nullopt}));
  // A clock before the epoch counts as 0, so a reset at 10 with now at -50 gives 10 and not 60.
  EXPECT_EQ(retry_hint({std::nullopt, "0", "10"}, -50), 10u);
}

// Secondary wording decides whatever the status, even in the HTML of a 502, though not in the HTML
// of a 200. Without it, a 429 is primary, and a 403 is primary only when nothing remains. The same
// "API rate limit exceeded" text on a 403 with budget left is no rate limit, whereas on a 200 the
// JSON wording or the RATE_LIMITED type is enough.
TEST(ClassifyRateLimit, ReadsTheStatusTheRemainingHeaderAndTheWording) {
  using C = std::optional<RateLimitClass>;
  const C primary = RateLimitClass::primary;
  const C secondary = RateLimitClass::secondary;
  const std::tuple<int, bool, const char*, C> cases[] = {
      {429, false, R"({"message":"You have exceeded a secondary rate limit"})", secondary},
      {429, false, "", primary},
      {403, true, R"({"message":"API rate limit exceeded for user"})", primary},
      {403, false, R"({"message":"API rate limit exceeded for user"})", std::nullopt},
      {403, false, R"({"message":"Bad credentials"})", std::nullopt},
      {200, false, R"({"errors":[{"type":"RATE_LIMITED","message":"x"}]})", primary},
      {200, false, R"({"message":"API rate limit already exceeded"})", primary},
      {200, false, "<html>secondary rate limit</html>", std::nullopt},
      {200, true, R"({"data":{}})", std::nullopt},
      {502, false, "<html>You have triggered an abuse detection mechanism</html>", secondary},
      {502, false, "<html>Bad gateway</html>", std::nullopt},
      {403, false, R"({"errors":[{"message":"was submitted too quickly"}]})", secondary},
      {200, false, R"({"errors":[{"message":"Temporarily blocked from content creation"}]})",
       secondary},
  };
  // The status and body are printed on failure because several rows differ in just one of them.
  for (const auto& [status, zero, body, expected] : cases) {
    EXPECT_EQ(classify_rate_limit(status, zero, body), expected) << status << " " << body;
  }
}

// Builds the message expected when waiting is given up. The counts and durations arrive already
// formatted, so the rounding is checked too. The words "while updating an issue" are fixed, which
// ties this helper to calls that send UPDATE_ISSUE.
std::string refusal_text(RateLimitClass limiter, std::string_view waits, std::string_view waited,
                         std::string_view next, std::string_view budget) {
  const bool primary = limiter == RateLimitClass::primary;
  return std::string(primary ? "GitHub's primary API rate limit"
                             : "GitHub's secondary rate limit") +
         " refused this source while updating an issue; it waited " + std::string(waits) +
         " out over " + std::string(waited) + " and was refused again, and the next wait of " +
         std::string(next) + " would take it past the " + std::string(budget) +
         " one call may spend waiting. " +
         (primary ? "That is the budget `gh api rate_limit` reports, so that endpoint says when "
                    "it comes back. next: wait for the reset `gh api rate_limit` reports, then "
                    "run the command again."
                  : "That limiter is not the primary API budget: `gh api rate_limit` reports the "
                    "primary budget and does not report this one, so budget showing there says "
                    "nothing about this refusal, and every further attempt extends it. next: "
                    "leave this board alone for a few minutes, then run the command again — or "
                    "raise pacing.min_mutation_interval_ms on this source so it writes more "
                    "slowly.");
}

// A call whose attempts are answered from a script, on the scripted clock.
struct ScriptedCall {
  ScriptedClock clock;
  // With no mutation interval, the recorded sleeps are retry waits alone, even for a mutation. A
  // test of pacing sets the interval itself.
  ResolvedPacing pacing{ms(0), ms(1000), ms(120000)};
  MutationPacer pacer;
  RequestLog log;
  // Needs at least one outcome before run is called, since the index is taken from size() - 1.
  std::vector<AttemptOutcome> script;
  std::size_t attempts = 0;

  // Sends the document through run_attempts with the state of this struct, so a second run goes on
  // from the same clock, pacer, log and attempt count.
  std::expected<json, api::SourceError> run(std::string_view document) {
    const CallContext call{clock, pacing, pacer, log};
    return run_attempts(call, document, [this] {
      // Once the script runs out, its last outcome is repeated, so a single refusal in it stands
      // for an endless series of them.
      const std::size_t at = std::min(attempts++, script.size() - 1);
      return script[at];
    });
  }
};

// The hint is the number of seconds GitHub asked for; the second member of the outcome is the
// reported cost, which a refusal does not carry here.
AttemptOutcome refusal(RateLimitClass limiter, std::optional<std::uint64_t> hint = std::nullopt) {
  return {RateLimitRefusal{limiter, hint}, std::nullopt};
}

// The waits 1, 2, 4, 8, 16 and 32 s add up to 63 s. The next would be 64 s, making 127 s against a
// budget of 120 s, so the seventh refusal is returned without sleeping.
TEST(RetryLoop, DoublesTheWaitUntilTheBudgetWouldBeExceeded) {
  ScriptedCall call;
  call.script = {refusal(RateLimitClass::primary)};
  auto result = call.run(UPDATE_ISSUE);
  ASSERT_FALSE(result);
  EXPECT_EQ(call.attempts, 7u);
  EXPECT_EQ(call.clock.sleeps(), (std::vector<api::Duration>{ms(1000), ms(2000), ms(4000), ms(8000),
                                                             ms(16000), ms(32000)}));
  EXPECT_EQ(result.error().kind, api::SourceErrorKind::rate_limited);
  EXPECT_EQ(result.error().retry_after_seconds, std::nullopt);
  EXPECT_EQ(*result.error().message,
            refusal_text(RateLimitClass::primary, "6 refusals", "63.0s", "64.0s", "120.0s"));
  // Refused attempts are logged as well, one record for each of the seven.
  EXPECT_EQ(call.log.snapshot().size(), 7u);
}

TEST(RetryLoop, ABudgetOfZeroEndsAtTheFirstRefusal) {
  ScriptedCall call;
  call.pacing.retry_budget = ms(0);
  call.script = {refusal(RateLimitClass::secondary)};
  auto result = call.run(UPDATE_ISSUE);
  EXPECT_EQ(call.attempts, 1u);
  EXPECT_EQ(*result.error().message,
            refusal_text(RateLimitClass::secondary, "0 refusals", "0.0s", "1.0s", "0.0s"));
  // With backoff and budget both zero, a wait of 0 s would not exceed the budget by arithmetic
  // alone, so this shows that a zero budget stops the loop by itself. Otherwise the call would
  // never end.
  call.pacing.retry_backoff = ms(0);
  call.attempts = 0;
  EXPECT_TRUE(call.run(UPDATE_ISSUE).error().message->find("next wait of 0.0s") !=
              std::string::npos);
}

// Each wait is the longer of the hint and the current backoff, and the backoff doubles even when a
// hint was used. The first wait is 30 s over 1 s, the second is 2 s over a hint of 0, and the
// third would be 500 s over 4 s, which breaks the 120 s budget after 32 s spent.
TEST(RetryLoop, AHintLongerThanTheBackoffDecidesTheWait) {
  ScriptedCall call;
  call.script = {refusal(RateLimitClass::primary, 30), refusal(RateLimitClass::primary, 0),
                 refusal(RateLimitClass::primary, 500)};
  auto result = call.run(READ_ISSUE);
  EXPECT_EQ(call.clock.sleeps(), (std::vector<api::Duration>{ms(30000), ms(2000)}));
  ASSERT_FALSE(result);
  // The last refusal's hint is passed on to the caller, though it was too long to wait for here.
  EXPECT_EQ(result.error().retry_after_seconds, 500u);
  EXPECT_EQ(*result.error().message,
            "GitHub's primary API rate limit refused this source while reading one issue; it "
            "waited 2 refusals out over 32.0s and was refused again, and the next wait of 500.0s "
            "would take it past the 120.0s one call may spend waiting. That is the budget `gh "
            "api rate_limit` reports, so that endpoint says when it comes back. next: wait for "
            "the reset `gh api rate_limit` reports, then run the command again.");
}

// A refusal is logged at cost 0. A success whose cost GitHub did not report is logged as 1 point
// with the basis assumed, so that the total still shows the call.
TEST(RetryLoop, RecordsEveryAttemptWithItsBasis) {
  ScriptedCall call;
  call.script = {refusal(RateLimitClass::secondary),
                 refusal(RateLimitClass::secondary),
                 {json{{"ok", true}}, std::nullopt}};
  auto result = call.run(READ_ISSUE);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (json{{"ok", true}}));
  const std::vector<RequestRecord> expected{{RequestCall::graphql, 0, RequestBasis::refused},
                                            {RequestCall::graphql, 0, RequestBasis::refused},
                                            {RequestCall::graphql, 1, RequestBasis::assumed}};
  EXPECT_EQ(request_log_snapshot(call.log), expected);
  const api::Metering metering = metering_of(call.log);
  EXPECT_EQ(metering.requests, 3u);
  // The two numbers are kept apart: 0 points known and 1 assumed.
  EXPECT_EQ(metering.budgets[0], (api::Metered{"graphql", "points", 0, 1}));

  ScriptedCall costly;
  // An error other than a rate limit is not retried, and its reported cost of 7 is still logged.
  costly.script = {{api::SourceError::refused("x"), 7}};
  EXPECT_FALSE(costly.run(READ_ISSUE));
  EXPECT_EQ(request_log_snapshot(costly.log),
            (std::vector<RequestRecord>{{RequestCall::graphql, 7, RequestBasis::reported}}));
}

// The first creation takes its slot at once, the second waits the 750 ms, and the read adds no
// sleep although it follows a mutation.
TEST(RetryLoop, PacesMutationsAndNeverQueries) {
  ScriptedCall call;
  call.pacing.min_mutation_interval = ms(750);
  call.script = {{json::object(), std::nullopt}};
  ASSERT_TRUE(call.run(CREATE_ISSUE));
  ASSERT_TRUE(call.run(CREATE_ISSUE));
  ASSERT_TRUE(call.run(READ_ISSUE));
  EXPECT_EQ(call.clock.sleeps(), (std::vector<api::Duration>{ms(750)}));
}

// Both budgets are listed even with no records, graphql first. Reported and counted costs go into
// the first number and assumed ones into the second, and the sum stops at the largest 64-bit value
// instead of wrapping when 2 is added to it.
TEST(Metering, SumsPerBudgetAndSaturates) {
  const std::vector<RequestRecord> none;
  EXPECT_EQ(metering_budgets(none),
            (std::vector<api::Metered>{{"graphql", "points", 0, 0}, {"rest", "requests", 0, 0}}));
  const std::vector<RequestRecord> records{
      {RequestCall::rest, 1, RequestBasis::counted},
      {RequestCall::rest, 0, RequestBasis::refused},
      {RequestCall::graphql, 18446744073709551615u, RequestBasis::reported},
      {RequestCall::graphql, 2, RequestBasis::reported},
      {RequestCall::graphql, 1, RequestBasis::assumed},
  };
  EXPECT_EQ(metering_budgets(records),
            (std::vector<api::Metered>{{"graphql", "points", 18446744073709551615u, 1},
                                       {"rest", "requests", 1, 0}}));
}

// The expected texts are prefixes, because the JSON parser's own detail or the advice on
// permissions may follow them. Entries without a message are skipped and the rest joined with ";
// ", and a generic text stands in when no entry has one. Permission wording is matched without
// regard to case and turns the kind into auth, naming the token variable that was passed in.
TEST(GraphqlErrors, GiveTheDataOrTheErrorTheBodyStates) {
  const std::tuple<const char*, api::SourceErrorKind, std::string> cases[] = {
      {"<html>", api::SourceErrorKind::malformed, "GitHub returned invalid JSON: "},
      {R"({"errors":null,"data":{}})", api::SourceErrorKind::malformed,
       "GitHub response errors is not an array"},
      {R"({"data":null})", api::SourceErrorKind::malformed, "GitHub response has no data object"},
      {R"({"data":[]})", api::SourceErrorKind::malformed, "GitHub response has no data object"},
      {R"({"errors":[{"message":"Could not resolve to a node with the global id of 'X'"}],
          "data":{"node":null}})",
       api::SourceErrorKind::refused, "Could not resolve to a node with the global id of 'X'"},
      {R"({"errors":[{"message":"a"},{"path":[]},{"message":"b"}]})", api::SourceErrorKind::refused,
       "a; b"},
      {R"({"errors":[{}]})", api::SourceErrorKind::refused, "GitHub returned GraphQL errors"},
      {R"({"errors":[{"message":"Resource not accessible by integration"}]})",
       api::SourceErrorKind::auth,
       "Resource not accessible by integration; grant GH_PROJECTS_TOKEN Projects and Issues "
       "read/write plus Pull requests read-only access for every repository represented on the "
       "board"},
      {R"({"errors":[{"message":"Your token has not been granted the required SCOPES"}]})",
       api::SourceErrorKind::auth, "Your token has not been granted the required SCOPES; grant"},
  };
  for (const auto& [body, kind, start] : cases) {
    auto result = check_graphql_errors(body, "GH_PROJECTS_TOKEN");
    ASSERT_FALSE(result) << body;
    EXPECT_EQ(result.error().kind, kind) << body;
    EXPECT_TRUE(result.error().message->starts_with(start)) << *result.error().message;
  }
  // An answer of more values than the limit is refused while it is read.
  std::string nodes = "[0";
  // This yields exactly kMaxAnswerValues zeros, so the objects and the array around them take the
  // answer over the limit.
  for (std::size_t i = 1; i < platform::kMaxAnswerValues; ++i) nodes += ",0";
  const auto refused = check_graphql_errors(R"({"data":{"nodes":)" + nodes + "]}}", "T");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            api::SourceError::malformed("GitHub returned an answer of more than 1,000,000 JSON "
                                        "values, the most this program builds from one answer"));
  // An empty errors array is not an error; the data is returned.
  EXPECT_EQ(*check_graphql_errors(R"({"errors":[],"data":{}})", "T"), json::object());
  // The cost is read even when the answer also carries errors, since the query was charged all the
  // same. A negative cost or an unreadable body gives no cost.
  EXPECT_EQ(reported_cost(R"({"data":{"rateLimit":{"cost":7}},"errors":[{}]})"), 7u);
  EXPECT_EQ(reported_cost(R"({"data":{"rateLimit":{"cost":-1}}})"), std::nullopt);
  EXPECT_EQ(reported_cost("nope"), std::nullopt);
}

// Variables that are not page sizes are left alone, which is why a null "after" passes while a
// null "first" is refused. The value must be a JSON integer: 2.0 and "5" fail by type although
// their size is in range, and the message quotes the value as JSON.
TEST(PageSizes, AreIntegersFromOneToAHundred) {
  EXPECT_TRUE(check_page_sizes(json::parse(R"({"first":1,"nestedFirst":100,"after":null})")));
  EXPECT_TRUE(check_page_sizes(json::parse(R"({"id":"I_1"})")));
  const std::pair<const char*, const char*> refused[] = {
      {R"({"first":0})", "GitHub page size first must be between 1 and 100, not 0"},
      {R"({"nestedFirst":101})", "GitHub page size nestedFirst must be between 1 and 100, not 101"},
      {R"({"boardItems":"5"})", "GitHub page size boardItems must be between 1 and 100, not \"5\""},
      {R"({"originFirst":2.0})", "GitHub page size originFirst must be between 1 and 100, not 2.0"},
      {R"({"first":-1})", "GitHub page size first must be between 1 and 100, not -1"},
      {R"({"first":null})", "GitHub page size first must be between 1 and 100, not null"},
  };
  for (const auto& [variables, message] : refused) {
    auto checked = check_page_sizes(json::parse(variables));
    ASSERT_FALSE(checked) << variables;
    EXPECT_EQ(checked.error(), api::SourceError::refused(message));
  }
}

// The presence of the updatedAt key decides, not its value, so null and 1 count too. An older
// stamp is overwritten, and objects without the key are still searched for nested ones that have
// it.
TEST(ServedAt, StampsEveryObjectWithAnUpdatedAt) {
  json data = json::parse(R"({"node":{"id":"I_1","updatedAt":"2024-01-01T00:00:00Z"},
      "list":[{"inner":[{"updatedAt":null,"veltraxServedAt":"old"}]}],
      "plain":{"deeper":{"updatedAt":1}}})");
  const auto served = served_at_text("Mon, 01 Jan 2024 10:00:00 GMT");
  ASSERT_TRUE(served);
  EXPECT_EQ(*served, "2024-01-01T10:00:00+00:00");
  stamp_served_at(data, *served);
  EXPECT_EQ(data["node"]["veltraxServedAt"], *served);
  EXPECT_EQ(data["list"][0]["inner"][0]["veltraxServedAt"], *served);
  EXPECT_FALSE(data["plain"].contains("veltraxServedAt"));
  EXPECT_EQ(data["plain"]["deeper"]["veltraxServedAt"], *served);
  EXPECT_FALSE(data.contains("veltraxServedAt"));
  // A date that cannot be read gives no value, down to a trailing no-break space or a day 32.
  for (const char* date :
       {"", "yesterday", "Mon, 01 Jan 2024 10:00:00 GMT\u00a0", "Mon, 32 Jan 2024 10:00:00 GMT"}) {
    EXPECT_EQ(served_at_text(date), std::nullopt) << date;
  }
  EXPECT_EQ(served_at_text("Sun, 06 Nov 1994 08:49:37 GMT"), "1994-11-06T08:49:37+00:00");
  // The weekday and the seconds may be left out, and an offset is converted to UTC: 09:49 at +0100
  // becomes 08:49:00.
  EXPECT_EQ(served_at_text("6 Nov 1994 09:49 +0100"), "1994-11-06T08:49:00+00:00");
}

}  // namespace
}  // namespace veltrax::github
