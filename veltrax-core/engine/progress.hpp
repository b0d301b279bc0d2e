// What long work tells whoever shows its progress: the phase under way and
// how many steps it plans, what it is doing now, and each step done. The
// engine calls it from the thread doing the work, and a walk over several
// sources from several at once, so an implementation guards its own state;
// it never fails and never waits.
//
// Work counts each of its items once per phase (reading, writing, linking
// back), against the total of that phase. A listing's rows are steps of
// their own only while the work has planned none: once it has a plan, the
// listings it reads along the way (a project's tasks read again, a
// counterpart looked up) show what is under way without adding to the count.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace veltrax::core {

class Progress {
 public:
  virtual ~Progress() = default;

  // A new phase begins: `steps` planned, none done yet.
  virtual void restart(std::uint64_t steps) = 0;
  // What is under way now, such as "writing work:ENG-1 to notes".
  virtual void doing(std::string what) = 0;
  // `steps` more of the phase are done.
  virtual void advance(std::uint64_t steps = 1) = 0;
  // A listing read `rows` more rows: the steps of work that has no plan yet.
  virtual void listed(std::uint64_t rows) = 0;
};

// The same through an engine's progress, which is absent when none is shown.
inline void begin_phase(const std::shared_ptr<Progress>& progress, std::uint64_t steps) {
  if (progress) progress->restart(steps);
}
inline void show_doing(const std::shared_ptr<Progress>& progress, std::string what) {
  if (progress) progress->doing(std::move(what));
}
inline void step_done(const std::shared_ptr<Progress>& progress) {
  if (progress) progress->advance();
}

}  // namespace veltrax::core
