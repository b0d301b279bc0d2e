// The machine form of a failed command: one `Failure`, built from the engine
// error or the configuration error that ended the run. Under JSON output the
// driver prints it as the failure document {"failure": {...}}; the copy
// engine attaches a `Failure` to each item it could not copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json_schema/fwd.hpp"
#include "platform/json_write.hpp"
#include "veltrax-core/cache/report.hpp"
#include "veltrax-core/config/error.hpp"
#include "veltrax-core/engine/error.hpp"
#include "veltrax-core/engine/result.hpp"

namespace veltrax::core {

struct Failure {
  FailureClass failure_class = FailureClass::refused;
  // The causing source error's kind word when a source caused it, else the
  // engine's word for the failure.
  std::string kind;
  // The configured source it came from; none when none did, or when the
  // name breaks the source-name rule.
  std::optional<std::string> source;
  // The error's complete text, `next:` line included.
  std::string message;
  // The wait a rate limit asked for.
  std::optional<std::uint64_t> retry_after_seconds;

  friend bool operator==(const Failure&, const Failure&) = default;
};

struct FailureDocument {
  Failure failure;
  // What a write had already done when its command failed: each part left
  // out when none was recorded.
  ExpectedWrite sent_write = {};

  friend bool operator==(const FailureDocument&, const FailureDocument&) = default;
};

// A rollback's kind, source, class and wait are its innermost cause's; its
// message stays the whole rollback report.
Failure failure_from_engine_error(const EngineError& error);

Failure failure_from_config_error(const config::ConfigError& error);

// Every member always written, in order: `class`, `kind`, `source`,
// `message`, `retry_after_seconds` (nulls written).
void write_json(platform::JsonWriter& w, const Failure& failure);
// {"failure": ..., then `result`, `fallback` and `spent` when present}.
void write_json(platform::JsonWriter& w, const FailureDocument& document);

// `Failure`'s schema requires every member, the nullable ones included.
platform::json_schema::TypeDef failure_schema();
platform::json_schema::TypeDef failure_document_schema();

}  // namespace veltrax::core
