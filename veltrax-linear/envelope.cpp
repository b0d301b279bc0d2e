/*
 * Reads an answer in two stages. read_envelope parses the body into an envelope whose errors keep
 * their extensions as raw JSON, and read_gql_extensions reads one such raw value when a caller
 * wants its code. Extensions of an unexpected shape therefore fail that second read alone and
 * leave the envelope usable.
 */
#include "veltrax-linear/envelope.hpp"

#include "platform/json_text.hpp"

namespace veltrax::linear {

using api::JsonKind;
using api::JsonReader;

namespace {

// The code word: a string, or an object whose one member, named by the
// word, holds null.
bool read_gql_error_code(JsonReader& in, GqlErrorCode& out) {
  const JsonKind kind = in.peek();
  if (kind != JsonKind::string && kind != JsonKind::object) return in.invalid_type("string or map");
  std::string word;
  if (kind == JsonKind::string) {
    if (!in.read_string(word)) return false;
  } else {
    nlohmann::json object;
    if (!in.read_any(object)) return false;
    // The size test comes first because begin() of an empty object must not be dereferenced.
    // {"RATELIMITED": null} passes and yields the word RATELIMITED; {} and {"RATELIMITED": 1}
    // fail.
    if (object.size() != 1 || !object.begin().value().is_null()) {
      return in.fail("invalid type: map, expected a code word or a map of one word to null");
    }
    word = object.begin().key();
  }
  // The match is case-sensitive, and an unknown word is still a successful read, as other.
  out = word == "RATELIMITED" || word == "RATE_LIMITED" ? GqlErrorCode::rate_limited
                                                        : GqlErrorCode::other;
  return true;
}

}  // namespace

bool read_json(JsonReader& in, Envelope& out) {
  return api::RecordReader(in, "Envelope")
      .optional("data", out.data)
      .defaulted("errors", out.errors)
      .read();
}

bool read_json(JsonReader& in, GqlError& out) {
  return api::RecordReader(in, "GqlError")
      .required("message", out.message)
      .optional("extensions", out.extensions)
      .read();
}

bool read_json(JsonReader& in, GqlExtensions& out) {
  // Without a code the whole read fails, even when retryAfter is present.
  return api::RecordReader(in, "GqlExtensions")
      .required("code", out.code, read_gql_error_code)
      .optional("retryAfter", out.retry_after)
      .read();
}

std::expected<Envelope, std::string> read_envelope(std::string_view body) {
  // Held to a tree a small multiple of the answer's bytes, whatever its shape.
  auto envelope = api::read_text<Envelope>(body, platform::kMaxAnswerValues);
  if (!envelope) return std::unexpected(std::move(envelope.error().message));
  return std::move(*envelope);
}

std::expected<GqlExtensions, std::string> read_gql_extensions(nlohmann::json extensions) {
  auto read = api::read_value<GqlExtensions>(std::move(extensions));
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

}  // namespace veltrax::linear
