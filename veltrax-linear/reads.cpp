// The read operations of the Linear source: health, reads by id, comments,
// labels and the three list queries. Every read sends only its own request,
// no health probe or label lookup riding along, save one: a list whose first
// page holds nothing resolves the team and project the source is scoped to,
// so that a scope Linear does not have fails instead of answering empty.
#include "veltrax-linear/reads.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/quoted.hpp"
#include "veltrax-linear/documents.hpp"
#include "veltrax-linear/fields.hpp"
#include "veltrax-linear/filters.hpp"
#include "veltrax-linear/guards.hpp"
#include "veltrax-linear/nodes.hpp"
#include "veltrax-linear/source.hpp"
#include "veltrax-linear/transport.hpp"

namespace veltrax::linear {

namespace {

using api::SourceError;

// Upper bound on the `first` and `last` this file sends. A caller that asks for more gets a
// shorter page and goes on through its cursor, while the walk in `find_origin_item` asks for this
// many at once to need fewer requests.
constexpr std::uint32_t kLinearPageCap = 100;

// Shared by `get_task_detail` and `task_comments`, which both refuse a zero limit before sending
// anything.
constexpr std::string_view kZeroCommentLimit =
    "a page limit of 0 is not a page; ask for at least 1 comment";

// Gives nullptr both when `object` is not an object and when the member is missing. A member
// written as JSON null gives a real pointer to a null value, a difference `live_root` relies on.
// The pointer looks into `object` and lasts only as long as it does.
const nlohmann::json* read_member(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

// A limit of 250 becomes 100 and one of 30 stays 30. Zero passes through unchanged, so a caller
// that must not send it has to refuse it first, as the comment reads do.
std::uint32_t capped_page_size(std::uint32_t limit) {
  return std::min(limit, kLinearPageCap);
}

// No cursor is sent as an explicit null, which asks for the first page, so one set of variables
// serves first and later pages. Both arms are spelled as JSON values because the conditional needs
// one common type.
nlohmann::json cursor_variable(const std::optional<std::string>& cursor) {
  return cursor ? nlohmann::json(*cursor) : nlohmann::json(nullptr);
}

std::optional<std::string> cursor_text(const std::optional<api::Cursor>& cursor) {
  if (!cursor) return std::nullopt;
  return cursor->text;
}

// The root member of a read by id: null when Linear answered null or the
// item is archived (both read as absent).
SourceResult<const nlohmann::json*> live_root(const nlohmann::json& data, std::string_view root) {
  // Three outcomes: a missing member is a malformed answer, a null or archived one is a success
  // holding nullptr, and anything else is a pointer into `data`. Callers therefore test the result
  // first and the pointer second.
  const nlohmann::json* node = read_member(data, root);
  if (node == nullptr)
    return std::unexpected(SourceError::malformed(fmt::format("missing {}", root)));
  if (node->is_null()) return nullptr;
  // A missing `archivedAt` counts as live, just like a null one. A node that is not an object also
  // gets past this check and is left to the node's reader to judge.
  const nlohmann::json* archived = read_member(*node, "archivedAt");
  if (archived != nullptr && !archived->is_null()) return nullptr;
  return node;
}

// The answer is handed out through `data` because the returned pointer looks into it: the caller
// must keep `data` alive and unchanged for as long as it uses the node.
SourceResult<const nlohmann::json*> fetch_live_root(const LinearSource& source,
                                                    std::string_view document,
                                                    const nlohmann::json& variables,
                                                    std::string_view root, nlohmann::json& data) {
  auto answer = linear_request(source, document, variables);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // The move has to come before `live_root` takes its pointer, or the pointer would look into the
  // local answer that ends with this call.
  data = std::move(*answer);
  return live_root(data, root);
}

// Without a configured project every item is in scope, even one with no project. With one, say
// `p1`, only an item in `p1` passes: an item in `p2` and an item with no project are both outside,
// since an empty optional never equals a set one.
bool in_project_scope(const LinearSource& source, const std::optional<std::string>& project) {
  return !source.project() || project == source.project();
}

// The nodes of a list answer's connection, and the connection.
struct ConnectionNodes {
  // Both pointers look into the answer handed to `connection_nodes` and own nothing. On success
  // both are set and `nodes` is an array; the connection is kept beside it because the next cursor
  // is read from there.
  const nlohmann::json* connection = nullptr;
  const nlohmann::json* nodes = nullptr;
};

SourceResult<ConnectionNodes> connection_nodes(const nlohmann::json& data, std::string_view name) {
  const nlohmann::json* connection = read_member(data, name);
  if (connection == nullptr) {
    return std::unexpected(SourceError::malformed(fmt::format("missing {} connection", name)));
  }
  // A connection that is null or not an object passes the check above and is caught here, since
  // `read_member` gives nullptr for it; it is then reported as missing nodes rather than as a
  // missing connection.
  const nlohmann::json* nodes = read_member(*connection, "nodes");
  if (nodes == nullptr || !nodes->is_array()) {
    return std::unexpected(SourceError::malformed("missing nodes"));
  }
  return ConnectionNodes{connection, nodes};
}

// One page of a list query, every node read (the first refusal fails it).
template <class Item, class Reader>
SourceResult<api::Page<Item>> fetch_node_page(const LinearSource& source, std::string_view document,
                                              const nlohmann::json& variables,
                                              std::string_view connection_name, Reader read) {
  // `data` owns the JSON that `found` points into, so it must stay in place until the cursor has
  // been read.
  auto data = linear_request(source, document, variables);
  if (!data) return std::unexpected(std::move(data.error()));
  auto found = connection_nodes(*data, connection_name);
  if (!found) return std::unexpected(std::move(found.error()));
  api::Page<Item> page;
  page.items.reserve(found->nodes->size());
  for (const nlohmann::json& node : *found->nodes) {
    auto item = read(node);
    if (!item) return std::unexpected(std::move(item.error()));
    page.items.push_back(std::move(*item));
  }
  // Read after the nodes, so when a node and the cursor are both faulty the node's refusal is the
  // one reported. No cursor leaves `page.next` empty, which callers take as the end of the list.
  auto next = read_next_cursor(*found->connection);
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next) page.next = api::Cursor{std::move(**next)};
  return page;
}

// The issue, project and document lists share these three variable names. `filter` is taken by
// value: a walk passes its filter again for each page and keeps its own copy.
nlohmann::json list_variables(std::uint32_t first, const std::optional<std::string>& after,
                              nlohmann::json filter) {
  return {{"first", first}, {"after", cursor_variable(after)}, {"filter", std::move(filter)}};
}

// Comments page backwards: `last` with `before` takes entries from the end of the connection, so
// the cursor leads to older comments, unlike the forward `first` and `after` of the lists.
nlohmann::json comment_page_variables(const api::NativeId& id, const api::PageRequest& page) {
  return {{"id", id},
          {"last", capped_page_size(page.limit)},
          {"before", cursor_variable(cursor_text(page.cursor))}};
}

// Walks this source's issues or projects for the one copied from `origin`.
SourceResult<std::optional<api::NativeId>> find_origin_item(const LinearSource& source,
                                                            api::ItemKind kind,
                                                            const std::string& origin) {
  // Walks page by page until an item's metadata matches `origin` or the pages run out. The filter
  // only narrows what Linear sends; `find_item_with_origin` makes the decision.
  const bool is_task = kind == api::ItemKind::task;
  nlohmann::json filter;
  if (is_task) {
    std::vector<nlohmann::json> conditions = task_scope_conditions(source.config());
    // When no text condition can be made from the origin, the walk covers all tasks in scope: the
    // result is found the same way, only over more pages.
    if (auto quoted = description_contains_filter(origin)) conditions.push_back(std::move(*quoted));
    filter = all_of_conditions(std::move(conditions));
  } else {
    // Projects get no text condition, so this walk may read every project in scope before it can
    // answer none.
    filter = all_of_conditions(project_scope_conditions(source.config()));
  }
  // The page's items as id and metadata, for the origin check.
  std::vector<std::pair<api::NativeId, api::Metadata>> items;
  LinearWalkGuard guard(is_task ? "issues" : "projects");
  std::optional<std::string> after;
  while (true) {
    // The cursor is recorded before the request, so an answer that hands back the very cursor just
    // sent is caught by `answered` below.
    guard.sent(after);
    const nlohmann::json variables = list_variables(kLinearPageCap, after, filter);
    std::optional<api::Cursor> next;
    if (is_task) {
      auto page = fetch_node_page<api::Task>(
          source, issues_page_query, variables, "issues", [&](const nlohmann::json& node) {
            return read_issue_node(node, source.name(), source.status_mapping());
          });
      if (!page) return std::unexpected(std::move(page.error()));
      for (api::Task& task : page->items) items.emplace_back(task.id, std::move(task.metadata));
      next = std::move(page->next);
    } else {
      auto page = fetch_node_page<api::Project>(
          source, projects_page_query, variables, "projects", [&](const nlohmann::json& node) {
            return read_project_node(node, source.status_mapping());
          });
      if (!page) return std::unexpected(std::move(page.error()));
      for (api::Project& project : page->items) {
        items.emplace_back(project.id, std::move(project.metadata));
      }
      next = std::move(page->next);
    }
    // The page is searched before its next cursor is judged, so a match ends the walk at once,
    // whatever cursor came with it.
    if (auto found = find_item_with_origin(std::move(items), origin)) return found->first;
    // The vector was moved from above; clearing it gives it a known empty state before the next
    // page is added.
    items.clear();
    const std::optional<std::string> next_text = cursor_text(next);
    if (auto checked = guard.answered(next_text); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    // The last page held no match. That is an answer of none, not a failure, and
    // `resolve_origin_endpoints` then leaves the endpoint as it was.
    if (!next_text) return std::nullopt;
    after = next_text;
  }
}

// One item by id with the raw text its slot sits in; none when absent,
// archived or outside the source's project.
template <class Read, class Reader, class ProjectOf>
SourceResult<std::optional<Read>> read_item_by_id(const LinearSource& source,
                                                  std::string_view document,
                                                  const api::NativeId& id, std::string_view root,
                                                  std::string_view text_member, Reader read,
                                                  ProjectOf project_of) {
  // Declared here so that it outlives `node`, which points into it until the raw text has been
  // read.
  nlohmann::json data;
  auto node = fetch_live_root(source, document, {{"id", id}}, root, data);
  if (!node) return std::unexpected(std::move(node.error()));
  if (*node == nullptr) return std::nullopt;
  auto item = read(**node);
  if (!item) return std::unexpected(std::move(item.error()));
  // The text is taken from the node itself because the result carries it next to the parsed item.
  auto text = optional_string(**node, text_member);
  if (!text) return std::unexpected(std::move(text.error()));
  // Scope is tested last since the project is known only from the parsed item. A malformed item
  // outside the project is therefore reported as malformed, not as absent.
  if (!in_project_scope(source, project_of(*item))) return std::nullopt;
  return Read{std::move(*item), std::move(*text)};
}

}  // namespace

// The first page has no cursor, so there is nothing to record for it.
void LinearWalkGuard::sent(const std::optional<std::string>& cursor) {
  if (cursor) sent_.insert(*cursor);
}

// Call once for each answered page, after `sent` for its request. Page number `kMaxPages` still
// passes and the one after it is refused, even if it would have been the last.
SourceResult<void> LinearWalkGuard::answered(const std::optional<std::string>& next) {
  if (++pages_ > kMaxPages) {
    return std::unexpected(SourceError::malformed(
        fmt::format("Linear answered more than {} pages while listing {}", kMaxPages, listing_)));
  }
  // A cursor already sent would lead the walk round the same pages. After sending A and then B, an
  // answer of A or B is refused here, and an answer of C goes on.
  if (next && sent_.contains(*next)) {
    return std::unexpected(SourceError::malformed(
        fmt::format("Linear answered the cursor {} twice while listing {}", *next, listing_)));
  }
  return {};
}

SourceResult<std::optional<IssueRead>> read_issue_by_id(const LinearSource& source,
                                                        const api::NativeId& id) {
  return read_item_by_id<IssueRead>(
      source, issue_by_id_query, id, "issue", "description",
      [&](const nlohmann::json& node) {
        return read_issue_node(node, source.name(), source.status_mapping());
      },
      [](const api::Task& task) { return task.project; });
}

// A project's scope is its own id: with a configured project, only that project can be read and
// any other reads as absent.
SourceResult<std::optional<ProjectRead>> read_project_by_id(const LinearSource& source,
                                                            const api::NativeId& id) {
  return read_item_by_id<ProjectRead>(
      source, project_by_id_query, id, "project", "content",
      [&](const nlohmann::json& node) { return read_project_node(node, source.status_mapping()); },
      [](const api::Project& project) { return std::optional<std::string>(project.id); });
}

SourceResult<std::optional<DocumentRead>> read_document_by_id(const LinearSource& source,
                                                              const api::NativeId& id) {
  return read_item_by_id<DocumentRead>(
      source, document_by_id_query, id, "document", "content",
      [](const nlohmann::json& node) { return read_document_node(node); },
      [](const api::Document& document) { return document.project; });
}

// Without a configured project this is true with no request, so it does not show that the issue
// exists. With one, an issue that is absent, archived or in another project gives false.
SourceResult<bool> issue_in_scope(const LinearSource& source, const api::NativeId& id) {
  if (!source.project()) return true;
  auto read = read_issue_by_id(source, id);
  if (!read) return std::unexpected(std::move(read.error()));
  return read->has_value();
}

// The configured id is accepted without a request. Any other is still looked up, because the read
// compares the id Linear answers, which need not be spelled like the one asked with.
SourceResult<bool> project_in_scope(const LinearSource& source, const api::NativeId& id) {
  if (!source.project() || id == *source.project()) return true;
  auto read = read_project_by_id(source, id);
  if (!read) return std::unexpected(std::move(read.error()));
  return read->has_value();
}

// Returns the id of the task as read, not the argument, so that later comparisons use the form
// Linear writes.
SourceResult<std::optional<api::NativeId>> native_task_id(LinearSource& source,
                                                          const api::NativeId& task) {
  auto read = source.get_task(task);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return std::nullopt;
  return std::move((*read)->id);
}

// The task is resolved first, so a task that is absent or out of scope ends the search before the
// comment is requested.
SourceResult<std::optional<std::string>> find_task_comment(LinearSource& source,
                                                           const api::NativeId& task,
                                                           const api::NativeId& comment) {
  auto task_id = native_task_id(source, task);
  if (!task_id) return std::unexpected(std::move(task_id.error()));
  if (!*task_id) return std::nullopt;
  nlohmann::json data;
  auto node = fetch_live_root(source, comment_by_id_query, {{"id", comment}}, "comment", data);
  if (!node) return std::unexpected(std::move(node.error()));
  if (*node == nullptr) return std::nullopt;
  auto issue = comment_issue_ref(**node);
  if (!issue) return std::unexpected(std::move(issue.error()));
  auto body = required_string(**node, "body");
  if (!body) return std::unexpected(std::move(body.error()));
  // A comment on another task, or on no issue at all, reads as none. Both members are read before
  // this test, so a malformed comment is refused whichever task it belongs to.
  if (*issue != *task_id) return std::nullopt;
  return std::string(*body);
}

// Replaces endpoints that name an item of another source with the local item copied from it, if
// this source has one. Each such endpoint costs a walk of its own, and one failed walk refuses the
// whole list.
SourceResult<std::vector<api::DependencyEndpoint>> resolve_origin_endpoints(
    const LinearSource& source, api::ItemKind kind,
    std::vector<api::DependencyEndpoint> endpoints) {
  for (api::DependencyEndpoint& endpoint : endpoints) {
    const std::string& id = endpoint.id();
    const std::size_t colon = id.find(':');
    // Skipped are endpoints of the other kind, ids without a colon and ids qualified with this
    // source's own name. In a source named `linear`, `42` and `linear:42` are kept as they are,
    // while `other:42` has the prefix `other` and is searched for by its full text.
    if (endpoint.kind() != kind || colon == std::string::npos ||
        std::string_view(id).substr(0, colon) == source.name()) {
      continue;
    }
    auto found = find_origin_item(source, kind, id);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) endpoint = api::DependencyEndpoint::local(std::move(**found), kind);
  }
  return endpoints;
}

// A viewer with a string `id` is what counts as healthy. Anything else comes back as an error,
// never as a `Health` value that says otherwise.
SourceResult<api::Health> LinearSource::health() {
  auto data = linear_request(*this, viewer_query, nlohmann::json::object());
  if (!data) return std::unexpected(std::move(data.error()));
  const nlohmann::json* viewer = read_member(*data, "viewer");
  if (viewer == nullptr) return std::unexpected(SourceError::malformed("missing viewer"));
  if (auto id = required_string(*viewer, "id"); !id) return std::unexpected(std::move(id.error()));
  return api::Health{true, std::nullopt};
}

SourceResult<std::optional<api::Task>> LinearSource::get_task(const api::NativeId& id) {
  auto read = read_issue_by_id(*this, id);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return std::nullopt;
  return std::move((*read)->task);
}

SourceResult<std::optional<api::Project>> LinearSource::get_project(const api::NativeId& id) {
  auto read = read_project_by_id(*this, id);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return std::nullopt;
  return std::move((*read)->project);
}

SourceResult<std::optional<api::Document>> LinearSource::get_document(const api::NativeId& id) {
  auto read = read_document_by_id(*this, id);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return std::nullopt;
  return std::move((*read)->document);
}

// Answers one entry for each id, in the order asked, duplicates included. The call itself does not
// fail: an error sits in the entry it belongs to.
SourceResult<std::vector<api::TaskDetail>> LinearSource::get_task_detail(
    const std::vector<api::NativeId>& ids, const std::optional<api::PageRequest>& comments) {
  std::vector<api::TaskDetail> details;
  details.reserve(ids.size());
  for (const api::NativeId& id : ids) {
    if (!comments) {
      details.push_back({get_task(id), std::nullopt});
      continue;
    }
    // Each id gets the same configuration error and no request is sent for it.
    if (comments->limit == 0) {
      details.push_back(
          {std::unexpected(SourceError::config(std::string(kZeroCommentLimit))), std::nullopt});
      continue;
    }
    // A failure of one entry leaves the others to be read.
    const auto read_entry = [&]() -> api::TaskDetail {
      // Fresh for each id, so no entry can point into the answer of the one before.
      nlohmann::json data;
      // The issue and its page of comments come in one request. The same limit and cursor are used
      // for every id in the list.
      auto node = fetch_live_root(*this, issue_with_comments_query,
                                  comment_page_variables(id, *comments), "issue", data);
      if (!node) return {std::unexpected(std::move(node.error())), std::nullopt};
      if (*node == nullptr) return {std::nullopt, std::nullopt};
      auto task = read_issue_node(**node, name(), status_mapping());
      if (!task) return {std::unexpected(std::move(task.error())), std::nullopt};
      auto page = read_comment_page(**node);
      if (!page) return {std::unexpected(std::move(page.error())), std::nullopt};
      // Checked after both parts are read, as the project comes from the parsed task. A task
      // outside the project gives an entry with neither task nor comments, the same as an absent
      // one.
      if (!in_project_scope(*this, task->project)) return {std::nullopt, std::nullopt};
      return {std::move(*task), std::optional<api::Page<api::Comment>>(std::move(*page))};
    };
    details.push_back(read_entry());
  }
  return details;
}

SourceResult<std::optional<api::Page<api::Comment>>> LinearSource::task_comments(
    const api::NativeId& task, const api::PageRequest& page) {
  if (page.limit == 0) return std::unexpected(SourceError::config(std::string(kZeroCommentLimit)));
  // The first page answers for the task as `show` does: one outside the
  // source's project is none of its tasks.
  if (!page.cursor) {
    // Costs an extra request only when a project is configured; otherwise `issue_in_scope` answers
    // at once.
    auto scoped = issue_in_scope(*this, task);
    if (!scoped) return std::unexpected(std::move(scoped.error()));
    if (!*scoped) return std::nullopt;
  }
  nlohmann::json data;
  auto node = fetch_live_root(*this, issue_comments_page_query, comment_page_variables(task, page),
                              "issue", data);
  if (!node) return std::unexpected(std::move(node.error()));
  // None means the task is absent or archived; a live task without comments gives an empty page
  // instead.
  if (*node == nullptr) return std::nullopt;
  auto comments = read_comment_page(**node);
  if (!comments) return std::unexpected(std::move(comments.error()));
  return std::move(*comments);
}

// No filter is sent, so neither the configured team nor the project narrows this list, and an
// empty page is returned without resolving either.
SourceResult<api::Page<api::Label>> LinearSource::labels(const api::PageRequest& page) {
  const nlohmann::json variables{{"first", capped_page_size(page.limit)},
                                 {"after", cursor_variable(cursor_text(page.cursor))}};
  return fetch_node_page<api::Label>(
      *this, issue_labels_page_query, variables, "issueLabels",
      [](const nlohmann::json& node) { return read_label_node(node); });
}

namespace {

// The team and project a list was scoped to, each resolved when `with_team`
// and `with_project` say the list's filter named it: a team Linear does not
// have fails with the team lookup's refusal, a project it does not have (or
// that is archived) with its own. Asked only once a first page came back
// empty, which is the only answer they could leave in doubt.
SourceResult<void> check_configured_scope(LinearSource& source, bool with_team, bool with_project) {
  // The team goes first, so when neither can be resolved the team's refusal is reported. A part
  // that is not configured is skipped, and what is loaded is dropped: only whether it resolves
  // matters here.
  if (with_team && source.team()) {
    auto team = load_team_context(source, false);
    if (!team) return std::unexpected(std::move(team.error()));
  }
  if (with_project && source.project()) {
    auto project = read_project_by_id(source, *source.project());
    if (!project) return std::unexpected(std::move(project.error()));
    // The read succeeded but gave none, so the list was empty because of the configuration. This
    // turns that into a refusal naming the project.
    if (!*project) {
      return std::unexpected(SourceError::refused(fmt::format(
          "source {} cannot resolve the configured project {}: Linear answers no project with "
          "that id that this credential can see and that is not archived; next: set project to "
          "the id of one that is, or remove it",
          source.name(), platform::quoted_form(*source.project()))));
    }
  }
  return {};
}

// Whether a page answered with no node at all is the first and last one.
bool first_page_empty(const api::PageRequest& page, std::size_t nodes,
                      const std::optional<api::Cursor>& next) {
  // `nodes` must be the count Linear answered, before any local filtering. A first page of 3 nodes
  // that the query then drops completely still proves the scope exists, so it must not trigger the
  // lookup.
  return !page.cursor && nodes == 0 && !next;
}

}  // namespace

SourceResult<api::Page<api::Task>> LinearSource::query_tasks(const api::TaskQuery& query,
                                                             const api::PageRequest& page) {
  // The query is applied twice: as a filter Linear runs, and on the read tasks below.
  auto read = fetch_node_page<api::Task>(
      *this, issues_page_query,
      list_variables(capped_page_size(page.limit), cursor_text(page.cursor),
                     task_query_filter(config(), query)),
      "issues",
      [&](const nlohmann::json& node) { return read_issue_node(node, name(), status_mapping()); });
  if (!read) return std::unexpected(std::move(read.error()));
  // Must run before the erase below, while `items` still has one entry for each node answered.
  if (first_page_empty(page, read->items.size(), read->next)) {
    if (auto scoped = check_configured_scope(*this, true, true); !scoped) {
      return std::unexpected(std::move(scoped.error()));
    }
  }
  // Checked again here: a page may keep fewer tasks than asked, or none,
  // and still have a next one.
  std::erase_if(read->items,
                [&](const api::Task& task) { return !task_matches_query(query, task); });
  return read;
}

SourceResult<api::Page<api::Project>> LinearSource::query_projects(const api::ProjectQuery& query,
                                                                   const api::PageRequest& page) {
  auto read = fetch_node_page<api::Project>(
      *this, projects_page_query,
      list_variables(capped_page_size(page.limit), cursor_text(page.cursor),
                     project_query_filter(config(), query)),
      "projects",
      [&](const nlohmann::json& node) { return read_project_node(node, status_mapping()); });
  if (!read) return std::unexpected(std::move(read.error()));
  if (first_page_empty(page, read->items.size(), read->next)) {
    if (auto scoped = check_configured_scope(*this, true, true); !scoped) {
      return std::unexpected(std::move(scoped.error()));
    }
  }
  // Only the items shrink; `next` is kept. Callers must go on while there is a cursor, even when a
  // page comes back empty.
  std::erase_if(read->items, [&](const api::Project& project) {
    return !project_matches_query(query, project);
  });
  return read;
}

// The filter sent to Linear covers only the project; the rest of the query is tested here. To fill
// a page despite dropped documents, this walks several Linear pages, unlike the task and project
// queries, which send one list request.
SourceResult<api::Page<api::Document>> LinearSource::query_documents(
    const api::DocumentQuery& query, const api::PageRequest& page) {
  const std::uint32_t size = capped_page_size(page.limit);
  const auto* asked = std::get_if<api::ProjectFilter::Is>(&query.project.value);
  // The query asks for a project other than the configured one, so nothing can match and an empty
  // last page is answered without a request.
  if (asked != nullptr && project() && asked->id != *project()) return api::Page<api::Document>{};
  nlohmann::json filter = nlohmann::json::object();
  // When the query and the source both name a project, the check above has made them equal, so the
  // order of these branches does not change the filter. With neither, the filter stays an empty
  // object and does not restrict the list.
  if (asked != nullptr) {
    filter = {{"project", {{"id", {{"eq", asked->id}}}}}};
  } else if (project()) {
    filter = {{"project", {{"id", {{"eq", *project()}}}}}};
  }
  api::Page<api::Document> kept;
  LinearWalkGuard guard("documents");
  std::optional<std::string> after = cursor_text(page.cursor);
  // Counts nodes over all pages of this call before filtering, so that documents dropped by the
  // query still count as an answer.
  std::size_t nodes = 0;
  while (true) {
    guard.sent(after);
    // Only what is still missing is asked for, so the page never overflows.
    const auto missing = static_cast<std::uint32_t>(size - kept.items.size());
    auto read = fetch_node_page<api::Document>(
        *this, documents_page_query, list_variables(missing, after, filter), "documents",
        [](const nlohmann::json& node) { return read_document_node(node); });
    if (!read) return std::unexpected(std::move(read.error()));
    nodes += read->items.size();
    for (api::Document& document : read->items) {
      if (document_matches_query(query, document, project())) {
        kept.items.push_back(std::move(document));
      }
    }
    const std::optional<std::string> next = cursor_text(read->next);
    if (auto checked = guard.answered(next); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    // The end of the list comes before the size test, so a page that fills up exactly on the last
    // node carries no cursor.
    if (!next) {
      // Documents are not scoped to the team: only a configured project
      // that the filter named is resolved.
      if ((asked == nullptr || asked->id == project()) &&
          first_page_empty(page, nodes, std::nullopt)) {
        if (auto scoped = check_configured_scope(*this, false, true); !scoped) {
          return std::unexpected(std::move(scoped.error()));
        }
      }
      return kept;
    }
    // The page is full and more remains, so the walk stops and hands the caller the cursor it
    // would have used itself.
    if (kept.items.size() >= size) {
      kept.next = api::Cursor{*next};
      return kept;
    }
    after = next;
  }
}

}  // namespace veltrax::linear
