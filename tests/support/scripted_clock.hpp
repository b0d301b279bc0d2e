// A clock for unit tests: time moves only when the test moves it or when
// something sleeps, and every sleep is recorded and answered at once.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "veltrax-plugin-api/clock.hpp"

namespace veltrax::testing {

class ScriptedClock final : public api::Clock {
 public:
  api::Duration elapsed() override {
    const std::lock_guard lock(mutex_);
    return now_;
  }

  std::unique_ptr<api::SleepWait> sleep(api::Duration duration) override {
    const std::lock_guard lock(mutex_);
    sleeps_.push_back(duration);
    now_ = add(now_, duration);
    return std::make_unique<Done>();
  }

  void advance(api::Duration duration) {
    const std::lock_guard lock(mutex_);
    now_ = add(now_, duration);
  }

  void set(api::Duration now) {
    const std::lock_guard lock(mutex_);
    now_ = now;
  }

  std::vector<api::Duration> sleeps() const {
    const std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  struct Done final : api::SleepWait {
    void wait() override {}
    bool is_done() override { return true; }
  };

  static api::Duration add(api::Duration a, api::Duration b) {
    const auto total = a.total_nanoseconds() + b.total_nanoseconds();
    return {static_cast<std::uint64_t>(total / 1'000'000'000),
            static_cast<std::uint32_t>(total % 1'000'000'000)};
  }

  mutable std::mutex mutex_;
  api::Duration now_;
  std::vector<api::Duration> sleeps_;
};

}  // namespace veltrax::testing
