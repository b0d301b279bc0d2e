#include "tests/support/fake_linear_items.hpp"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/ascii.hpp"
#include "platform/rfc3339.hpp"

namespace veltrax::test {

namespace {

using nlohmann::json;

// Folds case one char at a time through ascii_lower, so both sides of a case-insensitive
// comparison have to pass through here.
std::string workspace_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = platform::ascii_lower(c);
  return lower;
}

// Being noreturn lets the filter lambdas below end in a refusal without a return value after it.
// The exception is caught in FakeLinearState::answer.
[[noreturn]] void workspace_refuse(const std::string& what) {
  throw std::invalid_argument(what);
}

platform::Timestamp workspace_instant(const std::string& text) {
  auto instant = platform::parse_rfc3339(text);
  if (!instant) workspace_refuse("not an RFC 3339 date-time: " + text);
  return *instant;
}

// One comparator object (`eq`, `eqIgnoreCase`, `in`, ...) over a text that
// may be absent.
bool workspace_compare(const std::optional<std::string>& value, const json& comparator) {
  // The operators of one object are joined by "and", and the first that fails ends the loop. An
  // empty comparator object therefore holds for any value, an absent one included.
  for (const auto& [op, argument] : comparator.items()) {
    bool holds = false;
    if (op == "null") {
      // With {"null": true} an absent value holds and a present one fails; {"null": false} is the
      // reverse.
      holds = argument.get<bool>() == !value.has_value();
    } else if (op == "neqIgnoreCase") {
      // An absent text differs from whatever is given, so it passes here. This test has to come
      // before the absent-value branch below, which would fail it.
      holds = !value || workspace_lower(*value) != workspace_lower(argument.get<std::string>());
    } else if (!value) {
      // Fails the remaining operators for an absent value, which is also what lets the branches
      // after this one dereference it.
      holds = false;
    } else if (op == "eq") {
      holds = *value == argument.get<std::string>();
    } else if (op == "eqIgnoreCase") {
      holds = workspace_lower(*value) == workspace_lower(argument.get<std::string>());
    } else if (op == "in") {
      holds = std::ranges::any_of(argument, [&](const json& one) { return one == *value; });
    } else if (op == "contains") {
      holds = value->find(argument.get<std::string>()) != std::string::npos;
    } else if (op == "containsIgnoreCase") {
      holds = workspace_lower(*value).find(workspace_lower(argument.get<std::string>())) !=
              std::string::npos;
    } else if (op == "gte") {
      // Compares instants, not characters, so texts with different offsets still order correctly:
      // 2026-01-01T01:00:00+01:00 equals 2026-01-01T00:00:00Z and passes. A text on either side
      // that does not parse is refused.
      holds = workspace_instant(*value) >= workspace_instant(argument.get<std::string>());
    } else {
      workspace_refuse("unknown comparator " + op);
    }
    if (!holds) return false;
  }
  return true;
}

// A filter over one kind of node: each member names a field test, "and" and
// "or" combine.
using FieldTest = std::function<bool(const std::string& member, const json& argument)>;

// Members of one object are joined by "and", so {} keeps every node. "and" and "or" recurse with
// the same field test, while other names go to the callback, which decides whether it knows them.
// An empty "and" list holds and an empty "or" list fails. Evaluation stops at the first member
// that fails, so members after it are not checked for being known.
bool workspace_filter(const json& filter, const FieldTest& field) {
  if (!filter.is_object()) workspace_refuse("a filter is not an object: " + filter.dump());
  for (const auto& [member, argument] : filter.items()) {
    bool holds = false;
    if (member == "and") {
      holds = std::ranges::all_of(argument,
                                  [&](const json& one) { return workspace_filter(one, field); });
    } else if (member == "or") {
      holds = std::ranges::any_of(argument,
                                  [&](const json& one) { return workspace_filter(one, field); });
    } else {
      holds = field(member, argument);
    }
    if (!holds) return false;
  }
  return true;
}

// `labels` › `some`/`every` › `name` › comparator.
bool workspace_labels_hold(const std::vector<std::string>& names, const json& argument) {
  for (const auto& [quantifier, condition] : argument.items()) {
    // The whole condition is tried against one label at a time. With "some", a single label has to
    // meet all of it; two labels that each meet a part are not enough.
    const auto one = [&](const std::string& name) {
      return workspace_filter(condition, [&](const std::string& member, const json& comparator) {
        if (member != "name") workspace_refuse("unknown label filter member " + member);
        return workspace_compare(name, comparator);
      });
    };
    bool holds = false;
    // For an item without labels "some" fails and "every" holds, as usual for an empty range.
    if (quantifier == "some") {
      holds = std::ranges::any_of(names, one);
    } else if (quantifier == "every") {
      holds = std::ranges::all_of(names, one);
    } else {
      workspace_refuse("unknown label quantifier " + quantifier);
    }
    if (!holds) return false;
  }
  return true;
}

// `name` › comparator of a state or status.
bool workspace_status_holds(const std::string& name, const json& argument) {
  return workspace_filter(argument, [&](const std::string& member, const json& comparator) {
    if (member != "name") workspace_refuse("unknown status filter member " + member);
    return workspace_compare(name, comparator);
  });
}

// Maps the members of an issue filter to the issue's fields. Relations such as team and project
// carry a nested filter of their own, while title and description take a comparator directly.
bool workspace_issue_matches(const FakeLinearIssue& issue, const json& filter) {
  return workspace_filter(filter, [&](const std::string& member, const json& argument) {
    if (member == "team") {
      return workspace_filter(argument, [&](const std::string& inner, const json& comparator) {
        if (inner != "key") workspace_refuse("unknown team filter member " + inner);
        return workspace_compare(issue.team, comparator);
      });
    }
    if (member == "project") {
      // {"project": {"null": true}} asks about the relation itself, so it is compared directly.
      // Without this branch "null" would reach the nested filter and be refused as an unknown
      // project member.
      if (argument.contains("null")) return workspace_compare(issue.project, argument);
      return workspace_filter(argument, [&](const std::string& inner, const json& comparator) {
        if (inner != "id") workspace_refuse("unknown project filter member " + inner);
        return workspace_compare(issue.project, comparator);
      });
    }
    if (member == "labels") return workspace_labels_hold(issue.labels, argument);
    if (member == "state") return workspace_status_holds(issue.state, argument);
    if (member == "priority") {
      // Only the "in" list is read for a priority; an argument without it makes at() throw.
      return std::ranges::any_of(argument.at("in"),
                                 [&](const json& one) { return one == issue.priority; });
    }
    if (member == "comments") {
      return std::ranges::any_of(issue.comments, [&](const FakeLinearComment& comment) {
        // An archived comment cannot make its issue match, in line with workspace_comment_page,
        // which leaves such comments out.
        if (comment.archived) return false;
        // One comment has to satisfy the whole "some" condition: a createdAt bound met by one
        // comment and an updatedAt bound met by another do not add up to a match. An issue without
        // live comments fails before the condition is read.
        return workspace_filter(argument.at("some"),
                                [&](const std::string& inner, const json& comparator) {
                                  if (inner == "createdAt")
                                    return workspace_compare(comment.created_at, comparator);
                                  if (inner == "updatedAt")
                                    return workspace_compare(comment.updated_at, comparator);
                                  workspace_refuse("unknown comment filter member " + inner);
                                });
      });
    }
    if (member == "description") return workspace_compare(issue.description, argument);
    if (member == "title") return workspace_compare(issue.title, argument);
    workspace_refuse("unknown issue filter member " + member);
  });
}

bool workspace_project_matches(const FakeLinearProject& project, const json& filter) {
  return workspace_filter(filter, [&](const std::string& member, const json& argument) {
    if (member == "accessibleTeams") {
      // One accessible team that meets the nested filter is enough, so a project with no teams
      // does not match.
      return std::ranges::any_of(project.teams, [&](const std::string& team) {
        return workspace_filter(argument.at("some"),
                                [&](const std::string& inner, const json& comparator) {
                                  if (inner != "key")
                                    workspace_refuse("unknown team filter member " + inner);
                                  return workspace_compare(team, comparator);
                                });
      });
    }
    if (member == "id") return workspace_compare(project.id, argument);
    if (member == "labels") return workspace_labels_hold(project.labels, argument);
    if (member == "status") return workspace_status_holds(project.status, argument);
    workspace_refuse("unknown project filter member " + member);
  });
}

bool workspace_document_matches(const FakeLinearDocument& document, const json& filter) {
  return workspace_filter(filter, [&](const std::string& member, const json& argument) {
    if (member != "project") workspace_refuse("unknown document filter member " + member);
    // A document outside any project has no id to compare, so "eq" and "in" on the project id drop
    // it.
    return workspace_filter(argument, [&](const std::string& inner, const json& comparator) {
      if (inner != "id") workspace_refuse("unknown project filter member " + inner);
      return workspace_compare(document.project, comparator);
    });
  });
}

json workspace_optional(const std::optional<std::string>& value) {
  return value ? json(*value) : json(nullptr);
}

json workspace_label_nodes(const std::vector<FakeLinearLabel>& all,
                           const std::vector<std::string>& names) {
  json nodes = json::array();
  for (const std::string& name : names) {
    // Items name their labels, and the id and color come from the workspace list. A name missing
    // from that list is refused, so a test has to add the label to the workspace before an item
    // uses it.
    const auto found = std::ranges::find(all, name, &FakeLinearLabel::name);
    if (found == all.end()) workspace_refuse("no label named " + name);
    nodes.push_back(
        {{"id", found->id}, {"name", found->name}, {"color", workspace_optional(found->color)}});
  }
  return {{"nodes", std::move(nodes)}};
}

// The rows [start, end) of `count` that `first`/`after` ask for; cursors
// name the index the next page starts at.
std::pair<std::size_t, std::size_t> workspace_forward_window(std::size_t count,
                                                             const json& variables,
                                                             std::string_view tag) {
  // "first" is required: when missing it reads as null and is refused. The JSON library also tells
  // signed from unsigned numbers, so a plain int put into the variables from C++ is refused, while
  // a non-negative number parsed from text passes.
  const json& first_value = variables.value("first", json(nullptr));
  if (!first_value.is_number_unsigned())
    workspace_refuse("first is not a count: " + first_value.dump());
  const std::size_t first = first_value.get<std::size_t>();
  std::size_t start = 0;
  const json& after = variables.value("after", json(nullptr));
  if (after.is_string()) {
    const std::string text = after.get<std::string>();
    // The tag ties a cursor to its list, so "projects-2" is refused by the issues list instead of
    // silently skipping two issues.
    const std::string prefix = fmt::format("{}-", tag);
    if (!text.starts_with(prefix)) workspace_refuse("not a cursor of this list: " + text);
    start = std::stoul(text.substr(prefix.size()));
  }
  // A cursor past the end, as after rows were removed between two pages, gives an empty window
  // instead of start > end. For 5 rows, first 2 and cursor "issues-2", the window is [2, 4), and
  // the next cursor is "issues-4".
  start = std::min(start, count);
  return {start, std::min(count, start + first)};
}

// The page of rows [start, end) of `count`, `page` holding their nodes.
json workspace_page_of(json page, std::size_t start, std::size_t end, std::size_t count,
                       std::string_view tag) {
  // The end index doubles as the next cursor. It is null only for an empty page with nothing after
  // it: with 5 rows, [4, 5) gives hasNextPage false but still a cursor ending in 5, while [5, 5)
  // gives null.
  const bool more = end < count;
  return {{"nodes", std::move(page)},
          {"pageInfo",
           {{"hasNextPage", more},
            {"endCursor",
             more || end > start ? json(fmt::format("{}-{}", tag, end)) : json(nullptr)}}}};
}

// `first`/`after` over `nodes`.
json workspace_forward_page(std::vector<json> nodes, const json& variables, std::string_view tag) {
  const auto [start, end] = workspace_forward_window(nodes.size(), variables, tag);
  json page = json::array();
  // Moves the elements out one by one, which leaves the vector's size as it was, so nodes.size()
  // below is still the full row count.
  for (std::size_t i = start; i < end; ++i) page.push_back(std::move(nodes[i]));
  return workspace_page_of(std::move(page), start, end, nodes.size(), tag);
}

json workspace_comment_node(const FakeLinearComment& comment) {
  return {{"id", comment.id},
          {"body", comment.body},
          {"url", "https://linear.app/fake/comment/" + comment.id},
          {"createdAt", comment.created_at},
          {"updatedAt", comment.updated_at},
          {"user", comment.author ? json{{"displayName", *comment.author}} : json(nullptr)}};
}

// `last`/`before` over the live comments, oldest first in the page.
json workspace_comment_page(const FakeLinearIssue& issue, const json& variables) {
  // Cursors count live comments only, so archiving one shifts the numbers of those stored after
  // it.
  std::vector<const FakeLinearComment*> live;
  for (const auto& comment : issue.comments) {
    if (!comment.archived) live.push_back(&comment);
  }
  std::size_t end = live.size();
  const json& before = variables.value("before", json(nullptr));
  if (before.is_string()) {
    const std::string text = before.get<std::string>();
    if (!text.starts_with("comment-")) workspace_refuse("not a comment cursor: " + text);
    // The cursor is the index of the first row already seen, and the page ends just before it. The
    // 8 is the length of "comment-".
    end = std::min(end, static_cast<std::size_t>(std::stoul(text.substr(8))));
  }
  const json& last_value = variables.value("last", json(nullptr));
  if (!last_value.is_number_unsigned())
    workspace_refuse("last is not a count: " + last_value.dump());
  const std::size_t last = last_value.get<std::size_t>();
  // Pages walk backwards. With 10 live comments and last 3, the first page is rows 7 to 9 with
  // startCursor "comment-7"; passing that as "before" gives rows 4 to 6. The test keeps the
  // unsigned subtraction from wrapping when fewer than "last" rows remain.
  const std::size_t start = end > last ? end - last : 0;
  json nodes = json::array();
  for (std::size_t i = start; i < end; ++i) nodes.push_back(workspace_comment_node(*live[i]));
  return {
      {"nodes", std::move(nodes)},
      {"pageInfo",
       {{"hasPreviousPage", start > 0},
        {"startCursor", end > start ? json(fmt::format("comment-{}", start)) : json(nullptr)}}}};
}

json workspace_issue_node(const FakeLinearItems& workspace, const FakeLinearIssue& issue) {
  json node = {{"id", issue.id},
               {"identifier", issue.identifier},
               {"title", issue.title},
               {"description", workspace_optional(issue.description)},
               {"url", "https://linear.app/fake/issue/" + issue.identifier},
               {"createdAt", issue.created_at},
               {"updatedAt", issue.updated_at},
               {"archivedAt", issue.archived ? json("2026-02-01T00:00:00Z") : json(nullptr)},
               {"state", {{"name", issue.state}, {"type", issue.state_type}}},
               {"priority", issue.priority},
               {"labels", workspace_label_nodes(workspace.labels, issue.labels)},
               {"project", issue.project ? json{{"id", *issue.project}} : json(nullptr)}};
  // Runs after the node is complete, so a test can make an issue answer lack a member it would
  // normally have. Comments are added later by FakeLinearItems::answer and are not affected by
  // this list.
  for (const std::string& member : issue.dropped_members) node.erase(member);
  return node;
}

json workspace_project_node(const FakeLinearItems& workspace, const FakeLinearProject& project) {
  return {{"id", project.id},
          {"name", project.name},
          {"content", workspace_optional(project.content)},
          {"url", "https://linear.app/fake/project/" + project.id},
          {"createdAt", "2026-01-01T00:00:00Z"},
          {"updatedAt", "2026-01-01T00:00:00Z"},
          {"archivedAt", project.archived ? json("2026-02-01T00:00:00Z") : json(nullptr)},
          {"status", {{"name", project.status}, {"type", project.status_type}}},
          {"labels", workspace_label_nodes(workspace.labels, project.labels)}};
}

json workspace_document_node(const FakeLinearDocument& document) {
  return {{"id", document.id},
          {"title", document.title},
          {"content", workspace_optional(document.content)},
          {"url", "https://linear.app/fake/document/" + document.id},
          {"createdAt", "2026-01-01T00:00:00Z"},
          {"updatedAt", "2026-01-01T00:00:00Z"},
          {"archivedAt", document.archived ? json("2026-02-01T00:00:00Z") : json(nullptr)},
          {"project", document.project ? json{{"id", *document.project}} : json(nullptr)}};
}

template <class Item>
const Item* workspace_find(const std::vector<Item>& items, const json& variables) {
  // Matches on id alone, unlike find_issue, which also takes an identifier. The result points into
  // the given vector and is lost once that vector reallocates.
  const std::string id = variables.at("id").get<std::string>();
  const auto found = std::ranges::find(items, id, &Item::id);
  return found == items.end() ? nullptr : &*found;
}

// Gives the unindexed lists the same pointer form as the candidates from issues_quoting, so
// workspace_list_answer can take either.
template <class Item>
std::vector<const Item*> workspace_all(const std::vector<Item>& items) {
  std::vector<const Item*> all;
  all.reserve(items.size());
  for (const Item& item : items) all.push_back(&item);
  return all;
}

// A list answer: the live items of `candidates` that `matches` keeps,
// paged forward, under `connection`; only the page's nodes are built.
template <class Item, class Matches, class NodeOf>
FakeAnswer workspace_list_answer(const std::vector<const Item*>& candidates, const json& variables,
                                 std::string_view connection, Matches matches, NodeOf node_of) {
  std::vector<const Item*> kept;
  for (const Item* item : candidates) {
    // Archived items are dropped before the filter and before paging, so they take up no cursor
    // positions. They can still be fetched by id.
    if (!item->archived && matches(*item)) kept.push_back(item);
  }
  // The connection name also serves as the cursor tag, here and in the page below; the two have to
  // agree or the next request's cursor would be refused.
  const auto [start, end] = workspace_forward_window(kept.size(), variables, connection);
  json page = json::array();
  for (std::size_t i = start; i < end; ++i) {
    json node = node_of(*kept[i]);
    // The node builders are shared with the by-id queries, which need archivedAt; list nodes go
    // out without it.
    node.erase("archivedAt");
    page.push_back(std::move(node));
  }
  return linear_data(
      {{connection, workspace_page_of(std::move(page), start, end, kept.size(), connection)}});
}

// The double-quoted text a filter's `description` must contain, at the top
// level or in a top-level `and`: every issue it keeps holds that text.
std::optional<std::string> workspace_quoted_in(const json& filter) {
  // "or" is deliberately not searched: an issue could match through another branch without holding
  // the text, and narrowing the candidates by it would lose that issue.
  if (!filter.is_object()) return std::nullopt;
  if (const auto description = filter.find("description");
      description != filter.end() && description->is_object()) {
    if (const auto contains = description->find("contains");
        contains != description->end() && contains->is_string()) {
      return contains->get<std::string>();
    }
  }
  if (const auto all = filter.find("and"); all != filter.end() && all->is_array()) {
    for (const json& one : *all) {
      // One text that must be present is enough to narrow the search, so the first one found is
      // returned. The complete filter still runs on the candidates afterwards.
      if (auto quoted = workspace_quoted_in(one)) return quoted;
    }
  }
  return std::nullopt;
}

// Each run of a text from one double quote to the next, both included.
template <class Each>
void workspace_quoted_texts(const std::optional<std::string>& text, Each each) {
  if (!text) return;
  std::size_t open = text->find('"');
  while (open != std::string::npos) {
    const std::size_t close = text->find('"', open + 1);
    if (close == std::string::npos) return;
    each(text->substr(open, close - open + 1));
    // The closing quote also opens the next run, so the text between two quoted words counts as
    // well. For "a" b "c" the runs are "a", then " b ", then "c", each with its quotes. That
    // covers whatever substring starts and ends with a quote and has none between, which is the
    // form issues_quoting accepts.
    open = close;
  }
}

// n of an id "comment-new-n", or 0.
std::size_t workspace_new_comment_number(std::string_view id) {
  constexpr std::string_view kPrefix = "comment-new-";
  // At most 18 digits are accepted, so the value stays below 10^18 and cannot overflow a 64-bit
  // size. An id with nothing after the prefix gives 0, which callers read as no number.
  if (!id.starts_with(kPrefix) || id.size() == kPrefix.size() || id.size() > kPrefix.size() + 18) {
    return 0;
  }
  std::size_t n = 0;
  for (const char c : id.substr(kPrefix.size())) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

void workspace_index_issue(FakeLinearIndex& index, const FakeLinearIssue& issue,
                           std::size_t position) {
  // Id and identifier lead to the same position, so find_issue accepts either. The quoted texts
  // map to ids instead, which stay valid when positions shift. Indexing an issue again adds
  // entries but removes none, so readers have to check what they find.
  index.issue_at.emplace(issue.id, position);
  index.issue_at.emplace(issue.identifier, position);
  workspace_quoted_texts(issue.description,
                         [&](std::string quoted) { index.quoted[quoted].insert(issue.id); });
}

std::string workspace_relation_side(const std::string& id, bool project, bool inverse) {
  // Builds the key of one end of a relation: "i>issue-1" for relations whose item is issue-1,
  // "i<issue-1" for those whose related side is. The leading "p" or "i" keeps project relations
  // apart from issue relations even if their ids are equal.
  return std::string(project ? "p" : "i") + (inverse ? "<" : ">") + id;
}

void workspace_index_relation(FakeLinearIndex& index, const FakeLinearRelation& relation,
                              std::size_t position) {
  index.relation_at.emplace(relation.id, position);
  // Each relation is filed under both ends, so relations_naming can look from either side without
  // scanning the list.
  index.relations_of[workspace_relation_side(relation.item, relation.project, false)].push_back(
      position);
  index.relations_of[workspace_relation_side(relation.related, relation.project, true)].push_back(
      position);
}

void workspace_index_comment(FakeLinearIndex& index, const FakeLinearIssue& issue,
                             const FakeLinearComment& comment) {
  index.comment_issue.emplace(comment.id, issue.id);
  if (const std::size_t n = workspace_new_comment_number(comment.id)) {
    // Moves the lowest free number past a run of taken ones. With 1 and 3 taken it rests at 2;
    // adding 2 carries it over 3 to 4. Ids of another form have no number and do not affect it.
    index.new_comments.insert(n);
    while (index.new_comments.contains(index.lowest_free_comment)) ++index.lowest_free_comment;
  }
}

}  // namespace

// Builds a workspace that depends only on issue_count, with small moduli spreading the field
// values. Issue 7, for example, is In Progress with priority 2 (7 % 5), has the label feature (7 %
// 3 = 1), belongs to project-2 and was created at 00:07. Tests may rely on these values, so
// changing a modulus or the order of a list changes what they see.
FakeLinearItems FakeLinearItems::generate(std::size_t issue_count) {
  FakeLinearItems workspace;
  workspace.labels = {{"label-bug", "bug", "#ff0000"},
                      {"label-feature", "feature", "#00ff00"},
                      {"label-chore", "chore", std::nullopt}};
  for (int k = 1; k <= 3; ++k) {
    workspace.projects.push_back({fmt::format("project-{}", k),
                                  fmt::format("Project {}", k),
                                  fmt::format("What project {} is for.", k),
                                  k == 3 ? "Completed" : "Planned",
                                  k == 3 ? "completed" : "planned",
                                  {},
                                  {"ENG"},
                                  false});
    for (int d = 1; d <= 2; ++d) {
      workspace.documents.push_back(
          {fmt::format("doc-{}-{}", k, d), fmt::format("Document {} of project {}", d, k),
           fmt::format("Notes {} on project {}.", d, k), fmt::format("project-{}", k), false});
    }
  }
  constexpr std::pair<const char*, const char*> kStates[] = {{"Backlog", "backlog"},
                                                             {"Todo", "unstarted"},
                                                             {"In Progress", "started"},
                                                             {"Done", "completed"},
                                                             {"Canceled", "canceled"}};
  for (std::size_t i = 1; i <= issue_count; ++i) {
    FakeLinearIssue issue;
    issue.id = fmt::format("issue-{}", i);
    issue.identifier = fmt::format("ENG-{}", i);
    issue.title = fmt::format("Issue {}", i);
    issue.description = fmt::format("What issue {} is about.", i);
    issue.state = kStates[i % 5].first;
    issue.state_type = kStates[i % 5].second;
    issue.priority = static_cast<int>(i % 5);
    issue.labels = {workspace.labels[i % 3].name};
    // Every fourth issue has no project, which gives filters on an absent project something to
    // find.
    if (i % 4 != 0) issue.project = fmt::format("project-{}", i % 3 + 1);
    // One minute per issue makes creation times distinct and rising in list order.
    issue.created_at = platform::format_rfc3339(workspace_instant("2026-01-01T00:00:00Z") +
                                                std::chrono::minutes(i));
    issue.updated_at = issue.created_at;
    workspace.issues.push_back(std::move(issue));
  }
  return workspace;
}

// Returns the cached index while both counts fit and rebuilds it from scratch otherwise. Edits in
// place and comment changes leave the counts alone, so they go unnoticed unless reported through
// indexed_issue or indexed_comment. It writes index_ although it is const, so concurrent readers
// need a lock, which FakeLinearState holds around its calls.
const FakeLinearIndex& FakeLinearItems::index() const {
  if (index_.built && index_.issue_count == issues.size() &&
      index_.relation_count == relations.size()) {
    return index_;
  }
  index_ = FakeLinearIndex{};
  index_.built = true;
  index_.issue_count = issues.size();
  index_.relation_count = relations.size();
  for (std::size_t i = 0; i < relations.size(); ++i) {
    workspace_index_relation(index_, relations[i], i);
  }
  for (std::size_t i = 0; i < issues.size(); ++i) {
    workspace_index_issue(index_, issues[i], i);
    for (const FakeLinearComment& comment : issues[i].comments) {
      workspace_index_comment(index_, issues[i], comment);
    }
  }
  return index_;
}

const FakeLinearIssue* FakeLinearItems::find_issue(const std::string& id) const {
  // An entry found in the index is checked against the issue now at that position, since a delete
  // paired with an insert shifts positions but keeps the count. A mismatch forces one rebuild and
  // a second try. A key that is not in the index gives null at once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const FakeLinearIndex& held = index();
    const auto found = held.issue_at.find(id);
    if (found == held.issue_at.end()) return nullptr;
    if (found->second < issues.size()) {
      const FakeLinearIssue& issue = issues[found->second];
      if (issue.id == id || issue.identifier == id) return &issue;
    }
    // Moved by a delete: look again from a fresh index.
    index_.built = false;
  }
  return nullptr;
}

