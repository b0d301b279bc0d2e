#include "veltrax-local-md/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "platform/staged_files.hpp"
#include "platform/unicode.hpp"
#include "platform/whole_file.hpp"
#include "veltrax-local-md/file_calls.hpp"
#include "veltrax-local-md/refusals.hpp"

namespace veltrax::local_md {

namespace fs = std::filesystem;
using api::SourceError;

// ---- System calls -------------------------------------------------------------

namespace detail {

namespace {

int system_open(int folder, const char* path, int flags, mode_t mode) {
  return ::openat(folder, path, flags, mode);
}

int system_rename_noreplace(int from_folder, const char* from, int to_folder, const char* to) {
  return ::renameat2(from_folder, from, to_folder, to, RENAME_NOREPLACE);
}

int system_link(int from_folder, const char* from, int to_folder, const char* to) {
  return ::linkat(from_folder, from, to_folder, to, 0);
}

int system_unlink(int folder, const char* path) {
  return ::unlinkat(folder, path, 0);
}

int system_open_folder(const char* folder) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, folder, &how, sizeof how);
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  // A kernel without openat2: open the folder, then make sure it is the one
  // its path names with no link on the way.
  const int opened = ::open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (opened < 0) return -1;
  char* resolved = ::realpath(folder, nullptr);
  const bool same = resolved != nullptr && std::string_view(resolved) == folder;
  std::free(resolved);
  if (!same) {
    ::close(opened);
    errno = ELOOP;
    return -1;
  }
  return opened;
}

}  // namespace

FileCalls system_file_calls() {
  return {.open = system_open,
          .write = ::write,
          .fchmod = ::fchmod,
          .fsync = ::fsync,
          .close = ::close,
          .rename = ::renameat,
          .rename_noreplace = system_rename_noreplace,
          .link = system_link,
          .unlink = system_unlink,
          .open_folder = system_open_folder,
          .sync_folder = ::fsync};
}

FileCalls& file_calls() {
  static FileCalls calls = system_file_calls();
  return calls;
}

std::string system_reason(int error) {
  return std::strerror(error);
}

std::string cannot_change_text(std::string_view verb, const fs::path& path,
                               std::string_view reason) {
  std::string text = fmt::format("cannot {} {}: {}", verb, path.string(), reason);
  for (const int refused : {EACCES, EPERM, EROFS}) {
    if (reason != system_reason(refused)) continue;
    text += kNotWritableHere;
    break;
  }
  return text;
}

fs::path staging_path(const fs::path& target, std::uint64_t counter) {
  const std::string name =
      target.has_filename() ? platform::lossy_utf8(target.filename().string()) : std::string();
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  return folder / fmt::format(".{}.{}-{}.veltrax-staging", name, ::getpid(), counter);
}

std::expected<void, std::string> write_staging_file(int folder, const fs::path& staging,
                                                    std::string_view bytes,
                                                    std::optional<mode_t> mode) {
  FileCalls& calls = file_calls();
  const int fd = platform::create_staged(folder, staging.native(), platform::StagedKind::file, [&] {
    return calls.open(folder, staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0666);
  });
  if (fd < 0) return std::unexpected(system_reason(errno));
  const auto fail = [&](std::string reason) -> std::expected<void, std::string> {
    calls.close(fd);
    calls.unlink(folder, staging.c_str());
    return std::unexpected(std::move(reason));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = calls.write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return fail(system_reason(errno));
    }
    if (wrote == 0) return fail("failed to write whole buffer");
    done += static_cast<std::size_t>(wrote);
  }
  if (mode && calls.fchmod(fd, *mode) != 0) return fail(system_reason(errno));
  if (calls.fsync(fd) != 0) return fail(system_reason(errno));
  if (calls.close(fd) != 0) {
    const std::string reason = system_reason(errno);
    calls.unlink(folder, staging.c_str());
    return std::unexpected(reason);
  }
  return {};
}

std::expected<WriteFolder, int> WriteFolder::of(const fs::path& target) {
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const int fd = file_calls().open_folder(folder.c_str());
  if (fd < 0) return std::unexpected(errno);
  return WriteFolder(fd);
}

