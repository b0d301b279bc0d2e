// The file layer of the Markdown folder source: where items live under the
// root, how an id names a file, and the only ways item files are listed,
// found, read and replaced. Every operation of the source reaches item files
// through here.
//
// Layout. Tasks live below `tasks/`, projects below `projects/`, documents
// below `documents/` (the kind folders), at any depth. An item's id is its
// file's path relative to the kind folder without the `.md` extension, with
// `/` between segments: tasks/api/login.md is the task api/login. A missing
// kind folder holds nothing.
//
// Paths. Every path handed out is canonical, or lies under a canonical
// folder, and lies inside the root: a symbolic link leading out of the root
// refuses the whole listing, and a folder reached twice in one listing (a
// cycle, or two links to one folder) refuses it too.
//
// Locks. One reader/writer lock for the whole process (the tree lock) orders
// replacements against listings, lookups and reads: listings, lookups and
// reads take it shared for their own duration, a replacement exclusive for
// its own duration. No operation holds it from a read to the write after it.
// An operation that reads a file, changes it and writes it back holds the
// file's own lock (`lock_item_file`: a mutex for the threads of this
// process, an advisory `flock` for other processes) across the whole change,
// so writers take turns instead of overwriting each other. It also hands the
// identity it read (`FileIdentity`) to the replacement, which refuses when a
// writer that takes no lock, such as an editor, changed the file meanwhile.
//
// Crash safety. A replacement writes a staging file beside the target
// (".{name}.{pid}-{counter}.veltrax-staging", which listings never show),
// flushes it, renames it over the target and flushes the folder: a reader, or
// a crash, sees the old bytes or the new ones, never a mixture. A stop
// signal removes the staging files of the writes under way before the
// process ends. A crash (or kill -9) can leave them: a command that lists a
// folder and then writes into it removes those its listing met whose writer
// is gone and which are older than a minute, once per folder per command
// (an asset folder is read for them by the first write into it). No write
// reads an item folder for them, so one write costs the same in a folder of
// any size.
//
// Every step of a write (staging, identity check, rename, removal, flush)
// works in the target's folder as opened once, following no link on its
// path, so a folder swapped for a link meanwhile cannot lead it elsewhere.
//
// Failures are `SourceError`s: `config` for paths outside their bound and
// folder cycles, `unavailable` for folders that cannot be listed and files
// that cannot be written, `malformed` for files and links that cannot be
// read, `refused` for an update that names no file.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "veltrax-plugin-api/error.hpp"
#include "veltrax-plugin-api/id.hpp"