FakeLinearIssue* FakeLinearItems::find_issue(const std::string& id) {
  // as_const selects the const overload; without it this would call itself forever. Casting const
  // away is allowed because the object is not const here.
  return const_cast<FakeLinearIssue*>(std::as_const(*this).find_issue(id));
}

std::pair<const FakeLinearIssue*, const FakeLinearComment*> FakeLinearItems::find_comment(
    const std::string& id) const {
  const FakeLinearIndex& held = index();
  const auto found = held.comment_issue.find(id);
  if (found == held.comment_issue.end()) return {nullptr, nullptr};
  const FakeLinearIssue* issue = find_issue(found->second);
  if (issue == nullptr) return {nullptr, nullptr};
  // The index leads only to the owning issue; the comment itself is searched in that issue's list,
  // so moving it within the list needs no index update.
  const auto comment = std::ranges::find(issue->comments, id, &FakeLinearComment::id);
  if (comment == issue->comments.end()) return {nullptr, nullptr};
  return {issue, &*comment};
}

std::pair<FakeLinearIssue*, FakeLinearComment*> FakeLinearItems::find_comment(
    const std::string& id) {
  const auto [issue, comment] = std::as_const(*this).find_comment(id);
  return {const_cast<FakeLinearIssue*>(issue), const_cast<FakeLinearComment*>(comment)};
}

