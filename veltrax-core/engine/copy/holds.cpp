#include "veltrax-core/engine/copy/holds.hpp"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "veltrax-core/engine/copy/resolve.hpp"

namespace veltrax::core {

namespace {

// The holds this thread's copy has taken, by item; a hold dies with the
// planned item that keeps it. A copy of thousands of items finds each one's
// hold without looking at all the others.
using HeldItem = std::pair<const api::TaskSource*, api::NativeId>;
thread_local std::map<HeldItem, std::weak_ptr<CopyHold>> copy_holds;

// The holds taken or taken again, in that order, oldest first. Those let
// go or dead are dropped at the next look, so it stays about as long as the
// most a copy holds at once.
thread_local std::vector<std::weak_ptr<CopyHold>> taken_order;

// The holds still held, oldest first.
std::vector<std::shared_ptr<CopyHold>> live_holds() {
  std::vector<std::shared_ptr<CopyHold>> live;
  std::erase_if(taken_order, [&](const std::weak_ptr<CopyHold>& weak) {
    auto hold = weak.lock();
    if (!hold || !hold->held()) return true;
    live.push_back(std::move(hold));
    return false;
  });
  return live;
}

// The item's lock, taken by the rules above: room made first, then a try;
// a busy item is waited for only once every other hold is let go.
std::expected<api::WriteHold, EngineError> take_lock(api::TaskSource& source,
                                                     std::string_view destination,
                                                     const api::NativeId& id) {
  std::vector<std::shared_ptr<CopyHold>> live = live_holds();
  for (std::size_t i = 0; i + kCopyHoldLimit <= live.size(); ++i) let_go(*live[i]);
  auto tried = source.hold_for_write(id, api::LockWait::not_at_all);
  if (!tried) return std::unexpected(copy_source_failure(destination, std::move(tried.error())));
  if (!tried->busy) return std::move(*tried);
  // Another writer has it: waiting now while holding others could wait on
  // a copy that waits on this one.
  for (const auto& hold : live) let_go(*hold);
  auto waited = source.hold_for_write(id, api::LockWait::up_to_limit);
  if (!waited) return std::unexpected(copy_source_failure(destination, std::move(waited.error())));
  return std::move(*waited);
}

}  // namespace

CopyHold::CopyHold(api::TaskSource& source, std::string destination, api::NativeId id,
                   api::ItemLock lock)
    : source_(&source),
      destination_(std::move(destination)),
      id_(std::move(id)),
      lock_(std::move(lock)) {}

std::expected<std::shared_ptr<CopyHold>, EngineError> take_copy_hold(
    const config::BuiltSource& destination, const api::NativeId& id) {
  api::TaskSource& source = *destination.source;
  HeldItem item{&source, id};
  // One hold per item: a second lock of it would be a nested one, which the
  // first one's letting go would leave without its lock.
  if (const auto found = copy_holds.find(item); found != copy_holds.end()) {
    if (auto hold = found->second.lock()) {
      if (auto again = hold_again(*hold); !again) return std::unexpected(std::move(again.error()));
      return hold;
    }
    copy_holds.erase(found);
  }
  auto taken = take_lock(source, destination.name, id);
  if (!taken) return std::unexpected(std::move(taken.error()));
  if (!taken->lock) return std::shared_ptr<CopyHold>{};
  auto hold = std::make_shared<CopyHold>(source, destination.name, id, std::move(*taken->lock));
  copy_holds.emplace(std::move(item), hold);
  taken_order.push_back(hold);
  return hold;
}

std::expected<void, EngineError> hold_again(CopyHold& hold) {
  if (hold.held()) return {};
  auto taken = take_lock(*hold.source_, hold.destination_, hold.id_);
  if (!taken) return std::unexpected(std::move(taken.error()));
  if (taken->lock) hold.lock_ = std::move(*taken->lock);
  // Held again, it is the newest hold: the last to make room.
  std::erase_if(taken_order,
                [&](const std::weak_ptr<CopyHold>& weak) { return weak.lock().get() == &hold; });
  const auto found = copy_holds.find({hold.source_, hold.id_});
  if (hold.held() && found != copy_holds.end()) taken_order.push_back(found->second);
  return {};
}

void let_go(CopyHold& hold) {
  hold.lock_.reset();
}

}  // namespace veltrax::core
