#include "veltrax-local-md/walk_memo.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <span>
#include <thread>
#include <type_traits>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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

unsigned& memo_look_pause() {
  static unsigned pause = 1;
  return pause;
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

// ---- Rows kept between pages ----------------------------------------------------
//
// A walk keeps each row a later page may serve packed into one string (a
// tenth of what the parsed row holds in memory), so that serving it reads no
// file. The packing is private to this memo and to one process: lengths and
// counts as base-128 numbers, enums and flags as bytes, JSON values as CBOR.

class RowPacker {
 public:
  std::string out;

  void count(std::size_t n) {
    while (n >= 0x80) {
      out.push_back(static_cast<char>((n & 0x7f) | 0x80));
      n >>= 7;
    }
    out.push_back(static_cast<char>(n));
  }
  void text(std::string_view s) {
    count(s.size());
    out.append(s);
  }
  template <class Enum>
  requires std::is_enum_v<Enum> || std::is_same_v<Enum, bool>
  void put(Enum value) { out.push_back(static_cast<char>(value)); }
  void put(const std::string& s) { text(s); }
  void put(const api::Timestamp& t) {
    const auto ticks = t.time_since_epoch().count();
    out.append(reinterpret_cast<const char*>(&ticks), sizeof ticks);
  }
  void put(const api::Label& label) { fields(label.id, label.name, label.color); }
  void put(const api::Status& status) { fields(status.category, status.name); }
  void put(const api::Location& location) { fields(location.kind, location.text); }
  void put(const api::Repository& repository) { text(repository.str()); }
  void put(const api::TaskRef& ref) { text(ref.str()); }
  void put(const api::DependencyEndpoint& end) { fields(end.id(), end.kind(), end.is_qualified()); }
  void put(const api::DependencyEdge& edge) { fields(edge.from, edge.to, edge.kind); }
  void put(const api::Metadata& metadata) {
    count(metadata.size());
    for (const auto& [key, value] : metadata) {
      text(key);
      std::vector<std::uint8_t> bytes = nlohmann::json::to_cbor(value);
      text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
  }
  template <class T>
  void put(const std::optional<T>& value) {
    put(value.has_value());
    if (value) put(*value);
  }
  template <class T>
  void put(const std::vector<T>& values) {
    count(values.size());
    for (const auto& value : values) put(value);
  }
  template <class... T>
  void fields(const T&... values) {
    (put(values), ...);
  }
};

// Reads what `RowPacker` wrote; any fault makes `ok` false for good.
class RowUnpacker {
 public:
  explicit RowUnpacker(std::string_view in) : in_(in) {}
  bool ok = true;
  bool done() const { return ok && at_ == in_.size(); }

  std::size_t count() {
    std::size_t n = 0;
    for (unsigned shift = 0; ok && shift < 64; shift += 7) {
      if (at_ == in_.size()) break;
      const auto byte = static_cast<unsigned char>(in_[at_++]);
      n |= static_cast<std::size_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return n;
    }
    ok = false;
    return 0;
  }
  std::string_view text() {
    const std::size_t n = count();
    if (!ok || n > in_.size() - at_) {
      ok = false;
      return {};
    }
    const auto s = in_.substr(at_, n);
    at_ += n;
    return s;
  }
  template <class Enum>
  requires std::is_enum_v<Enum> || std::is_same_v<Enum, bool>
  void get(Enum& value) {
    if (at_ == in_.size()) {
      ok = false;
      return;
    }
    value = static_cast<Enum>(static_cast<unsigned char>(in_[at_++]));
  }
  void get(std::string& s) { s = text(); }
  void get(api::Timestamp& t) {
    api::Timestamp::rep ticks{};
    if (in_.size() - at_ < sizeof ticks) {
      ok = false;
      return;
    }
    std::memcpy(&ticks, in_.data() + at_, sizeof ticks);
    at_ += sizeof ticks;
    t = api::Timestamp(api::Timestamp::duration(ticks));
  }
  void get(api::Label& label) { fields(label.id, label.name, label.color); }
  void get(api::Status& status) { fields(status.category, status.name); }
  void get(api::Location& location) { fields(location.kind, location.text); }
  void get(api::Repository& repository) { keep(api::parse_repository_origin(text()), repository); }
  void get(api::TaskRef& ref) { keep(api::parse_task_ref(text()), ref); }
  void get(api::DependencyEndpoint& end) {
    std::string id;
    api::ItemKind kind{};
    bool qualified = false;
    fields(id, kind, qualified);
    if (!qualified) {
      end = api::DependencyEndpoint::local(std::move(id), kind);
      return;
    }
    keep(api::parse_dependency_endpoint(id, kind), end);
    ok = ok && end.is_qualified();
  }
  void get(api::DependencyEdge& edge) { fields(edge.from, edge.to, edge.kind); }
  void get(api::Metadata& metadata) {
    const std::size_t n = count();
    for (std::size_t i = 0; ok && i < n; ++i) {
      std::string key(text());
      const auto bytes = text();
      if (!ok) return;
      auto value = nlohmann::json::from_cbor(bytes.begin(), bytes.end(), true, false);
      if (value.is_discarded()) {
        ok = false;
        return;
      }
      metadata.emplace_hint(metadata.end(), std::move(key), std::move(value));
    }
  }
  template <class T>
  void get(std::optional<T>& value) {
    bool present = false;
    get(present);
    if (!ok || !present) return;
    get(value.emplace());
  }
  template <class T>
  void get(std::vector<T>& values) {
    const std::size_t n = count();
    // Every element takes at least a byte: a count past the rest is a fault.
    if (!ok || n > in_.size() - at_) {
      ok = false;
      return;
    }
    values.resize(n);
    for (auto& value : values) get(value);
  }
  template <class... T>
  void fields(T&... values) {
    (get(values), ...);
  }

 private:
  template <class T>
  void keep(std::expected<T, std::string> read, T& out) {
    if (!read) {
      ok = false;
      return;
    }
    out = std::move(*read);
  }

  std::string_view in_;
  std::size_t at_ = 0;
};

// Every field of each row type, once for packing and once for unpacking.
template <class Io, class T>
requires std::is_same_v<std::remove_const_t<T>, api::Task>
void row_fields(Io& io, T& t) {
  io.fields(t.id, t.key, t.title, t.content, t.status, t.priority, t.labels, t.project, t.url,
            t.location, t.created_at, t.updated_at, t.metadata, t.repositories, t.delivers,
            t.delivered_by, t.version, t.classification);
}
template <class Io, class T>
requires std::is_same_v<std::remove_const_t<T>, api::Project>
void row_fields(Io& io, T& p) {
  io.fields(p.id, p.title, p.content, p.status, p.labels, p.url, p.location, p.created_at,
            p.updated_at, p.metadata, p.repositories, p.classification);
}
template <class Io, class T>
requires std::is_same_v<std::remove_const_t<T>, api::Document>
void row_fields(Io& io, T& d) {
  io.fields(d.id, d.title, d.content, d.project, d.labels, d.url, d.location, d.created_at,
            d.updated_at, d.metadata, d.repositories, d.classification);
}

std::string pack_row(const ListedRow& row) {
  RowPacker packer;
  packer.out.reserve(512);
  packer.count(row.item.index());
  std::visit([&](const auto& item) { row_fields(packer, item); }, row.item);
  packer.put(row.dependencies);
  packer.out.shrink_to_fit();
  return std::move(packer.out);
}

std::optional<ListedRow> unpack_row(std::string_view packed) {
  RowUnpacker unpacker(packed);
  ListedRow row;
  switch (unpacker.count()) {
    case 0:
      row.item.emplace<api::Task>();
      break;
    case 1:
      row.item.emplace<api::Project>();
      break;
    case 2:
      row.item.emplace<api::Document>();
      break;
    default:
      return std::nullopt;
  }
  std::visit([&](auto& item) { row_fields(unpacker, item); }, row.item);
  unpacker.get(row.dependencies);
  if (!unpacker.done()) return std::nullopt;
  return row;
}

FileResult<ListedRow> memo_parse_row(const ItemReader& reader, std::string_view path,
                                     std::string_view text) {
  if (reader.kind() == ItemKind::document) {
    auto document = reader.parse_document_at(path, text);
    if (!document) return std::unexpected(std::move(document.error()));
    return ListedRow{std::move(*document), {}};
  }
  auto record = reader.parse_item_at(path, text);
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
  // Whether the walk's query keeps the row, worked out on the reading thread.
  // (Its packing is left to the walk's own thread: packed where the walk's
  // other memory lies, a served row's memory is reused for the next.)
  bool kept = false;
};

FileResult<std::optional<MemoRead>> memo_read_file(const ItemReader& reader,
                                                   const std::string& listed,
                                                   const api::ProjectFilter* prefilter,
                                                   std::timespec taken,
                                                   const WalkMemo::Keep* keep = nullptr) {
  auto read = read_listed_item_file(listed);
  ++detail::memo_reads;
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return std::nullopt;
  MemoRead file;
  file.stamp = FileStamp{(*read)->identity, (*read)->changed};
  file.settled = memo_settled(file.stamp, taken);
  if (prefilter == nullptr || !filing_excludes((*read)->text, *prefilter)) {
    file.row = memo_parse_row(reader, listed, (*read)->text);
    file.kept = keep != nullptr && *file.row && (*keep)(**file.row);
  }
  return std::optional(std::move(file));
}

// A file that does not read ends the whole walk, so no item of the folder
// is listed: the failure says so, since the source itself is well (as
// `sources list` shows) and --allow-partial leaves every item of it out.
// An input or output failure of the file is left as it is.
SourceError one_file_fails_the_walk(SourceError error, std::string_view path) {
  if (error.kind != api::SourceErrorKind::malformed &&
      error.kind != api::SourceErrorKind::refused) {
    return error;
  }
  // The message names the file already, as its first words.
  error.message = fmt::format(
      "{}{}; that one file fails the whole folder: none of its items is listed until the file is "
      "fixed or moved out of the folder, and --allow-partial leaves out every item of the folder, "
      "not this file alone",
      error.message && error.message->starts_with(path) ? "" : std::string(path) + ": ",
      error.message.value_or(std::string()));
  return error;
}

// Reads the files in order on a few threads and hands `take` each file's
// index and reading on the calling thread in listing order, while the
// threads read on: they run at most a window of files ahead of `take`, so
// that no more than a window of readings is held at once; with `keep`, each
// reading tells whether it keeps its row. The first failure of a read, or of
// a parse the pre-check did not rule out, ends the walk.
template <class Take>
SourceResult<void> memo_read_in_order(const ItemReader& reader,
                                      const std::vector<std::string>& paths,
                                      const api::ProjectFilter* prefilter, std::timespec taken,
                                      const WalkMemo::Keep* keep, Take take) {
  using Slot = FileResult<std::optional<MemoRead>>;
  const auto read = [&](std::size_t i) {
    return memo_read_file(reader, paths[i], prefilter, taken, keep);
  };
  // Hands one reading on; false when it ends the walk with `failure`.
  std::optional<SourceError> failure;
  const auto hand_on = [&](std::size_t i, Slot& slot) {
    if (!slot) {
      failure = one_file_fails_the_walk(std::move(slot.error()), paths[i]);
      return false;
    }
    if (!*slot) return true;  // gone since the listing
    if ((*slot)->row && !*(*slot)->row) {
      failure = one_file_fails_the_walk(std::move((*slot)->row->error()), paths[i]);
      return false;
    }
    take(i, std::move(**slot));
    return true;
  };

  const std::size_t count = paths.size();
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMemoThreads);
  if (threads == 1 || count < kMemoParallelFrom) {
    for (std::size_t i = 0; i < count; ++i) {
      Slot slot = read(i);
      if (!hand_on(i, slot)) return std::unexpected(std::move(*failure));
    }
    return {};
  }

  std::vector<std::optional<Slot>> slots(kMemoBatch);
  std::vector<std::atomic<bool>> ready(kMemoBatch);
  std::atomic<std::size_t> next{0};
  // Readings below `handed` are handed on; a thread reads file i only once
  // i < handed + window.
  std::atomic<std::size_t> handed{0};
  std::atomic<bool> stop{false};
  const auto work = [&] {
    for (std::size_t i = next++; i < count; i = next++) {
      for (std::size_t seen = handed.load(); i >= seen + kMemoBatch; seen = handed.load()) {
        if (stop.load()) return;
        handed.wait(seen);
      }
      if (stop.load()) return;
      slots[i % kMemoBatch] = read(i);
      ready[i % kMemoBatch].store(true, std::memory_order_release);
      ready[i % kMemoBatch].notify_one();
    }
  };
  {
    std::vector<std::jthread> readers;
    // Joined only once every reader is released, even when `take` throws.
    struct Release {
      std::atomic<bool>& stop;
      std::atomic<std::size_t>& handed;
      std::size_t count;
      ~Release() {
        stop.store(true);
        handed.store(count);
        handed.notify_all();
      }
    };
    const Release release{stop, handed, count};
    for (unsigned t = 0; t < threads; ++t) readers.emplace_back(work);
    for (std::size_t i = 0; i < count; ++i) {
      auto& flag = ready[i % kMemoBatch];
      flag.wait(false, std::memory_order_acquire);
      Slot slot = std::move(*slots[i % kMemoBatch]);
      slots[i % kMemoBatch].reset();
      flag.store(false, std::memory_order_relaxed);
      if (!hand_on(i, slot)) break;
      handed.store(i + 1);
      handed.notify_all();
    }
  }
  if (failure) return std::unexpected(std::move(*failure));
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
  // As listed: plain text, since a path object keeps each component apart.
  std::string path;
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
    // The row at each of `rows` as the whole walk parsed it, packed, until
    // it is served (empty after).
    std::vector<std::string> kept;
  };
  std::deque<Matches> matches;

  void forget() {
    listed = false;
    trace = {};
    files.clear();
    matches.clear();
    origins = {};
  }

  // Whether the listing still lists what it listed: the kind folder resolves
  // alike, every folder entered keeps its stamp and every link its target.
  bool listing_stands(const LocalMdSource& source, ItemKind kind) const {
    return listed && listing_settled && trace_stands(source, kind, trace);
  }

  static bool trace_stands(const LocalMdSource& source, ItemKind kind, const ListingTrace& trace) {
    if (trace.folders.empty()) return false;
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

  // Every file of the last listing by the origin it records, for a copy
  // that asks for each item's counterpart by its origin, and by the items of
  // this source its edges lead to, for the items depending on one (a delete
  // asks that of every item it names). A query checks the listing's folders and links (any file
  // added, removed or renamed, as every write of this source is, moves them), then looks at every
  // file's stamp from its folder (no read), reads again only the files whose stamp moved (or never
  // stood for their content), and unpacks only the rows that record the origin asked for. That look
  // at every file is taken again once as much time has passed since the last one as it took, so
  // that it costs at most as much as the queries between: a file another program rewrites in place
  // is read again by every query that starts a look's time after the rewrite. Anything else (a
  // folder changed, a file that no longer reads) leaves the query to the whole walk, which says
  // what a stateless reading says.
  struct OriginFile {
    std::string path;
    FileStamp stamp;
    bool settled = false;
    std::string origin;  // empty: records none
    std::string packed;  // the row, when it records an origin
    // Its edges whose far end is an item of this source, in the order written.
    std::vector<api::DependencyEdge> inward;
  };
  struct OriginIndex {
    bool built = false;
    bool listing_settled = false;
    ListingTrace trace;
    std::vector<OriginFile> files;
    std::unordered_multimap<std::string, std::uint32_t> by_origin;
    // Each item an edge leads to, once for each file holding such an edge.
    std::unordered_multimap<std::string, std::uint32_t> by_target;
    // When the last look at every file ended, and how long it took.
    std::chrono::steady_clock::time_point looked;
    std::chrono::steady_clock::duration look_took{};
  };
  OriginIndex origins;

  static std::string origin_of(const ListedRow& row) {
    const auto* task = std::get_if<api::Task>(&row.item);
    if (task == nullptr) return {};
    const auto entry = task->metadata.find(api::ORIGIN_KEY);
    if (entry == task->metadata.end() || !entry->second.is_string()) return {};
    return entry->second.get<std::string>();
  }

  // The item of this source (named `source_name`) that `end` names, as its
  // native id; empty for an item of another source.
  static std::string own_target(const api::DependencyEndpoint& end, std::string_view source_name) {
    if (!end.is_qualified()) return end.id();
    const auto source = end.source();
    if (!source || *source != source_name) return {};
    return end.id().substr(source->size() + 1);
  }

  static void unindex(std::unordered_multimap<std::string, std::uint32_t>& index,
                      const std::string& key, std::uint32_t position) {
    auto [at, last] = index.equal_range(key);
    for (; at != last; ++at) {
      if (at->second == position) {
        index.erase(at);
        return;
      }
    }
  }

  void index_file(std::uint32_t position, MemoRead&& read, std::string_view source_name) {
    OriginFile& file = origins.files[position];
    file.stamp = read.stamp;
    file.settled = read.settled;
    const bool row = read.row && *read.row;
    file.origin = row ? origin_of(**read.row) : std::string();
    file.packed = file.origin.empty() ? std::string() : pack_row(**read.row);
    if (!file.origin.empty()) origins.by_origin.emplace(file.origin, position);
    file.inward.clear();
    if (!row) return;
    std::vector<std::string> targets;
    for (const api::DependencyEdge& edge : (**read.row).dependencies) {
      std::string target = own_target(edge.to, source_name);
      if (target.empty()) continue;
      file.inward.push_back(edge);
      if (std::find(targets.begin(), targets.end(), target) == targets.end()) {
        targets.push_back(std::move(target));
      }
    }
    for (std::string& target : targets) origins.by_target.emplace(std::move(target), position);
  }

  void unindex_file(std::uint32_t position, std::string_view source_name) {
    OriginFile& file = origins.files[position];
    if (!file.origin.empty()) unindex(origins.by_origin, file.origin, position);
    std::vector<std::string> targets;
    for (const api::DependencyEdge& edge : file.inward) {
      std::string target = own_target(edge.to, source_name);
      if (std::find(targets.begin(), targets.end(), target) != targets.end()) continue;
      unindex(origins.by_target, target, position);
      targets.push_back(std::move(target));
    }
    file.origin.clear();
    file.packed.clear();
    file.inward.clear();
  }

  // Lists the folder and reads every file for the index; false when any
  // file does not read (the whole walk then says so).
  bool build_origins(const LocalMdSource& source, const ItemReader& reader) {
    origins = {};
    const auto start = std::chrono::steady_clock::now();
    const std::timespec taken = memo_clock_now();
    auto paths = list_item_ids(source.root(), reader.kind(), &origins.trace);
    if (!paths) return false;
    origins.files.reserve(paths->size());
    bool whole = true;
    auto walked = memo_read_in_order(
        reader, *paths, nullptr, taken, nullptr, [&](std::size_t i, MemoRead&& read) {
          const auto position = static_cast<std::uint32_t>(origins.files.size());
          origins.files.emplace_back().path = std::move((*paths)[i]);
          if (!read.row) whole = false;
          index_file(position, std::move(read), source.name());
        });
    if (!walked || !whole || paths->size() != origins.files.size()) {
      origins = {};
      return false;
    }
    origins.listing_settled =
        std::all_of(origins.trace.folders.begin(), origins.trace.folders.end(),
                    [&](const auto& f) { return memo_settled(f.second, taken); });
    origins.built = true;
    // The reading stood for a look at every file.
    origins.looked = std::chrono::steady_clock::now();
    origins.look_took = origins.looked - start;
    return true;
  }

  // Brings every file of the index to its stamp now: false when the
  // listing moved or a file that changed no longer reads as a task.
  bool refresh_origins(const LocalMdSource& source, const ItemReader& reader) {
    if (!origins.built || !origins.listing_settled ||
        !trace_stands(source, reader.kind(), origins.trace)) {
      return false;
    }
    const auto start = std::chrono::steady_clock::now();
    if (start - origins.looked < origins.look_took * detail::memo_look_pause()) return true;
    std::vector<std::uint32_t> moved;
    std::string_view open_folder;
    int folder_fd = -1;
    bool looked = true;
    for (std::uint32_t i = 0; i < origins.files.size(); ++i) {
      const OriginFile& file = origins.files[i];
      const std::string_view path = file.path;
      const auto slash = path.rfind('/');
      if (slash == std::string_view::npos) {
        looked = false;
        break;
      }
      const std::string_view folder = path.substr(0, std::max<std::size_t>(slash, 1));
      if (folder_fd < 0 || folder != open_folder) {
        if (folder_fd >= 0) ::close(folder_fd);
        folder_fd = ::open(std::string(folder).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (folder_fd < 0) {
          looked = false;
          break;
        }
        open_folder = folder;
      }
      struct stat st {};
      if (!file.settled ||
          ::fstatat(folder_fd, file.path.c_str() + slash + 1, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          stamp_of(st) != file.stamp) {
        moved.push_back(i);
      }
    }
    if (folder_fd >= 0) ::close(folder_fd);
    if (!looked) return false;
    const std::timespec taken = memo_clock_now();
    for (const std::uint32_t i : moved) {
      auto read = memo_read_file(reader, origins.files[i].path, nullptr, taken);
      if (!read || !*read || !(*read)->row || !*(*read)->row) return false;
      unindex_file(i, source.name());
      index_file(i, std::move(**read), source.name());
    }
    origins.looked = std::chrono::steady_clock::now();
    origins.look_took = origins.looked - start;
    return true;
  }

  // The page of the rows `keep` accepts among the files recording `origin`,
  // in listing order; none when the index cannot answer it.
  std::optional<SourceResult<PageSpan>> origin_page(const LocalMdSource& source,
                                                    const ItemReader& reader,
                                                    const std::string& origin, const Keep& keep,
                                                    const api::PageRequest& request,
                                                    const Serve& serve) {
    if (!refresh_origins(source, reader) && !build_origins(source, reader)) return std::nullopt;
    std::vector<std::uint32_t> positions;
    auto [at, last] = origins.by_origin.equal_range(origin);
    for (; at != last; ++at) positions.push_back(at->second);
    std::sort(positions.begin(), positions.end());
    std::vector<ListedRow> rows;
    for (const std::uint32_t position : positions) {
      auto row = unpack_row(origins.files[position].packed);
      if (!row) return std::nullopt;
      if (keep(*row)) rows.push_back(std::move(*row));
    }
    auto span = page_span(rows.size(), request);
    if (!span) return span;
    for (std::size_t i = span->begin; i < span->end; ++i) serve(std::move(rows[i]));
    return span;
  }

  // The edges leading to item `id` of this source, in listing order and
  // each file's in the order written; none when the index cannot answer.
  std::optional<std::vector<api::DependencyEdge>> edges_to(const LocalMdSource& source,
                                                           const ItemReader& reader,
                                                           const api::NativeId& id) {
    if (!refresh_origins(source, reader) && !build_origins(source, reader)) return std::nullopt;
    std::vector<std::uint32_t> positions;
    auto [at, last] = origins.by_target.equal_range(id);
    for (; at != last; ++at) positions.push_back(at->second);
    std::sort(positions.begin(), positions.end());
    std::vector<api::DependencyEdge> edges;
    for (const std::uint32_t position : positions) {
      for (const api::DependencyEdge& edge : origins.files[position].inward) {
        if (own_target(edge.to, source.name()) == id) edges.push_back(edge);
      }
    }
    return edges;
  }

  Matches* matches_of(const QueryKey& key) {
    for (auto& kept : matches) {
      if (kept.key == key) return &kept;
    }
    return nullptr;
  }

  // The kept rows [begin, end) of `found`, handed over, when each is still
  // kept and its file still has the settled stamp it was parsed with. Each
  // file is looked at from its folder, opened once for a run of files in it.
  std::optional<std::vector<ListedRow>> take_kept(Matches& found, std::size_t begin,
                                                  std::size_t end) const {
    std::vector<ListedRow> rows;
    rows.reserve(end - begin);
    std::string_view open_folder;
    int folder_fd = -1;
    const auto close_folder = [&] {
      if (folder_fd >= 0) ::close(folder_fd);
      folder_fd = -1;
    };
    for (std::size_t i = begin; i < end; ++i) {
      const MemoFile& file = files[found.rows[i]];
      if (found.kept[i].empty() || !file.settled) break;
      const std::string_view path = file.path;
      const auto slash = path.rfind('/');
      if (slash == std::string_view::npos) break;
      const std::string_view folder = path.substr(0, std::max<std::size_t>(slash, 1));
      if (folder_fd < 0 || folder != open_folder) {
        close_folder();
        folder_fd = ::open(std::string(folder).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (folder_fd < 0) break;
        open_folder = folder;
      }
      struct stat st {};
      if (::fstatat(folder_fd, file.path.c_str() + slash + 1, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          stamp_of(st) != file.stamp) {
        break;
      }
      auto row = unpack_row(found.kept[i]);
      if (!row) break;
      rows.push_back(std::move(*row));
    }
    close_folder();
    if (rows.size() != end - begin) return std::nullopt;
    for (std::size_t i = begin; i < end; ++i) std::string().swap(found.kept[i]);
    return rows;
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
    std::vector<std::string> kept;
    // The reading threads tell which rows the query keeps.
    auto walked = memo_read_in_order(
        reader, *paths, prefilter, taken, &keep, [&](std::size_t i, MemoRead&& read) {
          const auto position = static_cast<std::uint32_t>(new_files.size());
          new_files.push_back(MemoFile{std::move((*paths)[i]), read.stamp, read.settled});
          if (!read.kept) return;
          const std::size_t match = positions.size();
          positions.push_back(position);
          if (since || (match >= window.first && match < window.second)) {
            held.emplace_back(position, std::move(**read.row));
            kept.emplace_back();
          } else {
            kept.push_back(pack_row(**read.row));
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
    if (since) kept.assign(positions.size(), std::string());
    matches.push_back(Matches{key, std::move(positions), std::move(kept)});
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
  return memo_read_in_order(*reader, *paths, prefilter, memo_clock_now(), nullptr,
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
  if (const auto* tasks = std::get_if<api::TaskQuery>(&key);
      tasks != nullptr && tasks->origin && !commented_since) {
    if (auto answered = memo.origin_page(source, *reader, *tasks->origin, keep, request, serve)) {
      return std::move(*answered);
    }
  }
  if (memo.listing_stands(source, kind)) {
    if (auto* found = memo.matches_of(key)) {
      auto span = page_span(found->rows.size(), request);
      if (!span) return span;
      auto rows = memo.take_kept(*found, span->begin, span->end);
      if (!rows) {
        rows = memo.reread(*reader,
                           std::span(found->rows).subspan(span->begin, span->end - span->begin));
      }
      if (rows) {
        for (auto& row : *rows) serve(std::move(row));
        return span;
      }
    }
  }
  return memo.walk_whole(source, *reader, key, prefilter, commented_since, keep, request, serve);
}

std::optional<std::vector<api::DependencyEdge>> WalkMemo::edges_to(const LocalMdSource& source,
                                                                   ItemKind kind,
                                                                   const api::NativeId& id) {
  KindMemo& memo = *kinds_[static_cast<std::size_t>(kind)];
  const std::lock_guard lock(memo.mutex);
  auto reader = ItemReader::make(source, kind);
  if (!reader) return std::nullopt;
  return memo.edges_to(source, *reader, id);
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
