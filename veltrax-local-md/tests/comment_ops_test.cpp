// The comment operations over a task file: the exact layout they write, ids
// and times from a pinned clock, copies with their origins, the refusals that
// come before any read, and adds from many threads at once.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "platform/rfc3339.hpp"
#include "veltrax-local-md/answers.hpp"
#include "veltrax-local-md/comments.hpp"
#include "veltrax-local-md/tests/test_source.hpp"

namespace veltrax::local_md {
namespace {

using api::SourceError;
using testing::TempTree;

// The text must be valid RFC 3339, since the parse result is unwrapped on the spot.
api::Timestamp ops_utc(std::string_view text) {
  return platform::parse_rfc3339(text).value();
}

// The clock the comment operations read, pinned for a test: each reading
// takes the next of `pinned_times`, the last one repeating.
std::vector<api::Timestamp> pinned_times;
// Counts the readings so far. Its value before the increment is the index of the next time, so the
// first reading gets index 0.
std::atomic<std::size_t> pinned_reads{0};

// Past the end the index stays at the last time: with three times, readings 0, 1, 2 and 3 give the
// times 0, 1, 2 and 2. The list must not be empty, because size() - 1 would wrap round to a huge
// index.
api::Timestamp pinned_clock() {
  const std::size_t read = pinned_reads++;
  return pinned_times[std::min(read, pinned_times.size() - 1)];
}

// Swaps the clock for the life of the object. The times and the count are shared by the whole
// program, so only one of these may be alive at a time.
class PinnedCommentClock {
 public:
  // The old clock is saved in the initialiser, before the body replaces it. The times are in place
  // before the new clock is, so no reading can meet an empty list.
  explicit PinnedCommentClock(std::vector<api::Timestamp> times) : old_(detail::comment_clock()) {
    pinned_times = std::move(times);
    pinned_reads = 0;
    detail::comment_clock() = pinned_clock;
  }
  ~PinnedCommentClock() { detail::comment_clock() = old_; }

