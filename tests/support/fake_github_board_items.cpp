/*
 * Answers the GraphQL writes and repository reads that concern a fake board's items, working
 * directly on the shared FakeBoard state. A write handler looks up the ids its input names, and
 * either returns a refusal before changing anything or applies the change and builds its answer
 * from the result. Lookups give pointers into the board's issue list, so a handler must be done
 * with them before it adds or erases issues. The two relation handlers each serve an add and a
 * remove, share one pair lookup and move both issues' times once the write is accepted.
 */
#include "tests/support/fake_github_board_items.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace veltrax::test {

namespace {

using nlohmann::json;

// A refusal has the shape of a failed GraphQL mutation: the message among the errors and, in the
// data, the mutation's own field set to null.
FakeAnswer fake_items_refused(std::string_view root, const std::string& message) {
  return graphql_errors_answer({message}, json{{std::string(root), nullptr}});
}

std::string fake_items_unresolved(std::string_view id) {
  return "Could not resolve to a node with the global id of '" + std::string(id) + "'";
}

// An absent member and one that is not a string both read as empty text, so a malformed id ends in
// the ordinary unresolved refusal instead of an exception.
std::string fake_items_text(const json& input, std::string_view name) {
  const auto found = input.find(std::string(name));
  return found != input.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The pointer reaches into board.issues and lasts only until that list is changed; null means no
// issue has the id.
FakeBoardIssue* fake_items_issue(FakeBoard& board, std::string_view id) {
  for (FakeBoardIssue& issue : board.issues) {
    if (issue.issue.id == id) return &issue;
  }
  return nullptr;
}

bool fake_items_same_login(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    // The casts matter because std::tolower is undefined for negative values, which a plain char
    // may hold for bytes above 127.
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// The owner is matched without regard to case and the number exactly, so "Acme" and 7 find the
// board of "acme" numbered 7. Repository names, by contrast, are map keys and must match in case.
const FakeBoardProject* fake_items_board(const FakeBoard& board, std::string_view owner,
                                         std::uint64_t number) {
  for (const FakeBoardProject& project : board.projects) {
    if (fake_items_same_login(project.owner, owner) && project.number == number) return &project;
  }
  return nullptr;
}

// `repository{id nameWithOwner}` of owner/name, or null when not visible.
json fake_items_repository(const FakeBoard& board, const std::string& owner,
                           const std::string& name) {
  const auto found = board.repositories.find(owner + "/" + name);
  // Returning nullptr yields a JSON null, so an unknown repository is an answer with a null field
  // and not an error.
  if (found == board.repositories.end()) return nullptr;
  return {{"id", found->second}, {"nameWithOwner", found->first}};
}

FakeAnswer fake_items_read_repository(FakeBoard& board, const json& variables) {
  return board_data_answer(
      {{"repository",
        fake_items_repository(board, variables.value("owner", ""), variables.value("name", ""))}});
}

// Answers two lookups in one response, and each can be null without affecting the other: a missing
// board still leaves the repository readable, and the reverse.
FakeAnswer fake_items_prefetch(FakeBoard& board, const json& variables) {
  const json number = variables.value("number", json());
  // A number that is missing, negative or not an integer falls back to 0 here, so the lookup goes
  // on without a type error.
  const FakeBoardProject* project =
      fake_items_board(board, variables.value("owner", ""),
                       number.is_number_unsigned() ? number.get<std::uint64_t>() : 0);
  json board_fields = nullptr;
  if (project != nullptr) {
    board_fields = {{"id", project->id}, {"fields", board_fields_connection(project->fields)}};
  }
  return board_data_answer(
      {{"boardFields", {{"projectV2", board_fields}}},
       {"repository", fake_items_repository(board, variables.value("repositoryOwner", ""),
                                            variables.value("repositoryName", ""))}});
}

FakeAnswer fake_items_create_issue(FakeBoard& board, const json& variables) {
  const json input = variables.value("input", json::object());
  const std::string repository_id = fake_items_text(input, "repositoryId");
  // The map runs from name to id while the mutation sends the id, so the entry is searched by
  // value.
  const auto repository = std::ranges::find_if(
      board.repositories, [&](const auto& entry) { return entry.second == repository_id; });
  if (repository == board.repositories.end()) {
    return fake_items_refused("createIssue", fake_items_unresolved(repository_id));
  }
  // Numbers run per repository: the new issue gets the highest number held there plus one. With
  // issues 3 and 7 in the repository it becomes 8, and in an empty one it becomes 1.
  std::uint64_t number = 0;
  for (const FakeBoardIssue& issue : board.issues) {
    if (issue.issue.repository == repository->first) number = std::max(number, issue.issue.number);
  }
  FakeBoardIssue created;
  // The id comes from a counter on the board and not from the issue number, so issues created in
  // different repositories with the same number still have different ids.
  created.issue.id = "I_new" + std::to_string(++board.created_issues);
  created.issue.number = number + 1;
  created.issue.title = fake_items_text(input, "title");
  // Keeps an absent or null body apart from an empty one: the first leaves no value, while "" is
  // stored as an empty string.
  created.issue.body = input.contains("body") && input["body"].is_string()
                           ? std::optional(input["body"].get<std::string>())
                           : std::optional<std::string>();
  created.issue.repository = repository->first;
  const std::string url =
      "https://github.com/" + repository->first + "/issues/" + std::to_string(created.issue.number);
  // The answer is built before the push_back below moves the new issue's strings away.
  const json answer{{"id", created.issue.id}, {"number", created.issue.number}, {"url", url}};
  board.issues.push_back(std::move(created));
  return board_data_answer({{"createIssue", {{"issue", answer}}}});
}

// Adding an issue that is already on the board succeeds and returns the item it has, so repeating
// the call creates no second membership. The project is checked before the content, so when both
// are unknown the refusal names the project.
FakeAnswer fake_items_add_to_board(FakeBoard& board, const json& variables) {
  const json input = variables.value("input", json::object());
  const std::string project_id = fake_items_text(input, "projectId");
  const std::string content_id = fake_items_text(input, "contentId");
  const bool project_known = std::ranges::any_of(
      board.projects, [&](const FakeBoardProject& p) { return p.id == project_id; });
  if (!project_known) {
    return fake_items_refused("addProjectV2ItemById", fake_items_unresolved(project_id));
  }
  FakeBoardIssue* issue = fake_items_issue(board, content_id);
  if (issue == nullptr) {
    return fake_items_refused("addProjectV2ItemById", fake_items_unresolved(content_id));
  }
  for (const FakeMembership& membership : issue->memberships) {
    if (membership.project_id == project_id) {
      return board_data_answer(
          {{"addProjectV2ItemById", {{"item", {{"id", membership.item_id}}}}}});
    }
  }
  FakeMembership membership;
  // The item id derives from the content id alone: I_new1 becomes PVTI_I_new1 on whichever board
  // it joins. Two boards can thus hold the same item id, and a membership is identified by item
  // and project together.
  membership.item_id = "PVTI_" + content_id;
  membership.project_id = project_id;
  issue->memberships.push_back(membership);
  return board_data_answer({{"addProjectV2ItemById", {{"item", {{"id", membership.item_id}}}}}});
}

FakeAnswer fake_items_delete_issue(FakeBoard& board, const json& variables) {
  const std::string id = fake_items_text(variables.value("input", json::object()), "issueId");
  FakeBoardIssue* issue = fake_items_issue(board, id);
  if (issue == nullptr) return fake_items_refused("deleteIssue", fake_items_unresolved(id));
  // The repository is read before the erase below, which leaves the issue pointer dangling.
  const auto repository = board.repositories.find(issue->issue.repository);
  const json repository_id =
      repository == board.repositories.end() ? json("R_unknown") : json(repository->second);
  std::erase_if(board.issues, [&](const FakeBoardIssue& held) { return held.issue.id == id; });
  // Removes what the remaining issues still say about the deleted one, so that no blocked-by entry
  // or parent names an issue that is gone.
  for (FakeBoardIssue& other : board.issues) {
    std::erase(other.blocked_by, id);
    if (other.issue.parent == id) other.issue.parent.reset();
  }
  return board_data_answer({{"deleteIssue", {{"repository", {{"id", repository_id}}}}}});
}

// GitHub takes the item off that board only: an issue stays with its other
// boards, and a draft, which lives only there, goes with it.
FakeAnswer fake_items_remove_from_board(FakeBoard& board, const json& variables) {
  const json input = variables.value("input", json::object());
  const std::string project_id = fake_items_text(input, "projectId");
  const std::string item_id = fake_items_text(input, "itemId");
  const auto removed = [&] {
    return board_data_answer({{"deleteProjectV2Item", {{"deletedItemId", item_id}}}});
  };
  // Issues are searched before drafts. The loop returns right after its erase, so at most one
  // membership is removed per call.
  for (FakeBoardIssue& issue : board.issues) {
    const auto held = std::ranges::find_if(issue.memberships, [&](const FakeMembership& m) {
      return m.item_id == item_id && m.project_id == project_id;
    });
    if (held == issue.memberships.end()) continue;
    issue.memberships.erase(held);
    return removed();
  }
  // std::erase_if drops the whole draft, not just its membership; comparing the sizes tells
  // whether one matched.
  const auto before = board.drafts.size();
  std::erase_if(board.drafts, [&](const FakeBoardDraft& draft) {
    return std::ranges::any_of(draft.memberships, [&](const FakeMembership& m) {
      return m.item_id == item_id && m.project_id == project_id;
    });
  });
  if (board.drafts.size() != before) return removed();
  // The refusal names the item even when it is the project id that matched nothing, because the
  // two are only tested together.
  return fake_items_refused("deleteProjectV2Item", fake_items_unresolved(item_id));
}

// The two issues of a relation write, or the refusal naming the one missing.
struct FakeIssuePair {
  // Both pointers reach into board.issues, and either is null when its id was not found.
  FakeBoardIssue* first = nullptr;
  FakeBoardIssue* second = nullptr;
  // Empty exactly when both issues were found, which is what callers test before using the
  // pointers.
  std::string missing;
};

FakeIssuePair fake_items_pair(FakeBoard& board, const json& input, std::string_view second_name) {
  FakeIssuePair pair;
  const std::string first = fake_items_text(input, "issueId");
  const std::string second = fake_items_text(input, second_name);
  pair.first = fake_items_issue(board, first);
  pair.second = fake_items_issue(board, second);
  if (pair.first == nullptr) pair.missing = fake_items_unresolved(first);
  // The first missing issue wins: when both ids are unknown, only the one under issueId is named.
  if (pair.second == nullptr && pair.missing.empty()) pair.missing = fake_items_unresolved(second);
  return pair;
}

// Both issues of a relation write changed: their `updatedAt` moves.
void fake_items_touch(FakeBoard& board, const FakeIssuePair& pair) {
  // Dereferences both pointers, so it may only run after the caller has returned for a pair with
  // something missing.
  for (FakeBoardIssue* issue : {pair.first, pair.second}) {
    issue->issue.updated_at = board_write_time(board, issue->issue.updated_at);
  }
}

json fake_items_pair_answer(const FakeIssuePair& pair, std::string_view second_member) {
  return {{"issue", {{"id", pair.first->issue.id}}},
          {std::string(second_member), {{"id", pair.second->issue.id}}}};
}

// The parent is stored on the sub-issue, the pair's second member; the parent issue holds no list
// of its children.
FakeAnswer fake_items_sub_issue(FakeBoard& board, const json& variables, bool add) {
  const std::string root = add ? "addSubIssue" : "removeSubIssue";
  const FakeIssuePair pair =
      fake_items_pair(board, variables.value("input", json::object()), "subIssueId");
  if (!pair.missing.empty()) return fake_items_refused(root, pair.missing);
  std::optional<std::string>& parent = pair.second->issue.parent;
  if (add) {
    // Any existing parent refuses the add, even when it is the same issue, so moving a sub-issue
    // takes a remove first.
    if (parent) return fake_items_refused(root, "Sub issue may only have one parent");
    parent = pair.first->issue.id;
  } else {
    // A sub-issue without a parent compares unequal too, so this refuses both that case and a
    // different parent.
    if (parent != pair.first->issue.id) {
      return fake_items_refused(root, "Sub issue is not a sub-issue of the parent issue");
    }
    parent.reset();
  }
  // The sub-issue's timeline gains a parent event; both issues changed.
  ++pair.second->issue.relationship_events;
  fake_items_touch(board, pair);
  return board_data_answer({{root, fake_items_pair_answer(pair, "subIssue")}});
}

// The relation is kept on one side only: the issue under issueId lists the id of the one that
// blocks it. For issueId I_1 and blockingIssueId I_2, I_1's list gains I_2 and I_2's list is
// untouched.
FakeAnswer fake_items_blocked_by(FakeBoard& board, const json& variables, bool add) {
  const std::string root = add ? "addBlockedBy" : "removeBlockedBy";
  const FakeIssuePair pair =
      fake_items_pair(board, variables.value("input", json::object()), "blockingIssueId");
  if (!pair.missing.empty()) return fake_items_refused(root, pair.missing);
  std::vector<std::string>& blocked_by = pair.first->blocked_by;
  const std::string& blocking = pair.second->issue.id;
  // Decides both directions: an add needs the entry absent and a remove needs it present, so the
  // list never gains a duplicate here.
  const bool held = std::ranges::find(blocked_by, blocking) != blocked_by.end();
  if (add) {
    if (held) return fake_items_refused(root, "Issue is already blocked by this issue");
    blocked_by.push_back(blocking);
  } else {
    if (!held) return fake_items_refused(root, "Issue is not blocked by this issue");
    std::erase(blocked_by, blocking);
  }
  // A blocked-by event on one timeline, a blocking event on the other.
  ++pair.first->issue.relationship_events;
  ++pair.second->issue.relationship_events;
  fake_items_touch(board, pair);
  return board_data_answer({{root, fake_items_pair_answer(pair, "blockingIssue")}});
}

}  // namespace

void serve_board_item_writes(FakeGitHub& fake, const std::shared_ptr<FakeBoard>& board) {
  const auto install = [&](std::string_view key, FakeBoardStateHandler handler) {
    install_board_handler(fake, board, key, std::move(handler));
  };
  install("READ_REPOSITORY", fake_items_read_repository);
  install("READ_BOARD_FIELDS_AND_REPOSITORY", fake_items_prefetch);
  install("CREATE_ISSUE", fake_items_create_issue);
  install("ADD_BOARD_ITEM", fake_items_add_to_board);
  install("DELETE_ISSUE", fake_items_delete_issue);
  install("REMOVE_BOARD_ITEM", fake_items_remove_from_board);
  // The relation handlers take a third argument, so small lambdas fix the direction and give them
  // the two-parameter form the other handlers have.
  install("ADD_SUB_ISSUE", [](FakeBoard& board, const json& variables) {
    return fake_items_sub_issue(board, variables, true);
  });
  install("REMOVE_SUB_ISSUE", [](FakeBoard& board, const json& variables) {
    return fake_items_sub_issue(board, variables, false);
  });
  install("ADD_BLOCKED_BY", [](FakeBoard& board, const json& variables) {
    return fake_items_blocked_by(board, variables, true);
  });
  install("REMOVE_BLOCKED_BY", [](FakeBoard& board, const json& variables) {
    return fake_items_blocked_by(board, variables, false);
  });
}

}  // namespace veltrax::test
