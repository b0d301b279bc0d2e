/*
 * Sorts Linear's failures into waits, rate limits, missing issues and refusals. A wait read from
 * the headers is in milliseconds; rounded up to seconds it fits rate_limit_from_extensions, which
 * prefers it to the wait in the error's own extensions. An error that is no rate limit can be
 * tested for a missing issue or turned into a refusal, whose text passes through
 * compact_service_message. The functions share no state.
 */
#include "veltrax-linear/errors.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "platform/ascii.hpp"
#include "platform/unicode.hpp"

namespace veltrax::linear {

namespace {

using api::SourceError;

// A header value that is a whole unsigned decimal: an optional "+", digits.
std::optional<std::uint64_t> linear_header_number(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t number = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. With
    // 1844674407370955161 read so far, a further 5 gives exactly the 64-bit maximum and passes,
    // while a further 6 is refused.
    if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  return number;
}

// The first value of the header, when it counts as a number.
std::optional<std::uint64_t> linear_header_value(std::span<const platform::HttpHeader> headers,
                                                 std::string_view name) {
  for (const platform::HttpHeader& header : headers) {
    if (platform::equals_ignoring_ascii_case(header.name, name)) {
      // The first header of that name decides: if its value is unreadable, a later one of the same
      // name is not tried.
      return linear_header_number(header.value.view());
    }
  }
  return std::nullopt;
}

std::string lower_ascii_text(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = platform::ascii_lower(c);
  return lower;
}

bool is_service_separator(char32_t c) {
  return platform::is_white_space(c) || c <= 0x1f || (c >= 0x7f && c <= 0x9f);
}

}  // namespace

std::optional<std::chrono::milliseconds> retry_after_from_headers(
    std::span<const platform::HttpHeader> headers, std::chrono::system_clock::time_point now) {
  std::optional<std::uint64_t> reset;
  for (const std::string_view name :
       {"x-ratelimit-endpoint-requests-reset", "x-ratelimit-requests-reset",
        "x-ratelimit-complexity-reset"}) {
    // An absent or unreadable header is skipped, so one good reset is enough. Resets of 5000 and
    // 9000 give 9000, the moment by which both limits have reset.
    if (const auto value = linear_header_value(headers, name))
      reset = std::max(reset.value_or(0), *value);
  }
  if (reset) {
    const auto since_epoch =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const auto now_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, since_epoch));
    // The comparison keeps the unsigned subtraction from wrapping. A reset already past gives a
    // wait of 0, not none, and retry-after is then not consulted.
    const std::uint64_t wait = *reset > now_ms ? *reset - now_ms : 0;
    const auto largest = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(wait, largest)));
  }
  if (const auto seconds = linear_header_value(headers, "retry-after")) {
    // Capping the seconds before the multiplication keeps the product within the signed
    // millisecond count.
    const auto largest =
        static_cast<std::uint64_t>(std::chrono::milliseconds::max().count() / 1000);
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(*seconds, largest)) * 1000);
  }
  return std::nullopt;
}

std::uint64_t whole_seconds_rounded_up(std::chrono::milliseconds wait) {
  // A negative wait counts as 0. 1000 ms gives 1 second and 1001 ms gives 2, so the caller does
  // not come back too early.
  const auto count = static_cast<std::uint64_t>(std::max<std::int64_t>(0, wait.count()));
  return count / 1000 + (count % 1000 != 0 ? 1 : 0);
}

std::optional<SourceError> rate_limit_from_extensions(const GqlError& error,
                                                      std::optional<std::uint64_t> header_wait,
                                                      std::uint16_t status) {
  if (!error.extensions) return std::nullopt;
  const auto extensions = read_gql_extensions(*error.extensions);
  if (!extensions || extensions->code != GqlErrorCode::rate_limited) return std::nullopt;
  // The test is for presence, not size: a header wait of 0 still wins over retryAfter.
  return SourceError::rate_limited(
      header_wait ? header_wait : extensions->retry_after,
      fmt::format("Linear returned HTTP {}", platform::http_status_text(status)));
}

bool is_not_found_error(const GqlError& error) {
  static constexpr std::string_view kIssueNotFound = "entity not found: issue";
  const std::string message = lower_ascii_text(error.message);
  std::string_view trimmed = message;
  while (!trimmed.empty() &&
         std::string_view(" \t\n\v\f\r").find(trimmed.back()) != std::string_view::npos) {
    trimmed.remove_suffix(1);
  }
  if (trimmed == kIssueNotFound) return true;
  // The space after the phrase keeps longer type names out: "entity not found: issue abc" matches,
  // "entity not found: issuelabel" does not.
  if (message.starts_with(std::string(kIssueNotFound) + " ")) return true;
  if (!error.extensions || !error.extensions->is_object()) return false;
  const auto found = error.extensions->find("userPresentableMessage");
  // The type test must precede get<std::string>(), which throws on a value that is not a string.
  if (found == error.extensions->end() || !found->is_string()) return false;
  return lower_ascii_text(found->get<std::string>()).starts_with("could not find referenced issue");
}

SourceError refusal_from_graphql_error(GqlError error) {
  std::string text = std::move(error.message);
  if (error.extensions) {
    const nlohmann::json& extensions = *error.extensions;
    // The replace handler substitutes invalid UTF-8; the default one would throw. The indent of -1
    // keeps the dump on one line.
    const std::string compact =
        extensions.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const auto presentable =
        extensions.is_object() ? extensions.find("userPresentableMessage") : extensions.end();
    if (extensions.is_object() && presentable != extensions.end() && presentable->is_string() &&
        !presentable->get_ref<const std::string&>().empty()) {
      text = fmt::format("{}: {} {}", text, presentable->get<std::string>(), compact);
    } else {
      text = fmt::format("{}: {}", text, compact);
    }
  }
  // The limit applies to the joined text, so a long message can push the extensions out of the
  // result.
  return SourceError::refused(compact_service_message(text));
}

std::string compact_service_message(std::string_view text) {
  std::string out;
  std::size_t characters = 0;
  bool pending_space = false;
  bool truncated = false;
  for (const platform::CodePoint& c : platform::Utf8CodePoints(text)) {
    if (c.valid && is_service_separator(c.value)) {
      // A space is only noted here and written once another character follows, which drops leading
      // and trailing runs.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      if (characters == 400) {
        truncated = true;
        break;
      }
      out += ' ';
      ++characters;
      pending_space = false;
    }
    // Checked when a further character arrives, so exactly 400 characters, even with white space
    // after them, come back without the ellipsis.
    if (characters == 400) {
      truncated = true;
      break;
    }
    out += c.bytes;
    ++characters;
  }
  if (truncated) out += "\xe2\x80\xa6";
  return out;
}

}  // namespace veltrax::linear