WriteFolder::WriteFolder(WriteFolder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

WriteFolder::~WriteFolder() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> WriteFolder::sync() const {
  if (file_calls().sync_folder(fd_) == 0 || errno == EINVAL) return {};
  return std::unexpected(system_reason(errno));
}

namespace {

// The process id in a staging name ".{name}.{pid}-{counter}.veltrax-staging".
std::optional<pid_t> staging_writer(std::string_view name) {
  constexpr std::string_view kSuffix = ".veltrax-staging";
  if (!name.starts_with('.') || !name.ends_with(kSuffix)) return std::nullopt;
  name.remove_suffix(kSuffix.size());
  const std::size_t dot = name.rfind('.');
  const std::size_t dash = name.rfind('-');
  if (dot == std::string_view::npos || dash == std::string_view::npos || dash < dot) {
    return std::nullopt;
  }
  const std::string_view pid = name.substr(dot + 1, dash - dot - 1);
  const std::string_view counter = name.substr(dash + 1);
  const auto all_digits = [](std::string_view text) {
    return !text.empty() && text.size() <= 19 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!all_digits(pid) || !all_digits(counter) || pid.size() > 9) return std::nullopt;
  return static_cast<pid_t>(std::stol(std::string(pid)));
}

using FolderId = std::pair<dev_t, ino_t>;

// What this command's listings met and which folders it swept. A folder is
// read for leftovers by no write of its own: an item folder may hold tens of
// thousands of files, and one write must cost the same in any of them.
struct StagingLeftovers {
  std::mutex mutex;
  std::map<FolderId, std::vector<std::string>> listed;
  std::set<FolderId> swept;
};

StagingLeftovers& staging_leftovers() {
  static StagingLeftovers leftovers;
  return leftovers;
}

}  // namespace

void note_listed_staging(const struct stat& folder, std::string_view name) {
  if (!staging_writer(name)) return;
  StagingLeftovers& leftovers = staging_leftovers();
  const std::lock_guard lock(leftovers.mutex);
  leftovers.listed[{folder.st_dev, folder.st_ino}].emplace_back(name);
}

void forget_staging_leftovers() {
  StagingLeftovers& leftovers = staging_leftovers();
  const std::lock_guard lock(leftovers.mutex);
  leftovers.listed.clear();
  leftovers.swept.clear();
}

void WriteFolder::sweep_stale_staging(bool read_folder) const {
  StagingLeftovers& leftovers = staging_leftovers();
  std::vector<std::string> names;
  {
    const std::lock_guard lock(leftovers.mutex);
    if (leftovers.listed.empty() && !read_folder) return;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return;
    const FolderId id{st.st_dev, st.st_ino};
    const auto met = leftovers.listed.find(id);
    if (met == leftovers.listed.end() && !read_folder) return;
    if (!leftovers.swept.insert(id).second) return;
    if (met != leftovers.listed.end()) {
      names = std::move(met->second);
      leftovers.listed.erase(met);
    }
  }
  if (read_folder) return platform::sweep_stale_staged(fd_, staging_writer);
  for (const std::string& name : names)
    platform::remove_stale_staged(fd_, name.c_str(), staging_writer);
}

std::expected<void, std::string> sync_parent_folder(const fs::path& path) {
  // Asset folders may be links inside the root: this one follows them.
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_reason(errno));
  const int synced = file_calls().sync_folder(fd);
  const int error = errno;
  ::close(fd);
  if (synced == 0 || error == EINVAL) return {};
  return std::unexpected(system_reason(error));
}

std::expected<struct stat, int> stat_following(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno);
  return st;
}

std::expected<struct stat, int> stat_own(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno);
  return st;
}

