// The records every answer of Linear's GraphQL endpoint is read into: the
// envelope (`data`, `errors`), one GraphQL error (`message`, `extensions`),
// and the readable part of an error's extensions (`code`, `retryAfter`).
//
// Members these records do not name are read past; `data` and `extensions`
// are held unread for the operations and classifiers to look into.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "veltrax-plugin-api/json_read.hpp"

namespace veltrax::linear {

struct GqlError {
  std::string message;
  // None when absent or null.
  std::optional<nlohmann::json> extensions;
};

struct Envelope {
  // None when absent or null.
  std::optional<nlohmann::json> data;
  std::vector<GqlError> errors;
};

enum class GqlErrorCode { rate_limited, other };

struct GqlExtensions {
  GqlErrorCode code = GqlErrorCode::other;
  // Whole seconds.
  std::optional<std::uint64_t> retry_after;
};

bool read_json(api::JsonReader& in, Envelope& out);
bool read_json(api::JsonReader& in, GqlError& out);
bool read_json(api::JsonReader& in, GqlExtensions& out);

// An answer body read as an envelope, or the reader's failure text with its
// line and column.
std::expected<Envelope, std::string> read_envelope(std::string_view body);
// An error's raw `extensions` read as `GqlExtensions`.
std::expected<GqlExtensions, std::string> read_gql_extensions(nlohmann::json extensions);

}  // namespace veltrax::linear
