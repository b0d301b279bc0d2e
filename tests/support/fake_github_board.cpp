/*
 * Answers GitHub project-board GraphQL operations from an in-memory FakeBoard, so that tests can
 * read and change a board without the network. serve_board ties operation keys to handlers, and
 * install_board_handler wraps each of them: it locks the state, counts the request, looks for a
 * scripted fault and runs the handler. Reads join issues, drafts, memberships and projects through
 * FakeBoardView and cut the lists into pages on "{kind}:{offset}" cursors. Writes check their
 * input first, then change the shared state and take their update stamps from board_write_time.
 * The views, pointers and closures used along the way refer straight into the board, so they are
 * good just while the lock is held.
 */
#include "tests/support/fake_github_board.hpp"

#include "tests/support/fake_github_board_items.hpp"

#include <chrono>
#include <ctime>

#include <algorithm>
#include <expected>
#include <functional>
#include <span>
#include <string_view>

#include "platform/rfc3339.hpp"

namespace veltrax::test {

namespace {

using nlohmann::json;

// What a handler sees of the state, under the board's lock.
struct FakeBoardView {
  // A non-const reference, so that the const lookups below can still hand out pointers through
  // which the write handlers change the state.
  FakeBoard& board;

  FakeBoardIssue* issue(std::string_view id) const {
    for (FakeBoardIssue& issue : board.issues) {
      if (issue.issue.id == id) return &issue;
    }
    return nullptr;
  }
  FakeBoardDraft* draft(std::string_view id) const {
    for (FakeBoardDraft& draft : board.drafts) {
      if (draft.draft.id == id) return &draft;
    }
    return nullptr;
  }
  const FakeBoardProject* project_by_id(std::string_view id) const {
    for (const FakeBoardProject& project : board.projects) {
      if (project.id == id) return &project;
    }
    return nullptr;
  }
  // Finds a board as a URL names it. The owner is compared without regard to case, as GitHub
  // logins are, so "Acme" finds "acme"; the number must be equal. Callers pass number 0 when the
  // variable is absent.
  const FakeBoardProject* project(std::string_view owner, std::uint64_t number) const {
    for (const FakeBoardProject& project : board.projects) {
      const bool same_owner = std::ranges::equal(project.owner, owner, [](char a, char b) {
        // The cast to unsigned char is needed because tolower is undefined for negative char
        // values.
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
      });
      if (same_owner && project.number == number) return &project;
    }
    return nullptr;
  }

  // Joins the membership's values, which are held by field name, with the project's field
  // definitions, which supply the ids and options. A value whose name matches no field of the
  // project is left out, and an unknown project gives an empty list. The order is that of the
  // stored values, not that of the project's fields.
  std::vector<json> field_values(const FakeMembership& membership) const {
    std::vector<json> values;
    const FakeBoardProject* project = project_by_id(membership.project_id);
    if (project == nullptr) return values;
    for (const auto& [name, value] : membership.values) {
      for (const BoardFieldShape& field : project->fields) {
        if (field.name != name) continue;
        // A field with an option list is a single-select one and needs the option looked up for
        // its name; the others are answered as text.
        values.push_back(field.options ? select_value(field, value) : text_value(field, value));
      }
    }
    return values;
  }

  ProjectRef project_ref(const FakeMembership& membership) const {
    const FakeBoardProject* project = project_by_id(membership.project_id);
    // A membership may point at a project the board does not hold. It still gets a reference with
    // its id, number 0 and no owner, so that the item node can be built.
    if (project == nullptr) return ProjectRef{membership.project_id, 0, ""};
    return ProjectRef{project->id, project->number, project->owner};
  }

  json membership(const FakeMembership& membership) const {
    return membership_node(membership.item_id, project_ref(membership), field_values(membership),
                           membership.updated_at);
  }

  // Children are found by scanning for issues whose parent is this id. No child list is stored, so
  // a change of a parent shows in the next read of both sides.
  std::vector<const FakeBoardIssue*> children(std::string_view id) const {
    std::vector<const FakeBoardIssue*> found;
    for (const FakeBoardIssue& issue : board.issues) {
      if (issue.issue.parent == id) found.push_back(&issue);
    }
    return found;
  }

  // Works on a copy of the shape and fills in both counts from the current state, so whatever
  // counts the stored shape holds do not reach the answer.
  json content(const FakeBoardIssue& issue) const {
    IssueShape shape = issue.issue;
    shape.sub_issues = children(shape.id).size();
    shape.comments = issue.comments.size();
    return issue_node(shape);
  }

  // The short form used for dependency lists. It gives a child count but does not follow the
  // issue's own dependencies, so two issues that block each other do not cause endless nesting.
  json related(const FakeBoardIssue& issue) const {
    return related_node(issue.issue.id, issue.issue.title, issue.issue.body, issue.issue.parent,
                        children(issue.issue.id).size());
  }

