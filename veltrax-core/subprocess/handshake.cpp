/*
 * Carries a plug-in's handshake answer through its four forms: it reads the answer from JSON,
 * writes it back, describes it as a published schema and condenses it into the record kept for the
 * connection. The reader, the writer and the schema name the same fifteen members in the same
 * order, and the defaults stated in the schema have to agree with those the reader applies.
 * Nothing here refuses an answer for its protocol version; the number is only read and passed on.
 */
#include "veltrax-core/subprocess/handshake.hpp"

#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/json_schema/builder.hpp"
#include "platform/json_value.hpp"
#include "veltrax-plugin-api/id.hpp"
#include "veltrax-plugin-api/work_json.hpp"

namespace veltrax::core::subprocess {

namespace {

// Any non-blank text, kept with its blanks.
bool read_handshake_kind(api::JsonReader& in, std::string& out) {
  // The text lands in `out` before it is checked, so after a refused kind `out` still holds the
  // refused text and must not be used.
  if (!api::read_json(in, out)) return false;
  auto checked = api::check_plugin_kind(out);
  if (!checked) return in.fail(checked.error());
  return true;
}

}  // namespace

// The answer is taken member by member, and `kind` goes through `read_handshake_kind` instead of
// the plain string reader, so a blank kind fails the whole record. A missing version or a version
// of 3 still reads well, because the member is optional and its value is not compared with
// anything.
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
      .defaulted("deletes", out.deletes)
      .defaulted("comment_batches", out.comment_batches)
      .read();
}

// The answer is written in the order `read_json` names its members. With only `deletes` set among
// the later flags, the object has eleven members: the ten fixed ones and `deletes`.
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
  // The five later flags are written only when set.
  if (result.ends_commands) w.member("ends_commands", true);
  // A flag left out here reads back as false, so skipping it loses nothing when the answer is read
  // again.
  if (result.comment_copies) w.member("comment_copies", true);
  if (result.task_details) w.member("task_details", true);
  if (result.deletes) w.member("deletes", true);
  if (result.comment_batches) w.member("comment_batches", true);
  w.end_object();
}

// Goes through the same `write_json` as the text form, so the rule about leaving out unset later
// flags holds for the tree too.
nlohmann::json write_initialize_result(const InitializeResult& result) {
  return platform::to_value(result);
}

platform::json_schema::TypeDef initialize_result_schema() {
  namespace js = platform::json_schema;
  // Builds the description shared by flags that simply switch requests on. Given "`metering`", it
  // yields "The plug-in answers `metering`; absent, the engine does not send it", followed by the
  // reference to the protocol document. Flags whose absence makes the engine do something else
  // carry their own text below.
  const auto flag = [](std::string_view answers) {
    return fmt::format(
        "The plug-in answers {}; absent, the engine does not send it "
        "(docs/plugin-protocol.md §3.6).",
        answers);
  };
  // The member list is built by a function held in the definition, which can run after this
  // function has returned. `flag` is therefore captured by copy; a reference to the local would
  // dangle.
  return {
      "InitializeResult", [flag] {
        // A default given here is only a statement to readers of the schema, so changing one means
        // changing `InitializeResult` and its reader as well. The pattern for `kind` is not
        // anchored: " a " matches because of its one letter, while a string of two spaces does
        // not.
        return js::record(
                   "What a plug-in answers the `initialize` handshake with: its kind, its "
                   "capabilities and the optional requests it understands. Members the engine "
                   "does not know are skipped; a flag left out is false.")
            .optional("protocol_version", js::uint32(),
                      "The protocol version the plug-in answers in: 2. Left out, or any other, "
                      "and the engine refuses the plug-in.")
            .required("kind", js::text(),
                      "The plug-in's kind, kept as sent; it holds at least one character that "
                      "is not white space.",
                      {{"pattern", "\\S"}})
            .required("capabilities", js::ref(api::capabilities_schema()),
                      "What the source can do; the engine plans every request by it.")
            .defaulted("writes", js::ref(api::write_support_schema()),
                       "Whether the source can be written through at all.", js::json("unsupported"))
            .defaulted("meters", js::boolean(), flag("`metering`"), js::json(false))
            .optional("statuses", js::array(js::text()),
                      "The status category words the plug-in knows; without `queued` among them "
                      "the engine never hands it that category (docs/plugin-protocol.md §3.5).")
            .defaulted("task_updates", js::boolean(),
                       flag("the narrow task writes: `set_task_status`, `set_delivered_by`, and "
                            "task writes and updates carrying `delivers` or `delivered_by`"),
                       js::json(false))
            .defaulted("metadata_updates", js::boolean(), flag("the three metadata writes"),
                       js::json(false))
            .defaulted("content_updates", js::boolean(), flag("`set_task_content`"),
                       js::json(false))
            .defaulted("targeted_updates", js::boolean(),
                       "The plug-in applies `update_task` itself; absent, the engine reads the "
                       "task, applies the update and writes the whole task back.",
                       js::json(false))
            .defaulted("ends_commands", js::boolean(),
                       "The plug-in is sent `end_command` once per command, after the command's "
                       "work and before its answer is printed, to keep what it held back; "
                       "absent, it is not sent.",
                       js::json(false))
            .defaulted("comment_copies", js::boolean(),
                       "The plug-in answers `write_comment_copy`; absent, the engine keeps a "
                       "copied comment's origin as a marker in its body.",
                       js::json(false))
            .defaulted("task_details", js::boolean(),
                       "The plug-in answers `get_task_detail`; absent, the engine sends "
                       "`get_task`, then `task_comments`.",
                       js::json(false))
            .defaulted("deletes", js::boolean(),
                       flag("`delete_task`, `delete_project` and `delete_document` for the "
                            "delete verbs, which refuse the source without it"),
                       js::json(false))
            .defaulted("comment_batches", js::boolean(),
                       "The plug-in answers `write_comment_copies`: a copy's comment writes and "
                       "deletes on one task in one request; absent, the engine sends them one "
                       "at a time.",
                       js::json(false));
      }};
}

// Two members do not come across as they were sent: the version is dropped, and the list of status
// words shrinks to whether `queued` is among them. A list of `queued` and one other word thus
// leaves only `lists_queued` set to true.
KeptHandshake kept_handshake(const InitializeResult& result) {
  // Named initializers must follow the order in which `KeptHandshake` declares its members. One
  // left out still compiles and silently takes its default, so a new flag that is read but not
  // copied here would look false for the whole connection.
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
      .deletes = result.deletes,
      .comment_batches = result.comment_batches,
  };
}

}  // namespace veltrax::core::subprocess
