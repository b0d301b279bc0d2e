// Saying what a long wait is for, so that whoever shows the run's progress
// can show it instead of a line that looks hung. A clock that shows progress
// implements `WaitNotices` beside `Clock`; every other clock is told nothing.
#pragma once

#include <string_view>

#include "veltrax-plugin-api/clock.hpp"

namespace veltrax::api {

class WaitNotices {
 public:
  // A wait for `why` ("waiting out the board's write pacing") begins.
  virtual void note_wait(std::string_view why) = 0;

 protected:
  ~WaitNotices() = default;
};

// Waits `duration` on `clock`, first telling it what the wait is for.
inline void sleep_for(Clock& clock, Duration duration, std::string_view why) {
  if (auto* notices = dynamic_cast<WaitNotices*>(&clock)) notices->note_wait(why);
  clock.sleep_for(duration);
}

}  // namespace veltrax::api