 private:
  detail::CommentClock old_;
};

// Unwraps the result, so the text must be a body that CommentBody accepts. What a task file can't
// represent is refused later, by the source.
api::CommentBody body_of(std::string text) {
  return api::CommentBody::create(std::move(text)).value();
}

// Without an author the section's heading says "comment" where the name would stand.
api::NewComment new_comment(std::string body, std::optional<std::string> author = std::nullopt) {
  return {body_of(std::move(body)), std::move(author)};
}

// Reads one page of at most 200 comments, more than any test here writes. A failed read is
// recorded and gives an empty list, so the calling test goes on to its own checks.
std::vector<api::Comment> comments_of(LocalMdSource& source, const api::NativeId& task) {
  auto page = source.task_comments(task, {std::nullopt, 200});
  EXPECT_TRUE(page.has_value() && page->has_value());
  return page && *page ? (*page)->items : std::vector<api::Comment>{};
}

// The content has no line end at first. The add supplies one before the section, and the delete
// takes the whole section away but leaves that line end in place.
TEST(LocalMdCommentOps, TheFirstCommentAndDeletingTheOnlyOne) {
  TempTree tree;
  auto source = testing::source_named(tree, "md");
  tree.write("tasks/t.md", "---\ntitle: T\n---\nLine");
  const PinnedCommentClock clock({ops_utc("2025-01-02T03:04:05.000006Z")});

  auto added = source->add_comment("t", new_comment("Hi"));
  ASSERT_TRUE(added.has_value() && added->has_value()) << added.error().display();
  // Times are kept in whole seconds, so the clock's 6 microseconds show only in the id, which ends
  // in one more than the microsecond: 7.
  api::Comment expected;
  expected.id = "20250102T030405Z-7";
  expected.created_at = ops_utc("2025-01-02T03:04:05Z");
  expected.updated_at = expected.created_at;
  expected.body = "Hi";
  // The write answers with the comment as a later read gives it, which the page read below
  // confirms.
  EXPECT_EQ(**added, expected);
  EXPECT_EQ(tree.read("tasks/t.md"),
            "---\ntitle: T\n---\nLine\n"
            "\n"
            "## Comments\n"
            "\n"
            "<!-- veltrax:comment id=\"20250102T030405Z-7\" created_at=\"2025-01-02T03:04:05Z\" "
            "updated_at=\"2025-01-02T03:04:05Z\" -->\n"
            "### comment — 2025-01-02T03:04:05Z\n"
            "\n"
            "Hi\n"
            "\n"
            "<!-- /veltrax:comment -->\n");
  EXPECT_EQ(comments_of(*source, "t"), std::vector{expected});

  auto deleted = source->delete_comment("t", expected.id);
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(*deleted, expected.id);
  // The heading and the empty line before it go with the last comment. An empty section is not
  // left behind.
  EXPECT_EQ(tree.read("tasks/t.md"), "---\ntitle: T\n---\nLine\n");
}

// A marker line as a hand edit might leave it in a task's content.
std::string hand_marker(std::string_view id) {
  // Stops before the body and writes no closing marker, so each caller decides whether the block
  // is ever closed.
  return fmt::format(
      "<!-- veltrax:comment id=\"{}\" created_at=\"2025-01-01T00:00:00Z\" "
      "updated_at=\"2025-01-01T00:00:00Z\" -->\n### comment — 2025-01-01T00:00:00Z\n\n",
      id);
}

// Content that itself looks like a comments section could be taken for the real one after a write.
// Such a write must be refused, leaving the file as it was.
TEST(LocalMdCommentOps, AWriteThatWouldNotReadBackIsRefusedNamingTheLine) {
  const PinnedCommentClock clock({ops_utc("2025-01-02T03:04:05.000006Z")});
  const std::string real_section =
      "## Comments\n\n" + hand_marker("real") + "Real\n\n<!-- /veltrax:comment -->\n";
  using Write = std::function<std::optional<SourceError>(LocalMdSource&)>;
  // Turns the differing results of add and delete into one type: nothing on success, the error
  // otherwise.
  const auto failure = [](const auto& result) {
    return result ? std::nullopt : std::optional(result.error());
  };
  const Write add = [&](LocalMdSource& source) {
    return failure(source.add_comment("t", new_comment("Hi")));
  };
  // Removes the only real comment. The real section would go with it, leaving the fake one above
  // as the last in the file.
  const Write remove = [&](LocalMdSource& source) {
    return failure(source.delete_comment("t", "real"));
  };
  struct Case {
    std::string name;
    std::string text;
    Write write;
    int line;  // of the task's content, not of the file
  };
  // The line counts from the start of the content, after the one empty line that may follow the
  // front matter. In the second case two empty lines follow it: the first is dropped, and the
  // second, Intro, another empty line and the heading make 4.
  const std::vector<Case> cases = {
      // An unclosed marker would swallow the new comment into a fake one.
      {"unclosed marker",
       "---\ntitle: T\n---\nIntro\n\n## Comments\n\n" + hand_marker("fake") + "x", add, 3},
      // A whole fake section would turn up once the real comments are gone.
      {"fake section",
       "---\ntitle: T\n---\n\n\nIntro\n\n## Comments\n\n" + hand_marker("fake") +
           "Fake\n\n<!-- /veltrax:comment -->\n\n" + real_section,
       remove, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    auto source = testing::source_named(tree, "md");
    const auto file = tree.write("tasks/t.md", c.text);
    // Read before the attempt, so that what the source sees can be compared as well as the bytes
    // on disk.
    const auto before = comments_of(*source, "t");
    EXPECT_EQ(c.write(*source),
              SourceError::refused(fmt::format(
                  "{}: cannot change this task's comments: line {} of its content is a `## "
                  "Comments` heading followed by comment marker lines, which this source would "
                  "read as the task's comments section in place of the comments written; next: "
                  "change that heading in the task's content, then write the comment again",
                  file.string(), c.line)));
    EXPECT_EQ(tree.read("tasks/t.md"), c.text);
    EXPECT_EQ(comments_of(*source, "t"), before);
    // The refusal concerns comment writes only; the task must still be listed.
    EXPECT_TRUE(testing::lists_every_task(*source));
  }
}

// An edit writes the whole section anew in the one fixed layout, so whatever a hand changed in it
// is put right, while the id, author and created time carry over.
TEST(LocalMdCommentOps, AWriteNormalisesTheSection) {
  TempTree tree;
  auto source = testing::source_named(tree, "md");
  // An empty line after the front matter, attributes out of order, a heading
  // that says anything, and blank lines after the last block.
  tree.write("tasks/t.md",
             "---\ntitle: T\n---\n\nText\n\n## Comments\n\n"
             "<!-- veltrax:comment updated_at=\"2025-01-01T01:00:00+01:00\" author=\"A &amp; B\" "
             "id=\"c1\" created_at=\"2025-01-01T00:00:00Z\" -->\n### anything\n\nOld\n\n"
             "<!-- /veltrax:comment -->\n\n\n");
  const PinnedCommentClock clock({ops_utc("2025-03-04T05:06:07.5Z")});
  // The line end is part of the body and must survive. In the file it is followed by the line end
  // that closes the body and by the empty line before the closing marker, which makes three in a
  // row.
  auto edited = source->edit_comment("t", "c1", body_of("New\n"));
  ASSERT_TRUE(edited.has_value() && edited->has_value());
  // The author is unescaped on reading and escaped again on writing. The edit replaces only the
  // updated time and the body, and the half second of the clock is cut off.
  api::Comment expected{"c1",
                        "A & B",
                        ops_utc("2025-01-01T00:00:00Z"),
                        ops_utc("2025-03-04T05:06:07Z"),
                        "New\n",
                        std::nullopt,
                        std::nullopt};
  EXPECT_EQ(**edited, expected);
  EXPECT_EQ(
      tree.read("tasks/t.md"),
      "---\ntitle: T\n---\nText\n\n## Comments\n\n"
      "<!-- veltrax:comment id=\"c1\" author=\"A &amp; B\" created_at=\"2025-01-01T00:00:00Z\" "
      "updated_at=\"2025-03-04T05:06:07Z\" -->\n"
      "### A & B — 2025-01-01T00:00:00Z\n\nNew\n\n\n<!-- /veltrax:comment -->\n");

  // What is not there answers none and leaves the file alone.
  const std::string before = tree.read("tasks/t.md");
  EXPECT_EQ(source->edit_comment("t", "nope", body_of("x")).value(), std::nullopt);
  EXPECT_EQ(source->delete_comment("t", "nope").value(), std::nullopt);
  EXPECT_EQ(source->edit_comment("gone", "c1", body_of("x")).value(), std::nullopt);
  EXPECT_EQ(source->add_comment("gone", new_comment("x")).value(), std::nullopt);
  // A copy told to replace a comment that isn't there answers none too; it does not add the
  // comment instead.
  EXPECT_EQ(source->write_comment_copy("t", "nope", {body_of("x"), {"gh:1", "c", {}, {}, {}, {}}})
                .value(),
            std::nullopt);
  EXPECT_EQ(tree.read("tasks/t.md"), before);
}

// A file written with CR LF line ends keeps them through every comment
// write: the section is written with them, a body read back with line
// feeds, and a section a hand left with line feeds still reads.
TEST(LocalMdCommentOps, ACrLfFileKeepsItsLineEnds) {
  TempTree tree;
  auto source = testing::source_named(tree, "md");
  tree.write("tasks/t.md", "---\r\ntitle: T\r\nstatus: todo\r\n---\r\nLine one\r\nLine two\r\n");
  const PinnedCommentClock clock({ops_utc("2025-01-02T03:04:05.000006Z")});

  auto added = source->add_comment("t", new_comment("Hi\r\nthere", "Ann"));
  ASSERT_TRUE(added.has_value() && added->has_value()) << added.error().display();
  // Bodies are handed out with line feeds alone, although the file stores this one with CR LF.
  EXPECT_EQ((*added)->body, "Hi\nthere");
  const std::string section =
      "## Comments\r\n"
      "\r\n"
      "<!-- veltrax:comment id=\"20250102T030405Z-7\" author=\"Ann\" "
      "created_at=\"2025-01-02T03:04:05Z\" updated_at=\"2025-01-02T03:04:05Z\" -->\r\n"
      "### Ann — 2025-01-02T03:04:05Z\r\n"
      "\r\n"
      "Hi\r\nthere\r\n"
      "\r\n"
      "<!-- /veltrax:comment -->\r\n";
  EXPECT_EQ(tree.read("tasks/t.md"),
            "---\r\ntitle: T\r\nstatus: todo\r\n---\r\nLine one\r\nLine two\r\n\r\n" + section);
  EXPECT_EQ(comments_of(*source, "t"), std::vector{**added});
  auto task = source->get_task("t");
  ASSERT_TRUE(task.has_value() && task->has_value());
  // The content ends before the line end and the empty line that lead into the section, and the CR
  // LF inside it is kept.
  EXPECT_EQ((*task)->content, "Line one\r\nLine two");

  auto edited = source->edit_comment("t", (*added)->id, body_of("Bye\n"));
  ASSERT_TRUE(edited.has_value() && edited->has_value());
  const std::string text = tree.read("tasks/t.md");
  // Three line ends follow the text: the body's own, the one that closes the body, and the empty
  // line before the closing marker. All of them are CR LF.
  EXPECT_NE(text.find("\r\nBye\r\n\r\n\r\n<!-- /veltrax:comment -->\r\n"), std::string::npos)
      << text;
  // Visits every line feed in the file and wants a CR before it. Looking one character back is in
  // range because the file starts with the dashes of the front matter.
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
    ASSERT_EQ(text[at - 1], '\r') << "a bare line feed at " << at << " of " << text;
  }
  EXPECT_EQ(comments_of(*source, "t"), std::vector{**edited});

  auto deleted = source->delete_comment("t", (*added)->id);
  ASSERT_TRUE(deleted.has_value() && deleted->has_value());
  // The file ended in a line end to begin with, so adding, editing and deleting bring back exactly
  // the first bytes.
  EXPECT_EQ(tree.read("tasks/t.md"),
            "---\r\ntitle: T\r\nstatus: todo\r\n---\r\nLine one\r\nLine two\r\n");

  // A section written with line feeds in a CR LF file, as an earlier
  // version wrote it, still reads, and the next write gives it CR LF.
  tree.write("tasks/u.md", "---\r\ntitle: U\r\n---\r\nText\r\n\r\n## Comments\n\n" +
                               hand_marker("old") + "Old\n\n<!-- /veltrax:comment -->\n");
  ASSERT_EQ(comments_of(*source, "u").size(), 1u);
  ASSERT_TRUE(source->add_comment("u", new_comment("New")).has_value());
  const auto both = comments_of(*source, "u");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].body, "Old");
  EXPECT_EQ(both[1].body, "New");
  // In a file where every line ends in CR LF two line feeds can't be neighbours, so finding none
  // shows that the old part of the section was converted along with the new.
  EXPECT_EQ(tree.read("tasks/u.md").find("\n\n"), std::string::npos);
}

