#include "veltrax-core/subprocess/handshake.hpp"

#include <nlohmann/json.hpp>

#include "veltrax-plugin-api/id.hpp"
#include "veltrax-plugin-api/work_json.hpp"

namespace veltrax::core::subprocess {

namespace {

// Any non-blank text, kept with its blanks.
bool read_handshake_kind(api::JsonReader& in, std::string& out) {
  if (!api::read_json(in, out)) return false;
  auto checked = api::check_plugin_kind(out);
  if (!checked) return in.fail(checked.error());
  return true;
}

}  // namespace

bool read_json(api::JsonReader& in, InitializeResult& out) {
  return api::RecordReader(in, "InitializeResult")
      .optional("protocol_version", out.protocol_version)
      .required("kind", out.kind, read_handshake_kind)
      .required("capabilities", out.capabilities)
      .defaulted("writes", out.writes)
      .defaulted("meters", out.meters)
      .optional("statuses", out.statuses)
      .defaulted("task_updates", out.task_updates)
      .defaulted("metadata_updates", out.metadata_updates)
      .defaulted("content_updates", out.content_updates)
      .defaulted("targeted_updates", out.targeted_updates)
      .defaulted("ends_commands", out.ends_commands)
      .defaulted("comment_copies", out.comment_copies)
      .defaulted("task_details", out.task_details)
      .read();
}

void write_json(platform::JsonWriter& w, const InitializeResult& result) {
  w.begin_object();
  w.member("protocol_version", result.protocol_version);
  w.member("kind", result.kind);
  w.member("capabilities", result.capabilities);
  w.member("writes", result.writes);
  w.member("meters", result.meters);
  w.member("statuses", result.statuses);
  w.member("task_updates", result.task_updates);
  w.member("metadata_updates", result.metadata_updates);
  w.member("content_updates", result.content_updates);
  w.member("targeted_updates", result.targeted_updates);
  // The three later flags are written only when set.
  if (result.ends_commands) w.member("ends_commands", true);
  if (result.comment_copies) w.member("comment_copies", true);
  if (result.task_details) w.member("task_details", true);
  w.end_object();
}

nlohmann::json write_initialize_result(const InitializeResult& result) {
  return platform::to_value(result);
}

KeptHandshake kept_handshake(const InitializeResult& result) {
  return {
      .kind = result.kind,
      .capabilities = result.capabilities,
      .writes = result.writes,
      .meters = result.meters,
      .lists_queued = api::statuses_include_queued(result.statuses),
      .task_updates = result.task_updates,
      .metadata_updates = result.metadata_updates,
      .content_updates = result.content_updates,
      .targeted_updates = result.targeted_updates,
      .ends_commands = result.ends_commands,
      .comment_copies = result.comment_copies,
      .task_details = result.task_details,
  };
}

}  // namespace veltrax::core::subprocess
