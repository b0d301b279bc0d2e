/*
 * Keeps one source's cache state behind three separate locks: the running command's records, the
 * open folder descriptors and the set of untrusted paths. Within a command, `expect_version` sets
 * an expectation, `record_expected_write` replaces it with an outcome, and one of the two take
 * methods hands that outcome out and removes it. Each method locks for its own duration only, so
 * steps that must not be interleaved need the handle from `lock_state`.
 */
#include "veltrax-core/cache/source_cache.hpp"

#include <unistd.h>

#include <atomic>
#include <utility>

namespace veltrax::core::cache {

namespace {

// Shared by every cache of the process, so the engine can tell which
// cache's most recent write is the most recent of all.
std::atomic<std::uint64_t> next_write_sequence{0};

}  // namespace

SourceCache::SourceCache(CacheLocation location, api::ChangeTokenCaveat caveats)
    : location_(std::move(location)), caveats_(std::move(caveats)) {}

// Takes no lock, so no other thread may still be using the cache. A negative descriptor means that
// the folder was never opened.
SourceCache::~SourceCache() {
  for (const int fd : {folders_.top, folders_.tasks}) {
    if (fd >= 0) ::close(fd);
  }
}

// The lock is held for as long as the returned handle lives, and other threads' calls that need
// the state wait until then.
SourceCache::HeldState SourceCache::lock_state() {
  return HeldState(state_lock_, state_);
}

SourceCache::Held<CacheFolders> SourceCache::lock_folders() {
  return Held<CacheFolders>(folders_lock_, folders_);
}

void SourceCache::reset_command_state() {
  std::lock_guard guard(state_lock_);
  // Drops pins, expectations, recorded writes and cache uses together; the open folders and
  // untrusted paths outlast the command.
  state_ = CommandState{};
}

void SourceCache::pin_version(const api::NativeId& id, std::string version) {
  std::lock_guard guard(state_lock_);
  state_.pins.insert_or_assign(id, std::move(version));
}

void SourceCache::expect_version(const api::NativeId& id, std::string version) {
  std::lock_guard guard(state_lock_);
  // An earlier write of the same task in this command no longer counts.
  state_.expected_writes.erase(id);
  // There is one expectation per cache, so a second call replaces the first even when it names
  // another task.
  state_.expectation = Expectation{id, std::move(version), std::nullopt};
}

void SourceCache::record_expected_write(const api::NativeId& id, ExpectedWrite write) {
  std::lock_guard guard(state_lock_);
  // Cleared without comparing tasks: any recorded write ends the current expectation.
  state_.expectation.reset();
  // `write` is copied here and moved on the next line, so the two must keep this order.
  // `fetch_add` returns the value before the increment, so the first write in the process gets 0
  // and the next gets 1, whichever cache makes it.
  state_.last_expected_write = SequencedWrite{next_write_sequence.fetch_add(1), write};
  state_.expected_writes.insert_or_assign(id, std::move(write));
}

std::optional<ExpectedWrite> SourceCache::take_expected_write(const api::NativeId& id) {
  std::lock_guard guard(state_lock_);
  if (state_.expectation && state_.expectation->task == id) state_.expectation.reset();
  // Dropped whichever task it belongs to, and even when nothing is found below, so the outcome
  // taken here cannot come out again through `take_last_expected_write`.
  state_.last_expected_write.reset();
  const auto found = state_.expected_writes.find(id);
  if (found == state_.expected_writes.end()) return std::nullopt;
  // Moved out before the erase, which invalidates `found`.
  ExpectedWrite write = std::move(found->second);
  state_.expected_writes.erase(found);
  return write;
}

std::optional<ExpectedWrite> SourceCache::take_last_expected_write() {
  std::lock_guard guard(state_lock_);
  if (!state_.last_expected_write) return std::nullopt;
  ExpectedWrite write = std::move(state_.last_expected_write->write);
  state_.last_expected_write.reset();
  // The per-task copies go too, including those of other tasks, so a later `take_expected_write`
  // finds none of them.
  state_.expected_writes.clear();
  return write;
}

// Only looks, and must be asked before a take method, as both of those discard the record. Among
// several caches, the largest number marks the latest write.
std::optional<std::uint64_t> SourceCache::last_write_sequence() {
  std::lock_guard guard(state_lock_);
  if (!state_.last_expected_write) return std::nullopt;
  return state_.last_expected_write->write_sequence;
}

std::optional<CacheUse> SourceCache::cache_use_of(const api::NativeId& id) {
  std::lock_guard guard(state_lock_);
  const auto found = state_.cache_uses.find(id);
  if (found == state_.cache_uses.end()) return std::nullopt;
  // Returns a copy and leaves the entry, so asking again gives the same answer until the state
  // changes.
  return found->second;
}

// A set holds each path once, so marking twice needs only one `mark_trusted` to undo. Paths are
// compared as written, without resolving links.
void SourceCache::mark_untrusted(const std::filesystem::path& path) {
  std::lock_guard guard(paths_lock_);
  untrusted_paths_.insert(path);
}

void SourceCache::mark_trusted(const std::filesystem::path& path) {
  std::lock_guard guard(paths_lock_);
  untrusted_paths_.erase(path);
}

bool SourceCache::is_untrusted(const std::filesystem::path& path) {
  std::lock_guard guard(paths_lock_);
  return untrusted_paths_.contains(path);
}

}  // namespace veltrax::core::cache
