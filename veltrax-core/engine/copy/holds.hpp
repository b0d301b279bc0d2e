// The destination items a copy holds (`hold_for_write`) from its read of
// each to its write of it, so that their other writers on this machine wait
// in between and nothing they write falls between the copy's read and its
// write.
//
// Two rules keep those holds harmless. A copy never waits for an item while
// it holds others: when the item is busy it lets all of its holds go first,
// so two copies naming the same items in opposite orders cannot wait on one
// another. And it keeps at most `kCopyHoldLimit` at once, letting the oldest
// go first, so that its open files stay bounded whatever its size. An item
// whose hold was let go is held again before the copy writes it, and read
// again; an item the copy does not write needs no hold once compared.
//
// The holds of the copy running on a thread are that thread's: copies run
// on the engine's one thread, one at a time.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "veltrax-core/config/assembly.hpp"
#include "veltrax-core/engine/error.hpp"
#include "veltrax-plugin-api/source.hpp"

namespace veltrax::core {

// How many items one copy holds at once, at most.
inline constexpr std::size_t kCopyHoldLimit = 64;

// One destination item a copy holds, or held until the hold was let go.
class CopyHold {
 public:
  CopyHold(api::TaskSource& source, std::string destination, api::NativeId id, api::ItemLock lock);

  // Whether the copy still holds the item; false once its hold was let go.
  bool held() const { return lock_.has_value(); }
  const api::NativeId& id() const { return id_; }

 private:
  friend std::expected<std::shared_ptr<CopyHold>, EngineError> take_copy_hold(
      const config::BuiltSource& destination, const api::NativeId& id);
  friend std::expected<void, EngineError> hold_again(CopyHold& hold);
  friend void let_go(CopyHold& hold);

  api::TaskSource* source_;
  std::string destination_;
  api::NativeId id_;
  std::optional<api::ItemLock> lock_;
};

// The copy's hold on destination item `id`: the one it has when it holds
// the item already, else a new one; none when the destination has no
// writers to order. Waits for a busy item only once every other hold of
// this thread's copy has been let go.
std::expected<std::shared_ptr<CopyHold>, EngineError> take_copy_hold(
    const config::BuiltSource& destination, const api::NativeId& id);

// Holds the item of `hold` again when its hold was let go, under the same
// rules; nothing when it is still held.
std::expected<void, EngineError> hold_again(CopyHold& hold);

// Lets the hold go at once: the item is written, or needs no write.
void let_go(CopyHold& hold);

}  // namespace veltrax::core
