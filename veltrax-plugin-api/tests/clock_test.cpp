/*
 * Pins down the edges of the time types: how a span in seconds and nanoseconds converts and
 * saturates, and how the system clock measures and waits.
 */
#include "veltrax-plugin-api/clock.hpp"

#include <gtest/gtest.h>

namespace veltrax::api {
namespace {

TEST(DurationTest, ConvertsAndSaturates) {
  EXPECT_EQ(Duration::from_nanoseconds(1'500'000'000), (Duration{1, 500'000'000}));
  EXPECT_EQ(Duration::from_milliseconds(2'250), (Duration{2, 250'000'000}));
  // A span cannot be negative, so minus five milliseconds becomes zero.
  EXPECT_EQ(Duration::from_chrono(std::chrono::milliseconds(-5)), Duration{});
  EXPECT_EQ(Duration({1, 500'000'000}).to_chrono(), std::chrono::milliseconds(1500));
  // These seconds exceed what signed 64-bit nanoseconds can hold, so to_chrono stops at its
  // maximum, while total_nanoseconds keeps the full value in 128 bits.
  const Duration huge{std::numeric_limits<uint64_t>::max(), 999'999'999};
  EXPECT_EQ(huge.to_chrono(), std::chrono::nanoseconds::max());
  EXPECT_GT(huge.total_nanoseconds(), static_cast<unsigned __int128>(UINT64_MAX));
  EXPECT_LT((Duration{1, 0}), (Duration{1, 1}));
}

TEST(SystemClockTest, ElapsedNeverDecreasesAndSleepWaits) {
  const auto clock = make_system_clock();
  const auto first = clock->elapsed();
  EXPECT_LE(first, clock->elapsed());
  auto zero = clock->sleep(Duration{});
  // A zero sleep is done at once, before wait is called.
  EXPECT_TRUE(zero->is_done());
  zero->wait();
  const auto before = clock->elapsed();
  clock->sleep_for(Duration::from_milliseconds(20));
  EXPECT_GE(clock->elapsed().total_nanoseconds() - before.total_nanoseconds(), 20'000'000u);
  // A wait too long to finish can still be begun and dropped.
  auto forever = clock->sleep(Duration{std::numeric_limits<uint64_t>::max(), 0});
  EXPECT_FALSE(forever->is_done());
}

}  // namespace
}  // namespace veltrax::api