namespace {

// Whether `text` is an absolute path with no empty, "." or ".." component and
// no trailing slash: such a path that passes through no link is its own
// canonical form.
bool plain_absolute(std::string_view text) {
  if (text == "/") return true;
  if (text.size() < 2 || text.front() != '/' || text.back() == '/') return false;
  for (std::size_t start = 1; start <= text.size();) {
    const std::size_t end = std::min(text.find('/', start), text.size());
    const std::string_view part = text.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::expected<fs::path, int> canonical_path(const fs::path& path) {
  // One look that follows no link tells a path that is its own canonical
  // form, where resolving it reads every component as a link.
  if (plain_absolute(path.native())) {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0) {
      ::close(static_cast<int>(fd));
      return path;
    }
  }
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(errno);
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

bool is_gone(const fs::path& path) {
  auto own = stat_own(path);
  return !own && own.error() == ENOENT;
}

std::expected<std::string, std::string> read_whole_file(const fs::path& path) {
  // An asset may be a link; what it leads to must be a regular file.
  struct stat st {};
  auto fd = platform::open_regular_file(path.string(), true, SIZE_MAX / 2, "an asset", st);
  if (!fd) return std::unexpected(std::move(fd.error().reason));
  auto bytes =
      platform::read_open_file(*fd, static_cast<std::size_t>(st.st_size), SIZE_MAX / 2, "an asset");
  ::close(*fd);
  if (!bytes) return std::unexpected(std::move(bytes.error().reason));
  return std::move(*bytes);
}

}  // namespace detail

// ---- Small helpers ----------------------------------------------------------------

namespace {

using detail::canonical_path;
using detail::is_gone;
using detail::stat_following;
using detail::stat_own;
using detail::system_reason;

FileIdentity identity_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

// Whether the name's last extension is exactly `md`, ignoring ASCII case: a
// dot that starts the name starts no extension.
bool name_has_md_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot != 3) return false;
  return (name[dot + 1] == 'm' || name[dot + 1] == 'M') &&
         (name[dot + 2] == 'd' || name[dot + 2] == 'D');
}

bool has_md_extension(const fs::path& path) {
  return name_has_md_extension(path.filename().native());
}

std::string escapes_root(const fs::path& path, const fs::path& root) {
  return fmt::format("{} escapes configured root {}", path.string(), root.string());
}

// Listings, lookups and reads hold it shared; a replacement exclusive.
std::shared_mutex& tree_lock() {
  static std::shared_mutex lock;
  return lock;
}

// One count per replacement of an item file, for the whole process.
std::atomic<std::uint64_t> item_staging_counter{0};

class Dir {
 public:
  explicit Dir(const fs::path& path) : dir_(::opendir(path.c_str())) {}
  ~Dir() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

}  // namespace

FileStamp stamp_of(const struct stat& st) {
  return {identity_of(st), st.st_ctim};
}

std::string_view folder_name(ItemKind kind) {
  switch (kind) {
    case ItemKind::task:
      return "tasks";
    case ItemKind::project:
      return "projects";
    case ItemKind::document:
      return "documents";
  }
  return "tasks";
}

std::string_view kind_word(ItemKind kind) {
  switch (kind) {
    case ItemKind::task:
      return "task";
    case ItemKind::project:
      return "project";
    case ItemKind::document:
      return "document";
  }
  return "task";
}

bool is_under(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    // A trailing separator shows as an empty last component; it adds nothing.
    if (b->empty() && std::next(b) == base.end()) return true;
    if (p == path.end() || p->native() != b->native()) return false;
  }
  return true;
}

// ---- Finding files ----------------------------------------------------------------

FileResult<fs::path> kind_folder(const fs::path& root, ItemKind kind) {
  const fs::path joined = root / folder_name(kind);
  if (!stat_following(joined)) return joined;
  auto canonical = canonical_path(joined);
  if (!canonical) {
    return config_error(
        fmt::format("cannot resolve {}: {}", joined.string(), system_reason(canonical.error())));
  }
  if (!is_under(*canonical, root)) return config_error(escapes_root(joined, root));
  return *canonical;
}

