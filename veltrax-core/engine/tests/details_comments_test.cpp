/*
 * Checks how the comment walk reads a task's comments page by page from a fake source: which limit
 * and cursor each request carries, how the pages are joined, and when the walk stops. A walk ends
 * in one of three ways: a list, none for a task that is not there, or an error. The fake answers
 * from the comments it holds, or from queued answers where a test needs pages that break the
 * contract, and its request log shows how far the walk got.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "veltrax-core/engine/comments.hpp"
#include "veltrax-core/engine/tests/details_fakes.hpp"

namespace veltrax::core {
namespace {

using testing::comment;
using testing::comment_page;
using testing::PagedCommentsSource;

// Wrapped in a malformed error and compared with the walk's whole error, so the wording here has
// to follow the wording the walk uses.
constexpr const char* kCursorText =
    "the source returned the cursor it was given while walking a task's comments, so the walk "
    "would never end";

std::vector<std::string> ids(const std::vector<api::Comment>& comments) {
  std::vector<std::string> out;
  for (const auto& c : comments) out.push_back(c.id);
  return out;
}

// Reduces each request to its cursor text; none marks a request that asks for the first page.
std::vector<std::optional<std::string>> cursors(const std::vector<api::PageRequest>& requests) {
  std::vector<std::optional<std::string>> out;
  for (const auto& r : requests) {
    out.push_back(r.cursor ? std::optional<std::string>(r.cursor->text) : std::nullopt);
  }
  return out;
}

class DetailsCommentWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    source.hold_task(testing::task("T-1"));
    set_page_size(2);
  }
  void set_page_size(std::uint32_t size) {
    // Starts again from the plain capabilities, so a test can call this after SetUp to replace the
    // page size of two.
    auto caps = test::plain_capabilities();
    caps.comments = api::Support::native;
    caps.max_page_size = size;
    source.set_capabilities(caps);
  }
  PagedCommentsSource source;
};

TEST_F(DetailsCommentWalk, ReadsEveryPageWithTheDeclaredLimit) {
  for (const char* id : {"c1", "c2", "c3", "c4", "c5"}) source.hold_comment("T-1", comment(id));
  auto walk = walk_task_comments(source, "T-1");
  ASSERT_TRUE(walk.has_value());
  ASSERT_TRUE(walk->has_value());
  EXPECT_EQ(ids(**walk), (std::vector<std::string>{"c1", "c2", "c3", "c4", "c5"}));
  const auto requests = source.comment_requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) EXPECT_EQ(r.limit, 2u);
  // Five comments in pages of two make c1 c2, c3 c4 and c5; the fake's cursors "2" and "4" match
  // the number of comments already read.
  EXPECT_EQ(cursors(requests), (std::vector<std::optional<std::string>>{std::nullopt, "2", "4"}));
}

TEST_F(DetailsCommentWalk, ZeroPageSizeIsWalkedInPagesOfOne) {
  // A declared size of zero must not become a request for zero rows, which could make no progress;
  // the walk asks for one row instead.
  set_page_size(0);
  source.hold_comment("T-1", comment("c1"));
  source.hold_comment("T-1", comment("c2"));
  auto walk = walk_task_comments(source, "T-1");
  ASSERT_TRUE(walk.has_value() && walk->has_value());
  EXPECT_EQ(ids(**walk), (std::vector<std::string>{"c1", "c2"}));
  for (const auto& r : source.comment_requests()) EXPECT_EQ(r.limit, 1u);
  // Two comments at one per page take two requests, so the second page already says that nothing
  // follows.
  EXPECT_EQ(source.comment_requests().size(), 2u);
}

TEST_F(DetailsCommentWalk, TaskWithoutCommentsIsAnEmptyListAndMissingTaskIsNone) {
  auto empty = walk_task_comments(source, "T-1");
  ASSERT_TRUE(empty.has_value() && empty->has_value());
  EXPECT_TRUE((*empty)->empty());

  auto missing = walk_task_comments(source, "T-404");
  // A missing task is a successful walk holding none, which callers can tell from the empty list
  // above and from an error.
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

struct FaultCase {
  const char* what;
  std::vector<PagedCommentsSource::Answer> answers;
  // The error the walk ends with; none when it ends with the task missing.
  std::optional<api::SourceError> error;
  // How many pages were asked for; it proves that the walk stops at the faulty answer.
  std::size_t requests;
};

TEST_F(DetailsCommentWalk, RefusesWhatBreaksThePagingContract) {
  const auto over_long = api::SourceError::malformed(
      "the source returned 3 rows for a page of at most 2; a source may return fewer than it "
      "was asked for and never more");
  const auto cursor = api::SourceError::malformed(kCursorText);
  const auto down = api::SourceError::unavailable("down");
  // In the case with the older cursor, the answers hand back x, y and then x again. The last
  // cursor sent was y, so comparing with that one alone would miss the loop; the walk has to
  // remember the cursors it has used.
  const std::vector<FaultCase> cases = {
      {"first page too long", {comment_page({"a", "b", "c"}, std::nullopt)}, over_long, 1},
      {"later page too long",
       {comment_page({"a"}, "x"), comment_page({"b", "c", "d"}, std::nullopt)},
       over_long,
       2},
      {"page hands back its own cursor",
       {comment_page({"a"}, "x"), comment_page({"b"}, "x")},
       cursor,
       2},
      {"page hands back a cursor sent two pages earlier",
       {comment_page({"a"}, "x"), comment_page({"b"}, "y"), comment_page({"c"}, "x")},
       cursor,
       3},
      {"error on a later page drops what was read",
       {comment_page({"a"}, "x"), std::unexpected(down)},
       down,
       2},
      {"task vanishes between pages",
       {comment_page({"a", "b"}, "x"), std::optional<api::Page<api::Comment>>{}},
       std::nullopt,
       2},
  };
  for (const auto& c : cases) {
    // A new source for each case keeps leftover answers and logged requests of one case out of the
    // next; it holds no task, since the queued answers cover each request.
    PagedCommentsSource fresh;
    auto caps = test::plain_capabilities();
    caps.max_page_size = 2;
    fresh.set_capabilities(caps);
    for (const auto& answer : c.answers) fresh.queue(answer);
    auto walk = walk_task_comments(fresh, "T-1");
    if (c.error) {
      ASSERT_FALSE(walk.has_value()) << c.what;
      EXPECT_EQ(walk.error(), *c.error) << c.what;
    } else {
      // No expected error means that the task vanished: the comments read before that are dropped
      // and the result is none, not a partial list.
      ASSERT_TRUE(walk.has_value()) << c.what;
      EXPECT_FALSE(walk->has_value()) << c.what;
    }
    EXPECT_EQ(fresh.comment_requests().size(), c.requests) << c.what;
  }
}

TEST_F(DetailsCommentWalk, FirstPageNextNeverTripsTheGuard) {
  // The detail read asked the first page without a cursor, so any next is
  // new to the walk.
  source.queue(comment_page({"b"}, std::nullopt));
  auto walk = walk_task_comments_from(source, "T-1", comment_page({"a"}, "x"), 2);
  ASSERT_TRUE(walk.has_value() && walk->has_value());
  EXPECT_EQ(ids(**walk), (std::vector<std::string>{"a", "b"}));
  // The given page counts as read, so the one request sent starts at its next cursor.
  EXPECT_EQ(cursors(source.comment_requests()), (std::vector<std::optional<std::string>>{"x"}));
}

TEST_F(DetailsCommentWalk, FromAPageWithoutNextAsksNothing) {
  auto walk = walk_task_comments_from(source, "T-1", comment_page({"a", "b"}, std::nullopt), 2);
  ASSERT_TRUE(walk.has_value() && walk->has_value());
  EXPECT_EQ(ids(**walk), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(source.comment_requests().empty());
}

TEST_F(DetailsCommentWalk, FromAGivenPageChecksItsLengthAgainstItsLimit) {
  // Two rows against a limit of one: the page handed in is held to the same rule as pages the walk
  // fetches itself.
  auto walk = walk_task_comments_from(source, "T-1", comment_page({"a", "b"}, std::nullopt), 1);
  ASSERT_FALSE(walk.has_value());
  EXPECT_EQ(walk.error().kind, api::SourceErrorKind::malformed);
}

}  // namespace
}  // namespace veltrax::core