// Every comment write keeps the task's content and its stored answers byte
// for byte, whatever line ends they hold: a content ending in a lone CR, one
// of CR-only lines, and a CR LF file that a regeneration gave a line-feed
// answers block.
TEST(LocalMdCommentOps, CommentWritesKeepTheContentAndTheStoredAnswers) {
  // Uses line feeds in every case, also in the CR LF files, so a file can mix both kinds.
  const std::string block = "<!-- veltrax:template-answers\nname: Ada\n-->\n";
  // The line ends just before the answers separate them from the content and don't belong to it,
  // but a lone CR does: "Text", CR, CR LF, LF gives the content "Text" and one CR. After the front
  // matter one empty line is dropped, so the case that starts with CR LF and LF keeps only the LF.
  const struct {
    std::string name;
    std::string file;
    // No content at all is expected as nullopt, which differs from an empty string.
    std::optional<std::string> content;
    bool answers;
  } cases[] = {
      {"a lone CR ends the content", "---\ntitle: T\n---\nLine\r", "Line\r", false},
      {"CR-only lines", "---\ntitle: T\n---\na\rb\rc\r", "a\rb\rc\r", false},
      {"a lone CR before the answers", "---\ntitle: T\n---\nText\r\r\n\n" + block, "Text\r", true},
      {"CR LF with line-feed answers", "---\r\ntitle: T\r\n---\r\nOne\r\nTwo\n\n" + block,
       "One\r\nTwo", true},
      {"CR LF, a lone CR and answers", "---\r\ntitle: T\r\n---\r\n\r\n\nLine\r\r\n\r\n" + block,
       "\nLine\r", true},
      {"CR LF without content before the answers", "---\r\ntitle: T\r\n---\r\n\n\n" + block,
       std::nullopt, true},
      {"CR LF, a lone CR ends the file", "---\r\ntitle: T\r\n---\r\nLine\r", "Line\r", false},
  };
  // Carries no times, so the copy takes them from the clock.
  const auto origin =
      api::CommentOrigin{"gh:42", "c9", "Bo", std::nullopt, std::nullopt, std::nullopt};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    const auto path = tree.write("tasks/t.md", c.file);
    auto source = testing::source_named(tree, "md");
    // Reads everything again from disk after a step, so a change to the content or the answers
    // shows up at the step that caused it, which the trace names.
    const auto check = [&](std::string_view step, std::size_t comments) {
      SCOPED_TRACE(step);
      auto task = source->get_task("t");
      ASSERT_TRUE(task.has_value() && task->has_value()) << tree.read("tasks/t.md");
      EXPECT_EQ((*task)->content, c.content);
      auto answers = read_stored_answers(true, path, tree.read("tasks/t.md"));
      ASSERT_TRUE(answers.has_value()) << answers.error().display();
      EXPECT_EQ(answers->has_value(), c.answers) << tree.read("tasks/t.md");
      // Looks inside only when the block was found. A missing block is already reported above, and
      // dereferencing it would end the test run.
      if (c.answers && *answers) {
        EXPECT_EQ((**answers)["name"], "Ada");
      }
      EXPECT_EQ(comments_of(*source, "t").size(), comments);
    };
    // Fixes the starting point: the expected content must hold before any comment is written.
    check("as written", 0);
    auto added = source->add_comment("t", new_comment("First"));
    ASSERT_TRUE(added.has_value() && added->has_value()) << added.error().display();
    check("added", 1);
    ASSERT_TRUE(source->add_comment("t", new_comment("Second")).has_value());
    check("added again", 2);
    // Puts a lone CR into a body as well, so the section, the content and the answers may all hold
    // different line ends in one file.
    auto edited = source->edit_comment("t", (*added)->id, body_of("Edited\rtoo"));
    ASSERT_TRUE(edited.has_value() && edited->has_value()) << edited.error().display();
    check("edited", 2);
    // A batch of one step, so the path that writes many copies at once meets the same files as the
    // single writes.
    const auto copied = source->write_comment_copies(
        "t", {{api::CommentCopyStep::Write{std::nullopt, {body_of("Copied"), origin}}}});
    ASSERT_FALSE(copied.failure) << copied.failure->display();
    check("copied", 3);
    // The loop runs over a list read beforehand, so deleting from the file does not disturb it.
    // The last delete also removes the section.
    for (const auto& comment : comments_of(*source, "t")) {
      ASSERT_TRUE(source->delete_comment("t", comment.id).has_value());
    }
    check("every comment deleted", 0);
  }
}

