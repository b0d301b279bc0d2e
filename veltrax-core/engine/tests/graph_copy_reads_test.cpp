// Reading every dependency edge of one item, as a copy and the project graph
// do.
#include <gtest/gtest.h>

#include "veltrax-core/engine/copy/deps.hpp"
#include "veltrax-core/engine/copy/read.hpp"
#include "veltrax-core/engine/copy/resolve.hpp"
#include "veltrax-core/engine/engine.hpp"
#include "veltrax-core/engine/tests/graph_fixtures.hpp"

namespace veltrax::core {
namespace {

using graph_test::BentSource;
using graph_test::edge;
using graph_test::task_row;

// Holds one source whose page size of 2 is smaller than item 1's five edges, so reading that item
// has to follow cursors. The tests call the copy's dependency read directly, without an engine,
// and then inspect the call log the source keeps.
class CopyDependencyRead : public ::testing::Test {
 protected:
  CopyDependencyRead() {
    auto capabilities = test::plain_capabilities();
    capabilities.max_page_size = 2;
    source_->set_capabilities(capabilities);
    for (const char* to : {"a", "b", "c", "d", "e"}) source_->hold_task_edge(edge("1", to));
    // An edge of another item that shares target a. It must stay out of item 1's result, where a
    // second "a" would show that the read mixed items.
    source_->hold_task_edge(edge("2", "a"));
    source_->hold_project_edge(edge("P", "Q", api::ItemKind::project));
  }

  // Builds a BuiltSource named "work" around the shared source for each call. That name is what a
  // failure has to report back.
  std::expected<std::vector<api::DependencyEdge>, EngineError> read(
      const api::NativeId& id, api::RenderedItemKind kind = api::RenderedItemKind::task) {
    return read_dependencies_for_copy(config::BuiltSource{"work", source_}, id, kind);
  }

  // Uses EXPECT because gtest's ASSERT macros return without a value and so cannot be used in a
  // function that returns one. The reference points into the given error, so the expected that
  // holds the error must outlive it.
  static const engine_error::CopySourceFailed& failure_of(const EngineError& error) {
    const auto* failed = error.get_if<engine_error::CopySourceFailed>();
    EXPECT_NE(failed, nullptr);
    // Static so that the returned reference stays valid when the error is of another kind. The
    // caller then compares against an empty failure instead of dereferencing null.
    static const engine_error::CopySourceFailed none;
    return failed ? *failed : none;
  }

