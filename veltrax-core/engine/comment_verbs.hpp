// The engine side of `task comment add`, `list`, `edit` and `delete`: each
// addresses one task by its qualified id, finds the task's configured source
// and refuses what that source cannot do, puts a write to the public-write
// guard (add and edit; a deletion publishes nothing), makes exactly one
// source call (or one comment walk), and answers one report or one failure.
// The engine writes nothing itself: the comment lives in the task's source.
//
// The driver has converted the id, read the body and applied `--expect` or
// `--pin` before any of these runs; it prints the report.
#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/json_schema/fwd.hpp"
#include "veltrax-core/cache/report.hpp"
#include "veltrax-core/engine/engine.hpp"
#include "veltrax-core/engine/error.hpp"
#include "veltrax-core/global_id.hpp"
#include "veltrax-plugin-api/comment.hpp"
#include "veltrax-plugin-api/source.hpp"

namespace veltrax::core {

// What `task comment list` answers.
struct CommentList {
  // In the order the source's pages gave them; empty when the task has none.
  std::vector<api::Comment> comments;
  // How the read used the source's cache; absent for a source keeping none.
  std::optional<CacheUse> cache;

  friend bool operator==(const CommentList&, const CommentList&) = default;
};

// What `task comment add` and `edit` answer: the comment as the source
// answered the write, not as it was sent.
struct CommentWritten {
  api::Comment comment;
  // What the write made with `--expect` came to; empty without one.
  ExpectedWrite expected_write;

  friend bool operator==(const CommentWritten&, const CommentWritten&) = default;
};

// What `task comment delete` answers.
struct DeletedComment {
  // The id the source reports the comment was removed under.
  api::NativeId deleted;
  ExpectedWrite expected_write;

  friend bool operator==(const DeletedComment&, const DeletedComment&) = default;
};

// Every comment of the task. A source keeping a cache is asked for the task
// and its first page in one detail read (which the cache may answer at a
// pinned version); any other is walked page by page.
std::expected<CommentList, EngineError> list_task_comments(const Engine& engine,
                                                           const GlobalId& task);

// The author, when given, is shown to the guard with the body.
std::expected<CommentWritten, EngineError> add_task_comment(const Engine& engine,
                                                            const GlobalId& task,
                                                            const api::NewComment& comment);

std::expected<CommentWritten, EngineError> edit_task_comment(const Engine& engine,
                                                             const GlobalId& task,
                                                             const api::NativeId& comment,
                                                             const api::CommentBody& body);

std::expected<DeletedComment, EngineError> delete_task_comment(const Engine& engine,
                                                               const GlobalId& task,
                                                               const api::NativeId& comment);

// The failure of an edit or delete whose source found no such comment: one
// `get_task` tells a missing task (`NoSuchTask`) from a missing comment
// (`NoSuchComment`); a failed read is the source's failure.
EngineError explain_missing_comment(api::TaskSource& source, std::string_view source_name,
                                    const GlobalId& task, const api::NativeId& comment);

// The published schemas of these reports.
platform::json_schema::TypeDef comment_list_schema();
platform::json_schema::TypeDef comment_written_schema();
platform::json_schema::TypeDef deleted_comment_schema();

}  // namespace veltrax::core