// Call after an issue was appended or edited in place. An append is recognised by position: with 4
// indexed, position 4 and 5 issues now stored, the count goes up and the issue is added. An edit
// needs a position already indexed and an unchanged count. Other combinations mark the index for a
// rebuild at its next use.
void FakeLinearItems::indexed_issue(std::size_t position) {
  if (!index_.built) return;
  if (position == index_.issue_count && position + 1 == issues.size()) {
    ++index_.issue_count;
  } else if (position >= index_.issue_count || index_.issue_count != issues.size()) {
    index_.built = false;
    return;
  }
  workspace_index_issue(index_, issues[position], position);
}

// With no index built there is nothing to update, as the next use reads all comments anyway.
// Comment counts are not part of the rebuild check, so an add or a removal that is not reported
// here leaves find_comment and free_comment_number out of date.
void FakeLinearItems::indexed_comment(const FakeLinearIssue& issue,
                                      const FakeLinearComment& comment, bool added) {
  if (!index_.built) return;
  if (added) {
    workspace_index_comment(index_, issue, comment);
    return;
  }
  index_.comment_issue.erase(comment.id);
  if (const std::size_t n = workspace_new_comment_number(comment.id)) {
    index_.new_comments.erase(n);
    // A freed number below the current lowest becomes the new lowest; a higher one only leaves the
    // taken set and is reached later.
    index_.lowest_free_comment = std::min(index_.lowest_free_comment, n);
  }
}

