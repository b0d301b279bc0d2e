// The project, document and comment writes of the fake Linear's in-memory
// items, and the project label lookup: each write changes the items as
// Linear would and answers what its document selects. Comments are written
// as the key's own user, as Linear records them.
#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "tests/support/fake_linear_items.hpp"

namespace veltrax::test {

namespace {

using nlohmann::json;

// A fixed time rather than the clock, so the same writes give the same answers on every run.
constexpr std::string_view kItemWritesStamp = "2026-03-01T00:00:00Z";

// Ends a write whose input names something the workspace lacks or breaks a rule of the document.
// It throws, whereas a missing target of an update or delete is answered with a GraphQL error
// through item_writes_not_found.
[[noreturn]] void item_writes_refuse(const std::string& why) {
  throw std::invalid_argument(why);
}

// Null becomes an empty optional, which is how an input clears a field. Any other value must be a
// string, or the JSON library throws.
std::optional<std::string> item_writes_text(const json& value) {
  return value.is_null() ? std::nullopt : std::optional(value.get<std::string>());
}

// A fresh id "<prefix>-N" none of `taken` holds.
template <class Item>
std::string item_writes_fresh_id(const std::vector<Item>& taken, std::string_view prefix) {
  // Counting starts one past the size, whatever ids the items have, so with three projects already
  // held the first try is "project-new-4". The loop is needed after deletions: if only
  // "project-new-2" is left, the size gives 2, which is taken, and the result is "project-new-3".
  // The id of a deleted item can come back.
  std::size_t n = taken.size() + 1;
  auto used = [&](const std::string& id) {
    return std::ranges::any_of(taken, [&](const Item& item) { return item.id == id; });
  };
  while (used(fmt::format("{}-{}", prefix, n))) ++n;
  return fmt::format("{}-{}", prefix, n);
}

// Finds a live item by exact id; an archived one counts as missing, so callers get null for both.
// The pointer points into the vector and must not be used after an insertion or erasure there.
template <class Item>
Item* item_writes_find(std::vector<Item>& items, const json& id) {
  const std::string text = id.get<std::string>();
  const auto found = std::ranges::find_if(
      items, [&](const Item& item) { return !item.archived && item.id == text; });
  return found == items.end() ? nullptr : &*found;
}

// Turns label ids into the names a project stores, keeping the input's order. An unknown id throws
// before the caller assigns the result, so the project's labels then stay as they were.
std::vector<std::string> item_writes_label_names(const FakeLinearItems& items, const json& ids) {
  std::vector<std::string> names;
  for (const json& id : ids) {
    const auto found = std::ranges::find(items.labels, id.get<std::string>(), &FakeLinearLabel::id);
    if (found == items.labels.end()) item_writes_refuse("no label " + id.dump());
    names.push_back(found->name);
  }
  return names;
}

// Only keys present in the input change the project; an absent key leaves its field alone, while a
// null `content` clears it. Create and both updates share this.
void item_writes_apply_project(FakeLinearItems& items, FakeLinearProject& project,
                               const json& input, const FakeLinearWorkspace& workspace) {
  if (input.contains("name")) project.name = input["name"].get<std::string>();
  if (input.contains("content")) project.content = item_writes_text(input["content"]);
  // The status is looked up by id but stored as a copy of its name and type, so later edits to the
  // workspace's status don't reach the project.
  if (input.contains("statusId")) {
    const std::string id = input["statusId"].get<std::string>();
    const auto status = std::ranges::find(workspace.project_statuses, id, &FakeLinearStatus::id);
    if (status == workspace.project_statuses.end()) item_writes_refuse("no project status " + id);
    project.status = status->name;
    project.status_type = status->type;
  }
  if (input.contains("labelIds"))
    project.labels = item_writes_label_names(items, input["labelIds"]);
  // The list replaces the project's teams instead of adding to them, and an empty list leaves
  // none. Inputs carry team ids while projects hold keys: with the default workspace, "team-1" is
  // stored as "ENG".
  if (input.contains("teamIds")) {
    project.teams.clear();
    for (const json& id : input["teamIds"]) {
      const auto team = std::ranges::find(workspace.teams, id.get<std::string>(),
                                          &std::pair<std::string, std::string>::second);
      if (team == workspace.teams.end()) item_writes_refuse("no team " + id.dump());
      project.teams.push_back(team->first);
    }
  }
}

// As with projects, absent keys change nothing. A null `projectId` detaches the document from its
// project.
void item_writes_apply_document(FakeLinearDocument& document, const json& input) {
  if (input.contains("title")) document.title = input["title"].get<std::string>();
  if (input.contains("content")) document.content = item_writes_text(input["content"]);
  if (input.contains("projectId")) document.project = item_writes_text(input["projectId"]);
}

// The live comment of that id, with the issue holding it.
std::pair<FakeLinearIssue*, FakeLinearComment*> item_writes_find_comment(FakeLinearItems& items,
                                                                         const json& id) {
  // An archived comment is reported like an unknown one, with both pointers null, so callers need
  // to test only the comment.
  const auto found = items.find_comment(id.get<std::string>());
  if (found.second == nullptr || found.second->archived) return {nullptr, nullptr};
  return found;
}

// An ordinary answer with HTTP status 200 and an `errors` body, not an exception.
FakeAnswer item_writes_not_found(std::string_view what) {
  return linear_error(fmt::format("Entity not found: {}", what));
}

}  // namespace

// Must list the same documents as the cases of apply_item_write; one listed here without a case
// there ends in that switch's throw.
bool FakeLinearItems::applies_item_write(LinearDoc doc) {
  switch (doc) {
    case LinearDoc::project_label_by_name_query:
    case LinearDoc::project_create_mutation:
    case LinearDoc::project_update_mutation:
    case LinearDoc::project_update_relations_mutation:
    case LinearDoc::project_delete_mutation:
    case LinearDoc::document_create_mutation:
    case LinearDoc::document_update_mutation:
    case LinearDoc::document_delete_mutation:
    case LinearDoc::comment_create_mutation:
    case LinearDoc::comment_update_mutation:
    case LinearDoc::comment_delete_mutation:
      return true;
    default:
      return false;
  }
}

// Changes the items in place and builds the answer from the result. Required variables are read
// with `at`, so a missing one throws instead of passing as empty.
FakeAnswer FakeLinearItems::apply_item_write(LinearDoc doc, const nlohmann::json& variables,
                                             const FakeLinearWorkspace& workspace) {
  switch (doc) {
    case LinearDoc::project_label_by_name_query: {
      // The workspace's labels serve projects too.
      const FakeAnswer found = apply(LinearDoc::issue_label_by_name_query, variables, {});
      return linear_data({{"projectLabels", json::parse(found.body).at("data").at("issueLabels")}});
    }
    case LinearDoc::project_create_mutation: {
      FakeLinearProject project;
      project.id = item_writes_fresh_id(projects, "project-new");
      // Drops whatever teams and content a new FakeLinearProject starts with, so the project has
      // only those the input gives.
      project.teams.clear();
      project.content.reset();
      // Applied to a local project before it is stored, so a refused input adds nothing.
      item_writes_apply_project(*this, project, variables.at("input"), workspace);
      projects.push_back(project);
      return linear_mutation("projectCreate", {{"project", {{"id", project.id}}}});
    }
    case LinearDoc::project_update_mutation:
    case LinearDoc::project_update_relations_mutation: {
      FakeLinearProject* project = item_writes_find(projects, variables.at("id"));
      if (project == nullptr) return item_writes_not_found("Project");
      item_writes_apply_project(*this, *project, variables.at("input"), workspace);
      json node{{"id", project->id}};
      // This document also selects the project's relations. They come from the relations query,
      // run after the update with the caller's `first`, so both documents page them the same way.
      if (doc == LinearDoc::project_update_relations_mutation) {
        const FakeAnswer read = apply(LinearDoc::project_relations_query,
                                      {{"id", project->id}, {"first", variables.at("first")}}, {});
        node["relations"] = json::parse(read.body).at("data").at("project").at("relations");
      }
      return linear_mutation("projectUpdate", {{"project", std::move(node)}});
    }
    case LinearDoc::project_delete_mutation: {
      FakeLinearProject* project = item_writes_find(projects, variables.at("id"));
      if (project == nullptr) return item_writes_not_found("Project");
      // Copied because the erasure below destroys or overwrites the project the pointer refers to,
      // and the id is still needed afterwards.
      const std::string id = project->id;
      std::erase_if(projects, [&](const FakeLinearProject& held) { return held.id == id; });
      // Relations go when the project is at either end. The `project` flag keeps issue relations
      // out of the match, even if an id were equal.
      std::erase_if(relations, [&](const FakeLinearRelation& r) {
        return r.project && (r.item == id || r.related == id);
      });
      // Issues outlive their project and are merely detached from it.
      for (FakeLinearIssue& issue : issues) {
        if (issue.project == id) issue.project.reset();
      }
      return linear_mutation("projectDelete", json::object());
    }
    case LinearDoc::document_create_mutation: {
      const json& input = variables.at("input");
      // Exactly one of the two keys must be present: with both, or with neither, the two tests are
      // equal and the input is refused. Presence alone counts, so a null value passes as given.
      // `teamId` matters only here and isn't stored.
      if (input.contains("projectId") == input.contains("teamId")) {
        item_writes_refuse("a document is created with a project or a team: " + input.dump());
      }
      FakeLinearDocument document;
      document.id = item_writes_fresh_id(documents, "doc-new");
      item_writes_apply_document(document, input);
      documents.push_back(document);
      return linear_mutation("documentCreate", {{"document", {{"id", document.id}}}});
    }
    case LinearDoc::document_update_mutation: {
      FakeLinearDocument* document = item_writes_find(documents, variables.at("id"));
      if (document == nullptr) return item_writes_not_found("Document");
      item_writes_apply_document(*document, variables.at("input"));
      return linear_mutation("documentUpdate", {{"document", {{"id", document->id}}}});
    }
    case LinearDoc::document_delete_mutation: {
      FakeLinearDocument* document = item_writes_find(documents, variables.at("id"));
      if (document == nullptr) return item_writes_not_found("Document");
      // Copied for the same reason as in the project delete: the predicate runs while the vector
      // is being rearranged.
      const std::string id = document->id;
      std::erase_if(documents, [&](const FakeLinearDocument& held) { return held.id == id; });
      return linear_mutation("documentDelete", json::object());
    }
    case LinearDoc::comment_create_mutation: {
      const json& input = variables.at("input");
      const std::string issue_id = input.at("issueId").get<std::string>();
      FakeLinearIssue* issue = find_issue(issue_id);
      // The id must match exactly, so an issue that find_issue matched by anything else is
      // answered as not found.
      if (issue == nullptr || issue->archived || issue->id != issue_id) {
        return item_writes_not_found("Issue");
      }
      FakeLinearComment comment{fmt::format("comment-new-{}", free_comment_number()),
                                input.at("body").get<std::string>(),
                                std::string(kFakeLinearViewerName),
                                std::string(kItemWritesStamp),
                                std::string(kItemWritesStamp),
                                false};
      issue->comments.push_back(comment);
      // The comment index is kept by hand, so each comment added to an issue must be entered here,
      // and each one removed taken out with `false`.
      indexed_comment(*issue, comment, true);
      return linear_mutation("commentCreate", {{"comment", comment_node(comment)}});
    }
    case LinearDoc::comment_update_mutation: {
      auto [issue, comment] = item_writes_find_comment(*this, variables.at("id"));
      if (comment == nullptr) return item_writes_not_found("Comment");
      comment->body = variables.at("input").at("body").get<std::string>();
      comment->updated_at = std::string(kItemWritesStamp);
      return linear_mutation("commentUpdate", {{"comment", comment_node(*comment)}});
    }
    case LinearDoc::comment_delete_mutation: {
      auto [issue, comment] = item_writes_find_comment(*this, variables.at("id"));
      if (comment == nullptr) return item_writes_not_found("Comment");
      // A whole copy, since the erasure destroys the comment while the index update after it still
      // needs its contents.
      const FakeLinearComment gone = *comment;
      std::erase_if(issue->comments,
                    [&](const FakeLinearComment& held) { return held.id == gone.id; });
      indexed_comment(*issue, gone, false);
      return linear_mutation("commentDelete", json::object());
    }
    default:
      // The helper never returns, so no answer is needed after the switch.
      item_writes_refuse(fmt::format("the workspace does not apply {}", linear_doc_name(doc)));
  }
}

}  // namespace veltrax::test