  std::vector<json> blocked_by(const FakeBoardIssue& issue) const {
    std::vector<json> nodes;
    for (const std::string& id : issue.blocked_by) {
      // An id that names no issue on the board is passed over without an error, so the list can be
      // shorter than the stored one.
      if (const FakeBoardIssue* other = this->issue(id)) nodes.push_back(related(*other));
    }
    return nodes;
  }
  // The reverse of blocked_by, worked out by searching the other issues' lists. As just one
  // direction is stored, the two cannot disagree.
  std::vector<json> blocking(const FakeBoardIssue& issue) const {
    std::vector<json> nodes;
    for (const FakeBoardIssue& other : board.issues) {
      if (std::ranges::find(other.blocked_by, issue.issue.id) != other.blocked_by.end()) {
        nodes.push_back(related(other));
      }
    }
    return nodes;
  }
};

// Reads a numeric variable such as a page size. An absent value, a null, a string or a
// floating-point number gives the fallback instead of an error.
std::uint64_t fake_board_count(const json& variables, std::string_view name,
                               std::uint64_t fallback) {
  const auto found = variables.find(std::string(name));
  if (found == variables.end() || !found->is_number_integer()) return fallback;
  return found->get<std::uint64_t>();
}

// One page of `nodes` from the cursor "{kind}:{offset}" (none: the start).
json fake_board_page(std::vector<json> nodes, std::uint64_t first, const json& after,
                     std::string_view kind) {
  std::uint64_t start = 0;
  const std::string prefix = std::string(kind) + ":";
  // A cursor of another kind, or one that is not a string, is ignored and the page starts at the
  // beginning. The prefix thus keeps a comment cursor "c:4" from moving a membership list, whose
  // cursors start with "m:".
  if (after.is_string() && after.get<std::string>().starts_with(prefix)) {
    start = std::stoull(after.get<std::string>().substr(prefix.size()));
  }
  // An offset past the end is pulled back to the size, which gives an empty last page and keeps
  // the iterators below within the vector.
  start = std::min<std::uint64_t>(start, nodes.size());
  const std::uint64_t end = std::min<std::uint64_t>(nodes.size(), start + first);
  std::vector<json> slice(nodes.begin() + static_cast<std::ptrdiff_t>(start),
                          nodes.begin() + static_cast<std::ptrdiff_t>(end));
  // With 5 nodes, first 2 and after "m:2", start is 2 and end is 4, so the page holds nodes 2 and
  // 3 and the next cursor is "m:4". The page after that ends at 5 and carries no cursor.
  const bool more = end < nodes.size();
  return connection(std::move(slice), more,
                    more ? std::optional(prefix + std::to_string(end)) : std::nullopt);
}

// As `fake_board_page` over `count` nodes, building only those of the page:
// `build(i)` makes the i-th. A board of a thousand issues costs a page's
// worth of nodes, not a thousand, for each page asked for.
json fake_board_page_built(std::size_t count, std::uint64_t first, const json& after,
                           std::string_view kind, const std::function<json(std::size_t)>& build) {
  std::uint64_t start = 0;
  const std::string prefix = std::string(kind) + ":";
  if (after.is_string() && after.get<std::string>().starts_with(prefix)) {
    start = std::stoull(after.get<std::string>().substr(prefix.size()));
  }
  start = std::min<std::uint64_t>(start, count);
  const std::uint64_t end = std::min<std::uint64_t>(count, start + first);
  std::vector<json> slice;
  // With 250 items, first 100 and after "i:100", build runs for 100 to 199 and the next cursor is
  // "i:200".
  for (std::uint64_t i = start; i < end; ++i) slice.push_back(build(i));
  const bool more = end < count;
  return connection(std::move(slice), more,
                    more ? std::optional(prefix + std::to_string(end)) : std::nullopt);
}

// Builds the nodes of the whole list before cutting the page, which is cheap enough for the few
// boards an issue sits on. Its cursors are of the kind "m".
json fake_board_memberships(const FakeBoardView& view, const std::vector<FakeMembership>& list,
                            std::uint64_t first, const json& after) {
  std::vector<json> nodes;
  for (const FakeMembership& membership : list) nodes.push_back(view.membership(membership));
  return fake_board_page(std::move(nodes), first, after, "m");
}

// The issue node shared by the reads and the whole-issue writes. The null cursor means that it
// holds the first board_items memberships; later ones are reached through
// fake_board_read_memberships.
json fake_board_issue(const FakeBoardView& view, const FakeBoardIssue& issue,
                      std::uint64_t board_items) {
  json node = view.content(issue);
  node["projectItems"] = fake_board_memberships(view, issue.memberships, board_items, nullptr);
  return node;
}

json fake_board_comments(const FakeBoardIssue& issue, std::uint64_t first, const json& after) {
  std::vector<json> nodes;
  for (const CommentShape& comment : issue.comments) nodes.push_back(comment_node(comment));
  return fake_board_page(std::move(nodes), first, after, "c");
}

// GitHub's answer to a node id that names nothing.
FakeAnswer fake_board_unresolved(std::string_view id) {
  // The answer holds both an error and a null node, so a client can be tested on either sign of a
  // missing id.
  return graphql_errors_answer(
      {"Could not resolve to a node with the global id of '" + std::string(id) + "'"},
      json{{"node", nullptr}});
}

// Formats the current time the way an HTTP Date header is written, in GMT. It follows the
// machine's clock, whereas the update stamps in the state come from board_write_time, so the two
// are not comparable.
std::string fake_board_date() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[64];
  // The day and month names follow the C locale in force, which is the English "C" locale unless
  // the process sets another.
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

// A data answer stamped with the time it was served, as GitHub's are.
FakeAnswer fake_board_data(const json& data) {
  return graphql_data_answer(data, {{"Date", fake_board_date()}});
}

// What an issue read answers when its id belongs to a draft: the node exists, but the fragment on
// issues does not apply, so nothing beyond the type name is filled in.
json fake_board_draft_type() {
  return json{{"__typename", "DraftIssue"}};
}

using FakeBoardHandler = std::function<FakeAnswer(const FakeBoardView&, const json&)>;

// The node of one id of a batch, or none when the id names nothing.
std::optional<json> fake_board_batch_node(const FakeBoardView& view, const std::string& id,
                                          const json& variables, bool comments, bool blocked_by) {
  // Drafts are tried first, so an id of a draft counts as resolved and does not end up among the
  // batch's errors.
  if (view.draft(id) != nullptr) return fake_board_draft_type();
  const FakeBoardIssue* issue = view.issue(id);
  if (issue == nullptr) return std::nullopt;
  json node = fake_board_issue(view, *issue, fake_board_count(variables, "boardItems", 3));
  if (comments) {
    // Nested lists in a batch start at the beginning, since one cursor variable could not serve
    // several issues; the sizes still come from the variables.
    node["comments"] =
        fake_board_comments(*issue, fake_board_count(variables, "first", 100), nullptr);
  }
  if (blocked_by) {
    node["blockedBy"] = fake_board_page(
        view.blocked_by(*issue), fake_board_count(variables, "nestedFirst", 50), nullptr, "b");
  }
  return node;
}

// Looks up the variables id0, id1 and so on, and answers each under i0, i1 and so on. With three
// slots where id0 is known, id1 names nothing and id2 is absent, the data holds a node under i0,
// null under i1 and no i2, and the answer carries an error about id1.
FakeAnswer fake_board_batch(const FakeBoardView& view, const json& variables, std::size_t slots,
                            bool comments, bool blocked_by) {
  json data = json::object();
  std::vector<std::string> unresolved;
  for (std::size_t i = 0; i < slots; ++i) {
    // value() returns a new json object; binding it to a const reference keeps that temporary
    // alive to the end of the loop body.
    const json& id = variables.value("id" + std::to_string(i), json());
    // A slot the caller left unset gets no member in the data, unlike an unknown id, which gets a
    // null.
    if (!id.is_string()) continue;
    auto node = fake_board_batch_node(view, id.get<std::string>(), variables, comments, blocked_by);
    if (!node) {
      unresolved.push_back(id.get<std::string>());
      data["i" + std::to_string(i)] = nullptr;
      continue;
    }
    data["i" + std::to_string(i)] = std::move(*node);
  }
  if (!unresolved.empty()) {
    // The nodes that did resolve are sent along with the error, as a partial GraphQL answer. Just
    // the first unknown id is named, even if there are several.
    return graphql_errors_answer(
        {"Could not resolve to a node with the global id of '" + unresolved.front() + "'"}, data);
  }
  return fake_board_data(data);
}

// Reads one issue with its memberships, the field definitions of the boards it is on, and its
// blockers. A draft's id gives the bare draft type; an id that names nothing gives an error.
FakeAnswer fake_board_read_issue(const FakeBoardView& view, const json& variables) {
  const std::string id = variables.value("id", "");
  if (view.draft(id) != nullptr) return fake_board_data({{"node", fake_board_draft_type()}});
  const FakeBoardIssue* issue = view.issue(id);
  if (issue == nullptr) return fake_board_unresolved(id);
  const std::uint64_t board_items = fake_board_count(variables, "boardItems", 3);
  json node = fake_board_issue(view, *issue, board_items);
  // Starts as an array, so that an issue on no board answers with an empty list and not with null.
  json boards = json::array();
  // Walks the same first board_items memberships that projectItems shows, so the field definitions
  // cover the items in the answer. A membership in an unknown project adds no entry, so the two
  // lists must be matched by project id, not by position.
  for (std::size_t i = 0; i < issue->memberships.size() && i < board_items; ++i) {
    const FakeBoardProject* project = view.project_by_id(issue->memberships[i].project_id);
    if (project == nullptr) continue;
    boards.push_back({{"project",
                       {{"id", project->id},
                        {"number", project->number},
                        {"fields", board_fields_connection(project->fields)}}}});
  }
  node["boards"] = {{"nodes", boards}};
  node["blockedBy"] = fake_board_page(view.blocked_by(*issue),
                                      fake_board_count(variables, "first", 100), nullptr, "b");
  return fake_board_data({{"node", node}});
}

// The mirror of the issue read: an issue's id gives the bare type "Issue", and a draft's id gives
// the draft with its items.
FakeAnswer fake_board_read_draft(const FakeBoardView& view, const json& variables) {
  const std::string id = variables.value("id", "");
  if (view.issue(id) != nullptr) return fake_board_data({{"node", {{"__typename", "Issue"}}}});
  const FakeBoardDraft* draft = view.draft(id);
  if (draft == nullptr) return fake_board_unresolved(id);
  std::vector<json> items;
  for (const FakeMembership& membership : draft->memberships) {
    json node = view.membership(membership);
    // Items under a draft are answered without an update time, though the shared membership node
    // includes one.
    node.erase("updatedAt");
    items.push_back(std::move(node));
  }
  json node = draft_node(draft->draft);
  node["projectV2Items"] =
      fake_board_page(std::move(items), fake_board_count(variables, "boardItems", 3), nullptr, "m");
  return fake_board_data({{"node", node}});
}

// Reads a board with its fields and one page of its items. It first gathers one closure for each
// item on the board, then lets fake_board_page_built call those the page needs. An unknown board
// is a null projectV2 without an error.
FakeAnswer fake_board_read_board(const FakeBoardView& view, const json& variables) {
  const FakeBoardProject* project =
      view.project(variables.value("owner", ""), fake_board_count(variables, "number", 0));
  if (project == nullptr) return fake_board_data({{"owner", {{"projectV2", nullptr}}}});
  // The board's items in state order, issues first; only the page's are built.
  std::vector<std::function<json()>> items;
  for (const FakeBoardIssue& issue : view.board.issues) {
    for (const FakeMembership& membership : issue.memberships) {
      if (membership.project_id != project->id) continue;
      // Capturing the loop's references by reference binds to the issue and membership in the
      // board itself, so the closures stay valid after the loop. They run below, still under the
      // lock and before anything changes the state.
      items.emplace_back([&view, &issue, &membership] {
        return board_item_node(membership.item_id, view.content(issue),
                               view.field_values(membership), membership.updated_at);
      });
    }
  }
  // Drafts follow the issues in one numbering, so a page can begin among the issues and end among
  // the drafts.
  for (const FakeBoardDraft& draft : view.board.drafts) {
    for (const FakeMembership& membership : draft.memberships) {
      if (membership.project_id != project->id) continue;
      items.emplace_back([&view, &draft, &membership] {
        return board_item_node(membership.item_id, draft_node(draft.draft),
                               view.field_values(membership), membership.updated_at);
      });
    }
  }
  return fake_board_data(
      {{"owner",
        {{"projectV2",
          {{"id", project->id},
           {"title", project->title},
           {"fields", board_fields_connection(project->fields)},
           {"items", fake_board_page_built(items.size(), fake_board_count(variables, "first", 100),
                                           variables.value("after", json()), "i",
                                           [&items](std::size_t i) { return items[i](); })}}}}}});
}

// The field definitions alone, under the root "boardFields" where the full read uses "owner". An
// unknown board is again a null projectV2.
FakeAnswer fake_board_read_board_fields(const FakeBoardView& view, const json& variables) {
  const FakeBoardProject* project =
      view.project(variables.value("owner", ""), fake_board_count(variables, "number", 0));
  if (project == nullptr) return fake_board_data({{"boardFields", {{"projectV2", nullptr}}}});
  return fake_board_data(
      {{"boardFields",
        {{"projectV2",
          {{"id", project->id}, {"fields", board_fields_connection(project->fields)}}}}}});
}

// The after variable moves through the comments; the memberships start at the beginning on every
// page.
FakeAnswer fake_board_read_with_comments(const FakeBoardView& view, const json& variables) {
  const std::string id = variables.value("id", "");
  if (view.draft(id) != nullptr) return fake_board_data({{"node", fake_board_draft_type()}});
  const FakeBoardIssue* issue = view.issue(id);
  if (issue == nullptr) return fake_board_unresolved(id);
  json node = fake_board_issue(view, *issue, fake_board_count(variables, "boardItems", 3));
  node["comments"] = fake_board_comments(*issue, fake_board_count(variables, "first", 100),
                                         variables.value("after", json()));
  return fake_board_data({{"node", node}});
}

// A later page of comments, without the rest of the issue. Unlike the reads above it has no case
// for drafts, so a draft's id is answered as unresolved.
FakeAnswer fake_board_read_comments(const FakeBoardView& view, const json& variables) {
  const std::string id = variables.value("id", "");
  const FakeBoardIssue* issue = view.issue(id);
  if (issue == nullptr) return fake_board_unresolved(id);
  return fake_board_data(
      {{"node",
        {{"__typename", "Issue"},
         {"comments", fake_board_comments(*issue, fake_board_count(variables, "first", 100),
                                          variables.value("after", json()))}}}});
}

// Reads the issue's body and both directions of its dependencies.
FakeAnswer fake_board_read_dependencies(const FakeBoardView& view, const json& variables) {
  const std::string id = variables.value("id", "");
  if (view.draft(id) != nullptr) return fake_board_data({{"node", fake_board_draft_type()}});
  const FakeBoardIssue* issue = view.issue(id);
  if (issue == nullptr) return fake_board_unresolved(id);
  // One size and one cursor drive both lists, and both use the kind "b". With first 2 and after
  // "b:2", blockedBy and blocking each show their third and fourth entries, and a list that is
  // already used up answers an empty page.
  const std::uint64_t first = fake_board_count(variables, "first", 100);
  const json after = variables.value("after", json());
  return fake_board_data(
      {{"node",
        {{"__typename", "Issue"},
         {"body", issue->issue.body.value_or("")},
         {"blockedBy", fake_board_page(view.blocked_by(*issue), first, after, "b")},
         {"blocking", fake_board_page(view.blocking(*issue), first, after, "b")}}}});
}

// Reads an issue's children, each with its memberships and blockers. The after variable pages the
// children on the kind "s"; the nested lists hold their first entries.
FakeAnswer fake_board_read_project_tasks(const FakeBoardView& view, const json& variables) {
  const std::string id = variables.value("id", "");
  if (view.draft(id) != nullptr) return fake_board_data({{"node", fake_board_draft_type()}});
  const FakeBoardIssue* issue = view.issue(id);
  if (issue == nullptr) return fake_board_unresolved(id);
  std::vector<json> nodes;
  for (const FakeBoardIssue* child : view.children(id)) {
    json node = fake_board_issue(view, *child, fake_board_count(variables, "boardItems", 3));
    node["blockedBy"] = fake_board_page(
        view.blocked_by(*child), fake_board_count(variables, "nestedFirst", 50), nullptr, "b");
    nodes.push_back(std::move(node));
  }
  return fake_board_data(
      {{"node",
        {{"__typename", "Issue"},
         {"subIssues", fake_board_page(std::move(nodes), fake_board_count(variables, "first", 100),
                                       variables.value("after", json()), "s")}}}});
}

// Later pages of an issue's memberships, for an issue on more boards than boardItems allowed for.
// Drafts are not looked at, so a draft's id is unresolved here.
FakeAnswer fake_board_read_memberships(const FakeBoardView& view, const json& variables) {
  const std::string id = variables.value("id", "");
  const FakeBoardIssue* issue = view.issue(id);
  if (issue == nullptr) return fake_board_unresolved(id);
  return fake_board_data(
      {{"node",
        {{"projectItems", fake_board_memberships(view, issue->memberships,
                                                 fake_board_count(variables, "first", 100),
                                                 variables.value("after", json()))}}}});
}

// Finds the issue a comment belongs to by searching the comments of the issues in turn, as a
// comment does not store its issue.
FakeAnswer fake_board_read_comment_issue(const FakeBoardView& view, const json& variables) {
  const std::string id = variables.value("id", "");
  for (const FakeBoardIssue& issue : view.board.issues) {
    for (const CommentShape& comment : issue.comments) {
      if (comment.id != id) continue;
      return fake_board_data({{"node",
                               {{"__typename", "IssueComment"},
                                {"id", comment.id},
                                {"body", comment.body},
                                {"issue", {{"id", issue.issue.id}}}}}});
    }
  }
  return fake_board_unresolved(id);
}

// Tells whether a board is public. An unknown board gives a null projectV2, which differs from a
// board whose public member is false.
FakeAnswer fake_board_read_public(const FakeBoardView& view, const json& variables) {
  const FakeBoardProject* project =
      view.project(variables.value("owner", ""), fake_board_count(variables, "number", 0));
  return fake_board_data(
      {{"visibility",
        {{"projectV2", project ? json{{"public", project->is_public}} : json(nullptr)}}}});
}

}  // namespace

// A ready-made board with the fields Status and Priority under fixed ids, so that tests can name
// fields and options directly. Its other members keep their defaults.
FakeBoardProject roadmap_project() {
  FakeBoardProject project;
  project.fields = {
      single_select_field("F_STATUS", "Status",
                          {{"O_TODO", "Todo"}, {"O_PROGRESS", "In Progress"}, {"O_DONE", "Done"}}),
      single_select_field(
          "F_PRIORITY", "Priority",
          {{"O_URGENT", "Urgent"}, {"O_HIGH", "High"}, {"O_MEDIUM", "Medium"}, {"O_LOW", "Low"}})};
  return project;
}

// The quoted terms of a search text, with the source's doubled backslashes
// read back as one.
std::vector<std::string> fake_search_terms(const std::string& text) {
  std::vector<std::string> terms;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"') continue;
    std::string term;
    // Steps past the opening quote and stops on the closing one, which the outer loop then skips.
    // A quote that is never closed takes the rest of the text as its term.
    for (++i; i < text.size() && text[i] != '"'; ++i) {
      // A backslash makes the next character literal, so an escaped quote does not end the term:
      // the text "say \"hi\"" gives the one term say "hi".
      if (text[i] == '\\' && i + 1 < text.size()) ++i;
      term += text[i];
    }
    terms.push_back(term);
  }
  return terms;
}

