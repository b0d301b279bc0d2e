/*
 * Decides whether the project document a load has read counts as one the user listed, and adds,
 * removes and lists the lines that decision rests on. The decision, the two edits and the listing
 * all split the file through `for_each_line` and drop one trailing carriage return, so they agree
 * on what a line is. An edit takes the folder lock, reads the whole text, builds the new text in
 * memory and renames a staged file over the old one; the lock has to come before the read, or two
 * edits could each start from the same old text. The decision and the listing take no lock, since
 * the rename shows them either the old text or the new one, whole.
 */
#include "veltrax-core/config/trust.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "platform/json_schema/builder.hpp"
#include "platform/json_write.hpp"
#include "platform/staged_files.hpp"
#include "veltrax-core/config/document.hpp"
#include "veltrax-core/config/error.hpp"

namespace veltrax::core::config {
namespace {

namespace fs = std::filesystem;

// Compared exactly with the last part of a path the user gives, so `Veltrax.yaml` is refused. The
// messages below spell the name out themselves and have to change along with it.
constexpr std::string_view kDocumentName = "veltrax.yaml";

// Calls `visit` with each line of `text` and whether it ends with a line
// feed; the line keeps a carriage return before its line feed.
template <class Visit>
void for_each_line(std::string_view text, Visit visit) {
  // Empty text visits nothing, and a final line feed adds no empty line: "a\nb" visits ("a", true)
  // and ("b", false), while "a\n" visits only ("a", true).
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    visit(text.substr(0, end), end != std::string_view::npos);
    // Without a line feed the rest is dropped by hand: `npos + 1` wraps to 0, which would hand
    // back the same text and never end the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
}

// Takes off a single carriage return, so a file saved with CRLF line ends matches the same paths;
// one inside the line stays.
std::string_view without_carriage_return(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::string system_reason(int error) {
  // The message is copied into the returned string at once, because a later `strerror` call may
  // reuse its buffer.
  return std::strerror(error);
}

// An open descriptor, closed when it goes out of scope.
class Descriptor {
 public:
  // Takes ownership of `fd`. A negative one is accepted, so the result of `open` can be passed
  // straight in and tested through `get()`.
  explicit Descriptor(int fd) : fd_(fd) {}
  // A copy would close the same number twice, and the second close could hit a descriptor opened
  // in between.
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The advice names the folder rather than the file, because the staged file and the rename both
// need write permission on the folder.
std::string cannot_write(const fs::path& file, const std::string& reason) {
  return fmt::format(
      "could not write {}: {}\nnext: make its folder {} writable by you, then run this again.",
      display_path(file), reason, display_path(file.parent_path()));
}

// The refusal of a trusted-projects file another user could change.
std::string exposed_trust_file(const Exposure& exposure) {
  return fmt::format("{}, so no line of it is honoured\nnext: {}, then run this again.",
                     exposure.reason, exposure.remedy);
}

// The trust file's text, or "" when there is none; read with the loader's
// own refusals, and refused when another user could change it.
std::expected<std::string, std::string> read_trust_text(const fs::path& trust_file) {
  auto file = read_optional_file(trust_file, system_file_reader());
  if (!file) return std::unexpected(file.error().text());
  // Two layers: the outer result is a failed read, the inner one is empty when there is no file. A
  // missing file then reads like an empty one, which is what lets the first add start from
  // nothing.
  if (!*file) return std::string();
  // The status examined is the one the reader returned along with the text, not a second look at
  // the path.
  if (auto exposed = trust_file_exposure(trust_file, (*file)->status)) {
    return std::unexpected(exposed_trust_file(*exposed));
  }
  return std::move((*file)->text);
}

// Makes every missing folder of `folder` with mode 0700, whatever the
// file-creation mask: the trusted-projects file is what trust rests on.
std::expected<void, std::string> create_private_folders(const fs::path& folder) {
  // Filled deepest first. With only /home/u present, /home/u/.config/veltrax gives
  // [/home/u/.config/veltrax, /home/u/.config].
  std::vector<fs::path> missing;
  std::error_code error;
  for (fs::path each = folder; !each.empty() && !fs::exists(fs::symlink_status(each, error));
       each = each.parent_path()) {
    missing.push_back(each);
    // The root is its own parent, so the climb has to stop here or it would push the same path
    // forever.
    if (each.parent_path() == each) break;
  }
  // Walked backwards, so that each parent exists before its child is made.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Another process may have made the folder since the climb looked, so EEXIST counts as done.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(
          fmt::format("could not create the folder {}: {}\nnext: make {} writable by you, or set "
                      "XDG_CONFIG_HOME to a folder of your own, then run this again.",
                      display_path(*it), system_reason(errno), display_path(it->parent_path())));
    }
  }
  return {};
}

// Holds the lock on the trust file's folder, made when missing, while the
// file is read and replaced: every writer of the file takes it.
class FolderLock {
 public:
  // Waits until the lock is free. It is the folder that is locked, not the file, because
  // `replace_file` puts a new file under the name: a lock on the old file would not hold back a
  // writer that opened the new one.
  static std::expected<FolderLock, std::string> take(const fs::path& trust_file) {
    const fs::path folder = trust_file.parent_path();
    if (auto made = create_private_folders(folder); !made) {
      return std::unexpected(std::move(made).error());
    }
    // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor and holding the
    // lock after this one has let go.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(cannot_write(trust_file, system_reason(errno)));
    // Owns the descriptor before the lock is tried, so the failing return below closes it too.
    FolderLock lock(fd);
    // A signal can interrupt the wait with EINTR, which is no failure; the loop waits again.
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) return std::unexpected(cannot_write(trust_file, system_reason(errno)));
    }
    return lock;
  }

  // Leaves -1 behind, so destroying the moved-from object closes nothing. Otherwise the lock would
  // be gone by the time `take` had returned it.
  FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // which lets the lock go
  }

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_;
};