namespace veltrax::local_md {

template <typename T>
using FileResult = std::expected<T, api::SourceError>;

// The three kinds of item this source keeps, each in its own folder.
enum class ItemKind { task, project, document };

// "tasks", "projects", "documents".
std::string_view folder_name(ItemKind kind);
// "task", "project", "document", as messages name an item.
std::string_view kind_word(ItemKind kind);

// Whether `path` is `base` or lies below it, comparing whole components:
// /r/a is under /r, /r2 is not.
bool is_under(const std::filesystem::path& path, const std::filesystem::path& base);

// ---- Finding files ----------------------------------------------------------

// The kind folder under `root` (canonical): its canonical path when it
// exists, the plain joined path when it cannot be examined (treated as
// missing). Refuses a folder that resolves outside the root.
FileResult<std::filesystem::path> kind_folder(const std::filesystem::path& root, ItemKind kind);

// What a listing looked at besides the files it gives: every folder it
// entered, with the stamp (below) each had before it was read, and every
// symbolic link it followed, with where it led. The same folders, links and
// stamps list the same files.
struct ListingTrace;

// The paths of the item files of one kind, sorted component by component (so
// a/b.md comes before a-b.md), each at most once. Files ending in `.md` in
// any letter case count, hidden ones included; staging names, files and
// folders alike, are skipped. Takes the tree lock shared. With a trace, says
// what the listing looked at.
FileResult<std::vector<std::string>> list_item_ids(const std::filesystem::path& root, ItemKind kind,
                                                   ListingTrace* trace = nullptr);

// The listing's recursive step: appends the item files at and below `folder`
// to `out`, recording each folder entered in `visited` (and, with a trace,
// in the trace).
FileResult<void> walk_markdown_tree(const std::filesystem::path& root,
                                    const std::filesystem::path& folder,
                                    std::set<std::filesystem::path>& visited,
                                    std::vector<std::string>& out, ListingTrace* trace = nullptr);

// The file an id names, before any check: the kind folder joined with the id,
// ".md" appended to its last segment (an absolute id replaces the whole path).
std::filesystem::path item_file_candidate(const std::filesystem::path& kind_folder,
                                          const api::NativeId& id);

// The id `text` names, spelled as this folder spells ids (as a listing
// derives them): "." parts and empty parts (a doubled or trailing "/")
// dropped, a ".." part taking back the part before it, so that `./t`, `t/`
// and `../tasks/t` all give the task t. None when the text leads out of the
// kind folder (`../projects/p` for a task, `/etc/x`), or names nothing in
// it. Only the text is looked at: a link is not followed.
std::optional<std::string> folder_spelling(ItemKind kind, std::string_view text);

// Refuses, as `refused`, an id that is not spelled the way this folder
// spells ids: one `folder_spelling` changes or gives none for. An item is
// named one way only, so that every comparison of ids (a copy's records, a
// delete's holders, a cycle check, a lock) sees one item under one name.
FileResult<void> check_item_id(ItemKind kind, const api::NativeId& id);

// The canonical path of the id's file, or none when nothing is there.
// Refuses an id `check_item_id` refuses, whether or not a file is there,
// and an id whose file is a link to another item file (the item is that
// file's). Refuses a file that resolves outside the kind folder. Takes the
// tree lock shared. The lookup appends ".md" in lower case.
FileResult<std::optional<std::filesystem::path>> locate_item_file(const std::filesystem::path& root,
                                                                  ItemKind kind,
                                                                  const api::NativeId& id);

// As `locate_item_file`, without the lock, and refusing a missing file: for
// the writes that must update an existing file, and for removals.
FileResult<std::filesystem::path> locate_existing_item(const std::filesystem::path& root,
                                                       ItemKind kind, const api::NativeId& id);

// ---- Reading ----------------------------------------------------------------

// What identifies one state of a file: a replacement renames a new inode in,
// and an edit in place changes the size or the modification time.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::timespec modified{};

  friend bool operator==(const FileIdentity& a, const FileIdentity& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec;
  }
};

// One state of a file or folder as a memo of what was read compares it: its
// identity and when its entry last changed (the change time moves with every
// write, rename, link and permission change, and nothing can set it back).
struct FileStamp {
  FileIdentity identity;
  std::timespec changed{};

  friend bool operator==(const FileStamp& a, const FileStamp& b) {
    return a.identity == b.identity && a.changed.tv_sec == b.changed.tv_sec &&
           a.changed.tv_nsec == b.changed.tv_nsec;
  }
};

FileStamp stamp_of(const struct stat& st);

struct ListingTrace {
  std::vector<std::pair<std::filesystem::path, FileStamp>> folders;
  // Each link's own path and its canonical target.
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> links;
};

// A whole file as read, and the identity of what was read.
struct ItemFileText {
  std::string text;
  FileIdentity identity;
  // The change time of what was read.
  std::timespec changed{};
};

// The whole file as UTF-8 text, under the shared tree lock. A file that is
// not UTF-8 fails like an unreadable one: `malformed` "{path}: {reason}".
FileResult<std::string> read_item_text(const std::filesystem::path& path);

// As `read_item_text`, but none when no file is there: for the files a
// listing named, which may have gone since.
FileResult<std::optional<std::string>> read_item_text_if_present(const std::filesystem::path& path);

// The most bytes an item file may hold: 64 MiB. The reader refuses a larger
// file, so every writer refuses to make one. Tests lower it.
std::size_t& item_file_byte_limit();

// Refuses, with the reader's words, `bytes` that the reader would not read
// as the item file at `path`: past the limit, or not UTF-8. Every item file
// write asks before it writes anything.
FileResult<void> check_item_file_bytes(const std::filesystem::path& path, std::string_view bytes);

