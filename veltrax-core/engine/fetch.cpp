/*
 * Walks a source's tasks, projects, documents, labels or search rows page by page. Each list walk
 * hands `walk_pages` a fetch, which sends the source the pushed part of the query if there is one,
 * and a keep, which tests the rows against the local part. The task walk's keep can start a walk
 * of its own over a task's comments, and that one drives `CursorGuard` and `RowsSeen` directly.
 * Those two turn a source that repeats cursors or rows, or keeps answering empty pages, into a
 * `malformed` error.
 */
#include "veltrax-core/engine/fetch.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace veltrax::core {

// Call this before `check` sees the page's answer, so that a page naming its own cursor as the
// next one is caught. A first page has no cursor and records nothing.
void CursorGuard::sent(const std::optional<api::Cursor>& cursor) {
  if (cursor) sent_.insert(cursor->text);
}

std::optional<api::SourceError> CursorGuard::check(const std::optional<api::Cursor>& next,
                                                   std::size_t rows) {
  // Counted before the end of the walk is tested; one page with a row sets the count back to 0. An
  // empty last page is no error, since the walk ends there.
  empty_in_a_row_ = rows == 0 ? empty_in_a_row_ + 1 : 0;
  if (!next) return std::nullopt;
  // The set holds every cursor sent, not just the latest, so longer loops are found too: after
  // sending A and then B, a next page of A is refused.
  if (sent_.contains(next->text)) {
    return api::SourceError::malformed(fmt::format(
        "the source returned the cursor it was given while {}, so the walk would never end",
        activity_));
  }
  if (empty_in_a_row_ < kMaxEmptyPages) return std::nullopt;
  return api::SourceError::malformed(
      fmt::format("the source answered {} pages in a row with no row while {}, each naming a "
                  "next page, so the walk was getting nowhere; a source with more to give fills "
                  "its pages",
                  empty_in_a_row_, activity_));
}

// The key tells two edges apart by both ends and the edge's kind, so the same two items linked in
// two ways are two rows. `=` or `-` keeps a qualified id from matching a native id of the same
// text, and the zero byte marks where each id ends.
std::optional<RowIdentity> row_identity(const api::DependencyEdge& row) {
  std::string key;
  for (const api::DependencyEndpoint* end : {&row.from, &row.to}) {
    key += api::word(end->kind());
    key += end->is_qualified() ? '=' : '-';
    key += end->id();
    key.push_back('\0');
  }
  key += api::word(row.kind);
  // The last text is for messages only and leaves out the item kinds, so two different edges may
  // show alike.
  return RowIdentity{"dependency", std::move(key),
                     fmt::format("{} {} {}", row.from.id(), api::word(row.kind), row.to.id())};
}

// A row without an identity passes unchecked. The row's kind leads the stored key, so a comment
// and a task with equal keys do not count as the same row.
std::optional<api::SourceError> RowsSeen::check(std::optional<RowIdentity> row) {
  if (!row) return std::nullopt;
  std::string key(row->kind);
  key.push_back('\0');
  key += row->key;
  // The insert both tests and records: it reports false when the key was already there.
  if (seen_.insert(std::move(key)).second) return std::nullopt;
  const std::string_view held = row->kind == "comment"      ? "comment"
                                : row->kind == "dependency" ? "dependency"
                                                            : "item";
  return api::SourceError::malformed(
      fmt::format("the source answered the {} {} twice while {}, and a walk holds each {} once",
                  row->kind, row->shown.empty() ? row->key : row->shown, activity_, held));
}

// Stops at the first comment active since `since`, so later comments and pages are neither read
// nor checked. A failed request or a refused page is an error, not a `false`, which keeps a broken
// source from looking like a task without recent comments.
api::SourceResult<bool> task_commented_since(api::TaskSource& source,
                                             const api::Capabilities& capabilities,
                                             const api::NativeId& task,
                                             const api::Timestamp& since) {
  if (capabilities.comments == api::Support::unsupported) return false;
  std::uint32_t limit = source_page_size(capabilities);
  CursorGuard guard(kWalkingComments);
  RowsSeen seen(kWalkingComments);
  std::optional<api::Cursor> cursor;
  while (true) {
    api::PageRequest request{cursor, limit};
    guard.sent(request.cursor);
    auto page = source.task_comments(task, request);
    if (!page) return std::unexpected(std::move(page.error()));
    // A task that vanished between the two reads has no comments.
    if (!*page) return false;
    if (auto length = check_page_length((*page)->items.size(), limit); !length) {
      return std::unexpected(std::move(length.error()));
    }
    // Runs before the comments are looked at, so a page that breaks the cursor rules is refused
    // even if one of its comments would have matched.
    if (auto refused = guard.check((*page)->next, (*page)->items.size())) {
      return std::unexpected(std::move(*refused));
    }
    for (const api::Comment& comment : (*page)->items) {
      if (auto twice = seen.check(row_identity(comment))) return std::unexpected(std::move(*twice));
      if (api::comment_active_since(comment, since)) return true;
    }
    // Only a missing cursor ends the walk; an empty page that names a next one is followed until
    // the guard refuses.
    if (!(*page)->next) return false;
    cursor = std::move((*page)->next);
  }
}

// ---- The list walks -----------------------------------------------------------------

