#include "veltrax-local-md/walk_memo.hpp"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <mutex>
#include <span>
#include <thread>

#include "veltrax-local-md/file_calls.hpp"
#include "veltrax-local-md/item_file.hpp"
#include "veltrax-local-md/read.hpp"
#include "veltrax-local-md/source.hpp"

namespace veltrax::local_md {

namespace fs = std::filesystem;
using api::SourceError;
using api::SourceResult;

namespace detail {

std::chrono::nanoseconds& memo_settle_margin() {
  static std::chrono::nanoseconds margin = std::chrono::seconds(2);
  return margin;
}

namespace {
std::atomic<std::size_t> memo_reads{0};
}  // namespace

std::size_t memo_files_read() {
  return memo_reads.load();
}

}  // namespace detail

std::timespec memo_clock_now() {
  std::timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

// Named rather than anonymous: the memo's own members hold these types, and a
// batched build would warn of members whose type has internal linkage.
namespace walk_memo_parts {

// Files read or looked at at once, and the most threads sharing them.
constexpr std::size_t kMemoBatch = 512;
constexpr unsigned kMemoThreads = 4;
// Below this many files a batch is handled on the calling thread alone.
constexpr std::size_t kMemoParallelFrom = 64;
// The queries whose positions a kind keeps.
constexpr std::size_t kMemoQueries = 4;

std::int64_t memo_nanoseconds(const std::timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Whether a stamp, looked at or read at `taken`, stands for the content:
// the file or folder last changed at least the settle margin before.
bool memo_settled(const FileStamp& stamp, std::timespec taken) {
  const std::int64_t last =
      std::max(memo_nanoseconds(stamp.identity.modified), memo_nanoseconds(stamp.changed));
  return last < memo_nanoseconds(taken) - detail::memo_settle_margin().count();
}

// Runs `work(i)` for every i in [begin, end), on a few threads when there
// are enough of them.
template <class Work>
void memo_run_batch(std::size_t begin, std::size_t end, Work work) {
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMemoThreads);
  std::atomic<std::size_t> next{begin};
  const auto run = [&] {
    for (std::size_t i = next++; i < end; i = next++) work(i);
  };
  if (threads > 1 && end - begin >= kMemoParallelFrom) {
    std::vector<std::jthread> helpers;
    for (unsigned i = 1; i < threads; ++i) helpers.emplace_back(run);
    run();
  } else {
    run();
  }
}

FileResult<ListedRow> memo_parse_row(const ItemReader& reader, const fs::path& path,
                                     std::string_view text) {
  if (reader.kind() == ItemKind::document) {
    auto document = reader.parse_document(path, text);
    if (!document) return std::unexpected(std::move(document.error()));
    return ListedRow{std::move(*document), {}};
  }
  auto record = reader.parse_item(path, text);
  if (!record) return std::unexpected(std::move(record.error()));
  auto dependencies = std::move(record->dependencies);
  if (reader.kind() == ItemKind::project) {
    return ListedRow{project_from_record(std::move(*record)), std::move(dependencies)};
  }
  return ListedRow{task_from_record(std::move(*record)), std::move(dependencies)};
}

// One file read afresh, ruled out by the pre-check (no row) or parsed.
struct MemoRead {
  FileStamp stamp;
  bool settled = false;
  std::optional<FileResult<ListedRow>> row;
};

FileResult<std::optional<MemoRead>> memo_read_file(const ItemReader& reader, const fs::path& path,
                                                   const api::ProjectFilter* prefilter,
                                                   std::timespec taken) {
  auto read = read_item_file_if_present(path);
  ++detail::memo_reads;
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return std::nullopt;
  MemoRead file;
  file.stamp = FileStamp{(*read)->identity, (*read)->changed};
  file.settled = memo_settled(file.stamp, taken);
  if (prefilter == nullptr || !filing_excludes((*read)->text, *prefilter)) {
    file.row = memo_parse_row(reader, path, (*read)->text);
  }
  return std::optional(std::move(file));
}

// Reads the files in order on a few threads, a batch at a time, and hands
// `take` each file's index and reading on the calling thread in listing
// order; a batch is handed on and dropped before the next is read. The
// first failure of a read, or of a parse the pre-check did not rule out,
// ends the walk.
template <class Take>
SourceResult<void> memo_read_in_order(const ItemReader& reader, const std::vector<fs::path>& paths,
                                      const api::ProjectFilter* prefilter, std::timespec taken,
                                      Take take) {
  std::vector<std::optional<FileResult<std::optional<MemoRead>>>> slots;
  for (std::size_t start = 0; start < paths.size(); start += kMemoBatch) {
    const std::size_t end = std::min(paths.size(), start + kMemoBatch);
    slots.assign(end - start, std::nullopt);
    memo_run_batch(start, end, [&](std::size_t i) {
      slots[i - start] = memo_read_file(reader, paths[i], prefilter, taken);
    });
    for (std::size_t i = start; i < end; ++i) {
      auto& slot = *slots[i - start];
      if (!slot) return std::unexpected(std::move(slot.error()));
      if (!*slot) continue;  // gone since the listing
      if ((*slot)->row && !*(*slot)->row) return std::unexpected(std::move((*slot)->row->error()));
      take(i, std::move(**slot));
    }
  }
  return {};
}

// Whether any comment of a task file was created or edited at or after
// `since`, reading the file again as a task is read for its comments; none
// when the file has gone.
SourceResult<std::optional<bool>> memo_commented_since(const ItemReader& reader,
                                                       const fs::path& path,
                                                       const api::Timestamp& since) {
  auto read = read_item_file_if_present(path);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return std::nullopt;
  if (auto record = reader.parse_item(path, (*read)->text); !record) {
    return std::unexpected(std::move(record.error()));
  }
  auto comments = parse_task_comments(path, std::move((*read)->text));
  if (!comments) return std::unexpected(std::move(comments.error()));
  return std::optional(std::any_of(
      comments->comments.begin(), comments->comments.end(),
      [&](const api::Comment& comment) { return api::comment_active_since(comment, since); }));
}

// One listed file as a walk last read it.
struct MemoFile {
  fs::path path;
  FileStamp stamp;
  bool settled = false;
};

}  // namespace walk_memo_parts

using namespace walk_memo_parts;

struct WalkMemo::KindMemo {
  std::mutex mutex;
  // What the last whole walk listed and read; positions of queries refer to
  // `files`, and every whole walk starts them afresh.
  bool listed = false;
  ListingTrace trace;
  bool listing_settled = false;
  std::vector<MemoFile> files;
  struct Matches {
    QueryKey key;
    std::vector<std::uint32_t> rows;
  };
  std::deque<Matches> matches;

  void forget() {
    listed = false;
    trace = {};
    files.clear();
    matches.clear();
  }

  // Whether the listing still lists what it listed: the kind folder resolves
  // alike, every folder entered keeps its stamp and every link its target.
  bool listing_stands(const LocalMdSource& source, ItemKind kind) const {
    if (!listed || !listing_settled || trace.folders.empty()) return false;
    auto folder = kind_folder(source.root(), kind);
    if (!folder || *folder != trace.folders.front().first) return false;
    for (const auto& [path, stamp] : trace.folders) {
      const auto st = detail::stat_following(path);
      if (!st || stamp_of(*st) != stamp) return false;
    }
    for (const auto& [link, target] : trace.links) {
      const auto now = detail::canonical_path(link);
      if (!now || *now != target) return false;
    }
    return true;
  }

  const std::vector<std::uint32_t>* positions_of(const QueryKey& key) const {
    for (const auto& kept : matches) {
      if (kept.key == key) return &kept.rows;
    }
    return nullptr;
  }

  // The rows at `positions`, read afresh; none when any file is not as the
  // walk that found the positions read it (its stamp moved, or never stood
  // for its content), or does not read as it did.
  std::optional<std::vector<ListedRow>> reread(const ItemReader& reader,
                                               std::span<const std::uint32_t> positions) const {
    std::vector<std::optional<FileResult<std::optional<MemoRead>>>> slots(positions.size());
    const std::timespec taken = memo_clock_now();
    memo_run_batch(0, positions.size(), [&](std::size_t i) {
      const MemoFile& file = files[positions[i]];
      if (file.settled) slots[i] = memo_read_file(reader, file.path, nullptr, taken);
    });
    std::vector<ListedRow> rows;
    rows.reserve(positions.size());
    for (std::size_t i = 0; i < positions.size(); ++i) {
      auto& slot = slots[i];
      if (!slot || !*slot || !**slot || (**slot)->stamp != files[positions[i]].stamp ||
          !(**slot)->row || !*(**slot)->row) {
        return std::nullopt;
      }
      rows.push_back(std::move(*(**slot)->row.value()));
    }
    return rows;
  }

  // Lists the folder and reads every file, as a stateless reading does,
  // keeping the stamps, the listing's trace and the positions of the rows
  // the query keeps; `serve` receives the rows of the page asked for. A
  // failure forgets everything.
  SourceResult<PageSpan> walk_whole(const LocalMdSource& source, const ItemReader& reader,
                                    const QueryKey& key, const api::ProjectFilter* prefilter,
                                    const std::optional<api::Timestamp>& since, const Keep& keep,
                                    const api::PageRequest& request, const Serve& serve) {
    const std::timespec taken = memo_clock_now();
    ListingTrace new_trace;
    auto paths = list_item_ids(source.root(), reader.kind(), &new_trace);
    if (!paths) {
      forget();
      return std::unexpected(std::move(paths.error()));
    }
    // Only the rows a page may serve are kept past their batch: with a
    // comment narrowing still to come, every kept row, else those in the
    // window the request asks for.
    const auto window = page_window(request);
    std::vector<MemoFile> new_files;
    new_files.reserve(paths->size());
    std::vector<std::uint32_t> positions;
    std::vector<std::pair<std::uint32_t, ListedRow>> held;
    auto walked =
        memo_read_in_order(reader, *paths, prefilter, taken, [&](std::size_t i, MemoRead&& read) {
          const auto position = static_cast<std::uint32_t>(new_files.size());
          new_files.push_back(MemoFile{std::move((*paths)[i]), read.stamp, read.settled});
          if (!read.row || !keep(**read.row)) return;
          const std::size_t match = positions.size();
          positions.push_back(position);
          if (since || (match >= window.first && match < window.second)) {
            held.emplace_back(position, std::move(**read.row));
          }
        });
    if (!walked) {
      forget();
      return std::unexpected(std::move(walked.error()));
    }
    if (since) {
      // Narrowing by comment activity reads each kept task's file again,
      // once every file has read.
      std::vector<std::uint32_t> active;
      std::vector<std::pair<std::uint32_t, ListedRow>> active_rows;
      for (auto& [position, row] : held) {
        auto commented = memo_commented_since(reader, new_files[position].path, *since);
        if (!commented) {
          forget();
          return std::unexpected(std::move(commented.error()));
        }
        if (!*commented || !**commented) continue;
        const std::size_t match = active.size();
        active.push_back(position);
        if (match >= window.first && match < window.second) {
          active_rows.emplace_back(position, std::move(row));
        }
      }
      positions = std::move(active);
      held = std::move(active_rows);
    }
    auto span = page_span(positions.size(), request);
    if (!span) return span;
    // The positions of other queries still hold when every file is as before.
    const bool same_files =
        listed && files.size() == new_files.size() &&
        std::equal(files.begin(), files.end(), new_files.begin(),
                   [](const MemoFile& a, const MemoFile& b) {
                     return a.settled && b.settled && a.stamp == b.stamp && a.path == b.path;
                   });
    if (!same_files) matches.clear();
    std::erase_if(matches, [&](const Matches& kept) { return kept.key == key; });
    if (matches.size() == kMemoQueries) matches.pop_front();
    files = std::move(new_files);
    trace = std::move(new_trace);
    listed = true;
    listing_settled = !trace.folders.empty() &&
                      std::all_of(trace.folders.begin(), trace.folders.end(),
                                  [&](const auto& f) { return memo_settled(f.second, taken); });
    for (auto& [position, row] : held) serve(std::move(row));
    matches.push_back(Matches{key, std::move(positions)});
    return span;
  }

  // The matches [first, second) a request may ask for, before the rows are
  // counted; empty when the request is refused.
  static std::pair<std::size_t, std::size_t> page_window(const api::PageRequest& request) {
    auto span = page_span(std::numeric_limits<std::size_t>::max(), request);
    if (!span) return {0, 0};
    return {span->begin, span->end};
  }
};

struct WalkMemo::CommentsMemo {
  std::mutex mutex;
  fs::path path;
  FileStamp stamp;
  bool settled = false;
  std::shared_ptr<const std::vector<api::Comment>> comments;
};

WalkMemo::WalkMemo() : comments_(std::make_unique<CommentsMemo>()) {
  for (auto& kind : kinds_) kind = std::make_unique<KindMemo>();
}

WalkMemo::~WalkMemo() = default;

void WalkMemo::clear() {
  for (auto& kind : kinds_) {
    const std::lock_guard lock(kind->mutex);
    kind->forget();
  }
  const std::lock_guard lock(comments_->mutex);
  comments_->path.clear();
  comments_->comments.reset();
}

SourceResult<void> WalkMemo::for_each_row(const LocalMdSource& source, ItemKind kind,
                                          const api::ProjectFilter* prefilter,
                                          const std::function<void(const ListedRow&)>& take) {
  auto reader = ItemReader::make(source, kind);
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto paths = list_item_ids(source.root(), kind);
  if (!paths) return std::unexpected(std::move(paths.error()));
  return memo_read_in_order(*reader, *paths, prefilter, memo_clock_now(),
                            [&](std::size_t, MemoRead&& read) {
                              if (read.row) take(**read.row);
                            });
}

SourceResult<PageSpan> WalkMemo::page(const LocalMdSource& source, ItemKind kind,
                                      const QueryKey& key, const api::ProjectFilter* prefilter,
                                      const std::optional<api::Timestamp>& commented_since,
                                      const Keep& keep, const api::PageRequest& request,
                                      const Serve& serve) {
  KindMemo& memo = *kinds_[static_cast<std::size_t>(kind)];
  const std::lock_guard lock(memo.mutex);
  auto reader = ItemReader::make(source, kind);
  if (!reader) return std::unexpected(std::move(reader.error()));
  if (memo.listing_stands(source, kind)) {
    if (const auto* positions = memo.positions_of(key)) {
      auto span = page_span(positions->size(), request);
      if (!span) return span;
      auto rows =
          memo.reread(*reader, std::span(*positions).subspan(span->begin, span->end - span->begin));
      if (rows) {
        for (auto& row : *rows) serve(std::move(row));
        return span;
      }
    }
  }
  return memo.walk_whole(source, *reader, key, prefilter, commented_since, keep, request, serve);
}

std::shared_ptr<const std::vector<api::Comment>> WalkMemo::keep_comments(
    const fs::path& path, const ItemFileText& read, std::timespec taken,
    std::vector<api::Comment> comments) {
  auto kept = std::make_shared<const std::vector<api::Comment>>(std::move(comments));
  const std::lock_guard lock(comments_->mutex);
  comments_->path = path;
  comments_->stamp = FileStamp{read.identity, read.changed};
  comments_->settled = memo_settled(comments_->stamp, taken);
  comments_->comments = kept;
  return kept;
}

SourceResult<std::shared_ptr<const std::vector<api::Comment>>> WalkMemo::comments_of(
    const LocalMdSource& source, const fs::path& path) {
  {
    const std::lock_guard lock(comments_->mutex);
    if (comments_->comments && comments_->settled && comments_->path == path) {
      const auto st = detail::stat_own(path);
      if (st && stamp_of(*st) == comments_->stamp) return comments_->comments;
    }
  }
  const std::timespec taken = memo_clock_now();
  auto read = read_item_file(path);
  if (!read) return std::unexpected(std::move(read.error()));
  if (auto record = parse_task_file(source, false, path, read->text); !record) {
    return std::unexpected(std::move(record.error()));
  }
  auto file = parse_task_comments(path, read->text);
  if (!file) return std::unexpected(std::move(file.error()));
  return keep_comments(path, *read, taken, std::move(file->comments));
}

}  // namespace veltrax::local_md
