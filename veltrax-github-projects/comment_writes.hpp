// The comment operations of the GitHub Projects source: one page of a task's
// comments, and adding, editing and deleting a comment on the task's issue.
// A draft item holds no comments, so each of them refuses one; a project's or
// a document's id names no task here.
//
// A comment GitHub took is answered even when the record of what this run
// commented on cannot note it: the poisoned record answers the next search
// instead, and a caller retrying the write would post the comment twice.
#pragma once

#include <optional>
#include <string_view>

#include "veltrax-plugin-api/comment.hpp"
#include "veltrax-plugin-api/error.hpp"
#include "veltrax-plugin-api/query.hpp"
#include "veltrax-plugin-api/source.hpp"

namespace veltrax::github {

struct GitHubProjectsSource;

// One page of the task's comments in GitHub's order, at most 100 whatever
// the limit; none when the board holds no such task.
api::SourceResult<std::optional<api::Page<api::Comment>>> read_task_comments(
    GitHubProjectsSource& source, std::string_view task_id, const api::PageRequest& page);

// The comment as GitHub stored it; none when the board holds no such task.
// A comment naming an author is refused before anything is sent.
api::SourceResult<std::optional<api::Comment>> add_task_comment(GitHubProjectsSource& source,
                                                                std::string_view task_id,
                                                                const api::NewComment& comment);

// The comment as GitHub stored it, a copied comment keeping its origin
// marker when the new body brings none; none when the comment is not on the
// task's issue.
api::SourceResult<std::optional<api::Comment>> edit_task_comment(GitHubProjectsSource& source,
                                                                 std::string_view task_id,
                                                                 std::string_view comment_id,
                                                                 const api::CommentBody& body);

// The id given; none when the comment is not on the task's issue.
api::SourceResult<std::optional<api::NativeId>> delete_task_comment(GitHubProjectsSource& source,
                                                                    std::string_view task_id,
                                                                    std::string_view comment_id);

}  // namespace veltrax::github
