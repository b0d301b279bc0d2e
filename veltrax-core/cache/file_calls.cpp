/*
 * Fills a table of function pointers with the system's own file calls and keeps the one copy that
 * the process shares.
 */
#include "veltrax-core/cache/file_calls.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace veltrax::core::cache {

namespace {

// `openat` is declared variadic, so its address does not fit a pointer with four fixed parameters.
// `mode` is passed on each time; the system reads it only when the flags can create a file.
int system_cache_openat(int folder, const char* name, int flags, mode_t mode) {
  return ::openat(folder, name, flags, mode);
}

int system_cache_fstat(int fd, struct stat* out) {
  return ::fstat(fd, out);
}

int system_cache_fstatat(int folder, const char* name, struct stat* out, int flags) {
  return ::fstatat(folder, name, out, flags);
}

}  // namespace

CacheFileCalls system_cache_file_calls() {
  return {.openat = system_cache_openat,
          .read = ::read,
          .write = ::write,
          .fsync = ::fsync,
          .ftruncate = ::ftruncate,
          .fstat = system_cache_fstat,
          .fchmod = ::fchmod,
          .close = ::close,
          .renameat = ::renameat,
          .unlinkat = ::unlinkat,
          .fstatat = system_cache_fstatat,
          .mkdirat = ::mkdirat};
}

// Built on the first call. The reference is to the shared table itself, so replacing an entry
// changes it for every later caller, and no lock guards that change.
CacheFileCalls& cache_file_calls() {
  static CacheFileCalls calls = system_cache_file_calls();
  return calls;
}

std::string cache_system_reason(int error) {
  // Copied into a string at once, since a later `strerror` call may overwrite its buffer.
  return std::strerror(error);
}

}  // namespace veltrax::core::cache
