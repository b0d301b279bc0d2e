// The numbers of the held comment ids, so that a new comment's id is found
// without looking at every held comment for every number tried.
//
// A new comment takes "C-{n}" for the least n from 1 up that no held
// comment has, whatever task it is on, so a deleted comment's number comes
// back. Ids of any other form (configured ones may have any) never collide
// with such an id and are not counted.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>

namespace veltrax::in_memory {

class CommentNumbers {
 public:
  // A held comment with this id appeared, or went.
  void hold(std::string_view id);
  void release(std::string_view id);

  // The id of a new comment, which is held from then on.
  std::string take();

 private:
  std::unordered_set<std::uint64_t> held_;
  // Every number below `next_` that no held comment has.
  std::set<std::uint64_t> free_below_;
  std::uint64_t next_ = 1;
};

}  // namespace veltrax::in_memory
