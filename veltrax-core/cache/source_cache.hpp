// The cache object of one caching source: where its files live, what the
// source says its change tokens cannot vouch for, and, in memory, the state
// of the current command. The engine and the source's caching wrapper share
// one `SourceCache` and meet only through that state: the engine registers
// what the command asks for (pinned versions, the version a write expects)
// and takes the reports' records out (`CacheUse`, `ExpectedWrite`); the
// wrapper fills them.
//
// Three locks: the state lock guards the command state, the paths lock the
// paths this process could not remove, the folders lock the descriptors of
// the cache's folders. The folders lock is held only while a folder is
// opened (made first for a write); the others are never held across file
// input or output or a call into the source; no operation holds two.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "veltrax-core/cache/report.hpp"
#include "veltrax-plugin-api/cache_entry.hpp"
#include "veltrax-plugin-api/id.hpp"
#include "veltrax-plugin-api/source.hpp"

namespace veltrax::core::cache {

// Where one source's cache lives.
struct CacheLocation {
  std::filesystem::path dir;
  // The remote digest every file of the cache records: 64 lower-case
  // hexadecimal digits.
  std::string remote;

  friend bool operator==(const CacheLocation&, const CacheLocation&) = default;
};

// The version the caller holds of one task (`--expect`): the task's next
// reads in the command are pinned to it and its next write expects it.
struct Expectation {
  api::NativeId task;
  std::string version;
  // None until a write first consults the expectation.
  std::optional<ExpectDecision> decision;

  friend bool operator==(const Expectation&, const Expectation&) = default;
};

// The most recent expected write recorded in a cache, numbered from the one
// counter every cache of the process shares.
struct SequencedWrite {
  std::uint64_t write_sequence = 0;
  ExpectedWrite write;

  friend bool operator==(const SequencedWrite&, const SequencedWrite&) = default;
};

// What one command asked of a cache and what the cache did for it. Each
// table holds at most one entry per task id.
struct CommandState {
  std::optional<Expectation> expectation;
  std::optional<SequencedWrite> last_expected_write;
  // The version each task's read is pinned to (`--pin`).
  std::map<api::NativeId, std::string> pins;
  // The change token a row of one of the source's task queries carried.
  std::map<api::NativeId, std::string> listed_versions;
  // How each task's last read used the cache.
  std::map<api::NativeId, CacheUse> cache_uses;
  // The change token of each task's copy last read from the source.
  std::map<api::NativeId, std::string> remote_versions;
  // The entry each task's last read was served from.
  std::map<api::NativeId, api::Entry> served_entries;
  // What each task's last expected write came to.
  std::map<api::NativeId, ExpectedWrite> expected_writes;

  friend bool operator==(const CommandState&, const CommandState&) = default;
};

// The descriptors of a cache's folder and of its `tasks` folder, -1 until
// opened. Each is opened once, checked by its descriptor and kept for the
// cache's life, and every file is reached relative to it: a folder exchanged
// for a look-alike after the check is never read or written.
struct CacheFolders {
  int top = -1;
  int tasks = -1;
};

class SourceCache {
 public:
  // A part of the cache, held under its lock until it goes out of scope.
  template <class T>
  class Held {
   public:
    T& operator*() const { return *held_; }
    T* operator->() const { return held_; }

   private:
    friend class SourceCache;
    Held(std::mutex& lock, T& held) : lock_(lock), held_(&held) {}
    std::unique_lock<std::mutex> lock_;
    T* held_;
  };
  using HeldState = Held<CommandState>;

  // `caveats`: the source's answers, asked once, to why no kept copy of its
  // tasks, and of a task's comments, can be vouched for.
  SourceCache(CacheLocation location, api::ChangeTokenCaveat caveats);
  SourceCache(const SourceCache&) = delete;
  SourceCache& operator=(const SourceCache&) = delete;
  // Closes the folders it opened.
  ~SourceCache();

  const std::filesystem::path& dir() const { return location_.dir; }
  const std::string& remote() const { return location_.remote; }
  const api::ChangeTokenCaveat& caveats() const { return caveats_; }

  // For a decision that reads and writes several members together.
  HeldState lock_state();
  // For the store, which opens the folders (store.cpp).
  Held<CacheFolders> lock_folders();

  // Every operation below holds the state lock for its whole run.

  // Empties the command state; the untrusted paths stay.
  void reset_command_state();
  void pin_version(const api::NativeId& id, std::string version);
  // Drops the task's earlier expected write, then makes (id, version) the
  // undecided expectation, whatever task the earlier one was for.
  void expect_version(const api::NativeId& id, std::string version);
  // Clears the expectation (whatever its task) and records the write as the
  // task's and as this cache's most recent one, with the next sequence number.
  void record_expected_write(const api::NativeId& id, ExpectedWrite write);
  // The task's recorded write, taken out. Clears the expectation when it is
  // the task's, and the most recent write whatever it was.
  std::optional<ExpectedWrite> take_expected_write(const api::NativeId& id);
  // The most recent write, taken out with every task's; none, and nothing
  // changed, when there is none.
  std::optional<ExpectedWrite> take_last_expected_write();
  // The sequence number of the most recent write, when one is held: the
  // engine compares caches by it.
  std::optional<std::uint64_t> last_write_sequence();
  std::optional<CacheUse> cache_use_of(const api::NativeId& id);

  // Paths this process failed to remove, under the paths lock: nothing is
  // read from them until this process writes them again.
  void mark_untrusted(const std::filesystem::path& path);
  void mark_trusted(const std::filesystem::path& path);
  bool is_untrusted(const std::filesystem::path& path);

 private:
  const CacheLocation location_;
  const api::ChangeTokenCaveat caveats_;
  std::mutex state_lock_;
  CommandState state_;
  std::mutex paths_lock_;
  std::set<std::filesystem::path> untrusted_paths_;
  std::mutex folders_lock_;
  CacheFolders folders_;
};

}  // namespace veltrax::core::cache