// Tells apart the staged files of one process, while the process id tells processes apart: process
// 4242 first uses `.trusted-projects.staged-4242-0`, then `-1`.
std::atomic<unsigned> next_staged_number{0};

// Replaces the file at `target` with `text` through a staged file beside
// it, keeping the old file's permissions; a link there is written through,
// so the user's own arrangement stays.
std::expected<void, std::string> replace_file(const fs::path& trust_file, std::string_view text) {
  // Renaming onto a link would replace the link itself, so the path behind it is worked out first
  // and everything below uses that path.
  fs::path target = trust_file;
  std::error_code error;
  if (fs::is_symlink(fs::symlink_status(trust_file, error))) {
    target = fs::weakly_canonical(trust_file, error);
    if (error) return std::unexpected(cannot_write(trust_file, error.message()));
  }
  struct stat old_info {};
  // When there is no old file to copy permissions from, the new one keeps the 0600 it is created
  // with.
  const bool existed = ::stat(target.c_str(), &old_info) == 0;

  // The staged file is created, renamed and unlinked relative to this one descriptor, so it stays
  // in the same folder as the target even if the folder's path changes meanwhile.
  const Descriptor folder(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return std::unexpected(cannot_write(target, system_reason(errno)));
  const std::string staged = fmt::format(".{}.staged-{}-{}", target.filename().string(), ::getpid(),
                                         next_staged_number.fetch_add(1));
  // O_EXCL and O_NOFOLLOW make the open fail when the name is already taken, be it by a file or a
  // link, so nothing existing is written into.
  const int fd = platform::create_staged(folder.get(), staged, platform::StagedKind::file, [&] {
    return ::openat(folder.get(), staged.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  });
  if (fd < 0) return std::unexpected(cannot_write(target, system_reason(errno)));
  const platform::ForgetStaged forget(folder.get(), staged);
  const Descriptor file(fd);
  // Takes the error number by value, because `unlinkat` may overwrite `errno` before the message
  // is built.
  const auto fail = [&](int code) -> std::expected<void, std::string> {
    ::unlinkat(folder.get(), staged.c_str(), 0);
    return std::unexpected(cannot_write(target, system_reason(code)));
  };
  // The mask keeps the permission bits and drops the file type, so a 0640 file stays 0640. Setting
  // them before the rename means the file never appears under its final name with other
  // permissions.
  if (existed && ::fchmod(fd, old_info.st_mode & 07777) != 0) return fail(errno);
  // `write` may take fewer bytes than offered, so each round goes on from `done`: if 60 of 100
  // bytes are taken, the next call offers the remaining 40.
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return fail(errno);
    done += static_cast<std::size_t>(wrote);
  }
  // The text has to reach the disk before the rename, or a crash could leave the final name on a
  // file whose content was never stored.
  if (::fsync(fd) != 0) return fail(errno);
  if (::renameat(folder.get(), staged.c_str(), folder.get(), target.filename().c_str()) != 0) {
    return fail(errno);
  }
  return {};
}

// A line the loader can match: one that holds no line break.
std::expected<void, std::string> check_line(const std::string& line) {
  // A line feed would split the path into two lines, each naming some other path, and a carriage
  // return at the end would be dropped when the line is read back.
  if (line.find_first_of("\r\n") == std::string::npos) return {};
  return std::unexpected(fmt::format(
      "the path {} holds a line break, and the trusted-projects file holds one path a line, so "
      "no line can trust it\nnext: move the project to a folder whose path holds none.",
      platform::lossy_utf8(line)));
}

}  // namespace

