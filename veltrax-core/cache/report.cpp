/*
 * Writes the records of cache reads and expected writes as report JSON. The overloads nest: an
 * expected write holds a result and a fallback, and a result holds its parts. The member names and
 * the choice between `null` and leaving a member out have to agree with the published schemas.
 */
#include "veltrax-core/cache/report.hpp"

#include <cstddef>
#include <variant>

#include "platform/json_write.hpp"

namespace veltrax::core {

// The enumerator's number is the index, so `kServedWords` must list its words in the order of
// `Served`.
std::string_view word(Served served) {
  return kServedWords[static_cast<std::size_t>(served)];
}

bool operator==(const WritePart& a, const WritePart& b) {
  return a.part == b.part && a.outcome == b.outcome && platform::json_equal(a.fields, b.fields);
}

void write_json(platform::JsonWriter& w, const CacheUse& use) {
  w.begin_object();
  w.member("served", word(use.served));
  w.key("bypassed");
  // `CacheUse` is an open struct, so a reason could be set beside `Served::cache`; testing both
  // keeps it out of the output.
  if (use.served == Served::remote && use.bypassed) {
    w.string(*use.bypassed);
  } else {
    w.null();
  }
  w.end_object();
}

void write_json(platform::JsonWriter& w, const WritePart& part) {
  w.begin_object();
  w.member("part", part.part);
  w.member("outcome", api::word(part.outcome));
  // Only a rejected or unknown outcome carries an error; for any other, `outcome` stands without
  // `error` or `stale`.
  if (const auto* rejected = std::get_if<api::RequestOutcome::Rejected>(&part.outcome.value)) {
    w.member("error", rejected->error.display());
    if (rejected->stale) w.member("stale", true);
  } else if (const auto* unknown = std::get_if<api::RequestOutcome::Unknown>(&part.outcome.value)) {
    w.member("error", unknown->error.display());
  }
  w.key("fields");
  if (part.fields.is_object()) {
    w.value(part.fields);
  } else {
    // A record built without fields still writes the object.
    w.value(nlohmann::json::object());
  }
  w.end_object();
}

void write_json(platform::JsonWriter& w, const WriteResult& result) {
  w.begin_object();
  w.member("version", result.version);
  w.member("parts", result.parts);
  w.end_object();
}

void write_json(platform::JsonWriter& w, const WriteFallback& fallback) {
  w.begin_object();
  w.member("read", true);
  w.member("reason", fallback.reason);
  w.end_object();
}

// Opens and closes no object itself. With only a fallback set, it adds
// `"fallback":{"read":true,"reason":"..."}` and nothing for the other two.
void write_expected_write_members(platform::JsonWriter& w, const ExpectedWrite& write) {
  if (write.result) w.member("result", *write.result);
  if (write.fallback) w.member("fallback", *write.fallback);
  if (write.spent) w.member("spent", *write.spent);
}

void write_json(platform::JsonWriter& w, const ExpectedWrite& write) {
  w.begin_object();
  write_expected_write_members(w, write);
  w.end_object();
}

}  // namespace veltrax::core