std::string fake_search_lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Whether an issue on the board answers the search text: every quoted term
// in the fields `in:` names, updated at or after `updated:>=`.
bool fake_search_matches(const FakeBoardIssue& issue, const std::string& text) {
  // A search for "in:title,body" also contains "in:title", so both flags are set for it. With
  // neither qualifier both stay false, which the loop below treats as a search of both fields.
  const bool title = text.find("in:title") != std::string::npos;
  const bool body =
      text.find("in:body") != std::string::npos || text.find("in:title,body") != std::string::npos;
  if (const auto at = text.find("updated:>="); at != std::string::npos) {
    // The 10 skips the qualifier "updated:>=" itself, and 19 characters cover a time such as
    // 2024-06-01T00:00:00 without its zone. Such texts have fixed widths with the largest unit
    // first, so comparing them as strings orders them by time. An issue updated at exactly that
    // second passes.
    const std::string since = text.substr(at + 10, 19);
    if (issue.issue.updated_at.substr(0, 19) < since) return false;
  }
  const std::string issue_title = fake_search_lower(issue.issue.title);
  const std::string issue_body = fake_search_lower(issue.issue.body.value_or(""));
  for (const std::string& term : fake_search_terms(text)) {
    const std::string wanted = fake_search_lower(term);
    // The title counts if it was asked for or if the body was not. Terms are compared in lower
    // case as plain substrings, and one term may be found in the title and another in the body. A
    // search without quoted terms passes on the time alone.
    const bool in_title = (title || !body) && issue_title.find(wanted) != std::string::npos;
    const bool in_body = (body || !title) && issue_body.find(wanted) != std::string::npos;
    if (!in_title && !in_body) return false;
  }
  return true;
}

