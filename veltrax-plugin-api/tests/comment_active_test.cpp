/*
 * Runs comment_active_since over a table of creation and update times around an instant of 1000
 * seconds.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "veltrax-plugin-api/comment.hpp"
#include "veltrax-plugin-api/query.hpp"

namespace veltrax::api {
namespace {

TEST(CommentActiveSince, EitherTimeAtOrAfterTheInstant) {
  using std::chrono::seconds;
  const Timestamp at{seconds(1000)};
  const Timestamp before{seconds(999)};
  struct Case {
    std::optional<Timestamp> created, updated;
    bool active;
  };
  // One time at or after the instant is enough, and the bound is inclusive: 1000 counts, 999 does
  // not. A missing time never makes a comment active.
  const Case cases[] = {
      {std::nullopt, std::nullopt, false},
      {at, std::nullopt, true},
      {before, std::nullopt, false},
      {before, at, true},
      {std::nullopt, at, true},
      {before, before, false},
  };
  for (const auto& c : cases) {
    Comment comment;
    comment.created_at = c.created;
    comment.updated_at = c.updated;
    EXPECT_EQ(comment_active_since(comment, at), c.active);
  }
}

}  // namespace
}  // namespace veltrax::api
