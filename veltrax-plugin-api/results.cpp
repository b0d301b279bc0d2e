/*
 * Turns the result records of the protocol's methods into JSON and back. Reading starts at
 * read_result, which picks the read_result_fields overload for the record asked for and passes on
 * either the filled record or the refusal text. Writing goes through a write_json overload per
 * record, nearly all of them a single call to write_result_object. The member names are spelled
 * once in the reader and once in the writer, so a renamed or added member has to change in both
 * places.
 */
#include "veltrax-plugin-api/results.hpp"

#include <nlohmann/json.hpp>

#include "platform/json_write.hpp"
#include "veltrax-plugin-api/checked_read.hpp"
#include "veltrax-plugin-api/comment_json.hpp"
#include "veltrax-plugin-api/id_json.hpp"
#include "veltrax-plugin-api/work_json.hpp"

namespace veltrax::api {
namespace {

// A member that may be absent is `defaulted`, so an array may stop before
// it; one that must be present but may be null is `required` over an
// optional, whose reader takes null as none.

bool read_result_fields(JsonReader& in, TaskResult& out) {
  // `{}`, `[]` and `{"task": null}` all read as no task.
  return RecordReader(in, "TaskResult").defaulted("task", out.task).read();
}

bool read_result_fields(JsonReader& in, ProjectResult& out) {
  return RecordReader(in, "ProjectResult").defaulted("project", out.project).read();
}

bool read_result_fields(JsonReader& in, DocumentResult& out) {
  return RecordReader(in, "DocumentResult").defaulted("document", out.document).read();
}

bool read_result_fields(JsonReader& in, WriteResult& out) {
  // The id is not an optional here, so there is no none for a null to become.
  return RecordReader(in, "WriteResult").required("id", out.id).read();
}

bool read_result_fields(JsonReader& in, ContentResult& out) {
  // `{"id": null}` reads as none but `{}` is refused, which tells an answer of none from an answer
  // that forgot the member. PriorityResult and UpdateResult below follow the same rule.
  return RecordReader(in, "ContentResult").required("id", out.id).read();
}

bool read_result_fields(JsonReader& in, StatusResult& out) {
  return RecordReader(in, "StatusResult").defaulted("status", out.status).read();
}

bool read_result_fields(JsonReader& in, PriorityResult& out) {
  return RecordReader(in, "PriorityResult").required("priority", out.priority).read();
}

bool read_result_fields(JsonReader& in, UpdateResult& out) {
  return RecordReader(in, "UpdateResult").required("outcome", out.outcome).read();
}

bool read_result_fields(JsonReader& in, DeliveredByResult& out) {
  return RecordReader(in, "DeliveredByResult").defaulted("delivered_by", out.delivered_by).read();
}

bool read_result_fields(JsonReader& in, CommentResult& out) {
  return RecordReader(in, "CommentResult").defaulted("comment", out.comment).read();
}

bool read_result_fields(JsonReader& in, DeletedCommentResult& out) {
  return RecordReader(in, "DeletedCommentResult").defaulted("deleted", out.deleted).read();
}

bool read_result_fields(JsonReader& in, CommentsResult& out) {
  return RecordReader(in, "CommentsResult").defaulted("page", out.page).read();
}

// Each member is read on its own, so the either-or between `page` and `comments_error` is the
// writer's rule and is not checked here. In the array form the order of these calls counts:
// `[task, null, error]` needs the null to hold the place of the page.
bool read_result_fields(JsonReader& in, TaskDetailResult& out) {
  return RecordReader(in, "TaskDetailResult")
      .defaulted("task", out.task)
      .defaulted("page", out.page)
      .defaulted("comments_error", out.comments_error)
      .read();
}

}  // namespace

// Kept out of the unnamed namespace and named read_json, unlike the readers around it, because
// this record is not a result itself: it is the element type of `done` in CommentCopiesResult
// below.
bool read_json(JsonReader& in, CommentCopyDone& out) {
  return RecordReader(in, "CommentCopyDone")
      .defaulted("written", out.written)
      .defaulted("replaced", out.replaced)
      .defaulted("deleted", out.deleted)
      .read();
}

namespace {

// `done` must be there even when no step was carried out: `{"done": []}` reads as no steps, no
// failure and `task_gone` false, while `{}` is refused.
bool read_result_fields(JsonReader& in, CommentCopiesResult& out) {
  return RecordReader(in, "CommentCopiesResult")
      .required("done", out.done)
      .defaulted("failure", out.failure)
      .defaulted("task_gone", out.task_gone)
      .read();
}

bool read_result_fields(JsonReader& in, MeteringResult& out) {
  return RecordReader(in, "MeteringResult").defaulted("metering", out.metering).read();
}

// There is nothing to fill in, so the record goes unnamed, but the value still passes through a
// RecordReader with an empty member list.
bool read_result_fields(JsonReader& in, IgnoredResult&) {
  return RecordReader(in, "IgnoredResult").read();
}

// `name, value` pairs as one object, in the order given.
inline void write_result_members(platform::JsonWriter&) {}
// Takes one name and value off the front per step, until only the writer is left and the overload
// above ends the recursion. That overload has to be declared first, or the last step would not
// find it. Six arguments, as for CommentCopyDone, make three steps; an odd number leaves a name
// without a value and does not compile.
template <class T, class... Rest>
void write_result_members(platform::JsonWriter& w, std::string_view name, const T& value,
                          const Rest&... rest) {
  w.member(name, value);
  write_result_members(w, rest...);
}
// With no members this writes `{}`, which is what IgnoredResult relies on.
template <class... Members>
void write_result_object(platform::JsonWriter& w, const Members&... members) {
  w.begin_object();
  write_result_members(w, members...);
  w.end_object();
}

}  // namespace

// The body is visible in this source file alone, so other sources can use it just for the records
// instantiated below.
template <class Result>
std::expected<Result, std::string> read_result(nlohmann::json result) {
  TreeReader in(std::move(result));
  // Value-initialised, so reading starts from none in the optionals and false in `task_gone`.
  Result out{};
  if (!read_result_fields(in, out)) return std::unexpected(in.take_error().message);
  return out;
}

// A new result record needs a line here besides its read_result_fields overload; without it,
// callers compile but fail to link.
template std::expected<TaskResult, std::string> read_result(nlohmann::json);
template std::expected<ProjectResult, std::string> read_result(nlohmann::json);
template std::expected<DocumentResult, std::string> read_result(nlohmann::json);
template std::expected<WriteResult, std::string> read_result(nlohmann::json);
template std::expected<ContentResult, std::string> read_result(nlohmann::json);
template std::expected<StatusResult, std::string> read_result(nlohmann::json);
template std::expected<PriorityResult, std::string> read_result(nlohmann::json);
template std::expected<UpdateResult, std::string> read_result(nlohmann::json);
template std::expected<DeliveredByResult, std::string> read_result(nlohmann::json);
template std::expected<CommentResult, std::string> read_result(nlohmann::json);
template std::expected<DeletedCommentResult, std::string> read_result(nlohmann::json);
template std::expected<CommentsResult, std::string> read_result(nlohmann::json);
template std::expected<TaskDetailResult, std::string> read_result(nlohmann::json);
template std::expected<CommentCopiesResult, std::string> read_result(nlohmann::json);
template std::expected<MeteringResult, std::string> read_result(nlohmann::json);
template std::expected<IgnoredResult, std::string> read_result(nlohmann::json);

// Writers: every member, a none as null.

void write_json(platform::JsonWriter& w, const TaskResult& result) {
  write_result_object(w, "task", result.task);
}

void write_json(platform::JsonWriter& w, const ProjectResult& result) {
  write_result_object(w, "project", result.project);
}

void write_json(platform::JsonWriter& w, const DocumentResult& result) {
  write_result_object(w, "document", result.document);
}

void write_json(platform::JsonWriter& w, const WriteResult& result) {
  write_result_object(w, "id", result.id);
}

void write_json(platform::JsonWriter& w, const ContentResult& result) {
  write_result_object(w, "id", result.id);
}

void write_json(platform::JsonWriter& w, const StatusResult& result) {
  write_result_object(w, "status", result.status);
}

void write_json(platform::JsonWriter& w, const PriorityResult& result) {
  write_result_object(w, "priority", result.priority);
}

void write_json(platform::JsonWriter& w, const UpdateResult& result) {
  write_result_object(w, "outcome", result.outcome);
}

void write_json(platform::JsonWriter& w, const DeliveredByResult& result) {
  write_result_object(w, "delivered_by", result.delivered_by);
}

void write_json(platform::JsonWriter& w, const CommentResult& result) {
  write_result_object(w, "comment", result.comment);
}

void write_json(platform::JsonWriter& w, const DeletedCommentResult& result) {
  write_result_object(w, "deleted", result.deleted);
}

void write_json(platform::JsonWriter& w, const CommentsResult& result) {
  write_result_object(w, "page", result.page);
}

// Spelled out instead of using write_result_object because the set of members depends on the
// record. If `comments_error` is set, a page held beside it is not written; if neither is set,
// `page` is written as null.
void write_json(platform::JsonWriter& w, const TaskDetailResult& result) {
  w.begin_object();
  w.member("task", result.task);
  // A failed read of the comments stands in for the page: the two never
  // travel together.
  if (result.comments_error) {
    w.member("comments_error", *result.comments_error);
  } else {
    w.member("page", result.page);
  }
  w.end_object();
}

void write_json(platform::JsonWriter& w, const CommentCopyDone& done) {
  write_result_object(w, "written", done.written, "replaced", done.replaced, "deleted",
                      done.deleted);
}

// A run that went to its end still writes all three members: `failure` as null and `task_gone` as
// false.
void write_json(platform::JsonWriter& w, const CommentCopiesResult& result) {
  write_result_object(w, "done", result.done, "failure", result.failure, "task_gone",
                      result.task_gone);
}

void write_json(platform::JsonWriter& w, const MeteringResult& result) {
  write_result_object(w, "metering", result.metering);
}

void write_json(platform::JsonWriter& w, const IgnoredResult&) {
  write_result_object(w);
}

}  // namespace veltrax::api
