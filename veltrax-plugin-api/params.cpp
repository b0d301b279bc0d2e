/*
 * Turns parameter records into JSON and back. A read enters through `read_params`, which hands the
 * tree to `read_params_record`; records that can start out empty go on to their
 * `read_params_fields`, while those with a comment body inside gather their members in locals and
 * are built last. Either way a failed read gives out no partial record. Writing goes through
 * `write_params_object`, which takes names and values in pairs. Readers and writers name the
 * members separately, so a change to a record has to be made on both sides.
 */
#include "veltrax-plugin-api/params.hpp"

#include "platform/json_write.hpp"
#include "veltrax-plugin-api/checked_read.hpp"
#include "veltrax-plugin-api/comment_json.hpp"
#include "veltrax-plugin-api/id_json.hpp"
#include "veltrax-plugin-api/served_write.hpp"
#include "veltrax-plugin-api/work_json.hpp"

namespace veltrax::api {
namespace {

// The records with an empty state are read in place; the three that hold a
// comment body are built once every member has been read.

bool read_params_fields(JsonReader& in, StatusParams& out) {
  // The order of the calls in such a chain matters as well as the names: the array form is matched
  // by position, so swapping two calls would change which element lands in which member.
  // `category` is required even though the struct has a default; that default is only the starting
  // state before the read.
  return RecordReader(in, "StatusParams")
      .required("id", out.id)
      .required("category", out.category)
      .read();
}

bool read_params_fields(JsonReader& in, PriorityParams& out) {
  return RecordReader(in, "PriorityParams")
      .required("id", out.id)
      .required("priority", out.priority)
      .read();
}

bool read_params_fields(JsonReader& in, ContentParams& out) {
  return RecordReader(in, "ContentParams")
      .required("id", out.id)
      .required("content", out.content)
      .read();
}

bool read_params_fields(JsonReader& in, UpdateParams& out) {
  return RecordReader(in, "UpdateParams")
      .required("id", out.id)
      .required("update", out.update)
      .read();
}

bool read_params_fields(JsonReader& in, DeliveredByParams& out) {
  return RecordReader(in, "DeliveredByParams")
      .required("id", out.id)
      .required("delivered_by", out.delivered_by)
      .read();
}

bool read_params_fields(JsonReader& in, UncheckedMetadataParams& out) {
  // `value` must be present even when it is null, so a null value and a forgotten one stay
  // distinct.
  return RecordReader(in, "UncheckedMetadataParams")
      .required("id", out.id)
      .required("key", out.key)
      .required("value", out.value)
      .read();
}

bool read_params_fields(JsonReader& in, ProjectWriteParams& out) {
  return RecordReader(in, "ProjectWriteParams").required("write", out.write).read();
}

bool read_params_fields(JsonReader& in, IdParams& out) {
  return RecordReader(in, "IdParams").required("id", out.id).read();
}

// Same shape as `IdParams`, but a type of its own, and the record name handed to the reader
// differs too.
bool read_params_fields(JsonReader& in, DeleteParams& out) {
  return RecordReader(in, "DeleteParams").required("id", out.id).read();
}

bool read_params_fields(JsonReader& in, TaskDetailParams& out) {
  return RecordReader(in, "TaskDetailParams")
      .required("id", out.id)
      .required("comments", out.comments)
      .read();
}

bool read_params_fields(JsonReader& in, CommentsParams& out) {
  return RecordReader(in, "CommentsParams")
      .required("task", out.task)
      .required("page", out.page)
      .read();
}

bool read_params_fields(JsonReader& in, DeleteCommentParams& out) {
  return RecordReader(in, "DeleteCommentParams")
      .required("task", out.task)
      .required("comment", out.comment)
      .read();
}

bool read_params_fields(JsonReader& in, TaskQueryParams& out) {
  return RecordReader(in, "TaskQueryParams")
      .required("query", out.query)
      .required("page", out.page)
      .read();
}

bool read_params_fields(JsonReader& in, ProjectQueryParams& out) {
  return RecordReader(in, "ProjectQueryParams")
      .required("query", out.query)
      .required("page", out.page)
      .read();
}

bool read_params_fields(JsonReader& in, DocumentQueryParams& out) {
  return RecordReader(in, "DocumentQueryParams")
      .required("query", out.query)
      .required("page", out.page)
      .read();
}

bool read_params_fields(JsonReader& in, LabelParams& out) {
  return RecordReader(in, "LabelParams").required("page", out.page).read();
}

// In array form the three members are read as id, direction, page, so a direction placed last
// would be taken for the page.
bool read_params_fields(JsonReader& in, DependencyParams& out) {
  return RecordReader(in, "DependencyParams")
      .required("id", out.id)
      .required("direction", out.direction)
      .required("page", out.page)
      .read();
}

// The general case: fills a local value and moves it to `out` only after the whole record has been
// read, so a refusal halfway leaves `out` untouched. It needs a `Params` that can be
// value-initialised and has a `read_params_fields` overload. Records without an empty state have
// their own non-template overloads below, which overload resolution prefers to this template.
template <class Params>
bool read_params_record(JsonReader& in, std::optional<Params>& out) {
  Params value{};
  if (!read_params_fields(in, value)) return false;
  out = std::move(value);
  return true;
}

// The comment is held in an optional because it has no empty state to read into. The overload has
// to stay declared above `read_params`, so that the call there finds it and does not fall back to
// the template.
bool read_params_record(JsonReader& in, std::optional<AddCommentParams>& out) {
  NativeId task;
  std::optional<NewComment> comment;
  if (!RecordReader(in, "AddCommentParams")
           .required("task", task)
           .required("comment", comment,
                     [](JsonReader& in, std::optional<NewComment>& out) {
                       return read_new_comment(in, out);
                     })
           .read()) {
    return false;
  }
  // Dereferencing `comment` relies on the read above: the member is required, so a record without
  // it has already returned false.
  out = AddCommentParams{std::move(task), std::move(*comment)};
  return true;
}

// Both ids are read as plain values, since a `NativeId` can start out empty; only the body waits
// in an optional until the record is complete.
bool read_params_record(JsonReader& in, std::optional<EditCommentParams>& out) {
  NativeId task;
  NativeId comment;
  std::optional<CommentBody> body;
  if (!RecordReader(in, "EditCommentParams")
           .required("task", task)
           .required("comment", comment)
           .required("body", body, read_comment_body)
           .read()) {
    return false;
  }
  out = EditCommentParams{std::move(task), std::move(comment), std::move(*body)};
  return true;
}

bool read_params_record(JsonReader& in, std::optional<CommentCopyParams>& out) {
  // `existing` stays an optional into the finished record, where none means a new comment, while
  // `copy` is an optional only until the read has succeeded.
  NativeId task;
  std::optional<NativeId> existing;
  std::optional<CommentCopy> copy;
  // `existing` may be left off the end of an array, so an array holding only
  // the task is short of `copy`, the member at position 2.
  if (!RecordReader(in, "CommentCopyParams")
           .required("task", task)
           .defaulted("existing", existing)
           .required("copy", copy,
                     [](JsonReader& in, std::optional<CommentCopy>& out) {
                       return read_comment_copy(in, out);
                     })
           .read()) {
    return false;
  }
  out = CommentCopyParams{std::move(task), std::move(existing), std::move(*copy)};
  return true;
}

// Reads one step in either of its two shapes. No member is marked required, because which ones
// must be there depends on the shape; the record reader therefore lets all of them be missing, and
// the combination is checked afterwards.
bool read_comment_copy_step(JsonReader& in, std::optional<CommentCopyStep>& out) {
  std::optional<NativeId> existing;
  std::optional<CommentCopy> copy;
  std::optional<NativeId> deleted;
  if (!RecordReader(in, "CommentCopyStep")
           .optional("existing", existing)
           .defaulted("copy", copy,
                      [](JsonReader& in, std::optional<CommentCopy>& out) {
                        return read_comment_copy(in, out);
                      })
           .optional("delete", deleted)
           .read()) {
    return false;
  }
  // Exactly one of `copy` and `delete` must be set, and `existing` may only go with `copy`. The
  // equality catches a step with neither (false == false) and a step with both (true == true). A
  // step with `existing` and `delete` passes that comparison, as false differs from true, and is
  // caught by the second clause.
  if (copy.has_value() == deleted.has_value() || (deleted && existing)) {
    return in.fail("a step is a write (`copy`, with `existing` or not) or a `delete`, not both");
  }
  // After the check above one of the two is certain to be set, so testing `deleted` alone settles
  // the shape and the dereference in each branch has a value.
  if (deleted) {
    out = CommentCopyStep{CommentCopyStep::Delete{std::move(*deleted)}};
  } else {
    out = CommentCopyStep{CommentCopyStep::Write{std::move(existing), std::move(*copy)}};
  }
  return true;
}

bool read_params_record(JsonReader& in, std::optional<CommentCopiesParams>& out) {
  NativeId task;
  std::vector<CommentCopyStep> steps;
  if (!RecordReader(in, "CommentCopiesParams")
           .required("task", task)
           // A step holds a comment body, which has no empty state to read into.
           .required("steps", steps,
                     [](JsonReader& in, std::vector<CommentCopyStep>& out) {
                       return read_list_with(in, out, read_comment_copy_step);
                     })
           .read()) {
    return false;
  }
  out = CommentCopiesParams{std::move(task), std::move(steps)};
  return true;
}

// `name, value` pairs as one object, in the order given.
inline void write_params_members(platform::JsonWriter&) {}
// Takes one name and one value off the front and passes the rest on, until the empty overload ends
// the recursion. With `"id", a, "page", b` it writes `id`, then `page`, then stops. Arguments must
// come in pairs: a name left without a value matches neither overload and does not compile.
template <class T, class... Rest>
void write_params_members(platform::JsonWriter& w, std::string_view name, const T& value,
                          const Rest&... rest) {
  w.member(name, value);
  write_params_members(w, rest...);
}
// Brackets the pairs with the object's begin and end, so a record's writer only has to list its
// members.
template <class... Members>
void write_params_object(platform::JsonWriter& w, const Members&... members) {
  w.begin_object();
  write_params_members(w, members...);
  w.end_object();
}

}  // namespace

// The lambda is there because `read_params_record` is a set of overloads, which cannot be passed
// as one argument; inside it, the type of `out` selects the template or one of the special
// readers.
template <class Params>
std::expected<Params, std::string> read_params(nlohmann::json params) {
  return read_tree_with<Params>(std::move(params), [](JsonReader& in, std::optional<Params>& out) {
    return read_params_record(in, out);
  });
}

// The template's body is in this source file, so other files can link only against the types
// instantiated here. A new parameter record needs a line in this list besides its reader and
// writer. `CommentCopyStep` has none, as it is read only as part of `CommentCopiesParams`.
template std::expected<StatusParams, std::string> read_params(nlohmann::json);
template std::expected<PriorityParams, std::string> read_params(nlohmann::json);
template std::expected<ContentParams, std::string> read_params(nlohmann::json);
template std::expected<UpdateParams, std::string> read_params(nlohmann::json);
template std::expected<DeliveredByParams, std::string> read_params(nlohmann::json);
template std::expected<UncheckedMetadataParams, std::string> read_params(nlohmann::json);
template std::expected<ProjectWriteParams, std::string> read_params(nlohmann::json);
template std::expected<IdParams, std::string> read_params(nlohmann::json);
template std::expected<DeleteParams, std::string> read_params(nlohmann::json);
template std::expected<TaskDetailParams, std::string> read_params(nlohmann::json);
template std::expected<CommentsParams, std::string> read_params(nlohmann::json);
template std::expected<AddCommentParams, std::string> read_params(nlohmann::json);
template std::expected<EditCommentParams, std::string> read_params(nlohmann::json);
template std::expected<DeleteCommentParams, std::string> read_params(nlohmann::json);
template std::expected<CommentCopyParams, std::string> read_params(nlohmann::json);
template std::expected<CommentCopiesParams, std::string> read_params(nlohmann::json);
template std::expected<TaskQueryParams, std::string> read_params(nlohmann::json);
template std::expected<ProjectQueryParams, std::string> read_params(nlohmann::json);
template std::expected<DocumentQueryParams, std::string> read_params(nlohmann::json);
template std::expected<LabelParams, std::string> read_params(nlohmann::json);
template std::expected<DependencyParams, std::string> read_params(nlohmann::json);

// Writers: every member in declaration order; a value tree puts them in name
// order on the line.

void write_json(platform::JsonWriter& w, const StatusParams& params) {
  // The names passed here must match those in the record's reader exactly, since the object form
  // is read by name.
  write_params_object(w, "id", params.id, "category", params.category);
}

void write_json(platform::JsonWriter& w, const PriorityParams& params) {
  write_params_object(w, "id", params.id, "priority", params.priority);
}

void write_json(platform::JsonWriter& w, const ContentParams& params) {
  write_params_object(w, "id", params.id, "content", params.content);
}

void write_json(platform::JsonWriter& w, const UpdateParams& params) {
  write_params_object(w, "id", params.id, "update", params.update);
}

void write_json(platform::JsonWriter& w, const DeliveredByParams& params) {
  write_params_object(w, "id", params.id, "delivered_by", params.delivered_by);
}

void write_json(platform::JsonWriter& w, const UncheckedMetadataParams& params) {
  write_params_object(w, "id", params.id, "key", params.key, "value", params.value);
}

// The write is first converted by `write_item_write_value`, and the result is what goes under
// `write`. That temporary lives until the call has returned, so passing it by reference holds.
void write_json(platform::JsonWriter& w, const ProjectWriteParams& params) {
  write_params_object(w, "write", write_item_write_value(params.write));
}

void write_json(platform::JsonWriter& w, const IdParams& params) {
  write_params_object(w, "id", params.id);
}

void write_json(platform::JsonWriter& w, const DeleteParams& params) {
  write_params_object(w, "id", params.id);
}

void write_json(platform::JsonWriter& w, const TaskDetailParams& params) {
  write_params_object(w, "id", params.id, "comments", params.comments);
}

void write_json(platform::JsonWriter& w, const CommentsParams& params) {
  write_params_object(w, "task", params.task, "page", params.page);
}

void write_json(platform::JsonWriter& w, const AddCommentParams& params) {
  write_params_object(w, "task", params.task, "comment", params.comment);
}

// The body goes out as its plain text; on the way back `read_comment_body` turns that text into a
// `CommentBody` again.
void write_json(platform::JsonWriter& w, const EditCommentParams& params) {
  write_params_object(w, "task", params.task, "comment", params.comment, "body", params.body.str());
}

void write_json(platform::JsonWriter& w, const DeleteCommentParams& params) {
  write_params_object(w, "task", params.task, "comment", params.comment);
}

void write_json(platform::JsonWriter& w, const CommentCopyParams& params) {
  write_params_object(w, "task", params.task, "existing", params.existing, "copy", params.copy);
}

// A delete writes its one member and returns early, because `read_comment_copy_step` refuses a
// step that names a comment under `existing` beside `delete`. If the step is not a delete,
// `std::get` takes it as a write and would throw on a third alternative, so a new kind of step
// needs its own branch here and in the reader.
void write_json(platform::JsonWriter& w, const CommentCopyStep& step) {
  if (const auto* gone = std::get_if<CommentCopyStep::Delete>(&step.step)) {
    write_params_object(w, "delete", gone->comment);
    return;
  }
  const auto& write = std::get<CommentCopyStep::Write>(step.step);
  write_params_object(w, "existing", write.existing, "copy", write.copy);
}

// The steps go out in the order of the vector, and the reader collects them into a vector again.
void write_json(platform::JsonWriter& w, const CommentCopiesParams& params) {
  write_params_object(w, "task", params.task, "steps", params.steps);
}

void write_json(platform::JsonWriter& w, const TaskQueryParams& params) {
  write_params_object(w, "query", params.query, "page", params.page);
}

void write_json(platform::JsonWriter& w, const ProjectQueryParams& params) {
  write_params_object(w, "query", params.query, "page", params.page);
}

void write_json(platform::JsonWriter& w, const DocumentQueryParams& params) {
  write_params_object(w, "query", params.query, "page", params.page);
}

void write_json(platform::JsonWriter& w, const LabelParams& params) {
  write_params_object(w, "page", params.page);
}

// `direction` sits between the id and the page, matching the position the reader expects in array
// form.
void write_json(platform::JsonWriter& w, const DependencyParams& params) {
  write_params_object(w, "id", params.id, "direction", params.direction, "page", params.page);
}

}  // namespace veltrax::api