std::vector<const FakeLinearRelation*> FakeLinearItems::relations_naming(const std::string& id,
                                                                         bool project,
                                                                         bool inverse) const {
  std::vector<const FakeLinearRelation*> naming;
  const FakeLinearIndex& held = index();
  const auto found = held.relations_of.find(workspace_relation_side(id, project, inverse));
  if (found == held.relations_of.end()) return naming;
  for (const std::size_t at : found->second) {
    const FakeLinearRelation& relation = relations[at];
    // Checks the relation at the indexed position again, so one that no longer names this id on
    // the requested side is left out.
    if (relation.project == project && (inverse ? relation.related : relation.item) == id) {
      naming.push_back(&relation);
    }
  }
  return naming;
}

bool FakeLinearItems::holds_relation(const std::string& id) const {
  return index().relation_at.contains(id);
}

void FakeLinearItems::indexed_relation() {
  // Handles exactly one relation appended at the back: with 4 indexed, 5 must now be stored.
  // Otherwise the index is dropped and rebuilt on demand.
  if (!index_.built || index_.relation_count + 1 != relations.size()) {
    index_.built = false;
    return;
  }
  workspace_index_relation(index_, relations.back(), index_.relation_count);
  ++index_.relation_count;
}

std::size_t FakeLinearItems::free_comment_number() const {
  return index().lowest_free_comment;
}

