// The relation reads and the issue and relation writes of the fake Linear's
// in-memory items: each write changes the items as Linear would (moving the
// `updatedAt` of every issue it changed) and answers what its document
// selects.
#include <algorithm>
#include <chrono>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/rfc3339.hpp"
#include "tests/support/fake_linear_items.hpp"

namespace veltrax::test {

namespace {

using nlohmann::json;

// For requests the fake can give no meaning to, such as an unknown state or label id. An issue
// that is merely absent is answered with an error the client can read instead.
[[noreturn]] void writes_refuse(const std::string& why) {
  throw std::invalid_argument(why);
}

// The live issue of that id or identifier.
FakeLinearIssue* writes_find_issue(FakeLinearItems& items, const json& id) {
  // The pointer leads into `items.issues`, so adding or erasing an issue invalidates it. An
  // archived issue counts as absent here, and a write to one is answered as not found.
  FakeLinearIssue* issue = items.find_issue(id.get<std::string>());
  return issue != nullptr && !issue->archived ? issue : nullptr;
}

FakeAnswer writes_not_found() {
  return linear_error("Entity not found: Issue");
}

// `first`/`after` over `nodes`; cursors are "<tag>-<index of the next page>".
json writes_page(std::vector<json> nodes, const json& variables, std::string_view tag) {
  const std::size_t first = variables.at("first").get<std::size_t>();
  std::size_t start = 0;
  if (const json& after = variables.value("after", json(nullptr)); after.is_string()) {
    const std::string text = after.get<std::string>();
    // The tag keeps the two relation lists apart: an "inverse-2" cursor handed to the "relations"
    // list is refused instead of quietly paging the wrong one.
    if (!text.starts_with(std::string(tag) + "-")) writes_refuse("not a cursor here: " + text);
    // A cursor past the end, as when nodes were removed between two pages, is held to the list's
    // size and yields an empty page with a null `endCursor`.
    start = std::min<std::size_t>(std::stoul(text.substr(tag.size() + 1)), nodes.size());
  }
  // With five nodes and `first` 2, the pages cover 0-1, 2-3 and 4, with the cursors "relations-2",
  // "relations-4" and "relations-5"; only the last has `hasNextPage` false.
  const std::size_t end = std::min(nodes.size(), start + first);
  json page = json::array();
  for (std::size_t i = start; i < end; ++i) page.push_back(std::move(nodes[i]));
  return {{"nodes", std::move(page)},
          {"pageInfo",
           {{"hasNextPage", end < nodes.size()},
            {"endCursor", end > start ? json(fmt::format("{}-{}", tag, end)) : json(nullptr)}}}};
}

// The `relations` (those the item is the `issue` of) or `inverseRelations`
// (those naming it as the related one) of an item, as the relation
// documents select them; `inverseRelations` pages on `inverseAfter`.
json writes_relations(const FakeLinearItems& items, const std::string& id, bool project,
                      bool inverse, const json& variables) {
  std::vector<json> nodes;
  for (const FakeLinearRelation* held : items.relations_naming(id, project, inverse)) {
    const FakeLinearRelation& relation = *held;
    // Names the far end of the relation, the one that is not `id`. For "a blocks b", reading a's
    // `relations` gives `relatedIssue` b, and reading b's `inverseRelations` gives `issue` a.
    const std::string other_member =
        inverse ? (project ? "project" : "issue") : (project ? "relatedProject" : "relatedIssue");
    nodes.push_back({{"id", relation.id},
                     {"type", relation.type},
                     {other_member, {{"id", inverse ? relation.item : relation.related}}}});
  }
  // Renames the cursor to the `after` that `writes_page` reads. One request can so page both lists
  // from different places, though they share `first`.
  json paging{{"first", variables.at("first")},
              {"after", variables.value(inverse ? "inverseAfter" : "after", json(nullptr))}};
  return writes_page(std::move(nodes), paging, inverse ? "inverse" : "relations");
}

// Moves the issue's `updatedAt` to the items' next write time.
void writes_touch(FakeLinearItems& items, FakeLinearIssue& issue) {
  using std::chrono::seconds;
  platform::Timestamp at = *platform::parse_rfc3339("2026-01-02T00:00:00Z");
  for (const std::string_view earlier :
       {std::string_view(items.last_write), std::string_view(issue.updated_at)}) {
    // Taking the later of the two, each plus a second, puts the new time after both. With
    // `last_write` at 00:00:04 on 2026-01-02 and the issue still at 2026-01-01, the issue gets
    // 00:00:05. A time that does not parse, like the empty `last_write` before the first write, is
    // passed over.
    if (auto time = platform::parse_rfc3339(earlier)) at = std::max(at, *time + seconds(1));
  }
  items.last_write = issue.updated_at = platform::format_rfc3339(at);
}

// Both issues a relation names changed, when the items hold them.
void writes_touch_related(FakeLinearItems& items, const FakeLinearRelation& relation) {
  // Projects carry no `updatedAt` in the items, so a project relation has nothing to move.
  if (relation.project) return;
  for (const std::string& id : {relation.item, relation.related}) {
    if (FakeLinearIssue* issue = writes_find_issue(items, json(id))) {
      // Each issue takes its own second: after a last write at 00:00:04, `item` gets 00:00:05 and
      // `related` 00:00:06.
      writes_touch(items, *issue);
    }
  }
}

json writes_issue_node(const FakeLinearItems& items, const std::string& id) {
  // Goes through the read path, so that an update answers the same node a later read by id would
  // give.
  const FakeAnswer read = items.answer(LinearDoc::issue_by_id_query, {{"id", id}});
  return json::parse(read.body).at("data").at("issue");
}

// Changes only the members present in `input`: an absent description stays as it is, while a null
// one is cleared. Moving `updatedAt` and refreshing the index are left to the caller.
void writes_apply_input(FakeLinearItems& items, FakeLinearIssue& issue, const json& input,
                        const std::vector<FakeLinearStatus>& states) {
  if (input.contains("title")) issue.title = input["title"].get<std::string>();
  if (input.contains("description")) {
    const json& description = input["description"];
    issue.description =
        description.is_null() ? std::nullopt : std::optional(description.get<std::string>());
  }
  if (input.contains("stateId")) {
    const std::string id = input["stateId"].get<std::string>();
    const auto state = std::ranges::find(states, id, &FakeLinearStatus::id);
    if (state == states.end()) writes_refuse("no workflow state " + id);
    // Name and type are set together, since the issue holds both and they must describe the same
    // state.
    issue.state = state->name;
    issue.state_type = state->type;
  }
  if (input.contains("priority")) issue.priority = input["priority"].get<int>();
  if (input.contains("labelIds")) {
    // The ids given replace the whole set, so an empty list removes every label. The issue holds
    // label names, hence the lookup from id to name.
    issue.labels.clear();
    for (const json& label : input["labelIds"]) {
      const auto found =
          std::ranges::find(items.labels, label.get<std::string>(), &FakeLinearLabel::id);
      if (found == items.labels.end()) writes_refuse("no label " + label.dump());
      issue.labels.push_back(found->name);
    }
  }
  if (input.contains("projectId")) {
    const json& project = input["projectId"];
    issue.project = project.is_null() ? std::nullopt : std::optional(project.get<std::string>());
  }
}

}  // namespace

// Has to list the same documents as the switch in `apply`; one listed only here would reach the
// default there and throw.
bool FakeLinearItems::applies(LinearDoc doc) {
  switch (doc) {
    case LinearDoc::issue_label_by_name_query:
    case LinearDoc::issue_relations_query:
    case LinearDoc::project_relations_query:
    case LinearDoc::issue_relation_create_mutation:
    case LinearDoc::project_relation_create_mutation:
    case LinearDoc::issue_relation_delete_mutation:
    case LinearDoc::project_relation_delete_mutation:
    case LinearDoc::issue_create_mutation:
    case LinearDoc::issue_update_mutation:
    case LinearDoc::issue_update_full_mutation:
    case LinearDoc::issue_priority_update_mutation:
    case LinearDoc::issue_update_relations_mutation:
    case LinearDoc::issue_delete_mutation:
      return true;
    default:
      return false;
  }
}

FakeAnswer FakeLinearItems::apply(LinearDoc doc, const nlohmann::json& variables,
                                  const std::vector<FakeLinearStatus>& states) {
  switch (doc) {
    case LinearDoc::issue_label_by_name_query: {
      const std::string name = variables.at("name").get<std::string>();
      json nodes = json::array();
      for (const FakeLinearLabel& label : labels) {
        // Case is ignored, so "bug" finds "Bug", and labels that differ only in case are all
        // returned. The casts matter because `std::tolower` is undefined for negative values,
        // which the bytes of non-ASCII names can be.
        const bool same = std::ranges::equal(label.name, name, [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        });
        if (same) nodes.push_back({{"id", label.id}});
      }
      return linear_data({{"issueLabels", {{"nodes", std::move(nodes)}}}});
    }
    case LinearDoc::issue_relations_query: {
      FakeLinearIssue* issue = writes_find_issue(*this, variables.at("id"));
      // A read of an absent issue answers a null `issue`, not the error a write gets. Below,
      // `issue->id` is used because the request may have named the issue by its identifier.
      if (issue == nullptr) return linear_data({{"issue", nullptr}});
      return linear_data(
          {{"issue",
            {{"description", issue->description ? json(*issue->description) : json(nullptr)},
             {"relations", writes_relations(*this, issue->id, false, false, variables)},
             {"inverseRelations", writes_relations(*this, issue->id, false, true, variables)}}}});
    }
    case LinearDoc::project_relations_query: {
      const std::string id = variables.at("id").get<std::string>();
      const auto project = std::ranges::find(projects, id, &FakeLinearProject::id);
      if (project == projects.end()) return linear_data({{"project", nullptr}});
      return linear_data(
          {{"project",
            {{"content", project->content ? json(*project->content) : json(nullptr)},
             {"relations", writes_relations(*this, id, true, false, variables)},
             {"inverseRelations", writes_relations(*this, id, true, true, variables)}}}});
    }
    case LinearDoc::issue_relation_create_mutation:
    case LinearDoc::project_relation_create_mutation: {
      const bool project = doc == LinearDoc::project_relation_create_mutation;
      const json& input = variables.at("input");
      // The count alone can hit an id in use after a delete: with rel-1 removed from three, two
      // remain and rel-3 is tried first, found taken, and rel-4 is used.
      std::size_t n = relations.size() + 1;
      while (holds_relation(fmt::format("rel-{}", n))) ++n;
      FakeLinearRelation relation{
          fmt::format("rel-{}", n), input.at("type").get<std::string>(),
          input.at(project ? "projectId" : "issueId").get<std::string>(),
          input.at(project ? "relatedProjectId" : "relatedIssueId").get<std::string>(), project};
      // Copied because the relation is moved into the list before the answer is built.
      const std::string id = relation.id;
      writes_touch_related(*this, relation);
      relations.push_back(std::move(relation));
      // Must follow the `push_back`, as it indexes the last relation in the list.
      indexed_relation();
      return linear_mutation(project ? "projectRelationCreate" : "issueRelationCreate",
                             {{project ? "projectRelation" : "issueRelation", {{"id", id}}}});
    }
    case LinearDoc::issue_relation_delete_mutation:
    case LinearDoc::project_relation_delete_mutation: {
      const std::string id = variables.at("id").get<std::string>();
      const auto gone = std::ranges::find(relations, id, &FakeLinearRelation::id);
      if (gone == relations.end()) return linear_error("Entity not found: Relation");
      // Comes before the erase, which would leave `gone` pointing at no relation.
      writes_touch_related(*this, *gone);
      relations.erase(gone);
      return linear_mutation(doc == LinearDoc::issue_relation_delete_mutation
                                 ? "issueRelationDelete"
                                 : "projectRelationDelete",
                             json::object());
    }
    case LinearDoc::issue_create_mutation: {
      const json& input = variables.at("input");
      FakeLinearIssue issue;
      // With three issues held, "issue-new-4" is tried first; the loop moves on while a live issue
      // has the id.
      std::size_t n = issues.size() + 1;
      while (writes_find_issue(*this, json(fmt::format("issue-new-{}", n))) != nullptr) ++n;
      issue.id = fmt::format("issue-new-{}", n);
      issue.identifier = fmt::format("ENG-{}", 1000 + issues.size() + 1);
      // Applied to the local issue before it joins the list, so input that is refused adds
      // nothing.
      writes_apply_input(*this, issue, input, states);
      issues.push_back(issue);
      indexed_issue(issues.size() - 1);
      return linear_mutation("issueCreate", {{"issue", {{"id", issue.id}}}});
    }
    case LinearDoc::issue_update_mutation:
    case LinearDoc::issue_update_full_mutation:
    case LinearDoc::issue_priority_update_mutation:
    case LinearDoc::issue_update_relations_mutation: {
      FakeLinearIssue* issue = writes_find_issue(*this, variables.at("id"));
      if (issue == nullptr) return writes_not_found();
      writes_apply_input(*this, *issue, variables.at("input"), states);
      // Follows the input, so a refused state or label does not move the time. The index comes
      // after both, once the description it searches by is final.
      writes_touch(*this, *issue);
      // `issue` points into the vector, so the subtraction gives its position; nothing since the
      // lookup has added or removed an issue.
      indexed_issue(static_cast<std::size_t>(issue - issues.data()));
      // The full update answers this node as it is; the three other documents replace it below
      // with the fewer members they select.
      json node = writes_issue_node(*this, issue->id);
      if (doc == LinearDoc::issue_update_mutation) node = {{"id", issue->id}};
      if (doc == LinearDoc::issue_priority_update_mutation) {
        node = {{"id", issue->id}, {"priority", issue->priority}};
      }
      if (doc == LinearDoc::issue_update_relations_mutation) {
        // Carries no cursor, so both lists start from their first page.
        const json first{{"first", variables.at("first")}};
        node = {{"id", issue->id},
                {"relations", writes_relations(*this, issue->id, false, false, first)},
                {"inverseRelations", writes_relations(*this, issue->id, false, true, first)}};
      }
      return linear_mutation("issueUpdate", {{"issue", std::move(node)}});
    }
    case LinearDoc::issue_delete_mutation: {
      FakeLinearIssue* issue = writes_find_issue(*this, variables.at("id"));
      if (issue == nullptr) return writes_not_found();
      // Copied first, since erasing shifts the issues under the pointer. It also turns an
      // identifier in the request into the id that relations are matched by.
      const std::string id = issue->id;
      std::erase_if(issues, [&](const FakeLinearIssue& held) { return held.id == id; });
      std::erase_if(relations, [&](const FakeLinearRelation& r) {
        // Relations on either side of the issue go with it. The `project` test spares a project
        // relation that happens to hold the same id.
        return !r.project && (r.item == id || r.related == id);
      });
      return linear_mutation("issueDelete", json::object());
    }
    default:
      writes_refuse(fmt::format("the workspace does not apply {}", linear_doc_name(doc)));
  }
}

}  // namespace veltrax::test
