/*
 * Checks, applies, compares and serializes targeted task updates. An update passes through in
 * stages: the JSON readers build it, `check_metadata_set_remove` refuses contradictory keys,
 * `apply_task_update` computes the resulting task, and `changed_update_fields` tells which named
 * fields came out different. The stages do not call each other, so a caller has to run the check
 * before applying. Throughout, an absent member means the field is left alone, while a present but
 * empty one is a real value. The schemas at the end describe the same JSON shapes as the readers
 * and writers and have to change along with them.
 */
#include "veltrax-plugin-api/update.hpp"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "platform/json_schema/builder.hpp"
#include "platform/json_write.hpp"
#include "veltrax-plugin-api/id_schema.hpp"
#include "veltrax-plugin-api/work_schema.hpp"

namespace veltrax::api {

// The enumerator value is the index, so a new field needs its word at the same position in
// `kUpdatedFieldWords`.
std::string_view word(UpdatedField value) {
  return kUpdatedFieldWords[static_cast<int>(value)];
}

// Collects every clashing key before refusing, so one answer names them all in the set's order:
// clashes on a and b end up as "metadata keys a, b".
std::expected<void, SourceError> check_metadata_set_remove(const TaskUpdate& update) {
  std::vector<std::string_view> both;
  for (const MetadataKey& key : update.metadata_remove) {
    if (update.metadata_set.contains(key)) both.push_back(key.str());
  }
  if (both.empty()) return {};
  return std::unexpected(SourceError::refused(fmt::format(
      "this update both sets and removes the metadata {} {}; next: name each key either to set "
      "or to remove, not both",
      both.size() == 1 ? "key" : "keys", fmt::join(both, ", "))));
}

// Works on a copy, so `held` stays usable as the `before` side of `changed_update_fields`.
Task apply_task_update(const Task& held, const TaskUpdate& update) {
  Task task = held;
  // Presence is tested, not content: a present empty title replaces the held one with an empty
  // string.
  if (update.title) task.title = *update.title;
  if (update.content) task.content = *update.content;
  if (update.status) task.status = *update.status;
  if (update.priority) task.priority = *update.priority;
  for (const auto& [key, value] : update.metadata_set)
    task.metadata.insert_or_assign(key.str(), value);
  // Removals run after the sets, so a key named in both would end up absent.
  // `check_metadata_set_remove` refuses such an update, but it is not called here. Erasing a key
  // the task lacks does nothing.
  for (const MetadataKey& key : update.metadata_remove) task.metadata.erase(key.str());
  if (update.delivers) task.delivers = *update.delivers;
  return task;
}

namespace {

// Whether the key is held by one task and not the other, or held by both with
// values that differ by JSON equality (1 and 1.0 differ).
bool metadata_entry_differs(const Metadata& before, const Metadata& after, const std::string& key) {
  const auto a = before.find(key);
  const auto b = after.find(key);
  // Handles a missing key first, because the end iterators must not be dereferenced below. Held on
  // one side only gives true; missing on both gives false, so removing a key the task never had is
  // no change.
  if (a == before.end() || b == after.end()) return (a == before.end()) != (b == after.end());
  return !platform::json_equal(a->second, b->second);
}

}  // namespace

// A field is reported only if the update names it and the two tasks differ in it. A title that
// differs between `before` and `after` is therefore left out when the update sets only the
// priority, and so is a named title that already had the requested value.
std::set<UpdatedField> changed_update_fields(const TaskUpdate& update, const Task& before,
                                             const Task& after) {
  std::set<UpdatedField> changed;
  if (update.title && before.title != after.title) changed.insert(UpdatedField::title);
  if (update.content && before.content != after.content) changed.insert(UpdatedField::content);
  if (update.status && (before.status.category != after.status.category ||
                        before.status.name != after.status.name)) {
    changed.insert(UpdatedField::status);
  }
  if (update.priority && before.priority != after.priority) {
    changed.insert(UpdatedField::priority);
  }
  // Set and removed keys are folded into the single `metadata` field, and one differing key is
  // enough. Only keys the update names are looked at, so a difference under another key goes
  // unreported.
  const bool metadata_changed =
      std::ranges::any_of(update.metadata_set,
                          [&](const auto& entry) {
                            return metadata_entry_differs(before.metadata, after.metadata,
                                                          entry.first.str());
                          }) ||
      std::ranges::any_of(update.metadata_remove, [&](const MetadataKey& key) {
        return metadata_entry_differs(before.metadata, after.metadata, key.str());
      });
  if (metadata_changed) changed.insert(UpdatedField::metadata);
  // This comparison depends on order: going from [T-1, T-2] to [T-2, T-1] counts as a change,
  // unlike the edge lists in `same_dependency_edges`.
  if (update.delivers && before.delivers != after.delivers) changed.insert(UpdatedField::delivers);
  return changed;
}

bool same_dependency_edges(std::span<const DependencyEdge> a, std::span<const DependencyEdge> b) {
  // Lists of different lengths cannot be equal multisets, so the copying and sorting below are
  // skipped.
  if (a.size() != b.size()) return false;
  using Reduced = std::tuple<std::string_view, std::string_view, std::string_view>;
  // The tuples hold views rather than copies, so a reduced list must not outlive the edges it came
  // from.
  const auto reduce = [](std::span<const DependencyEdge> edges) {
    std::vector<Reduced> out;
    out.reserve(edges.size());
    for (const DependencyEdge& edge : edges) {
      // `from` is left out, so edges that differ only there count as equal. The debug names merely
      // serve as comparable text for the kinds.
      out.emplace_back(edge.to.id(), debug_name(edge.to.kind()), debug_name(edge.kind));
    }
    // Sorting gives equal multisets the same sequence, so the plain vector comparison below
    // ignores the original order: [e2, e1] and [e1, e2] both become the same list.
    std::ranges::sort(out);
    return out;
  };
  // Compared as multisets: collapsing repeats would call [e1, e1, e2] and
  // [e1, e2, e2] the same list and lose the update that turns one into the other.
  return reduce(a) == reduce(b);
}

MetadataKey copies_metadata_key() {
  return MetadataKey::copies();
}

SourceError refuse_metadata_write(std::string_view plugin_kind, std::string_view item_word) {
  return SourceError::refused(
      fmt::format("the {} plugin cannot write a {}'s metadata on its own", plugin_kind, item_word));
}

}  // namespace veltrax::api

