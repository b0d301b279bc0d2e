// The system calls the cache store and `cache clear` make on cache files.
//
// Every call that opens, creates, writes, flushes, renames, removes or
// changes a cache file or folder goes through one table, so that a test can
// make a chosen step fail: the tests run as root, where permissions refuse
// nothing. Programs never change it. Files are named relative to an open
// folder (`AT_FDCWD` for a path of its own), so that the store reaches every
// entry inside the folder it checked.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace veltrax::core::cache {

// Each answers as the system call does: -1 with `errno` set on failure.
struct CacheFileCalls {
  int (*openat)(int folder, const char* name, int flags, mode_t mode);
  ssize_t (*read)(int fd, void* data, std::size_t size);
  ssize_t (*write)(int fd, const void* data, std::size_t size);
  int (*fsync)(int fd);
  int (*ftruncate)(int fd, off_t length);
  int (*fstat)(int fd, struct stat* out);
  int (*fchmod)(int fd, mode_t mode);
  int (*close)(int fd);
  int (*renameat)(int from_folder, const char* from, int to_folder, const char* to);
  int (*unlinkat)(int folder, const char* name, int flags);
  int (*fstatat)(int folder, const char* name, struct stat* out, int flags);
  int (*mkdirat)(int folder, const char* name, mode_t mode);
};

// The calls of the system.
CacheFileCalls system_cache_file_calls();

// The table in use.
CacheFileCalls& cache_file_calls();

// The operating system's wording of an error number.
std::string cache_system_reason(int error);

}  // namespace veltrax::core::cache
