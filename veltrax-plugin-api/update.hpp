// Task updates: the one targeted change a caller asks of a task a source
// already holds, the answer a source gives, and the operations every source
// and the engine share to check, apply and compare updates.
#pragma once

#include <array>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json_schema/fwd.hpp"
#include "platform/json_write.hpp"
#include "veltrax-plugin-api/json_read.hpp"

#include "veltrax-plugin-api/error.hpp"
#include "veltrax-plugin-api/id.hpp"
#include "veltrax-plugin-api/metadata.hpp"
#include "veltrax-plugin-api/work.hpp"
#include "veltrax-plugin-api/work_json.hpp"

namespace veltrax::api {

// A targeted update of one existing task. An absent member (or, for the two
// metadata members, an empty one) leaves that field as the source holds it.
// Labels, repositories and project membership are never written this way.
struct TaskUpdate {
  std::optional<std::string> title;
  std::optional<std::string> content;
  std::optional<Status> status;
  std::optional<Priority> priority;
  std::map<MetadataKey, nlohmann::json> metadata_set;
  std::set<MetadataKey> metadata_remove;
  // Replaces the whole list when present, an empty list included.
  std::optional<std::vector<TaskRef>> delivers;
  // Replaces the task's forward edges when present; a source sends its
  // backend only the difference.
  std::optional<std::vector<DependencyEdge>> depends_on;

  friend bool operator==(const TaskUpdate&, const TaskUpdate&) = default;
};

// One field an update names, as an answer reports what was written. Ordered
// as the words are, so a set of them is in word order.
enum class UpdatedField { title, content, status, priority, metadata, delivers, depends_on };
inline constexpr std::array<std::string_view, 7> kUpdatedFieldWords = {
    "title", "content", "status", "priority", "metadata", "delivers", "depends-on"};
std::string_view word(UpdatedField value);

// What a source answers an update of a task it holds with.
struct TaskUpdateOutcome {
  // The task as this source reads it once the update landed.
  Task task;
  // The fields actually written: never one the update did not name.
  std::set<UpdatedField> written;
  // `delivers` as held before the update: the list a named `delivers` replaced.
  std::vector<TaskRef> delivers_before;

  friend bool operator==(const TaskUpdateOutcome&, const TaskUpdateOutcome&) = default;
};

// Refuses an update whose `metadata_set` and `metadata_remove` name one key.
std::expected<void, SourceError> check_metadata_set_remove(const TaskUpdate& update);

// The held task as it reads once the update is applied. `depends_on` is not
// applied: the task record carries no forward edges.
Task apply_task_update(const Task& held, const TaskUpdate& update);

// Which fields the update names that differ between `before` and `after`, in
// word order. Never gives `depends-on`: a source adds it itself when it
// replaced the forward edges and they changed.
std::set<UpdatedField> changed_update_fields(const TaskUpdate& update, const Task& before,
                                             const Task& after);

// Whether two edge lists of one task hold the same edges: each edge is
// reduced to its `to` endpoint and kinds (`from` is the task itself), and the
// reduced edges are compared as multisets, so order never matters while a
// repeated edge counts as often as it appears.
bool same_dependency_edges(std::span<const DependencyEdge> a, std::span<const DependencyEdge> b);

// `veltrax.copies`, the key under which the copy engine records an item's copies.
MetadataKey copies_metadata_key();

// The refusal of a metadata write a source cannot make on its own; `item_word`
// is `task`, `project` or `document`.
SourceError refuse_metadata_write(std::string_view plugin_kind, std::string_view item_word);

// ---- JSON ----------------------------------------------------------------------

// Absent members and empty metadata members are left out; a present
// `delivers` or `depends_on` is written even when empty.
void write_json(platform::JsonWriter& w, const TaskUpdate& value);
void write_json(platform::JsonWriter& w, UpdatedField value);
// All three members, `written` in word order.
void write_json(platform::JsonWriter& w, const TaskUpdateOutcome& value);

// Every member is defaulted, in both forms. Metadata keys go through
// `MetadataKey::create` with no exception for the reserved namespace; that a
// key is both set and removed is left to `check_metadata_set_remove`.
bool read_json(JsonReader& in, TaskUpdate& out);
bool read_json(JsonReader& in, UpdatedField& out);
bool read_json(JsonReader& in, TaskUpdateOutcome& out);

platform::json_schema::TypeDef updated_field_schema();
platform::json_schema::TypeDef task_update_schema();
platform::json_schema::TypeDef task_update_outcome_schema();

}  // namespace veltrax::api
