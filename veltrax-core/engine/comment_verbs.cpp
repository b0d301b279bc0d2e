/*
 * Carries out the four comment operations on one task, against the source that the task's id
 * names. Each entry point resolves that source first; an add or edit then passes the guard, and
 * only after that is the source called, so refused text never reaches it. Source answers have two
 * layers: an outer error becomes `SourceFailed`, while an empty inner value means the task or
 * comment was not found. Once a write has succeeded, what was expected of it is collected into the
 * report.
 */
#include "veltrax-core/engine/comment_verbs.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "veltrax-core/engine/boundary.hpp"
#include "veltrax-core/engine/comments.hpp"
#include "veltrax-core/engine/details.hpp"
#include "veltrax-core/engine/helpers.hpp"
#include "veltrax-core/plan.hpp"

namespace veltrax::core {
namespace {

namespace ee = engine_error;

// The walk of a caching source: the task and its first comments page in one
// detail read, then on from that page as far as it goes.
CommentWalk walk_through_detail(api::TaskSource& source, const api::NativeId& task) {
  // The same limit goes on to the walk below, which measures this first page against it, so the
  // two must not differ.
  const std::uint32_t limit = source_page_size(source.capabilities());
  auto answered = source.get_task_detail({task}, api::PageRequest{std::nullopt, limit});
  if (!answered) return std::unexpected(std::move(answered).error());
  auto detail = check_single_task_detail(task, std::move(*answered));
  if (!detail) return std::unexpected(std::move(detail).error());
  // An empty inner value means the task is missing and the caller turns it into an error; a task
  // that merely has no comments yields an empty list instead.
  if (!*detail->task) return std::optional<std::vector<api::Comment>>{};
  // A detail that came back without a comments part is no failure: the comments are read again
  // from the first page by the plain walk.
  if (!detail->comments) return walk_task_comments(source, task);
  // The comments carry a result of their own, so they can fail although the task itself was read;
  // that fails the whole walk.
  if (!*detail->comments) return std::unexpected(std::move(*detail->comments).error());
  // Gone before its comments were read: as missing as a task not found.
  if (!**detail->comments) return std::optional<std::vector<api::Comment>>{};
  // The three dereferences peel off the layers tested above: the part is there, its read
  // succeeded, and the task still existed.
  return walk_task_comments_from(source, task, std::move(***detail->comments), limit);
}

// The guard of a comment write to the task: its surfaces are the body, and
// the author when there is one.
std::expected<void, EngineError> guard_comment_write(const Engine& engine, const GlobalId& task,
                                                     const api::CommentBody& body,
                                                     const std::optional<std::string>& author) {
  WriteSurfaces surfaces;
  surfaces.text.push_back(body.str());
  // The author is passed as metadata, apart from the body text; without an author that surface
  // list stays empty.
  if (author) surfaces.metadata.push_back(*author);
  return guard_public_write(engine, task.source, api::RenderedItemKind::task, task.native,
                            task.to_string(), surfaces);
}

// Called only after the source has accepted a write. Where nothing was recorded for the task, a
// default `ExpectedWrite` stands in, so the report field is always filled.
ExpectedWrite taken_write(const Engine& engine, const GlobalId& task) {
  return take_sent_write(engine, task).value_or(ExpectedWrite{});
}

}  // namespace

std::expected<CommentList, EngineError> list_task_comments(const Engine& engine,
                                                           const GlobalId& task) {
  auto source = comment_source_for(engine, task);
  if (!source) return std::unexpected(std::move(source).error());
  api::TaskSource& task_source = *source->get().source;
  // Both branches answer the same `CommentWalk`, so the error handling below does not depend on
  // which way the comments were read.
  CommentWalk walk = has_cache(engine, task.source) ? walk_through_detail(task_source, task.native)
                                                    : walk_task_comments(task_source, task.native);
  if (!walk) return std::unexpected(ee::SourceFailed{task.source, std::move(walk).error()});
  if (!*walk) return std::unexpected(no_such_task_error(task));
  // The cache use is asked for after the walk, because it describes the read that has just been
  // made.
  return CommentList{std::move(**walk), cache_use_for_task(engine, task)};
}

std::expected<CommentWritten, EngineError> add_task_comment(const Engine& engine,
                                                            const GlobalId& task,
                                                            const api::NewComment& comment) {
  auto source = writable_comment_source_for(engine, task);
  if (!source) return std::unexpected(std::move(source).error());
  // This must stay ahead of `add_comment`: once the source has the text, a refusal could no longer
  // hold it back.
  if (auto guarded = guard_comment_write(engine, task, comment.body, comment.author); !guarded) {
    return std::unexpected(std::move(guarded).error());
  }
  auto added = source->get().source->add_comment(task.native, comment);
  if (!added) return std::unexpected(ee::SourceFailed{task.source, std::move(added).error()});
  // An add names no existing comment, so an empty answer can only mean the task is missing and
  // needs no second read.
  if (!*added) return std::unexpected(no_such_task_error(task));
  return CommentWritten{std::move(**added), taken_write(engine, task)};
}

std::expected<CommentWritten, EngineError> edit_task_comment(const Engine& engine,
                                                             const GlobalId& task,
                                                             const api::NativeId& comment,
                                                             const api::CommentBody& body) {
  auto source = writable_comment_source_for(engine, task);
  if (!source) return std::unexpected(std::move(source).error());
  // An edit replaces the body alone, so there is no author to show to the guard.
  if (auto guarded = guard_comment_write(engine, task, body, std::nullopt); !guarded) {
    return std::unexpected(std::move(guarded).error());
  }
  api::TaskSource& task_source = *source->get().source;
  auto edited = task_source.edit_comment(task.native, comment, body);
  if (!edited) return std::unexpected(ee::SourceFailed{task.source, std::move(edited).error()});
  // An empty answer does not tell whether the task or the comment is missing. The extra read that
  // settles it is made on this path only.
  if (!*edited) {
    return std::unexpected(explain_missing_comment(task_source, task.source, task, comment));
  }
  return CommentWritten{std::move(**edited), taken_write(engine, task)};
}

std::expected<DeletedComment, EngineError> delete_task_comment(const Engine& engine,
                                                               const GlobalId& task,
                                                               const api::NativeId& comment) {
  auto source = writable_comment_source_for(engine, task);
  if (!source) return std::unexpected(std::move(source).error());
  // No guard: a deletion publishes nothing.
  api::TaskSource& task_source = *source->get().source;
  auto deleted = task_source.delete_comment(task.native, comment);
  if (!deleted) return std::unexpected(ee::SourceFailed{task.source, std::move(deleted).error()});
  // As with an edit, the empty answer is ambiguous and is settled by reading the task.
  if (!*deleted) {
    return std::unexpected(explain_missing_comment(task_source, task.source, task, comment));
  }
  return DeletedComment{std::move(**deleted), taken_write(engine, task)};
}

// Judges by the task's state at the time of this read, which comes after the failed write: a task
// removed in between is reported as a missing task, not as a missing comment.
EngineError explain_missing_comment(api::TaskSource& source, std::string_view source_name,
                                    const GlobalId& task, const api::NativeId& comment) {
  auto read = source.get_task(task.native);
  if (!read) return ee::SourceFailed{std::string(source_name), std::move(read).error()};
  if (!*read) return no_such_task_error(task);
  return ee::NoSuchComment{task.to_string(), comment};
}

}  // namespace veltrax::core
