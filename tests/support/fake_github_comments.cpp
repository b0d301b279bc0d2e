// The board's comment mutations: a comment added to an issue, edited in place
// or deleted, each checked as GitHub checks it before anything changes.
#include <algorithm>
#include <string>
#include <utility>

#include "tests/support/fake_github_board.hpp"

namespace veltrax::test {

namespace {

using nlohmann::json;

// A missing member and one of another type both read as empty, which the callers then refuse as an
// unknown id or a blank body.
std::string fake_comment_text(const json& input, const char* name) {
  const auto found = input.find(name);
  return found != input.end() && found->is_string() ? found->get<std::string>() : std::string();
}

FakeAnswer fake_comment_refused(const std::string& root, const std::string& message) {
  return graphql_errors_answer({message}, json{{root, nullptr}});
}

std::string fake_comment_unresolved(const std::string& id) {
  return "Could not resolve to a node with the global id of '" + id + "'";
}

// The issue holding the comment `id`, and the comment.
std::pair<FakeBoardIssue*, CommentShape*> fake_comment_find(FakeBoard& board,
                                                            const std::string& id) {
  // The returned pointers reach into the board's own issues and comments, so they hold only until
  // either list is changed.
  for (FakeBoardIssue& issue : board.issues) {
    for (CommentShape& comment : issue.comments) {
      if (comment.id == id) return {&issue, &comment};
    }
  }
  return {nullptr, nullptr};
}

// Checks the subject first and the body second, and stores nothing until both pass, so an unknown
// issue is reported even when the body is blank as well.
FakeAnswer fake_comment_add(FakeBoard& board, const json& variables) {
  const json input = variables.value("input", json::object());
  const std::string subject = fake_comment_text(input, "subjectId");
  const std::string body = fake_comment_text(input, "body");
  const auto issue =
      std::ranges::find(board.issues, subject, [](const FakeBoardIssue& i) { return i.issue.id; });
  if (issue == board.issues.end()) {
    // A draft has an id but cannot take comments, so it gets a message of its own and not the
    // unresolved one given for an id that nothing has.
    const bool draft = std::ranges::any_of(
        board.drafts, [&](const FakeBoardDraft& d) { return d.draft.id == subject; });
    return fake_comment_refused("addComment", draft ? "A draft issue cannot be commented on"
                                                    : fake_comment_unresolved(subject));
  }
  if (body.empty()) return fake_comment_refused("addComment", "Body can't be blank");
  CommentShape comment;
  // Both add operations create their comments here, so the id uses the sum of their request
  // counts: with 2 of one and 1 of the other it is IC_new_3. Counting only one of them could give
  // two comments the same id.
  comment.id = "IC_new_" + std::to_string(board.requests_seen["ADD_COMMENT"] +
                                          board.requests_seen["ADD_COMMENT_WHOLE"]);
  comment.author = "octocat";
  comment.body = body;
  // On the board's write clock, so that each new comment and edit comes
  // later than every write before it.
  comment.created_at = comment.updated_at = board_write_time(board, issue->issue.updated_at);
  issue->comments.push_back(comment);
  // The issue takes the comment's own time, so the two agree exactly.
  issue->issue.updated_at = comment.created_at;
  return board_data_answer(
      {{"addComment",
        {{"subject", {{"id", subject}}}, {"commentEdge", {{"node", comment_node(comment)}}}}}});
}

// Changes the comment where it stands: its id, author and creation time remain, while the body and
// the update time are replaced.
FakeAnswer fake_comment_edit(FakeBoard& board, const json& variables) {
  const json input = variables.value("input", json::object());
  const std::string id = fake_comment_text(input, "id");
  const std::string body = fake_comment_text(input, "body");
  auto [issue, comment] = fake_comment_find(board, id);
  if (comment == nullptr) {
    return fake_comment_refused("updateIssueComment", fake_comment_unresolved(id));
  }
  if (body.empty()) return fake_comment_refused("updateIssueComment", "Body can't be blank");
  comment->body = body;
  // The write time is worked out from the issue's last update, not the comment's, and then given
  // to the issue too, so both carry the same moment.
  comment->updated_at = board_write_time(board, issue->issue.updated_at);
  issue->issue.updated_at = comment->updated_at;
  return board_data_answer({{"updateIssueComment", {{"issueComment", comment_node(*comment)}}}});
}

// Only the comment list changes; the issue's update time is left as it was.
FakeAnswer fake_comment_delete(FakeBoard& board, const json& variables) {
  const std::string id = fake_comment_text(variables.value("input", json::object()), "id");
  auto [issue, comment] = fake_comment_find(board, id);
  if (comment == nullptr) {
    return fake_comment_refused("deleteIssueComment", fake_comment_unresolved(id));
  }
  // After this the comment pointer no longer refers to the deleted comment, so the comparison uses
  // the separate copy of the id and the answer carries nothing of the comment.
  std::erase_if(issue->comments, [&](const CommentShape& c) { return c.id == id; });
  return board_data_answer({{"deleteIssueComment", {{"clientMutationId", nullptr}}}});
}

// Runs the plain add first and reads the issue afterwards, so what is read reflects the write.
FakeAnswer fake_comment_add_whole(FakeBoard& board, const json& variables) {
  FakeAnswer answer = fake_comment_add(board, variables);
  const std::string subject =
      fake_comment_text(variables.value("input", json::object()), "subjectId");
  const json issue = board_whole_issue(board, subject, variables);
  // A null issue means there is nothing to attach, and the plain answer, such as the refusal of an
  // unknown subject, goes out unchanged.
  if (issue.is_null()) return answer;
  return board_answer_extended(std::move(answer), "/addComment/subject", issue);
}

FakeAnswer fake_comment_edit_whole(FakeBoard& board, const json& variables) {
  FakeAnswer answer = fake_comment_edit(board, variables);
  // The edit returns only an answer, so the comment is looked up again to learn which issue holds
  // it. An edit never changes the id, so the lookup fails only where the edit was refused for an
  // unknown comment.
  auto [issue, comment] =
      fake_comment_find(board, fake_comment_text(variables.value("input", json::object()), "id"));
  if (issue == nullptr) return answer;
  return board_answer_extended(std::move(answer), "/updateIssueComment/issueComment",
                               {{"issue", board_whole_issue(board, issue->issue.id, variables)}});
}

}  // namespace

// The two WHOLE operations wrap the plain handlers, so a change to an add or an edit reaches both
// forms.
void serve_board_comments(FakeGitHub& fake, const std::shared_ptr<FakeBoard>& board) {
  install_board_handler(fake, board, "ADD_COMMENT", fake_comment_add);
  install_board_handler(fake, board, "EDIT_COMMENT", fake_comment_edit);
  install_board_handler(fake, board, "DELETE_COMMENT", fake_comment_delete);
  install_board_handler(fake, board, "ADD_COMMENT_WHOLE", fake_comment_add_whole);
  install_board_handler(fake, board, "EDIT_COMMENT_WHOLE", fake_comment_edit_whole);
}

}  // namespace veltrax::test
