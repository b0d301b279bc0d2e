#include "platform/staged_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string_view>
#include <vector>

namespace veltrax::platform {

namespace {

struct Entry {
  int folder;      // as its writer named it, to find the entry again
  int own_folder;  // this record's own descriptor of it (or AT_FDCWD)
  std::string name;
  StagedKind kind;
};

struct Registry {
  std::mutex mutex;
  // Few at a time: each writer stages one entry, or a folder and its files.
  std::vector<Entry> entries;
};

Registry& registry() {
  static Registry* held = new Registry;  // never destroyed: a stop may come during exit
  return *held;
}

}  // namespace

void remove_folder_with_files(int parent, const char* name) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    if (DIR* dir = ::fdopendir(fd)) {
      while (const dirent* entry = ::readdir(dir)) {
        const std::string_view inner = entry->d_name;
        if (inner != "." && inner != "..") ::unlinkat(fd, entry->d_name, 0);
      }
      ::closedir(dir);
    } else {
      ::close(fd);
    }
  }
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

int create_staged(int folder, const std::string& name, StagedKind kind,
                  const std::function<int()>& create) {
  Registry& held = registry();
  const std::lock_guard lock(held.mutex);
  // Made under the lock, so that a stop either finds it or comes before it.
  const int made = create();
  if (made < 0) return made;
  const int saved = errno;
  int own = AT_FDCWD;
  if (folder != AT_FDCWD) own = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  // Without a descriptor of its own the entry cannot be found at a stop;
  // the write goes on, as it would have before.
  if (own != -1) held.entries.push_back({folder, own, name, kind});
  errno = saved;
  return made;
}

void forget_staged(int folder, const std::string& name) {
  Registry& held = registry();
  const std::lock_guard lock(held.mutex);
  for (auto entry = held.entries.begin(); entry != held.entries.end(); ++entry) {
    if (entry->folder != folder || entry->name != name) continue;
    if (entry->own_folder != AT_FDCWD) ::close(entry->own_folder);
    held.entries.erase(entry);
    return;
  }
}

void remove_stale_staged(int folder, const char* name, StagedWriterOf writer_of) {
  const std::optional<pid_t> writer = writer_of(name);
  if (!writer || *writer <= 0 || *writer == ::getpid()) return;
  if (::kill(*writer, 0) == 0 || errno != ESRCH) return;
  struct stat st {};
  if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  if (std::chrono::system_clock::now() - modified < std::chrono::minutes(1)) return;
  if (S_ISDIR(st.st_mode)) {
    remove_folder_with_files(folder, name);
  } else {
    ::unlinkat(folder, name, 0);
  }
}

void sweep_stale_staged(int folder, StagedWriterOf writer_of) {
  const int listing = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return;
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    ::close(listing);
    return;
  }
  // A duplicate shares its position with the original: start at the top.
  ::rewinddir(dir);
  while (const dirent* entry = ::readdir(dir))
    remove_stale_staged(folder, entry->d_name, writer_of);
  ::closedir(dir);
}

void remove_staged_for_stop() {
  Registry& held = registry();
  // Never released: the process ends next.
  held.mutex.lock();
  // The last made first: files inside a staged folder before the folder.
  for (auto entry = held.entries.rbegin(); entry != held.entries.rend(); ++entry) {
    if (entry->kind == StagedKind::folder) {
      remove_folder_with_files(entry->own_folder, entry->name.c_str());
    } else {
      ::unlinkat(entry->own_folder, entry->name.c_str(), 0);
    }
  }
}

}  // namespace veltrax::platform
