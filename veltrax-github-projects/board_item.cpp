/*
 * Turns GitHub's JSON for a board item or an issue into a Resolved record, and derives status,
 * priority, fields and dependencies from such JSON and records. A board item goes straight to
 * read_board_item. An issue read by itself goes through read_item_memberships, which finds its
 * membership on this board, on further pages if need be, and rebuilds the item shape that
 * read_board_item takes. A finished record is stored in two views of the source before it is
 * returned. The first error ends a read, so the order of the steps decides which error the caller
 * sees.
 */
#include "veltrax-github-projects/board_item.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/ascii.hpp"
#include "platform/quoted.hpp"
#include "veltrax-github-projects/assets.hpp"
#include "veltrax-github-projects/board_fields.hpp"
#include "veltrax-github-projects/fields.hpp"
#include "veltrax-github-projects/operations.hpp"
#include "veltrax-github-projects/slot.hpp"
#include "veltrax-github-projects/source.hpp"
#include "veltrax-plugin-api/metadata.hpp"

namespace veltrax::github {

namespace {

using api::SourceError;

// The space is part of the match and is cut off with the rest: "DESIGN: Cache" is a document
// titled "Cache", while "DESIGN:Cache" is ordinary work that keeps its whole title.
constexpr std::string_view kDocumentTitlePrefix = "DESIGN: ";
constexpr std::string_view kMembershipsPhrase =
    "reading one issue's board memberships past the page it came with";

template <class T>
using Read = std::expected<T, SourceError>;

// The first field value whose field is named exactly `name`.
const nlohmann::json* field_value_named(const nlohmann::json& field_values, std::string_view name) {
  if (!field_values.is_array()) return nullptr;
  for (const nlohmann::json& node : field_values) {
    const nlohmann::json* field_name = json_at(node, "/field/name");
    if (field_name != nullptr && field_name->is_string() &&
        field_name->get_ref<const std::string&>() == name) {
      return &node;
    }
  }
  return nullptr;
}

// Copies text that borrows from the answer's JSON, because a record outlives that answer.
std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

bool is_document_title(std::string_view title) {
  return title.starts_with(kDocumentTitlePrefix);
}

// The slot's item kind; a damaged record names the issue.
Read<std::optional<api::ItemKind>> slot_item_kind(const api::Metadata& slot,
                                                  std::string_view content_id) {
  auto kind = api::item_kind_from_metadata(slot);
  if (!kind) {
    return std::unexpected(
        SourceError::malformed(fmt::format("GitHub issue {}: {}", content_id, kind.error())));
  }
  return *kind;
}

// What the record reads from its content node, in the reader's order, up to
// its title.
struct ContentHead {
  // The body before parse_metadata_slot splits it into content and metadata. The record keeps it
  // beside the split parts, and held_dependencies hands it on with the blockers.
  std::optional<std::string> raw_body;
  SlotContent slot;
  std::optional<std::string> parent;
  // Stays 0 for a draft, since the count is read for issues alone.
  std::uint64_t sub_issues = 0;
  std::string id;
  std::optional<api::ItemKind> slot_kind;
};

// The id is read after the body, slot, parent and sub-issue count, so a fault in one of those is
// reported first. The slot's kind comes last because its error message names the id.
Read<ContentHead> read_content_head(const nlohmann::json& content, ContentKind content_kind) {
  ContentHead head;
  auto body = optional_string_field(content, "body");
  if (!body) return std::unexpected(std::move(body.error()));
  head.raw_body = owned(*body);
  auto slot = parse_metadata_slot(head.raw_body);
  if (!slot) return std::unexpected(std::move(slot.error()));
  head.slot = std::move(*slot);
  // An empty object stands in for an absent `parent`, so the lookup of `id` finds nothing and the
  // record has no parent.
  static const nlohmann::json kNoParent = nlohmann::json::object();
  const nlohmann::json* parent = json_at(content, "/parent");
  auto parent_id = optional_string_field(parent == nullptr ? kNoParent : *parent, "id");
  if (!parent_id) return std::unexpected(std::move(parent_id.error()));
  head.parent = owned(*parent_id);
  if (content_kind == ContentKind::issue) {
    auto total = sub_issue_total(content);
    if (!total) return std::unexpected(std::move(total.error()));
    head.sub_issues = *total;
  }
  auto id = required_string_field(content, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  head.id = std::string(*id);
  auto kind = slot_item_kind(head.slot.metadata, head.id);
  if (!kind) return std::unexpected(std::move(kind.error()));
  head.slot_kind = *kind;
  return head;
}

// The fields this item's values name, read like a board's own list.
std::vector<nlohmann::json> inferred_fields(const nlohmann::json& field_values) {
  // Keeps the order of the values and leaves out those infer_board_field cannot type. The result
  // covers just fields this item has a value for, not the board's whole list.
  std::vector<nlohmann::json> fields;
  for (const nlohmann::json& node : field_values) {
    if (auto field = infer_board_field(node)) fields.push_back(std::move(*field));
  }
  return fields;
}

// Keeps two histories of one id: resolved_items holds the latest record, read_this_run each
// distinct state seen. Reading states A, A and B of an item leaves B in the first and the list A,
// B in the second. The first lock is released before the second is taken, so the two are not held
// together.
Read<void> store_resolved(GitHubProjectsSource& source, const Resolved& record) {
  {
    auto records = source.views.resolved_items.lock();
    if (!records) return std::unexpected(std::move(records.error()));
    (**records).insert_or_assign(record.id, record);
  }
  auto read = source.views.read_this_run.lock();
  if (!read) return std::unexpected(std::move(read.error()));
  ResolvedList& states = (**read)[record.id];
  if (std::find(states.begin(), states.end(), record) == states.end()) states.push_back(record);
  return {};
}

// Gives none for an item whose content is null or is neither a draft nor an issue, and an error
// for anything it cannot read in the other two. Callers can thus skip a none but must not treat an
// error as a missing item.
Read<std::optional<Resolved>> read_board_item_steps(GitHubProjectsSource& source,
                                                    const nlohmann::json& item) {
  // The content and what it is.
  const nlohmann::json* content = item.is_object() ? json_at(item, "/content") : nullptr;
  // An absent `content` means the answer has the wrong shape and is an error, while a `content` of
  // null is an answer in itself and skips the item.
  if (content == nullptr) return std::unexpected(malformed_answer(PROJECT_ITEM_MISSING_CONTENT));
  if (content->is_null()) return std::nullopt;
  auto type_name = required_string_field(*content, "__typename");
  if (!type_name) return std::unexpected(std::move(type_name.error()));
  ContentKind content_kind;
  if (*type_name == "DraftIssue") {
    content_kind = ContentKind::draft_issue;
  } else if (*type_name == "Issue") {
    content_kind = ContentKind::issue;
  } else {
    return std::nullopt;
  }
  // Nested connections are read whole or not at all.
  const nlohmann::json* field_connection = json_at(item, "/fieldValues");
  if (field_connection == nullptr) {
    return std::unexpected(SourceError::malformed("GitHub project item is missing fieldValues"));
  }
  // A value cut off at a page's end would look unset. With Status missing that way, for example,
  // an open issue would be recorded as "Open" instead of under its real option.
  if (auto whole = require_complete_connection(*field_connection, "project item field values");
      !whole) {
    return std::unexpected(std::move(whole.error()));
  }
  const nlohmann::json* field_values = json_at(*field_connection, "/nodes");
  if (field_values == nullptr || !field_values->is_array()) {
    return std::unexpected(
        SourceError::malformed("GitHub project item fieldValues.nodes is not an array"));
  }
  // Labels may be absent or null, but a connection that is there must be complete.
  if (const nlohmann::json* labels = json_at(*content, "/labels");
      labels != nullptr && !labels->is_null()) {
    if (auto whole = require_complete_connection(*labels, "content labels"); !whole) {
      return std::unexpected(std::move(whole.error()));
    }
  }
  auto head = read_content_head(*content, content_kind);
  if (!head) return std::unexpected(std::move(head.error()));
  Resolved record;
  record.content_kind = content_kind;
  record.raw_body = std::move(head->raw_body);
  record.body = std::move(head->slot.content);
  record.slot = std::move(head->slot.metadata);
  record.parent = std::move(head->parent);
  record.id = std::move(head->id);
  // The title decides a document; else parent, sub-issues and the slot.
  auto title = required_string_field(*content, "title");
  if (!title) return std::unexpected(std::move(title.error()));
  // The title prefix outranks the rest: a document stays one even with sub-issues or a slot that
  // says project.
  if (is_document_title(*title)) {
    record.kind = BoardKind::document();
    record.title = std::string(title->substr(kDocumentTitlePrefix.size()));
  } else {
    // A parent makes the item a task whatever else it has: with a parent and 3 sub-issues it is a
    // task, with no parent and 0 sub-issues but a slot kind of project it is a project.
    // read_related_issue applies the same rule to bare issue nodes, so a change here must be made
    // there too.
    const bool project =
        !record.parent && (head->sub_issues > 0 || head->slot_kind == api::ItemKind::project);
    record.kind = BoardKind::work(project ? api::ItemKind::project : api::ItemKind::task);
    record.title = std::string(*title);
  }
  // Repositories and classification.
  if (const nlohmann::json* name = json_at(*content, "/repository/nameWithOwner");
      name != nullptr && name->is_string()) {
    auto repository = repository_name_with_owner(name->get_ref<const std::string&>());
    if (!repository) return std::unexpected(SourceError::malformed(repository.error()));
    record.own_repository = std::move(*repository);
  }
  // Once the slot has the key, its list replaces the issue's own repository completely. The own
  // repository fills in only when the key is absent, and it stays available in own_repository in
  // both cases.
  if (record.slot.contains(api::Repository::METADATA_KEY)) {
    auto repositories = api::repositories_from_metadata(record.slot);
    if (!repositories) return std::unexpected(SourceError::malformed(repositories.error()));
    record.repositories = std::move(*repositories);
  } else if (record.own_repository) {
    record.repositories = {*record.own_repository};
  }
  auto classification = api::classification_from_metadata(record.slot);
  if (!classification) return std::unexpected(SourceError::malformed(classification.error()));
  record.classification = *classification;
  // A document delivers nothing, whatever its slot says.
  if (record.kind != BoardKind::document()) {
    auto delivers =
        metadata_value_for_key(record.slot, api::DELIVERS_METADATA_KEY, record.id, source);
    if (!delivers) return std::unexpected(std::move(delivers.error()));
    auto delivered_by =
        metadata_value_for_key(record.slot, api::DELIVERED_BY_METADATA_KEY, record.id, source);
    if (!delivered_by) return std::unexpected(std::move(delivered_by.error()));
    record.delivers = std::move(*delivers);
    record.delivered_by = std::move(*delivered_by);
  }
  // Status, priority, the board and the item.
  auto state = read_status_field_value(*field_values, *content);
  if (!state) return std::unexpected(std::move(state.error()));
  auto priority = read_held_priority(source, *field_values);
  if (!priority) return std::unexpected(std::move(priority.error()));
  record.priority = std::move(*priority);
  // An empty or non-string id leaves board_id unset. read_carried_board_fields and board_handles
  // then give none instead of working with an unusable id.
  if (const nlohmann::json* board = json_at(item, "/project/id");
      board != nullptr && board->is_string() && !board->get_ref<const std::string&>().empty()) {
    record.board_id = board->get<std::string>();
  }
  auto item_id = required_string_field(item, "id");
  if (!item_id) return std::unexpected(std::move(item_id.error()));
  record.item_id = std::string(*item_id);
  // A document is not a project, so its status is read against the task targets.
  const bool project = record.kind == BoardKind::work(api::ItemKind::project);
  record.status =
      issue_state_status(source.statuses.of(project ? api::ItemKind::project : api::ItemKind::task),
                         state->option, state->closed, state->state_reason);
  // The option is kept as the board holds it, beside the status whose name may be a fallback such
  // as "Open". option_to_write returns this raw value, so a fallback name is not written back as
  // if it were an option.
  record.option = state->option;
  record.closed = state->closed;
  // Labels and the board's text fields.
  auto labels = read_content_labels(*content);
  if (!labels) return std::unexpected(std::move(labels.error()));
  record.labels = std::move(*labels);
  auto origin = text_field_value(*field_values, api::ORIGIN_KEY);
  if (!origin) return std::unexpected(std::move(origin.error()));
  // An empty origin text counts as no origin.
  if (*origin && !(*origin)->empty()) record.origin = std::move(*origin);
  auto projected = read_projected_fields(source.metadata_fields, *field_values);
  if (!projected) return std::unexpected(std::move(projected.error()));
  record.projected = std::move(*projected);
  // What the content says of itself.
  if (content_kind == ContentKind::issue) {
    // Asked of issues alone, because a draft has no issue number.
    auto number = issue_number(*content);
    if (!number) return std::unexpected(std::move(number.error()));
    record.number = *number;
  }
  auto url = optional_string_field(*content, "url");
  if (!url) return std::unexpected(std::move(url.error()));
  record.url = owned(*url);
  // Each row gives the node to read, the member and where the time goes. `updatedAt` appears twice
  // on purpose: the content and its board item carry separate times, and the item's goes to
  // item_updated_at.
  for (auto [from, name, into] : {std::tuple{content, "createdAt", &record.created_at},
                                  std::tuple{content, "updatedAt", &record.updated_at},
                                  std::tuple{&item, "updatedAt", &record.item_updated_at}}) {
    auto time = optional_timestamp_field(*from, name);
    if (!time) return std::unexpected(std::move(time.error()));
    *into = *time;
  }
  // The two counts are optional: a missing or unusable number leaves none and does not fail the
  // record.
  record.comment_count = unsigned_integer_at(*content, "/commentCount/totalCount");
  record.relationship_events = unsigned_integer_at(*content, "/relationshipEvents/totalCount");
  auto served_at = optional_timestamp_field(*content, "veltraxServedAt");
  if (!served_at) return std::unexpected(std::move(served_at.error()));
  // The content's own time wins, and the item's is read only when the content has none.
  if (!*served_at) {
    served_at = optional_timestamp_field(item, "veltraxServedAt");
    if (!served_at) return std::unexpected(std::move(served_at.error()));
  }
  record.served_at = *served_at;
  // The fields it names, the board's fields and its blockers.
  record.fields = inferred_fields(*field_values);
  auto board_fields = read_carried_board_fields(*content, record.board_id);
  if (!board_fields) return std::unexpected(std::move(board_fields.error()));
  record.board_fields = std::move(*board_fields);
  auto blocked_by = read_blocked_by(*content);
  if (!blocked_by) return std::unexpected(std::move(blocked_by.error()));
  record.blocked_by = std::move(*blocked_by);
  // Storing is the last step, so a read that fails part way puts nothing into the views.
  if (auto stored = store_resolved(source, record); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  return record;
}

// The board item node of a membership and the issue it belongs to.
Read<nlohmann::json> membership_item(const nlohmann::json& membership,
                                     const nlohmann::json& issue) {
  // Gives the membership the shape of a board item, with the whole issue copied in as `content`,
  // so both ways of reading share one reader. Missing members become null: a null `updatedAt` may
  // pass as no time, but a null `fieldValues` still fails there because it has no `nodes` array.
  auto id = required_string_field(membership, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  nlohmann::json item = {{"id", *id}};
  for (const char* member : {"updatedAt", "project", "fieldValues"}) {
    const nlohmann::json* value = json_at(membership, std::string("/") + member);
    item[member] = value == nullptr ? nlohmann::json() : *value;
  }
  item["content"] = issue;
  return item;
}

Read<const nlohmann::json*> membership_nodes(const nlohmann::json& connection) {
  const nlohmann::json* nodes = json_at(connection, "/nodes");
  if (nodes == nullptr || !nodes->is_array()) {
    return std::unexpected(malformed_answer(PROJECT_ITEMS_NODES_NOT_ARRAY));
  }
  return nodes;
}

// The cursor of the next page of memberships; none after the last page.
Read<std::optional<std::string>> next_memberships_cursor(const nlohmann::json& connection) {
  const nlohmann::json* page_info = json_at(connection, "/pageInfo");
  if (page_info == nullptr)
    return std::unexpected(malformed_answer(PROJECT_ITEMS_WITHOUT_PAGE_INFO));
  auto more = required_bool_field(*page_info, "hasNextPage");
  if (!more) return std::unexpected(std::move(more.error()));
  if (!*more) return std::nullopt;
  // The cursor is required only when another page exists, so a last page may carry a null
  // endCursor. It is returned as a copy, which lets the caller overwrite the page it came from.
  auto cursor = required_string_field(*page_info, "endCursor");
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  return std::string(*cursor);
}

// This board's membership on the pages after the one the issue came with,
// walked under the cursor guard; null when the issue is not on the board.
// `page` keeps the answer the membership is in.
Read<const nlohmann::json*> find_membership_on_later_pages(GitHubProjectsSource& source,
                                                           const nlohmann::json& issue,
                                                           const nlohmann::json& first_page,
                                                           nlohmann::json& page) {
  auto cursor = next_memberships_cursor(first_page);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  // With no page after the first, the caller's search has already covered every membership, and
  // the issue is not on this board.
  if (!*cursor) return nullptr;
  // The page the issue came with is the walk's first.
  CursorWalk walk(kMembershipsPhrase);
  if (auto first = walk.admit(std::nullopt); !first) return std::unexpected(first.error());
  // Each cursor is put to the walk before its page is requested. The loop below has no bound of
  // its own, so an error from the walk is what stops it when paging goes wrong.
  if (auto admitted = walk.admit(*cursor); !admitted) return std::unexpected(admitted.error());
  auto issue_id = required_string_field(issue, "id");
  if (!issue_id) return std::unexpected(std::move(issue_id.error()));
  while (true) {
    auto answer = send_checked_request(source, READ_ISSUE_MEMBERSHIPS,
                                       {{"id", *issue_id},
                                        {"first", 100},
                                        {"after", **cursor},
                                        {"nestedFirst", NESTED_PAGE_SIZE}});
    if (!answer) return std::unexpected(std::move(answer.error()));
    // The answer moves into the caller's variable because the returned pointer borrows from it.
    // Each turn replaces the page before, which is fine since that page had no match and the
    // cursor is a copy.
    page = std::move(*answer);
    const nlohmann::json* connection = json_at(page, "/node/projectItems");
    // An issue that is gone or has no connection on a later page counts as not on the board,
    // whereas read_item_memberships treats a missing connection on the first page as an error.
    if (connection == nullptr || connection->is_null()) return nullptr;
    auto nodes = membership_nodes(*connection);
    if (!nodes) return std::unexpected(std::move(nodes.error()));
    if (const nlohmann::json* ours =
            find_board_membership(**nodes, source.owner, source.project_number)) {
      return ours;
    }
    cursor = next_memberships_cursor(*connection);
    if (!cursor) return std::unexpected(std::move(cursor.error()));
    if (!*cursor) return nullptr;
    if (auto admitted = walk.admit(*cursor); !admitted) return std::unexpected(admitted.error());
  }
}

}  // namespace

// Keeps an absent path apart from a null value: in `{"a": null}`, "/a" gives a pointer to the JSON
// null and "/b" gives nullptr. Callers that accept neither must test both. The pointer borrows
// from `value`, and a non-empty path must begin with a slash or the JSON library throws.
const nlohmann::json* json_at(const nlohmann::json& value, std::string_view pointer) {
  const nlohmann::json::json_pointer at{std::string(pointer)};
  return value.contains(at) ? &value.at(at) : nullptr;
}

std::optional<std::uint64_t> unsigned_integer_at(const nlohmann::json& value,
                                                 std::string_view pointer) {
  const nlohmann::json* found = json_at(value, pointer);
  return found == nullptr ? std::nullopt : unsigned_integer(*found);
}

// Project numbers are counted per owner, so number 7 can exist under two owners and both parts
// must match. Logins are compared without regard to ASCII case, as GitHub treats them. A
// membership without a readable number or login is passed over, not reported.
const nlohmann::json* find_board_membership(const nlohmann::json& memberships,
                                            std::string_view owner, std::uint32_t project_number) {
  if (!memberships.is_array()) return nullptr;
  for (const nlohmann::json& membership : memberships) {
    if (unsigned_integer_at(membership, "/project/number") != project_number) continue;
    const nlohmann::json* login = json_at(membership, "/project/owner/login");
    if (login != nullptr && login->is_string() &&
        platform::equals_ignoring_ascii_case(login->get_ref<const std::string&>(), owner)) {
      return &membership;
    }
  }
  return nullptr;
}

// Puts the web host in front, so "octo/app" is parsed as "github.com/octo/app". The error is plain
// text that the caller wraps in its own kind of error.
std::expected<api::Repository, std::string> repository_name_with_owner(
    std::string_view name_with_owner) {
  return api::parse_repository_origin(std::string(GITHUB_WEB_HOST) + "/" +
                                      std::string(name_with_owner));
}

std::expected<std::optional<Resolved>, api::SourceError> read_board_item(
    GitHubProjectsSource& source, const nlohmann::json& item) {
  return read_board_item_steps(source, item);
}

// None has two meanings here: the node is not an issue, or it is an issue that is not on this
// board. Nothing is stored in either case, since storing happens in read_board_item.
std::expected<std::optional<Resolved>, api::SourceError> read_item_memberships(
    GitHubProjectsSource& source, const nlohmann::json& node) {
  auto type_name = optional_string_field(node, "__typename");
  if (!type_name) return std::unexpected(std::move(type_name.error()));
  if (*type_name != "Issue") return std::nullopt;
  const nlohmann::json* memberships = json_at(node, "/projectItems");
  if (memberships == nullptr) return std::unexpected(malformed_answer(ISSUE_MISSING_PROJECT_ITEMS));
  auto nodes = membership_nodes(*memberships);
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  // The page that came with the issue is searched first, so a further request goes out only when
  // it has no match and reports more pages.
  const nlohmann::json* ours = find_board_membership(**nodes, source.owner, source.project_number);
  nlohmann::json later_page;  // holds `ours` when a further page had it
  if (ours == nullptr) {
    auto found = find_membership_on_later_pages(source, node, *memberships, later_page);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found == nullptr) return std::nullopt;
    ours = *found;
  }
  auto item = membership_item(*ours, node);
  if (!item) return std::unexpected(std::move(item.error()));
  return read_board_item(source, *item);
}

// Decides the kind of an issue from its bare node, without a board item and without storing a
// record. A document is refused before anything else is considered.
std::expected<api::ItemKind, api::SourceError> read_related_issue(const nlohmann::json& node) {
  auto id = required_string_field(node, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto title = required_string_field(node, "title");
  if (!title) return std::unexpected(std::move(title.error()));
  if (is_document_title(*title)) {
    return std::unexpected(SourceError::refused(fmt::format(
        "GitHub issue {} is a document of this board — its title begins {} — and nothing may "
        "depend on a document or be depended on by one; next: remove that issue's blocking "
        "relationship on this board",
        *id, platform::quoted_form(kDocumentTitlePrefix))));
  }
  if (const nlohmann::json* parent = json_at(node, "/parent");
      parent != nullptr && !parent->is_null()) {
    auto parent_id = optional_string_field(*parent, "id");
    if (!parent_id) return std::unexpected(std::move(parent_id.error()));
    // A parent settles the kind at once, before the body is parsed, so a sub-issue with a damaged
    // slot still reads as a task. A parent object without an id falls through to the checks below.
    if (*parent_id) return api::ItemKind::task;
  }
  auto body = optional_string_field(node, "body");
  if (!body) return std::unexpected(std::move(body.error()));
  auto slot = parse_metadata_slot(owned(*body));
  if (!slot) return std::unexpected(std::move(slot.error()));
  auto kind = slot_item_kind(slot->metadata, *id);
  if (!kind) return std::unexpected(std::move(kind.error()));
  auto total = sub_issue_total(node);
  if (!total) return std::unexpected(std::move(total.error()));
  // The condition is the whole `||` expression: either sub-issues or the slot's own word makes a
  // project.
  return *total > 0 || *kind == api::ItemKind::project ? api::ItemKind::project
                                                       : api::ItemKind::task;
}

// For a closed issue the reason alone picks the category and the board's option just gives the
// name: closed as NOT_PLANNED with the option "In Progress" is cancelled, named "In Progress". A
// missing reason counts as completed, and one the code does not list, such as DUPLICATE, gives
// unknown.
api::Status issue_state_status(const StatusTargets& targets,
                               const std::optional<std::string>& option, bool closed,
                               const std::optional<std::string>& state_reason) {
  if (closed) {
    if (!state_reason || *state_reason == "COMPLETED") {
      return {api::StatusCategory::done, option.value_or("Done")};
    }
    if (*state_reason == "NOT_PLANNED") {
      return {api::StatusCategory::cancelled, option.value_or("Cancelled")};
    }
    return {api::StatusCategory::unknown, option.value_or("Closed")};
  }
  // The fallback takes part in the match below, so an item without an option still gets a category
  // when a target is named "open".
  std::string name = option.value_or("Open");
  // Targets stand in category order; `unknown`, the last, is never read.
  for (std::size_t i = 0; i + 1 < targets.size(); ++i) {
    const std::string* target = targets[i].option_name();
    if (target != nullptr && platform::equals_ignoring_ascii_case(*target, name)) {
      return {static_cast<api::StatusCategory>(i), std::move(name)};
    }
  }
  return {api::StatusCategory::unknown, std::move(name)};
}

// Gives JSON null when there is no target. A closed target becomes CLOSED with its reason, and any
// other variant becomes OPEN without one.
nlohmann::json issue_state_input(const std::optional<StatusTarget>& target) {
  if (!target) return nullptr;
  if (target->variant == StatusTarget::Variant::closed) {
    return {{"value", "CLOSED"}, {"stateReason", std::string(word(target->close))}};
  }
  return {{"value", "OPEN"}};
}

std::expected<StatusFieldValue, api::SourceError> read_status_field_value(
    const nlohmann::json& field_values, const nlohmann::json& content) {
  StatusFieldValue value;
  // A Status value that is there but has no string `name` is an error, not an unset status.
  if (const nlohmann::json* status = field_value_named(field_values, "Status")) {
    auto name = required_string_field(*status, "name");
    if (!name) return std::unexpected(std::move(name.error()));
    value.option = std::string(*name);
  }
  auto state = optional_string_field(content, "state");
  if (!state) return std::unexpected(std::move(state.error()));
  // Content without a state, such as a draft, compares unequal and so counts as open.
  value.closed = *state == "CLOSED";
  auto reason = optional_string_field(content, "stateReason");
  if (!reason) return std::unexpected(std::move(reason.error()));
  value.state_reason = owned(*reason);
  return value;
}

// Without a mapping the board's Priority value is not looked at, and the result is the same as for
// an item with no value. An option that no level maps to is kept by name as unmapped, so a later
// write can still tell it from no priority.
std::expected<HeldPriority, api::SourceError> read_held_priority(
    const GitHubProjectsSource& source, const nlohmann::json& field_values) {
  if (!source.priority_mapping) return HeldPriority::read(api::Priority::none);
  const nlohmann::json* held = field_value_named(field_values, "Priority");
  if (held == nullptr) return HeldPriority::read(api::Priority::none);
  auto name = required_string_field(*held, "name");
  if (!name) return std::unexpected(std::move(name.error()));
  const ResolvedPriorityMapping& mapping = *source.priority_mapping;
  // Levels are tried from urgent down to low, so if two share an option name the more urgent one
  // is read.
  for (const auto& [level, option] : {std::pair{api::Priority::urgent, &mapping.urgent},
                                      std::pair{api::Priority::high, &mapping.high},
                                      std::pair{api::Priority::medium, &mapping.medium},
                                      std::pair{api::Priority::low, &mapping.low}}) {
    if (platform::equals_ignoring_ascii_case(*option, *name)) {
      return HeldPriority::read(level);
    }
  }
  return HeldPriority::unmapped(std::string(*name));
}

// The result is keyed by the board's field name, and a field without text gets no entry. A field
// configured twice ends up as one entry.
std::expected<std::map<std::string, std::string>, api::SourceError> read_projected_fields(
    std::span<const MetadataFieldConfig> metadata_fields, const nlohmann::json& field_values) {
  std::map<std::string, std::string> projected;
  for (const MetadataFieldConfig& entry : metadata_fields) {
    auto text = text_field_value(field_values, entry.field);
    if (!text) return std::unexpected(std::move(text.error()));
    if (*text) projected.insert_or_assign(entry.field, std::move(**text));
  }
  return projected;
}

// None means that the answer did not carry this board's list. Boards with another id are passed
// over before their lists are checked, so an incomplete list of some other board does not fail the
// read.
std::expected<std::optional<nlohmann::json>, api::SourceError> read_carried_board_fields(
    const nlohmann::json& content, const std::optional<std::string>& board_id) {
  if (!board_id) return std::nullopt;
  const nlohmann::json* boards = json_at(content, "/boards/nodes");
  if (boards == nullptr || !boards->is_array()) return std::nullopt;
  for (const nlohmann::json& board : *boards) {
    const nlohmann::json* id = json_at(board, "/project/id");
    if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>() != *board_id) {
      continue;
    }
    const nlohmann::json* fields = json_at(board, "/project/fields");
    if (fields == nullptr || fields->is_null()) return std::nullopt;
    if (auto whole = require_complete_connection(*fields, "board fields"); !whole) {
      return std::unexpected(std::move(whole.error()));
    }
    return *fields;
  }
  return std::nullopt;
}

// Each id variable gets a value whatever the number of ids, with the last id repeated as padding:
// for A and B, id0 is A, and id1 and all after it are B. The answer can therefore hold the same
// issue several times. With no ids all are null. Ids past kIssueBatchSize are not sent, so callers
// must split longer lists.
nlohmann::json batch_read_variables(std::span<const std::string> ids,
                                    const std::optional<api::PageRequest>& page) {
  nlohmann::json variables = nlohmann::json::object();
  for (std::size_t i = 0; i < kIssueBatchSize; ++i) {
    const std::string name = "id" + std::to_string(i);
    if (ids.empty()) {
      variables[name] = nullptr;
    } else {
      variables[name] = ids[std::min(i, ids.size() - 1)];
    }
  }
  // 100 is the most GitHub gives in one page: a limit of 250 is cut to 100, while 20 stays 20.
  // Without a page request the size is 100 and comments are switched off.
  variables["first"] = page ? std::min<std::uint32_t>(page->limit, 100) : 100;
  variables["comments"] = page.has_value();
  variables["nestedFirst"] = NESTED_PAGE_SIZE;
  variables["boardItems"] = 3;
  variables["duplicates"] = true;
  return variables;
}

std::expected<std::vector<api::TaskRef>, api::SourceError> metadata_value_for_key(
    const api::Metadata& metadata, std::string_view key, const std::string& item_id,
    const GitHubProjectsSource& source) {
  const auto found = metadata.find(key);
  // An absent key is passed on as a null pointer, so read_task_ref_list decides what a missing
  // list means.
  const nlohmann::json* stored = found == metadata.end() ? nullptr : &found->second;
  std::optional<api::SourceName> source_name;
  // A configured name that SourceName does not accept leaves source_name unset and is not an error
  // here.
  if (auto name = api::SourceName::create(source.name)) source_name = std::move(*name);
  auto list = api::read_task_ref_list(key, item_id, source_name, stored);
  if (!list) return std::unexpected(SourceError::malformed(std::move(list.error())));
  return std::move(*list);
}

// An id that fails the check gives none and its error is dropped, whereas board_fields reports the
// same failure to its caller.
std::optional<std::string> board_project_id(const Resolved& record) {
  if (!record.board_id || !require_node_id(*record.board_id)) return std::nullopt;
  return record.board_id;
}

// Gives the id and the field list as a pair or not at all, so a caller cannot combine this
// record's id with no fields.
std::optional<BoardHandles> board_handles(const Resolved& record) {
  auto board_id = board_project_id(record);
  if (!board_id || !record.board_fields) return std::nullopt;
  return BoardHandles{std::move(*board_id), *record.board_fields};
}

// Searches the fields inferred from the item's values. False means the item holds no text or
// single-select value under that exact name, not that the board lacks the field.
bool has_field_named(const Resolved& record, std::string_view name) {
  return std::ranges::any_of(record.fields, [&](const nlohmann::json& field) {
    const nlohmann::json* field_name = json_at(field, "/name");
    return field_name != nullptr && field_name->is_string() &&
           field_name->get_ref<const std::string&>() == name;
  });
}

// What was asked for wins. Otherwise the record's current option is repeated, so a write that does
// not mention the status keeps it.
std::optional<std::string> option_to_write(const std::optional<std::string>& asked,
                                           const Resolved* record) {
  if (asked) return asked;
  if (record != nullptr) return record->option;
  return std::nullopt;
}

// An existing record's priority wins even when it is none or unmapped. The fallback serves only
// when there is no record.
HeldPriority priority_to_write(const Resolved* record, HeldPriority fallback) {
  return record != nullptr ? record->priority : std::move(fallback);
}

// An unset blocked_by gives none, so a caller can tell blockers that were not read from blockers
// that were.
std::optional<HeldDependencies> held_dependencies(const Resolved* record) {
  if (record == nullptr || !record->blocked_by) return std::nullopt;
  return HeldDependencies{*record->blocked_by, record->raw_body};
}

// Two unset names are not the same option: both sides must hold a name before they are compared.
bool same_option_name(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a && b && platform::equals_ignoring_ascii_case(*a, *b);
}

// Sends no request: the field list comes from the given board, else from what the board-fields
// view already holds. None therefore does not mean that the board has no fields.
std::optional<nlohmann::json> board_field_table(const std::optional<BoardView>& board,
                                                GitHubProjectsSource& source) {
  if (board) return board->fields;
  auto view = source.views.board_fields.lock();
  // An inconsistent view reads as none here; the callers that need the
  // fields meet its error when they read them.
  if (!view || !**view) return std::nullopt;
  return (**view)->fields;
}

}  // namespace veltrax::github
