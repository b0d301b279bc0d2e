/*
 * Pins down the state a source cache keeps in memory during one command: pinned versions, the
 * expected version, recorded writes and cache uses. There is one expectation slot for the whole
 * cache, one write per task, and a separate note of the most recent write. Most tests are about
 * which of these a call clears besides its obvious target.
 */
#include <gtest/gtest.h>

#include <string>

#include "veltrax-core/cache/source_cache.hpp"

namespace veltrax::core::cache {
namespace {

// Only the reason is set, so it is what tells one write from another in the comparisons.
ExpectedWrite write(std::string reason) {
  return ExpectedWrite{std::nullopt, WriteFallback{std::move(reason)}, std::nullopt};
}

class CommandStateTest : public ::testing::Test {
 protected:
  SourceCache cache{CacheLocation{"/cache", std::string(64, 'a')}, api::ChangeTokenCaveat{}};

  // Returns a copy, and the lock is released on return. A snapshot does not follow later changes,
  // so call this again after each step.
  CommandState state() { return *cache.lock_state(); }
};

TEST_F(CommandStateTest, ALaterExpectationReplacesTheEarlierOne) {
  cache.expect_version("A", "v1");
  cache.record_expected_write("A", write("a"));
  cache.expect_version("A", "v2");  // drops A's earlier write
  EXPECT_EQ(state().expected_writes.count("A"), 0u);

  cache.record_expected_write("A", write("a"));
  cache.expect_version("B", "v3");
  EXPECT_EQ(state().expectation, (Expectation{"B", "v3", std::nullopt}));
  // A's write stays until it is taken.
  EXPECT_EQ(cache.take_expected_write("A"), write("a"));
}

// The expectation is for A and the write for B, yet the expectation goes: recording does not
// compare the tasks.
TEST_F(CommandStateTest, RecordingAWriteClearsTheExpectationWhateverItsTask) {
  cache.expect_version("A", "v1");
  cache.record_expected_write("B", write("b"));
  EXPECT_EQ(state().expectation, std::nullopt);
  EXPECT_EQ(state().expected_writes.at("B"), write("b"));
  ASSERT_TRUE(state().last_expected_write);
  EXPECT_EQ(state().last_expected_write->write, write("b"));
}

TEST_F(CommandStateTest, TakingATasksWriteClearsTheMostRecentWhateverIsRecorded) {
  cache.record_expected_write("A", write("a"));
  cache.expect_version("B", "v1");
  // Nothing is recorded for C, but the call still forgets which write was the most recent. That is
  // why `take_last_expected_write` finds nothing below and leaves A's write in place.
  EXPECT_EQ(cache.take_expected_write("C"), std::nullopt);
  EXPECT_EQ(state().last_expected_write, std::nullopt);
  // Only an expectation for the task itself is cleared.
  EXPECT_EQ(state().expectation, (Expectation{"B", "v1", std::nullopt}));
  EXPECT_EQ(cache.take_last_expected_write(), std::nullopt);
  EXPECT_EQ(state().expected_writes.at("A"), write("a"));

  cache.take_expected_write("B");
  EXPECT_EQ(state().expectation, std::nullopt);
}

// Differs from the case above in that a most recent write exists: b is returned, and A's unread
// write is dropped with it.
TEST_F(CommandStateTest, TakingTheMostRecentWriteEmptiesEveryTasksWrite) {
  cache.record_expected_write("A", write("a"));
  cache.record_expected_write("B", write("b"));
  EXPECT_EQ(cache.take_last_expected_write(), write("b"));
  EXPECT_TRUE(state().expected_writes.empty());
  EXPECT_EQ(cache.take_expected_write("A"), std::nullopt);
}

TEST_F(CommandStateTest, WriteSequencesRiseAcrossEveryCacheOfTheProcess) {
  SourceCache other{CacheLocation{"/other", std::string(64, 'b')}, api::ChangeTokenCaveat{}};
  cache.record_expected_write("A", write("a"));
  other.record_expected_write("A", write("a"));
  // Recorded after the other cache's write, so this cache's last sequence must be the higher one.
  // Taking that write below removes its sequence too.
  cache.record_expected_write("B", write("b"));
  ASSERT_TRUE(cache.last_write_sequence() && other.last_write_sequence());
  EXPECT_LT(*other.last_write_sequence(), *cache.last_write_sequence());
  cache.take_last_expected_write();
  EXPECT_EQ(cache.last_write_sequence(), std::nullopt);
}

TEST_F(CommandStateTest, AResetEmptiesTheStateButKeepsUntrustedPaths) {
  cache.pin_version("A", "v1");
  cache.pin_version("A", "v2");
  EXPECT_EQ(state().pins.at("A"), "v2");
  {
    // The lock is held until the closing brace; keep the block, since `state()` locks again
    // further down.
    auto held = cache.lock_state();
    held->cache_uses["A"] = CacheUse::from_remote("no token");
    held->listed_versions["A"] = "v1";
  }
  EXPECT_EQ(cache.cache_use_of("A"), CacheUse::from_remote("no token"));
  cache.expect_version("A", "v1");
  cache.record_expected_write("B", write("b"));
  cache.mark_untrusted("/cache/board.json");

  cache.reset_command_state();
  // The state equals a fresh one while the path is still untrusted, so that mark is kept outside
  // `CommandState` and needs `mark_trusted` to lift it.
  EXPECT_EQ(state(), CommandState{});
  EXPECT_EQ(cache.cache_use_of("A"), std::nullopt);
  EXPECT_TRUE(cache.is_untrusted("/cache/board.json"));
  cache.mark_trusted("/cache/board.json");
  EXPECT_FALSE(cache.is_untrusted("/cache/board.json"));
}

}  // namespace
}  // namespace veltrax::core::cache
