/*
 * Tests reading one item by its qualified id, and the index helper that picks the positions of one
 * source out of a list of ids. A read goes from the engine to the one source the id names and
 * comes back in the same response shape that lists use, with items, plan and errors. An unknown
 * source name makes the whole call fail, while trouble within a known source is reported inside a
 * successful response. The scripted sources record their calls, so the tests can also prove that a
 * source was not asked.
 */
#include <gtest/gtest.h>

#include <memory>

#include "tests/support/scripted_source.hpp"
#include "veltrax-core/engine/single.hpp"

namespace veltrax::core {
namespace {

namespace ee = engine_error;

// The two sources must stay declared above the engine. Members are initialised in that order, and
// make_engine uses both of them.
struct SingleReadTest : ::testing::Test {
  std::shared_ptr<test::ScriptedSource> work = std::make_shared<test::ScriptedSource>();
  std::shared_ptr<test::ScriptedSource> slow = std::make_shared<test::ScriptedSource>("other");
  Engine engine = make_engine();

  // Prepares the sources before handing them over. The engine receives shared pointers, so the
  // tests can still look at the recorded calls through work and slow.
  Engine make_engine() {
    api::Task task;
    task.id = "a:b";
    task.title = "colon";
    // The reference is stored bare, without a source, so that a test can check that the read adds
    // one.
    task.delivers = {*api::parse_task_ref("T-2")};
    work->hold_task(task);
    api::Project project;
    project.id = "P-1";
    project.title = "p";
    work->hold_project(project);
    slow->refuse("get_task", api::SourceError::rate_limited(5));
    std::vector<ConfiguredSource> sources{
        config::BuiltSource{"slow", slow},
        config::BuiltSource{"work", work},
        config::BrokenSource{"broken", "linear", api::SourceError::auth("no token")},
    };
    return Engine(std::move(sources), {}, {}, {}, {});
  }
};

// The plan entry expected from a single read: one page fetched, and no predicates, since nothing
// is filtered.
SourcePlan asked(std::string source, std::string kind) {
  SourcePlan plan;
  plan.source = std::move(source);
  plan.kind = std::move(kind);
  plan.pages_fetched = 1;
  return plan;
}

TEST_F(SingleReadTest, FindsTheItemUnderItsQualifiedId) {
  const auto response = get_task_read(engine, {"work", "a:b"});
  ASSERT_TRUE(response);
  ASSERT_EQ(response->items.size(), 1u);
  EXPECT_EQ(response->items[0].id, (GlobalId{"work", "a:b"}));
  // The stored "T-2" comes back as "work:T-2". Outside its source a bare reference would not say
  // where the task lives.
  EXPECT_EQ(response->items[0].item.delivers[0].str(), "work:T-2");
  EXPECT_EQ(response->plan.per_source, std::vector<SourcePlan>{asked("work", "scripted")});
  EXPECT_TRUE(response->errors.empty());
  EXPECT_FALSE(response->next);
  // The source itself is asked with its native id "a:b"; the "work" prefix belongs to the engine.
  EXPECT_EQ(work->calls().back(), (test::SourceCall{"get_task", {"a:b"}}));

  const auto project = get_project_read(engine, {"work", "P-1"});
  ASSERT_TRUE(project);
  ASSERT_EQ(project->items.size(), 1u);
  EXPECT_EQ(project->items[0].id, (GlobalId{"work", "P-1"}));
}

// A missing item is told apart from a failure by the empty error list. The source was asked all
// the same, so its page still counts in the plan.
TEST_F(SingleReadTest, NoSuchItemIsAnEmptyAnswer) {
  const auto response = get_task_read(engine, {"work", "ENG-1"});
  ASSERT_TRUE(response);
  EXPECT_TRUE(response->items.empty());
  EXPECT_TRUE(response->errors.empty());
  EXPECT_EQ(response->plan.per_source, std::vector<SourcePlan>{asked("work", "scripted")});
}

TEST_F(SingleReadTest, SourceErrorsAndBrokenSourcesAreFailures) {
  const auto failed = get_task_read(engine, {"slow", "ENG-1"});
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->items.empty());
  // The call as a whole succeeds and carries the source's error as an entry. The failed request
  // counts as a page in the plan too.
  EXPECT_EQ(failed->errors,
            (std::vector<SourceFailure>{{"slow", api::SourceError::rate_limited(5)}}));
  EXPECT_EQ(failed->plan.per_source, std::vector<SourcePlan>{asked("slow", "other")});

