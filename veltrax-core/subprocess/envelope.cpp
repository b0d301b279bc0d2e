/*
 * Turns one answer line from a plug-in into a result value, the plug-in's own error or a
 * `malformed` refusal. `check_response_envelope` drives the rest: it charges the line's bytes to
 * the budget, parses it, charges the values built, matches the id and then picks the outcome,
 * stopping at the first step that fails. Refusals of an unusable envelope pass through
 * `malformed_answer_error`, which takes the masking and the standard-error text from the
 * `StderrCapture`. The budget keeps its totals from one call to the next until `reset`.
 */
#include "veltrax-core/subprocess/envelope.hpp"

#include <fmt/format.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform/http.hpp"
#include "platform/json_text.hpp"
#include "platform/quoted.hpp"
#include "platform/unicode.hpp"
#include "veltrax-plugin-api/response.hpp"

namespace veltrax::core::subprocess {

namespace {

// The byte length of the first `count` characters of `text`, or none when it
// holds no more than that.
std::optional<std::size_t> envelope_prefix_bytes(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (const platform::CodePoint& c : platform::Utf8CodePoints(text)) {
    // Reached only when a further character exists: with a count of 200, a text of 200 characters
    // gives none and one of 201 gives the offset of the last. Cutting at that offset never splits
    // a multi-byte character.
    if (seen == count) return c.offset;
    ++seen;
  }
  return std::nullopt;
}

}  // namespace

api::SourceError over_long_line_error() {
  return api::SourceError::malformed(
      fmt::format("the plugin wrote more than {} bytes without ending the line; a response is one "
                  "line and this engine will not hold an unbounded one",
                  kMaxLineBytes));
}

StderrCapture::StderrCapture(std::vector<std::string> secrets) {
  for (auto& secret : secrets) {
    // An empty value must not get in: `mask` would find it at every position and insert "***"
    // without end.
    if (!secret.empty()) secrets_.push_back(std::move(secret));
  }
  // With "abc" tried before "abcdef", the text "abcdef" would become "***def" and show the rest of
  // the longer value.
  std::stable_sort(secrets_.begin(), secrets_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string StderrCapture::text() const {
  // Runs before the lock is taken, because the catch-up may call `edit`, which locks the same
  // non-recursive mutex and would deadlock.
  if (catch_up_) catch_up_();
  std::lock_guard lock(mutex_);
  return text_;
}

std::string StderrCapture::mask(std::string_view text) const {
  std::string out(text);
  for (const std::string& secret : secrets_) {
    // The search resumes after the three characters just inserted, so a value made of asterisks
    // cannot match its own mask forever.
    for (std::size_t at = out.find(secret); at != std::string::npos;
         at = out.find(secret, at + 3)) {
      out.replace(at, secret.size(), "***");
    }
  }
  return out;
}

std::string stderr_suffix(const StderrCapture& capture) {
  std::string captured = capture.text();
  // `trimmed` is a view into `captured`, so the copy has to stay alive until the suffix is built.
  std::string_view trimmed = platform::trim_white_space(captured);
  if (trimmed.empty()) return {};
  return "; it wrote: " + capture.mask(trimmed);
}

api::SourceError malformed_answer_error(const StderrCapture& capture, std::string_view reason,
                                        std::string_view line, std::size_t quote_chars) {
  // Masked before it is cut or quoted, so no part of a credential survives
  // the cut and no escape hides one from the mask.
  std::string shown = capture.mask(platform::trim_white_space(line));
  std::string quote;
  if (auto cut = envelope_prefix_bytes(shown, quote_chars)) {
    quote = platform::quoted_form(std::string_view(shown).substr(0, *cut)) + " (truncated)";
  } else {
    quote = platform::quoted_form(shown);
  }
  // The reason may echo what the plug-in sent (an id, a value it could not read).
  return api::SourceError::malformed(
      fmt::format("{}: {}{}", capture.mask(reason), quote, stderr_suffix(capture)));
}

std::optional<std::expected<nlohmann::json, api::SourceError>> envelope_outcome(
    api::Response response) {
  // A null result is no result, however the envelope was built.
  const bool has_result = response.result && !response.result->is_null();
  // Equal flags mean both or neither. A null result beside an error therefore counts as the error
  // alone, while a null result by itself gives none.
  if (has_result == response.error.has_value()) return std::nullopt;
  if (response.error) return std::unexpected(std::move(*response.error));
  return std::move(*response.result);
}

namespace {

// A command's answers past what it may take from a plugin: a sound plugin
// answers so when asked for more than one command may take, so the message
// says what to ask for instead rather than blaming the plugin.
api::SourceError larger_than_a_command(std::string_view method, std::string_view limit) {
  // The method's prefix alone picks the advice: "query_" methods are told to filter or page,
  // others to ask for fewer items.
  const bool listing = method.starts_with("query_");
  auto error = api::SourceError::malformed(fmt::format(
      "{} is larger than one command may take through a plug-in: {}; next: {}",
      listing ? "the listing" : "what this command asks of the plugin", limit,
      listing ? "narrow it with filters (--project, --status, --label, --search and the like), or "
                "take it a page a command with a smaller --limit and the --page token each page "
                "prints"
              : "ask for fewer items in one command"));
  error.here = true;
  return error;
}

}  // namespace

std::optional<api::SourceError> AnswerBudget::take_line(std::string_view method,
                                                        std::size_t bytes) {
  // Added before the comparison, so a total of exactly the limit passes. A refused line stays
  // counted, and every later one is refused too until `reset`.
  bytes_ += bytes;
  if (bytes_ <= kMaxCommandAnswerBytes) return std::nullopt;
  return larger_than_a_command(
      method, fmt::format("the plugin's answers to this command came to more than {} in all with "
                          "its answer to {}, the most this program reads from one plugin in one "
                          "command",
                          platform::byte_size_text(kMaxCommandAnswerBytes), method));
}

std::size_t AnswerBudget::values_allowed() const {
  // The guard keeps the unsigned subtraction from wrapping once the total has passed the limit.
  // With 1,999,990 values spent, 10 are left and the next answer is allowed 11, unless the cap for
  // one answer is lower.
  const std::size_t left =
      values_ < kMaxCommandAnswerValues ? kMaxCommandAnswerValues - values_ : 0;
  // One more than is left, so that an answer past the budget is told from
  // one that spends it exactly.
  return std::min(platform::kMaxAnswerValues, left + 1);
}

std::optional<api::SourceError> AnswerBudget::take_values(std::string_view method,
                                                          std::size_t allowed, std::size_t values,
                                                          bool limit_reached) {
  values_ += values;
  // An allowance equal to the one-answer cap means that cap stopped the parse, so the answer
  // itself is blamed. A smaller allowance came from what the command had left, and the total below
  // decides.
  if (limit_reached && allowed == platform::kMaxAnswerValues) {
    return api::SourceError::malformed(
        fmt::format("the plugin's answer to {} holds more than {} JSON values, the most this "
                    "program builds from one answer",
                    method, platform::kMaxAnswerValuesText));
  }
  if (values_ <= kMaxCommandAnswerValues) return std::nullopt;
  return larger_than_a_command(
      method, fmt::format("the plugin's answers to this command held more than {} JSON values in "
                          "all with its answer to {}, the most this program builds from one "
                          "plugin in one command",
                          kMaxCommandAnswerValuesText, method));
}

void AnswerBudget::reset() {
  bytes_ = 0;
  values_ = 0;
}

std::expected<nlohmann::json, api::SourceError> check_response_envelope(
    const StderrCapture& capture, std::string_view expected_id, std::string_view line,
    AnswerBudget* budget, std::string_view method, bool* own_error) {
  std::expected<api::Response, std::string> response;
  if (budget == nullptr) {
    response = api::read_response(line);
  } else {
    // Charged before parsing, so a line that overruns the byte budget is never built into a tree.
    if (auto spent = budget->take_line(method, line.size())) return std::unexpected(*spent);
    const std::size_t allowed = budget->values_allowed();
    std::size_t values = 0;
    response = api::read_response(line, allowed, values);
    // The limit is recognised by comparing failure texts, so `value_limit_failure` must be given
    // the same `allowed` as the parse.
    const bool limit_reached =
        !response && response.error() == platform::value_limit_failure(allowed);
    // Runs even when parsing failed, so values built from a bad line still count and a limit
    // failure is reported as such, not as a line that is no envelope.
    if (auto spent = budget->take_values(method, allowed, values, limit_reached)) {
      return std::unexpected(*spent);
    }
  }
  if (!response) {
    return std::unexpected(malformed_answer_error(
        capture,
        "the plugin answered with a line that is not a response envelope: " + response.error(),
        line));
  }
  // Checked before the outcome, so neither a result nor an error meant for another request is
  // taken as this one's answer.
  if (response->id != expected_id) {
    return std::unexpected(malformed_answer_error(
        capture,
        fmt::format("the plugin answered request {} with an envelope addressed to {}",
                    platform::quoted_form(expected_id), platform::quoted_form(response->id)),
        line));
  }
  auto outcome = envelope_outcome(std::move(*response));
  if (!outcome) {
    return std::unexpected(malformed_answer_error(
        capture,
        "the plugin answered with an envelope carrying both a result and an error, or neither",
        line));
  }
  // The outer optional says the envelope was well formed; the inner value holds either result or
  // error. The flag is only ever set, never cleared, so the caller has to start it at false.
  if (!*outcome && own_error != nullptr) *own_error = true;
  return std::move(*outcome);
}

}  // namespace veltrax::core::subprocess
