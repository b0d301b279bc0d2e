/*
 * Turns the records of a copy into JSON. The report writes its items and totals, each outcome
 * opens one object and has write_action_members put the action's members straight into it, and a
 * lone action gets an object of its own from the same function. copy_action_word goes back through
 * that JSON, so the text rendering and the document cannot use different words.
 */
#include "veltrax-core/engine/copy/report.hpp"

#include <stdexcept>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "platform/json_value.hpp"
#include "platform/json_write.hpp"

namespace veltrax::core {

namespace {

void optional_member(platform::JsonWriter& w, std::string_view name, const auto& value) {
  if (value) w.member(name, *value);
}

// The route is written without a presence test, so a placement that matched no route entry still
// shows the member.
void write_placement(platform::JsonWriter& w, const config::Placement& placed) {
  w.begin_object();
  w.member("destination", placed.destination);
  w.member("route", placed.route);
  w.end_object();
}

}  // namespace

std::string_view word(CopyVia via) {
  // The enum value is the array index, so CopyVia::scan, at position 2, gives the third word. Enum
  // and array must keep the same order and length.
  return kCopyViaWords[static_cast<std::size_t>(via)];
}

std::string_view word(CopyLink link) {
  return kCopyLinkWords[static_cast<std::size_t>(link)];
}

void write_json(platform::JsonWriter& w, CopyVia via) {
  w.string(word(via));
}

void write_json(platform::JsonWriter& w, NoCounterpart /*via*/) {
  w.string("created");
}

void write_json(platform::JsonWriter& w, CopyLink link) {
  w.string(word(link));
}

void write_json(platform::JsonWriter& w, const CommentCounts& counts) {
  w.begin_object();
  w.member("added", counts.added);
  w.member("edited", counts.edited);
  w.member("deleted", counts.deleted);
  w.member("unchanged", counts.unchanged);
  w.end_object();
}

void write_action_members(platform::JsonWriter& w, const CopyAction& action) {
  std::visit(
      [&](const auto& variant) {
        using V = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<V, CopyAction::Created>) {
          w.member("action", "created");
          // The optional id goes to member directly and not through optional_member, so a dry run
          // still prints destination.
          w.member("destination", variant.destination);
          w.member("via", variant.via);
          optional_member(w, "link", variant.link);
          optional_member(w, "comments", variant.comments);
        } else if constexpr (std::is_same_v<V, CopyAction::Updated>) {
          w.member("action", "updated");
          w.member("destination", variant.destination);
          w.member("via", variant.via);
          optional_member(w, "link", variant.link);
          optional_member(w, "comments", variant.comments);
        } else if constexpr (std::is_same_v<V, CopyAction::Unchanged>) {
          w.member("action", "unchanged");
          w.member("destination", variant.destination);
          w.member("via", variant.via);
          optional_member(w, "link", variant.link);
          w.member("skipped", variant.skipped);
          optional_member(w, "comments", variant.comments);
        } else if constexpr (std::is_same_v<V, CopyAction::Orphaned>) {
          w.member("action", "orphaned");
          w.member("destination", variant.destination);
        } else {
          // This branch takes whatever the tests above did not, which is Failed. A new variant
          // alternative needs a branch of its own before it.
          w.member("action", "failed");
          w.member("error", variant.error);
        }
      },
      action.value);
}

void write_json(platform::JsonWriter& w, const CopyAction& action) {
  w.begin_object();
  write_action_members(w, action);
  w.end_object();
}

void write_json(platform::JsonWriter& w, const CopyOutcome& outcome) {
  w.begin_object();
  w.member("source", outcome.source);
  // Opens no object of its own, which keeps action beside source.
  write_action_members(w, outcome.action);
  if (outcome.placed) {
    w.key("placed");
    write_placement(w, *outcome.placed);
  }
  optional_member(w, "result", outcome.result);
  optional_member(w, "fallback", outcome.fallback);
  optional_member(w, "spent", outcome.spent);
  w.end_object();
}

void write_json(platform::JsonWriter& w, const CopyReport& report) {
  w.begin_object();
  w.member("items", report.items);
  // With 3 references rewritten and the other totals at 0, only references_rewritten is printed.
  const auto count = [&](std::string_view name, std::uint64_t value) {
    if (value != 0) w.member(name, value);
  };
  count("references_rewritten", report.references_rewritten);
  count("references_unresolved", report.references_unresolved);
  count("references_ambiguous", report.references_ambiguous);
  count("delivers_rewritten", report.delivers_rewritten);
  if (!report.delivered.empty()) w.member("delivered", report.delivered);
  optional_member(w, "spent", report.spent);
  w.end_object();
}

std::string copy_action_word(const CopyAction& action) {
  // Both throws guard the shape that write_action_members produces, an object with a text member
  // action; they can fire only if that writer changes.
  const nlohmann::json value = platform::to_value(action);
  if (!value.is_object()) throw std::logic_error("a contract enum serialises");
  const auto tag = value.find("action");
  if (tag == value.end() || !tag->is_string()) {
    throw std::logic_error("an internally tagged enum carries its tag");
  }
  return tag->get<std::string>();
}

}  // namespace veltrax::core
