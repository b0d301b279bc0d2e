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
struct FileCalls {
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*write)(int fd, const void* data, std::size_t size);
  int (*fchmod)(int fd, mode_t mode);
  int (*fsync)(int fd);
  int (*close)(int fd);
  int (*rename)(const char* from, const char* to);
  // Fails with EEXIST when `to` exists; EINVAL or ENOSYS where the file
  // system or the kernel refuses the flag.
  int (*rename_noreplace)(const char* from, const char* to);
  int (*link)(const char* from, const char* to);
  int (*unlink)(const char* path);
  // Opens the folder, flushes it to the device and closes it.
  int (*sync_folder)(const char* folder);
};

// The calls of the system.
FileCalls system_file_calls();

// The table in use.
FileCalls& file_calls();

// The operating system's wording of an error number.
std::string system_reason(int error);

// ".{name}.{pid}-{counter}.veltrax-staging" beside `target` (in "." when it
// has no folder part); invalid UTF-8 in the name becomes U+FFFD.
std::filesystem::path staging_path(const std::filesystem::path& target, std::uint64_t counter);

// Creates `staging` new (0o666 less the umask), writes all of `bytes`, sets
// `mode` when given, flushes and closes it. On failure the staging file is
// closed and removed and the reason is answered.
std::expected<void, std::string> write_staging_file(const std::filesystem::path& staging,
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