  const auto broken = get_project_read(engine, {"broken", "ENG-1"});
  ASSERT_TRUE(broken);
  EXPECT_TRUE(broken->items.empty());
  // A broken source has no plan entry because there was nothing to ask. Its error is the one it
  // was configured with.
  EXPECT_TRUE(broken->plan.per_source.empty());
  EXPECT_EQ(broken->errors,
            (std::vector<SourceFailure>{{"broken", api::SourceError::auth("no token")}}));
}

TEST_F(SingleReadTest, AnUnconfiguredSourceFailsBeforeAnySourceIsAsked) {
  // The name is checked against the configuration first, so this is an error of the call itself
  // and neither scripted source sees a request.
  const auto response = get_task_read(engine, {"nowhere", "ENG-1"});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().tag(), 0u);
  EXPECT_TRUE(work->calls().empty());
  EXPECT_TRUE(slow->calls().empty());
}

// A source answering every task read with one task, whatever was asked.
struct OneAnswerSource : test::ScriptedSource {
  // Set after the source is built, and returned for any id at all, so the engine has to compare
  // the answer with what it asked for.
  api::Task answer;
  api::SourceResult<std::optional<api::Task>> get_task(const api::NativeId&) override {
    return answer;
  }
};

// In process as over the plug-in protocol: a task asked for by its key is
// found under its own id, and an answer about another task is the source's
// fault, never shown under the id asked.
TEST(SingleReadNames, AnAnswerIsTheItemAskedForUnderItsOwnId) {
  auto source = std::make_shared<OneAnswerSource>();
  source->answer.id = "issue-1";
  source->answer.key = "ENG-1";
  std::vector<ConfiguredSource> sources{config::BuiltSource{"lin", source}};
  const Engine engine(std::move(sources), {}, {}, {}, {});
  // Asking by key or by id gives the same item, and in both cases the result carries the id
  // "issue-1" and not the text asked with.
  for (const char* asked : {"issue-1", "ENG-1"}) {
    const auto read = get_task_read(engine, {"lin", asked});
    ASSERT_TRUE(read);
    ASSERT_EQ(read->items.size(), 1u) << asked;
    EXPECT_EQ(read->items[0].id, (GlobalId{"lin", "issue-1"}));
  }
  // "eng-1" differs from the key in case only and is still refused: keys are compared exactly.
  for (const char* asked : {"issue-2", "ENG-2", "eng-1"}) {
    const auto read = get_task_read(engine, {"lin", asked});
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->items.empty()) << asked;
    EXPECT_EQ(
        read->errors,
        (std::vector<SourceFailure>{
            {"lin", api::SourceError::malformed(std::string("get_task was asked for task ") +
                                                asked + " and answered with task issue-1")}}));
  }
}

TEST(IndicesWithKeyTest, PositionsOfOneSourceInARange) {
  std::vector<GlobalId> ids;
  // Source "a" sits at positions 0, 2 and 4. The native ids are all the same because only the
  // source counts as the key.
  for (const char* source : {"a", "b", "a", "c", "a"}) ids.push_back({source, "1"});
  using Positions = std::vector<std::uint32_t>;
  EXPECT_EQ(indices_with_key(ids, 0, 5, "a"), (Positions{0, 2, 4}));
  // The results are positions in the whole list, not offsets from the start of the range. The end
  // is excluded, so the range from 3 to 3 is empty although "c" stands at 3.
  EXPECT_EQ(indices_with_key(ids, 1, 5, "a"), (Positions{2, 4}));
  EXPECT_EQ(indices_with_key(ids, 0, 5, "d"), Positions{});
  EXPECT_EQ(indices_with_key(ids, 3, 3, "c"), Positions{});
}

}  // namespace
}  // namespace veltrax::core