std::optional<std::vector<const FakeLinearIssue*>> FakeLinearItems::issues_quoting(
    const std::string& quoted) const {
  // Accepts only a text that starts and ends with a double quote and has none between, the one
  // form the index holds. Nullopt means the index cannot tell and all issues have to be tried; an
  // empty vector means no issue was indexed under the text.
  if (quoted.size() < 2 || !quoted.starts_with('"') || !quoted.ends_with('"') ||
      quoted.substr(1, quoted.size() - 2).find('"') != std::string::npos) {
    return std::nullopt;
  }
  const FakeLinearIndex& held = index();
  const auto found = held.quoted.find(quoted);
  std::vector<const FakeLinearIssue*> quoting;
  if (found == held.quoted.end()) return quoting;
  for (const std::string& id : found->second) {
    if (const FakeLinearIssue* issue = find_issue(id)) quoting.push_back(issue);
  }
  // The pointers all go into the issues vector, so sorting them restores list order. Pages then
  // come out in the same order as a full scan, and unique can drop repeats because they are
  // adjacent.
  std::ranges::sort(quoting);
  quoting.erase(std::unique(quoting.begin(), quoting.end()), quoting.end());
  return quoting;
}

// Read-only queries. By-id lookups answer null for an unknown id and still return archived items
// with archivedAt set, whereas lists hide them. A missing filter counts as {}, which keeps
// everything.
FakeAnswer FakeLinearItems::answer(LinearDoc doc, const nlohmann::json& variables) const {
  const json filter = variables.value("filter", json::object());
  switch (doc) {
    case LinearDoc::viewer_query:
      return linear_data({{"viewer", {{"id", "user-1"}}}});
    case LinearDoc::issue_by_id_query:
    case LinearDoc::issue_with_comments_query:
    case LinearDoc::issue_comments_page_query: {
      // Linear takes an issue's identifier wherever it takes its id.
      const FakeLinearIssue* issue = find_issue(variables.at("id").get<std::string>());
      if (issue == nullptr) return linear_data({{"issue", nullptr}});
      json node = workspace_issue_node(*this, *issue);
      if (doc != LinearDoc::issue_by_id_query)
        node["comments"] = workspace_comment_page(*issue, variables);
      if (doc == LinearDoc::issue_comments_page_query) {
        // The comments-only query returns just these two members, so the other issue fields are
        // cut away after the shared node was built.
        node = {{"archivedAt", node["archivedAt"]}, {"comments", node["comments"]}};
      }
      return linear_data({{"issue", std::move(node)}});
    }
    case LinearDoc::project_by_id_query: {
      const FakeLinearProject* project = workspace_find(projects, variables);
      return linear_data(
          {{"project",
            project == nullptr ? json(nullptr) : workspace_project_node(*this, *project)}});
    }
    case LinearDoc::document_by_id_query: {
      const FakeLinearDocument* document = workspace_find(documents, variables);
      return linear_data(
          {{"document", document == nullptr ? json(nullptr) : workspace_document_node(*document)}});
    }
    case LinearDoc::comment_by_id_query: {
      const auto [issue, comment] = find_comment(variables.at("id").get<std::string>());
      if (comment == nullptr) return linear_data({{"comment", nullptr}});
      return linear_data(
          {{"comment",
            {{"id", comment->id},
             {"body", comment->body},
             {"archivedAt", comment->archived ? json("2026-02-01T00:00:00Z") : json(nullptr)},
             {"issue", {{"id", issue->id}}}}}});
    }
    case LinearDoc::issues_page_query: {
      // A lookup by origin asks for the issues quoting one text: only those
      // are tried against the filter.
      std::optional<std::vector<const FakeLinearIssue*>> candidates;
      // Only narrows what is tried. The filter below still decides, so an index entry left from an
      // earlier description cannot put a wrong issue on the page. Without a usable quoted text,
      // candidates stays empty and all issues are scanned.
      if (const auto quoted = workspace_quoted_in(filter)) candidates = issues_quoting(*quoted);
      return workspace_list_answer(
          candidates ? *candidates : workspace_all(issues), variables, "issues",
          [&](const FakeLinearIssue& issue) { return workspace_issue_matches(issue, filter); },
          [&](const FakeLinearIssue& issue) { return workspace_issue_node(*this, issue); });
    }
    case LinearDoc::projects_page_query:
      return workspace_list_answer(
          workspace_all(projects), variables, "projects",
          [&](const FakeLinearProject& project) {
            return workspace_project_matches(project, filter);
          },
          [&](const FakeLinearProject& project) { return workspace_project_node(*this, project); });
    case LinearDoc::documents_page_query:
      return workspace_list_answer(
          workspace_all(documents), variables, "documents",
          [&](const FakeLinearDocument& document) {
            return workspace_document_matches(document, filter);
          },
          [&](const FakeLinearDocument& document) { return workspace_document_node(document); });
    case LinearDoc::issue_labels_page_query: {
      std::vector<json> nodes;
      for (const FakeLinearLabel& label : labels) {
        nodes.push_back(
            {{"id", label.id}, {"name", label.name}, {"color", workspace_optional(label.color)}});
      }
      // The cursor tag here is "labels" although the connection is "issueLabels", so cursors look
      // like "labels-2".
      return linear_data(
          {{"issueLabels", workspace_forward_page(std::move(nodes), variables, "labels")}});
    }
    default:
      workspace_refuse(fmt::format("the workspace does not answer {}", linear_doc_name(doc)));
  }
}

