// The contract's time base: how long since the clock started, and a way to
// wait.
//
// All waiting in the system goes through a `Clock`, never a bare sleep, so
// that a test can drive time: the run's clock is either the system clock made
// here or the simulated clock of the configuration (veltrax-core/clock.hpp),
// which asks a test's clock server instead. One clock is shared by the engine
// and every source through a `std::shared_ptr`; both operations may be called
// from any thread at any time.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <memory>

namespace veltrax::api {

// Whole seconds and the nanoseconds below one second.
struct Duration {
  uint64_t seconds = 0;
  uint32_t nanoseconds = 0;

  // Negative durations count as zero.
  static Duration from_chrono(std::chrono::nanoseconds duration);
  static Duration from_nanoseconds(uint64_t nanoseconds);
  static Duration from_milliseconds(uint64_t milliseconds);

  // The whole duration in nanoseconds; more than 64 bits can hold for long
  // durations.
  unsigned __int128 total_nanoseconds() const;
  // As a chrono duration, saturating at its largest value.
  std::chrono::nanoseconds to_chrono() const;

  auto operator<=>(const Duration&) const = default;
  bool operator==(const Duration&) const = default;
};

// A wait begun by `Clock::sleep`. Dropping it before it has completed
// abandons it.
class SleepWait {
 public:
  virtual ~SleepWait() = default;

  // Blocks the calling thread until the wait has completed.
  virtual void wait() = 0;
  // Whether it has completed, without blocking.
  virtual bool is_done() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;

  // The time since the clock started; never goes backwards.
  virtual Duration elapsed() = 0;
  // Begins a wait that completes once `duration` has passed on this clock.
  virtual std::unique_ptr<SleepWait> sleep(Duration duration) = 0;

  // Waits `duration` on this clock.
  void sleep_for(Duration duration) { sleep(duration)->wait(); }
};

// The real clock: monotonic time since it was made. Never fails.
std::shared_ptr<Clock> make_system_clock();

}  // namespace veltrax::api
