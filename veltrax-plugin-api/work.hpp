// The work-item model every source reports and the engine works on: tasks,
// projects, documents, labels, statuses, the closed word sets and dependency
// edges.
//
// The identifier types these hold are in id.hpp; the reserved metadata
// records and metadata keys in metadata.hpp; the JSON forms and schemas in
// work_json.hpp.
#pragma once

#include <array>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/rfc3339.hpp"
#include "veltrax-plugin-api/id.hpp"

namespace veltrax::api {

// A UTC instant with nanosecond precision.
using Timestamp = platform::Timestamp;

// Caller-defined attributes: plain text keys (byte order) to JSON values.
using Metadata = std::map<std::string, nlohmann::json, std::less<>>;

enum class StatusCategory { draft, backlog, todo, queued, in_progress, done, cancelled, unknown };
enum class Priority { none, urgent, high, medium, low };
// Ordered so that the stricter is the greater.
enum class Classification { public_, private_ };
enum class DependencyKind { blocks, related };
enum class Direction { depends_on, depended_on_by };
// What a write-policy visibility command answers about one repository.
enum class RepositoryVisibility { public_, private_, unknown };

// The words of each set, in declaration order.
inline constexpr std::array<std::string_view, 8> kStatusCategoryWords{
    "draft", "backlog", "todo", "queued", "in-progress", "done", "cancelled", "unknown"};
inline constexpr std::array<std::string_view, 5> kPriorityWords{"none", "urgent", "high", "medium",
                                                                "low"};
inline constexpr std::array<std::string_view, 2> kClassificationWords{"public", "private"};
inline constexpr std::array<std::string_view, 2> kDependencyKindWords{"blocks", "related"};
inline constexpr std::array<std::string_view, 2> kDirectionWords{"depends-on", "depended-on-by"};
inline constexpr std::array<std::string_view, 3> kRepositoryVisibilityWords{"public", "private",
                                                                            "unknown"};

std::string_view word(StatusCategory value);
std::string_view word(Priority value);
std::string_view word(Classification value);
std::string_view word(DependencyKind value);
std::string_view word(Direction value);
std::string_view word(RepositoryVisibility value);

// Debug names, used only as sort keys when edge lists are compared:
// "Task"/"Project" and "Blocks"/"Related".
std::string_view debug_name(ItemKind value);
std::string_view debug_name(DependencyKind value);

// `private` when either is private.
Classification strictest(Classification a, Classification b);

// A classification or priority from its word, with the refusal texts the
// command line and the sources show.
std::expected<Classification, std::string> parse_classification(std::string_view text);
std::expected<Priority, std::string> parse_priority(std::string_view text);

struct Label {
  NativeId id;
  std::string name;
  std::optional<std::string> color;

  friend bool operator==(const Label&, const Label&) = default;
};

struct Status {
  StatusCategory category = StatusCategory::unknown;
  std::string name;

  friend bool operator==(const Status&, const Status&) = default;
};

// Where an entity is: a link a reader can open, or an absolute file path on
// the machine the source runs on.
struct Location {
  enum class Kind { url, path };
  Kind kind = Kind::url;
  std::string text;

  static Location url(std::string text) { return {Kind::url, std::move(text)}; }
  static Location path(std::string text) { return {Kind::path, std::move(text)}; }

  friend bool operator==(const Location&, const Location&) = default;
};

inline constexpr std::array<std::string_view, 2> kLocationVariantWords{"url", "path"};

struct Task {
  NativeId id;
  // The backend's short human-facing handle; never a copy of `id`.
  std::optional<std::string> key;
  std::string title;
  std::optional<std::string> content;
  Status status;
  Priority priority = Priority::none;
  std::vector<Label> labels;
  std::optional<NativeId> project;
  std::optional<std::string> url;
  std::optional<Location> location;
  std::optional<Timestamp> created_at;
  std::optional<Timestamp> updated_at;
  Metadata metadata;
  std::vector<Repository> repositories;
  std::vector<TaskRef> delivers;
  std::vector<TaskRef> delivered_by;
  // The change token; absent means always read the task whole.
  std::optional<std::string> version;
  Classification classification = Classification::public_;

  friend bool operator==(const Task&, const Task&) = default;
};

struct Project {
  NativeId id;
  std::string title;
  std::optional<std::string> content;
  Status status;
  std::vector<Label> labels;
  std::optional<std::string> url;
  std::optional<Location> location;
  std::optional<Timestamp> created_at;
  std::optional<Timestamp> updated_at;
  Metadata metadata;
  std::vector<Repository> repositories;
  Classification classification = Classification::public_;

  friend bool operator==(const Project&, const Project&) = default;
};

struct Document {
  NativeId id;
  std::string title;
  std::optional<std::string> content;
  std::optional<NativeId> project;
  std::vector<Label> labels;
  std::optional<std::string> url;
  std::optional<Location> location;
  std::optional<Timestamp> created_at;
  std::optional<Timestamp> updated_at;
  Metadata metadata;
  std::vector<Repository> repositories;
  Classification classification = Classification::public_;

  friend bool operator==(const Document&, const Document&) = default;
};

// `from` depends on `to`; every source reports edges in this orientation.
struct DependencyEdge {
  // Where a source records forward edges whose far end its backend cannot
  // relate.
  static constexpr std::string_view RECORDED_KEY = "veltrax.depends_on";

  DependencyEndpoint from;
  DependencyEndpoint to;
  DependencyKind kind = DependencyKind::blocks;

  // The edges recorded under RECORDED_KEY in an item's metadata, from the
  // item itself to each recorded endpoint, of kind `blocks`. Refuses a
  // damaged record, and a recorded endpoint of this source whose kind the
  // backend relates natively (`native_kind`).
  static std::expected<std::vector<DependencyEdge>, std::string> recorded(
      const Metadata& metadata, const SourceName& source, ItemKind item_kind,
      const NativeId& item_id, std::optional<ItemKind> native_kind);

  friend bool operator==(const DependencyEdge&, const DependencyEdge&) = default;
};

// The list unchanged, or a refusal naming a reference to the task itself or
// a task named twice. With a source name, references are compared in their
// qualified form; refusals show them as written.
std::expected<std::vector<TaskRef>, std::string> check_task_ref_list(
    std::string_view list_name, const NativeId& task_id, const std::optional<SourceName>& source,
    std::vector<TaskRef> list);

}  // namespace veltrax::api
