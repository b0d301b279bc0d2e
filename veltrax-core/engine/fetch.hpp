// Paged walks of one stream: one source asked for one kind of row, page by
// page, until the walk holds the read's row budget or the source has no
// more. Every page must hold at most the rows asked for, no page may hand
// back a cursor the walk has already sent, no walk goes on through
// `kMaxEmptyPages` pages in a row that bring it no row (the cursor guard),
// and no walk takes one item, comment or edge twice, so a faulty or hostile
// source can neither loop a walk forever nor have one row listed twice. A
// walk is not bounded by its number of pages: a source that keeps bringing
// new rows is bounded by what its answers may build (a plug-in's, by its
// connection), not by how small its pages are.
//
// Each walk raises its own pages-fetched counter once per page it requests.
// The typed walks below serve the list reads; `walk_pages` is the one
// algorithm under them, for any other paged read (dependency edges).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "veltrax-core/engine/helpers.hpp"
#include "veltrax-core/plan.hpp"
#include "veltrax-plugin-api/error.hpp"
#include "veltrax-plugin-api/query.hpp"
#include "veltrax-plugin-api/source.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::core {

// One row a walk kept, with what resuming at it takes: the cursor of the
// page it came from (absent for a first page) and its index among the rows
// of that page the engine's own predicates kept.
template <class Row>
struct StreamRow {
  Row row;
  std::optional<api::Cursor> page_cursor;
  std::uint32_t position = 0;
};

// What one successful walk hands on: its rows in source order, and the
// cursor after the last page it asked for (absent when the source has no
// more).
template <class Row>
struct StreamFetch {
  std::vector<StreamRow<Row>> rows;
  std::optional<api::Cursor> next;
};

template <class Row>
using WalkOutcome = std::expected<StreamFetch<Row>, api::SourceError>;

using PageCounter = std::atomic<std::uint32_t>;

// A row of a search stream: a task on a `tasks` stream, a project on a
// `projects` stream.
using SearchRow = std::variant<api::Task, api::Project>;

// What a cursor-guard refusal says the walk was doing.
inline constexpr std::string_view kWalkingStream = "one of its streams was being walked";
inline constexpr std::string_view kWalkingComments = "walking a task's comments";

// How many pages in a row may bring a walk no row while still naming a
// next page. A source with more to give fills its pages; one that names
// fresh cursors on empty pages is going nowhere, and is stopped at once,
// even over a plug-in's pipe.
inline constexpr std::uint32_t kMaxEmptyPages = 100;

// Remembers every cursor one walk has sent, and refuses a page whose next
// cursor is one of them, or that names a next page after `kMaxEmptyPages`
// pages in a row that brought no row.
class CursorGuard {
 public:
  explicit CursorGuard(std::string_view activity) : activity_(activity) {}
  CursorGuard(const CursorGuard&) = delete;
  CursorGuard& operator=(const CursorGuard&) = delete;

  // Records the cursor a page is requested with (nothing for a first page).
  void sent(const std::optional<api::Cursor>& cursor);
  // Takes an answered page that brought `rows` rows: a `malformed` error
  // when `next` was already sent by this walk, or when the page names a next
  // one after `kMaxEmptyPages` pages in a row that brought none.
  std::optional<api::SourceError> check(const std::optional<api::Cursor>& next, std::size_t rows);

 private:
  std::string_view activity_;
  std::set<std::string, std::less<>> sent_;
  std::uint32_t empty_in_a_row_ = 0;
};

// Telling a walk's rows apart: what the row is (a word such as "task"),
// the key two equal rows share (the id, for an item, a label or a comment)
// and, when it is not the key, the text messages know the row by.
struct RowIdentity {
  std::string_view kind;
  std::string key;
  std::string shown = {};
};
inline std::optional<RowIdentity> row_identity(const api::Task& row) {
  return RowIdentity{"task", row.id};
}
inline std::optional<RowIdentity> row_identity(const api::Project& row) {
  return RowIdentity{"project", row.id};
}
inline std::optional<RowIdentity> row_identity(const api::Document& row) {
  return RowIdentity{"document", row.id};
}
inline std::optional<RowIdentity> row_identity(const api::Label& row) {
  return RowIdentity{"label", row.id};
}
inline std::optional<RowIdentity> row_identity(const api::Comment& row) {
  return RowIdentity{"comment", row.id};
}
// An edge is the same edge when both its ends and its kind are.
std::optional<RowIdentity> row_identity(const api::DependencyEdge& row);

// The ids of the rows one walk was answered, kind by kind: a row answered
// twice, in one page or in two, is a malformed answer, which the walk
// refuses rather than list, search or draw it twice.
class RowsSeen {
 public:
  explicit RowsSeen(std::string_view activity) : activity_(activity) {}
  // A `malformed` error naming the row when the walk was already answered it.
  std::optional<api::SourceError> check(std::optional<RowIdentity> row);

