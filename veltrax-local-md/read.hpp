// The reads of the Markdown folder source: single items, task details with
// their comments, the three queries, labels, dependencies and a task's
// comments, every list answer cut into pages by one pager.
//
// Each list operation walks its kind folder in listing order (files.hpp),
// reads and parses every file (a query with `commented_since` reads the
// matching tasks' files a second time for their comments), and answers the
// rows of the page asked for and a count of all matches. The source's memo
// (walk_memo.hpp) keeps, for the rest of the command, the stamps of what was
// read, where each query's rows lie and those rows packed, so that a later
// page of the same query reads no file while nothing has changed, and a
// task's comments are parsed once for all their pages; every answer is
// still what reading the folder afresh gives. The first file that cannot be
// read or parsed ends the whole operation with its failure, unless a query's
// project filter rules the file out from its `project` key alone; a file that
// vanishes between the listing and its reading is skipped.
//
// Pages. A cursor is the decimal offset of the page's first row in the
// ordered rows ("200", "400", ...); it holds no state, so files added or
// removed between two calls shift the rows it points at. A page holds at
// most the smaller of the request's limit and 200 rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "veltrax-local-md/files.hpp"
#include "veltrax-plugin-api/source.hpp"

namespace veltrax::local_md {

class LocalMdSource;

// The most rows one page holds, as the source's capabilities declare.
inline constexpr std::uint32_t kMaxPageSize = 200;

// ---- The pager ----------------------------------------------------------------

// The rows [begin, end) of the ordered rows that a page request asks for,
// and the cursor of the rows after them.
struct PageSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::optional<api::Cursor> next;
};

// The span of `count` rows a request asks for. Refuses, in this order: a
// limit of 0 (`config` "page limit must be at least 1"), a cursor that is not
// an unsigned decimal offset (`malformed` "cursor \"x\" was not issued by
// local-md"), an offset past the last row (`malformed` "cursor points past
// {count} results"). An offset equal to the count is an empty last page.
api::SourceResult<PageSpan> page_span(std::size_t count, const api::PageRequest& request);

// One page of `rows`.
template <class Row>
api::SourceResult<api::Page<Row>> page_rows_local_md(std::vector<Row> rows,
                                                     const api::PageRequest& request) {
  auto span = page_span(rows.size(), request);
  if (!span) return std::unexpected(std::move(span.error()));
  api::Page<Row> page;
  page.items.assign(
      std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(span->begin)),
      std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(span->end)));
  page.next = std::move(span->next);
  return page;
}

// ---- Predicates ---------------------------------------------------------------

// Whether a label of `labels` has the name `name`, ASCII letters compared
// without regard to case and every other character exactly.
bool label_name_matches(std::span<const api::Label> labels, std::string_view name);

// The three label conditions of a filter, names matched by
// `label_name_matches`.
bool label_filter_holds(const api::LabelFilter& filter, std::span<const api::Label> labels);

// The terms and the fields lower-cased (full Unicode); empty terms match
// every title and every present content.
bool text_matches(std::string_view title, const std::optional<std::string>& content,
                  const api::TextQuery& query);

bool task_matches_query_local_md(const api::TaskQuery& query, const api::Task& task);
bool project_matches_query(const api::ProjectQuery& query, const api::Project& project);
bool document_matches_query(const api::DocumentQuery& query, const api::Document& document);

// ---- Operations ---------------------------------------------------------------

// One item by id; none when no file has it.
api::SourceResult<std::optional<api::Task>> read_task(const LocalMdSource& source,
                                                      const api::NativeId& id);
api::SourceResult<std::optional<api::Project>> read_project(const LocalMdSource& source,
                                                            const api::NativeId& id);
api::SourceResult<std::optional<api::Document>> read_document(const LocalMdSource& source,
                                                              const api::NativeId& id);

// One entry per id, in order. With `comments`, each task found carries the
// first page of its comments, or the failure of reading or paging them.
std::vector<api::TaskDetail> read_task_details(const LocalMdSource& source,
                                               const std::vector<api::NativeId>& ids,
                                               const std::optional<api::PageRequest>& comments);
api::TaskDetail read_task_detail(const LocalMdSource& source, const api::NativeId& id,
                                 const std::optional<api::PageRequest>& comments);

api::SourceResult<api::Page<api::Task>> query_task_page(const LocalMdSource& source,
                                                        const api::TaskQuery& query,
                                                        const api::PageRequest& page);
api::SourceResult<api::Page<api::Project>> query_project_page(const LocalMdSource& source,
                                                              const api::ProjectQuery& query,
                                                              const api::PageRequest& page);
api::SourceResult<api::Page<api::Document>> query_document_page(const LocalMdSource& source,
                                                                const api::DocumentQuery& query,
                                                                const api::PageRequest& page);

// The labels of every task, then project, then document, each name once
// (compared lower-cased, the first met kept whole), sorted by id.
api::SourceResult<api::Page<api::Label>> label_page(const LocalMdSource& source,
                                                    const api::PageRequest& page);

// The `depends_on` edges of the items of `kind` (task or project) that start
// at `id` or, for `depended-on-by`, end at it: an end written bare, or
// qualified by this source's own name. The item itself is not looked up.
api::SourceResult<api::Page<api::DependencyEdge>> dependency_page(const LocalMdSource& source,
                                                                  ItemKind kind,
                                                                  const api::NativeId& id,
                                                                  api::Direction direction,
                                                                  const api::PageRequest& page);

// A page of the task's comments in file order; none when no file has it.
api::SourceResult<std::optional<api::Page<api::Comment>>> task_comment_page(
    const LocalMdSource& source, const api::NativeId& id, const api::PageRequest& page);

// The template answers stored in the item's file (answers.hpp); none when no
// file has it or its file holds no answers block. The file must read as an
// item of its kind first.
api::SourceResult<std::optional<api::TemplateAnswers>> stored_answers_of(
    const LocalMdSource& source, ItemKind kind, const api::NativeId& id);

}  // namespace veltrax::local_md