// Exposes the node builder used by the queries, so a comment rendered elsewhere has the same
// members as one read back.
nlohmann::json FakeLinearItems::comment_node(const FakeLinearComment& comment) {
  return workspace_comment_node(comment);
}

// Each handler holds a shared pointer to the state, so the state lives as long as any of them. The
// state keeps only a plain pointer to the fake, which avoids an ownership cycle but means the fake
// has to outlive the requests it serves. That pointer is set before the first handler is
// registered.
std::shared_ptr<FakeLinearState> FakeLinearState::attach(FakeLinear& fake, FakeLinearItems items) {
  auto state = std::make_shared<FakeLinearState>(std::move(items));
  state->fake_ = &fake;
  for (const LinearDoc doc : all_linear_docs()) {
    // The first loop registers the writes, as told by the two applies checks; the read queries are
    // listed by name in the second.
    if (!FakeLinearItems::applies(doc) && !FakeLinearItems::applies_item_write(doc)) continue;
    fake.handle(doc, [state](const LinearRequest& request) { return state->answer(request); });
  }
  for (const LinearDoc doc :
       {LinearDoc::viewer_query, LinearDoc::issue_by_id_query, LinearDoc::issue_with_comments_query,
        LinearDoc::issue_comments_page_query, LinearDoc::project_by_id_query,
        LinearDoc::document_by_id_query, LinearDoc::comment_by_id_query,
        LinearDoc::issues_page_query, LinearDoc::projects_page_query,
        LinearDoc::documents_page_query, LinearDoc::issue_labels_page_query}) {
    fake.handle(doc, [state](const LinearRequest& request) { return state->answer(request); });
  }
  return state;
}

