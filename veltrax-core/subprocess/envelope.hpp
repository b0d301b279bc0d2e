// The engine's checks of a plug-in's answer lines: an answer must be one
// response envelope, addressed to the request asked, carrying exactly one of
// a result and an error. Every refusal is a `malformed` SourceError that
// quotes the offending line and ends with what the plug-in wrote on its
// standard error, with the credentials it was given masked. The handshake
// answer has checks of its own; this is for the answers to operations.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "veltrax-plugin-api/error.hpp"

namespace veltrax::api {
struct Response;
}

namespace veltrax::core::subprocess {

// The longest line either side holds, its line end included.
inline constexpr std::size_t kMaxLineBytes = 16777216;

// What a connection refuses a line with when `kMaxLineBytes` bytes hold no
// line end: "the plugin wrote more than 16777216 bytes without ending the line; ...".
api::SourceError over_long_line_error();

// What a plug-in wrote on its standard error, shared by the thread that
// collects it and the messages that show it; plus the credential values the
// plug-in was handed, which no message may show.
class StderrCapture {
 public:
  explicit StderrCapture(std::vector<std::string> secrets = {});

  // Set once, before the capture is shared: run by `text` first, to take
  // up what the child wrote that the collector has yet to read (it may
  // `edit` the capture), so that no message misses words already written.
  void set_catch_up(std::function<void()> catch_up) { catch_up_ = std::move(catch_up); }

  // Runs `edit(std::string& text)` on the captured text under the lock.
  template <class Edit>
  void edit(Edit&& edit) {
    std::lock_guard lock(mutex_);
    std::forward<Edit>(edit)(text_);
  }

  // A copy of the captured text, taken under the lock once the catch-up
  // ran.
  std::string text() const;

  // `text` with each non-empty credential value replaced by "***".
  std::string mask(std::string_view text) const;

 private:
  mutable std::mutex mutex_;
  std::string text_;
  std::function<void()> catch_up_;
  // Longest first, so a value holding another is masked whole.
  std::vector<std::string> secrets_;
};

// "; it wrote: {}" with the trimmed, masked capture, or nothing when the
// plug-in wrote nothing but white space.
std::string stderr_suffix(const StderrCapture& capture);

// How many characters of a refused line a message quotes: of an answer to
// an operation, and of the handshake answer.
inline constexpr std::size_t kAnswerQuoteChars = 200;
inline constexpr std::size_t kHandshakeQuoteChars = 100;

// A `malformed` SourceError: the reason, ": ", the trimmed line in quoted
// form (its first `quote_chars` characters and " (truncated)" when longer),
// then the standard-error suffix.
api::SourceError malformed_answer_error(const StderrCapture& capture, std::string_view reason,
                                        std::string_view line,
                                        std::size_t quote_chars = kAnswerQuoteChars);

// The result value, or the plug-in's own error as it sent it; none when the
// envelope carries both or neither.
std::optional<std::expected<nlohmann::json, api::SourceError>> envelope_outcome(
    api::Response response);

// What a plug-in's answers may build, beside the bytes of one line: one
// answer at most `platform::kMaxAnswerValues` JSON values (member names
// counted), as a hosted service's answer; and all the answers of one
// command at most `kMaxCommandAnswerBytes` bytes and
// `kMaxCommandAnswerValues` values in all. A tree costs up to about a
// hundred bytes a value, and what a command keeps of its answers less, so
// a command holds what one plug-in sends it to a few hundred megabytes
// whatever it sends, while a healthy walk of tens of thousands of tasks fits.
inline constexpr std::size_t kMaxCommandAnswerBytes = std::size_t{256} << 20;
inline constexpr std::size_t kMaxCommandAnswerValues = 2'000'000;
inline constexpr std::string_view kMaxCommandAnswerValuesText = "2,000,000";

// What the answers of one command have left to spend. Not locked: one
// connection reads one answer at a time.
class AnswerBudget {
 public:
  // Counts one answer line to `method`: a `malformed` error once the
  // command's answers come to more than `kMaxCommandAnswerBytes`.
  std::optional<api::SourceError> take_line(std::string_view method, std::size_t bytes);
  // The most values the next answer may hold.
  std::size_t values_allowed() const;
  // Counts `values` read of an answer to `method` that was allowed
  // `allowed`; a `malformed` error naming the limit the answer reached when
  // it reached it.
  std::optional<api::SourceError> take_values(std::string_view method, std::size_t allowed,
                                              std::size_t values, bool limit_reached);
  // A new command starts with the whole budget.
  void reset();

 private:
  std::size_t bytes_ = 0;
  std::size_t values_ = 0;
};

// One answer line to the request `expected_id`: its result value, the
// plug-in's own error unchanged, or a `malformed_answer_error`. With a
// budget, the line is counted against it and `method` names the request in
// a refusal of its size. `own_error`, when given, is set when the failure
// is the plug-in's own error.
std::expected<nlohmann::json, api::SourceError> check_response_envelope(
    const StderrCapture& capture, std::string_view expected_id, std::string_view line,
    AnswerBudget* budget = nullptr, std::string_view method = {}, bool* own_error = nullptr);

}  // namespace veltrax::core::subprocess
