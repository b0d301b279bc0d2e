/*
 * Fetches issues, drafts, sub-issues and board pages from GitHub and turns the answers into
 * `Resolved` records. A lookup by id goes from the nearest copy outwards: `resolve_item` tries the
 * held view, then `read_issue` tries the records created in this run and only then sends a
 * request, handing drafts on to `read_draft`. Lists are read page by page, and `merge_run_records`
 * lays the run's own records over a list already read. Throughout, an empty optional inside a
 * successful result means the item is not there for this board, while an unexpected result means
 * the read itself failed.
 */
#include "veltrax-github-projects/reads.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "veltrax-github-projects/board_fields.hpp"
#include "veltrax-github-projects/board_item.hpp"
#include "veltrax-github-projects/fields.hpp"
#include "veltrax-github-projects/operations.hpp"
#include "veltrax-github-projects/source.hpp"

namespace veltrax::github {

namespace {

using api::SourceError;

// Also the ceiling `read_board_page` puts on its caller's page size, as GitHub's GraphQL API
// accepts at most 100 for `first`.
constexpr std::uint32_t kIssueReadPageSize = 100;
// More than one, so that a draft answered with a second board item shows it in `nodes` and
// `draft_membership` can refuse it.
constexpr std::uint32_t kIssueReadBoardItems = 3;

// A copy of the record this run created under `id`, if any.
api::SourceResult<std::optional<Resolved>> created_record(GitHubProjectsSource& source,
                                                          std::string_view id) {
  auto created = source.views.created_this_run.lock();
  if (!created) return std::unexpected(std::move(created.error()));
  for (const Resolved& record : **created) {
    // Copied while the view is locked, so the caller keeps no reference into a list that another
    // thread may change.
    if (record.id == id) return record;
  }
  return std::nullopt;
}

// `format_text` must hold a single `{}` for the id. It is a runtime argument, so fmt checks it
// when the error is built and throws on a malformed one, not at compile time.
SourceError draft_answer_error(std::string_view format_text, std::string_view id) {
  return SourceError::malformed(fmt::format(fmt::runtime(format_text), id));
}

// The draft's one membership, or none when the draft sits on no board.
api::SourceResult<const nlohmann::json*> draft_membership(const nlohmann::json& draft,
                                                          std::string_view id) {
  // The pointer handed back points into `draft`, so it is good only as long as the caller keeps
  // that JSON alive.
  const nlohmann::json* items = json_at(draft, "/projectV2Items");
  if (items == nullptr)
    return std::unexpected(draft_answer_error("GitHub draft {} is missing projectV2Items", id));
  const nlohmann::json* nodes = json_at(*items, "/nodes");
  if (nodes == nullptr || !nodes->is_array()) {
    return std::unexpected(
        draft_answer_error("GitHub draft {} projectV2Items.nodes is not an array", id));
  }
  const nlohmann::json* page_info = json_at(*items, "/pageInfo");
  if (page_info == nullptr) {
    return std::unexpected(
        draft_answer_error("GitHub draft {} projectV2Items has no pageInfo", id));
  }
  auto has_next = required_bool_field(*page_info, "hasNextPage");
  if (!has_next) return std::unexpected(std::move(has_next.error()));
  // Either sign of a second item is enough: two nodes on this page, or one node with `hasNextPage`
  // true. Picking the first of several could tie the draft to the wrong board item.
  if (*has_next || nodes->size() > 1) {
    return std::unexpected(draft_answer_error(
        "GitHub draft {} reports more board items than the one GitHub links a draft to", id));
  }
  // A null pointer in a successful result stands for no membership; callers must test it before
  // dereferencing.
  if (nodes->empty()) return nullptr;
  return &nodes->front();
}

}  // namespace

// Shared by the single issue read and the sub-issue walk, which adds its own `after` to the
// result.
nlohmann::json issue_read_variables(std::string_view id) {
  return {{"id", id},
          {"first", kIssueReadPageSize},
          {"nestedFirst", NESTED_PAGE_SIZE},
          {"boardItems", kIssueReadBoardItems},
          {"duplicates", true}};
}

// Reads one node with three outcomes: the node's JSON, none when GitHub cannot resolve the id or
// answers null, or the error for any other failure. The node is copied out because the answer it
// sits in ends with this call.
api::SourceResult<std::optional<nlohmann::json>> read_node(GitHubProjectsSource& source,
                                                           const std::string& document,
                                                           const nlohmann::json& variables) {
  auto answer = send_checked_request(source, document, variables);
  if (!answer) {
    if (is_unresolved_node_error(answer.error())) return std::nullopt;
    return std::unexpected(std::move(answer.error()));
  }
  const nlohmann::json* node = json_at(*answer, "/node");
  if (node == nullptr || node->is_null()) return std::nullopt;
  return *node;
}

api::SourceResult<std::optional<Resolved>> read_issue(GitHubProjectsSource& source,
                                                      std::string_view id) {
  auto created = created_record(source, id);
  // Returns both a failed lock and a found record; only a successful miss goes on to GitHub.
  if (!created || *created) return created;
  // Noted before the request is sent, and not at all for a record answered from this run.
  note_read_turn(source, id);
  auto node = read_node(source, READ_ISSUE, issue_read_variables(id));
  if (!node) return std::unexpected(std::move(node.error()));
  if (!*node) return std::nullopt;
  auto type_name = optional_string_field(**node, "__typename");
  if (!type_name) return std::unexpected(std::move(type_name.error()));
  // The issue query only tells that the node is a draft. Its board fields come from a second
  // request, so reading a draft costs two.
  if (*type_name == "DraftIssue") return read_draft(source, id);
  return read_item_memberships(source, **node);
}

api::SourceResult<std::optional<Resolved>> resolve_item(GitHubProjectsSource& source,
                                                        std::string_view id) {
  {
    // The inner block releases the view's lock before `read_issue` runs, so other threads are not
    // held up by a request to GitHub.
    auto records = source.views.resolved_items.lock();
    if (!records) return std::unexpected(std::move(records.error()));
    const auto held = (**records).find(std::string(id));
    if (held != (**records).end()) return held->second;
  }
  return read_issue(source, id);
}

api::SourceResult<std::optional<Resolved>> find_or_read_issue(GitHubProjectsSource& source,
                                                              std::span<const Resolved> records,
                                                              std::string_view id) {
  // The caller's records win over a fresh read, and the first match is taken. The held view is not
  // consulted here, unlike in `resolve_item`.
  for (const Resolved& record : records) {
    if (record.id == id) return record;
  }
  return read_issue(source, id);
}

// Walks the project's sub-issues to the last page. With 230 of them it asks for three pages of
// 100, 100 and 30, first with a null `after` and then with each page's `endCursor`. The result is
// whole or nothing: a failure or an unresolved project on a later page drops the tasks gathered so
// far.
api::SourceResult<std::optional<std::vector<Resolved>>> read_project_tasks(
    GitHubProjectsSource& source, std::string_view project_id) {
  std::vector<Resolved> tasks;
  std::optional<std::string> cursor;
  CursorWalk walk(operation_phrase(READ_PROJECT_TASKS));
  for (;;) {
    if (auto admitted = walk.admit(cursor); !admitted) {
      return std::unexpected(std::move(admitted.error()));
    }
    nlohmann::json variables = issue_read_variables(project_id);
    variables["after"] = cursor ? nlohmann::json(*cursor) : nlohmann::json(nullptr);
    auto answer = send_checked_request(source, READ_PROJECT_TASKS, variables);
    if (!answer) {
      if (is_unresolved_node_error(answer.error())) return std::nullopt;
      return std::unexpected(std::move(answer.error()));
    }
    const nlohmann::json* sub_issues = json_at(*answer, "/node/subIssues");
    // No `subIssues` connection gives none, whereas a connection with an empty `nodes` array gives
    // an empty list.
    if (sub_issues == nullptr || sub_issues->is_null()) return std::nullopt;
    const nlohmann::json* nodes = json_at(*sub_issues, "/nodes");
    if (nodes == nullptr || !nodes->is_array()) {
      return std::unexpected(SourceError::malformed("GitHub subIssues.nodes is not an array"));
    }
    for (const nlohmann::json& node : *nodes) {
      auto record = read_item_memberships(source, node);
      if (!record) return std::unexpected(std::move(record.error()));
      // A sub-issue that yields no record is left out without failing the walk.
      if (*record) tasks.push_back(std::move(**record));
    }
    const nlohmann::json* page_info = json_at(*sub_issues, "/pageInfo");
    if (page_info == nullptr) {
      return std::unexpected(SourceError::malformed("GitHub subIssues connection has no pageInfo"));
    }
    auto has_next = required_bool_field(*page_info, "hasNextPage");
    if (!has_next) return std::unexpected(std::move(has_next.error()));
    if (!*has_next) return tasks;
    // Required only when another page follows, so a last page may lack it.
    auto end_cursor = required_string_field(*page_info, "endCursor");
    if (!end_cursor) return std::unexpected(std::move(end_cursor.error()));
    // Kept as a string of its own, since the answer it was read from ends with this pass.
    cursor = std::string(*end_cursor);
  }
}

// Reads one page of the board; a null `after` asks for the first. A request for 250 items is sent
// as 100, so callers must follow the page info instead of counting on the size they asked for.
api::SourceResult<nlohmann::json> read_board_page(GitHubProjectsSource& source, std::uint32_t first,
                                                  const std::optional<std::string>& after) {
  const nlohmann::json variables{
      {"owner", source.owner},
      {"number", source.project_number},
      {"first", std::min(first, kIssueReadPageSize)},
      {"after", after ? nlohmann::json(*after) : nlohmann::json(nullptr)},
      {"nestedFirst", NESTED_PAGE_SIZE},
      {"duplicates", true}};
  auto answer = send_checked_request(source, READ_BOARD, variables);
  if (!answer) return std::unexpected(std::move(answer.error()));
  const nlohmann::json* board = json_at(*answer, "/owner/projectV2");
  // A missing board is a refusal, not an empty result, because nothing can be read from this
  // source without it.
  if (board == nullptr || board->is_null()) {
    return std::unexpected(SourceError::refused(
        fmt::format("GitHub project {}/{} was not found or is not visible to the token",
                    source.owner, source.project_number)));
  }
  return *board;
}

api::SourceResult<std::vector<Resolved>> merge_run_records(GitHubProjectsSource& source,
                                                           std::vector<Resolved> list) {
  std::vector<Resolved> own;
  {
    // Both views stay locked while they are copied, created before written; code that takes both
    // should keep this order to avoid a deadlock.
    auto created = source.views.created_this_run.lock();
    if (!created) return std::unexpected(std::move(created.error()));
    auto written = source.views.written_this_run.lock();
    if (!written) return std::unexpected(std::move(written.error()));
    // Created records come first, so an issue in both lists is handled twice and its written
    // record ends up in the list.
    for (const ResolvedList* records : {&**created, &**written}) {
      for (const Resolved& record : *records) {
        // Drafts and other kinds stay out of the merge.
        if (record.content_kind == ContentKind::issue) own.push_back(record);
      }
    }
  }
  for (Resolved& record : own) {
    {
      auto resolved = source.views.resolved_items.lock();
      if (!resolved) return std::unexpected(std::move(resolved.error()));
      (**resolved).insert_or_assign(record.id, record);
    }
    // Matching by id replaces a listed record in its place and appends an unlisted one, so the
    // list's order holds and no id is added twice.
    const auto listed = std::ranges::find(list, record.id, &Resolved::id);
    if (listed == list.end()) {
      list.push_back(std::move(record));
      continue;
    }
    // A present time is later than an absent one.
    if (listed->updated_at && (!record.updated_at || *record.updated_at < *listed->updated_at)) {
      // Only the time survives from the listed record. If the list says 12:05 and the run's record
      // 12:00, the run's fields are kept with 12:05.
      record.updated_at = listed->updated_at;
    }
    *listed = std::move(record);
  }
  return list;
}

api::SourceResult<std::optional<Resolved>> read_draft(GitHubProjectsSource& source,
                                                      std::string_view id) {
  const nlohmann::json variables{
      {"id", id}, {"nestedFirst", NESTED_PAGE_SIZE}, {"boardItems", kIssueReadBoardItems}};
  auto answer = send_checked_request(source, READ_DRAFT, variables);
  if (!answer) return std::unexpected(std::move(answer.error()));
  const nlohmann::json* node = json_at(*answer, "/node");
  if (node == nullptr || node->is_null()) return std::nullopt;
  auto type_name = optional_string_field(*node, "__typename");
  if (!type_name) return std::unexpected(std::move(type_name.error()));
  if (*type_name != "DraftIssue") {
    return std::unexpected(
        draft_answer_error("GitHub answered {} as a draft and then as something else", id));
  }
  auto answered_id = required_string_field(*node, "id");
  if (!answered_id) return std::unexpected(std::move(answered_id.error()));
  if (*answered_id != id) {
    return std::unexpected(draft_answer_error("GitHub answered a different draft for {}", id));
  }
  auto membership = draft_membership(*node, id);
  if (!membership) return std::unexpected(std::move(membership.error()));
  // A draft on no board is absent for this source, not an error.
  if (*membership == nullptr) return std::nullopt;
  const nlohmann::json& ours = **membership;
  const nlohmann::json* number_value = json_at(ours, "/project/number");
  const auto number =
      number_value != nullptr ? unsigned_integer(*number_value) : std::optional<std::uint64_t>();
  if (!number) {
    return std::unexpected(
        draft_answer_error("GitHub draft {} board item has no numeric project number", id));
  }
  // Project numbers count per owner: another owner's project of our number
  // is another board.
  if (*number != source.project_number ||
      find_board_membership(nlohmann::json::array({ours}), source.owner, source.project_number) ==
          nullptr) {
    // A draft on another board is likewise absent.
    return std::nullopt;
  }
  const nlohmann::json* project = json_at(ours, "/project");
  if (project == nullptr) {
    return std::unexpected(draft_answer_error("GitHub draft {} board item has no project", id));
  }
  auto project_id = required_string_field(*project, "id");
  if (!project_id) return std::unexpected(std::move(project_id.error()));
  // Asked for only after the number and owner match, so drafts of other boards are turned away
  // without needing the board's fields. The node id then confirms the match.
  auto board = board_fields(source);
  if (!board) return std::unexpected(std::move(board.error()));
  if (*project_id != board->id) return std::nullopt;
  auto item_id = required_string_field(ours, "id");
  if (!item_id) return std::unexpected(std::move(item_id.error()));
  const nlohmann::json* values = json_at(ours, "/fieldValues");
  // Rebuilds the membership in the shape of a board item, with the draft as its `content`, so that
  // drafts read by id and items read from the board go through the same `read_board_item`. Absent
  // field values are passed as null.
  const nlohmann::json item{{"id", *item_id},
                            {"project", *project},
                            {"fieldValues", values != nullptr ? *values : nlohmann::json(nullptr)},
                            {"content", *node}};
  return read_board_item(source, item);
}

}  // namespace veltrax::github
