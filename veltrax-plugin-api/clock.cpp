#include "veltrax-plugin-api/clock.hpp"

#include <limits>
#include <thread>

namespace veltrax::api {

namespace {

constexpr uint64_t kNanosPerSecond = 1'000'000'000;

class SystemSleep final : public SleepWait {
 public:
  explicit SystemSleep(std::chrono::steady_clock::time_point deadline) : deadline_(deadline) {}

  void wait() override { std::this_thread::sleep_until(deadline_); }
  bool is_done() override { return std::chrono::steady_clock::now() >= deadline_; }

 private:
  std::chrono::steady_clock::time_point deadline_;
};

class SystemClock final : public Clock {
 public:
  Duration elapsed() override {
    return Duration::from_chrono(std::chrono::steady_clock::now() - start_);
  }

  std::unique_ptr<SleepWait> sleep(Duration duration) override {
    const auto now = std::chrono::steady_clock::now();
    // A deadline past what the clock can hold waits as long as it can.
    const auto room = std::chrono::steady_clock::time_point::max() - now;
    const auto wanted = duration.to_chrono();
    const auto deadline =
        wanted >= room
            ? std::chrono::steady_clock::time_point::max()
            : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(wanted);
    return std::make_unique<SystemSleep>(deadline);
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace

Duration Duration::from_chrono(std::chrono::nanoseconds duration) {
  if (duration.count() <= 0) return {};
  return from_nanoseconds(static_cast<uint64_t>(duration.count()));
}

Duration Duration::from_nanoseconds(uint64_t nanoseconds) {
  return Duration{nanoseconds / kNanosPerSecond,
                  static_cast<uint32_t>(nanoseconds % kNanosPerSecond)};
}

Duration Duration::from_milliseconds(uint64_t milliseconds) {
  return Duration{milliseconds / 1000, static_cast<uint32_t>((milliseconds % 1000) * 1'000'000)};
}

unsigned __int128 Duration::total_nanoseconds() const {
  return static_cast<unsigned __int128>(seconds) * kNanosPerSecond + nanoseconds;
}

std::chrono::nanoseconds Duration::to_chrono() const {
  const auto total = total_nanoseconds();
  constexpr auto kMax = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max());
  if (total > kMax) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

std::shared_ptr<Clock> make_system_clock() {
  return std::make_shared<SystemClock>();
}

}  // namespace veltrax::api