// GitHub's issue search answers no hit past this many.
constexpr std::size_t kFakeSearchCap = 1000;

// The issues of the board "project:{owner}/{number}" names that answer the
// text, in state order, up to the search's cap; `matched` counts them all,
// as the search's `issueCount` does.
std::vector<const FakeBoardIssue*> fake_search_hits(const FakeBoardView& view,
                                                    const std::string& text,
                                                    std::size_t* matched = nullptr) {
  // Gives the function somewhere to count when the caller does not ask for the total, so the code
  // below can write through the pointer without testing it.
  std::size_t counted = 0;
  if (matched == nullptr) matched = &counted;
  *matched = 0;
  std::vector<const FakeBoardIssue*> hits;
  const auto at = text.find("project:");
  // The repository form applies only when the text has no project qualifier; with both present,
  // the project decides.
  if (const auto repo = text.find("repo:"); at == std::string::npos && repo != std::string::npos) {
    // A repository's issues, those on no board alone under `no:project`.
    const auto end = text.find(' ', repo);
    // The 5 is the length of "repo:", so "repo:acme/tools is:open" gives "acme/tools". If the
    // qualifier ends the text, end is npos, the length comes out huge, and substr stops at the end
    // of the text.
    const std::string repository = text.substr(repo + 5, end - repo - 5);
    const bool boardless = text.find("no:project") != std::string::npos;
    for (const FakeBoardIssue& issue : view.board.issues) {
      if (issue.issue.repository == repository && (!boardless || issue.memberships.empty()) &&
          fake_search_matches(issue, text)) {
        // The count rises before it is compared, so it goes on past the cap: with 1200 matches,
        // 1000 issues are returned and matched is 1200.
        if (++*matched <= kFakeSearchCap) hits.push_back(&issue);
      }
    }
    return hits;
  }
  // A text that names neither a project nor a repository finds nothing and leaves the count at 0.
  if (at == std::string::npos) return hits;
  const auto slash = text.find('/', at);
  const auto end = text.find(' ', at);
  // For "project:acme/7 in:title" the owner is the text after the 8 characters of "project:" up to
  // the slash, "acme", and the number is what lies between the slash and the space, 7.
  const FakeBoardProject* project = view.project(
      text.substr(at + 8, slash - at - 8), std::stoull(text.substr(slash + 1, end - slash - 1)));
  if (project == nullptr) return hits;
  for (const FakeBoardIssue& issue : view.board.issues) {
    // Asking whether any membership is on the board lists an issue once, even if it has several
    // items there.
    const bool on_board = std::ranges::any_of(
        issue.memberships, [&](const FakeMembership& m) { return m.project_id == project->id; });
    // The order of the conditions matters: the count may rise only after the issue has proved to
    // be on the board and to match.
    if (on_board && fake_search_matches(issue, text) && ++*matched <= kFakeSearchCap) {
      hits.push_back(&issue);
    }
  }
  return hits;
}

// Builds nodes for all hits at once. fake_board_origin uses it, while fake_board_search takes the
// bare hits and builds just one page of them.
std::vector<json> fake_search_nodes(const FakeBoardView& view, const std::string& text,
                                    std::uint64_t board_items, std::size_t* matched) {
  std::vector<json> nodes;
  for (const FakeBoardIssue* issue : fake_search_hits(view, text, matched)) {
    nodes.push_back(fake_board_issue(view, *issue, board_items));
  }
  return nodes;
}

FakeAnswer fake_board_search(const FakeBoardView& view, const json& variables) {
  const std::uint64_t board_items = fake_board_count(variables, "boardItems", 3);
  std::size_t matched = 0;
  const auto hits = fake_search_hits(view, variables.value("search", ""), &matched);
  // Only the page's hits are built; the cursor is the offset past them.
  const std::uint64_t first = fake_board_count(variables, "first", 20);
  const json after = variables.value("after", json());
  std::uint64_t start = 0;
  if (after.is_string() && after.get<std::string>().starts_with("s:")) {
    start = std::stoull(after.get<std::string>().substr(2));
  }
  // The cursor is clamped to the hits as in fake_board_page, so one past the end gives an empty
  // page.
  start = std::min<std::uint64_t>(start, hits.size());
  const std::uint64_t end = std::min<std::uint64_t>(hits.size(), start + first);
  std::vector<json> nodes;
  for (std::uint64_t i = start; i < end; ++i) {
    nodes.push_back(fake_board_issue(view, *hits[i], board_items));
  }
  const bool more = end < hits.size();
  json search = connection(std::move(nodes), more,
                           more ? std::optional("s:" + std::to_string(end)) : std::nullopt);
  // The full number of matches, which can exceed what paging reaches: with 1200 matches the pages
  // end after 1000 issues while this says 1200.
  search["issueCount"] = matched;
  return fake_board_data({{"search", std::move(search)}});
}

// The board filter `veltrax.origin:"…"` over the items' origin field, and the
// issue search for the origin in bodies, each paged on its own cursor.
FakeAnswer fake_board_origin(const FakeBoardView& view, const json& variables) {
  const FakeBoardProject* project =
      view.project(variables.value("owner", ""), fake_board_count(variables, "number", 0));
  if (project == nullptr) {
    // Without the board both halves are null, and the search is not run at all.
    return fake_board_data({{"originItems", {{"projectV2", nullptr}}}, {"search", nullptr}});
  }
  // One page size serves both halves; their cursors are separate, itemsAfter with the kind "o" and
  // searchAfter with the kind "s".
  const std::uint64_t first = fake_board_count(variables, "originFirst", 3);
  const auto terms = fake_search_terms(variables.value("filter", ""));
  // Only the first quoted term of the filter is used, after fake_search_terms has removed its
  // escapes.
  const std::string origin = terms.empty() ? std::string() : terms.front();
  std::vector<json> items;
  // The item must be on this board and its origin value must equal the wanted one in full and in
  // the same case. This is stricter than the text search below, which accepts a substring in
  // either case.
  const auto holds_origin = [&](const FakeMembership& m) {
    const auto found = m.values.find("veltrax.origin");
    return m.project_id == project->id && found != m.values.end() && found->second == origin;
  };
  for (const FakeBoardIssue& issue : view.board.issues) {
    for (const FakeMembership& m : issue.memberships) {
      if (holds_origin(m)) {
        items.push_back(
            board_item_node(m.item_id, view.content(issue), view.field_values(m), m.updated_at));
      }
    }
  }
  for (const FakeBoardDraft& draft : view.board.drafts) {
    for (const FakeMembership& m : draft.memberships) {
      if (holds_origin(m)) {
        items.push_back(board_item_node(m.item_id, draft_node(draft.draft), view.field_values(m),
                                        m.updated_at));
      }
    }
  }
  std::size_t matched = 0;
  auto hits = fake_search_nodes(view, variables.value("search", ""),
                                fake_board_count(variables, "boardItems", 3), &matched);
  json search =
      fake_board_page(std::move(hits), first, variables.value("searchAfter", json()), "s");
  // The count covers all matches, not the page, so it has to be added after the page is built.
  search["issueCount"] = matched;
  return fake_board_data(
      {{"originItems",
        {{"projectV2",
          {{"items", fake_board_page(std::move(items), first, variables.value("itemsAfter", json()),
                                     "o")}}}}},
       {"search", std::move(search)}});
}

