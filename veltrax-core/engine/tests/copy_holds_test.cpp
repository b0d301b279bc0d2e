// The holds a copy keeps on the destination items it is about to write:
// few at once, and none kept while it waits for a busy item.
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <unistd.h>

#include "tests/support/scripted_clock.hpp"
#include "tests/support/scripted_source.hpp"
#include "veltrax-core/engine/copy/holds.hpp"

namespace veltrax::core {
namespace {

// One remote per test process: ctest runs these tests side by side, and the
// lock folder is shared by every test.
const api::ItemLockSpace kSpace = api::ItemLockSpace::of(
    "work", "copy-holds-test", "one remote of its own " + std::to_string(::getpid()));

// A destination whose writers take turns through real item locks; its
// clock runs only in its sleeps, so a wait for a busy item ends at once.
class LockingSource final : public test::ScriptedSource {
 public:
  api::SourceResult<api::WriteHold> hold_for_write(const api::NativeId& id,
                                                   api::LockWait wait) override {
    auto held = api::lock_item(kSpace, id, clock_, wait);
    if (!held) return std::unexpected(std::move(held.error()));
    if (!*held) return api::WriteHold{std::nullopt, true};
    return api::WriteHold{std::move(*held), false};
  }

 private:
  testing::ScriptedClock clock_;
};

// Whether another thread could take the item's lock now.
bool free_elsewhere(const std::string& id) {
  return std::async(std::launch::async,
                    [&] {
                      testing::ScriptedClock clock;
                      auto taken = api::lock_item(kSpace, id, clock, api::LockWait::not_at_all);
                      return taken && taken->has_value();
                    })
      .get();
}

std::string item(std::size_t n) {
  return "W-" + std::to_string(n);
}

TEST(CopyHolds, ACopyHoldsAtMostItsLimitLettingTheOldestGoFirst) {
  const config::BuiltSource destination{"work", std::make_shared<LockingSource>()};
  std::vector<std::shared_ptr<CopyHold>> holds;
  for (std::size_t n = 0; n < kCopyHoldLimit + 6; ++n) {
    auto hold = take_copy_hold(destination, item(n));
    ASSERT_TRUE(hold && *hold) << n;
    holds.push_back(std::move(*hold));
  }
  std::size_t held = 0;
  for (std::size_t n = 0; n < holds.size(); ++n) {
    held += holds[n]->held() ? 1 : 0;
    EXPECT_EQ(holds[n]->held(), n >= 6) << n;
    EXPECT_EQ(free_elsewhere(item(n)), n < 6) << n;
  }
  EXPECT_EQ(held, kCopyHoldLimit);

  // Held again before its write, the first makes room by letting the
  // oldest still held go; the same item taken again is the same hold.
  ASSERT_TRUE(hold_again(*holds[0]));
  EXPECT_TRUE(holds[0]->held());
  EXPECT_FALSE(holds[6]->held());
  auto again = take_copy_hold(destination, item(0));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), holds[0].get());
  let_go(*holds[0]);
  EXPECT_TRUE(free_elsewhere(item(0)));
}

TEST(CopyHolds, ACopyWaitsForABusyItemOnlyOnceItHoldsNothingElse) {
  const config::BuiltSource destination{"work", std::make_shared<LockingSource>()};
  auto first = take_copy_hold(destination, "W-1");
  auto second = take_copy_hold(destination, "W-2");
  ASSERT_TRUE(first && *first && second && *second);

  // Another process holds W-3 throughout: the copy lets its own holds go
  // before it waits, so whoever waits on W-1 or W-2 is not kept waiting.
  std::promise<void> taken;
  std::promise<void> release;
  std::thread other([&] {
    testing::ScriptedClock clock;
    auto held = api::lock_item(kSpace, "W-3", clock);
    taken.set_value();
    release.get_future().wait();
  });
  taken.get_future().wait();
  auto busy = take_copy_hold(destination, "W-3");
  release.set_value();
  other.join();
  ASSERT_FALSE(busy);
  EXPECT_NE(busy.error().text().find("is being written by another process on this machine"),
            std::string::npos)
      << busy.error().text();
  EXPECT_FALSE((*first)->held());
  EXPECT_FALSE((*second)->held());
  EXPECT_TRUE(free_elsewhere("W-1"));
  EXPECT_TRUE(free_elsewhere("W-2"));

  // A free item is taken without letting anything go.
  ASSERT_TRUE(hold_again(**first));
  auto free = take_copy_hold(destination, "W-4");
  ASSERT_TRUE(free && *free);
  EXPECT_TRUE((*first)->held());
}

// A destination with no writers to order gives no hold at all.
TEST(CopyHolds, ADestinationWithoutLocksGivesNone) {
  const config::BuiltSource destination{"work", std::make_shared<test::ScriptedSource>()};
  auto hold = take_copy_hold(destination, "W-1");
  ASSERT_TRUE(hold);
  EXPECT_EQ(*hold, nullptr);
}

}  // namespace
}  // namespace veltrax::core