FileResult<void> walk_markdown_tree(const fs::path& root, const fs::path& folder,
                                    std::set<fs::path>& visited, std::vector<std::string>& out,
                                    ListingTrace* trace) {
  // Stamped before it is read: a change made while it is read moves the stamp.
  const auto folder_stat = stat_following(folder);
  if (!folder_stat) return {};
  if (!visited.insert(folder).second) {
    return config_error(fmt::format("directory cycle reaches {}", folder.string()));
  }
  if (trace != nullptr) trace->folders.emplace_back(folder, stamp_of(*folder_stat));
  // A path is UTF-8 when its folder's part below the root and its name are.
  const bool folder_utf8 = platform::is_valid_utf8(folder.lexically_relative(root).string());
  const Dir dir(folder);
  if (dir.get() == nullptr) {
    const int error = errno;
    if (error == ENOENT) return {};
    return unavailable(fmt::format("cannot read {}: {}", folder.string(), system_reason(error)));
  }
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      const int error = errno;
      if (error == 0) break;
      // The folder went away while it was being listed.
      if (error == ENOENT && is_gone(folder)) return {};
      return unavailable(
          fmt::format("cannot read entry in {}: {}", folder.string(), system_reason(error)));
    }
    const std::string_view raw_name = entry->d_name;
    if (raw_name == "." || raw_name == "..") continue;
    // ASCII bytes read alike in any repair of the name's UTF-8.
    if (raw_name.ends_with(".veltrax-staging")) {
      detail::note_listed_staging(*folder_stat, raw_name);
      continue;
    }

    // Most entries say in their type that they are plain files: those need
    // no examining.
    if (entry->d_type == DT_REG) {
      if (!name_has_md_extension(raw_name)) continue;
      // Joined as text: a path object would split itself into components.
      std::string entry_path = folder.native();
      if (!entry_path.ends_with('/')) entry_path += '/';
      entry_path += raw_name;
      if (!folder_utf8 || !platform::is_valid_utf8(raw_name)) {
        return malformed(fmt::format("{} is not a UTF-8 path", entry_path));
      }
      out.push_back(std::move(entry_path));
      continue;
    }
    const fs::path entry_path = folder / raw_name;
    auto own = stat_own(entry_path);
    if (!own) {
      if (own.error() == ENOENT) continue;  // vanished
      return unavailable(
          fmt::format("cannot read {}: {}", entry_path.string(), system_reason(own.error())));
    }
    fs::path path = entry_path;
    if (S_ISLNK(own->st_mode)) {
      auto target = canonical_path(entry_path);
      if (!target) {
        if (target.error() == ENOENT && is_gone(entry_path)) continue;
        return malformed(fmt::format("{}: {}", entry_path.string(), system_reason(target.error())));
      }
      if (!is_under(*target, root)) return config_error(escapes_root(entry_path, root));
      if (trace != nullptr) trace->links.emplace_back(entry_path, *target);
      path = std::move(*target);
    }
    auto st = stat_following(path);
    if (st && S_ISDIR(st->st_mode)) {
      if (auto walked = walk_markdown_tree(root, path, visited, out, trace); !walked) {
        return walked;
      }
      continue;
    }
    if (!has_md_extension(path)) continue;
    if (!platform::is_valid_utf8(path.lexically_relative(root).string())) {
      return malformed(fmt::format("{} is not a UTF-8 path", path.string()));
    }
    out.push_back(path.native());
  }
  return {};
}

FileResult<std::vector<std::string>> list_item_ids(const fs::path& root, ItemKind kind,
                                                   ListingTrace* trace) {
  const std::shared_lock lock(tree_lock());
  auto folder = kind_folder(root, kind);
  if (!folder) return std::unexpected(std::move(folder.error()));
  std::set<fs::path> visited;
  std::vector<std::string> files;
  if (auto walked = walk_markdown_tree(root, *folder, visited, files, trace); !walked) {
    return std::unexpected(std::move(walked.error()));
  }
  // Component by component, as fs::path orders, but without splitting each
  // path into components at every comparison: with "/" below every other
  // byte, plain byte order is component order (the walk joins a folder and
  // a name, so no path holds a doubled or trailing "/"). No path holds a NUL
  // byte, so each "/" stands in as one while the paths are sorted, and the
  // comparisons are plain byte comparisons.
  const auto swap_separators = [&](char from, char to) {
    for (auto& file : files) std::replace(file.begin(), file.end(), from, to);
  };
  swap_separators('/', '\0');
  std::sort(files.begin(), files.end());
  swap_separators('\0', '/');
  files.erase(std::unique(files.begin(), files.end()), files.end());
  return files;
}

fs::path item_file_candidate(const fs::path& kind_folder, const api::NativeId& id) {
  std::string joined = (kind_folder / id).string();
  while (joined.size() > 1 && joined.ends_with('/')) joined.pop_back();
  return fs::path(joined + ".md");
}