std::optional<Exposure> trust_file_exposure(const fs::path& trust_file, const FileStatus& status) {
  // The file itself is examined first, then the folders on the path as named, then those on the
  // resolved path; the first exposure found is the one reported.
  if (auto exposed = file_exposure("the trusted-projects file", trust_file, status)) return exposed;
  const fs::path named = fs::absolute(trust_file).lexically_normal();
  if (auto exposed = folders_exposure(named)) return exposed;
  // Through a link, the file's own folders count too.
  std::error_code error;
  const fs::path real = fs::canonical(named, error);
  // When resolving changes nothing, the same folders would only be walked a second time.
  if (!error && real != named) return folders_exposure(real);
  return std::nullopt;
}

// Ends in one of four ways: trusted with its path, `unreadable` when the list cannot be read,
// `not_honoured` with a remedy when a check fails, or an untouched decision when there is no list
// or the document is not on it.
ProjectTrustDecision decide_project_trust(const fs::path& found, const FileStatus& read,
                                          const std::optional<fs::path>& trust_file,
                                          const FileReader& reader, TrustList list) {
  ProjectTrustDecision decision;
  const std::string line = trust_line(found);
  // `assume_listed` skips the list and the check of its exposure, but the document itself still
  // goes through every check below.
  if (list == TrustList::read) {
    if (!trust_file) return decision;
    auto file = read_optional_file(*trust_file, reader);
    if (!file) {
      decision.unreadable = std::move(file).error();
      return decision;
    }
    // Exposure is looked at only once the line has matched, so a document that is not listed
    // brings no complaint about the list's permissions.
    if (!*file || !lists_trust_line((*file)->text, line)) return decision;
    if (auto exposed = trust_file_exposure(*trust_file, (*file)->status)) {
      decision.not_honoured = std::move(exposed->reason);
      decision.remedy = std::move(exposed->remedy);
      return decision;
    }
  }
  // The line names a path; trust goes to the file read only when it is the
  // file at that path, so a link flipped between the two is never trusted.
  const fs::path trusted(line);
  const auto at_line = path_status(trusted);
  if (!at_line || !at_line->same_file(read)) {
    decision.not_honoured = fmt::format(
        "the file read as {} is not the file at that path: it changed while it was read",
        display_path(found));
    decision.remedy = "make sure nothing is changing it";
    return decision;
  }
  // `read` may stand for `trusted` here because the two were just found to be the same file.
  auto exposed = file_exposure("the document", trusted, read);
  if (!exposed) exposed = folders_exposure(trusted);
  if (exposed) {
    decision.not_honoured = std::move(exposed->reason);
    decision.remedy = std::move(exposed->remedy);
    return decision;
  }
  decision.trusted = true;
  decision.path = trusted;
  return decision;
}

