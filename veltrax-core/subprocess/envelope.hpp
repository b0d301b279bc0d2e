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

  // Runs `edit(std::string& text)` on the captured text under the lock.
  template <class Edit>
  void edit(Edit&& edit) {
    std::lock_guard lock(mutex_);
    std::forward<Edit>(edit)(text_);
  }

  // A copy of the captured text, taken under the lock.
  std::string text() const;

  // `text` with each non-empty credential value replaced by "***".
  std::string mask(std::string_view text) const;

 private:
  mutable std::mutex mutex_;
  std::string text_;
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

// One answer line to the request `expected_id`: its result value, the
// plug-in's own error unchanged, or a `malformed_answer_error`.
std::expected<nlohmann::json, api::SourceError> check_response_envelope(
    const StderrCapture& capture, std::string_view expected_id, std::string_view line);

}  // namespace veltrax::core::subprocess