std::optional<std::string> folder_spelling(ItemKind kind, std::string_view text) {
  if (text.starts_with('/')) return std::nullopt;
  std::vector<std::string_view> parts;
  // Above the kind folder after a ".." that had nothing to take back: only
  // the kind folder's own name leads in again.
  bool above = false;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find('/', at), text.size());
    const std::string_view part = text.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (above) {
      if (part != folder_name(kind)) return std::nullopt;
      above = false;
    } else if (part == "..") {
      if (parts.empty()) {
        above = true;
      } else {
        parts.pop_back();
      }
    } else {
      parts.push_back(part);
    }
  }
  if (above || parts.empty()) return std::nullopt;
  std::string spelled(parts.front());
  for (std::size_t i = 1; i < parts.size(); ++i) {
    spelled += '/';
    spelled += parts[i];
  }
  return spelled;
}

FileResult<void> check_item_id(ItemKind kind, const api::NativeId& id) {
  const auto spelled = folder_spelling(kind, id);
  if (!spelled) {
    return refused(fmt::format(
        "{} is no {} id of this folder, which names each {} by its file's path below {}/ "
        "without .md; next: name the {} that way",
        id, kind_word(kind), kind_word(kind), folder_name(kind), kind_word(kind)));
  }
  if (*spelled != id) {
    return refused(fmt::format("this folder spells the {} id {} as {}; next: name it {}",
                               kind_word(kind), id, *spelled, *spelled));
  }
  return {};
}

