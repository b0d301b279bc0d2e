// SourceError: the one error a source reports, with its one-line display text
// and its JSON form, an object tagged by `kind`:
//   {"kind":"unavailable","message":"x"}
//   {"kind":"rate-limited","retry_after_seconds":30,"message":"x"}
//   {"kind":"rate-limited","retry_after_seconds":null}
// `retry_after_seconds` is written for rate-limited errors only, always (null
// when the source gave no wait); their message is left out when absent.
// Written with platform::to_compact / to_indented / to_value; read with
// read_text / read_value (veltrax-plugin-api/json_read.hpp), in the object
// form or the array form ["kind", members...].
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_schema/fwd.hpp"
#include "platform/json_write.hpp"
#include "veltrax-plugin-api/json_read.hpp"

namespace veltrax::api {

enum class SourceErrorKind { config, auth, refused, rate_limited, unavailable, malformed };

inline constexpr std::array<std::string_view, 6> kSourceErrorKindWords{
    "config", "auth", "refused", "rate-limited", "unavailable", "malformed"};

struct SourceError {
  SourceErrorKind kind = SourceErrorKind::malformed;
  // Always present except on a rate-limited error, where it may be absent.
  std::optional<std::string> message;
  // Rate-limited errors only: the wait the source asked for, when it said.
  std::optional<std::uint64_t> retry_after_seconds;
  // A write that failed after it had created an item: the native id of
  // that item, which stands, so that whoever undoes the write can take it
  // back. Only within one process: the JSON form leaves it out.
  std::optional<std::string> created;
  // A failure on this machine before anything was sent (an item's lock
  // held or unsafe): the message alone says what happened and what to do,
  // with no word of the source being unreachable. Only within one process:
  // the JSON form leaves it out, and a peer reads an `unavailable` error.
  bool here = false;
  // A write that failed after it had uploaded images to the service: their
  // names, in uploading order. No upload can be taken back, so they stay
  // there whatever is undone. Only within one process: the JSON form leaves
  // it out.
  std::vector<std::string> uploaded = {};

  static SourceError config(std::string message);
  static SourceError auth(std::string message);
  static SourceError refused(std::string message);
  static SourceError rate_limited(std::optional<std::uint64_t> retry_after_seconds,
                                  std::optional<std::string> message = std::nullopt);
  static SourceError unavailable(std::string message);
  static SourceError malformed(std::string message);
  // `unavailable`, on this machine (`here`).
  static SourceError unavailable_here(std::string message);

  std::string_view word() const { return word_of(kSourceErrorKindWords, kind); }
  // One line: "the source could not be reached: {message}" and the like;
  // the message alone when `here`.
  std::string display() const;

  friend bool operator==(const SourceError&, const SourceError&) = default;
};

// `error` with the images it names as uploaded said in its message, for a
// peer that reads only the JSON form.
SourceError with_uploads_said(SourceError error);

bool read_json(JsonReader& in, SourceError& out);
void write_json(platform::JsonWriter& w, const SourceError& error);

// The envelope's `error` member read from JSON text, and the task detail's
// `comments_error` read from a value tree: null is no error.
std::expected<std::optional<SourceError>, ReadError> read_source_error(std::string_view text);
std::expected<std::optional<SourceError>, ReadError> read_comments_error(nlohmann::json value);

// The schema of what is read ("SourceError"): `oneOf` the six kinds.
platform::json_schema::TypeDef source_error_schema();

// The compact text and the value tree of the tagged form.
std::string write_source_error(const SourceError& error);
nlohmann::json source_error_to_json(const SourceError& error);

}  // namespace veltrax::api
