// The result records of the plug-in protocol's methods: the small records a
// response's `result` wraps an answer in when the answer is one value, one
// value that may be missing, or nothing. (`health` answers a bare Health, an
// asset-carrying write a bare AssetsWritten, the list methods a bare Page.)
//
// The host writes a record as a value tree (`platform::to_value`), every
// member present and a none as null. The engine reads the `result` value: an
// object by member name (unknown members skipped) or an array in declaration
// order; `ContentResult::id`, `PriorityResult::priority` and
// `UpdateResult::outcome` must be present although they may be null, and
// `WriteResult::id` may not be null. Every other member may be absent.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "veltrax-plugin-api/comment.hpp"
#include "veltrax-plugin-api/error.hpp"
#include "veltrax-plugin-api/id.hpp"
#include "veltrax-plugin-api/metering.hpp"
#include "veltrax-plugin-api/query.hpp"
#include "veltrax-plugin-api/update.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::platform {
class JsonWriter;
}

namespace veltrax::api {

// `get_task`, `set_task_metadata`.
struct TaskResult {
  std::optional<Task> task;
  friend bool operator==(const TaskResult&, const TaskResult&) = default;
};

// `get_project`, `set_project_metadata`.
struct ProjectResult {
  std::optional<Project> project;
  friend bool operator==(const ProjectResult&, const ProjectResult&) = default;
};

// `get_document`, `set_document_metadata`.
struct DocumentResult {
  std::optional<Document> document;
  friend bool operator==(const DocumentResult&, const DocumentResult&) = default;
};

// The item writes that carry no assets.
struct WriteResult {
  NativeId id;
  friend bool operator==(const WriteResult&, const WriteResult&) = default;
};

// `set_task_content`: the id asked for when the content was replaced.
struct ContentResult {
  std::optional<NativeId> id;
  friend bool operator==(const ContentResult&, const ContentResult&) = default;
};

struct StatusResult {
  std::optional<Status> status;
  friend bool operator==(const StatusResult&, const StatusResult&) = default;
};

struct PriorityResult {
  std::optional<Priority> priority;
  friend bool operator==(const PriorityResult&, const PriorityResult&) = default;
};

struct UpdateResult {
  std::optional<TaskUpdateOutcome> outcome;
  friend bool operator==(const UpdateResult&, const UpdateResult&) = default;
};

struct DeliveredByResult {
  std::optional<std::vector<TaskRef>> delivered_by;
  friend bool operator==(const DeliveredByResult&, const DeliveredByResult&) = default;
};

// `add_comment`, `edit_comment`, `write_comment_copy`.
struct CommentResult {
  std::optional<Comment> comment;
  friend bool operator==(const CommentResult&, const CommentResult&) = default;
};

struct DeletedCommentResult {
  std::optional<NativeId> deleted;
  friend bool operator==(const DeletedCommentResult&, const DeletedCommentResult&) = default;
};

struct CommentsResult {
  std::optional<Page<Comment>> page;
  friend bool operator==(const CommentsResult&, const CommentsResult&) = default;
};

// Written as `task` with `page`, or `task` with `comments_error` (then with
// no `page` member), never both.
struct TaskDetailResult {
  std::optional<Task> task;
  std::optional<Page<Comment>> page;
  std::optional<SourceError> comments_error;
  friend bool operator==(const TaskDetailResult&, const TaskDetailResult&) = default;
};

// `write_comment_copies`: what each step done did (`written`, `replaced`,
// `deleted` as in CommentCopyDone), then, when the run stopped early,
// `failure` (a SourceError in its tagged form) or `task_gone`.
struct CommentCopiesResult {
  std::vector<CommentCopyDone> done;
  std::optional<SourceError> failure;
  bool task_gone = false;
  friend bool operator==(const CommentCopiesResult&, const CommentCopiesResult&) = default;
};

struct MeteringResult {
  std::optional<Metering> metering;
  friend bool operator==(const MeteringResult&, const MeteringResult&) = default;
};

// The deletes and `end_command`: done, nothing to report. Any object reads
// as one, and so does the empty array.
struct IgnoredResult {
  friend bool operator==(const IgnoredResult&, const IgnoredResult&) = default;
};

// One record from a response's `result` value, or the refusal text.
// Defined for the sixteen records above only.
template <class Result>
std::expected<Result, std::string> read_result(nlohmann::json result);

void write_json(platform::JsonWriter& w, const TaskResult& result);
void write_json(platform::JsonWriter& w, const ProjectResult& result);
void write_json(platform::JsonWriter& w, const DocumentResult& result);
void write_json(platform::JsonWriter& w, const WriteResult& result);
void write_json(platform::JsonWriter& w, const ContentResult& result);
void write_json(platform::JsonWriter& w, const StatusResult& result);
void write_json(platform::JsonWriter& w, const PriorityResult& result);
void write_json(platform::JsonWriter& w, const UpdateResult& result);
void write_json(platform::JsonWriter& w, const DeliveredByResult& result);
void write_json(platform::JsonWriter& w, const CommentResult& result);
void write_json(platform::JsonWriter& w, const DeletedCommentResult& result);
void write_json(platform::JsonWriter& w, const CommentsResult& result);
void write_json(platform::JsonWriter& w, const TaskDetailResult& result);
void write_json(platform::JsonWriter& w, const CommentCopiesResult& result);
void write_json(platform::JsonWriter& w, const CommentCopyDone& done);
void write_json(platform::JsonWriter& w, const MeteringResult& result);
void write_json(platform::JsonWriter& w, const IgnoredResult& result);

}  // namespace veltrax::api