namespace {

// The id of the item file at `canonical`, a path below the kind folder.
std::string id_of_item_file(const fs::path& canonical, const fs::path& folder) {
  return canonical.lexically_relative(folder).replace_extension().string();
}

// The lookup shared by the locked and the unlocked forms.
FileResult<std::optional<fs::path>> find_item_file(const fs::path& root, ItemKind kind,
                                                   const api::NativeId& id) {
  if (auto checked = check_item_id(kind, id); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto folder = kind_folder(root, kind);
  if (!folder) return std::unexpected(std::move(folder.error()));
  const fs::path candidate = item_file_candidate(*folder, id);
  if (!stat_following(candidate)) return std::nullopt;
  auto canonical = canonical_path(candidate);
  if (!canonical) {
    return malformed(fmt::format("{}: {}", candidate.string(), system_reason(canonical.error())));
  }
  // The bound is the kind folder, though the message names the root.
  if (!is_under(*canonical, *folder)) return config_error(escapes_root(candidate, root));
  // A link to another item file is a second name of that item, which the
  // listing shows under its own name only.
  if (auto own = id_of_item_file(*canonical, *folder); own != id) {
    return refused(fmt::format("{} {} is a link to the {} {}; next: name it {}", kind_word(kind),
                               id, kind_word(kind), own, own));
  }
  return std::optional<fs::path>(std::move(*canonical));
}

}  // namespace

FileResult<std::optional<fs::path>> locate_item_file(const fs::path& root, ItemKind kind,
                                                     const api::NativeId& id) {
  const std::shared_lock lock(tree_lock());
  return find_item_file(root, kind, id);
}

FileResult<fs::path> locate_existing_item(const fs::path& root, ItemKind kind,
                                          const api::NativeId& id) {
  auto found = find_item_file(root, kind, id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) {
    return std::unexpected(SourceError::refused(fmt::format(
        "{} names no {} here; next: copy with --recreate to create one instead of updating", id,
        kind_word(kind))));
  }
  return std::move(**found);
}

// ---- Reading ----------------------------------------------------------------------

namespace {

constexpr std::string_view kItemFileWhat = "an item file";

// The whole item file and the identity of what was read. Item paths are
// canonical, so a link met at the last step was planted since: it is not
// followed. Only a regular file is read, and never one past the bound.
std::expected<ItemFileText, platform::FileRefusal> read_item_bytes(const std::string& path) {
  const std::size_t limit = item_file_byte_limit();
  struct stat st {};
  auto fd = platform::open_regular_file(path, false, limit, kItemFileWhat, st);
  if (!fd) return std::unexpected(std::move(fd.error()));
  auto text =
      platform::read_open_file(*fd, static_cast<std::size_t>(st.st_size), limit, kItemFileWhat);
  ::close(*fd);
  if (!text) return std::unexpected(std::move(text.error()));
  return ItemFileText{std::move(*text), identity_of(st), st.st_ctim};
}

// The whole file under the shared tree lock; none when `missing_ok` and
// there is no file at `path`.
FileResult<std::optional<ItemFileText>> read_locked(const std::string& path, bool missing_ok) {
  const std::shared_lock lock(tree_lock());
  auto read = read_item_bytes(path);
  if (!read) {
    if (read.error().error == ENOENT) {
      if (missing_ok) return std::nullopt;
      // Found a moment ago: another command deleted it since.
      return deleted_meanwhile(path);
    }
    return malformed(fmt::format("{}: {}", path, read.error().reason));
  }
  if (!platform::is_valid_utf8(read->text)) {
    return malformed(fmt::format("{}: stream did not contain valid UTF-8", path));
  }
  return std::optional(std::move(*read));
}

}  // namespace

std::size_t& item_file_byte_limit() {
  // Far past any real item file, and a bound on what a file that never ends
  // (a device, a sparse file) can cost.
  static std::size_t limit = std::size_t{64} << 20;
  return limit;
}

FileResult<void> check_item_file_bytes(const fs::path& path, std::string_view bytes) {
  // The reader's own words, so a refused write and a refused read agree.
  if (bytes.size() > item_file_byte_limit()) {
    return refused(fmt::format(
        "{}: {}; next: write less into it (a shorter content or comment, or the bulk in an "
        "asset), since a larger file would not be read",
        path.string(), platform::too_large_to_write_reason(item_file_byte_limit(), kItemFileWhat)));
  }
  if (!platform::is_valid_utf8(bytes)) {
    return refused(
        fmt::format("{}: stream did not contain valid UTF-8; next: write the item as UTF-8 text",
                    path.string()));
  }
  return {};
}

FileResult<ItemFileText> read_item_file(const fs::path& path) {
  auto read = read_locked(path.native(), false);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(**read);
}

FileResult<std::optional<ItemFileText>> read_item_file_if_present(const fs::path& path) {
  return read_locked(path.native(), true);
}

FileResult<std::optional<ItemFileText>> read_listed_item_file(const std::string& path) {
  return read_locked(path, true);
}

FileResult<std::string> read_item_text(const fs::path& path) {
  auto read = read_item_file(path);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(read->text);
}

FileResult<std::optional<std::string>> read_item_text_if_present(const fs::path& path) {
  auto read = read_locked(path.native(), true);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return std::nullopt;
  return std::optional(std::move((*read)->text));
}

std::expected<ItemFileText, std::string> read_file_directly(const fs::path& path) {
  auto read = read_item_bytes(path.native());
  if (!read) return std::unexpected(std::move(read.error().reason));
  return std::move(*read);
}

// ---- Writing ----------------------------------------------------------------------

namespace {

std::unexpected<SourceError> cannot_write(const fs::path& path, std::string_view reason) {
  return unavailable(detail::cannot_write_text(path, reason));
}

}  // namespace

FileResult<void> write_file_atomically(const fs::path& path, std::string_view bytes,
                                       std::optional<mode_t> mode,
                                       const std::optional<FileIdentity>& unchanged) {
  if (auto fits = check_item_file_bytes(path, bytes); !fits) return fits;
  const std::unique_lock lock(tree_lock());
  detail::FileCalls& calls = detail::file_calls();
  auto folder = detail::WriteFolder::of(path);
  if (!folder) return cannot_write(path, system_reason(folder.error()));
  folder->sweep_stale_staging(false);
  const int at = folder->fd();
  const fs::path name = path.filename();
  const fs::path staging = detail::staging_path(path, item_staging_counter.fetch_add(1)).filename();
  const platform::ForgetStaged forget(at, staging.native());
  if (auto staged = detail::write_staging_file(at, staging, bytes, mode); !staged) {
    return cannot_write(path, staged.error());
  }
  if (unchanged) {
    struct stat now {};
    const int failed = ::fstatat(at, name.c_str(), &now, 0) != 0 ? errno : 0;
    if (failed != 0 || identity_of(now) != *unchanged) {
      calls.unlink(at, staging.c_str());
      if (failed == ENOENT) return deleted_meanwhile(path.string());
      return unavailable(fmt::format(
          "{} changed while it was being written; next: run the command again", path.string()));
    }
  }
  if (calls.rename(at, staging.c_str(), at, name.c_str()) != 0) {
    const std::string reason = system_reason(errno);
    calls.unlink(at, staging.c_str());
    return cannot_write(path, reason);
  }
  // Without this a crash could lose a rename whose data was already flushed.
  if (auto synced = folder->sync(); !synced) return cannot_write(path, synced.error());
  return {};
}

FileResult<void> replace_keeping_mode(const fs::path& path, std::string_view bytes,
                                      const std::optional<FileIdentity>& unchanged) {
  auto st = stat_following(path);
  if (!st && st.error() == ENOENT) return deleted_meanwhile(path.string());
  if (!st) return cannot_write(path, system_reason(st.error()));
  return write_file_atomically(path, bytes, st->st_mode & 07777, unchanged);
}

FileResult<void> replace_or_create_file(const fs::path& path, std::string_view bytes,
                                        const std::optional<FileIdentity>& unchanged) {
  if (!stat_following(path)) return write_file_atomically(path, bytes, std::nullopt, unchanged);
  // Not blocking on a named pipe that no one reads.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return cannot_write(path, system_reason(errno));
  ::close(fd);
  return replace_keeping_mode(path, bytes, unchanged);
}

FileResult<Published> publish_new_file(const fs::path& path, std::string_view bytes) {
  if (auto fits = check_item_file_bytes(path, bytes); !fits) return std::unexpected(fits.error());
  const std::unique_lock lock(tree_lock());
  detail::FileCalls& calls = detail::file_calls();
  auto folder = detail::WriteFolder::of(path);
  if (!folder) return cannot_write(path, system_reason(folder.error()));
  folder->sweep_stale_staging(false);
  const int at = folder->fd();
  const fs::path name = path.filename();
  const fs::path staging = detail::staging_path(path, item_staging_counter.fetch_add(1)).filename();
  const platform::ForgetStaged forget(at, staging.native());
  if (auto staged = detail::write_staging_file(at, staging, bytes, std::nullopt); !staged) {
    return cannot_write(path, staged.error());
  }
  const auto give_up = [&](int error) {
    calls.unlink(at, staging.c_str());
    return cannot_write(path, system_reason(error));
  };
  if (calls.rename_noreplace(at, staging.c_str(), at, name.c_str()) != 0) {
    const int error = errno;
    if (error == EEXIST) {
      calls.unlink(at, staging.c_str());
      return Published::taken;
    }
    if (error != EINVAL && error != ENOSYS) return give_up(error);
    // The file system refuses the flag: a hard link fails as well when the
    // name is taken, and is as atomic.
    if (calls.link(at, staging.c_str(), at, name.c_str()) != 0) {
      const int link_error = errno;
      if (link_error == EEXIST) {
        calls.unlink(at, staging.c_str());
        return Published::taken;
      }
      return give_up(link_error);
    }
    calls.unlink(at, staging.c_str());
  }
  if (auto synced = folder->sync(); !synced) return cannot_write(path, synced.error());
  return Published::written;
}

FileResult<void> remove_item_file(const fs::path& path) {
  const auto cannot_remove = [&](int error) {
    return unavailable(detail::cannot_change_text("remove", path, system_reason(error)));
  };
  auto folder = detail::WriteFolder::of(path);
  if (!folder) return cannot_remove(folder.error());
  if (detail::file_calls().unlink(folder->fd(), path.filename().c_str()) != 0) {
    return cannot_remove(errno);
  }
  if (auto synced = folder->sync(); !synced) return cannot_write(path, synced.error());
  return {};
}

// ---- One writer per file ----------------------------------------------------------

namespace {

struct FileLockRegistry {
  std::mutex mutex;
  // An entry lives while some holder or waiter keeps its mutex.
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> locks;
};

FileLockRegistry& file_locks() {
  static FileLockRegistry registry;
  return registry;
}

}  // namespace

namespace {

// Opens the item file at `path` and takes its `flock`, waiting at most until
// `deadline`; -1 when there is no regular file there to lock. A file that
// was replaced while this waited is let go and its successor locked.
FileResult<int> flock_item_file(const fs::path& path,
                                std::chrono::steady_clock::time_point deadline) {
  auto pause = std::chrono::milliseconds(1);
  // Set once the file was replaced while this waited: then no one process
  // held it all along, others took turns writing it.
  bool others_wrote = false;
  while (true) {
    // Not blocking on a named pipe, and never through a link planted at the
    // canonical path after it was found.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
      ::close(fd);
      return -1;
    }
    bool held = false;
    while (true) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        held = true;
        break;
      }
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) break;
      // A file lock has no timed wait: poll, backing off up to 25 ms.
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(25));
    }
    if (!held) {
      const int error = errno;
      ::close(fd);
      if (error != EWOULDBLOCK) return -1;
      if (auto now = stat_own(path);
          now && (now->st_dev != opened.st_dev || now->st_ino != opened.st_ino)) {
        others_wrote = true;
      }
      const double waited = static_cast<double>(item_lock_wait_limit().count()) / 1000.0;
      if (others_wrote) {
        return unavailable(fmt::format(
            "{} is being written by other processes, one after another, and was never free in "
            "the {:g} s this write waited for it; next: run the command again once fewer "
            "commands write it at the same time",
            path.string(), waited));
      }
      return unavailable(fmt::format(
          "{} is being written by another process, which still held it after {:g} s; next: run "
          "the command again",
          path.string(), waited));
    }
    auto now = stat_own(path);
    if (now && now->st_dev == opened.st_dev && now->st_ino == opened.st_ino) return fd;
    // Replaced while this waited: the lock guards a file nobody will read.
    ::close(fd);
    if (!now) return -1;
    others_wrote = true;
  }
}

}  // namespace