TEST(LocalMdCommentOps, TwoAddsInOneMicrosecondGetTwoIds) {
  TempTree tree;
  auto source = testing::source_named(tree, "md");
  tree.write("tasks/t.md", "---\ntitle: T\n---\n");
  const api::Timestamp at = ops_utc("2025-01-02T03:04:05.123456Z");
  // The second reading repeats the first, so the second add would get the id the first one already
  // took. The third reading lies 1000 ticks later and allows an id that is free.
  const PinnedCommentClock clock(
      {at, at, api::Timestamp(at.time_since_epoch() + platform::TimestampTicks(1000))});
  auto first = source->add_comment("t", new_comment("one", "Ada"));
  auto second = source->add_comment("t", new_comment("two", "Ada"));
  ASSERT_TRUE(first.has_value() && second.has_value());
  // The number is one more than the microsecond, so .123456 gives 123457 and the second add must
  // end in 123458.
  EXPECT_EQ((*first)->id, "20250102T030405Z-123457");
  EXPECT_EQ((*second)->id, "20250102T030405Z-123458");
  EXPECT_EQ(comments_of(*source, "t").size(), 2u);
}

TEST(LocalMdCommentOps, CopiesKeepTheirOriginIdsAndTimes) {
  TempTree tree;
  auto source = testing::source_named(tree, "md");
  tree.write("tasks/t.md", "---\ntitle: T\n---\nText\n");
  const PinnedCommentClock clock({ops_utc("2025-06-01T00:00:00.000001Z")});
  // The created time has a fraction and the updated time has none, so the test can tell a time
  // that needs its exact form kept from one that the marker already holds in full.
  const api::CommentOrigin origin{"gh:42",
                                  "c-9",
                                  "Ada",
                                  ops_utc("2025-01-02T03:04:05.25Z"),
                                  ops_utc("2025-01-02T03:04:05Z"),
                                  "https://gh/42#c-9"};
  // Given no comment to replace, the copy is added as a new one.
  auto copied = source->write_comment_copy("t", std::nullopt, {body_of("Copied"), origin});
  ASSERT_TRUE(copied.has_value() && copied->has_value()) << copied.error().display();
  // The id and author come from the origin, and so do the times, cut to whole seconds. The origin
  // itself reads back with its exact times.
  const api::Comment expected{"c-9",
                              "Ada",
                              ops_utc("2025-01-02T03:04:05Z"),
                              ops_utc("2025-01-02T03:04:05Z"),
                              "Copied",
                              std::nullopt,
                              origin};
  EXPECT_EQ(**copied, expected);
  // Whole seconds in the marker, the exact times in the origin line; the
  // updated time equal to the comment's own is left out.
  EXPECT_NE(
      tree.read("tasks/t.md")
          .find("<!-- veltrax:comment id=\"c-9\" author=\"Ada\" "
                "created_at=\"2025-01-02T03:04:05Z\" updated_at=\"2025-01-02T03:04:05Z\" -->\n"
                "### Ada — 2025-01-02T03:04:05Z\n\n"
                "<!-- veltrax:comment-origin task=\"gh:42\" url=\"https://gh/42#c-9\" "
                "created_at=\"2025-01-02T03:04:05.250Z\" -->\nCopied\n\n"),
      std::string::npos)
      << tree.read("tasks/t.md");

  // The origin id is taken now: a second copy gets an id of its own, and an
  // origin without times takes now.
  api::CommentOrigin bare{"gh:42", "c-9", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  auto second = source->write_comment_copy("t", std::nullopt, {body_of("Again"), bare});
  ASSERT_TRUE(second.has_value() && second->has_value());
  // Made from the clock like any new id: midnight and one microsecond gives a number of 2.
  EXPECT_EQ((*second)->id, "20250601T000000Z-2");
  EXPECT_EQ((*second)->created_at, ops_utc("2025-06-01T00:00:00Z"));
  EXPECT_EQ((*second)->origin, bare);

  // Replacing an existing comment keeps its id and place.
  auto replaced = source->write_comment_copy("t", "c-9", {body_of("Changed"), bare});
  // The first argument after the task picks the comment to replace. The origin's id plays no part
  // in that.
  ASSERT_TRUE(replaced.has_value() && replaced->has_value());
  auto comments = comments_of(*source, "t");
  ASSERT_EQ(comments.size(), 2u);
  EXPECT_EQ(comments[0].id, "c-9");
  EXPECT_EQ(comments[0].body, "Changed");
  // The changed comment is still first and the other one is untouched, so a replacement neither
  // moves nor rewrites its neighbours.
  EXPECT_EQ(comments[0], **replaced);
  EXPECT_EQ(comments[1], **second);
}

// Any call that read this file would fail on its missing front matter. Getting a message about the
// input instead shows that the input was checked first.
TEST(LocalMdCommentOps, RefusalsComeBeforeAnyRead) {
  TempTree tree;
  auto source = testing::source_named(tree, "md");
  // A file no operation could read.
  tree.write("tasks/t.md", "no front matter");
  // Passes every check. The variants below change one field each, so only that field can be the
  // cause of a refusal.
  const api::CommentOrigin good{"gh:1",       "c",          std::nullopt,
                                std::nullopt, std::nullopt, std::nullopt};
  api::CommentOrigin local = good;
  local.task = "local";
  api::CommentOrigin blank_author = good;
  // An author of blanks alone is refused just as the empty one in the first case is.
  blank_author.author = " ";
  // Inside a body this line would end the comment's block early, and the rest of the text would
  // fall outside it.
  const std::string close_line = "x\n<!-- /veltrax:comment -->";
  // The calls run while the table is being built, and the loop only looks at their results. Where
  // a case has both a bad author and a bad body, the message about the author is wanted, which
  // fixes the order of the checks. The last case has good input and so reaches the file, proving
  // that the file does fail when read.
  const struct {
    std::string name;
    api::SourceResult<std::optional<api::Comment>> result;
    std::string starts;
  } cases[] = {
      {"add, author", source->add_comment("t", new_comment(close_line, "")),
       "cannot represent the author"},
      {"add, body", source->add_comment("t", new_comment(close_line, "Ada")),
       "cannot represent this comment body"},
      {"edit, body", source->edit_comment("t", "c", body_of(close_line)),
       "cannot represent this comment body"},
      {"copy, origin author",
       source->write_comment_copy("t", std::nullopt, {body_of(close_line), blank_author}),
       "cannot represent the author"},
      {"copy, origin task", source->write_comment_copy("t", std::nullopt, {body_of("x"), local}),
       "cannot record a copied comment whose origin names the task"},
      {"copy, body", source->write_comment_copy("t", std::nullopt, {body_of(close_line), good}),
       "cannot represent this comment body"},
      {"past the checks, the file's own failure", source->add_comment("t", new_comment("fine")),
       (tree / "tasks/t.md").string() + ": expected YAML front matter"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.name;
    EXPECT_TRUE(c.result.error().message->starts_with(c.starts))
        << c.name << ": " << c.result.error().display();
  }
}

// With a shared id an edit or a delete could not say which comment it means. Even an add, which
// names no existing comment, is refused until the ids differ.
TEST(LocalMdCommentOps, ATaskWithTwoCommentsOfOneIdIsNotChanged) {
  TempTree tree;
  auto source = testing::source_named(tree, "md");
  const std::string block =
      "<!-- veltrax:comment id=\"c\" created_at=\"2025-01-01T00:00:00Z\" "
      "updated_at=\"2025-01-01T00:00:00Z\" -->\n### x\n\nHi\n\n<!-- /veltrax:comment -->\n";
  const std::string text = "---\ntitle: T\n---\n\n## Comments\n\n" + block + "\n" + block;
  tree.write("tasks/t.md", text);
  const SourceError duplicate = SourceError::malformed(
      (tree / "tasks/t.md").string() +
      ": two comments share the id c; next: give one of them an id of its own in its marker "
      "line, so an edit or a delete names one comment");
  EXPECT_EQ(source->add_comment("t", new_comment("x")).error(), duplicate);
  EXPECT_EQ(source->delete_comment("t", "c").error(), duplicate);
  // Neither call may write anything, not even a tidier layout of the section.
  EXPECT_EQ(tree.read("tasks/t.md"), text);
}

// Each add reads the file, changes it and writes it back, so two adds that overlapped could each
// drop the other's comment. The real clock runs here, so the ids must also stay apart across
// threads.
TEST(LocalMdCommentOps, AddsFromManyThreadsLoseNone) {
  TempTree tree;
  auto source = testing::source_named(tree, "md");
  tree.write("tasks/t.md", "---\ntitle: T\n---\nText\n");
  constexpr int kThreads = 8;
  constexpr int kEach = 6;
  std::atomic<int> failed{0};
  {
    // A jthread joins when it is destroyed, so the closing brace waits for every add before the
    // count and the file are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread's number is copied because the loop goes on changing it. The rest is shared by
      // reference and outlives the threads.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          auto added = source->add_comment(
              "t", new_comment("from " + std::to_string(t) + " #" + std::to_string(i)));
          // An add can go wrong in two ways, with an error or with no task found, and both count.
          if (!added || !*added) ++failed;
        }
      });
    }
  }
  EXPECT_EQ(failed.load(), 0);
  const auto comments = comments_of(*source, "t");
  // Every body is different, so the set must reach 8 times 6, or 48. A lost comment would leave it
  // smaller, and a comment stored twice could not make up for it.
  std::set<std::string> bodies;
  for (const auto& comment : comments) bodies.insert(comment.body);
  EXPECT_EQ(bodies.size(), static_cast<std::size_t>(kThreads * kEach));
}

