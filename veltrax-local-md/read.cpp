/*
 * Answers reads of the source: one item by id, pages of items a query keeps, labels, dependencies,
 * comments and stored answers. A lookup by id locates the file, reads it and parses it, and a
 * failing step is passed on as an error, apart from the plain absence of the file. Queries go
 * through the source's walk memo, which is handed a predicate that keeps rows and a sink that
 * collects them. Lists held in memory are cut by row offset, so a cursor fits only while the rows
 * before it stay the same.
 */
#include "veltrax-local-md/read.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <unordered_set>

#include "platform/ascii.hpp"
#include "platform/quoted.hpp"
#include "platform/unicode.hpp"
#include "veltrax-local-md/answers.hpp"
#include "veltrax-local-md/item_file.hpp"
#include "veltrax-local-md/source.hpp"
#include "veltrax-local-md/walk_memo.hpp"

namespace veltrax::local_md {

namespace fs = std::filesystem;
using api::SourceError;
using api::SourceResult;

namespace {

// What a request asks for, read before the rows are counted.
struct PageAsk {
  // The first row wanted, counted from 0; not yet compared with the number of rows.
  std::uint64_t offset = 0;
  // The most rows the page may hold, already capped at kMaxPageSize.
  std::uint64_t size = 0;
};

// At most one "+", then decimal digits only, fitting 64 bits.
std::optional<std::uint64_t> cursor_offset(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Only digits are left here, so overflow is the one way the conversion can fail:
  // 18446744073709551616 is refused, while 18446744073709551615 passes and is left for span_of to
  // compare with the row count. Leading zeros are accepted, so "007" reads as 7.
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

SourceResult<PageAsk> read_page_request(const api::PageRequest& request) {
  // A page of no rows would hand back its own offset as the next cursor, and a caller following
  // cursors would never finish.
  if (request.limit == 0) {
    return std::unexpected(SourceError::config("page limit must be at least 1"));
  }
  // A larger limit is lowered without an error, so a caller must go by the next cursor, not by a
  // short page, to know whether rows remain.
  PageAsk ask{0, std::min(request.limit, kMaxPageSize)};
  if (request.cursor) {
    const auto offset = cursor_offset(request.cursor->text);
    if (!offset) {
      return std::unexpected(SourceError::malformed(fmt::format(
          "cursor {} was not issued by local-md", platform::quoted_form(request.cursor->text))));
    }
    ask.offset = *offset;
  }
  return ask;
}

// Turns an offset and a size into the half-open row range [begin, end) and the cursor after it.
// With 5 rows, offset 2 and size 2 give rows 2 to 3 and the cursor "4"; offset 4 and size 2 give
// row 4 alone and no cursor.
SourceResult<PageSpan> span_of(const PageAsk& ask, std::size_t count) {
  const std::uint64_t rows = count;
  // An offset equal to the count is allowed and gives an empty last page. Checking before the sum
  // below also keeps a huge cursor from wrapping `end` around to a small number.
  if (ask.offset > rows) {
    return std::unexpected(
        SourceError::malformed(fmt::format("cursor points past {} results", rows)));
  }
  const std::uint64_t end = ask.offset + ask.size;
  PageSpan span{static_cast<std::size_t>(ask.offset), static_cast<std::size_t>(std::min(end, rows)),
                std::nullopt};
  if (end < rows) span.next = api::Cursor{std::to_string(end)};
  return span;
}

// One page of the rows of `kind` a query keeps, each made a row of type Row.
template <class Row>
SourceResult<api::Page<Row>> memo_page(const LocalMdSource& source, ItemKind kind,
                                       const WalkMemo::QueryKey& key,
                                       const api::ProjectFilter* prefilter,
                                       const std::optional<api::Timestamp>& commented_since,
                                       const WalkMemo::Keep& keep,
                                       const api::PageRequest& request) {
  std::vector<Row> rows;
  // The cap matters here because the limit comes straight from the request: a huge one must not
  // reserve memory for more than one full page.
  rows.reserve(std::min(request.limit, kMaxPageSize));
  // `Row` has to be the type that rows of `kind` hold, since std::get throws on any other. The row
  // arrives as an rvalue, so its item is moved out rather than copied.
  auto span = source.walk_memo().page(
      source, kind, key, prefilter, commented_since, keep, request,
      [&](ListedRow&& row) { rows.push_back(std::get<Row>(std::move(row.item))); });
  // Rows collected before the failure are dropped with it; a caller gets a whole page or an error.
  if (!span) return std::unexpected(std::move(span.error()));
  return api::Page<Row>{std::move(rows), std::move(span->next)};
}

// One page of rows held elsewhere, copied.
template <class Row>
SourceResult<api::Page<Row>> copy_page(const std::vector<Row>& rows,
                                       const api::PageRequest& request) {
  // The span is checked against the row count, so both iterators below stay within `rows`.
  auto span = page_span(rows.size(), request);
  if (!span) return std::unexpected(std::move(span.error()));
  api::Page<Row> page;
  page.items.assign(rows.begin() + static_cast<std::ptrdiff_t>(span->begin),
                    rows.begin() + static_cast<std::ptrdiff_t>(span->end));
  page.next = std::move(span->next);
  return page;
}

// Whether an edge's end names the item `id` of this source: written bare,
// or qualified by this source's own name.
bool names_own_item(const api::DependencyEndpoint& end, std::string_view source_name,
                    const api::NativeId& id) {
  // A bare id is compared whole, even if it contains a colon.
  if (!end.is_qualified()) return end.id() == id;
  // A qualified end keeps its source's name and a separator in front of the id. For source "notes"
  // and id "a/b" the text "notes:a/b" must be 5 + 1 + 3 = 9 bytes long and end in "a/b" from byte
  // 6. The length test comes before substr, which throws when its start lies past the end.
  const auto source = end.source();
  return source && *source == source_name && end.id().size() == source->size() + 1 + id.size() &&
         std::string_view(end.id()).substr(source->size() + 1) == id;
}

}  // namespace

// ---- The pager ----------------------------------------------------------------------

SourceResult<PageSpan> page_span(std::size_t count, const api::PageRequest& request) {
  // The request is checked before the count is looked at, so a limit of 0 or an unreadable cursor
  // is refused even for an empty list.
  auto ask = read_page_request(request);
  if (!ask) return std::unexpected(std::move(ask.error()));
  return span_of(*ask, count);
}

// ---- Predicates ---------------------------------------------------------------------

bool label_name_matches(std::span<const api::Label> labels, std::string_view name) {
  // Only ASCII letters are folded: "Bug" matches "bug", but "É" does not match "é".
  return std::any_of(labels.begin(), labels.end(), [&](const api::Label& label) {
    return platform::equals_ignoring_ascii_case(label.name, name);
  });
}

// An empty list sets no condition. `any_of` needs its own test for that, because none_of is true
// of an empty list and would refuse every item; the other two hold by themselves when empty. With
// any_of {bug, ui} and none_of {old}, an item labelled "UI" passes and one labelled "ui" and "old"
// does not.
bool label_filter_holds(const api::LabelFilter& filter, std::span<const api::Label> labels) {
  const auto matches = [&](const std::string& name) { return label_name_matches(labels, name); };
  if (!filter.any_of.empty() && std::none_of(filter.any_of.begin(), filter.any_of.end(), matches)) {
    return false;
  }
  return std::all_of(filter.all_of.begin(), filter.all_of.end(), matches) &&
         std::none_of(filter.none_of.begin(), filter.none_of.end(), matches);
}

bool text_matches(std::string_view title, const std::optional<std::string>& content,
                  const api::TextQuery& query) {
  return api::text_query_matches(query, title, content);
}

// All conditions must hold, and an empty list of statuses or priorities accepts any value. The
// status is compared by its category, not by the word written in the file. The text is looked at
// last, only for tasks that passed everything else.
bool task_matches_query_local_md(const api::TaskQuery& query, const api::Task& task) {
  const auto listed = [](const auto& list, const auto& value) {
    return list.empty() || std::find(list.begin(), list.end(), value) != list.end();
  };
  return label_filter_holds(query.labels, task.labels) &&
         listed(query.statuses, task.status.category) && listed(query.priorities, task.priority) &&
         api::matches_metadata_filters(query, task.metadata) &&
         api::matches_origin_filter(query, task.metadata) &&
         api::project_filter_matches(query.project, task.project) &&
         (!query.text || text_matches(task.title, task.content, *query.text));
}

bool project_matches_query(const api::ProjectQuery& query, const api::Project& project) {
  return label_filter_holds(query.labels, project.labels) &&
         (query.statuses.empty() || std::find(query.statuses.begin(), query.statuses.end(),
                                              project.status.category) != query.statuses.end()) &&
         (!query.text || text_matches(project.title, project.content, *query.text));
}

bool document_matches_query(const api::DocumentQuery& query, const api::Document& document) {
  return label_filter_holds(query.labels, document.labels) &&
         api::project_filter_matches(query.project, document.project) &&
         (!query.text || text_matches(document.title, document.content, *query.text));
}

// ---- One item -----------------------------------------------------------------------

SourceResult<std::optional<api::Task>> read_task(const LocalMdSource& source,
                                                 const api::NativeId& id) {
  auto record = read_item_record(source, ItemKind::task, id);
  if (!record) return std::unexpected(std::move(record.error()));
  // Two layers are told apart here: an error of the read has already returned, and an empty
  // optional means that no file has the id.
  if (!*record) return std::nullopt;
  return task_from_record(std::move(**record));
}

SourceResult<std::optional<api::Project>> read_project(const LocalMdSource& source,
                                                       const api::NativeId& id) {
  auto record = read_item_record(source, ItemKind::project, id);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return std::nullopt;
  return project_from_record(std::move(**record));
}

SourceResult<std::optional<api::Document>> read_document(const LocalMdSource& source,
                                                         const api::NativeId& id) {
  auto path = locate_item_file(source.root(), ItemKind::document, id);
  if (!path) return std::unexpected(std::move(path.error()));
  if (!*path) return std::nullopt;
  // The file is read after it was located, so it can disappear in between; such a read is passed
  // on as whatever read_item_text reports.
  auto text = read_item_text(**path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto document = parse_document_file(source, **path, *text);
  if (!document) return std::unexpected(std::move(document.error()));
  return std::optional(std::move(*document));
}

// Task and comments fail separately. An error in finding, reading or parsing the task takes the
// place of the task and leaves the comments unset; an error in the comments or in their page
// request is stored beside a task that was read. Comments also stay unset when none were asked for
// or no file has the id.
api::TaskDetail read_task_detail(const LocalMdSource& source, const api::NativeId& id,
                                 const std::optional<api::PageRequest>& comments) {
  const auto failed = [](SourceError error) {
    return api::TaskDetail{std::unexpected(std::move(error)), std::nullopt};
  };
  auto path = locate_item_file(source.root(), ItemKind::task, id);
  if (!path) return failed(std::move(path.error()));
  if (!*path) return api::TaskDetail{std::optional<api::Task>(), std::nullopt};
  // Must come before the read: the memo is given this time along with the text, and a time taken
  // afterwards could also cover a write that the text does not contain.
  const std::timespec taken = memo_clock_now();
  auto read = read_item_file(**path);
  if (!read) return failed(std::move(read.error()));
  auto record = parse_task_file(source, false, **path, read->text);
  if (!record) return failed(std::move(record.error()));
  api::TaskDetail detail{std::optional(task_from_record(std::move(*record))), std::nullopt};
  if (!comments) return detail;
  // Parses the same text as the task above, so both describe one state of the file even if it is
  // rewritten meanwhile.
  auto file = parse_task_comments(**path, read->text);
  if (!file) {
    detail.comments = std::unexpected(std::move(file.error()));
    return detail;
  }
  // The walk over the comments' later pages reads them from the memo.
  const auto kept =
      source.walk_memo().keep_comments(**path, *read, taken, std::move(file->comments));
  // The page is copied out of the kept list, which stays complete for later pages.
  detail.comments = copy_page(*kept, *comments);
  return detail;
}

// Gives one entry per id in the order asked, so callers can match them by position. A repeated id
// is read again, and a failure stays in its own entry without stopping the rest.
std::vector<api::TaskDetail> read_task_details(const LocalMdSource& source,
                                               const std::vector<api::NativeId>& ids,
                                               const std::optional<api::PageRequest>& comments) {
  std::vector<api::TaskDetail> details;
  details.reserve(ids.size());
  for (const auto& id : ids) details.push_back(read_task_detail(source, id, comments));
  return details;
}

// ---- Queries ------------------------------------------------------------------------

namespace {

// A project named another way than the folder spells its id is refused, as
// a lookup of it is, rather than filtering out every item filed under it.
SourceResult<void> check_filter_project(const api::ProjectFilter& filter) {
  // Only a filter naming one project carries an id to check; the others pass.
  if (const auto* named = std::get_if<api::ProjectFilter::Is>(&filter.value)) {
    return check_item_id(ItemKind::project, named->id);
  }
  return {};
}

}  // namespace

SourceResult<api::Page<api::Task>> query_task_page(const LocalMdSource& source,
                                                   const api::TaskQuery& query,
                                                   const api::PageRequest& page) {
  if (auto checked = check_filter_project(query.project); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // The project filter is handed over twice: by itself as the prefilter, and inside the predicate,
  // which tests it again on the parsed task. `commented_since` is not part of that predicate, so
  // it takes effect only through the argument passed here.
  return memo_page<api::Task>(
      source, ItemKind::task, query, &query.project, query.commented_since,
      [&](const ListedRow& row) {
        return task_matches_query_local_md(query, std::get<api::Task>(row.item));
      },
      page);
}

SourceResult<api::Page<api::Project>> query_project_page(const LocalMdSource& source,
                                                         const api::ProjectQuery& query,
                                                         const api::PageRequest& page) {
  // A project query is given neither a prefilter nor a comment time, so labels, status and text in
  // the predicate decide alone.
  return memo_page<api::Project>(
      source, ItemKind::project, query, nullptr, std::nullopt,
      [&](const ListedRow& row) {
        return project_matches_query(query, std::get<api::Project>(row.item));
      },
      page);
}

SourceResult<api::Page<api::Document>> query_document_page(const LocalMdSource& source,
                                                           const api::DocumentQuery& query,
                                                           const api::PageRequest& page) {
  if (auto checked = check_filter_project(query.project); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // Documents are filtered by project like tasks, but no comment time is passed for them.
  return memo_page<api::Document>(
      source, ItemKind::document, query, &query.project, std::nullopt,
      [&](const ListedRow& row) {
        return document_matches_query(query, std::get<api::Document>(row.item));
      },
      page);
}

// Gathers the labels of all three kinds before cutting a page, so each page walks every kind and
// an error in any of them fails the whole request.
SourceResult<api::Page<api::Label>> label_page(const LocalMdSource& source,
                                               const api::PageRequest& page) {
  std::vector<api::Label> labels;
  std::unordered_set<std::string> names;
  const auto take = [&](const ListedRow& row) {
    // The lambda's return type is spelled out as a reference; a deduced one would copy every
    // item's labels.
    const auto& item_labels = std::visit(
        [](const auto& item) -> const std::vector<api::Label>& { return item.labels; }, row.item);
    for (const auto& label : item_labels) {
      // Labels count as the same when their lower-cased names agree, and the first one met wins.
      // With "Bug" on a task and "bug" on a project, only the task's label is listed, since tasks
      // are walked first.
      if (names.insert(platform::to_lower(label.name)).second) labels.push_back(label);
    }
  };
  for (const ItemKind kind : {ItemKind::task, ItemKind::project, ItemKind::document}) {
    auto walked = source.walk_memo().for_each_row(source, kind, nullptr, take);
    if (!walked) return std::unexpected(std::move(walked.error()));
  }
  // Sorting by id makes the offsets in cursors independent of the order of the walk, except among
  // labels sharing an id, which the stable sort leaves in the order they were met.
  std::stable_sort(labels.begin(), labels.end(),
                   [](const api::Label& a, const api::Label& b) { return a.id < b.id; });
  return page_rows_local_md(std::move(labels), page);
}

SourceResult<api::Page<api::DependencyEdge>> dependency_page(const LocalMdSource& source,
                                                             ItemKind kind, const api::NativeId& id,
                                                             api::Direction direction,
                                                             const api::PageRequest& page) {
  std::vector<api::DependencyEdge> edges;
  if (direction == api::Direction::depends_on) {
    // An item's own edges are all in its own file: reading only that file
    // keeps a walk over every member's edges (a project copy, a graph)
    // linear in the folder rather than reading the folder once per item.
    auto record = read_item_record(source, kind, id);
    if (!record) return std::unexpected(std::move(record.error()));
    // An id without a file leaves the list empty, so the caller gets an empty page and not an
    // error.
    if (*record) {
      for (auto& edge : (*record)->dependencies) {
        if (edge.from.id() == id) edges.push_back(std::move(edge));
      }
    }
    return page_rows_local_md(std::move(edges), page);
  }
  // The items depending on one are found from the command's index of the
  // folder, so that asking it of many items reads the folder once.
  if (auto indexed = source.walk_memo().edges_to(source, kind, id)) {
    return page_rows_local_md(std::move(*indexed), page);
  }
  // The rows are only lent to the callback as const, so matching edges are copied out of them.
  auto walked = source.walk_memo().for_each_row(source, kind, nullptr, [&](const ListedRow& row) {
    for (const auto& edge : row.dependencies) {
      const bool kept = direction == api::Direction::depends_on
                            ? edge.from.id() == id
                            : names_own_item(edge.to, source.name(), id);
      if (kept) edges.push_back(edge);
    }
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return page_rows_local_md(std::move(edges), page);
}

// None means that no file has the id; a task without comments gives an empty page instead. The
// page request is checked last, so an unreadable comments section is reported before a bad cursor.
SourceResult<std::optional<api::Page<api::Comment>>> task_comment_page(
    const LocalMdSource& source, const api::NativeId& id, const api::PageRequest& page) {
  auto path = locate_item_file(source.root(), ItemKind::task, id);
  if (!path) return std::unexpected(std::move(path.error()));
  if (!*path) return std::nullopt;
  auto comments = source.walk_memo().comments_of(source, **path);
  if (!comments) return std::unexpected(std::move(comments.error()));
  auto paged = copy_page(**comments, page);
  if (!paged) return std::unexpected(std::move(paged.error()));
  return std::optional(std::move(*paged));
}

// Returns the template answers stored in the item's file, but only once the file has been shown to
// parse as an item of its kind.
SourceResult<std::optional<api::TemplateAnswers>> stored_answers_of(const LocalMdSource& source,
                                                                    ItemKind kind,
                                                                    const api::NativeId& id) {
  auto path = locate_item_file(source.root(), kind, id);
  if (!path) return std::unexpected(std::move(path.error()));
  if (!*path) return std::nullopt;
  auto text = read_item_text(**path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto reader = ItemReader::make(source, kind);
  if (!reader) return std::unexpected(std::move(reader.error()));
  // The parsed item is thrown away; only its error matters. Without this step a file with broken
  // front matter could still yield answers, although a plain read of the item fails.
  if (kind == ItemKind::document) {
    if (auto document = reader->parse_document(**path, *text); !document) {
      return std::unexpected(std::move(document.error()));
    }
  } else if (auto record = reader->parse_item(**path, *text); !record) {
    return std::unexpected(std::move(record.error()));
  }
  // The flag tells the reader whether this is a task file, the one kind whose body may also hold a
  // comments section.
  return read_stored_answers(kind == ItemKind::task, **path, *text);
}

}  // namespace veltrax::local_md