std::chrono::milliseconds& item_lock_wait_limit() {
  static std::chrono::milliseconds limit{10'000};
  return limit;
}

FileResult<ItemFileLock> lock_item_file(const fs::path& path) {
  std::string key = path.lexically_normal().string();
  std::shared_ptr<std::mutex> mutex;
  {
    FileLockRegistry& registry = file_locks();
    const std::lock_guard guard(registry.mutex);
    auto& slot = registry.locks[key];
    if (!slot) slot = std::make_shared<std::mutex>();
    mutex = slot;
  }
  mutex->lock();
  ItemFileLock lock(std::move(key), std::move(mutex));
  auto fd = flock_item_file(path, std::chrono::steady_clock::now() + item_lock_wait_limit());
  if (!fd) return std::unexpected(std::move(fd.error()));
  lock.locked_fd_ = *fd;
  return lock;
}

void ItemFileLock::release() {
  // Closing the file lets other processes in.
  if (locked_fd_ >= 0) ::close(locked_fd_);
  locked_fd_ = -1;
  if (!mutex_) return;
  mutex_->unlock();
  FileLockRegistry& registry = file_locks();
  const std::lock_guard guard(registry.mutex);
  const auto entry = registry.locks.find(key_);
  // Copies are only made under the registry's mutex, so the count is exact:
  // the map's and this one mean nobody else wants it.
  if (entry != registry.locks.end() && entry->second == mutex_ && mutex_.use_count() == 2) {
    registry.locks.erase(entry);
  }
  mutex_.reset();
}

ItemFileLock::ItemFileLock(ItemFileLock&& other) noexcept
    : key_(std::move(other.key_)),
      mutex_(std::move(other.mutex_)),
      locked_fd_(std::exchange(other.locked_fd_, -1)) {}

ItemFileLock& ItemFileLock::operator=(ItemFileLock&& other) noexcept {
  if (this != &other) {
    release();
    key_ = std::move(other.key_);
    mutex_ = std::move(other.mutex_);
    locked_fd_ = std::exchange(other.locked_fd_, -1);
  }
  return *this;
}

ItemFileLock::~ItemFileLock() {
  release();
}

// ---- Refusals ----------------------------------------------------------------------

std::unexpected<api::SourceError> unavailable(std::string message) {
  // The message moves once, whatever its end: moved on two paths, it drew a
  // false out-of-bounds warning from the optimiser.
  api::SourceError error = api::SourceError::unavailable(std::move(message));
  error.here = error.message && error.message->ends_with(kNotWritableHere);
  return std::unexpected(std::move(error));
}

std::unexpected<api::SourceError> deleted_meanwhile(std::string_view path) {
  // Said as it is: nothing refused the write and the folder was reached.
  return std::unexpected(api::SourceError::unavailable_here(fmt::format(
      "{} was deleted by another command while this one was at work on it, so this one left it "
      "deleted; next: list what is there now, and create the item again if it should still be "
      "there",
      path)));
}

}  // namespace veltrax::local_md
