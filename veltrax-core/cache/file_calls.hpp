// The system calls the cache store and `cache clear` make on cache files.
//
// Every call that creates, writes, flushes, renames, removes or changes a
// cache file goes through one table, so that a test can make a chosen step
// fail: the tests run as root, where permissions refuse nothing. Programs
// never change it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace veltrax::core::cache {

// Each answers as the system call does: -1 with `errno` set on failure.
struct CacheFileCalls {
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*read)(int fd, void* data, std::size_t size);
  ssize_t (*write)(int fd, const void* data, std::size_t size);
  int (*fsync)(int fd);
  int (*ftruncate)(int fd, off_t length);
  int (*fstat)(int fd, struct stat* out);
  int (*fchmod)(int fd, mode_t mode);
  int (*close)(int fd);
  int (*rename)(const char* from, const char* to);
  int (*unlink)(const char* path);
  int (*lstat)(const char* path, struct stat* out);
  int (*mkdir)(const char* path, mode_t mode);
};

// The calls of the system.
CacheFileCalls system_cache_file_calls();

// The table in use.
CacheFileCalls& cache_file_calls();

// The operating system's wording of an error number.
std::string cache_system_reason(int error);

}  // namespace veltrax::core::cache