// Resolving links needs the document to exist. With /tmp/link pointing to /srv/app,
// /tmp/link/veltrax.yaml gives /srv/app/veltrax.yaml; once the document is deleted, the fallback
// gives /tmp/link/veltrax.yaml, which is a different line.
std::string trust_line(const fs::path& document) {
  std::error_code error;
  auto canonical = fs::canonical(document, error);
  if (error) canonical = fs::absolute(document, error);
  return display_path(canonical);
}

bool lists_trust_line(std::string_view text, std::string_view line) {
  bool found = false;
  for_each_line(text, [&](std::string_view each, bool) {
    // Whole lines are compared, so /srv/app does not match a line /srv/app/veltrax.yaml. `found
    // ||` keeps an earlier match while the remaining lines go by.
    found = found || without_carriage_return(each) == line;
  });
  return found;
}

std::expected<fs::path, std::string> locate_project_document(const std::optional<fs::path>& given,
                                                             const fs::path& working_dir) {
  fs::path start = working_dir;
  if (given) {
    // A relative path is measured from `working_dir`, not from the process's own current folder.
    const fs::path named = given->is_absolute() ? *given : working_dir / *given;
    std::error_code error;
    const auto status = fs::status(named, error);
    if (!fs::exists(status)) {
      return std::unexpected(fmt::format(
          "{} does not exist\nnext: name the project's folder, or the veltrax.yaml in it.",
          display_path(named)));
    }
    if (!fs::is_directory(status)) {
      if (named.filename() != kDocumentName) {
        return std::unexpected(fmt::format(
            "{} is not named veltrax.yaml, and a project document is read only under that name, "
            "so trusting it would change nothing\nnext: name the project's veltrax.yaml, or the "
            "folder holding it.",
            display_path(named)));
      }
      // Returned with links unresolved; `trust_line` is what resolves them.
      return named.lexically_normal();
    }
    // A folder is only where the upward search starts, so naming a subfolder can find the document
    // of a folder above it.
    start = named.lexically_normal();
  }
  auto found = find_project_document(start);
  if (!found) return std::unexpected(found.error().text());
  if (!*found) {
    return std::unexpected(fmt::format(
        "no veltrax.yaml in {} or any folder above it, so there is no project document to "
        "trust\nnext: run this in the project's folder, or name that folder: `veltrax config "
        "trust PATH`.",
        display_path(start)));
  }
  return **found;
}

std::expected<ProjectTrust, std::string> add_trust_line(const fs::path& trust_file,
                                                        const std::string& line) {
  // Comes before the lock, so a refused line does not leave a newly made folder behind.
  if (auto checked = check_line(line); !checked) return std::unexpected(checked.error());
  // Held until the function returns, so no other writer taking this lock can come between the read
  // and the replacement.
  auto lock = FolderLock::take(trust_file);
  if (!lock) return std::unexpected(std::move(lock).error());
  // A line added where another user could change it would not be honoured.
  if (auto exposed = folders_exposure(fs::absolute(trust_file))) {
    return std::unexpected(exposed_trust_file(*exposed));
  }
  auto text = read_trust_text(trust_file);
  if (!text) return std::unexpected(std::move(text).error());
  // Starts as trusted and unchanged, which is already the answer when the line is there; the file
  // is then not rewritten.
  ProjectTrust report{line, display_path(trust_file), true, false};
  if (lists_trust_line(*text, line)) return report;
  // A last line without its line feed gets one, so the two stay apart.
  if (!text->empty() && !text->ends_with('\n')) *text += '\n';
  *text += line;
  *text += '\n';
  if (auto replaced = replace_file(trust_file, *text); !replaced) {
    return std::unexpected(std::move(replaced).error());
  }
  report.changed = true;
  return report;
}

