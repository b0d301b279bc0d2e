#pragma once

// The files and folders this process is staging: written whole beside what
// they will replace, then renamed over it. A stop signal (see
// `end_children_on_stop_signals` in process.hpp) removes them before the
// process ends, so that an interrupted write leaves its target as it was
// and nothing beside it. kill -9 still leaves them; whoever stages them
// sweeps such leftovers (`remove_stale_staged`, `sweep_stale_staged`).
//
// An entry is named by the folder it lies in, as the descriptor its writer
// holds (or `AT_FDCWD` and a path), and its name there.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace veltrax::platform {

enum class StagedKind { file, folder };

// Runs `create`, which makes the staged file or folder `name` in `folder`
// (an `openat` or a `mkdirat` answering a descriptor, or 0, or -1 with
// `errno` set), and records what it made until it is forgotten. Answers what
// `create` answered. Once a stop is under way it waits for the process to
// end instead.
int create_staged(int folder, const std::string& name, StagedKind kind,
                  const std::function<int()>& create);

// The staged entry was renamed over its target or removed.
void forget_staged(int folder, const std::string& name);

// Forgets the staged entry when it goes out of scope: declared before the
// entry is made, it outlives every rename or removal of it.
class ForgetStaged {
 public:
  ForgetStaged(int folder, std::string name) : folder_(folder), name_(std::move(name)) {}
  ForgetStaged(const ForgetStaged&) = delete;
  ForgetStaged& operator=(const ForgetStaged&) = delete;
  ~ForgetStaged() { forget_staged(folder_, name_); }

 private:
  int folder_;
  std::string name_;
};

// Removes the folder `name` in `parent` (`AT_FDCWD` for a path) with the
// files in it; a link or a non-folder there is left alone.
void remove_folder_with_files(int parent, const char* name);

// The process id a staged entry's name holds, when `name` is one of the
// names its kind of writer stages under.
using StagedWriterOf = std::optional<pid_t> (*)(std::string_view name);

// Removes the entry `name` in `folder` (a file, or a folder with its files)
// when `writer_of` finds its writer in the name, that process is gone, and
// the entry has not changed for a minute: a writer in another process
// namespace looks gone from here, and a minute without a change says it is.
// A live writer's entry, this process's own, and anything else are left.
void remove_stale_staged(int folder, const char* name, StagedWriterOf writer_of);

// The same for every entry the folder holds.
void sweep_stale_staged(int folder, StagedWriterOf writer_of);

// Removes every staged entry (a folder with what it holds) and makes every
// later `create_staged` and `forget_staged` wait for the process to end. For
// the end of a process told to stop.
void remove_staged_for_stop();

}  // namespace veltrax::platform
