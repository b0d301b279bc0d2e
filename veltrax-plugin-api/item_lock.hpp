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
// Where. One place per user, whatever the process's environment says (a
// cron job, an ssh session and a desktop terminal of one user must meet on
// the same lock): `.local/state/veltrax/locks` under the home folder the
// password database gives the effective user, when that home is a folder of
// this user's. A user it gives no home, or a home that is missing or not
// theirs (a container run as a bare uid, `nobody` with `/nonexistent`), has
// `/tmp/veltrax-<uid>/locks` instead, `/tmp` being closed to other writers
// or sticky, so that no other user can remove or rename what this one made
// there. `$HOME`, `XDG_RUNTIME_DIR`, `XDG_STATE_HOME` and `TMPDIR` play no
// part. Under a home, the home must be closed to other writers, `.local` and
// `state` this user's and closed to other writers; every folder from
// `veltrax` (or `veltrax-<uid>`) down is made 0700 and must be this user's
// and closed to others, so no other user can make the lock folders first.
// Programs built with their tests read two stand-ins instead (no other build
// reads them): `QZV_ITEM_LOCK_HOME` for the password database's answer (a
// home, or `none`) and `QZV_ITEM_LOCK_TMP` for `/tmp`.
// Below `locks`, one folder per space (named by the SHA-256 of the kind
// word, a line feed and the space's remote text) and one file per item (the
// SHA-256 of its id, so any id is a safe file name); a lock file is made
// 0600. Nothing is followed through a symbolic link. Lock files are never
// removed: removing one while another process waits on it would let two
// writers in.
//
// What a space is. A source keys its locks on the service's own identity of
// an item, never on a setting that only narrows what the source shows (a
// team, a board): Linear on its endpoint (its ids name one item across the
// workspace), GitHub on its endpoint (a node id names one item on that
// GitHub). An endpoint keys its space by its host and port alone
// (`endpoint_lock_remote`), so that no spelling of one service (a path
// written another way, a query, `localhost` for 127.0.0.1) splits it. An item a source can name in
// two ways is held under the name it answers with, and under the name it was given until then.
//
// Turns. Each holder counts its turn in the lock file, so a writer that
// waited in vain can tell whether one process held the item all along or
// many took turns with it, and a cached copy of the item can say which turn
// it was read in: a writer that finds no other turn taken since builds on
// it, any other reads the item afresh.
//
// Nesting. A thread that already holds an item's lock takes it again at
// once, so a write that calls another write of the same item does not wait
// for itself.
//
// What it does not cover: writers on other machines, or of other users.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "veltrax-plugin-api/clock.hpp"
#include "veltrax-plugin-api/error.hpp"

namespace veltrax::platform {
class Url;
}

namespace veltrax::api {

// The items of one remote, as one source names them in messages.
struct ItemLockSpace {
  std::string source;  // the source's name, for messages
  std::string remote;  // 64 hexadecimal digits

  // `kind` is the plug-in kind word, `remote` the text that names the
  // service the items' ids are unique on.
  static ItemLockSpace of(std::string source, std::string_view kind, std::string_view remote);
};

// The remote text an endpoint keys its items' locks with: its host and its
// port (the scheme's default when none is written), every loopback host (an
// IP literal of 127.0.0.0/8 or ::1, or `localhost`) written alike. The path
// and query play no part: one host and port serve one service's ids.
std::string endpoint_lock_remote(const platform::Url& endpoint);

// Whether taking a lock waits for another holder.
enum class LockWait {
  // Up to `item_lock_wait_limit` on the caller's clock.
  up_to_limit,
  // Not at all: a lock held elsewhere answers none.
  not_at_all,
};

// Holds one item's lock for as long as it lives.
class ItemLock {
 public:
  // The item's turn before this hold took it, and the turn this hold is
  // (a nested hold answers its outer hold's): texts that differ whenever
  // another writer took the item in between. `item_turn` answers them too.
  const std::string& turn_before() const { return turn_before_; }
  const std::string& turn() const { return turn_; }

  ItemLock(ItemLock&& other) noexcept;
  ItemLock& operator=(ItemLock&& other) noexcept;
  ItemLock(const ItemLock&) = delete;
  ItemLock& operator=(const ItemLock&) = delete;
  ~ItemLock();

 private:
  friend std::expected<std::optional<ItemLock>, SourceError> lock_item(const ItemLockSpace& space,
                                                                       std::string_view id,
                                                                       Clock& clock, LockWait wait);
  ItemLock(std::string key, int fd, std::string turn_before, std::string turn)
      : key_(std::move(key)),
        fd_(fd),
        turn_before_(std::move(turn_before)),
        turn_(std::move(turn)) {}
  void release();

  std::string key_;  // the lock file's path; empty once moved from
  int fd_ = -1;      // -1 for a nested hold
  std::string turn_before_;
  std::string turn_;
};

// Takes the lock of item `id`, waiting on `clock` while another holder has
// it. Still held after `item_lock_wait_limit`: `unavailable`, saying that
// nothing was written and whether one process held it all along or several
// took turns. A lock folder or file that cannot be made, is a link or is not
// safely this user's, or a process out of descriptors: `unavailable` naming
// it and what to do.
std::expected<ItemLock, SourceError> lock_item(const ItemLockSpace& space, std::string_view id,
                                               Clock& clock);

// As `lock_item`, waiting as `wait` says; none when `wait` is `not_at_all`
// and another holder has the item.
std::expected<std::optional<ItemLock>, SourceError> lock_item(const ItemLockSpace& space,
                                                              std::string_view id, Clock& clock,
                                                              LockWait wait);

// How long `lock_item` waits: 10 s.
inline constexpr std::chrono::milliseconds item_lock_wait_limit{10'000};

// The turn the writers of item `id` have reached while none holds it: it
// moves each time a writer takes the item's lock ("0" before the first).
// This thread's own hold answers its turn. None while another process or
// thread holds the item, or when its lock folders or file are not safely
// this user's. Nothing is made.
std::optional<std::string> item_turn(const ItemLockSpace& space, std::string_view id);

// The stand-ins a program built with its tests reads (no other build does):
// the password database's home of the user (an absolute folder, or `none`
// for no home), and the folder in place of `/tmp`.
inline constexpr std::string_view kItemLockHomeVariable = "QZV_ITEM_LOCK_HOME";
inline constexpr std::string_view kItemLockTmpVariable = "QZV_ITEM_LOCK_TMP";

// The folder the lock folders of this user go in (see "Where" above); none
// when the password database cannot be read. Nothing is made or checked.
std::optional<std::string> item_lock_folder();

}  // namespace veltrax::api
