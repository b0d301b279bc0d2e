#include "veltrax-local-md/read.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <limits>
#include <thread>
#include <unordered_set>

#include "platform/ascii.hpp"
#include "platform/quoted.hpp"
#include "platform/unicode.hpp"
#include "veltrax-local-md/answers.hpp"
#include "veltrax-local-md/item_file.hpp"
#include "veltrax-local-md/source.hpp"

namespace veltrax::local_md {

namespace fs = std::filesystem;
using api::SourceError;
using api::SourceResult;

namespace {

// What a request asks for, read before the rows are counted.
struct PageAsk {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// At most one "+", then decimal digits only, fitting 64 bits.
std::optional<std::uint64_t> cursor_offset(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

SourceResult<PageAsk> read_page_request(const api::PageRequest& request) {
  if (request.limit == 0) {
    return std::unexpected(SourceError::config("page limit must be at least 1"));
  }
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

SourceResult<PageSpan> span_of(const PageAsk& ask, std::size_t count) {
  const std::uint64_t rows = count;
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

// Counts the rows of a walk and keeps those of the page asked for. The
// request is checked when the walk is over, so that a file that does not
// read is reported before a faulty request.
template <class Row>
class RowWindow {
 public:
  explicit RowWindow(const api::PageRequest& request) : ask_(read_page_request(request)) {}

  void offer(Row row) {
    if (ask_ && count_ >= ask_->offset && count_ - ask_->offset < ask_->size) {
      rows_.push_back(std::move(row));
    }
    ++count_;
  }

  SourceResult<api::Page<Row>> finish() && {
    if (!ask_) return std::unexpected(std::move(ask_.error()));
    auto span = span_of(*ask_, count_);
    if (!span) return std::unexpected(std::move(span.error()));
    return api::Page<Row>{std::move(rows_), std::move(span->next)};
  }

 private:
  SourceResult<PageAsk> ask_;
  std::size_t count_ = 0;
  std::vector<Row> rows_;
};

// Files read and parsed at once, and the most threads sharing them.
constexpr std::size_t kParseBatch = 512;
constexpr unsigned kParseThreads = 4;
// Below this many files a batch is parsed on the calling thread alone.
constexpr std::size_t kParallelFrom = 64;

// Reads each listed file of `kind` and parses it with `parse(path, text)`,
// which answers `SourceResult<Item>`; files gone since the listing, and with
// a `prefilter` files it rules out, are skipped unparsed. `take` receives the
// items on the calling thread in listing order. The first failure in listing
// order (of the listing, a read or a parse) ends the walk. Files are read and
// parsed in batches on a few threads, since most of the time goes to opening
// and reading them; a batch's items are handed on and dropped before the next
// batch is read.
template <class Item, class Parse, class Take>
SourceResult<void> for_each_parsed(const LocalMdSource& source, ItemKind kind,
                                   const api::ProjectFilter* prefilter, Parse parse, Take take) {
  auto listed = list_item_ids(source.root(), kind);
  if (!listed) return std::unexpected(std::move(listed.error()));
  const std::vector<fs::path>& paths = *listed;
  using Parsed = SourceResult<std::optional<Item>>;
  const auto read_one = [&](const fs::path& path) -> Parsed {
    auto text = read_listed_file(path);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text) return std::nullopt;
    if (prefilter != nullptr && filing_excludes(**text, *prefilter)) return std::nullopt;
    auto item = parse(path, std::string_view(**text));
    if (!item) return std::unexpected(std::move(item.error()));
    return std::optional<Item>(std::move(*item));
  };

  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, kParseThreads);
  std::vector<std::optional<Parsed>> slots;
  for (std::size_t start = 0; start < paths.size(); start += kParseBatch) {
    const std::size_t end = std::min(paths.size(), start + kParseBatch);
    slots.assign(end - start, std::nullopt);
    std::atomic<std::size_t> next{start};
    const auto work = [&] {
      for (std::size_t i = next++; i < end; i = next++) slots[i - start] = read_one(paths[i]);
    };
    if (threads > 1 && end - start >= kParallelFrom) {
      std::vector<std::jthread> helpers;
      for (unsigned i = 1; i < threads; ++i) helpers.emplace_back(work);
      work();
    } else {
      work();
    }
    for (auto& slot : slots) {
      if (!*slot) return std::unexpected(std::move(slot->error()));
      if (**slot) take(std::move(***slot));
    }
  }
  return {};
}

// Every record of the task or project files, in listing order, to `take`.
template <class Take>
SourceResult<void> for_each_record(const LocalMdSource& source, ItemKind kind,
                                   const api::ProjectFilter* prefilter, Take take) {
  auto reader = ItemReader::make(source, kind);
  if (!reader) return std::unexpected(std::move(reader.error()));
  return for_each_parsed<ItemRecord>(
      source, kind, prefilter,
      [&](const fs::path& path, std::string_view text) { return reader->parse_item(path, text); },
      take);
}

template <class Take>
SourceResult<void> for_each_document(const LocalMdSource& source,
                                     const api::ProjectFilter* prefilter, Take take) {
  auto reader = ItemReader::make(source, ItemKind::document);
  if (!reader) return std::unexpected(std::move(reader.error()));
  return for_each_parsed<api::Document>(
      source, ItemKind::document, prefilter,
      [&](const fs::path& path, std::string_view text) {
        return reader->parse_document(path, text);
      },
      take);
}

// Whether an edge's end names the item `id` of this source: written bare,
// or qualified by this source's own name.
bool names_own_item(const api::DependencyEndpoint& end, std::string_view source_name,
                    const api::NativeId& id) {
  if (!end.is_qualified()) return end.id() == id;
  const auto source = end.source();
  return source && *source == source_name && end.id().size() == source->size() + 1 + id.size() &&
         std::string_view(end.id()).substr(source->size() + 1) == id;
}

}  // namespace

// ---- The pager ----------------------------------------------------------------------

SourceResult<PageSpan> page_span(std::size_t count, const api::PageRequest& request) {
  auto ask = read_page_request(request);
  if (!ask) return std::unexpected(std::move(ask.error()));
  return span_of(*ask, count);
}

// ---- Predicates ---------------------------------------------------------------------

bool label_name_matches(std::span<const api::Label> labels, std::string_view name) {
  return std::any_of(labels.begin(), labels.end(), [&](const api::Label& label) {
    return platform::equals_ignoring_ascii_case(label.name, name);
  });
}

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
  auto text = read_item_text(**path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto document = parse_document_file(source, **path, *text);
  if (!document) return std::unexpected(std::move(document.error()));
  return std::optional(std::move(*document));
}

api::TaskDetail read_task_detail(const LocalMdSource& source, const api::NativeId& id,
                                 const std::optional<api::PageRequest>& comments) {
  const auto failed = [](SourceError error) {
    return api::TaskDetail{std::unexpected(std::move(error)), std::nullopt};
  };
  auto path = locate_item_file(source.root(), ItemKind::task, id);
  if (!path) return failed(std::move(path.error()));
  if (!*path) return api::TaskDetail{std::optional<api::Task>(), std::nullopt};
  auto text = read_item_text(**path);
  if (!text) return failed(std::move(text.error()));
  auto record = parse_task_file(source, false, **path, *text);
  if (!record) return failed(std::move(record.error()));
  api::TaskDetail detail{std::optional(task_from_record(std::move(*record))), std::nullopt};
  if (!comments) return detail;
  auto file = parse_task_comments(**path, std::move(*text));
  if (!file) {
    detail.comments = std::unexpected(std::move(file.error()));
  } else {
    detail.comments = page_rows_local_md(std::move(file->comments), *comments);
  }
  return detail;
}

std::vector<api::TaskDetail> read_task_details(const LocalMdSource& source,
                                               const std::vector<api::NativeId>& ids,
                                               const std::optional<api::PageRequest>& comments) {
  std::vector<api::TaskDetail> details;
  details.reserve(ids.size());
  for (const auto& id : ids) details.push_back(read_task_detail(source, id, comments));
  return details;
}

// ---- Queries ------------------------------------------------------------------------

SourceResult<api::Page<api::Task>> query_task_page(const LocalMdSource& source,
                                                   const api::TaskQuery& query,
                                                   const api::PageRequest& page) {
  RowWindow<api::Task> window(page);
  if (!query.commented_since) {
    auto walked = for_each_record(source, ItemKind::task, &query.project, [&](ItemRecord record) {
      auto task = task_from_record(std::move(record));
      if (task_matches_query_local_md(query, task)) window.offer(std::move(task));
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    return std::move(window).finish();
  }

  // Narrowing by comment activity reads each matching task's file again,
  // once every file has read.
  std::vector<api::Task> matching;
  auto walked = for_each_record(source, ItemKind::task, &query.project, [&](ItemRecord record) {
    auto task = task_from_record(std::move(record));
    if (task_matches_query_local_md(query, task)) matching.push_back(std::move(task));
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  for (auto& task : matching) {
    auto file = read_task_comments(source, task.id);
    if (!file) return std::unexpected(std::move(file.error()));
    if (!*file) continue;
    const auto& comments = (*file)->comments;
    if (std::any_of(comments.begin(), comments.end(), [&](const api::Comment& comment) {
          return api::comment_active_since(comment, *query.commented_since);
        })) {
      window.offer(std::move(task));
    }
  }
  return std::move(window).finish();
}

SourceResult<api::Page<api::Project>> query_project_page(const LocalMdSource& source,
                                                         const api::ProjectQuery& query,
                                                         const api::PageRequest& page) {
  RowWindow<api::Project> window(page);
  auto walked = for_each_record(source, ItemKind::project, nullptr, [&](ItemRecord record) {
    auto project = project_from_record(std::move(record));
    if (project_matches_query(query, project)) window.offer(std::move(project));
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return std::move(window).finish();
}

SourceResult<api::Page<api::Document>> query_document_page(const LocalMdSource& source,
                                                           const api::DocumentQuery& query,
                                                           const api::PageRequest& page) {
  RowWindow<api::Document> window(page);
  auto walked = for_each_document(source, &query.project, [&](api::Document document) {
    if (document_matches_query(query, document)) window.offer(std::move(document));
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return std::move(window).finish();
}

SourceResult<api::Page<api::Label>> label_page(const LocalMdSource& source,
                                               const api::PageRequest& page) {
  std::vector<api::Label> labels;
  std::unordered_set<std::string> names;
  const auto take = [&](std::vector<api::Label>& item_labels) {
    for (auto& label : item_labels) {
      if (names.insert(platform::to_lower(label.name)).second) labels.push_back(std::move(label));
    }
  };
  for (const ItemKind kind : {ItemKind::task, ItemKind::project}) {
    auto walked =
        for_each_record(source, kind, nullptr, [&](ItemRecord record) { take(record.labels); });
    if (!walked) return std::unexpected(std::move(walked.error()));
  }
  auto walked =
      for_each_document(source, nullptr, [&](api::Document document) { take(document.labels); });
  if (!walked) return std::unexpected(std::move(walked.error()));
  std::stable_sort(labels.begin(), labels.end(),
                   [](const api::Label& a, const api::Label& b) { return a.id < b.id; });
  return page_rows_local_md(std::move(labels), page);
}

SourceResult<api::Page<api::DependencyEdge>> dependency_page(const LocalMdSource& source,
                                                             ItemKind kind, const api::NativeId& id,
                                                             api::Direction direction,
                                                             const api::PageRequest& page) {
  std::vector<api::DependencyEdge> edges;
  auto walked = for_each_record(source, kind, nullptr, [&](ItemRecord record) {
    for (auto& edge : record.dependencies) {
      const bool kept = direction == api::Direction::depends_on
                            ? edge.from.id() == id
                            : names_own_item(edge.to, source.name(), id);
      if (kept) edges.push_back(std::move(edge));
    }
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return page_rows_local_md(std::move(edges), page);
}

SourceResult<std::optional<api::Page<api::Comment>>> task_comment_page(
    const LocalMdSource& source, const api::NativeId& id, const api::PageRequest& page) {
  auto file = read_task_comments(source, id);
  if (!file) return std::unexpected(std::move(file.error()));
  if (!*file) return std::nullopt;
  auto comments = page_rows_local_md(std::move((*file)->comments), page);
  if (!comments) return std::unexpected(std::move(comments.error()));
  return std::optional(std::move(*comments));
}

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
  if (kind == ItemKind::document) {
    if (auto document = reader->parse_document(**path, *text); !document) {
      return std::unexpected(std::move(document.error()));
    }
  } else if (auto record = reader->parse_item(**path, *text); !record) {
    return std::unexpected(std::move(record.error()));
  }
  return read_stored_answers(kind == ItemKind::task, **path, *text);
}

}  // namespace veltrax::local_md
