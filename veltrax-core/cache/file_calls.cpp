#include "veltrax-core/cache/file_calls.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace veltrax::core::cache {

namespace {

int system_cache_open(const char* path, int flags, mode_t mode) {
  return ::open(path, flags, mode);
}

int system_cache_fstat(int fd, struct stat* out) {
  return ::fstat(fd, out);
}

int system_cache_lstat(const char* path, struct stat* out) {
  return ::lstat(path, out);
}

}  // namespace

CacheFileCalls system_cache_file_calls() {
  return {.open = system_cache_open,
          .read = ::read,
          .write = ::write,
          .fsync = ::fsync,
          .ftruncate = ::ftruncate,
          .fstat = system_cache_fstat,
          .fchmod = ::fchmod,
          .close = ::close,
          .rename = ::rename,
          .unlink = ::unlink,
          .lstat = system_cache_lstat,
          .mkdir = ::mkdir};
}

CacheFileCalls& cache_file_calls() {
  static CacheFileCalls calls = system_cache_file_calls();
  return calls;
}

std::string cache_system_reason(int error) {
  return std::strerror(error);
}

}  // namespace veltrax::core::cache
