/*
 * Pages through a task's comments and posts, rewrites and removes single comments on the GitHub
 * issue behind the task. Each write first finds the issue, with comment_issue_of_task or
 * find_comment_on_task, then sends one mutation, checks the answer, and only after that changes
 * source.primed, the comment memory shared with the reads. Results have three outcomes: an error,
 * an empty optional when the task or comment is not there, and a value. Adding and editing also
 * note the issue in source.views, which the commented-since test consults.
 */
#include "veltrax-github-projects/comment_writes.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/quoted.hpp"
#include "veltrax-github-projects/board_item.hpp"
#include "veltrax-github-projects/comments.hpp"
#include "veltrax-github-projects/fields.hpp"
#include "veltrax-github-projects/operations.hpp"
#include "veltrax-github-projects/source.hpp"
#include "veltrax-github-projects/views.hpp"

namespace veltrax::github {

namespace {

using api::SourceError;
using nlohmann::json;

// A member of an answer that must be there; null counts as missing.
const json* comment_answer_member(const json& answer, std::string_view pointer) {
  // The object test comes first, so an answer of another JSON type gives nullptr instead of being
  // searched.
  const json* value = answer.is_object() ? json_at(answer, pointer) : nullptr;
  return value == nullptr || value->is_null() ? nullptr : value;
}

// The comment a write's answer shows, read, with its body as GitHub stores it.
api::SourceResult<RememberedComment> answered_comment(const json& node) {
  auto comment = read_comment_node(node);
  if (!comment) return std::unexpected(std::move(comment.error()));
  // The node is read twice: once into the api comment the caller gets back, and here for the raw
  // body text that the memory keeps beside it.
  auto body = required_string_field(node, "body");
  if (!body) return std::unexpected(std::move(body.error()));
  return RememberedComment{std::move(*comment), std::string(*body)};
}

// Keeps the comment memory of the issue whole after a write: a list it
// holds takes the written comment in (or loses the deleted one), so that it
// stays the issue's complete list. An answer carrying the whole issue has
// set the list already; the change is made by id, so it applies once.
void keep_comment_memory(GitHubProjectsSource& source, const std::string& issue_id,
                         const std::string& comment_id,
                         const std::optional<RememberedComment>& written) {
  auto held = source.primed.issue_comments(issue_id);
  // Without a held list there is nothing to keep whole. Starting one from a single comment would
  // pass a partial list off as the issue's complete one.
  if (!held) return;
  const auto same = [&](const RememberedComment& c) { return c.comment.id == comment_id; };
  const auto found = std::ranges::find_if(*held, same);
  // An empty written means a deletion, and an id the list does not have then needs no change.
  if (!written) {
    if (found == held->end()) return;
    held->erase(found);
  } else if (found != held->end()) {
    *found = *written;
  } else {
    // An id not held yet goes to the end: adding C to the list A, B gives A, B, C, while editing A
    // replaces it in place and keeps the order.
    held->push_back(*written);
  }
  source.primed.set_issue_comments(issue_id, std::move(*held));
}

// The comment landed; a record left inconsistent answers the next search
// that needs it, not this write.
void note_comment_landed(GitHubProjectsSource& source, const std::string& issue_id) {
  (void)note_commented_issue(source.views, issue_id);
}

// The issue holding the task's comments and the comment's stored body on
// it; none when either is missing.
struct CommentOnIssue {
  std::string issue_id;
  // Read by edit_task_comment alone; a deletion needs just the proof that the comment is on the
  // issue.
  std::string stored_body;
};

// Checks both links before a write: that the task resolves to an issue, and that the comment sits
// on that issue. The edit and delete mutations name only the comment's id, so this is the one
// place where the task and the comment are tied together.
api::SourceResult<std::optional<CommentOnIssue>> find_comment_on_task(GitHubProjectsSource& source,
                                                                      std::string_view task_id,
                                                                      std::string_view comment_id) {
  auto issue = comment_issue_of_task(source, task_id);
  if (!issue) return std::unexpected(std::move(issue.error()));
  if (!*issue) return std::nullopt;
  auto stored = comment_body_on_issue(source, **issue, comment_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::nullopt;
  return CommentOnIssue{std::move(**issue), std::move(**stored)};
}

}  // namespace

api::SourceResult<std::optional<api::Page<api::Comment>>> read_task_comments(
    GitHubProjectsSource& source, std::string_view task_id, const api::PageRequest& page) {
  // Refused before any lock or request. The upper bound is applied later, in
  // read_issue_with_comments.
  if (page.limit == 0) return std::unexpected(SourceError::config("page limit must be at least 1"));
  {
    // The inner block ends the lock on the resolved items before the network read below, so nobody
    // waits on it for the length of a request.
    auto records = source.views.resolved_items.lock();
    if (!records) return std::unexpected(std::move(records.error()));
    const auto held = (**records).find(std::string(task_id));
    // An item already resolved settles a non-task or a draft without a request. An id not in the
    // map goes on to the read, which makes the same two tests on what GitHub answers.
    if (held != (**records).end()) {
      if (!held->second.kind.is_task()) return std::nullopt;
      if (held->second.content_kind == ContentKind::draft_issue) {
        return std::unexpected(draft_comment_refusal(task_id, source.name));
      }
    }
  }
  api::TaskDetail detail = read_issue_with_comments(source, task_id, page);
  if (!detail.task) return std::unexpected(std::move(detail.task.error()));
  // detail.comments has three layers: whether comments were reached at all, whether reading them
  // failed, and whether there is a page. They are unwrapped in that order.
  if (!*detail.task || !detail.comments) return std::nullopt;
  if (!*detail.comments) return std::unexpected(std::move(detail.comments->error()));
  return std::move(**detail.comments);  // none when the task went in between
}

api::SourceResult<std::optional<api::Comment>> add_task_comment(GitHubProjectsSource& source,
                                                                std::string_view task_id,
                                                                const api::NewComment& comment) {
  // Tested before the issue is looked up, so a named author costs no request.
  if (comment.author) {
    return std::unexpected(SourceError::refused(fmt::format(
        "source {} cannot post a comment as {}: GitHub records the account the token signs in "
        "as the author of every comment; next: leave `--author` out, and the comment is posted "
        "as that account",
        source.name, platform::quoted_form(*comment.author))));
  }
  auto issue = comment_issue_of_task(source, task_id);
  if (!issue) return std::unexpected(std::move(issue.error()));
  if (!*issue) return std::nullopt;
  const std::string& issue_id = **issue;
  const json variables{{"input", {{"subjectId", issue_id}, {"body", comment.body.str()}}}};
  auto answer = send_checked_request(source, ADD_COMMENT, variables);
  if (!answer) return std::unexpected(std::move(answer.error()));
  const json* subject = comment_answer_member(*answer, "/addComment/subject");
  if (subject == nullptr) {
    return std::unexpected(SourceError::malformed("GitHub comment addition returned no subject"));
  }
  auto subject_id = required_string_field(*subject, "id");
  if (!subject_id) return std::unexpected(std::move(subject_id.error()));
  // The subject is matched before the comment node is read, so a comment of another issue cannot
  // enter the list remembered under issue_id.
  if (*subject_id != issue_id) {
    return std::unexpected(
        SourceError::malformed("GitHub comment addition answered about another issue"));
  }
  const json* node = comment_answer_member(*answer, "/addComment/commentEdge/node");
  if (node == nullptr) return std::unexpected(malformed_answer(COMMENT_ADDITION_WITHOUT_COMMENT));
  auto added = answered_comment(*node);
  if (!added) return std::unexpected(std::move(added.error()));
  // The memory takes its copy before added->comment is moved into the result; after the move its
  // id and text could not be relied on.
  keep_comment_memory(source, issue_id, added->comment.id, *added);
  note_comment_landed(source, issue_id);
  return std::move(added->comment);
}

api::SourceResult<std::optional<api::Comment>> edit_task_comment(GitHubProjectsSource& source,
                                                                 std::string_view task_id,
                                                                 std::string_view comment_id,
                                                                 const api::CommentBody& body) {
  auto found = find_comment_on_task(source, task_id, comment_id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::nullopt;
  // The text sent can differ from the body given, because the stored body is taken into account;
  // the comment returned is therefore read from the answer, not built from the argument.
  const api::CommentBody sent = api::checked_comment_body((*found)->stored_body, body);
  const json variables{{"input", {{"id", comment_id}, {"body", sent.str()}}}};
  auto answer = send_checked_request(source, EDIT_COMMENT, variables);
  if (!answer) return std::unexpected(std::move(answer.error()));
  const json* node = comment_answer_member(*answer, "/updateIssueComment/issueComment");
  if (node == nullptr) {
    return std::unexpected(SourceError::malformed("GitHub comment update returned no comment"));
  }
  auto edited = answered_comment(*node);
  if (!edited) return std::unexpected(std::move(edited.error()));
  // Must come before the memory is touched: keep_comment_memory looks entries up by id and would
  // append an unknown one as if it were new.
  if (edited->comment.id != comment_id) {
    return std::unexpected(
        SourceError::malformed("GitHub comment update returned the wrong comment"));
  }
  keep_comment_memory(source, (*found)->issue_id, edited->comment.id, *edited);
  note_comment_landed(source, (*found)->issue_id);
  return std::move(edited->comment);
}

api::SourceResult<std::optional<api::NativeId>> delete_task_comment(GitHubProjectsSource& source,
                                                                    std::string_view task_id,
                                                                    std::string_view comment_id) {
  auto found = find_comment_on_task(source, task_id, comment_id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::nullopt;
  // The double braces matter: a list holding one pair becomes an object with the member id, while
  // single braces would make an array of two strings.
  const json variables{{"input", {{"id", comment_id}}}};
  auto answer = send_checked_request(source, DELETE_COMMENT, variables);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (comment_answer_member(*answer, "/deleteIssueComment") == nullptr) {
    return std::unexpected(SourceError::malformed("GitHub comment deletion returned no payload"));
  }
  // The empty optional drops the entry. The commented-this-run record is left alone, since a
  // deletion adds no comment for a commented-since query to find.
  keep_comment_memory(source, (*found)->issue_id, std::string(comment_id), std::nullopt);
  return api::NativeId(comment_id);
}

}  // namespace veltrax::github
