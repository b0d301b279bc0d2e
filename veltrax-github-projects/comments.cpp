/*
 * Finds the issue that carries a task's comments and reads them, either one page together with the
 * task or page after page until a query's time limit is met. read_issue_with_comments sends the
 * request, and read_task_detail_node turns the answered node into a task and a page, storing a
 * complete list in source.primed on the way. comment_body_on_issue later answers from that memory
 * where it can and asks GitHub otherwise. The locks taken here on the shared views last no longer
 * than the small helper that takes them, so none is held across a request.
 */
#include "veltrax-github-projects/comments.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "veltrax-github-projects/board_item.hpp"
#include "veltrax-github-projects/convert.hpp"
#include "veltrax-github-projects/expected.hpp"
#include "veltrax-github-projects/fields.hpp"
#include "veltrax-github-projects/operations.hpp"
#include "veltrax-github-projects/reads.hpp"
#include "veltrax-github-projects/source.hpp"

namespace veltrax::github {

namespace {

using api::SourceError;

// GitHub's GraphQL connections accept at most 100 for first, so a larger value would be refused.
constexpr std::uint32_t kCommentPageCap = 100;

// The record of one node of an issue answer read for `id`.
api::SourceResult<std::optional<Resolved>> answered_item_record(GitHubProjectsSource& source,
                                                                std::string_view id,
                                                                const nlohmann::json& node) {
  // A null node means the id resolves to nothing, which is an absent item and not a failure.
  if (node.is_null()) return std::nullopt;
  auto type_name = optional_string_field(node, "__typename");
  if (!type_name) return std::unexpected(std::move(type_name.error()));
  if (*type_name == "DraftIssue") return read_draft(source, id);
  // Only an issue's own id is matched with the one asked; without this, another issue's fields
  // would be reported under the caller's task. Nodes of other types go on to read_item_memberships
  // as they are.
  if (*type_name == "Issue") {
    auto answered = required_string_field(node, "id");
    if (!answered) return std::unexpected(std::move(answered.error()));
    if (*answered != id) {
      return std::unexpected(SourceError::malformed(
          fmt::format("GitHub answered the read of {} with issue {}", id, *answered)));
    }
  }
  return read_item_memberships(source, node);
}

// This run's created record under `id`, when there is one.
api::SourceResult<std::optional<Resolved>> created_instead(GitHubProjectsSource& source,
                                                           const std::string& id) {
  auto created = source.views.created_this_run.lock();
  if (!created) return std::unexpected(std::move(created.error()));
  const auto found = std::ranges::find(**created, id, &Resolved::id);
  if (found == (**created).end()) return std::nullopt;
  // Returned as a copy, so the record stays valid after the lock ends with this function.
  return *found;
}

// Either time is enough, and the bound is inclusive: with since at 12:00, a comment created at
// 09:00 and edited at 12:00 counts. An absent time is no match.
bool comment_at_or_after(const api::Comment& comment, const api::Timestamp& since) {
  return (comment.created_at && *comment.created_at >= since) ||
         (comment.updated_at && *comment.updated_at >= since);
}

// Whether this run added or edited a comment on the issue.
api::SourceResult<bool> commented_this_run(GitHubProjectsSource& source, const std::string& id) {
  auto commented = source.views.commented_this_run.lock();
  if (!commented) return std::unexpected(std::move(commented.error()));
  return std::ranges::find(**commented, id) != (**commented).end();
}

}  // namespace

// Shared by the reads and the writes, so a draft gets the same answer whichever way it is asked
// about.
api::SourceError draft_comment_refusal(std::string_view task_id, std::string_view source_name) {
  return SourceError::refused(fmt::format(
      "task {} of source {} is a draft item on the board, and GitHub keeps comments on issues "
      "alone, so a draft has none to read or write; next: convert the draft to an issue on the "
      "board, then comment on the issue it becomes",
      task_id, source_name));
}

api::SourceResult<std::optional<std::string>> comment_issue_of_task(GitHubProjectsSource& source,
                                                                    std::string_view task_id) {
  auto record = resolve_item(source, task_id);
  if (!record) return std::unexpected(std::move(record.error()));
  // The kind is tested before the draft state, so a draft that is no task is answered as none and
  // not with the comment refusal.
  if (!*record || !(*record)->kind.is_task()) return std::nullopt;
  if ((*record)->content_kind == ContentKind::draft_issue) {
    return std::unexpected(draft_comment_refusal(task_id, source.name));
  }
  return (*record)->id;
}

api::SourceResult<std::optional<std::string>> comment_body_on_issue(GitHubProjectsSource& source,
                                                                    std::string_view issue_id,
                                                                    std::string_view comment_id) {
  // Three outcomes: held gives the text, not_held settles that the comment is not on the issue,
  // and any other state leaves the question to the request below.
  const PrimedFieldValue primed = source.primed.primed_field_value(issue_id, comment_id);
  if (primed.state == PrimedFieldValue::State::held) return primed.text;
  if (primed.state == PrimedFieldValue::State::not_held) return std::nullopt;
  auto read = read_node(source, READ_COMMENT_ISSUE, {{"id", comment_id}});
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return std::nullopt;
  const nlohmann::json* node = &**read;
  auto type_name = optional_string_field(*node, "__typename");
  if (!type_name) return std::unexpected(std::move(type_name.error()));
  // An id may name some other kind of node. That is none, not an error, since only an issue
  // comment can be on the issue.
  if (*type_name != "IssueComment") return std::nullopt;
  const nlohmann::json* issue = json_at(*node, "/issue");
  if (issue == nullptr) {
    return std::unexpected(
        SourceError::malformed(fmt::format("GitHub issue comment {} names no issue", comment_id)));
  }
  auto on_issue = required_string_field(*issue, "id");
  if (!on_issue) return std::unexpected(std::move(on_issue.error()));
  // A comment on another issue is an ordinary none, whereas an answer naming no issue at all was
  // malformed above.
  if (*on_issue != issue_id) return std::nullopt;
  auto body = required_string_field(*node, "body");
  if (!body) return std::unexpected(std::move(body.error()));
  return std::string(*body);
}

api::TaskDetail read_task_detail_node(GitHubProjectsSource& source, std::string_view id,
                                      const nlohmann::json& node,
                                      const std::optional<api::PageRequest>& comments) {
  // Starts as no task and no comments; an early return leaves whatever was not reached in that
  // state.
  api::TaskDetail detail{std::optional<api::Task>(), std::nullopt};
  auto record = answered_item_record(source, id, node);
  if (!record) {
    detail.task = std::unexpected(std::move(record.error()));
    return detail;
  }
  if (!*record || !(*record)->kind.is_task()) return detail;
  auto created = created_instead(source, (*record)->id);
  if (!created) {
    detail.task = std::unexpected(std::move(created.error()));
    return detail;
  }
  // A record this run created wins over the answered one for the task's fields, while the draft
  // test and the comments below still go by the answer. The reference points into created or
  // record, which both outlive it.
  const Resolved& held = *created ? **created : **record;
  auto task = task_from_resolved(held);
  if (!task) {
    detail.task = std::unexpected(std::move(task.error()));
    return detail;
  }
  detail.task = std::move(*task);
  if (!comments) return detail;
  // From here on a failure goes into detail.comments alone, so the task already read still reaches
  // the caller.
  if ((*record)->content_kind == ContentKind::draft_issue) {
    detail.comments = std::unexpected(draft_comment_refusal(id, source.name));
    return detail;
  }
  std::optional<std::string> cursor;
  if (comments->cursor) cursor = comments->cursor->text;
  auto page = read_comments_connection(node, id, cursor);
  if (!page) {
    detail.comments = std::unexpected(std::move(page.error()));
    return detail;
  }
  // A list read from its start is the issue's whole list when no page
  // follows; the memory keeps it so.
  if (!cursor) remember_issue_comments(source.primed, (*record)->id, node);
  api::Page<api::Comment> read{std::move(page->comments), std::nullopt};
  // On the last page next stays empty, which tells the caller to stop.
  if (page->next) read.next = api::Cursor{std::move(*page->next)};
  detail.comments = std::optional<api::Page<api::Comment>>(std::move(read));
  return detail;
}

api::TaskDetail read_issue_with_comments(GitHubProjectsSource& source, std::string_view id,
                                         const api::PageRequest& page) {
  nlohmann::json variables = issue_read_variables(id);
  // A limit of 250 is sent as 100, and the other 150 are reached through the returned cursor.
  variables["first"] = std::min(page.limit, kCommentPageCap);
  variables["after"] = page.cursor ? nlohmann::json(page.cursor->text) : nlohmann::json(nullptr);
  api::TaskDetail detail{std::optional<api::Task>(), std::nullopt};
  auto answer = send_checked_request(source, READ_ISSUE_WITH_COMMENTS, variables);
  if (!answer) {
    // An id GitHub cannot resolve arrives as an error; this test turns it into an absent task and
    // keeps real failures as failures.
    if (!is_unresolved_node_error(answer.error())) {
      detail.task = std::unexpected(std::move(answer.error()));
    }
    return detail;
  }
  // A null node passes here and becomes an absent task in answered_item_record; only an answer
  // without the member is malformed.
  const nlohmann::json* node = answer->is_object() ? json_at(*answer, "/node") : nullptr;
  if (node == nullptr) {
    detail.task = std::unexpected(
        SourceError::malformed(fmt::format("GitHub answered the read of {} with no node", id)));
    return detail;
  }
  return read_task_detail_node(source, id, *node, page);
}

api::SourceResult<std::vector<api::Comment>> collect_comments(const nlohmann::json& nodes) {
  std::vector<api::Comment> comments;
  // One unreadable node fails the whole list, so a shortened page is not taken for a full one.
  for (const nlohmann::json& node : nodes) {
    auto comment = read_comment_node(node);
    if (!comment) return std::unexpected(std::move(comment.error()));
    comments.push_back(std::move(*comment));
  }
  return comments;
}

api::SourceResult<bool> has_comment_since(GitHubProjectsSource& source, const Resolved& record,
                                          const std::optional<api::Timestamp>& since) {
  // The order counts: without a time even a draft passes, and with one a draft fails because it
  // has no comments.
  if (!since) return true;
  if (record.content_kind == ContentKind::draft_issue) return false;
  // A comment at or after the time would have moved the issue's update time.
  if (record.updated_at && *record.updated_at < *since) {
    // The record's update time may be older than a comment this run posted, so an issue this run
    // commented on is still read. With an update at 10:00 and since at 11:00, any other issue is
    // false without a request.
    auto ours = commented_this_run(source, record.id);
    if (!ours || !*ours) return ours;
  }
  CursorWalk walk(operation_phrase(READ_COMMENTS));
  std::optional<std::string> cursor;
  for (;;) {
    // Asked before each request, the first with its empty cursor included; a refusal ends the loop
    // even if GitHub keeps naming a next page.
    if (auto admitted = walk.admit(cursor); !admitted) {
      return std::unexpected(std::move(admitted.error()));
    }
    const nlohmann::json variables{
        {"id", record.id},
        {"first", kCommentPageCap},
        {"after", cursor ? nlohmann::json(*cursor) : nlohmann::json(nullptr)}};
    auto answer = send_checked_request(source, READ_COMMENTS, variables);
    if (!answer) return std::unexpected(std::move(answer.error()));
    const nlohmann::json* connection = json_at(*answer, "/node/comments");
    // No comments connection counts as no matching comment, not as an error.
    if (connection == nullptr || connection->is_null()) return false;
    const nlohmann::json* nodes = json_at(*connection, "/nodes");
    if (nodes == nullptr || !nodes->is_array()) {
      return std::unexpected(SourceError::malformed("GitHub issue comments.nodes is not an array"));
    }
    auto page = collect_comments(*nodes);
    if (!page) return std::unexpected(std::move(page.error()));
    // The first page with a match ends the walk, which saves the requests for later pages.
    if (std::ranges::any_of(*page, [&](const api::Comment& comment) {
          return comment_at_or_after(comment, *since);
        })) {
      return true;
    }
    auto next = read_page_info(*connection);
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) return false;
    cursor = std::move(*next);
  }
}

std::vector<api::TaskDetail> batch_failure_answers(std::span<const std::string> ids,
                                                   const api::SourceError& failure) {
  // Answers line up with ids by position, each with its own copy of the failure: three ids give
  // three answers, and no ids give an empty list.
  std::vector<api::TaskDetail> answers;
  answers.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    answers.push_back({std::unexpected(failure), std::nullopt});
  }
  return answers;
}

}  // namespace veltrax::github
