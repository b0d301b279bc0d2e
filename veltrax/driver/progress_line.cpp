/*
 * Keeps one progress line for a running command. The engine's calls update counts and texts under
 * a mutex, and each update except restart then offers a redraw, which is dropped when it comes too
 * early or after finish(). Waits reach the same line through ProgressClock, which passes them to
 * the line show_progress registered with it.
 */
#include "veltrax/driver/progress_line.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <vector>

#include <fmt/format.h>

#include "platform/in_place_line.hpp"
#include "platform/quoted.hpp"
#include "veltrax/driver/failure.hpp"

namespace veltrax::driver {
namespace {

// Short commands stay silent; a long one shows its line at most this often.
constexpr api::Duration kFirstDraw = api::Duration{1, 0};
// A quarter of a second, given as seconds and nanoseconds.
constexpr api::Duration kBetweenDraws = api::Duration{0, 250'000'000};
constexpr std::size_t kDefaultWidth = 80;

// Clamped to zero when the clock reads earlier than the stored time.
api::Duration since(api::Duration now, api::Duration then) {
  return now < then ? api::Duration{}
                    : api::Duration::from_chrono(now.to_chrono() - then.to_chrono());
}

// The terminal's width on standard error, or a common one when it does not
// say; one column is left free, so the line never wraps.
std::size_t line_width() {
  winsize size{};
  const std::size_t columns = ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0
                                  ? size.ws_col
                                  : kDefaultWidth;
  // An 80-column terminal gives 79. The result is at least 1, which cut_to relies on.
  return columns > 1 ? columns - 1 : 1;
}

// The first `width` characters of UTF-8 `text`, "…" ending it when cut.
std::string cut_to(const std::string& text, std::size_t width) {
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at < text.size(); ++at) {
    // Bytes of the form 10xxxxxx continue a character, so only the others mark a start. The cut
    // can then never split a character, though wide ones still count as one.
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) starts.push_back(at);
  }
  if (starts.size() <= width) return text;
  // With width 5 and eight characters, the text is cut where the fifth begins: four characters
  // stay and "…" is the fifth. A cut needs a width of at least 1.
  return text.substr(0, starts[width - 1]) + "…";
}

}  // namespace

ProgressLine::ProgressLine(std::shared_ptr<api::Clock> clock, std::string label, std::string unit)
    : clock_(std::move(clock)),
      label_(std::move(label)),
      unit_(std::move(unit)),
      started_(clock_->elapsed()) {}

ProgressLine::~ProgressLine() {
  finish();
}

void ProgressLine::restart(std::uint64_t steps) {
  const std::lock_guard lock(mutex_);
  // Drawn with what is under way, which follows.
  planned_ = steps;
  // The count starts again with each phase, while a wait text set earlier stays until doing,
  // advance or listed clears it.
  done_ = 0;
  planned_any_ = true;
}

void ProgressLine::doing(std::string what) {
  const std::lock_guard lock(mutex_);
  doing_ = std::move(what);
  waiting_.clear();
  draw_if_due();
}

void ProgressLine::advance(std::uint64_t steps) {
  const std::lock_guard lock(mutex_);
  done_ += steps;
  waiting_.clear();
  draw_if_due();
}

void ProgressLine::listed(std::uint64_t rows) {
  const std::lock_guard lock(mutex_);
  // Once a phase has a plan, listed rows are not steps of it, so adding them would distort "3 of
  // 10".
  if (!planned_any_) done_ += rows;
  waiting_.clear();
  draw_if_due();
}

void ProgressLine::waiting(std::string why) {
  const std::lock_guard lock(mutex_);
  waiting_ = std::move(why);
  draw_if_due();
}

void ProgressLine::finish() {
  const std::lock_guard lock(mutex_);
  // Makes a second call harmless, since the destructor calls this again after a command has
  // already finished the line.
  if (finished_) return;
  finished_ = true;
  // Nothing is erased when no line was ever drawn, as in a command shorter than a second.
  if (drawn_at_) platform::clear_in_place_line();
}

std::string ProgressLine::line_text(const std::string& label, const std::string& unit,
                                    std::uint64_t done, std::uint64_t planned,
                                    const std::string& doing, std::size_t width) {
  // The total is dropped when it is zero or already passed: 3 of 10 shows "3 of 10 items", but 11
  // against 10 shows "11 items".
  std::string text = planned > 0 && done <= planned
                         ? fmt::format("{}: {} of {} {}", label, done, planned, unit)
                         : fmt::format("{}: {} {}", label, done, unit);
  // What a source named may hold any character: shown escaped, on one line.
  if (!doing.empty()) text += " — " + platform::escape_for_terminal(doing, true);
  return cut_to(text, width);
}

// The caller must hold mutex_. It is not recursive, so locking it here would deadlock.
void ProgressLine::draw_if_due() {
  if (finished_) return;
  const api::Duration now = clock_->elapsed();
  if (since(now, started_) < kFirstDraw) return;
  if (drawn_at_ && since(now, *drawn_at_) < kBetweenDraws) return;
  // Only a real draw moves this time. Updates dropped in between are not queued; the next one due
  // shows the current state.
  drawn_at_ = now;
  platform::draw_in_place_line(line_text(label_, unit_, done_, planned_,
                                         waiting_.empty() ? doing_ : waiting_, line_width()));
}

void ProgressClock::note_wait(std::string_view why) {
  std::shared_ptr<ProgressLine> line;
  {
    const std::lock_guard lock(mutex_);
    // The lock covers only the copy of the pointer. The shared pointer then keeps the line alive
    // during the call, even if its command ends meanwhile.
    line = line_.lock();
  }
  if (line) line->waiting(std::string(why));
}

void ProgressClock::show_on(std::weak_ptr<ProgressLine> line) {
  const std::lock_guard lock(mutex_);
  line_ = std::move(line);
}

std::shared_ptr<ProgressLine> show_progress(core::Engine& engine, const Invocation& inv,
                                            std::string label, std::string unit) {
  // An explicit flag decides alone; the terminal and text output tests apply only without one.
  const bool wanted = inv.progress.value_or(inv.console.err_is_terminal &&
                                            inv.loaded.config.output == OutputFormat::Text);
  if (!wanted) return nullptr;
  auto line = std::make_shared<ProgressLine>(inv.clock, std::move(label), std::move(unit));
  engine.progress = line;
  // On a clock of another type the line still counts steps but is not told of waits.
  if (auto* clock = dynamic_cast<ProgressClock*>(inv.clock.get())) clock->show_on(line);
  return line;
}

}  // namespace veltrax::driver
