// A GitHub held in state for the tests of the GitHub Projects source: owners
// and their boards with fields and options, issues (repository, number,
// state, labels, parent, sub-issues, blocked-by both ways, comments, times),
// draft items, and memberships on several boards. `serve_board` installs
// handlers on a `FakeGitHub` that answer the read documents from this state,
// paging where the documents page, and the snapshot of the board's
// single-select fields with the replacement of a field's option list and
// the creation of a field;
// anything queued on the fake (a scripted fault) still answers first, and
// every request is logged as the fake logs.
//
// The state may be changed between commands; the handlers read it under its
// lock. Cursors are the fake's own: "{kind}:{offset}".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/fake_github.hpp"

namespace veltrax::test {

struct FakeBoardProject {
  std::string id = "PVT_1";
  std::uint64_t number = 7;
  std::string owner = "acme";
  std::string title = "Roadmap";
  std::vector<BoardFieldShape> fields;
  bool is_public = false;
  // The colour and description of a single-select option, by option id;
  // an option not listed is GRAY with no description.
  std::map<std::string, std::pair<std::string, std::string>> option_looks;
};

// An item of a board: its board item id, the board's node id, and its field
// values by field name (an option name or a text).
struct FakeMembership {
  std::string item_id;
  std::string project_id = "PVT_1";
  std::map<std::string, std::string> values;
  std::string updated_at = "2024-01-03T00:00:00Z";
};

// An issue; its parent, sub-issue total and comment count are taken from
// the state (its `parent`, the issues naming it as parent, its comments).
struct FakeBoardIssue {
  IssueShape issue;
  std::vector<std::string> blocked_by;  // ids of the issues blocking this one
  std::vector<CommentShape> comments;
  std::vector<FakeMembership> memberships;
};

struct FakeBoardDraft {
  DraftShape draft;
  std::vector<FakeMembership> memberships;
};

// A scripted failure of one request: an HTTP status, a GraphQL error (nothing
// applied), or a member taken out of the answer's `data` (a JSON pointer)
// after the request was applied, as a write GitHub took but answered oddly.
struct FakeBoardFault {
  // `lost_answer`: the request is applied, then answered with `status`, as
  // a proxy that lost GitHub's answer.
  enum class Kind { http_status, graphql_error, missing_member, lost_answer };
  Kind kind = Kind::graphql_error;
  int status = 502;
  std::string text;  // the error's message, or the pointer of the missing member
};
FakeBoardFault http_status_fault(int status);
FakeBoardFault graphql_error_fault(std::string message);
FakeBoardFault missing_member_fault(std::string pointer);
FakeBoardFault lost_answer_fault(int status);

struct FakeBoard {
  std::mutex mutex;
  std::vector<FakeBoardProject> projects;
  std::vector<FakeBoardIssue> issues;
  std::vector<FakeBoardDraft> drafts;
  // The repositories the token sees, owner/name to node id; issues are
  // created only in these.
  std::map<std::string, std::string> repositories{{"acme/web", "R_acme_web"}};
  std::uint64_t created_issues = 0;  // numbers the ids of created issues
  // The time the last write stamped (board_write_time); empty before the
  // first.
  std::string last_write;

  // The `nth` request (counted from 1) of the document `key` fails as
  // scripted; the others are answered from the state.
  void fail(std::string key, std::size_t nth, FakeBoardFault fault);

  struct ScriptedFault {
    std::string key;
    std::size_t nth = 0;
    FakeBoardFault fault;
  };
  std::vector<ScriptedFault> faults;
  std::map<std::string, std::size_t> requests_seen;  // by document key
};

// The board "acme/7" titled "Roadmap" with a Status field (Todo, In Progress,
// Done) and a Priority field (Urgent, High, Medium, Low).
FakeBoardProject roadmap_project();

// Answers the read documents from `board` on `fake`, and applies to it the
// content and board field writes (`updateIssue`, `updateProjectV2DraftIssue`
// and the field value writes and clears, one or several at once), each
// moving the `updatedAt` of what it changed; the
// variants of `updateIssue` and of the single field write and clear that
// answer with the whole issue answer with it, memberships and first
// comments included; and the item writes of
// fake_github_board_items.hpp.
void serve_board(FakeGitHub& fake, std::shared_ptr<FakeBoard> board);

// For the files that answer further documents from the board: installs
// `handler` for the row `key` as `serve_board` installs its own, called
// under the board's lock with the scripted faults applied.
using FakeBoardStateHandler = std::function<FakeAnswer(FakeBoard&, const nlohmann::json&)>;
void install_board_handler(FakeGitHub& fake, const std::shared_ptr<FakeBoard>& board,
                           std::string_view key, FakeBoardStateHandler handler);

// The time of a write, for the `updatedAt` of the issue, draft or board item
// it changes: a second after the board's last write and after `held` (the
// time the item holds already), the first from 2024-06-01T00:00:00Z on.
// GitHub moves `updatedAt` on every write, and a change token is made of it.
std::string board_write_time(FakeBoard& board, std::string_view held);

// {"data": data} stamped with the time it was served, as GitHub's are.
FakeAnswer board_data_answer(const nlohmann::json& data);

// `answer` with the object at `pointer` under `data` extended by `more`
// members; an answer without it (a refusal) is left as it is.
FakeAnswer board_answer_extended(FakeAnswer answer, const std::string& pointer,
                                 const nlohmann::json& more);

// The issue `id` as the whole-issue selection of a write reads it (its
// memberships and first comments, by the request's variables); null when
// the board holds no such issue.
nlohmann::json board_whole_issue(FakeBoard& board, std::string_view id,
                                 const nlohmann::json& variables);

// `addComment`, `updateIssueComment` and `deleteIssueComment` applied to the
// board's issues (fake_github_comments.cpp); `serve_board` installs them.
// Their whole-issue variants answer the same with the issue whole. A
// comment is added as "octocat", the token's account, and only to an
// issue; an empty body, a draft's or an unknown id, and a comment id that
// names none are refused as GitHub refuses them.
void serve_board_comments(FakeGitHub& fake, const std::shared_ptr<FakeBoard>& board);

}  // namespace veltrax::test
