/*
 * Pins the words, refusal texts and comparison rules that callers of the classification, priority
 * and task reference helpers see. Refusals are compared as whole strings, so rewording a message
 * in the implementation fails a test here. The list tests run the same check with and without a
 * source name, because that choice decides whether two spellings count as one task.
 */
#include "veltrax-plugin-api/work.hpp"

#include <gtest/gtest.h>

namespace veltrax::api {
namespace {

// `value()` throws when a text does not parse, so a mistyped reference stops the test instead of
// quietly shortening the list.
std::vector<TaskRef> refs(std::initializer_list<std::string_view> texts) {
  std::vector<TaskRef> out;
  for (auto text : texts) out.push_back(parse_task_ref(text).value());
  return out;
}

TEST(ClassificationTest, StrictestIsPrivateWhenEitherIs) {
  using enum Classification;
  // Both argument orders are tried, since a `strictest` that always returned its first argument
  // would still pass one of them.
  EXPECT_EQ(strictest(public_, private_), private_);
  EXPECT_EQ(strictest(private_, public_), private_);
  EXPECT_EQ(strictest(private_, private_), private_);
  EXPECT_EQ(strictest(public_, public_), public_);
}

TEST(WordTest, ParsesExactWordsAndRefusesOthersQuoted) {
  EXPECT_EQ(parse_classification("private"), Classification::private_);
  // Matching is case-sensitive, and the refusal repeats the input as it was given.
  EXPECT_EQ(parse_classification("Public").error(),
            "\"Public\" is not a classification; a classification is public or private");
  EXPECT_EQ(parse_priority("low"), Priority::low);
  EXPECT_EQ(parse_priority("none"), Priority::none);
  // The leading space is not trimmed, and the quotes in the message make it visible.
  EXPECT_EQ(parse_priority(" high").error(),
            "\" high\" is not a priority; a priority is one of none, urgent, high, medium or low");
}

TEST(WordTest, WordsFollowDeclarationOrder) {
  // Words are looked up by enumerator value, so a table out of step with its enum shows up as a
  // wrong word.
  EXPECT_EQ(word(StatusCategory::in_progress), "in-progress");
  EXPECT_EQ(word(StatusCategory::unknown), "unknown");
  EXPECT_EQ(word(Direction::depended_on_by), "depended-on-by");
  EXPECT_EQ(word(ItemKind::project), "project");
  EXPECT_EQ(word(RepositoryVisibility::unknown), "unknown");
  EXPECT_EQ(debug_name(ItemKind::task), "Task");
  EXPECT_EQ(debug_name(DependencyKind::related), "Related");
}

TEST(TaskRefListTest, AcceptsDistinctReferencesAsWritten) {
  const auto source = SourceName::create("work").value();
  // T-2 is compared as work:T-2 here, so it does not clash with other:T-2.
  auto list = check_task_ref_list("delivers", "T-1", source, refs({"T-2", "other:T-2", "T-3"}));
  ASSERT_TRUE(list);
  // The result keeps the written spelling; the qualified forms serve only the comparison.
  EXPECT_EQ(*list, refs({"T-2", "other:T-2", "T-3"}));
  // Without a source name the two spellings of one task are different entries.
  EXPECT_TRUE(check_task_ref_list("delivers", "T-1", std::nullopt, refs({"T-2", "work:T-2"})));
}

TEST(TaskRefListTest, RefusesTheTaskItselfAndRepeats) {
  const auto work = SourceName::create("work").value();
  const struct {
    std::optional<SourceName> source;
    std::vector<TaskRef> list;
    std::string refusal;
  } cases[] = {
      {work, refs({"T-2", "T-1"}),
       "delivers on task T-1 names T-1, which is that task itself; a task cannot be listed in its "
       "own delivers"},
      {work, refs({"work:T-1"}),
       "delivers on task T-1 names work:T-1, which is that task itself; a task cannot be listed in "
       "its own delivers"},
      {std::nullopt, refs({"T-1"}),
       "delivers on task T-1 names T-1, which is that task itself; a task cannot be listed in its "
       "own delivers"},
      {work, refs({"T-2", "T-3", "work:T-2"}),
       "delivers on task T-1 names work:T-2 more than once (as T-2 and work:T-2); name each task "
       "once"},
      {std::nullopt, refs({"T-2", "T-2"}),
       "delivers on task T-1 names T-2 more than once (as T-2 and T-2); name each task once"},
  };
  // Messages name the entry as written: in the fourth case T-2 and work:T-2 both compare as
  // work:T-2, and both spellings appear.
  for (const auto& c : cases) {
    EXPECT_EQ(check_task_ref_list("delivers", "T-1", c.source, c.list).error(), c.refusal);
  }
}

}  // namespace
}  // namespace veltrax::api
