// What a copy tells its progress: each phase (reading, writing, linking
// back) counts each item once against that phase's total, and the listings
// it reads along the way add nothing once it has planned.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "veltrax-core/engine/copy/copy.hpp"
#include "veltrax-core/engine/copy/request.hpp"
#include "veltrax-core/engine/progress.hpp"
#include "veltrax-core/engine/tests/copy_fixtures.hpp"
#include "veltrax-in-memory/source.hpp"

namespace veltrax::core::copy_progress_test {
namespace {

struct Phase {
  std::uint64_t planned = 0;
  std::uint64_t done = 0;
  std::vector<std::string> doing;
};

// Every phase as the copy told it, and the listing rows it counted before
// the first.
class RecordingProgress final : public Progress {
 public:
  void restart(std::uint64_t steps) override { phases.push_back({steps, 0, {}}); }
  void doing(std::string what) override {
    if (!phases.empty()) phases.back().doing.push_back(std::move(what));
  }
  void advance(std::uint64_t steps) override {
    ASSERT_FALSE(phases.empty()) << "a step done before any phase began";
    phases.back().done += steps;
  }
  void listed(std::uint64_t rows) override {
    if (phases.empty()) rows_before_plan += rows;
  }

  std::vector<Phase> phases;
  std::uint64_t rows_before_plan = 0;
};

// `home` holds project P-1 with three tasks and two documents; `work`
// starts empty. Pages of one row make every listing walk several pages.
Engine world() {
  in_memory::InMemoryConfig home;
  home.capabilities.max_page_size = 1;
  home.capabilities.documents = api::Support::native;
  home.projects.push_back(copy_test::project("P-1", "Launch"));
  for (const char* id : {"T-1", "T-2", "T-3"}) {
    api::Task task = copy_test::task(id, id, "v1");
    task.project = "P-1";
    home.tasks.push_back(task);
  }
  home.documents = {copy_test::document("D-1"), copy_test::document("D-2")};
  in_memory::InMemoryConfig work;
  work.capabilities.documents = api::Support::native;
  return Engine({config::BuiltSource{"home", std::make_shared<in_memory::InMemorySource>(home)},
                 config::BuiltSource{"work", std::make_shared<in_memory::InMemorySource>(work)}},
                {}, {}, {}, {});
}

TEST(CopyProgress, EachPhaseCountsEachItemOnceAgainstItsTotal) {
  const GlobalId p1{"home", "P-1"}, t1{"home", "T-1"}, t2{"home", "T-2"}, t3{"home", "T-3"};
  struct Case {
    const char* name;
    CopyItems items;
    CopyKind kind;
    bool dry_run;
    std::uint64_t rows_before_plan;
    // The planned total of each phase, in order; the first word each phase
    // shows what it is doing with.
    std::vector<std::uint64_t> totals;
    std::vector<std::string> words;
  };
  CopyItems::ByQuery query;
  query.selection = {"home"};
  query.page_limit = 1;
  const std::vector<Case> cases{
      {"tasks by id",
       CopyItems{CopyItems::ByIds{{t1, t2, t3}}},
       CopyKind{CopyKind::Tasks{}},
       false,
       0,
       {3, 3, 3},
       {"reading", "writing", "linking"}},
      {"tasks by query",
       CopyItems{query},
       CopyKind{CopyKind::Tasks{}},
       false,
       3,
       {3, 3, 3},
       {"reading", "writing", "linking"}},
      {"a dry run",
       CopyItems{query},
       CopyKind{CopyKind::Tasks{}},
       true,
       3,
       {3, 3},
       {"reading", "checking"}},
      {"a project with its tasks",
       CopyItems{CopyItems::ByIds{{p1}}},
       CopyKind{CopyKind::Project{}},
       false,
       3,
       {4, 4, 4},
       {"reading", "writing", "linking"}},
      {"a project alone",
       CopyItems{CopyItems::ByIds{{p1}}},
       CopyKind{CopyKind::Project{false}},
       false,
       0,
       {1, 1, 1},
       {"reading", "writing", "linking"}},
      {"some members",
       CopyItems{CopyItems::ByIds{{p1}}},
       CopyKind{CopyKind::Members{{t2}}},
       false,
       3,
       {2, 2, 2},
       {"reading", "writing", "linking"}},
      {"documents",
       CopyItems{CopyItems::ByIds{{{"home", "D-1"}, {"home", "D-2"}}}},
       CopyKind{CopyKind::Documents{}},
       false,
       0,
       {2, 2, 2},
       {"reading", "writing", "linking"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine engine = world();
    auto progress = std::make_shared<RecordingProgress>();
    engine.progress = progress;
    CopyRequest request;
    request.to = "work";
    request.items = c.items;
    request.kind = c.kind;
    request.dry_run = c.dry_run;
    auto report = copy(engine, request);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(progress->rows_before_plan, c.rows_before_plan);
    ASSERT_EQ(progress->phases.size(), c.totals.size());
    for (std::size_t i = 0; i < c.totals.size(); ++i) {
      const Phase& phase = progress->phases[i];
      EXPECT_EQ(phase.planned, c.totals[i]) << "phase " << i;
      EXPECT_EQ(phase.done, phase.planned) << "phase " << i;
      ASSERT_FALSE(phase.doing.empty()) << "phase " << i;
      for (const std::string& doing : phase.doing) {
        // Listings read along the way say which page they are on.
        if (doing.find(", page ") != std::string::npos) continue;
        EXPECT_TRUE(doing.starts_with(c.words[i] + " home:")) << doing;
      }
    }
  }
}

}  // namespace
}  // namespace veltrax::core::copy_progress_test