// A copy's comment writes on one task go at once: the file is written once,
// byte for byte as the same steps one at a time leave it, and each step says
// what it did as it would have alone.
TEST(LocalMdCommentOps, CopiesAtOnceLeaveWhatOneAtATimeLeaves) {
  // The id fills both the marker and the text, so each body tells which comment it belongs to. The
  // heading carries no time, unlike the one the source writes itself.
  const std::string marker =
      "<!-- veltrax:comment id=\"{0}\" author=\"Ada\" created_at=\"2025-01-01T00:00:00Z\" "
      "updated_at=\"2025-01-01T00:00:00Z\" -->\n### Ada\n\nSaid {0}.\n\n<!-- /veltrax:comment "
      "-->\n";
  const std::string held = "\n## Comments\n\n" + fmt::format(fmt::runtime(marker), "a") + "\n" +
                           fmt::format(fmt::runtime(marker), "b") + "\n" +
                           fmt::format(fmt::runtime(marker), "c");
  // Supplies both times, which a copy uses in place of the clock's, so two runs at different
  // moments can still leave equal bytes without a pinned clock.
  const auto origin = [](std::string id) {
    return api::CommentOrigin{"gh:42",
                              std::move(id),
                              "Bo",
                              ops_utc("2025-02-01T00:00:00Z"),
                              ops_utc("2025-02-02T00:00:00Z"),
                              std::nullopt};
  };
  // The first argument names the comment to replace, if any, and the second is the id in the
  // origin.
  const auto write = [&](std::optional<std::string> existing, std::string id, std::string body) {
    return api::CommentCopyStep{api::CommentCopyStep::Write{
        std::move(existing), api::CommentCopy{body_of(std::move(body)), origin(std::move(id))}}};
  };
  const auto remove = [](std::string id) {
    return api::CommentCopyStep{api::CommentCopyStep::Delete{std::move(id)}};
  };
  // The middle case deletes an id that isn't there, replaces one that isn't there, and ends by
  // removing x2, an id that only an earlier step of the same list brings in. Each step therefore
  // has to see what the steps before it did.
  const struct {
    std::string name;
    std::string file;
    std::vector<api::CommentCopyStep> steps;
  } cases[] = {
      {"into a task without comments",
       "---\ntitle: T\n---\n\n\nText\n",
       {write(std::nullopt, "x1", "One"), write(std::nullopt, "x2", "Two")}},
      {"edits, deletes and adds among held comments",
       "---\ntitle: T\n---\nText\n" + held,
       {remove("b"), remove("gone"), write("a", "x1", "Edited"),
        write("nope", "x2", "For a gone one"), write(std::nullopt, "x3", "New"), remove("x2")}},
      {"every comment deleted",
       "---\ntitle: T\n---\nText\n" + held,
       {remove("a"), remove("b"), remove("c")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    tree.write("tasks/t.md", c.file);
    // Naming the base class in the call goes round the override and runs the general version,
    // whose result is the measure for the other.
    const auto expected =
        testing::source_named(tree, "md")->api::TaskSource::write_comment_copies("t", c.steps);
    const std::string one_by_one = tree.read("tasks/t.md");
    // Puts the starting text back, and the second run gets a new source, so nothing from the first
    // run can carry over.
    tree.write("tasks/t.md", c.file);
    const auto got = testing::source_named(tree, "md")->write_comment_copies("t", c.steps);
    ASSERT_FALSE(expected.failure) << expected.failure->display();
    ASSERT_FALSE(got.failure) << got.failure->display();
    EXPECT_FALSE(got.task_gone);
    // Must hold before the loop, which uses one index for both lists.
    ASSERT_EQ(got.done.size(), expected.done.size());
    for (std::size_t i = 0; i < got.done.size(); ++i) {
      EXPECT_EQ(got.done[i].written, expected.done[i].written) << i;
      EXPECT_EQ(got.done[i].replaced, expected.done[i].replaced) << i;
      EXPECT_EQ(got.done[i].deleted, expected.done[i].deleted) << i;
    }
    // Equal step results are not enough: the file must match byte for byte too.
    EXPECT_EQ(tree.read("tasks/t.md"), one_by_one);
  }
}

// A step refused, or a task not there, writes nothing: no step is done.
TEST(LocalMdCommentOps, CopiesAtOnceWriteNothingWhenAStepIsRefused) {
  TempTree tree;
  auto source = testing::source_named(tree, "md");
  const std::string text = "---\ntitle: T\n---\nText\n";
  tree.write("tasks/t.md", text);
  const api::CommentOrigin good{"gh:1",       "c",          std::nullopt,
                                std::nullopt, std::nullopt, std::nullopt};
  // The first step is good by itself and the second can't be represented, so a write made step by
  // step would leave the first comment behind.
  const std::vector<api::CommentCopyStep> steps = {
      {api::CommentCopyStep::Write{std::nullopt, {body_of("fine"), good}}},
      {api::CommentCopyStep::Write{std::nullopt, {body_of("x\n<!-- /veltrax:comment -->"), good}}}};
  const auto refused = source->write_comment_copies("t", steps);
  ASSERT_TRUE(refused.failure);
  EXPECT_TRUE(refused.failure->message->starts_with("cannot represent this comment body"))
      << refused.failure->display();
  // The good step is not reported as done either, in line with the unchanged file below.
  EXPECT_TRUE(refused.done.empty());
  EXPECT_EQ(tree.read("tasks/t.md"), text);
  // Uses only the good step, so the missing task is the one thing left to report. It is told by a
  // flag of its own and is not a failure.
  const auto gone = source->write_comment_copies("missing", {steps.front()});
  EXPECT_TRUE(gone.task_gone);
  EXPECT_FALSE(gone.failure);
  EXPECT_TRUE(gone.done.empty());
}

}  // namespace
}  // namespace veltrax::local_md