namespace {

// Whether the query filters locally matters to the size, since a page of `budget` rows may then
// keep fewer than `budget`.
template <class Placed>
std::uint32_t request_size(const api::Capabilities& capabilities, const Placed& query,
                           std::uint32_t budget) {
  return page_request_size(query.filters_locally(), budget, source_page_size(capabilities));
}

}  // namespace

WalkOutcome<api::Task> walk_task_stream(api::TaskSource& source, const PlacedTaskQuery& query,
                                        const StartPosition& start, PageCounter& pages_fetched,
                                        std::uint32_t budget,
                                        const std::function<void(std::size_t)>& on_page) {
  api::Capabilities capabilities = source.capabilities();
  PageFetch<api::Task> fetch = [&](const api::PageRequest& page) {
    auto answered = source.query_tasks(query.pushed, page);
    // Reports the rows the source sent, before the local filter drops any; a failed page is not
    // reported.
    if (on_page && answered) on_page(answered->items.size());
    return answered;
  };
  RowKeep<api::Task> keep = [&](const api::Task& task) -> api::SourceResult<bool> {
    // The local test comes first because the comment check costs at least one request per task
    // where comments are supported. Those requests do not go through `pages_fetched`.
    if (!task_matches(query.local, task)) return false;
    if (!query.local.commented_since) return true;
    return task_commented_since(source, capabilities, task.id, *query.local.commented_since);
  };
  return walk_pages(fetch, keep, request_size(capabilities, query, budget), start, pages_fetched,
                    budget);
}

WalkOutcome<api::Project> walk_project_stream(api::TaskSource& source,
                                              const PlacedProjectQuery& query,
                                              const StartPosition& start,
                                              PageCounter& pages_fetched, std::uint32_t budget) {
  PageFetch<api::Project> fetch = [&](const api::PageRequest& page) {
    return source.query_projects(query.pushed, page);
  };
  RowKeep<api::Project> keep = [&](const api::Project& project) -> api::SourceResult<bool> {
    return project_matches(query.local, project);
  };
  return walk_pages(fetch, keep, request_size(source.capabilities(), query, budget), start,
                    pages_fetched, budget);
}

WalkOutcome<api::Document> walk_document_stream(api::TaskSource& source,
                                                const PlacedDocumentQuery& query,
                                                const StartPosition& start,
                                                PageCounter& pages_fetched, std::uint32_t budget) {
  PageFetch<api::Document> fetch = [&](const api::PageRequest& page) {
    return source.query_documents(query.pushed, page);
  };
  RowKeep<api::Document> keep = [&](const api::Document& document) -> api::SourceResult<bool> {
    return document_matches(query.local, document);
  };
  return walk_pages(fetch, keep, request_size(source.capabilities(), query, budget), start,
                    pages_fetched, budget);
}

WalkOutcome<api::Label> walk_label_stream(api::TaskSource& source, const StartPosition& start,
                                          PageCounter& pages_fetched, std::uint32_t budget) {
  PageFetch<api::Label> fetch = [&](const api::PageRequest& page) { return source.labels(page); };
  std::uint32_t limit = page_request_size(false, budget, source_page_size(source.capabilities()));
  // Labels carry no query, so the keep stays empty and the page size is worked out with local
  // filtering off.
  return walk_pages(fetch, RowKeep<api::Label>{}, limit, start, pages_fetched, budget);
}

namespace {

// Widens a page of tasks or projects into a page of search rows.
template <class Row>
api::SourceResult<api::Page<SearchRow>> as_search_page(api::SourceResult<api::Page<Row>> page) {
  // Row order and the next cursor pass through unchanged, so the walk continues with the source's
  // own cursor.
  if (!page) return std::unexpected(std::move(page.error()));
  api::Page<SearchRow> out;
  out.items.reserve(page->items.size());
  for (Row& row : page->items) out.items.emplace_back(std::move(row));
  out.next = std::move(page->next);
  return out;
}

}  // namespace

WalkOutcome<SearchRow> walk_search_stream(api::TaskSource& source, const PlacedSearch& query,
                                          const StartPosition& start, PageCounter& pages_fetched,
                                          std::uint32_t budget) {
  PageFetch<SearchRow> fetch = [&](const api::PageRequest& page) {
    if (const auto* tasks = std::get_if<PlacedTaskQuery>(&query.query)) {
      return as_search_page(source.query_tasks(tasks->pushed, page));
    }
    return as_search_page(
        source.query_projects(std::get<PlacedProjectQuery>(query.query).pushed, page));
  };
  RowKeep<SearchRow> keep = [&](const SearchRow& row) -> api::SourceResult<bool> {
    if (const auto* task = std::get_if<api::Task>(&row)) {
      const auto* tasks = std::get_if<PlacedTaskQuery>(&query.query);
      // `fetch` returns rows of the query's own kind, so the local filter of that kind applies; a
      // row of the other kind would be kept unfiltered.
      return !tasks || task_matches(tasks->local, *task);
    }
    const auto* projects = std::get_if<PlacedProjectQuery>(&query.query);
    return !projects || project_matches(projects->local, std::get<api::Project>(row));
  };
  std::uint32_t limit =
      page_request_size(query.filters_locally(), budget, source_page_size(source.capabilities()));
  return walk_pages(fetch, keep, limit, start, pages_fetched, budget);
}

}  // namespace veltrax::core