  // Shared, because the BuiltSource takes a pointer to it as well. The test keeps its own handle
  // to read the call log after the read has finished.
  std::shared_ptr<BentSource> source_ = std::make_shared<BentSource>();
};

TEST_F(CopyDependencyRead, WalksEveryPageAtTheSourcePageSize) {
  auto edges = read("1");
  ASSERT_TRUE(edges.has_value());
  std::vector<std::string> targets;
  for (const auto& e : *edges) targets.push_back(e.to.id());
  EXPECT_EQ(targets, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  const auto requests = source_->requests("task_dependencies");
  ASSERT_EQ(requests.size(), 3u);
  // Five edges in pages of 2 arrive as 2, 2 and 1. The first request carries no cursor, and the
  // next two send back the cursors "2" and "4" that the source handed out. The third page brings
  // no cursor, which ends the walk.
  EXPECT_EQ(requests[0], (api::PageRequest{std::nullopt, 2}));
  EXPECT_EQ(requests[1], (api::PageRequest{api::Cursor{"2"}, 2}));
  EXPECT_EQ(requests[2], (api::PageRequest{api::Cursor{"4"}, 2}));
  // Argument 0 of a logged dependency call is the item's id and argument 1 the direction. A copy
  // reads forward edges only.
  for (const auto& call : source_->calls()) EXPECT_EQ(call.arguments.at(1), "depends-on");
}

TEST_F(CopyDependencyRead, ProjectsUseTheirOwnOperationAndDocumentsAskNothing) {
  auto project_edges = read("P", api::RenderedItemKind::project);
  ASSERT_TRUE(project_edges.has_value());
  ASSERT_EQ(project_edges->size(), 1u);
  EXPECT_EQ(source_->operations(), (std::vector<std::string>{"project_dependencies"}));

  // The log still holds the project call made above. Without clearing it, the check that a
  // document causes no calls would fail.
  source_->clear_calls();
  auto document_edges = read("D", api::RenderedItemKind::document);
  ASSERT_TRUE(document_edges.has_value());
  EXPECT_TRUE(document_edges->empty());
  EXPECT_TRUE(source_->calls().empty());
}

TEST_F(CopyDependencyRead, FailuresBecomeTheCopysSourceFailure) {
  struct Case {
    const char* name;
    BentSource::Bend bend;
    std::string message;
  };
  // Each bend names an operation, which call of it to distort, and how. The first case repeats the
  // cursor just sent. In the second, the third call is sent "4" but answers "2", the cursor of the
  // call before it, so comparing with the latest cursor alone would miss the loop. The third
  // returns one row more than the page size of 2.
  const std::vector<Case> cases = {
      {"repeated cursor",
       {"task_dependencies", 2, true, false, std::nullopt},
       "the source returned the cursor it was given while an item's dependencies were being "
       "read for a copy, so the walk would never end"},
      {"cursor sent before",
       {"task_dependencies", 3, false, false, "2"},
       "the source returned the cursor it was given while an item's dependencies were being "
       "read for a copy, so the walk would never end"},
      {"page too long",
       {"task_dependencies", 1, false, true, std::nullopt},
       "the source returned 3 rows for a page of at most 2; a source may return fewer than it "
       "was asked for and never more"},
  };
  // Each case gets a new source, so the call number in its bend counts from that source's first
  // call and no earlier bend carries over. The five edges are needed to reach a third call.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bent = std::make_shared<BentSource>();
    auto capabilities = test::plain_capabilities();
    capabilities.max_page_size = 2;
    bent->set_capabilities(capabilities);
    for (const char* to : {"a", "b", "c", "d", "e"}) bent->hold_task_edge(edge("1", to));
    bent->bend(c.bend);
    auto edges = read_dependencies_for_copy(config::BuiltSource{"work", bent}, "1",
                                            api::RenderedItemKind::task);
    ASSERT_FALSE(edges.has_value());
    const auto& failure = failure_of(edges.error());
    EXPECT_EQ(failure.source, "work");
    EXPECT_EQ(failure.error, api::SourceError::malformed(c.message));
  }

  // A refusal by the source itself passes through unchanged as the failure's error, unlike the
  // cases above, where the read finds the fault and words it as malformed.
  source_->refuse("task_dependencies", api::SourceError::unavailable("down"));
  auto edges = read("1");
  ASSERT_FALSE(edges.has_value());
  EXPECT_EQ(failure_of(edges.error()).error, api::SourceError::unavailable("down"));
}

// A project of 120 tasks (among others filed elsewhere) is read over three
// listings of 50, in listing order.
TEST(CopyProjectTasksRead, FollowsEveryListingInOrder) {
  auto source = std::make_shared<BentSource>();
  auto capabilities = test::plain_capabilities();
  // The source declares no project support, yet the tasks of project P must still be found.
  capabilities.projects = api::Support::unsupported;
  source->set_capabilities(capabilities);
  std::vector<std::string> expected;
  for (int i = 0; i < 130; ++i) {
    const std::string id = std::to_string(i);
    // Multiples of 13 from 0 to 117 are filed elsewhere, ten of the 130, which leaves 120 for P.
    // They are spread over the whole range, so a read that forgot to filter would go wrong from
    // its first row.
    source->hold_task(task_row(id, "t" + id, i % 13 == 0 ? "elsewhere" : "P"));
    if (i % 13 != 0) expected.push_back("work:" + id);
  }
  const Engine engine(std::vector<ConfiguredSource>{config::BuiltSource{"work", source}}, {}, {},
                      {}, {});
  auto tasks = read_project_tasks_for_copy(engine, {"work", "P"}, "for a graph");
  ASSERT_TRUE(tasks.has_value()) << tasks.error().text();
  std::vector<std::string> read;
  for (const auto& task : *tasks) read.push_back(task.id.to_string());
  // Compares order as well as content. The ids come back qualified with the source's name, such as
  // "work:1".
  EXPECT_EQ(read, expected);

  // A failed listing ends the read as the copy's failure, rows or not.
  source->refuse("query_tasks", api::SourceError::unavailable("down"), std::nullopt, 1);
  auto failed = read_project_tasks_for_copy(engine, {"work", "P"}, "for a copy");
  ASSERT_FALSE(failed.has_value());
  const auto* failure = failed.error().get_if<engine_error::CopySourceFailed>();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->error, api::SourceError::unavailable("down"));

  // A name the engine has no source for is a different error from a source that fails. Callers can
  // tell the two apart by type.
  auto unknown = read_project_tasks_for_copy(engine, {"nowhere", "P"}, "for a copy");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().get_if<engine_error::UnknownSource>(), nullptr);
}

// Resolution has three outcomes: a built source is handed back, a broken one fails with the error
// it was configured with, and a name that is not configured is reported as unknown.
TEST(CopySourceResolution, ABrokenSourceIsTheCopysSourceFailure) {
  const Engine engine(
      std::vector<ConfiguredSource>{
          config::BuiltSource{"work", std::make_shared<BentSource>()},
          config::BrokenSource{"broken", "linear", api::SourceError::auth("no token")}},
      {}, {}, {}, {});
  auto work = resolve_source_for_copy(engine, "work");
  ASSERT_TRUE(work.has_value());
  EXPECT_EQ(work->get().name, "work");

  auto broken = resolve_source_for_copy(engine, "broken");
  ASSERT_FALSE(broken.has_value());
  // The text is checked whole because it must carry the source's name, the source's own error and
  // the next step for the user.
  EXPECT_EQ(broken.error().text(),
            "source broken could not do it: " + api::SourceError::auth("no token").display() +
                "\nnext: fix what the source named above, then copy again.");

  auto unknown = resolve_source_for_copy(engine, "nowhere");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().get_if<engine_error::UnknownSource>(), nullptr);
}

}  // namespace
}  // namespace veltrax::core