// ---- content and board field writes ---------------------------------------

namespace {

// The refusal of a mutation: an error, with a null under the mutation's own root. Later steps that
// look for the written object find nothing there and leave the answer alone.
FakeAnswer fake_board_write_refused(std::string_view root, const std::string& message) {
  return graphql_errors_answer({message}, json{{std::string(root), nullptr}});
}

// Gives the unresolved-id message as text, so that a check can return it as its error and the
// caller can choose the root it is reported under.
std::string fake_board_write_unresolved(std::string_view id) {
  return "Could not resolve to a node with the global id of '" + std::string(id) + "'";
}

// Absent and non-string members both give an empty text. Where the difference matters, the callers
// test contains first, so that a member left out does not blank a stored value.
std::string fake_board_write_text(const json& input, std::string_view name) {
  const auto found = input.find(std::string(name));
  return found != input.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Finds the membership an item id belongs to, on issues first and then on drafts. The pointer
// leads into the board, so a write through it changes the state.
FakeMembership* fake_board_write_membership(const FakeBoardView& view, std::string_view item_id) {
  for (FakeBoardIssue& issue : view.board.issues) {
    for (FakeMembership& membership : issue.memberships) {
      if (membership.item_id == item_id) return &membership;
    }
  }
  for (FakeBoardDraft& draft : view.board.drafts) {
    for (FakeMembership& membership : draft.memberships) {
      if (membership.item_id == item_id) return &membership;
    }
  }
  return nullptr;
}

// One field value or clear, checked as GitHub checks it; applied later, so
// that a combined write lands whole or not at all.
struct FakeFieldChange {
  // Points into the board's own state. It stays good between check and apply because both happen
  // in one request under the lock, and applying changes adds or removes no memberships.
  FakeMembership* membership = nullptr;
  // The field's name and not its id, since memberships hold their values by name.
  std::string field;
  std::optional<std::string> value;  // none: cleared
};

// Checks one write without changing anything. It resolves the item, then the project, then the
// field, then the value, and the first that fails supplies the message; the caller decides how to
// report it.
std::expected<FakeFieldChange, std::string> fake_board_field_change(const FakeBoardView& view,
                                                                    const json& input, bool clear) {
  if (!input.is_object()) return std::unexpected(std::string("the input is not an object"));
  const std::string item_id = fake_board_write_text(input, "itemId");
  const std::string project_id = fake_board_write_text(input, "projectId");
  FakeMembership* membership = fake_board_write_membership(view, item_id);
  if (membership == nullptr) return std::unexpected(fake_board_write_unresolved(item_id));
  const FakeBoardProject* project = view.project_by_id(project_id);
  // A project that exists but is not the one the item sits on is reported as unresolved too, so an
  // item cannot be written through another board's id.
  if (project == nullptr || membership->project_id != project_id) {
    return std::unexpected(fake_board_write_unresolved(project_id));
  }
  const std::string field_id = fake_board_write_text(input, "fieldId");
  const auto field = std::ranges::find(project->fields, field_id, &BoardFieldShape::id);
  if (field == project->fields.end()) return std::unexpected(fake_board_write_unresolved(field_id));
  FakeFieldChange change{membership, field->name, std::nullopt};
  // A clear needs no value, so it returns before the value is looked at.
  if (clear) return change;
  const json value = input.value("value", json::object());
  // GitHub's field value input takes one kind of value at a time, so both an empty object and one
  // with two members are refused.
  if (!value.is_object() || value.size() != 1) {
    return std::unexpected(std::string("The field value must hold exactly one value"));
  }
  if (field->options) {
    const std::string option_id = fake_board_write_text(value, "singleSelectOptionId");
    const auto option = std::ranges::find(*field->options, option_id, &OptionShape::id);
    if (option == field->options->end()) {
      return std::unexpected("The single select option Id does not belong to the field");
    }
    // The request names the option by id, but the state keeps its name: writing O_DONE to the
    // roadmap's Status field stores "Done".
    change.value = option->name;
  } else {
    if (!value.contains("text")) return std::unexpected(std::string("The field takes a text"));
    change.value = fake_board_write_text(value, "text");
  }
  return change;
}

// Carries out a checked change. Clearing a field that holds nothing has no effect on the values
// but still moves the item's stamp. The stamp moved is the membership's; the issue's own update
// time stays, so a search by update time does not notice field writes.
void fake_board_apply_field_change(FakeBoard& board, const FakeFieldChange& change) {
  if (change.value) {
    change.membership->values[change.field] = *change.value;
  } else {
    change.membership->values.erase(change.field);
  }
  change.membership->updated_at = board_write_time(board, change.membership->updated_at);
}

// The answer's `projectV2Item`, with the value of the field `priorityName`
// names when `readPriority` asks for it.
json fake_board_project_item(const FakeBoardView& view, const FakeMembership& membership,
                             const json& variables) {
  json item{{"id", membership.item_id}};
  if (!variables.value("readPriority", false)) return item;
  // The member is present and null when the item holds no such value, so a reader can tell "asked
  // for and empty" from "not asked for".
  item["fieldValueByName"] = nullptr;
  const std::string name = variables.value("priorityName", "Priority");
  const FakeBoardProject* project = view.project_by_id(membership.project_id);
  const auto held = membership.values.find(name);
  if (project == nullptr || held == membership.values.end()) return item;
  for (const BoardFieldShape& field : project->fields) {
    if (field.name != name) continue;
    item["fieldValueByName"] =
        field.options ? select_value(field, held->second) : text_value(field, held->second);
  }
  return item;
}

// A single field write or clear: check, refuse or apply, then answer. The item is read after the
// change, so the priority it reports is the new one.
FakeAnswer fake_board_write_one_field(const FakeBoardView& view, const json& variables,
                                      std::string_view root, bool clear) {
  auto change = fake_board_field_change(view, variables.value("input", json()), clear);
  if (!change) return fake_board_write_refused(root, change.error());
  fake_board_apply_field_change(view.board, *change);
  return fake_board_data(
      {{std::string(root),
        {{"projectV2Item", fake_board_project_item(view, *change->membership, variables)}}}});
}

// The combined write: each slot whose flag is true, values then clears.
FakeAnswer fake_board_write_fields(const FakeBoardView& view, const json& variables) {
  // Ties one part of the mutation together: the member it is answered under, the variable that
  // holds its input, the variable that switches it on, and whether it clears.
  struct Slot {
    const char* answer;
    const char* input;
    const char* flag;
    bool clear;
  };
  constexpr Slot slots[] = {{"updateProjectV2ItemFieldValue", "input", "writeFirst", false},
                            {"second", "second", "writeSecond", false},
                            {"third", "third", "writeThird", false},
                            {"fourth", "fourth", "writeFourth", false},
                            {"fifth", "fifth", "writeFifth", false},
                            {"sixth", "sixth", "writeSixth", false},
                            {"cleared", "clear", "writeClear", true},
                            {"clearedSecond", "clearSecond", "writeClearSecond", true},
                            {"clearedThird", "clearThird", "writeClearThird", true}};
  // All parts are checked into this list before the first is applied; applying them as they are
  // read would leave half a write behind when a later part is refused.
  std::vector<std::pair<const Slot*, FakeFieldChange>> changes;
  for (const Slot& slot : slots) {
    // A part whose flag is absent or false is skipped and gets no member in the answer.
    if (!variables.value(slot.flag, false)) continue;
    auto change = fake_board_field_change(view, variables.value(slot.input, json()), slot.clear);
    // One bad part refuses the whole write with null data. Nothing has been applied at this point.
    if (!change) return graphql_errors_answer({change.error()}, json(nullptr));
    changes.emplace_back(&slot, std::move(*change));
  }
  json data = json::object();
  // Applied in the order of the table, so a field both set and cleared in one request ends up
  // cleared. Each change takes its own stamp, so several changes to one item move its time several
  // times.
  for (const auto& [slot, change] : changes) {
    fake_board_apply_field_change(view.board, change);
    data[slot->answer] = {{"projectV2Item", {{"id", change.membership->item_id}}}};
  }
  return fake_board_data(data);
}

// Changes the members present in the input and leaves the others as they are. The update time
// moves even if the input changes nothing.
FakeAnswer fake_board_update_issue(const FakeBoardView& view, const json& variables) {
  const json input = variables.value("input", json::object());
  const std::string id = fake_board_write_text(input, "id");
  FakeBoardIssue* issue = view.issue(id);
  if (issue == nullptr)
    return fake_board_write_refused("updateIssue", fake_board_write_unresolved(id));
  if (input.contains("title")) issue->issue.title = fake_board_write_text(input, "title");
  if (input.contains("body")) issue->issue.body = fake_board_write_text(input, "body");
  if (const auto state = input.find("stateInput"); state != input.end() && state->is_object()) {
    // Closing without a reason records COMPLETED. Any other value opens the issue with the reason
    // REOPENED, even if it was open already.
    if (state->value("value", "") == "CLOSED") {
      issue->issue.state = "CLOSED";
      issue->issue.state_reason = state->value("stateReason", "COMPLETED");
    } else {
      issue->issue.state = "OPEN";
      issue->issue.state_reason = "REOPENED";
    }
  }
  issue->issue.updated_at = board_write_time(view.board, issue->issue.updated_at);
  return fake_board_data({{"updateIssue", {{"issue", {{"id", id}}}}}});
}

// The counterpart for drafts, which are found by draftIssueId and have no state to change.
FakeAnswer fake_board_update_draft(const FakeBoardView& view, const json& variables) {
  const json input = variables.value("input", json::object());
  const std::string id = fake_board_write_text(input, "draftIssueId");
  FakeBoardDraft* draft = view.draft(id);
  if (draft == nullptr) {
    return fake_board_write_refused("updateProjectV2DraftIssue", fake_board_write_unresolved(id));
  }
  if (input.contains("title")) draft->draft.title = fake_board_write_text(input, "title");
  if (input.contains("body")) draft->draft.body = fake_board_write_text(input, "body");
  draft->draft.updated_at = board_write_time(view.board, draft->draft.updated_at);
  return fake_board_data({{"updateProjectV2DraftIssue", {{"draftIssue", {{"id", id}}}}}});
}

// ---- the writes that answer with the whole issue ----

// The issue as the whole-issue selection reads it: its board memberships and
// its first comments.
json fake_whole_issue(const FakeBoardView& view, const FakeBoardIssue& issue,
                      const json& variables) {
  json node = fake_board_issue(view, issue, fake_board_count(variables, "boardItems", 3));
  node["comments"] =
      fake_board_comments(issue, fake_board_count(variables, "first", 100), json(nullptr));
  return node;
}

// Finds the issue behind a board item. The item of a draft gives null, as drafts are not searched.
const FakeBoardIssue* fake_whole_issue_of_item(const FakeBoardView& view,
                                               std::string_view item_id) {
  for (const FakeBoardIssue& issue : view.board.issues) {
    for (const FakeMembership& m : issue.memberships) {
      if (m.item_id == item_id) return &issue;
    }
  }
  return nullptr;
}

FakeAnswer fake_whole_field_write(const FakeBoardView& view, const json& variables,
                                  std::string_view root, bool clear) {
  // The write comes first, so the issue read below already shows it. After a refusal the pointer
  // passed to board_answer_extended leads nowhere and the refusal goes out unchanged.
  FakeAnswer answer = fake_board_write_one_field(view, variables, root, clear);
  const json input = variables.value("input", json::object());
  const FakeBoardIssue* issue = fake_whole_issue_of_item(view, input.value("itemId", ""));
  // An item that holds a draft, or an unknown item, keeps the plain answer.
  if (issue == nullptr) return answer;
  return board_answer_extended(std::move(answer), "/" + std::string(root) + "/projectV2Item",
                               {{"content", fake_whole_issue(view, *issue, variables)}});
}

// Registers the variants whose answer carries the complete issue. Each runs the ordinary write and
// then merges the issue, read after the change, into that answer, so the checks and effects are
// the same as those of the plain forms.
void serve_board_whole_issue_writes(
    const std::function<void(std::string_view, FakeBoardHandler)>& install) {
  install("UPDATE_ISSUE_WHOLE", [](const FakeBoardView& view, const json& variables) {
    FakeAnswer answer = fake_board_update_issue(view, variables);
    const FakeBoardIssue* issue =
        view.issue(variables.value("input", json::object()).value("id", ""));
    if (issue == nullptr) return answer;
    return board_answer_extended(std::move(answer), "/updateIssue/issue",
                                 fake_whole_issue(view, *issue, variables));
  });
  install("WRITE_FIELD_WHOLE", [](const FakeBoardView& view, const json& variables) {
    return fake_whole_field_write(view, variables, "updateProjectV2ItemFieldValue", false);
  });
  install("CLEAR_FIELD_WHOLE", [](const FakeBoardView& view, const json& variables) {
    return fake_whole_field_write(view, variables, "clearProjectV2ItemFieldValue", true);
  });
}

void serve_board_field_writes(
    const std::function<void(std::string_view, FakeBoardHandler)>& install) {
  install("UPDATE_ISSUE", fake_board_update_issue);
  install("UPDATE_DRAFT", fake_board_update_draft);
  install("WRITE_FIELD", [](const FakeBoardView& view, const json& variables) {
    return fake_board_write_one_field(view, variables, "updateProjectV2ItemFieldValue", false);
  });
  install("CLEAR_FIELD", [](const FakeBoardView& view, const json& variables) {
    return fake_board_write_one_field(view, variables, "clearProjectV2ItemFieldValue", true);
  });
  install("WRITE_FIELDS", fake_board_write_fields);
}

// ---- scripted faults ------------------------------------------------------

const FakeBoardFault* fake_board_fault_for(const FakeBoard& board, std::string_view key,
                                           std::size_t nth) {
  // The count starts at 1, because the caller raises it before asking. If two faults are scripted
  // for the same key and request, the one added first wins.
  for (const FakeBoard::ScriptedFault& scripted : board.faults) {
    if (scripted.key == key && scripted.nth == nth) return &scripted.fault;
  }
  return nullptr;
}

// Makes the answer for the faults that replace it. An HTTP fault gets its status and a plain JSON
// message; otherwise the fault's text becomes a GraphQL error.
FakeAnswer fake_board_fault_answer(const FakeBoardFault& fault) {
  if (fault.kind == FakeBoardFault::Kind::http_status) {
    return FakeAnswer{fault.status,
                      {{"Content-Type", "application/json"}},
                      json{{"message", "scripted failure"}}.dump()};
  }
  return graphql_errors_answer({fault.text});
}

// `answer` with the member at `pointer` under `data` taken out.
FakeAnswer fake_board_without_member(FakeAnswer answer, const std::string& pointer) {
  // With exceptions turned off, a body that is not JSON parses to a discarded value, which fails
  // the test below and leaves the answer as it was.
  json body = json::parse(answer.body, nullptr, false);
  const json::json_pointer path("/data" + pointer);
  if (body.is_object() && body.contains(path)) {
    // The member has to be erased from its parent, so the path is split: for "/updateIssue/issue"
    // the parent is /data/updateIssue and the key is "issue".
    body.at(path.parent_pointer()).erase(path.back());
    answer.body = body.dump();
  }
  return answer;
}

}  // namespace

// The request fails with this status before its handler runs, so the state does not change.
FakeBoardFault http_status_fault(int status) {
  return FakeBoardFault{FakeBoardFault::Kind::http_status, status, {}};
}

// The request is answered with this GraphQL error, and its handler does not run.
FakeBoardFault graphql_error_fault(std::string message) {
  return FakeBoardFault{FakeBoardFault::Kind::graphql_error, 200, std::move(message)};
}

// The handler does run and its changes stay, but the client sees only the status. This lets a test
// check what a caller does when a write landed and its answer was lost.
FakeBoardFault lost_answer_fault(int status) {
  return FakeBoardFault{FakeBoardFault::Kind::lost_answer, status, {}};
}

// The handler runs and its answer is sent without one member. The pointer starts below data, as in
// "/updateIssue/issue".
FakeBoardFault missing_member_fault(std::string pointer) {
  return FakeBoardFault{FakeBoardFault::Kind::missing_member, 200, std::move(pointer)};
}

void FakeBoard::fail(std::string key, std::size_t nth, FakeBoardFault fault) {
  // Faults are read by the request handlers under the same mutex, so a test may add one while
  // requests are being served. nth counts the requests for the key since the board's counter
  // began, not since this call: after two READ_ISSUE requests, the next one is number 3.
  const std::lock_guard lock(mutex);
  faults.push_back({std::move(key), nth, std::move(fault)});
}

namespace {

// ---- the board's single-select fields: snapshot and option replacement ----

// Every item of a board in the order the board lists them (issues, then
// drafts), with its membership.
std::vector<const FakeMembership*> fake_options_items(const FakeBoardView& view,
                                                      const FakeBoardProject& project) {
  std::vector<const FakeMembership*> items;
  for (const FakeBoardIssue& issue : view.board.issues) {
    for (const FakeMembership& m : issue.memberships) {
      if (m.project_id == project.id) items.push_back(&m);
    }
  }
  for (const FakeBoardDraft& draft : view.board.drafts) {
    for (const FakeMembership& m : draft.memberships) {
      if (m.project_id == project.id) items.push_back(&m);
    }
  }
  return items;
}

// Joins the options with their colours and descriptions, which the project keeps apart by option
// id. An option without an entry there is answered as GRAY with an empty description.
json fake_options_list(const FakeBoardProject& project, const std::vector<OptionShape>& options) {
  json list = json::array();
  for (const OptionShape& o : options) {
    const auto look = project.option_looks.find(o.id);
    const bool known = look != project.option_looks.end();
    list.push_back({{"id", o.id},
                    {"name", o.name},
                    {"color", known ? look->second.first : "GRAY"},
                    {"description", known ? look->second.second : ""}});
  }
  return list;
}

// The snapshot read: every field (single-select ones with their options,
// others as the empty object a fragment that does not apply leaves), and
// each item's single-select values, items paged on "i:{offset}".
FakeAnswer fake_options_snapshot(const FakeBoardView& view, const json& variables) {
  const FakeBoardProject* project =
      view.project(variables.value("owner", ""), fake_board_count(variables, "number", 0));
  if (project == nullptr) return fake_board_data({{"owner", {{"projectV2", nullptr}}}});
  json fields = json::array();
  for (const BoardFieldShape& field : project->fields) {
    fields.push_back(field.options ? json{{"id", field.id},
                                          {"name", field.name},
                                          {"options", fake_options_list(*project, *field.options)}}
                                   : json::object());
  }
  std::vector<json> items;
  for (const FakeMembership* m : fake_options_items(view, *project)) {
    json values = json::array();
    for (const auto& [name, value] : m->values) {
      for (const BoardFieldShape& field : project->fields) {
        if (field.name != name || !field.options) continue;
        for (const OptionShape& option : *field.options) {
          // Values are stored by option name, so the id is found by comparing names. A value that
          // names none of the field's present options is left out of the snapshot.
          if (option.name != value) continue;
          values.push_back({{"name", option.name},
                            {"optionId", option.id},
                            {"field", {{"id", field.id}, {"name", field.name}}}});
        }
      }
    }
    items.push_back({{"id", m->item_id},
                     {"fieldValues", {{"nodes", values}, {"pageInfo", {{"hasNextPage", false}}}}}});
  }
  return fake_board_data(
      {{"owner",
        {{"projectV2",
          {{"id", project->id},
           {"fields", {{"nodes", fields}, {"pageInfo", {{"hasNextPage", false}}}}},
           {"items", fake_board_page(std::move(items), fake_board_count(variables, "first", 100),
                                     variables.value("after", json()), "i")}}}}}});
}

// GitHub's refusal of an input it cannot take.
FakeAnswer fake_options_refused(const std::string& message) {
  return graphql_errors_answer({message}, json{{"updateProjectV2Field", nullptr}});
}

// `updateProjectV2Field` with `fieldId` and `singleSelectOptions`: the list
// becomes the field's options; an option with an id keeps it (and renames
// the values that held it), one without gets a new id, and the values of
// an option left out are cleared, as GitHub clears them.
FakeAnswer fake_options_replace(FakeBoard& board, const json& variables) {
  const json input = variables.value("input", json::object());
  const std::string field_id = input.value("fieldId", "");
  // The request names just the field, so the boards are searched for it, and the one that holds it
  // is also the one whose items are restated.
  for (FakeBoardProject& project : board.projects) {
    for (BoardFieldShape& field : project.fields) {
      if (field.id != field_id) continue;
      if (!field.options) return fake_options_refused("The field is not a single-select field");
      std::vector<OptionShape> options;
      std::map<std::string, std::string> renamed;  // old option name -> new, "" when dropped
      // Held aside until the whole list has been accepted, so that a refusal over an unknown
      // option id leaves the project untouched.
      std::map<std::string, std::pair<std::string, std::string>> looks;
      // Every old option starts as dropped; those the new list names by id get their new name
      // below, and what is left empty is cleared from the items.
      for (const OptionShape& old : *field.options) renamed[old.name] = "";
      for (const json& given : input.value("singleSelectOptions", json::array())) {
        OptionShape option{given.value("id", ""), given.value("name", "")};
        if (option.id.empty()) {
          // The number is the old option count plus the options already taken from the list. For
          // F_STATUS with three options, a new one in second place gets 3 + 1, so "O_F_STATUS_4".
          option.id =
              "O_" + field.id + "_" + std::to_string(field.options->size() + options.size());
        } else {
          const auto kept = std::ranges::find(*field.options, option.id, &OptionShape::id);
          if (kept == field.options->end()) {
            return fake_options_refused(
                "Could not resolve to a single-select option with the id '" + option.id + "'");
          }
          // An option kept under the same name maps to itself, so its values stay as they are.
          renamed[kept->name] = option.name;
        }
        looks[option.id] = {given.value("color", "GRAY"), given.value("description", "")};
        options.push_back(std::move(option));
      }
      // This has to come before the answer is built, since fake_options_list reads the colours and
      // descriptions from the project.
      for (auto& [id, look] : looks) project.option_looks[id] = std::move(look);
      // Rewrites the values of this field on this board's items; another board may have a field of
      // the same name, hence the project check. The items' update times are not moved.
      const auto restate = [&](std::vector<FakeMembership>& memberships) {
        for (FakeMembership& m : memberships) {
          const auto value = m.values.find(field.name);
          if (m.project_id != project.id || value == m.values.end()) continue;
          const auto now = renamed.find(value->second);
          // A value that was not the name of an old option is left alone.
          if (now == renamed.end()) continue;
          if (now->second.empty()) {
            m.values.erase(value);
          } else {
            value->second = now->second;
          }
        }
      };
      for (FakeBoardIssue& issue : board.issues) restate(issue.memberships);
      for (FakeBoardDraft& draft : board.drafts) restate(draft.memberships);
      field.options = std::move(options);
      return fake_board_data(
          {{"updateProjectV2Field",
            {{"projectV2Field",
              {{"id", field.id}, {"options", fake_options_list(project, *field.options)}}}}}});
    }
  }
  return fake_options_refused("Could not resolve to a node with the global id of '" + field_id +
                              "'");
}

// `createProjectV2Field` with `projectId`, `name`, `dataType` and, for
// `SINGLE_SELECT`, `singleSelectOptions`: the board gains the field, its
// options numbered "O_{field}_{n}" with the colours and descriptions given.
// A name the board holds already is refused, as GitHub refuses it.
FakeAnswer fake_fields_create(FakeBoard& board, const json& variables) {
  const json input = variables.value("input", json::object());
  const std::string project_id = input.value("projectId", "");
  for (FakeBoardProject& project : board.projects) {
    if (project.id != project_id) continue;
    const std::string name = input.value("name", "");
    // Names are compared exactly, so a name that differs only in case counts as new.
    if (std::ranges::find(project.fields, name, &BoardFieldShape::name) != project.fields.end()) {
      return graphql_errors_answer({"Name has already been taken"},
                                   json{{"createProjectV2Field", nullptr}});
    }
    const std::string data_type = input.value("dataType", "");
    // The id comes from the number of fields the board has now: on a board with two fields the new
    // one is "F_NEW_2", and its first option is "O_F_NEW_2_0".
    BoardFieldShape field{"F_NEW_" + std::to_string(project.fields.size()), name, std::nullopt,
                          data_type};
    json answered = json::object();  // the fragment on single-select fields selects nothing else
    if (data_type == "SINGLE_SELECT") {
      std::vector<OptionShape> options;
      for (const json& given : input.value("singleSelectOptions", json::array())) {
        OptionShape option{"O_" + field.id + "_" + std::to_string(options.size()),
                           given.value("name", "")};
        project.option_looks[option.id] = {given.value("color", "GRAY"),
                                           given.value("description", "")};
        options.push_back(std::move(option));
      }
      field.options = std::move(options);
      // Built while the field still holds its name and options; the push_back below moves them
      // away.
      answered = {{"id", field.id},
                  {"name", field.name},
                  {"options", fake_options_list(project, *field.options)}};
    }
    project.fields.push_back(std::move(field));
    return fake_board_data({{"createProjectV2Field", {{"projectV2Field", answered}}}});
  }
  return graphql_errors_answer(
      {"Could not resolve to a node with the global id of '" + project_id + "'"},
      json{{"createProjectV2Field", nullptr}});
}

}  // namespace

void install_board_handler(FakeGitHub& fake, const std::shared_ptr<FakeBoard>& board,
                           std::string_view key, FakeBoardStateHandler handler) {
  // The stored handler holds its own shared pointer, so the board lives as long as the fake may
  // still call it.
  fake.handle(key, [board, key = std::string(key),
                    handler = std::move(handler)](const GitHubRequest& request) {
    // Held until the answer is complete, so requests on one board run one at a time and handlers
    // use the state without locking it themselves.
    const std::lock_guard lock(board->mutex);
    // Counted per key and before the fault lookup, so a request that is made to fail uses up a
    // number too.
    const std::size_t nth = ++board->requests_seen[key];
    const FakeBoardFault* fault = fake_board_fault_for(*board, key, nth);
    // The handler runs for its effects and its answer is thrown away. This case must come before
    // the next one, which returns without running the handler.
    if (fault != nullptr && fault->kind == FakeBoardFault::Kind::lost_answer) {
      (void)handler(*board, request.variables);
      return fake_board_fault_answer(http_status_fault(fault->status));
    }
    // The remaining faults that replace the answer stop the request here, so the state stays
    // unchanged. A missing member needs a real answer to cut from and goes on below.
    if (fault != nullptr && fault->kind != FakeBoardFault::Kind::missing_member) {
      return fake_board_fault_answer(*fault);
    }
    FakeAnswer answer = handler(*board, request.variables);
    return fault != nullptr ? fake_board_without_member(std::move(answer), fault->text) : answer;
  });
}

// Gives a stamp later than both the board's last write and the time the changed object holds, so
// that each write is visible as a change however fast the test runs. It is computed from the state
// and not from a clock, which makes it the same on every run.
std::string board_write_time(FakeBoard& board, std::string_view held) {
  using std::chrono::seconds;
  platform::Timestamp at = *platform::parse_rfc3339("2024-06-01T00:00:00Z");
  for (const std::string_view earlier : {std::string_view(board.last_write), held}) {
    // With a last write at 00:00:05 and a held time of 00:00:09 on 2024-06-01, the result is
    // 00:00:10. A text that does not parse is ignored; if neither does, the starting time above is
    // used.
    if (auto time = platform::parse_rfc3339(earlier)) at = std::max(at, *time + seconds(1));
  }
  board.last_write = platform::format_rfc3339(at);
  return board.last_write;
}

// Gives code outside the unnamed namespace the same dated answer that the handlers here use.
FakeAnswer board_data_answer(const json& data) {
  return fake_board_data(data);
}

// `answer` with the JSON value at `pointer` under `data` extended by `more`
// members; an answer without it (a refusal) is left as it is.
FakeAnswer board_answer_extended(FakeAnswer answer, const std::string& pointer, const json& more) {
  json body = json::parse(answer.body, nullptr, false);
  const json::json_pointer path("/data" + pointer);
  // The null check matters for refusals, whose root is null: they have no object to extend and
  // must go out as they are.
  if (!body.is_object() || !body.contains(path) || !body.at(path).is_object()) return answer;
  // Members of the same name are overwritten and the others are kept.
  body.at(path).update(more);
  answer.body = body.dump();
  return answer;
}

// Takes no lock, so the caller must hold the board's mutex, as a running handler does. An unknown
// id gives null.
json board_whole_issue(FakeBoard& board, std::string_view id, const json& variables) {
  const FakeBoardView view{board};
  const FakeBoardIssue* issue = view.issue(id);
  return issue == nullptr ? json(nullptr) : fake_whole_issue(view, *issue, variables);
}

// Registers the board's operations on the fake. Afterwards the handlers share the one board, so a
// write made through one key shows in the next read through another.
void serve_board(FakeGitHub& fake, std::shared_ptr<FakeBoard> board) {
  // Adapts a handler that takes a view to one that takes the state, making a fresh view for each
  // request. It captures fake and board by reference, which is enough because it is called only
  // while this function runs; the installed handlers get their own copy of the pointer.
  const auto install = [&](std::string_view key, FakeBoardHandler handler) {
    install_board_handler(fake, board, key,
                          [handler = std::move(handler)](FakeBoard& state, const json& variables) {
                            return handler(FakeBoardView{state}, variables);
                          });
  };
  install("READ_ISSUE", fake_board_read_issue);
  install("READ_DRAFT", fake_board_read_draft);
  install("READ_BOARD", fake_board_read_board);
  install("READ_BOARD_FIELDS", fake_board_read_board_fields);
  install("READ_ISSUE_WITH_COMMENTS", fake_board_read_with_comments);
  install("READ_COMMENTS", fake_board_read_comments);
  install("READ_DEPENDENCIES", fake_board_read_dependencies);
  install("READ_PROJECT_TASKS", fake_board_read_project_tasks);
  install("READ_ISSUE_MEMBERSHIPS", fake_board_read_memberships);
  install("READ_COMMENT_ISSUE", fake_board_read_comment_issue);
  install("READ_PROJECT_PUBLIC", fake_board_read_public);
  install("SEARCH_BOARD_ISSUES", fake_board_search);
  install("READ_ORIGIN_COPIES", fake_board_origin);
  // Serves up to 24 issues, id0 to id23, with comments on request and no blockers.
  install("READ_ISSUE_BATCH", [](const FakeBoardView& view, const json& variables) {
    return fake_board_batch(view, variables, 24, variables.value("comments", false), false);
  });
  // Serves up to 21 issues, id0 to id20, with comments and blockers in each node.
  install("READ_COPY_BATCH", [](const FakeBoardView& view, const json& variables) {
    return fake_board_batch(view, variables, 21, true, true);
  });
  serve_board_field_writes(install);
  serve_board_whole_issue_writes(install);
  serve_board_item_writes(fake, board);
  install("SNAPSHOT_STATUS_OPTIONS", fake_options_snapshot);
  // This and the field creation below change the projects themselves, so they take the state out
  // of the view instead of the view.
  install("REPLACE_STATUS_OPTIONS", [](const FakeBoardView& view, const json& variables) {
    return fake_options_replace(view.board, variables);
  });
  serve_board_comments(fake, board);
  install("CREATE_SINGLE_SELECT_FIELD", [](const FakeBoardView& view, const json& variables) {
    return fake_fields_create(view.board, variables);
  });
}

}  // namespace veltrax::test
