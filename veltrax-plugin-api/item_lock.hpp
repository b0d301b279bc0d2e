// One writer at a time per hosted item on this machine.
//
// A hosted source (Linear, GitHub) changes an item by reading it, changing
// what it read and writing the whole back: its metadata slot, its body, its
// fields. Two processes doing that to one item at once lose one change, and
// the services offer no conditional write to refuse the second. So every
// read-modify-write of a hosted item holds that item's lock from before its
// read until its last write: an advisory `flock` on a file of its own, which
// orders the threads of one process as well as separate processes, and is
// let go by the system when its holder ends, however it ends.
//
// Where. Lock files live in the user's runtime folder, never in a project:
// `$XDG_RUNTIME_DIR/veltrax/locks` when that variable names an absolute
// folder owned by this user and closed to others, else
// `/tmp/veltrax-<uid>/locks`. Below that, one folder per remote (named by the
// SHA-256 of the kind word, a line feed and the kind's remote text, as the
// local task cache names its folders) and one file per item (the SHA-256 of
// its id, so any id is a safe file name). Every folder from `veltrax` (or
// `veltrax-<uid>`) down is made 0700 and must belong to this user and be
// closed to others; a lock file is made 0600. Nothing is followed through a
// symbolic link. Lock files are never removed: removing one while another
// process waits on it would let two writers in.
//
// Nesting. A thread that already holds an item's lock takes it again at
// once, so a write that calls another write of the same item does not wait
// for itself.
//
// What it does not cover: writers on other machines, or of other users, and
// the same item named by two different ids.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "veltrax-plugin-api/clock.hpp"
#include "veltrax-plugin-api/error.hpp"

namespace veltrax::api {

// The items of one remote, as one source names them in messages.
struct ItemLockSpace {
  std::string source;  // the source's name, for messages
  std::string remote;  // 64 hexadecimal digits

  // `kind` is the plug-in kind word, `remote` the kind's cache remote text.
  static ItemLockSpace of(std::string source, std::string_view kind, std::string_view remote);
};

// Holds one item's lock for as long as it lives.
class ItemLock {
 public:
  ItemLock(ItemLock&& other) noexcept;
  ItemLock& operator=(ItemLock&& other) noexcept;
  ItemLock(const ItemLock&) = delete;
  ItemLock& operator=(const ItemLock&) = delete;
  ~ItemLock();

 private:
  friend std::expected<ItemLock, SourceError> lock_item(const ItemLockSpace& space,
                                                        std::string_view id, Clock& clock);
  ItemLock(std::string key, int fd) : key_(std::move(key)), fd_(fd) {}
  void release();

  std::string key_;  // the lock file's path; empty once moved from
  int fd_ = -1;      // -1 for a nested hold
};

// Takes the lock of item `id`, waiting on `clock` while another holder has
// it. Still held after `item_lock_wait_limit()`: `unavailable`, saying that
// nothing was written. A lock folder or file that cannot be made, or is not
// safely this user's: `unavailable` naming it and what to do.
std::expected<ItemLock, SourceError> lock_item(const ItemLockSpace& space, std::string_view id,
                                               Clock& clock);

// How long `lock_item` waits: 10 s.
inline constexpr std::chrono::milliseconds item_lock_wait_limit{10'000};

}  // namespace veltrax::api
