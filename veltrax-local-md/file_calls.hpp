// Internal to this folder: the system calls a staged write makes, and the
// staged write itself, shared by item files and asset files.
//
// Every call that writes, flushes, renames or removes during a staged write
// goes through one table, so that a test can make a chosen step fail (the
// tests run as root, so permissions cannot). Programs never change it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace veltrax::local_md::detail {

// Each answers as the system call does: -1 with `errno` set on failure.
// Paths are taken relative to the folder descriptor given (`AT_FDCWD` for
// the working folder), as the `*at` calls take them.
struct FileCalls {
  int (*open)(int folder, const char* path, int flags, mode_t mode);
  ssize_t (*write)(int fd, const void* data, std::size_t size);
  int (*fchmod)(int fd, mode_t mode);
  int (*fsync)(int fd);
  int (*close)(int fd);
  int (*rename)(int from_folder, const char* from, int to_folder, const char* to);
  // Fails with EEXIST when `to` exists; EINVAL or ENOSYS where the file
  // system or the kernel refuses the flag.
  int (*rename_noreplace)(int from_folder, const char* from, int to_folder, const char* to);
  int (*link)(int from_folder, const char* from, int to_folder, const char* to);
  int (*unlink)(int folder, const char* path);
  // Opens a folder a write works in, following no symbolic link anywhere on
  // the path (ELOOP when one is met).
  int (*open_folder)(const char* folder);
  // Flushes an open folder to the device.
  int (*sync_folder)(int folder);
};

// The calls of the system.
FileCalls system_file_calls();

// The table in use.
FileCalls& file_calls();

// The operating system's wording of an error number.
std::string system_reason(int error);

// "cannot {verb} {path}: {reason}" (verb "write", "create", "remove"), and,
// when the system refused this user the change itself (no permission, a
// read-only file system), what that means: the folder was found, and the
// fix is its permissions, not a source that cannot be reached.
std::string cannot_change_text(std::string_view verb, const std::filesystem::path& path,
                               std::string_view reason);
inline std::string cannot_write_text(const std::filesystem::path& path, std::string_view reason) {
  return cannot_change_text("write", path, reason);
}

// ".{name}.{pid}-{counter}.veltrax-staging" beside `target` (in "." when it
// has no folder part); invalid UTF-8 in the name becomes U+FFFD.
std::filesystem::path staging_path(const std::filesystem::path& target, std::uint64_t counter);

// The folder one write works in: opened once, without following a link
// anywhere on its path, so that every step of the write lands in that very
// folder even when a part of its path is swapped for a link meanwhile.
class WriteFolder {
 public:
  // The folder of `target`; the error number on failure.
  static std::expected<WriteFolder, int> of(const std::filesystem::path& target);
  WriteFolder(WriteFolder&& other) noexcept;
  WriteFolder& operator=(WriteFolder&&) = delete;
  WriteFolder(const WriteFolder&) = delete;
  WriteFolder& operator=(const WriteFolder&) = delete;
  ~WriteFolder();

  int fd() const { return fd_; }

  // Flushes the folder; a file system that cannot (EINVAL) is no failure.
  std::expected<void, std::string> sync() const;

  // Removes the staging files and folders that writers which no longer run
  // left here more than a minute ago; another live writer's are kept. At
  // most once per folder per command: those this command's listings met
  // here (`note_listed_staging`), or, with `read_folder`, those a reading of
  // the folder finds.
  void sweep_stale_staging(bool read_folder) const;

 private:
  explicit WriteFolder(int fd) : fd_(fd) {}
  int fd_;
};

// A listing met the staging name `name` in the folder `folder` describes.
void note_listed_staging(const struct stat& folder, std::string_view name);

// The end of a command: what its listings met and which folders it swept
// are forgotten.
void forget_staging_leftovers();

// Creates `staging` new in `folder` (0o666 less the umask), writes all of
// `bytes`, sets `mode` when given, flushes and closes it. On failure the
// staging file is closed and removed and the reason is answered. Until the
// caller forgets it (`platform::ForgetStaged`, declared before this call), a
// stop signal removes it.
std::expected<void, std::string> write_staging_file(int folder,
                                                    const std::filesystem::path& staging,
                                                    std::string_view bytes,
                                                    std::optional<mode_t> mode);

// Flushes the folder of `path`; a file system that cannot (EINVAL) is no
// failure.
std::expected<void, std::string> sync_parent_folder(const std::filesystem::path& path);

// stat(2) following links, and lstat(2); the error number on failure.
std::expected<struct stat, int> stat_following(const std::filesystem::path& path);
std::expected<struct stat, int> stat_own(const std::filesystem::path& path);

// Whether nothing is at `path` itself (a link is not followed).
bool is_gone(const std::filesystem::path& path);

// realpath(3): absolute, every link resolved; the error number on failure.
std::expected<std::filesystem::path, int> canonical_path(const std::filesystem::path& path);

// The whole file, or the operating system's reason.
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace veltrax::local_md::detail
