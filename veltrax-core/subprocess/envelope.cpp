#include "veltrax-core/subprocess/envelope.hpp"

#include <fmt/format.h>

#include <algorithm>

#include <nlohmann/json.hpp>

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
    if (!secret.empty()) secrets_.push_back(std::move(secret));
  }
  std::stable_sort(secrets_.begin(), secrets_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string StderrCapture::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

std::string StderrCapture::mask(std::string_view text) const {
  std::string out(text);
  for (const std::string& secret : secrets_) {
    for (std::size_t at = out.find(secret); at != std::string::npos;
         at = out.find(secret, at + 3)) {
      out.replace(at, secret.size(), "***");
    }
  }
  return out;
}

std::string stderr_suffix(const StderrCapture& capture) {
  std::string captured = capture.text();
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
  if (has_result == response.error.has_value()) return std::nullopt;
  if (response.error) return std::unexpected(std::move(*response.error));
  return std::move(*response.result);
}

std::expected<nlohmann::json, api::SourceError> check_response_envelope(
    const StderrCapture& capture, std::string_view expected_id, std::string_view line) {
  auto response = api::read_response(line);
  if (!response) {
    return std::unexpected(malformed_answer_error(
        capture,
        "the plugin answered with a line that is not a response envelope: " + response.error(),
        line));
  }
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
  return std::move(*outcome);
}

}  // namespace veltrax::core::subprocess
