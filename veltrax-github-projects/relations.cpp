/*
 * Edits the blocked-by and sub-issue relations between issues on GitHub. sync_blocked_by first
 * settles which blockers the issue has now, then sends one mutation for each difference from the
 * wanted list, while edit_sub_issue sends a single mutation. Both hand the answer to check_pair,
 * which accepts a change only when GitHub names the two issues back in their proper roles.
 * Failures travel up as unexpected values and end the operation at once.
 */
#include "veltrax-github-projects/relations.hpp"

#include <algorithm>
#include <optional>

#include "veltrax-github-projects/board_item.hpp"
#include "veltrax-github-projects/dependencies.hpp"
#include "veltrax-github-projects/field_writes.hpp"
#include "veltrax-github-projects/fields.hpp"
#include "veltrax-github-projects/operations.hpp"
#include "veltrax-github-projects/source.hpp"

namespace veltrax::github {

namespace {

using api::SourceError;
using nlohmann::json;

// GitHub's GraphQL API allows at most 100 nodes in a page, so an issue with 150 blockers takes two
// requests.
constexpr std::uint32_t kBlockerPageSize = 100;

// Every blocker of the issue, page by page, under the walk guard.
api::SourceResult<std::vector<std::string>> read_blocker_ids(GitHubProjectsSource& source,
                                                             std::string_view issue_id) {
  std::vector<std::string> ids;
  std::optional<std::string> cursor;
  CursorWalk walk(operation_phrase(READ_DEPENDENCIES));
  for (;;) {
    // The walk is asked before each request, the first one included, so a refusal costs no further
    // call.
    if (auto admitted = walk.admit(cursor); !admitted) {
      return std::unexpected(std::move(admitted.error()));
    }
    // A null cursor asks for the first page.
    const json variables{{"id", issue_id},
                         {"first", kBlockerPageSize},
                         {"after", cursor ? json(*cursor) : json(nullptr)}};
    auto answer = send_checked_request(source, READ_DEPENDENCIES, variables);
    if (!answer) return std::unexpected(std::move(answer.error()));
    const json* connection = json_at(*answer, "/node/blockedBy");
    if (connection == nullptr) {
      return std::unexpected(
          SourceError::malformed("GitHub dependency response has no blockedBy connection"));
    }
    const json* nodes = json_at(*connection, "/nodes");
    if (nodes == nullptr || !nodes->is_array()) {
      return std::unexpected(malformed_answer(DEPENDENCY_NODES_NOT_ARRAY));
    }
    auto page_ids = related_node_ids(*nodes);
    if (!page_ids) return std::unexpected(std::move(page_ids.error()));
    ids.insert(ids.end(), page_ids->begin(), page_ids->end());
    auto next = read_page_info(*connection);
    if (!next) return std::unexpected(std::move(next.error()));
    // No next cursor means this was the last page, and the ids gathered so far are the full list.
    if (!*next) return ids;
    // Compares the old cursor with the new one, so it has to run before the assignment below. A
    // cursor that stood still would fetch the same page again and again.
    if (auto advanced = check_cursor_advanced(cursor, **next); !advanced) {
      return std::unexpected(std::move(advanced.error()));
    }
    cursor = std::move(*next);
  }
}

// The texts one kind of relation answer is refused with.
struct PairTexts {
  // The JSON name of the other issue in the answer; the remaining members are message texts.
  std::string_view second_member;
  std::string_view no_first;
  std::string_view no_second;
  std::string_view wrong;
};

constexpr PairTexts kBlockedByTexts{"blockingIssue", "GitHub dependency update returned no issue",
                                    "GitHub dependency update returned no blocking issue",
                                    "GitHub dependency update returned the wrong issues"};
constexpr PairTexts kSubIssueTexts{"subIssue", "GitHub sub-issue update returned no issue",
                                   "GitHub sub-issue update returned no sub-issue",
                                   "GitHub sub-issue update returned the wrong issues"};

// Under the answer's root, `issue` and the second member must be there (a
// null one counts as there, without an id) and name the two issues sent.
api::SourceResult<void> check_pair(const json& answer, std::string_view root_name,
                                   const PairTexts& texts, std::string_view first_id,
                                   std::string_view second_id) {
  std::string pointer(1, '/');
  pointer += root_name;
  const json* root = json_at(answer, pointer);
  const bool object = root != nullptr && root->is_object();
  // Presence is tested before the lookups below because operator[] on a const JSON object must not
  // be given a missing key.
  if (!object || !root->contains("issue")) {
    return std::unexpected(SourceError::malformed(std::string(texts.no_first)));
  }
  if (!root->contains(texts.second_member)) {
    return std::unexpected(SourceError::malformed(std::string(texts.no_second)));
  }
  auto first = required_string_field((*root)["issue"], "id");
  if (!first) return std::unexpected(std::move(first.error()));
  auto second = required_string_field((*root)[std::string(texts.second_member)], "id");
  if (!second) return std::unexpected(std::move(second.error()));
  // Each id is compared in its own role: for issue A blocked by B, an answer naming B as the issue
  // and A as the blocker is refused.
  if (*first != first_id || *second != second_id) {
    return std::unexpected(SourceError::malformed(std::string(texts.wrong)));
  }
  return {};
}

// The answer's root member is named after the mutation, so the name given to check_pair has to
// switch with add just as the document does.
api::SourceResult<void> send_blocked_by(GitHubProjectsSource& source, bool add,
                                        std::string_view issue_id, std::string_view blocking_id) {
  const json variables{{"input", {{"issueId", issue_id}, {"blockingIssueId", blocking_id}}}};
  auto answer = send_checked_request(source, add ? ADD_BLOCKED_BY : REMOVE_BLOCKED_BY, variables);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return check_pair(*answer, add ? "addBlockedBy" : "removeBlockedBy", kBlockedByTexts, issue_id,
                    blocking_id);
}

}  // namespace

api::SourceResult<bool> sync_blocked_by(GitHubProjectsSource& source,
                                        const CurrentBlockers& current, std::string_view issue_id,
                                        const std::vector<std::string>& wanted,
                                        LandedWrites* landed) {
  // Every failure of the sync leaves through here, so that one after some landed changes is worded
  // by landed when the caller gave it.
  const auto failed = [&](SourceError failure) {
    return std::unexpected(landed != nullptr ? landed->said(std::move(failure))
                                             : std::move(failure));
  };
  const auto took = [&] {
    if (landed != nullptr) landed->took("the dependency changes");
  };
  // Stays empty for a new issue: nothing is read or removed, and each distinct wanted id is added.
  std::vector<std::string> held;
  if (current.variant == CurrentBlockers::Variant::unknown) {
    auto read = read_blocker_ids(source, issue_id);
    if (!read) return failed(std::move(read.error()));
    held = std::move(*read);
  } else if (current.variant == CurrentBlockers::Variant::held) {
    // The vector becomes a JSON array, the same shape as the nodes of a page, so both paths share
    // related_node_ids.
    auto ids = related_node_ids(json(current.nodes));
    if (!ids) return failed(std::move(ids.error()));
    held = std::move(*ids);
  }
  bool sent = false;
  // With A and B held and B, C, C wanted, this loop removes A and keeps B; the next loop skips B,
  // adds the first C and passes over the second.
  for (const std::string& id : held) {
    if (std::ranges::find(wanted, id) != wanted.end()) continue;
    if (auto removed = send_blocked_by(source, false, issue_id, id); !removed) {
      return failed(std::move(removed.error()));
    }
    // Noted only once the answer has been checked, so a refused mutation does not count as landed.
    took();
    sent = true;
  }
  for (auto it = wanted.begin(); it != wanted.end(); ++it) {
    const std::string& id = *it;
    // A blocker named twice is recorded once.
    if (std::ranges::find(held, id) != held.end() || std::find(wanted.begin(), it, id) != it) {
      continue;
    }
    if (auto added = send_blocked_by(source, true, issue_id, id); !added) {
      return failed(std::move(added.error()));
    }
    took();
    sent = true;
  }
  // False means that the held and wanted lists already named the same issues, whatever their order
  // or repeats.
  return sent;
}

// The parent is sent as the issue and the child as the sub-issue, and check_pair expects them back
// in that order. No check is made beforehand whether the link already exists.
api::SourceResult<void> edit_sub_issue(GitHubProjectsSource& source, SubIssueEdit edit,
                                       std::string_view parent_id, std::string_view child_id) {
  const bool add = edit == SubIssueEdit::add;
  const json variables{{"input", {{"issueId", parent_id}, {"subIssueId", child_id}}}};
  auto answer = send_checked_request(source, add ? ADD_SUB_ISSUE : REMOVE_SUB_ISSUE, variables);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return check_pair(*answer, add ? "addSubIssue" : "removeSubIssue", kSubIssueTexts, parent_id,
                    child_id);
}

}  // namespace veltrax::github
