// The parameter records of the plug-in protocol's methods: what a request
// carries in `params` for each method that takes arguments (the handshake's
// are in request.hpp; `write_task` and `write_document` carry a
// `RawServedWrite`, served_write.hpp).
//
// The engine writes a record as a value tree (`platform::to_value`), so its
// members, and those of every object inside it, go out in name order; it
// never writes the array form. The host reads a record from the parsed
// `params`: an object by member name (unknown members skipped), or an array
// in declaration order; `existing` is the one member that may be absent.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "veltrax-plugin-api/comment.hpp"
#include "veltrax-plugin-api/id.hpp"
#include "veltrax-plugin-api/metadata.hpp"
#include "veltrax-plugin-api/query.hpp"
#include "veltrax-plugin-api/source.hpp"
#include "veltrax-plugin-api/update.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::platform {
class JsonWriter;
}

namespace veltrax::api {

struct StatusParams {
  NativeId id;
  StatusCategory category = StatusCategory::unknown;
  friend bool operator==(const StatusParams&, const StatusParams&) = default;
};

struct PriorityParams {
  NativeId id;
  Priority priority = Priority::none;
  friend bool operator==(const PriorityParams&, const PriorityParams&) = default;
};

struct ContentParams {
  NativeId id;
  std::string content;
  friend bool operator==(const ContentParams&, const ContentParams&) = default;
};

struct UpdateParams {
  NativeId id;
  TaskUpdate update;
  friend bool operator==(const UpdateParams&, const UpdateParams&) = default;
};

struct DeliveredByParams {
  NativeId id;
  std::vector<TaskRef> delivered_by;
  friend bool operator==(const DeliveredByParams&, const DeliveredByParams&) = default;
};

// "Unchecked": the key may be `veltrax.copies`, whose value the host checks
// after the read and the engine before sending.
struct UncheckedMetadataParams {
  NativeId id;
  MetadataKey key;
  // Any value, null included.
  nlohmann::json value;
  friend bool operator==(const UncheckedMetadataParams&, const UncheckedMetadataParams&) = default;
};

struct ProjectWriteParams {
  ItemWrite<Project> write;
  friend bool operator==(const ProjectWriteParams&, const ProjectWriteParams&) = default;
};

// `get_task`, `get_project`, `get_document`.
struct IdParams {
  NativeId id;
  friend bool operator==(const IdParams&, const IdParams&) = default;
};

// `delete_task`, `delete_project`, `delete_document`.
struct DeleteParams {
  NativeId id;
  friend bool operator==(const DeleteParams&, const DeleteParams&) = default;
};

struct TaskDetailParams {
  NativeId id;
  PageRequest comments;
  friend bool operator==(const TaskDetailParams&, const TaskDetailParams&) = default;
};

struct CommentsParams {
  NativeId task;
  PageRequest page;
  friend bool operator==(const CommentsParams&, const CommentsParams&) = default;
};

struct AddCommentParams {
  NativeId task;
  NewComment comment;
  friend bool operator==(const AddCommentParams&, const AddCommentParams&) = default;
};

struct EditCommentParams {
  NativeId task;
  NativeId comment;
  CommentBody body;
  friend bool operator==(const EditCommentParams&, const EditCommentParams&) = default;
};

struct DeleteCommentParams {
  NativeId task;
  NativeId comment;
  friend bool operator==(const DeleteCommentParams&, const DeleteCommentParams&) = default;
};

struct CommentCopyParams {
  NativeId task;
  // The comment the copy is written over; none adds a new comment.
  std::optional<NativeId> existing;
  CommentCopy copy;
  friend bool operator==(const CommentCopyParams&, const CommentCopyParams&) = default;
};

// `write_comment_copies`: a run of comment copies and deletes on one task.
// A step travels as `{"existing": …, "copy": …}` (a write, `existing` null
// for a new comment) or `{"delete": …}`.
struct CommentCopiesParams {
  NativeId task;
  std::vector<CommentCopyStep> steps;
  friend bool operator==(const CommentCopiesParams&, const CommentCopiesParams&) = default;
};

struct TaskQueryParams {
  TaskQuery query;
  PageRequest page;
  friend bool operator==(const TaskQueryParams&, const TaskQueryParams&) = default;
};

struct ProjectQueryParams {
  ProjectQuery query;
  PageRequest page;
  friend bool operator==(const ProjectQueryParams&, const ProjectQueryParams&) = default;
};

struct DocumentQueryParams {
  DocumentQuery query;
  PageRequest page;
  friend bool operator==(const DocumentQueryParams&, const DocumentQueryParams&) = default;
};

struct LabelParams {
  PageRequest page;
  friend bool operator==(const LabelParams&, const LabelParams&) = default;
};

struct DependencyParams {
  NativeId id;
  Direction direction = Direction::depends_on;
  PageRequest page;
  friend bool operator==(const DependencyParams&, const DependencyParams&) = default;
};

// One record from a request's parsed `params`, or the refusal text the host
// answers with. Defined for the twenty records above only.
template <class Params>
std::expected<Params, std::string> read_params(nlohmann::json params);

// Every member, `existing` as null when none.
void write_json(platform::JsonWriter& w, const StatusParams& params);
void write_json(platform::JsonWriter& w, const PriorityParams& params);
void write_json(platform::JsonWriter& w, const ContentParams& params);
void write_json(platform::JsonWriter& w, const UpdateParams& params);
void write_json(platform::JsonWriter& w, const DeliveredByParams& params);
void write_json(platform::JsonWriter& w, const UncheckedMetadataParams& params);
void write_json(platform::JsonWriter& w, const ProjectWriteParams& params);
void write_json(platform::JsonWriter& w, const IdParams& params);
void write_json(platform::JsonWriter& w, const DeleteParams& params);
void write_json(platform::JsonWriter& w, const TaskDetailParams& params);
void write_json(platform::JsonWriter& w, const CommentsParams& params);
void write_json(platform::JsonWriter& w, const AddCommentParams& params);
void write_json(platform::JsonWriter& w, const EditCommentParams& params);
void write_json(platform::JsonWriter& w, const DeleteCommentParams& params);
void write_json(platform::JsonWriter& w, const CommentCopyParams& params);
void write_json(platform::JsonWriter& w, const CommentCopiesParams& params);
void write_json(platform::JsonWriter& w, const CommentCopyStep& step);
void write_json(platform::JsonWriter& w, const TaskQueryParams& params);
void write_json(platform::JsonWriter& w, const ProjectQueryParams& params);
void write_json(platform::JsonWriter& w, const DocumentQueryParams& params);
void write_json(platform::JsonWriter& w, const LabelParams& params);
void write_json(platform::JsonWriter& w, const DependencyParams& params);

}  // namespace veltrax::api
