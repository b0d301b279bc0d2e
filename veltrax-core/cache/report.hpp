// The records that carry, from a caching source through its cache's command
// state to the command's report, how each task read used the cache
// (`CacheUse`) and what each write made with `--expect` came to
// (`ExpectedWrite`), with their JSON forms in the reports.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json_schema/fwd.hpp"
#include "veltrax-core/engine/copy/spent.hpp"
#include "veltrax-plugin-api/cache.hpp"

namespace veltrax::platform {
class JsonWriter;
}

namespace veltrax::core {

// Where one read of a caching source's task was answered from.
enum class Served { cache, remote };
inline constexpr std::array<std::string_view, 2> kServedWords{"cache", "remote"};
std::string_view word(Served served);

// How one read of a caching source's task used the cache. Built as a cache
// use, which carries no reason, or as a remote use with or without one.
struct CacheUse {
  Served served = Served::remote;
  // Why the cache could not be used at all for the task.
  std::optional<std::string> bypassed;

  static CacheUse from_cache() { return {Served::cache, std::nullopt}; }
  static CacheUse from_remote(std::optional<std::string> bypassed) {
    return {Served::remote, std::move(bypassed)};
  }

  friend bool operator==(const CacheUse&, const CacheUse&) = default;
};

// The decision a write takes the first time it consults its expectation.
struct ExpectDecision {
  // The source took what the cache kept for the task, so the write need not
  // read its target first.
  bool primed = false;
  std::string reason;

  friend bool operator==(const ExpectDecision&, const ExpectDecision&) = default;
};

// One mutation an expected write sent.
struct WritePart {
  // The part of the item it wrote, in the source's words.
  std::string part;
  api::RequestOutcome outcome;
  // Each field it set, with the value its response shows (an object).
  nlohmann::json fields = nlohmann::json::object();

  // Fields compare as JSON where 1 and 1.0 differ.
  friend bool operator==(const WritePart&, const WritePart&);
};

struct WriteResult {
  // The task's version after the write, where the last response tells it.
  std::optional<std::string> version;
  // In the order sent.
  std::vector<WritePart> parts;

  friend bool operator==(const WriteResult&, const WriteResult&) = default;
};

// That an expected write read its target before writing, and why.
struct WriteFallback {
  std::string reason;

  friend bool operator==(const WriteFallback&, const WriteFallback&) = default;
};

// What a write that expected a version of its task came to.
struct ExpectedWrite {
  // For a source that reports its writes' parts.
  std::optional<WriteResult> result;
  // When the write had to read its target first.
  std::optional<WriteFallback> fallback;
  // At the sources that meter their own requests, the fallback's read
  // included.
  std::optional<Spent> spent;

  friend bool operator==(const ExpectedWrite&, const ExpectedWrite&) = default;
};

// {`served`, `bypassed`}: `bypassed` null when nothing kept the cache from
// being used, and always for a read served from the cache.
void write_json(platform::JsonWriter& w, const CacheUse& use);
// {`part`, `outcome`, `error` (the source error's display text; rejected and
// unknown), `stale` (only when true), `fields`}.
void write_json(platform::JsonWriter& w, const WritePart& part);
// {`version` (null when unknown), `parts`}.
void write_json(platform::JsonWriter& w, const WriteResult& result);
// {`read`: true, `reason`}.
void write_json(platform::JsonWriter& w, const WriteFallback& fallback);
// `result`, `fallback` and `spent`, each left out when absent, into the
// object the caller has opened: a write report carries them as its own.
void write_expected_write_members(platform::JsonWriter& w, const ExpectedWrite& write);
// The same members as an object of their own.
void write_json(platform::JsonWriter& w, const ExpectedWrite& write);

// The published schemas of these records.
platform::json_schema::TypeDef served_schema();
platform::json_schema::TypeDef cache_use_schema();
platform::json_schema::TypeDef write_part_schema();
platform::json_schema::TypeDef write_result_schema();
platform::json_schema::TypeDef write_fallback_schema();
platform::json_schema::TypeDef expected_write_schema();
// `report` with the members `result`, `fallback` and (unless the report
// describes its own) `spent` that every single-item write report ends with,
// described as a report's members rather than as an `ExpectedWrite`'s.
platform::json_schema::Record with_expected_write_members(platform::json_schema::Record report,
                                                          bool with_spent = true);

}  // namespace veltrax::core
