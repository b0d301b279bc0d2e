// The items of a Linear workspace held in memory, answering the fake
// Linear's read documents from their state (the team lookup answers from
// the fake's own `FakeLinearWorkspace`): issues with descriptions, comments and labels,
// projects, documents and issue labels, one team. Lists page forward with
// `first`/`after`, comments backward with `last`/`before`, and every filter
// member the source sends is applied (team, project, labels, state,
// priority, comment activity, description, title, accessible teams, ids);
// a filter member it does not know fails the running test, so a filter the
// source sends can never go unchecked.
//
// A test builds the items (or generates them), attaches them to a
// `FakeLinear`, and may replace the n-th answer to a document with a fault.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/fake_linear.hpp"

namespace veltrax::test {

struct FakeLinearLabel {
  std::string id;
  std::string name;
  std::optional<std::string> color;
};

// The display name of the user the fake's key belongs to: the author of
// every comment written through the fake.
inline constexpr std::string_view kFakeLinearViewerName = "Fake Viewer";

struct FakeLinearComment {
  std::string id;
  std::string body;
  // The user's display name; none for a comment without a user.
  std::optional<std::string> author;
  std::string created_at;
  std::string updated_at;
  bool archived = false;
};

struct FakeLinearIssue {
  std::string id;
  std::string identifier;
  std::string title;
  std::optional<std::string> description;
  std::string team = "ENG";
  std::string state = "Todo";
  std::string state_type = "unstarted";
  int priority = 0;
  // Names of workspace labels.
  std::vector<std::string> labels;
  std::optional<std::string> project;
  bool archived = false;
  std::string created_at = "2026-01-01T00:00:00Z";
  std::string updated_at = "2026-01-01T00:00:00Z";
  // Oldest first.
  std::vector<FakeLinearComment> comments;
  // Members left out of the node, for answers that lack one.
  std::vector<std::string> dropped_members;
};

struct FakeLinearProject {
  std::string id;
  std::string name;
  std::optional<std::string> content;
  std::string status = "Planned";
  std::string status_type = "planned";
  std::vector<std::string> labels;
  std::vector<std::string> teams{"ENG"};
  bool archived = false;
};

struct FakeLinearDocument {
  std::string id;
  std::string title;
  std::optional<std::string> content;
  std::optional<std::string> project;
  bool archived = false;
};

// An issue relation, or a project relation (`project` set), as Linear
// holds it: `item` is its `issue` (or `project`), `related` its
// `relatedIssue` (or `relatedProject`), and it reads "item <type> related":
// {"blocks", "a", "b"} is a blocks b, so b depends on a.
struct FakeLinearRelation {
  std::string id;
  std::string type;
  std::string item;
  std::string related;
  bool project = false;
};

// What FakeLinearItems looks its issues and comments up by, so that every
// answer costs what it answers rather than what the workspace holds: the
// position of each issue by id and by identifier, the issue of each comment,
// the issues whose descriptions hold each double-quoted text (what a lookup
// by origin searches for), and the lowest number free for a new comment.
// Built on first use and kept up by the items' own writes; an issue list
// whose length changed otherwise is indexed again. Entries may outlive what
// they found (a description written over, a comment deleted): every answer
// checks what it finds.
struct FakeLinearIndex {
  bool built = false;
  std::size_t issue_count = 0;
  std::unordered_map<std::string, std::size_t> issue_at;
  std::unordered_map<std::string, std::string> comment_issue;
  std::unordered_map<std::string, std::set<std::string>> quoted;
  std::set<std::size_t> new_comments;
  std::size_t lowest_free_comment = 1;
  // The relations by id, and by the item they name on each side ("i>" and
  // "i<" for an issue's `relations` and `inverseRelations`, "p>" and "p<"
  // for a project's, then the id), as positions in list order.
  std::size_t relation_count = 0;
  std::unordered_map<std::string, std::size_t> relation_at;
  std::unordered_map<std::string, std::vector<std::size_t>> relations_of;
};

class FakeLinearItems {
 public:
  std::vector<FakeLinearLabel> labels;
  std::vector<FakeLinearIssue> issues;
  std::vector<FakeLinearProject> projects;
  std::vector<FakeLinearDocument> documents;
  std::vector<FakeLinearRelation> relations;
  // The time the last issue write stamped on `updatedAt`; empty before the
  // first. Each write takes a second after it and after the issue's own
  // time, the first from 2026-01-02T00:00:00Z on, as Linear moves an
  // issue's `updatedAt` on every change.
  std::string last_write;

