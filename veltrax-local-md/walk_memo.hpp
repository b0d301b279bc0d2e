// What one command has learnt of the folder, kept so that a walk over a
// kind's rows reads and parses every file once, for its first page, and a
// walk over a task's comments parses its file once: the source owns one memo
// and drops it at `end_command`.
//
// A query's first page reads the whole kind folder, as a stateless reading
// does, and keeps the stamp of every file it read (device, inode, size,
// modification and change times to the nanosecond), the stamps of the
// folders the listing entered and the targets of the links it followed
// (which move whenever an entry is added, removed or renamed), the positions
// of the rows the query keeps, and each row a later page may serve, packed
// into a string (far smaller than the parsed row) until a page hands it out.
// A later page of the same query checks the folders and looks at the file of
// each row it serves without reading it: while every one still has the
// stamp it was read with, the page is unpacked from the kept rows. A row
// handed out already (a page asked twice) is read again from its file, and
// anything else (a folder or a served file that changed, a query not seen
// yet) reads the whole folder again. A stamp stands for a content only when
// the file had last changed well before it was read, since two writes
// within one tick of the file system's clock can leave the same stamp.
//
// So when nothing changes during a command every page is what reading the
// folder afresh gives, and no row is served from a file whose stamp moved;
// when files change between pages, rows may repeat or be skipped as the
// offsets shift, as they may for any reader of offset cursors.
//
// Memory: a path and a stamp per listed file, one packed row per match of
// the last few queries (each dropped once served), and the comments of one
// task file.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "veltrax-local-md/files.hpp"
#include "veltrax-plugin-api/source.hpp"

namespace veltrax::local_md {

class LocalMdSource;
struct PageSpan;

// What one parsed item file gives the list reads.
struct ListedRow {
  std::variant<api::Task, api::Project, api::Document> item;
  // Each from this item, in the order written; none for a document.
  std::vector<api::DependencyEdge> dependencies;
};

class WalkMemo {
 public:
  // The query whose rows a page is cut from; equal queries share positions.
  using QueryKey = std::variant<api::TaskQuery, api::ProjectQuery, api::DocumentQuery>;
  using Keep = std::function<bool(const ListedRow&)>;
  using Serve = std::function<void(ListedRow&&)>;

  WalkMemo();
  ~WalkMemo();
  WalkMemo(const WalkMemo&) = delete;
  WalkMemo& operator=(const WalkMemo&) = delete;

  // Forgets everything read.
  void clear();

  // Every row of `kind` in listing order, files that `prefilter` rules out
  // from their `project` key skipped unparsed, every file read afresh (this
  // keeps nothing). The first failure in listing order (of the listing, a
  // read or a parse) ends it.
  api::SourceResult<void> for_each_row(const LocalMdSource& source, ItemKind kind,
                                       const api::ProjectFilter* prefilter,
                                       const std::function<void(const ListedRow&)>& take);

  // One page of the rows of `kind` that `keep` accepts (with
  // `commented_since`, only tasks with a comment created or edited at or after
  // it), in listing order: hands each row of the page over to `serve` and
  // answers the page's span. Failures as `for_each_row`, then the request's
  // own refusals (read.hpp's `page_span`). `keep` is called on the threads
  // that read the files, several at once.
  api::SourceResult<PageSpan> page(const LocalMdSource& source, ItemKind kind, const QueryKey& key,
                                   const api::ProjectFilter* prefilter,
                                   const std::optional<api::Timestamp>& commented_since,
                                   const Keep& keep, const api::PageRequest& request,
                                   const Serve& serve);

  // The edges of `kind` whose far end is item `id` of this source, in
  // listing order and each file's in the order written, kept with the
  // origins' index: built by the first such query of a command (or an
  // origin query), every file read once, and brought to the folder as it
  // stands by each later one as that index is. None when the index cannot
  // answer (a file that does not read): a walk of the folder says why.
  std::optional<std::vector<api::DependencyEdge>> edges_to(const LocalMdSource& source,
                                                           ItemKind kind, const api::NativeId& id);

  // The comments of the task file at `path` (canonical) in file order, from
  // the memo while the file keeps the stamp they were read with, else read
  // afresh: the file must read as a task first.
  api::SourceResult<std::shared_ptr<const std::vector<api::Comment>>> comments_of(
      const LocalMdSource& source, const std::filesystem::path& path);

  // Keeps the comments of a task file read at `taken` (`memo_clock_now`,
  // taken before the reading), for the pages that follow.
  std::shared_ptr<const std::vector<api::Comment>> keep_comments(
      const std::filesystem::path& path, const ItemFileText& read, std::timespec taken,
      std::vector<api::Comment> comments);

  struct KindMemo;
  struct CommentsMemo;

 private:
  std::array<std::unique_ptr<KindMemo>, 3> kinds_;
  std::unique_ptr<CommentsMemo> comments_;
};

// The time now, as file stamps are compared with it.
std::timespec memo_clock_now();

namespace detail {

// How long before a reading a file must have last changed for its stamp to
// stand for its content (two seconds: the coarsest clock of a common file
// system). Tests lower it.
std::chrono::nanoseconds& memo_settle_margin();

// How many times as long as the last look at every file of an origin index
// took must pass before the next (1). Tests set 0, to look at every query.
unsigned& memo_look_pause();

// The number of item files the memo has read since the process started, so
// that tests can tell a reading from a reuse.
std::size_t memo_files_read();

}  // namespace detail

}  // namespace veltrax::local_md
