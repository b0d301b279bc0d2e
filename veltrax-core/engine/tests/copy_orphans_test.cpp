// The tasks a project copy left behind at its destination.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/scripted_source.hpp"
#include "veltrax-core/engine/copy/orphans.hpp"
#include "veltrax-core/engine/tests/copy_fixtures.hpp"

namespace veltrax::core::orphans_test {
namespace {

// A null origin leaves the key out altogether. Any other JSON is stored as it is, so a test can
// also file a task with a malformed origin.
api::Task filed(std::string id, std::optional<std::string> project, nlohmann::json origin) {
  api::Task out = copy_test::task(std::move(id));
  out.project = std::move(project);
  if (!origin.is_null()) out.metadata["veltrax.origin"] = std::move(origin);
  return out;
}

// Each task that is not reported fails one condition: carried is in the carried list, elsewhere
// and loose are not in q1, native has no origin, not-an-id and not-a-string have no qualified id,
// and other-source came from another source. Two rows to a page spread the tasks over several
// pages, so left and left-too are found on different ones.
TEST(FindOrphans, ReportsOnlyTasksOfTheProjectCopiedFromTheSourceAndNotCarried) {
  auto dst = std::make_shared<test::ScriptedSource>();
  auto capabilities = test::plain_capabilities();
  capabilities.max_page_size = 2;
  dst->set_capabilities(capabilities);
  dst->hold_task(filed("carried", "q1", "src:t1"));
  dst->hold_task(filed("left", "q1", "src:t9"));
  dst->hold_task(filed("elsewhere", "q2", "src:t8"));
  dst->hold_task(filed("loose", std::nullopt, "src:t7"));
  dst->hold_task(filed("native", "q1", nullptr));
  dst->hold_task(filed("not-an-id", "q1", "t6"));
  dst->hold_task(filed("not-a-string", "q1", 3));
  dst->hold_task(filed("other-source", "q1", "other:t5"));
  dst->hold_task(filed("left-too", "q1", "src:t4"));
  const config::BuiltSource destination{"dst", dst};
  auto orphans = find_orphans(destination, "src", "q1", {GlobalId{"src", "t1"}});
  ASSERT_TRUE(orphans) << orphans.error().text();
  const auto orphan = [](std::string source, std::string id) {
    return CopyOutcome{GlobalId{"src", std::move(source)},
                       CopyAction{CopyAction::Orphaned{GlobalId{"dst", std::move(id)}}}};
  };
  // The comparison depends on order: orphans come in the order the destination lists them. Each
  // outcome pairs the source id with the id of the copy.
  EXPECT_EQ(*orphans, (std::vector{orphan("t9", "left"), orphan("t4", "left-too")}));
  // Finding orphans only lists tasks; it neither reads them singly nor changes them.
  for (const auto& operation : dst->operations()) EXPECT_EQ(operation, "query_tasks");
}

// One row to a page over three tasks makes the walk need cursors. The walk fails as a whole
// instead of returning the orphans found so far.
TEST(FindOrphans, ACursorGivenBackFailsNamingTheDestination) {
  auto dst = std::make_shared<test::ScriptedSource>();
  auto capabilities = test::plain_capabilities();
  capabilities.max_page_size = 1;
  dst->set_capabilities(capabilities);
  dst->hold_task(filed("a", "q1", "src:t1"));
  dst->hold_task(filed("b", "q1", "src:t2"));
  dst->hold_task(filed("c", "q1", "src:t3"));
  dst->bend_page("query_tasks", 2, {.repeat_cursor = true});
  auto orphans = find_orphans(config::BuiltSource{"dst", dst}, "src", "q1", {});
  ASSERT_FALSE(orphans);
  EXPECT_EQ(orphans.error().text(),
            "source dst could not do it: the source returned data this interface cannot "
            "represent: the source returned the cursor it was given while the destination was "
            "being read for items the copy left behind, so the walk would never end\nnext: fix "
            "what the source named above, then copy again.");
}

}  // namespace
}  // namespace veltrax::core::orphans_test
