// The comment operations of the Markdown folder source: adding, editing,
// deleting and copying a task's comments (reading them is read.hpp's).
//
// Each refuses what the comment layout cannot hold before it reads anything
// (comments.hpp), then reads the task file, changes the list and writes the
// whole file again with the section rendered afresh: attributes normalised,
// headings regenerated, and one leading line break of the body part dropped
// by the first write. One operation at a time changes a file: each holds the
// file's lock from its read to its replacement, and the replacement refuses
// when another process changed the file in between.
//
// None of them answers a task, or a comment, that is not there: they answer
// none.
#pragma once

#include <optional>

#include "veltrax-plugin-api/source.hpp"

namespace veltrax::local_md {

class LocalMdSource;

api::SourceResult<std::optional<api::Comment>> add_task_comment(const LocalMdSource& source,
                                                                const api::NativeId& task,
                                                                const api::NewComment& comment);

// Changes only the body and `updated_at`.
api::SourceResult<std::optional<api::Comment>> edit_task_comment(const LocalMdSource& source,
                                                                 const api::NativeId& task,
                                                                 const api::NativeId& comment,
                                                                 const api::CommentBody& body);

// The id removed.
api::SourceResult<std::optional<api::NativeId>> delete_task_comment(const LocalMdSource& source,
                                                                    const api::NativeId& task,
                                                                    const api::NativeId& comment);

// Replaces the comment `existing` in its place, or appends the copy under
// its origin's id when no comment of the task has that id (a fresh id
// otherwise). Times are the origin's, in whole seconds, or now.
api::SourceResult<std::optional<api::Comment>> write_task_comment_copy(
    const LocalMdSource& source, const api::NativeId& task,
    const std::optional<api::NativeId>& existing, const api::CommentCopy& copy);

// The steps at once: the file is read once, every step applied, and the file
// written once, with what running the steps one at a time would leave. Every
// copy is checked first; any failure leaves the file as it was and reports
// no step done.
api::CommentCopiesDone write_task_comment_copies(const LocalMdSource& source,
                                                 const api::NativeId& task,
                                                 const std::vector<api::CommentCopyStep>& steps);

}  // namespace veltrax::local_md
