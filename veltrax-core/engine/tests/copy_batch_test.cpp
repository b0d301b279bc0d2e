// Copying whole projects with the tasks they carry.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "veltrax-core/engine/copy/batch.hpp"
#include "veltrax-core/engine/copy/request.hpp"
#include "veltrax-core/engine/tests/copy_fixtures.hpp"
#include "veltrax-in-memory/source.hpp"

namespace veltrax::core::batch_test {
namespace {

struct BatchWorld {
  std::shared_ptr<in_memory::InMemorySource> home;
  std::shared_ptr<in_memory::InMemorySource> work;

  BatchWorld() {
    in_memory::InMemoryConfig source;
    source.projects.push_back(copy_test::project("P-1", "Launch"));
    for (const char* id : {"T-1", "T-2"}) {
      api::Task task = copy_test::task(id, id);
      task.project = "P-1";
      source.tasks.push_back(task);
    }
    source.task_dependencies = {copy_test::edge_to("T-1", "T-2")};
    home = std::make_shared<in_memory::InMemorySource>(source);

    in_memory::InMemoryConfig destination;
    api::Project counterpart = copy_test::project("W-P", "Launch");
    counterpart.metadata["veltrax.origin"] = "home:P-1";
    destination.projects.push_back(counterpart);
    api::Task left = copy_test::task("W-old", "gone");
    left.project = "W-P";
    left.metadata["veltrax.origin"] = "home:T-gone";
    destination.tasks.push_back(left);
    work = std::make_shared<in_memory::InMemorySource>(destination);
  }

  Engine engine() const {
    return Engine({config::BuiltSource{"home", home}, config::BuiltSource{"work", work}}, {}, {},
                  {}, {});
  }
};

CopyRequest project_copy(CopyKind kind) {
  CopyRequest request;
  request.to = "work";
  request.items = CopyItems{CopyItems::ByIds{{GlobalId{"home", "P-1"}}}};
  request.kind = std::move(kind);
  return request;
}

std::vector<std::string> words_of(const std::vector<CopyOutcome>& outcomes) {
  std::vector<std::string> out;
  for (const CopyOutcome& outcome : outcomes) {
    out.push_back(outcome.source.to_string() + " " + copy_action_word(outcome.action));
  }
  return out;
}

TEST(CopyProjectBatch, WritesTheProjectThenItsTasksThenReportsWhatWasLeftBehind) {
  struct Case {
    const char* name;
    CopyKind kind;
    ProjectBatch batch;
    std::vector<std::string> outcomes;
  };
  const GlobalId p1{"home", "P-1"}, t1{"home", "T-1"}, t2{"home", "T-2"};
  const std::vector<Case> cases{
      {"whole project",
       CopyKind{CopyKind::Project{true}},
       {{{p1, {t1, t2}}}, {}},
       {"home:P-1 unchanged", "home:T-1 created", "home:T-2 created", "home:T-gone orphaned"}},
      {"no tasks", CopyKind{CopyKind::Project{false}}, {{{p1, {}}}, {}}, {"home:P-1 unchanged"}},
      {"members look for no orphans",
       CopyKind{CopyKind::Members{{t2}}},
       {{{p1, {t2}}}, {t1}},
       {"home:P-1 unchanged", "home:T-2 created"}},
  };
  for (const Case& c : cases) {
    BatchWorld world;
    const Engine engine = world.engine();
    CopyContext context;
    context.planned.push_back(p1);
    for (const GlobalId& task : c.batch.groups[0].tasks) context.planned.push_back(task);
    auto outcomes = copy_project_batch(engine, project_copy(c.kind), context, c.batch);
    ASSERT_TRUE(outcomes) << c.name << ": " << outcomes.error().text();
    EXPECT_EQ(words_of(*outcomes), c.outcomes) << c.name;
    for (const CopyOutcome& outcome : *outcomes) {
      const auto* created = std::get_if<CopyAction::Created>(&outcome.action.value);
      if (!created) continue;
      auto landed = world.work->get_task(created->destination->native);
      ASSERT_TRUE(landed && *landed) << c.name;
      EXPECT_EQ((*landed)->project, "W-P") << c.name;
    }
    EXPECT_TRUE(world.work->get_task("W-old").value().has_value()) << c.name;
  }
}

TEST(CopyProjectBatch, AMemberDependingOnALeftOutTaskIsRefusedBeforeAnyWrite) {
  BatchWorld world;
  const Engine engine = world.engine();
  const GlobalId p1{"home", "P-1"}, t1{"home", "T-1"}, t2{"home", "T-2"};
  CopyContext context;
  context.planned = {p1, t1};
  auto outcomes = copy_project_batch(engine, project_copy(CopyKind{CopyKind::Members{{t1}}}),
                                     context, ProjectBatch{{{p1, {t1}}}, {t2}});
  ASSERT_FALSE(outcomes);
  EXPECT_EQ(outcomes.error().text(),
            "home:T-1 depends on home:T-2, which this copy was not told to carry and which "
            "records no origin in work\nnext: name home:T-2 with --member as well, record its "
            "work id at veltrax.origin, or copy the whole project without --member.");
  EXPECT_TRUE(context.undo.empty());
}

}  // namespace
}  // namespace veltrax::core::batch_test
