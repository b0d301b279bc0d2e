// What a plug-in program answers the `initialize` handshake with, and what
// the engine keeps of that answer for the life of the connection.
//
// The answer is read like every protocol record (object or array form,
// members it does not know skipped); the kind is checked for a non-blank
// character but kept as sent, blanks included.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json_schema/fwd.hpp"
#include "platform/json_write.hpp"
#include "veltrax-plugin-api/capability.hpp"
#include "veltrax-plugin-api/json_read.hpp"

namespace veltrax::core::subprocess {

struct InitializeResult {
  // None when the plug-in did not say: the engine then refuses it.
  std::optional<std::uint32_t> protocol_version;
  std::string kind;
  api::Capabilities capabilities;
  api::WriteSupport writes = api::WriteSupport::unsupported;
  bool meters = false;
  // The status words the plug-in knows; none when it gave no list.
  std::optional<std::vector<std::string>> statuses;
  bool task_updates = false;
  bool metadata_updates = false;
  bool content_updates = false;
  bool targeted_updates = false;
  bool ends_commands = false;
  bool comment_copies = false;
  bool task_details = false;
  bool deletes = false;
  bool comment_batches = false;

  friend bool operator==(const InitializeResult&, const InitializeResult&) = default;
};

// Object or fifteen-element array form. `kind` and `capabilities` are
// required; `writes` defaults to unsupported and the flags to false.
bool read_json(api::JsonReader& in, InitializeResult& out);

// The host's answer: the first ten members always (`statuses` as null when
// there is no list), the last five only when they are true.
void write_json(platform::JsonWriter& w, const InitializeResult& result);
// The same as the value tree a response's `result` carries.
nlohmann::json write_initialize_result(const InitializeResult& result);

// The published schema of the answer, as the engine reads it.
platform::json_schema::TypeDef initialize_result_schema();

// What the engine keeps of an accepted handshake answer.
struct KeptHandshake {
  std::string kind;
  api::Capabilities capabilities;
  api::WriteSupport writes = api::WriteSupport::unsupported;
  bool meters = false;
  // The answer listed the status word `queued`.
  bool lists_queued = false;
  bool task_updates = false;
  bool metadata_updates = false;
  bool content_updates = false;
  bool targeted_updates = false;
  bool ends_commands = false;
  bool comment_copies = false;
  bool task_details = false;
  bool deletes = false;
  bool comment_batches = false;

  friend bool operator==(const KeptHandshake&, const KeptHandshake&) = default;
};

KeptHandshake kept_handshake(const InitializeResult& result);

}  // namespace veltrax::core::subprocess