namespace veltrax::api {

void write_json(platform::JsonWriter& w, UpdatedField value) {
  w.string(word(value));
}

void write_json(platform::JsonWriter& w, const TaskUpdate& value) {
  w.begin_object();
  if (value.title) w.member("title", *value.title);
  if (value.content) w.member("content", *value.content);
  if (value.status) w.member("status", *value.status);
  if (value.priority) w.member("priority", *value.priority);
  // Leaving out empty metadata loses nothing, because `read_json` starts from an update whose
  // metadata members are empty.
  if (!value.metadata_set.empty()) {
    w.key("metadata_set");
    w.begin_object();
    for (const auto& [key, entry] : value.metadata_set) w.member(key.str(), entry);
    w.end_object();
  }
  if (!value.metadata_remove.empty()) {
    w.key("metadata_remove");
    w.begin_array();
    for (const MetadataKey& key : value.metadata_remove) w.string(key.str());
    w.end_array();
  }
  // Tested for presence, not emptiness: an empty list clears the field, while a missing member
  // leaves it alone, so dropping an empty list here would change what the update means.
  if (value.delivers) w.member("delivers", *value.delivers);
  if (value.depends_on) w.member("depends_on", *value.depends_on);
  w.end_object();
}

void write_json(platform::JsonWriter& w, const TaskUpdateOutcome& value) {
  w.begin_object();
  w.member("task", value.task);
  w.key("written");
  w.begin_array();
  for (UpdatedField field : value.written) w.string(word(field));
  w.end_array();
  w.member("delivers_before", value.delivers_before);
  w.end_object();
}

namespace {

// A metadata key as an update names it: checked by `MetadataKey::create`
// with no exception for the reserved copies key, which only the system writes.
struct UpdateKey {
  // The wrapper gives update input its own `read_json` and `read_json_key` overloads, which is how
  // the map and vector reads below apply this check to each key.
  MetadataKey key;
  // `read_metadata_set` uses this type as a map key, which needs an ordering.
  friend auto operator<=>(const UpdateKey&, const UpdateKey&) = default;
};

// Serves keys of a JSON object; the overload below sends string values through it too. A refused
// name fails the reader with the message from `MetadataKey::create` and leaves `out` untouched.
bool read_json_key(JsonReader& in, std::string&& name, UpdateKey& out) {
  auto key = MetadataKey::create(name);
  if (!key) return in.fail(key.error());
  out.key = std::move(*key);
  return true;
}

bool read_json(JsonReader& in, UpdateKey& out) {
  std::string text;
  return read_json(in, text) && read_json_key(in, std::move(text), out);
}

bool read_metadata_set(JsonReader& in, std::map<MetadataKey, nlohmann::json>& out) {
  // Reads into a temporary map, so `out` keeps its contents if any key or value fails.
  std::map<UpdateKey, nlohmann::json> read;
  if (!read_json(in, read)) return false;
  out.clear();
  // Keys of a map are const, so the key is copied while the value can be moved.
  for (auto& [key, value] : read) out.emplace(key.key, std::move(value));
  return true;
}

bool read_metadata_remove(JsonReader& in, std::set<MetadataKey>& out) {
  std::vector<UpdateKey> read;
  if (!read_json(in, read)) return false;
  out.clear();
  // Inserting into a set collapses repeats: an array naming one key twice yields that key once.
  for (UpdateKey& key : read) out.insert(std::move(key.key));
  return true;
}

bool read_written(JsonReader& in, std::set<UpdatedField>& out) {
  std::vector<UpdatedField> fields;
  if (!read_json(in, fields)) return false;
  // The array may come in any order and with repeats; the set restores word order and holds each
  // field once.
  out = {fields.begin(), fields.end()};
  return true;
}

}  // namespace

// Uses the same table as `word`, so whatever the writer emits reads back as the same field.
bool read_json(JsonReader& in, UpdatedField& out) {
  return read_word(in, kUpdatedFieldWords, out);
}

bool read_json(JsonReader& in, TaskUpdate& out) {
  // Resetting first keeps a reused object from carrying over members that this input leaves out.
  out = TaskUpdate{};
  // The two metadata members bring their own readers so that their keys are checked through
  // `UpdateKey`.
  return RecordReader(in, "TaskUpdate")
      .defaulted("title", out.title)
      .defaulted("content", out.content)
      .defaulted("status", out.status)
      .defaulted("priority", out.priority)
      .defaulted("metadata_set", out.metadata_set,
                 [](JsonReader& r, auto& v) { return read_metadata_set(r, v); })
      .defaulted("metadata_remove", out.metadata_remove,
                 [](JsonReader& r, auto& v) { return read_metadata_remove(r, v); })
      .defaulted("delivers", out.delivers)
      .defaulted("depends_on", out.depends_on)
      .read();
}

bool read_json(JsonReader& in, TaskUpdateOutcome& out) {
  // Unlike an update, an outcome has no defaults: a source that wrote nothing still has to send
  // `written` as an empty array.
  return RecordReader(in, "TaskUpdateOutcome")
      .required("task", out.task)
      .required("written", out.written,
                [](JsonReader& r, std::set<UpdatedField>& v) { return read_written(r, v); })
      .required("delivers_before", out.delivers_before)
      .read();
}

namespace js = platform::json_schema;

// These words are spelled out separately from `kUpdatedFieldWords`; a field that is added or
// renamed has to be changed in both places.
js::TypeDef updated_field_schema() {
  return {"UpdatedField", [] {
            return js::words(
                       "One field of a task a [`TaskUpdate`] names, as the answer to it reports "
                       "what was written.\n\nThe words are kebab-case: `metadata` stands for "
                       "`metadata_set` and `metadata_remove` together (every key the update set "
                       "or removed), and `depends-on` for `depends_on`, the task's forward "
                       "edges.")
                .word("title", "[`TaskUpdate::title`].")
                .word("content", "[`TaskUpdate::content`].")
                .word("status", "[`TaskUpdate::status`].")
                .word("priority", "[`TaskUpdate::priority`].")
                .word("metadata",
                      "[`TaskUpdate::metadata_set`] and [`TaskUpdate::metadata_remove`].")
                .word("delivers", "[`TaskUpdate::delivers`].")
                .word("depends-on", "[`TaskUpdate::depends_on`].");
          }};
}

// Member names and optionality mirror `read_json` and `write_json` for `TaskUpdate`. The metadata
// members are defaulted to an empty object and an empty array, which matches the writer omitting
// them when empty.
js::TypeDef task_update_schema() {
  return {"TaskUpdate", [] {
            return js::record(
                       "A targeted update of one existing task.\n\nA member left absent (or, for "
                       "the two metadata members, empty) leaves that field exactly as the source "
                       "holds it. Labels, repositories and project membership are never written "
                       "by an update. `metadata_set` and `metadata_remove` never name the same "
                       "key: such an update is refused before anything is written.")
                .optional("title", js::text(), "The task's title.")
                .optional("content", js::text(),
                          "`Task::content` exactly as a read reports it; a metadata block the "
                          "source keeps in the\nsame backend field is kept byte for byte.")
                .optional("status", js::ref(status_schema()),
                          "Name and category. A source that maps statuses by category writes the "
                          "option it maps the category to, and refuses a category it has "
                          "disabled.")
                .optional("priority", js::ref(priority_schema()),
                          "The task's priority; `none` clears it.")
                .defaulted("metadata_set", js::map(js::any()),
                           "Keys added or replaced; every other key is kept.", js::json::object())
                .defaulted("metadata_remove", js::set(js::ref(metadata_key_schema())),
                           "Keys removed; a key the task does not hold is no write. Refused when "
                           "it names a key\n`metadata_set` also names.",
                           js::json::array())
                .optional("delivers", js::array(js::ref(task_ref_schema())),
                          "Replaces the list; the engine keeps each ticket's `delivered_by` in "
                          "step.")
                .optional("depends_on", js::array(js::ref(dependency_edge_schema())),
                          "Replaces the task's forward dependency edges (`from` is this task); "
                          "the source sends\nonly the difference.");
          }};
}

// All three members are required, as they are in `read_json` for the outcome.
js::TypeDef task_update_outcome_schema() {
  return {"TaskUpdateOutcome", [] {
            return js::record(
                       "What a source answers a [`TaskUpdate`] of a task it holds with.\n\nThe "
                       "engine reports the update from this answer alone, with no read of its "
                       "own before or after it.")
                .required("task", js::ref(task_schema()),
                          "The task as this source reads it once the update landed.")
                .required("written", js::set(js::ref(updated_field_schema())),
                          "The fields this source actually wrote — empty when nothing differed, "
                          "and never a field\nthe update did not name.\n\nListed in word order.")
                .required("delivers_before", js::array(js::ref(task_ref_schema())),
                          "The task's [`Task::delivers`] as this source held it before the "
                          "update, which is the\nlist a named `delivers` replaced.");
          }};
}

}  // namespace veltrax::api
