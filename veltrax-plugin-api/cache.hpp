// What one request a write sent came to, as the local task cache keeps it for
// each request of an expected write, and the questions the caching wrapper
// asks of a write's request records.
#pragma once

#include <array>
#include <string_view>
#include <variant>

#include "platform/json_schema/fwd.hpp"
#include "platform/json_write.hpp"

#include "veltrax-plugin-api/error.hpp"

namespace veltrax::api {

struct RequestOutcome {
  // The backend answered that it was applied.
  struct Landed {
    friend bool operator==(const Landed&, const Landed&) = default;
  };
  // The backend answered that it was refused. `stale`: refused because an id
  // the write took from a primed context no longer resolves; such a request
  // is sent again once, after one read.
  struct Rejected {
    SourceError error;
    bool stale = false;
    friend bool operator==(const Rejected&, const Rejected&) = default;
  };
  // The request left and no answer came back. Never sent again: that could
  // apply it twice.
  struct Unknown {
    SourceError error;
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };

  std::variant<Landed, Rejected, Unknown> value;

  bool is_stale_rejection() const {
    const auto* rejected = std::get_if<Rejected>(&value);
    return rejected != nullptr && rejected->stale;
  }

  friend bool operator==(const RequestOutcome&, const RequestOutcome&) = default;
};

inline constexpr std::array<std::string_view, 3> kRequestOutcomeWords = {"landed", "rejected",
                                                                         "unknown"};
std::string_view word(const RequestOutcome& value);

// Over the request records of one write: each record has `outcome` (a
// `RequestOutcome`) and `mutation` (true for a request that changed
// something, false for a read). Only mutations count as rejected writes.
template <typename Records>
bool has_stale_rejection(const Records& records) {
  for (const auto& record : records) {
    if (record.mutation && record.outcome.is_stale_rejection()) return true;
  }
  return false;
}

// Whether some record of the write is a read rather than a mutation.
template <typename Records>
bool made_a_read(const Records& records) {
  for (const auto& record : records) {
    if (!record.mutation) return true;
  }
  return false;
}

// The tagged object: `outcome` first, then `error` for `rejected` and
// `unknown`, then `stale` for `rejected`. `write_request_outcome_members`
// writes the same members into an object the caller has opened, for the
// records that carry an outcome inline.
void write_json(platform::JsonWriter& w, const RequestOutcome& value);
void write_request_outcome_members(platform::JsonWriter& w, const RequestOutcome& value);

platform::json_schema::TypeDef request_outcome_schema();
// The same union with each `error` as the source error's text: the form the
// write reports print (`WritePart`).
platform::json_schema::TypeDef printed_request_outcome_schema();

}  // namespace veltrax::api