  // `issue_count` issues of team ENG ("issue-1", "ENG-1", ...) spread over
  // five states, the five priorities, three labels and three projects (every
  // fourth issue in none); three projects, two documents per project.
  static FakeLinearItems generate(std::size_t issue_count);

  // The `data` of a read document, or a GraphQL error answer; a document it
  // does not answer, or a filter member it does not know, throws
  // std::invalid_argument.
  FakeAnswer answer(LinearDoc doc, const nlohmann::json& variables) const;

  // The documents `apply` answers: the relation reads, the label lookup by
  // name, and the issue and relation writes.
  static bool applies(LinearDoc doc);
  // Answers one of them, applying a write to the items; `states` are the
  // workflow states a `stateId` names. A write of an issue the items do not
  // hold answers Linear's not-found error.
  FakeAnswer apply(LinearDoc doc, const nlohmann::json& variables,
                   const std::vector<FakeLinearStatus>& states);

  // The project, document and comment writes and the project label lookup,
  // answered as `apply` does; `workspace` holds the project statuses and
  // teams a write names.
  static bool applies_item_write(LinearDoc doc);
  FakeAnswer apply_item_write(LinearDoc doc, const nlohmann::json& variables,
                              const FakeLinearWorkspace& workspace);

  // A comment as the comment mutations select it.
  static nlohmann::json comment_node(const FakeLinearComment& comment);

  // The live or archived issue of that id or identifier; none when the
  // items hold no such issue.
  const FakeLinearIssue* find_issue(const std::string& id) const;
  FakeLinearIssue* find_issue(const std::string& id);
  // The comment of that id, with the issue holding it.
  std::pair<FakeLinearIssue*, FakeLinearComment*> find_comment(const std::string& id);
  std::pair<const FakeLinearIssue*, const FakeLinearComment*> find_comment(
      const std::string& id) const;
  // After a write changed the issue at `position` (or added it at the end).
  void indexed_issue(std::size_t position);
  // After a comment was added to, or removed from, `issue`.
  void indexed_comment(const FakeLinearIssue& issue, const FakeLinearComment& comment, bool added);
  // The relations naming `id` on one side, in list order: those it is the
  // `issue` (or `project`) of, or with `inverse` those naming it as the
  // related one.
  std::vector<const FakeLinearRelation*> relations_naming(const std::string& id, bool project,
                                                          bool inverse) const;
  // Whether a relation has this id.
  bool holds_relation(const std::string& id) const;
  // After a write added the last relation.
  void indexed_relation();
  // The lowest n for which "comment-new-n" names no comment.
  std::size_t free_comment_number() const;
  // The issues whose description holds `quoted` (a double-quoted text with
  // no double quote inside), in list order; none when `quoted` is not such
  // a text.
  std::optional<std::vector<const FakeLinearIssue*>> issues_quoting(
      const std::string& quoted) const;

 private:
  const FakeLinearIndex& index() const;
  mutable FakeLinearIndex index_;
};

// Items serving a fake, with faults that replace the n-th answer
// (counted from 1) to a document.
class FakeLinearState {
 public:
  explicit FakeLinearState(FakeLinearItems items) : items_(std::move(items)) {}

  // Answers every read document of `fake` from the items.
  static std::shared_ptr<FakeLinearState> attach(FakeLinear& fake, FakeLinearItems items);

  void fault(LinearDoc doc, std::size_t nth, FakeAnswer answer);
  FakeAnswer answer(const LinearRequest& request);
  // The items as they stand now.
  FakeLinearItems items();

 private:
  std::mutex mutex_;
  FakeLinear* fake_ = nullptr;
  FakeLinearItems items_;
  std::map<LinearDoc, std::size_t> answered_;
  std::map<std::pair<LinearDoc, std::size_t>, FakeAnswer> faults_;
};

}  // namespace veltrax::test
