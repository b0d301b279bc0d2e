// The names contract values use: native ids, source names, qualified ids,
// task references, dependency endpoints and repository origins.
//
// Every checked type here can only be built through its parser, so a value
// that exists has passed its check; refusals carry fixed texts that name the
// offending text. Metadata keys live in metadata.hpp; the JSON forms of these
// types live in id_json.hpp.
#pragma once

#include <array>
#include <compare>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrax-plugin-api/error.hpp"

namespace veltrax::api {

// A source's own opaque identifier for one item. Never checked: whatever the
// upstream system says, colons and the empty text included.
using NativeId = std::string;

// The kind of work item a dependency endpoint names. Documents have no word:
// they take no part in dependencies.
enum class ItemKind { task, project };

inline constexpr std::array<std::string_view, 2> kItemKindWords{"task", "project"};
inline constexpr ItemKind kAllItemKinds[] = {ItemKind::task, ItemKind::project};

// "task" or "project", as JSON writes it and messages show it.
std::string_view word(ItemKind kind);

// The kind from its word, or "unknown variant `{}`, expected `task` or
// `project`".
std::expected<ItemKind, std::string> match_item_kind_word(std::string_view word);

// The kind of item template rendering and regeneration work on. It has no
// JSON form; messages name it by its word ("document work:D-1").
enum class RenderedItemKind { task, document, project };

// "task", "document" or "project".
std::string_view word(RenderedItemKind kind);

// The name a configuration document gives one configured source; matches
// ^[a-z0-9][a-z0-9-]*$.
class SourceName {
 public:
  static constexpr std::string_view PATTERN = "^[a-z0-9][a-z0-9-]*$";

  // The name, or a `config` SourceError quoting the refused text.
  static std::expected<SourceName, SourceError> create(std::string_view text);

  // Empty: only a slot for a reader to fill. Every value a parser or reader
  // gives out has passed the check.
  SourceName() = default;

  const std::string& str() const { return text_; }

  friend bool operator==(const SourceName&, const SourceName&) = default;
  friend auto operator<=>(const SourceName&, const SourceName&) = default;

 private:
  explicit SourceName(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Whether `text` matches the source-name pattern.
bool is_source_name(std::string_view text);

// The kind word of a plug-in, unchanged, or "plugin kind must contain a
// non-whitespace character".
std::expected<std::string, std::string> check_plugin_kind(std::string_view text);

// `<source>:<id>`, unless the id already holds a colon (then it is taken as
// qualified already and returned unchanged).
std::string qualify_native_id(std::string_view id, const SourceName& source);

// `<source>:<id>` unconditionally, for an id known to be native.
std::string join_qualified_id(const SourceName& source, std::string_view id);

// Whether `text` is a qualified id: a colon, a valid source name before the
// first one and something after it.
bool split_qualified_id(std::string_view text);

// One task named by another task's `delivers` or `delivered_by`: a qualified
// id (it holds a colon) or a bare native id of the source holding the list.
// Stored exactly as given.
class TaskRef {
 public:
  // Empty: only a slot for a reader to fill.
  TaskRef() = default;

  const std::string& str() const { return text_; }
  bool is_qualified() const { return text_.find(':') != std::string::npos; }

  friend bool operator==(const TaskRef&, const TaskRef&) = default;
  friend auto operator<=>(const TaskRef&, const TaskRef&) = default;

 private:
  friend std::expected<TaskRef, std::string> parse_task_ref(std::string_view text);
  explicit TaskRef(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The only way to build a TaskRef; refuses with a fixed text.
std::expected<TaskRef, std::string> parse_task_ref(std::string_view text);

// One end of a dependency edge: an id in its local form (a native id of the
// reporting source) or its qualified form, and the kind of item it names.
class DependencyEndpoint {
 public:
  // An empty local task endpoint: only a slot for a reader to fill.
  DependencyEndpoint() = default;

  // A local endpoint; `id` is taken as it is, colons included.
  static DependencyEndpoint local(std::string id, ItemKind kind) {
    return DependencyEndpoint(std::move(id), kind, false);
  }
  // The qualified endpoint `<source>:<native>`.
  static DependencyEndpoint qualified(const SourceName& source, std::string_view native,
                                      ItemKind kind) {
    return DependencyEndpoint(join_qualified_id(source, native), kind, true);
  }

  // The id text: the native id, or the whole `<source>:<native>` text.
  const std::string& id() const { return id_; }
  ItemKind kind() const { return kind_; }
  bool is_qualified() const { return qualified_; }
  // The source a qualified endpoint names (the text before the first colon);
  // none for a local one.
  std::optional<std::string_view> source() const;

  friend bool operator==(const DependencyEndpoint&, const DependencyEndpoint&) = default;

 private:
  friend std::expected<DependencyEndpoint, std::string> parse_dependency_endpoint(
      std::string_view text, ItemKind kind);
  DependencyEndpoint(std::string id, ItemKind kind, bool qualified)
      : id_(std::move(id)), kind_(kind), qualified_(qualified) {}
  std::string id_;
  ItemKind kind_ = ItemKind::task;
  bool qualified_ = false;
};

// An endpoint of `kind` from its text form: qualified when the text holds a
// colon, local otherwise; refuses with a fixed text.
std::expected<DependencyEndpoint, std::string> parse_dependency_endpoint(std::string_view text,
                                                                         ItemKind kind);

// A repository by its normalized origin (host/owner/name, no scheme, no .git).
class Repository {
 public:
  static constexpr std::string_view METADATA_KEY = "veltrax.repositories";

  // Empty: only a slot for a reader to fill.
  Repository() = default;

  const std::string& str() const { return text_; }

  friend bool operator==(const Repository&, const Repository&) = default;
  friend auto operator<=>(const Repository&, const Repository&) = default;

 private:
  friend std::expected<Repository, std::string> parse_repository_origin(std::string_view text);
  explicit Repository(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The only way to build a Repository; refuses with a fixed text.
std::expected<Repository, std::string> parse_repository_origin(std::string_view text);

// The list unchanged, or a refusal naming the first origin listed twice.
std::expected<std::vector<Repository>, std::string> check_repository_list(
    std::vector<Repository> list);

}  // namespace veltrax::api
