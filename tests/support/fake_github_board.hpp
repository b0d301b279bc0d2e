// A GitHub held in state for the tests of the GitHub Projects source: owners
// and their boards with fields and options, issues (repository, number,
// state, labels, parent, sub-issues, blocked-by both ways, comments, times),
// draft items, and memberships on several boards. `serve_board` installs
// handlers on a `FakeGitHub` that answer the read documents from this state,
// paging where the documents page; anything queued on the fake (a scripted
// fault) still answers first, and every request is logged as the fake logs.
//
// The state may be changed between commands; the handlers read it under its
// lock. Cursors are the fake's own: "{kind}:{offset}".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

struct FakeBoard {
  std::mutex mutex;
  std::vector<FakeBoardProject> projects;
  std::vector<FakeBoardIssue> issues;
  std::vector<FakeBoardDraft> drafts;
};

// The board "acme/7" titled "Roadmap" with a Status field (Todo, In Progress,
// Done) and a Priority field (Urgent, High, Medium, Low).
FakeBoardProject roadmap_project();

// Answers the read documents from `board` on `fake`.
void serve_board(FakeGitHub& fake, std::shared_ptr<FakeBoard> board);

}  // namespace veltrax::test
