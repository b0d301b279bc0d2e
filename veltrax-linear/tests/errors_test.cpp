/*
 * Checks how failures reported by Linear are sorted and worded: how long to wait, whether an error
 * is a rate limit or a missing issue, and what text a refusal carries. Waits come from response
 * headers or from an error's extensions, and the header tests measure them from one fixed time.
 * Service text is squeezed to a single short line before it is shown.
 */
#include "veltrax-linear/errors.hpp"

#include <gtest/gtest.h>

namespace veltrax::linear {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// `ms_ahead` counts from the same number, so the expected waits are exact and do not depend on the
// real clock.
const auto kLinearNow =
    std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000));

std::vector<platform::HttpHeader> linear_headers(
    std::initializer_list<std::pair<std::string, std::string>> pairs) {
  std::vector<platform::HttpHeader> headers;
  for (const auto& [name, value] : pairs) headers.push_back({name, platform::WipedText(value)});
  return headers;
}

// Gives a reset header's value as epoch milliseconds: 1500 becomes "1700000001500".
std::string ms_ahead(long ms) {
  return std::to_string(1'700'000'000'000 + ms);
}

TEST(LinearErrors, ReadsTheHeaderWait) {
  // The later of two resets wins, 4200 ms over 1500 ms. A reset already past gives a zero wait,
  // and `retry-after: 9` does not replace it. A leading space spoils a number but a plus sign does
  // not. `retry-after` counts seconds, so 7 is 7000 ms; its date form and a number too large to
  // hold give no wait.
  const std::pair<std::vector<platform::HttpHeader>, std::optional<std::chrono::milliseconds>>
      cases[] = {
          {linear_headers({{"X-RateLimit-Requests-Reset", ms_ahead(1500)},
                           {"x-ratelimit-complexity-reset", ms_ahead(4200)}}),
           4200ms},
          {linear_headers({{"x-ratelimit-requests-reset", ms_ahead(-5000)}, {"retry-after", "9"}}),
           0ms},
          {linear_headers({{"x-ratelimit-requests-reset", " " + ms_ahead(100)}}), std::nullopt},
          {linear_headers({{"x-ratelimit-requests-reset", "+" + ms_ahead(100)}}), 100ms},
          {linear_headers({{"retry-after", "7"}}), 7000ms},
          {linear_headers({{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}), std::nullopt},
          {linear_headers({{"retry-after", "99999999999999999999999"}}), std::nullopt},
          {linear_headers({}), std::nullopt},
      };
  for (const auto& [headers, wait] : cases) {
    EXPECT_EQ(retry_after_from_headers(headers, kLinearNow), wait) << headers.front().value.view();
  }
  // Rounding goes up so that a wait in whole seconds never ends early: 1200 ms as 1 second would
  // be 200 ms short, while an exact 3000 ms stays 3.
  EXPECT_EQ(whole_seconds_rounded_up(1200ms), 2u);
  EXPECT_EQ(whole_seconds_rounded_up(3000ms), 3u);
  EXPECT_EQ(whole_seconds_rounded_up(4200ms), 5u);
}

TEST(LinearErrors, ClassifiesRateLimits) {
  const GqlError limited{"slow down", json{{"code", "RATELIMITED"}, {"retryAfter", 30}}};
  // The wait handed in, 12, goes before the 30 in the extensions, and a status of 400 is
  // classified just as 200 is.
  EXPECT_EQ(rate_limit_from_extensions(limited, 12, 400)->retry_after_seconds, 12u);
  const auto from_body = rate_limit_from_extensions(limited, std::nullopt, 200);
  ASSERT_TRUE(from_body.has_value());
  EXPECT_EQ(from_body->retry_after_seconds, 30u);
  // The message is built from the HTTP status; the error's own "slow down" is not used.
  EXPECT_EQ(from_body->message, "Linear returned HTTP 200 OK");
  const auto no_wait =
      rate_limit_from_extensions({"m", json{{"code", "RATE_LIMITED"}}}, std::nullopt, 200);
  ASSERT_TRUE(no_wait.has_value());
  EXPECT_EQ(no_wait->retry_after_seconds, std::nullopt);
  // Without a readable code in the exact spelling there is no rate limit, even though a wait of 1
  // is handed in.
  EXPECT_FALSE(rate_limit_from_extensions({"m", json{{"code", "ratelimited"}}}, 1, 200));
  EXPECT_FALSE(rate_limit_from_extensions({"m", json{{"retryAfter", 3}}}, 1, 200));
  EXPECT_FALSE(rate_limit_from_extensions({"m", json{{"code", 429}}}, 1, 200));
  EXPECT_FALSE(rate_limit_from_extensions({"m", std::nullopt}, 1, 200));
}

TEST(LinearErrors, TellsANotFoundIssue) {
  // The message must start with the phrase, in any case, and `Issue` must end as a word: " - x"
  // may follow it, but "Issues" does not count. A leading space already breaks the match. The
  // presentable message is tried too, and one that is not a string is passed over.
  const std::pair<GqlError, bool> cases[] = {
      {{"Entity not found: Issue", std::nullopt}, true},
      {{"ENTITY NOT FOUND: ISSUE  \n", std::nullopt}, true},
      {{"Entity not found: Issue - x", std::nullopt}, true},
      {{" Entity not found: Issue", std::nullopt}, false},
      {{"Entity not found: Project", std::nullopt}, false},
      {{"Entity not found: Issues", std::nullopt}, false},
      {{"other", json{{"userPresentableMessage", "could not find referenced issue"}}}, true},
      {{"other", json{{"userPresentableMessage", "Could not find referenced Issue. Really."}}},
       true},
      {{"other", json{{"userPresentableMessage", "Could not find referenced Project."}}}, false},
      {{"other", json{{"userPresentableMessage", 3}}}, false},
  };
  for (const auto& [error, expected] : cases) {
    EXPECT_EQ(is_not_found_error(error), expected) << error.message;
  }
}

TEST(LinearErrors, BuildsRefusals) {
  EXPECT_EQ(refusal_from_graphql_error({"Bad  input\n", std::nullopt}).message, "Bad input");
  const auto presentable =
      refusal_from_graphql_error({"M", json{{"code", "C"}, {"userPresentableMessage", "U"}}});
  EXPECT_EQ(presentable.kind, api::SourceErrorKind::refused);
  // The parts are the message, the presentable text and then the whole extensions as JSON. An
  // empty presentable text drops out of the middle but stays in the JSON, as the next check shows.
  EXPECT_EQ(presentable.message, R"(M: U {"code":"C","userPresentableMessage":"U"})");
  EXPECT_EQ(refusal_from_graphql_error({"M", json{{"code", "C"}, {"userPresentableMessage", ""}}})
                .message,
            R"(M: {"code":"C","userPresentableMessage":""})");
}

TEST(LinearErrors, CompactsServiceText) {
  EXPECT_EQ(compact_service_message("\n\n  two\r\n\t\t  words \n"), "two words");
  EXPECT_EQ(compact_service_message(" \t\n"), "");
  // The control character and U+0085 (bytes C2 85) together become one space. The literal is split
  // because `b` is a hex digit and would otherwise be read as part of `\x85`.
  EXPECT_EQ(compact_service_message("a\x01\xc2\x85"
                                    "b"),
            "a b");
  // Text past 400 characters is cut there and gets an ellipsis, which comes on top of the 400.
  EXPECT_EQ(compact_service_message(std::string(401, 'x')), std::string(400, 'x') + "\xe2\x80\xa6");
  std::string two_byte;
  // These 400 characters take 800 bytes and come back whole, so the limit counts characters, not
  // bytes.
  for (int i = 0; i < 400; ++i) two_byte += "\xc3\xa9";
  EXPECT_EQ(compact_service_message(two_byte), two_byte);
}

}  // namespace
}  // namespace veltrax::linear
