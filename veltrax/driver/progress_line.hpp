// The progress of long work (a copy, a long walk) as one line on standard
// error, redrawn in place while the work runs: how many steps are done of
// those planned, and what is under way. It is drawn only once the work has
// run about a second, so short commands stay silent, and at most four times
// a second; it is erased before the answer is printed. It is shown when
// standard error is a terminal and the output is text, or when `--progress`
// asks for it; never under `--no-progress`. Each phase of the work counts
// its own steps against its own total; a wait a source announces on the
// run's clock shows until the work goes on.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "veltrax-core/engine/engine.hpp"
#include "veltrax-core/engine/progress.hpp"
#include "veltrax-plugin-api/clock.hpp"
#include "veltrax-plugin-api/wait_notice.hpp"
#include "veltrax/driver/run.hpp"

namespace veltrax::driver {

class ProgressLine final : public core::Progress {
 public:
  // `label` opens the line ("copy"), `unit` names the steps ("items").
  ProgressLine(std::shared_ptr<api::Clock> clock, std::string label, std::string unit);
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  ~ProgressLine() override;

  void restart(std::uint64_t steps) override;
  void doing(std::string what) override;
  void advance(std::uint64_t steps) override;
  void listed(std::uint64_t rows) override;
  // A wait begins: `why` shows in place of what is under way until the
  // work goes on.
  void waiting(std::string why);

  // Erases the line, if it is shown, and draws nothing more: for the
  // answer that follows.
  void finish();

  // The line as drawn, at most `width` characters: "copy: 3 of 10 items —
  // writing work:ENG-4 to notes", or without " of N" when the plan is not
  // known.
  static std::string line_text(const std::string& label, const std::string& unit,
                               std::uint64_t done, std::uint64_t planned, const std::string& doing,
                               std::size_t width);

 private:
  void draw_if_due();

  std::shared_ptr<api::Clock> clock_;
  std::string label_;
  std::string unit_;
  std::mutex mutex_;
  api::Duration started_;
  std::optional<api::Duration> drawn_at_;
  std::uint64_t planned_ = 0;
  // Whether a phase has begun: listings count only before the first.
  bool planned_any_ = false;
  std::uint64_t done_ = 0;
  std::string doing_;
  std::string waiting_;
  bool finished_ = false;
};

// The run's clock, passing on to the progress line shown (if any) what each
// wait a source announces is for.
class ProgressClock final : public api::Clock, public api::WaitNotices {
 public:
  explicit ProgressClock(std::shared_ptr<api::Clock> inner) : inner_(std::move(inner)) {}
  api::Duration elapsed() override { return inner_->elapsed(); }
  std::unique_ptr<api::SleepWait> sleep(api::Duration duration) override {
    return inner_->sleep(duration);
  }
  void note_wait(std::string_view why) override;
  // The line told of waits from now on; it is held weakly, so a line
  // gone with its command is told nothing.
  void show_on(std::weak_ptr<ProgressLine> line);

 private:
  std::shared_ptr<api::Clock> inner_;
  std::mutex mutex_;
  std::weak_ptr<ProgressLine> line_;
};

// Sets `engine` to show its progress on a new line when the run asks for
// one, and answers that line; none otherwise.
std::shared_ptr<ProgressLine> show_progress(core::Engine& engine, const Invocation& inv,
                                            std::string label, std::string unit);

}  // namespace veltrax::driver