// Returns a copy taken under the lock, so a test can inspect it while requests go on; changing the
// copy does not change the workspace.
FakeLinearItems FakeLinearState::items() {
  std::lock_guard lock(mutex_);
  return items_;
}

void FakeLinearState::fault(LinearDoc doc, std::size_t nth, FakeAnswer answer) {
  std::lock_guard lock(mutex_);
  // The nth request for a document is counted from 1, over all requests since the state was made.
  // A second fault for the same pair replaces the first, and one set for a number already passed
  // is not returned.
  faults_[{doc, nth}] = std::move(answer);
}

// Holds the lock for the whole request, so writes, reads and the index rebuilds they cause run one
// at a time.
FakeAnswer FakeLinearState::answer(const LinearRequest& request) {
  std::lock_guard lock(mutex_);
  // Counts before anything else, so faulted and refused requests use up a number too. If request 2
  // is faulted, the retry is request 3.
  const std::size_t nth = ++answered_[request.doc];
  if (const auto found = faults_.find({request.doc, nth}); found != faults_.end()) {
    // Returns before any write is applied, so a faulted write leaves the items as they were.
    return found->second;
  }
  try {
    if (FakeLinearItems::applies_item_write(request.doc)) {
      return items_.apply_item_write(request.doc, request.variables, fake_->workspace());
    }
    if (FakeLinearItems::applies(request.doc)) {
      return items_.apply(request.doc, request.variables, fake_->workspace().workflow_states);
    }
    return items_.answer(request.doc, request.variables);
  } catch (const std::exception& refused) {
    // An exception here usually means the test asked for something the fake does not model.
    // ADD_FAILURE marks the test as failed without ending it, and the 500 lets the calling code
    // continue, so the cause is reported even if the caller swallows the error.
    ADD_FAILURE() << "the fake Linear workspace cannot answer " << request.name() << " "
                  << request.variables.dump() << ": " << refused.what();
    return FakeAnswer{500, {}, refused.what()};
  }
}

}  // namespace veltrax::test
