// What long work tells whoever shows its progress: how many steps it plans,
// what it is doing now, and each step done. The engine calls it from the
// thread doing the work, and a walk over several sources from several at
// once, so an implementation guards its own state; it never fails and
// never waits.
#pragma once

#include <cstdint>
#include <string>

namespace veltrax::core {

class Progress {
 public:
  virtual ~Progress() = default;

  // The steps the work plans in all, as far as it knows; 0 when it does not.
  virtual void plan(std::uint64_t steps) = 0;
  // A new count begins: `steps` planned, none done yet. For work whose
  // earlier reads (a walk's pages) counted steps of another kind.
  virtual void restart(std::uint64_t steps) = 0;
  // What is under way now, such as "writing work:ENG-1 to notes".
  virtual void doing(std::string what) = 0;
  // `steps` more are done.
  virtual void advance(std::uint64_t steps = 1) = 0;
};

}  // namespace veltrax::core