// As `read_item_text`, with the identity of the file the text came from, for
// a change written back with `replace_keeping_mode`.
FileResult<ItemFileText> read_item_file(const std::filesystem::path& path);

// As `read_item_file`, but none when no file is there.
FileResult<std::optional<ItemFileText>> read_item_file_if_present(
    const std::filesystem::path& path);
// The same for a path held as text, as a listing holds it.
FileResult<std::optional<ItemFileText>> read_listed_item_file(const std::string& path);

// The whole file and its identity, read directly: without the tree lock and
// without checking that it is UTF-8. On failure, the operating system's
// reason.
std::expected<ItemFileText, std::string> read_file_directly(const std::filesystem::path& path);

// ---- Writing ----------------------------------------------------------------

// Replaces or creates the file at `path` with exactly `bytes`, through a
// staging file, under the exclusive tree lock. With a mode the file gets
// those permission bits; without one, those of a new file (0o666 less the
// umask). With `unchanged`, the target must still have that identity just
// before the rename, else `unavailable` "{path} changed while it was being
// written; next: run the command again". Any failure is `unavailable`
// "cannot write {path}: {reason}"; before the rename the target is untouched
// and the staging file is removed. A symbolic link at `path` is replaced by a
// regular file.
FileResult<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                       std::optional<mode_t> mode,
                                       const std::optional<FileIdentity>& unchanged = {});

// Creates the file when nothing can be examined at `path`; otherwise checks
// that it opens for writing and replaces it keeping its permission bits.
FileResult<void> replace_or_create_file(const std::filesystem::path& path, std::string_view bytes,
                                        const std::optional<FileIdentity>& unchanged = {});

// Replaces an existing file, keeping its permission bits.
FileResult<void> replace_keeping_mode(const std::filesystem::path& path, std::string_view bytes,
                                      const std::optional<FileIdentity>& unchanged = {});

enum class Published { written, taken };

// Creates the file at `path` with `bytes` (mode 0o666 less the umask) unless
// something is there already, in which case nothing is written and `taken`
// is answered. Atomic against other threads and processes publishing the same
// name: exactly one of them writes. The folder must exist.
FileResult<Published> publish_new_file(const std::filesystem::path& path, std::string_view bytes);

// Removes the item file at `path` and flushes its folder, working in the
// folder the way a replacement does. A failure to remove is `unavailable`
// "cannot remove {path}: {reason}"; a failure to flush, "cannot write ...".
FileResult<void> remove_item_file(const std::filesystem::path& path);

// ---- One writer per file ----------------------------------------------------

// Holds the lock of one item file for as long as it lives: the process-wide
// lock that orders the threads of this process, and an advisory `flock` on
// the file itself that orders writers in other processes. Take it before the
// first read of a read-modify-write and keep it until the replacement is
// done; it is taken outside the tree lock, never inside it.
class ItemFileLock {
 public:
  ItemFileLock(ItemFileLock&& other) noexcept;
  ItemFileLock& operator=(ItemFileLock&& other) noexcept;
  ItemFileLock(const ItemFileLock&) = delete;
  ItemFileLock& operator=(const ItemFileLock&) = delete;
  ~ItemFileLock();

 private:
  friend FileResult<ItemFileLock> lock_item_file(const std::filesystem::path& path);
  ItemFileLock(std::string key, std::shared_ptr<std::mutex> mutex)
      : key_(std::move(key)), mutex_(std::move(mutex)) {}
  void release();

  std::string key_;
  std::shared_ptr<std::mutex> mutex_;
  // The open item file whose `flock` is held; -1 when there was no regular
  // file to lock (the read that follows reports why).
  int locked_fd_ = -1;
};

// Blocks until no other thread of this process holds the lock of `path` (a
// canonical path, as the lookups give), then until no other process holds
// the file's `flock`, and holds both. A replacement renames a new file in,
// so a lock taken on a file that was replaced meanwhile is taken again on
// its successor. A writer still waiting after `item_lock_wait_limit()` fails
// with `unavailable`.
FileResult<ItemFileLock> lock_item_file(const std::filesystem::path& path);

// How long `lock_item_file` waits for another process: 10 s. Tests shorten it.
std::chrono::milliseconds& item_lock_wait_limit();

}  // namespace veltrax::local_md
