// The comment reads of the GitHub Projects source. GitHub keeps comments on
// issues alone, so a task held by a draft item has none: which issue holds a
// task's comments, whether a comment is on a given issue and what its body
// is, an item read with one page of its comments (alone or in a batch), the
// commented-since test of task queries, and the answers of a batch read that
// failed as a whole.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "veltrax-github-projects/records.hpp"
#include "veltrax-plugin-api/source.hpp"

namespace veltrax::github {

struct GitHubProjectsSource;

// refused: a draft item has no comments to read or write.
api::SourceError draft_comment_refusal(std::string_view task_id, std::string_view source_name);

// The issue node id behind a task; absent when the id names no task of this
// board (a project or a document included).
api::SourceResult<std::optional<std::string>> comment_issue_of_task(GitHubProjectsSource& source,
                                                                    std::string_view task_id);

// The comment's body as GitHub stores it, when the comment is on that issue.
// A primed issue answers from its primed comments without a request.
api::SourceResult<std::optional<std::string>> comment_body_on_issue(GitHubProjectsSource& source,
                                                                    std::string_view issue_id,
                                                                    std::string_view comment_id);

// One node of an answer read for the task `id` asked: the task (none when the
// node is no task of this board) and, when a page was asked, its comments or
// the draft refusal. A whole list of comments read from no cursor goes to
// the comment memory.
api::TaskDetail read_task_detail_node(GitHubProjectsSource& source, std::string_view id,
                                      const nlohmann::json& node,
                                      const std::optional<api::PageRequest>& comments);

// One task with a page of its comments, in one request; the task is none
// when GitHub cannot resolve the id.
api::TaskDetail read_issue_with_comments(GitHubProjectsSource& source, std::string_view id,
                                         const api::PageRequest& page);

// The comments of the nodes, in order; the first that does not read fails.
api::SourceResult<std::vector<api::Comment>> collect_comments(const nlohmann::json& nodes);

// Whether the task passes a query's `commented_since`: a comment created or
// last edited at or after the time. Comments are read only when the item's
// update time does not already rule one out.
api::SourceResult<bool> has_comment_since(GitHubProjectsSource& source, const Resolved& record,
                                          const std::optional<api::Timestamp>& since);

// One answer per id, each the batch's failure.
std::vector<api::TaskDetail> batch_failure_answers(std::span<const std::string> ids,
                                                   const api::SourceError& failure);

}  // namespace veltrax::github