 private:
  std::string_view activity_;
  // The kind word, a NUL and the key: a walk's rows are checked in linear time.
  std::unordered_set<std::string> seen_;
};

inline std::optional<RowIdentity> row_identity(const SearchRow& row) {
  return std::visit([](const auto& item) { return row_identity(item); }, row);
}

// The one walk algorithm. `fetch` asks the source for one page; `keep` says
// whether a row passes the engine's own predicates (it may fail the walk);
// `limit` is the rows every page asks for (at least 1); `budget` is the rows
// the walk aims to hold. A page's passing rows are all kept, even past the
// budget; `start.skip` passing rows are dropped first, across pages.
template <class Row>
using PageFetch = std::function<api::SourceResult<api::Page<Row>>(const api::PageRequest&)>;
template <class Row>
using RowKeep = std::function<api::SourceResult<bool>(const Row&)>;

template <class Row>
WalkOutcome<Row> walk_pages(const PageFetch<Row>& fetch, const RowKeep<Row>& keep,
                            std::uint32_t limit, const StartPosition& start,
                            PageCounter& pages_fetched, std::uint32_t budget) {
  limit = std::max<std::uint32_t>(limit, 1);
  CursorGuard guard(kWalkingStream);
  RowsSeen seen(kWalkingStream);
  StreamFetch<Row> result;
  std::optional<api::Cursor> cursor = start.cursor;
  std::uint32_t skip = start.skip;
  while (true) {
    api::PageRequest request{cursor, limit};
    guard.sent(request.cursor);
    pages_fetched.fetch_add(1);
    api::SourceResult<api::Page<Row>> page = fetch(request);
    if (!page) return std::unexpected(std::move(page.error()));
    if (auto length = check_page_length(page->items.size(), limit); !length) {
      return std::unexpected(std::move(length.error()));
    }
    if (auto refused = guard.check(page->next, page->items.size())) {
      return std::unexpected(std::move(*refused));
    }
    if constexpr (requires(const Row& row) { row_identity(row); }) {
      for (const Row& row : page->items) {
        if (auto twice = seen.check(row_identity(row))) return std::unexpected(std::move(*twice));
      }
    }
    // Room for the whole page at once, the rows growing by doubling: each
    // row is moved into its place and moved again only when they grow.
    const std::size_t wanted = result.rows.size() + page->items.size();
    if (wanted > result.rows.capacity()) {
      result.rows.reserve(std::max(wanted, 2 * result.rows.capacity()));
    }
    std::uint32_t position = 0;
    for (Row& row : page->items) {
      if (keep) {
        api::SourceResult<bool> passes = keep(row);
        if (!passes) return std::unexpected(std::move(passes.error()));
        if (!*passes) continue;
      }
      std::uint32_t at = position++;
      if (skip > 0) {
        --skip;
        continue;
      }
      result.rows.emplace_back(std::move(row), request.cursor, at);
    }
    cursor = std::move(page->next);
    if (!cursor || result.rows.size() >= budget) {
      result.next = std::move(cursor);
      return result;
    }
  }
}

// ---- The list walks -----------------------------------------------------------------
//
// Each asks for whole pages when the engine narrows the rows itself, and
// otherwise for the row budget capped by the source's page size.

// A task walk whose local filter holds a commented-since instant reads the
// comments of every task the other predicates kept. `on_page`, when given,
// is told how many tasks each page the source answered held.
WalkOutcome<api::Task> walk_task_stream(api::TaskSource& source, const PlacedTaskQuery& query,
                                        const StartPosition& start, PageCounter& pages_fetched,
                                        std::uint32_t budget,
                                        const std::function<void(std::size_t)>& on_page = {});
WalkOutcome<api::Project> walk_project_stream(api::TaskSource& source,
                                              const PlacedProjectQuery& query,
                                              const StartPosition& start,
                                              PageCounter& pages_fetched, std::uint32_t budget);
WalkOutcome<api::Document> walk_document_stream(api::TaskSource& source,
                                                const PlacedDocumentQuery& query,
                                                const StartPosition& start,
                                                PageCounter& pages_fetched, std::uint32_t budget);
WalkOutcome<api::Label> walk_label_stream(api::TaskSource& source, const StartPosition& start,
                                          PageCounter& pages_fetched, std::uint32_t budget);
// Tasks on a `tasks` stream, projects on a `projects` stream; no comment test.
WalkOutcome<SearchRow> walk_search_stream(api::TaskSource& source, const PlacedSearch& query,
                                          const StartPosition& start, PageCounter& pages_fetched,
                                          std::uint32_t budget);

// Whether one of the task's comments was created or edited at or after
// `since`, reading its comments page by page and stopping at the first that
// was. A source without comments has no active task. A comment answered
// twice fails the test as it fails any walk of comments.
api::SourceResult<bool> task_commented_since(api::TaskSource& source,
                                             const api::Capabilities& capabilities,
                                             const api::NativeId& task,
                                             const api::Timestamp& since);

}  // namespace veltrax::core