std::expected<ProjectTrust, std::string> remove_trust_line(const fs::path& trust_file,
                                                           const std::string& line) {
  ProjectTrust report{line, display_path(trust_file), false, false};
  std::error_code error;
  // Tested before the lock, because taking the lock would create the missing folder just to remove
  // nothing from it.
  if (!fs::exists(fs::symlink_status(trust_file, error))) return report;
  auto lock = FolderLock::take(trust_file);
  if (!lock) return std::unexpected(std::move(lock).error());
  auto text = read_trust_text(trust_file);
  if (!text) return std::unexpected(std::move(text).error());
  if (!lists_trust_line(*text, line)) return report;
  // Every other line stays as it was, line end and all.
  std::string kept;
  // Repeated lines all go, and `ended` keeps an unfinished last line unfinished: removing /a from
  // "/a\r\n/b\n/a" leaves "/b\n". When no line is left, the file stays, empty.
  for_each_line(*text, [&](std::string_view each, bool ended) {
    if (without_carriage_return(each) == line) return;
    kept += each;
    if (ended) kept += '\n';
  });
  if (auto replaced = replace_file(trust_file, kept); !replaced) {
    return std::unexpected(std::move(replaced).error());
  }
  report.changed = true;
  return report;
}

std::expected<TrustedProjects, std::string> read_trust_lines(const fs::path& trust_file) {
  auto text = read_trust_text(trust_file);
  if (!text) return std::unexpected(std::move(text).error());
  TrustedProjects report{display_path(trust_file), {}};
  // Holds views into `text`, which has to stay alive and unchanged while the lines are visited.
  std::set<std::string_view> seen;
  for_each_line(*text, [&](std::string_view each, bool) {
    const std::string_view line = without_carriage_return(each);
    // `insert` reports false for a line already seen, so "/a\n\n/a\r\n/b" lists /a and /b.
    if (line.empty() || !seen.insert(line).second) return;
    std::error_code error;
    // Follows links, so a line naming a link whose target is gone is listed as not there.
    const bool exists = fs::exists(fs::path(std::string(line)), error);
    report.documents.push_back(TrustedProject{std::string(line), exists});
  });
  return report;
}

// The member names in these writers are spelled again in the schemas below, so a rename has to be
// made in both places.
void write_json(platform::JsonWriter& w, const ProjectTrust& report) {
  w.begin_object();
  w.member("document", report.document);
  w.member("trust_file", report.trust_file);
  w.member("trusted", report.trusted);
  w.member("changed", report.changed);
  w.end_object();
}

void write_json(platform::JsonWriter& w, const TrustedProject& entry) {
  w.begin_object();
  w.member("path", entry.path);
  w.member("exists", entry.exists);
  w.end_object();
}

void write_json(platform::JsonWriter& w, const TrustedProjects& report) {
  w.begin_object();
  w.member("trust_file", report.trust_file);
  w.member("documents", report.documents);
  w.end_object();
}

namespace js = platform::json_schema;

// Each member is required, because `write_json` writes all of them whether or not the run changed
// anything.
js::TypeDef project_trust_schema() {
  return {"ProjectTrust", [] {
            return js::record(
                       "What `config trust` and `config trust --revoke` did to one project "
                       "document's line in the trusted-projects file. Trust is tied to the "
                       "document's path, not to its content: a trusted document stays trusted "
                       "when it changes.")
                .required("document", js::text(),
                          "The document's canonical absolute path: the line that trusts it.")
                .required("trust_file", js::text(), "The trusted-projects file.")
                .required("trusted", js::boolean(), "Whether the document is trusted now.")
                .required("changed", js::boolean(),
                          "Whether this run changed the file: `false` when it already said so.");
          }};
}

js::TypeDef trusted_project_schema() {
  return {"TrustedProject", [] {
            return js::record("One line of the trusted-projects file.")
                .required("path", js::text(), "The trusted document's path, as the line holds it.")
                .required("exists", js::boolean(), "Whether a file is there now.");
          }};
}

// Refers to the entry's own schema instead of repeating its members, so a change to an entry is
// made once, in `trusted_project_schema`.
js::TypeDef trusted_projects_schema() {
  return {"TrustedProjects", [] {
            return js::record(
                       "What `config trust --list` answers: every project document the "
                       "trusted-projects file trusts.")
                .required("trust_file", js::text(), "The trusted-projects file.")
                .required("documents", js::array(js::ref(trusted_project_schema())),
                          "The trusted documents in the file's order, each once; blank lines "
                          "are left out.");
          }};
}

}  // namespace veltrax::core::config
