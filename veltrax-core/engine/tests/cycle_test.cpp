// The check that keeps a write of dependencies from closing a cycle: what
// it walks, what it names, and what it leaves alone.
#include <gtest/gtest.h>

#include <memory>

#include "veltrax-core/engine/cycle.hpp"
#include "veltrax-core/engine/tests/graph_fixtures.hpp"

namespace veltrax::core {
namespace {

using graph_test::BentSource;
using graph_test::edge;

// An edge of the kind that orders nothing; the endpoints are those `edge` makes, so a row using it
// differs from a blocking one in `kind` alone.
api::DependencyEdge related(std::string from, std::string to) {
  auto made = edge(std::move(from), std::move(to));
  made.kind = api::DependencyKind::related;
  return made;
}

// The "x" is a placeholder, overwritten on the next line by the parsed endpoint, which can carry a
// source prefix such as `ops:2`. The parse result is dereferenced unchecked, so `to` must be a
// well-formed endpoint.
api::DependencyEdge qualified(std::string from, std::string_view to) {
  auto made = edge(std::move(from), "x");
  made.to = *api::parse_dependency_endpoint(to, api::ItemKind::task);
  return made;
}

TEST(DependencyCycle, AWriteClosingACycleIsRefusedNamingIt) {
  struct Case {
    const char* name;
    std::vector<api::DependencyEdge> held;
    std::vector<api::DependencyEdge> written;  // of task 1
    std::string text;                          // empty: no cycle
    // Expected number of `task_dependencies` requests. It pins how far the walk goes: 0 means the
    // answer came from the written edges alone, without asking the source.
    std::size_t reads;
  };
  // In "round four" the walk reads 2, which leads to 3 and 5, then reads those two, then reads 4,
  // which leads back to 1. That makes four reads; 6 is not read, and the cycle named runs through
  // 3 rather than the longer way through 5 and 6. In "two depending back" 3 is read first and
  // leads nowhere, so the message names 2, the prerequisite that does lead back.
  const std::vector<Case> cases = {
      {"itself",
       {},
       {edge("1", "1")},
       "task work:1 cannot depend on itself: it would wait for its own end, which never comes; "
       "nothing was written\nnext: leave work:1 out of its own dependencies.",
       0},
      {"itself, qualified",
       {},
       {qualified("1", "work:1")},
       "task work:1 cannot depend on itself: it would wait for its own end, which never comes; "
       "nothing was written\nnext: leave work:1 out of its own dependencies.",
       0},
      {"two depending back",
       {edge("2", "1")},
       {edge("1", "3"), edge("1", "2")},
       "task work:1 cannot depend on work:2: work:2 already waits on work:1, so this dependency "
       "would close the cycle work:1 → work:2 → work:1 (each waiting on the next), and none of "
       "them could ever start; nothing was written\nnext: leave work:2 out of work:1's "
       "dependencies, or first remove the dependency that closes the cycle — `veltrax task deps "
       "work:2` lists what work:2 depends on.",
       2},
      // The shortest way round is named, through the first prerequisite.
      {"round four",
       {edge("2", "3"), edge("3", "4"), edge("4", "1"), edge("2", "5"), edge("5", "6"),
        edge("6", "4")},
       {edge("1", "2")},
       "task work:1 cannot depend on work:2: work:2 already waits on work:1, so this dependency "
       "would close the cycle work:1 → work:2 → work:3 → work:4 → work:1 (each waiting on the "
       "next), and none of them could ever start; nothing was written\nnext: leave work:2 out of "
       "work:1's dependencies, or first remove the dependency that closes the cycle — `veltrax "
       "task deps work:2` lists what work:2 depends on.",
       4},
      {"a relation orders nothing", {related("2", "1")}, {edge("1", "2")}, "", 1},
      {"a relation written orders nothing", {edge("2", "1")}, {related("1", "2")}, "", 0},
      // Each item's edges are read once, however many ways lead to it.
      {"a diamond",
       {edge("2", "4"), edge("3", "4"), edge("4", "5")},
       {edge("1", "2"), edge("1", "3")},
       "",
       4},
      // Another source's items are not this source's to read.
      {"another source", {edge("2", "1")}, {qualified("1", "ops:2")}, "", 0},
      {"a project depended on",
       {edge("2", "1")},
       {api::DependencyEdge{api::DependencyEndpoint::local("1", api::ItemKind::task),
                            api::DependencyEndpoint::local("2", api::ItemKind::project),
                            api::DependencyKind::blocks}},
       "",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh source for each row, so that the requests counted at the end belong to that row's
    // check alone.
    auto work = std::make_shared<BentSource>();
    for (const auto& held : c.held) work->hold_task_edge(held);
    const config::BuiltSource source{"work", work};
    auto checked = check_no_dependency_cycle(source, api::ItemKind::task, "1", c.written);
    if (c.text.empty()) {
      // The streamed part is evaluated only when the expectation fails, so `error()` is not called
      // on a result that holds a value.
      EXPECT_TRUE(checked.has_value()) << checked.error().text();
    } else {
      // ASSERT rather than EXPECT, because the lines below read `error()`, which a successful
      // result does not have. It ends the whole test, so later rows do not run.
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().text(), c.text);
      EXPECT_NE(checked.error().get_if<engine_error::CycleClosed>(), nullptr);
    }
    EXPECT_EQ(work->requests("task_dependencies").size(), c.reads);
  }
}

TEST(DependencyCycle, ACreateWithoutAnIdReadsNothingAndAFailedReadFails) {
  auto work = std::make_shared<BentSource>();
  work->hold_task_edge(edge("2", "1"));
  const config::BuiltSource source{"work", work};
  // With the id "1" these edges would close 1 → 2 → 1. Without an id there is no item the walk
  // could come back to, so the check passes and no request is made.
  EXPECT_TRUE(
      check_no_dependency_cycle(source, api::ItemKind::task, std::nullopt, {edge("1", "2")}));
  EXPECT_TRUE(work->requests("task_dependencies").empty());

  // The written edge 1 → 2 makes the check read task 2, and that read is refused. The failure has
  // to surface as an error of its own kind; taking it for "no dependencies" would let a cycle
  // through unseen.
  work->refuse("task_dependencies", api::SourceError::unavailable("down"), "2");
  auto checked = check_no_dependency_cycle(source, api::ItemKind::task, "1", {edge("1", "2")});
  ASSERT_FALSE(checked.has_value());
  EXPECT_NE(checked.error().get_if<engine_error::CopySourceFailed>(), nullptr);
}

}  // namespace
}  // namespace veltrax::core
