// The project graph assembled from its sources: nodes, edges, direction,
// groups, the Mermaid text, and every way the assembly fails.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "veltrax-core/engine/engine.hpp"
#include "veltrax-core/engine/graph.hpp"
#include "veltrax-core/engine/tests/graph_fixtures.hpp"

namespace veltrax::core {
namespace {

using graph_test::BentSource;
using graph_test::edge;
using graph_test::task_row;

namespace ee = engine_error;

api::Project project_row(std::string id, std::string title) {
  api::Project project;
  project.id = std::move(id);
  project.title = std::move(title);
  return project;
}

// `kind` applies to the far end alone; `from` is a task of the source that holds the edge. The
// source name must be a valid one, as the result of create is dereferenced without a check.
api::DependencyEdge edge_to(std::string from, std::string_view source, std::string native,
                            api::ItemKind kind = api::ItemKind::task) {
  return api::DependencyEdge{
      api::DependencyEndpoint::local(std::move(from), api::ItemKind::task),
      api::DependencyEndpoint::qualified(*api::SourceName::create(source), native, kind),
      api::DependencyKind::blocks};
}

// Project P of source work: Design (1) and Build (2) of team core, Alpha (3)
// of none. Build waits on Design, on work:4 (filed elsewhere), on ops:7 (in
// another source), and on project Q (which draws nothing).
struct ProjectFixture {
  ProjectFixture() {
    // The scripted source answers every task whatever the query: have the
    // engine narrow to the project itself. Small pages make each read walk.
    auto capabilities = test::plain_capabilities();
    capabilities.projects = api::Support::unsupported;
    capabilities.max_page_size = 2;
    work_->set_capabilities(capabilities);
    work_->hold_project(project_row("P", "Plan"));
    work_->hold_project(project_row("Q", "Other plan"));
    auto design = task_row("1", "Design", "P");
    design.metadata["team"] = "core";
    auto build = task_row("2", "Build", "P");
    build.metadata["team"] = "core";
    work_->hold_task(design);
    work_->hold_task(build);
    work_->hold_task(task_row("3", "Alpha", "P"));
    work_->hold_task(task_row("4", "Other", "Q"));
    // The first id waits on the second, so this is Build waiting on Design. The graph turns it
    // round and stores the prerequisite first: it is drawn as n2 --> n3.
    work_->hold_task_edge(edge("2", "1"));
    work_->hold_task_edge(edge("2", "4"));
    work_->hold_task_edge(edge_to("2", "ops", "7"));
    work_->hold_task_edge(edge_to("2", "work", "Q", api::ItemKind::project));
    // Held twice, as two kinds of dependency: an order and a relation.
    work_->hold_task_edge(graph_test::nth_edge("2", "1", 1));
    ops_->hold_task(task_row("7", "Deploy <prod>"));
  }

  // The engine shares the two source objects with the fixture, so edges added before the call take
  // effect and the requests made can be read afterwards. The broken entry is in the list
  // throughout and doesn't hinder graphs that don't touch it.
  Engine engine() const {
    std::vector<ConfiguredSource> sources{
        config::BuiltSource{"ops", ops_},
        config::BuiltSource{"work", work_},
        config::BrokenSource{"broken", "linear", api::SourceError::auth("no token")},
    };
    return Engine(std::move(sources), {}, {}, {}, {});
  }

  std::expected<ProjectGraph, EngineError> graph(std::optional<GroupKey> group_by = std::nullopt,
                                                 std::optional<GraphDirection> direction = {}) {
    return project_graph(engine(), {{"work", "P"}, direction, std::move(group_by)});
  }

  std::shared_ptr<BentSource> work_ = std::make_shared<BentSource>();
  std::shared_ptr<BentSource> ops_ = std::make_shared<BentSource>();
};

// gtest makes a new object for each test, so what one test adds to the sources can't reach
// another. The fixture is a struct of its own, which lets a test make further ones, as
// FailuresEndTheAssembly does.
class GraphProject : public ::testing::Test, public ProjectFixture {};

constexpr api::DependencyKind kRelated = api::DependencyKind::related;

api::DependencyEdge related(std::string from, std::string to) {
  auto made = edge(std::move(from), std::move(to));
  made.kind = kRelated;
  return made;
}

TEST_F(GraphProject, BuildsNodesEdgesAndTheMermaidText) {
  auto built = graph();
  ASSERT_TRUE(built.has_value()) << built.error().text();
  ProjectGraph expected;
  expected.project = {"work", "P"};
  // Ranks 0, 0, 1: widest 2 is not more than 2 ranks.
  expected.direction = GraphDirection::td;
  // Members come first. Alpha and Design are both free and go by title; Build waits on Design, so
  // it is last. Tasks outside the project follow as x nodes, among them work:4, which is in the
  // same source but in project Q.
  expected.nodes = {
      {"n1", {"work", "3"}, "Alpha", false, std::nullopt},
      {"n2", {"work", "1"}, "Design", false, std::nullopt},
      {"n3", {"work", "2"}, "Build", false, std::nullopt},
      {"x1", {"ops", "7"}, "Deploy <prod>", true, std::nullopt},
      {"x2", {"work", "4"}, "Other", true, std::nullopt},
  };
  // Positions in `nodes`, sorted by start and then end. Design and Build appear twice, because a
  // dependency and a relation between the same two tasks are separate edges; the first is drawn as
  // an arrow, the second as a dotted line without a head.
  expected.edges = {{1, 2}, {1, 2, kRelated}, {3, 2}, {4, 2}};
  EXPECT_EQ(*built, expected);
  EXPECT_EQ(write_mermaid(*built),
            "flowchart TD\n"
            "  n1[\"Alpha\"]\n"
            "  n2[\"Design\"]\n"
            "  n3[\"Build\"]\n"
            "  x1[\"Deploy #lt;prod#gt; (ops:7)\"]:::external\n"
            "  x2[\"Other (work:4)\"]:::external\n"
            "  n2 --> n3\n"
            "  n2 -.- n3\n"
            "  x1 --> n3\n"
            "  x2 --> n3\n"
            "  classDef external stroke-dasharray: 5 5\n");
}

TEST_F(GraphProject, GroupsAndAnExplicitDirection) {
  // The ranks would give td, as in the test above, so LR in the text shows that the given
  // direction wins. Alpha has no team and is written after the subgraph, yet keeps the name n1:
  // names follow the order of the nodes, not their place in the text.
  auto built = graph(GroupKey{"team"}, GraphDirection::lr);
  ASSERT_TRUE(built.has_value()) << built.error().text();
  EXPECT_EQ(built->group_by, GroupKey{"team"});
  EXPECT_EQ(write_mermaid(*built),
            "flowchart LR\n"
            "  subgraph g1[\"core\"]\n"
            "    n2[\"Design\"]\n"
            "    n3[\"Build\"]\n"
            "    n2 --> n3\n"
            "    n2 -.- n3\n"
            "  end\n"
            "  n1[\"Alpha\"]\n"
            "  x1[\"Deploy #lt;prod#gt; (ops:7)\"]:::external\n"
            "  x2[\"Other (work:4)\"]:::external\n"
            "  x1 --> n3\n"
            "  x2 --> n3\n"
            "  classDef external stroke-dasharray: 5 5\n");
}

TEST_F(GraphProject, AnExternalTaskWaitedOnTwiceIsOneNodeReadOnce) {
  // ops:7 now has two dependents, Build and Alpha. It stays one node at position 3 with the edges
  // {3, 0} and {3, 2}, and the node count stays 5.
  work_->hold_task_edge(edge_to("3", "ops", "7"));
  auto built = graph();
  ASSERT_TRUE(built.has_value()) << built.error().text();
  ASSERT_EQ(built->nodes.size(), 5u);
  EXPECT_EQ(built->nodes[3].id, (GlobalId{"ops", "7"}));
  EXPECT_EQ(built->edges,
            (std::vector<GraphEdge>{{1, 2}, {1, 2, kRelated}, {3, 0}, {3, 2}, {4, 2}}));
  // A read for each edge would show up here as a second get_task.
  EXPECT_EQ(ops_->operations(), (std::vector<std::string>{"get_task"}));
}

TEST_F(GraphProject, AGroupThatIsNotATextFailsBeforeAnyEdgeIsRead) {
  auto odd = task_row("5", "Odd", "P");
  odd.metadata["team"] = 3;
  work_->hold_task(odd);
  auto built = graph(GroupKey{"team"});
  ASSERT_FALSE(built.has_value());
  const auto* refusal = built.error().get_if<ee::NotAGroup>();
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->task, (GlobalId{"work", "5"}));
  EXPECT_EQ(refusal->value, nlohmann::json(3));
  // BentSource notes a page request even when its answer is an error, so an empty list means the
  // engine asked for no edges at all.
  EXPECT_TRUE(work_->requests("task_dependencies").empty());
}

TEST_F(GraphProject, AnEmptyProjectIsTopDown) {
  work_->hold_project(project_row("E", "Empty"));
  // The source still answers its four tasks; none has project E, so the engine's own narrowing
  // leaves nothing.
  auto built = project_graph(engine(), {{"work", "E"}, std::nullopt, std::nullopt});
  ASSERT_TRUE(built.has_value());
  EXPECT_TRUE(built->nodes.empty());
  EXPECT_TRUE(built->edges.empty());
  EXPECT_EQ(write_mermaid(*built), "flowchart TD\n");
}

TEST_F(GraphProject, ACycleNamesItsTasks) {
  // The fixture already has Build waiting on Design; this edge closes the circle. Alpha and the
  // outside tasks are on no cycle and aren't named.
  work_->hold_task_edge(edge("1", "2"));
  auto built = graph();
  ASSERT_FALSE(built.has_value());
  const auto* cycle = built.error().get_if<ee::DependencyCycle>();
  ASSERT_NE(cycle, nullptr);
  EXPECT_EQ(cycle->tasks, (std::vector<GlobalId>{{"work", "1"}, {"work", "2"}}));
}

// A relation orders nothing: relations round a circle draw, each once, and
// a relation held by both its tasks is one line from the earlier node.
TEST_F(GraphProject, RelationsClaimNoOrder) {
  // With the fixture's own, five relations come down to three lines: 1-3 and 3-1 are one, and 1-2
  // repeats the relation held as 2-1. Alpha is node 0 and Design node 1, so their line starts at
  // Alpha whichever task held it.
  work_->hold_task_edge(related("1", "3"));
  work_->hold_task_edge(related("3", "1"));
  work_->hold_task_edge(related("3", "2"));
  work_->hold_task_edge(related("1", "2"));
  auto built = graph();
  ASSERT_TRUE(built.has_value()) << built.error().text();
  EXPECT_EQ(built->edges,
            (std::vector<GraphEdge>{
                {0, 1, kRelated}, {0, 2, kRelated}, {1, 2}, {1, 2, kRelated}, {3, 2}, {4, 2}}));
  const std::string text = write_mermaid(*built);
  EXPECT_NE(text.find("  n1 -.- n2\n  n1 -.- n3\n  n2 --> n3\n  n2 -.- n3\n"), std::string::npos)
      << text;
}

// A task an edge names that its source no longer holds (its file deleted by
// hand) is drawn as a missing node, the rest of the graph as it stands.
TEST_F(GraphProject, ATaskNoLongerHeldIsDrawnMissing) {
  work_->hold_task_edge(edge("3", "99"));
  work_->hold_task_edge(related("1", "98"));
  auto built = graph();
  ASSERT_TRUE(built.has_value()) << built.error().text();
  // Three members, two missing tasks and the fixture's two outside tasks. The missing ones have an
  // empty title and come ahead of the titled ones, so ops:7 moves from x1 to x3.
  ASSERT_EQ(built->nodes.size(), 7u);
  EXPECT_EQ(built->nodes[3], (GraphNode{"x1", {"work", "98"}, "", true, std::nullopt, true}));
  EXPECT_EQ(built->nodes[4], (GraphNode{"x2", {"work", "99"}, "", true, std::nullopt, true}));
  EXPECT_EQ(built->nodes[5].id, (GlobalId{"ops", "7"}));
  EXPECT_FALSE(built->nodes[5].missing);
  // A missing node is labelled with its id, there being no title. Design holds the relation to
  // work:98, but the line runs from x1: the outside end is written first although its position is
  // later.
  EXPECT_EQ(write_mermaid(*built),
            "flowchart TD\n"
            "  n1[\"Alpha\"]\n"
            "  n2[\"Design\"]\n"
            "  n3[\"Build\"]\n"
            "  x1[\"work:98 (missing)\"]:::missing\n"
            "  x2[\"work:99 (missing)\"]:::missing\n"
            "  x3[\"Deploy #lt;prod#gt; (ops:7)\"]:::external\n"
            "  x4[\"Other (work:4)\"]:::external\n"
            "  n2 --> n3\n"
            "  n2 -.- n3\n"
            "  x1 -.- n2\n"
            "  x2 --> n1\n"
            "  x3 --> n3\n"
            "  x4 --> n3\n"
            "  classDef external stroke-dasharray: 5 5\n"
            "  classDef missing stroke-dasharray: 2 2,color:#999\n");
}

TEST_F(GraphProject, FailuresEndTheAssembly) {
  struct Case {
    const char* name;
    std::function<void(ProjectFixture&)> arrange;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"edge read fails",
       [](ProjectFixture& t) {
         t.work_->refuse("task_dependencies", api::SourceError::unavailable("down"), "2");
       },
       "source work could not do it: the source could not be reached: down\nnext: fix what the "
       "source named above, then run the command again."},
      {"external source fails",
       [](ProjectFixture& t) { t.ops_->refuse("get_task", api::SourceError::unavailable("down")); },
       "source ops could not do it: the source could not be reached: down\nnext: fix what the "
       "source named above, then run the command again."},
      {"project read fails",
       [](ProjectFixture& t) {
         t.work_->refuse("get_project", api::SourceError::unavailable("down"));
       },
       "source work could not do it: the source could not be reached: down\nnext: fix what the "
       "source named above, then run the command again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case alters its sources, so it works on a fixture of its own and leaves the test's own
    // one as built for the two checks after the loop.
    ProjectFixture fresh;
    c.arrange(fresh);
    // A failed read gives an error instead of a graph with parts left out, unlike a task that is
    // merely no longer held, which is drawn as missing.
    auto built = fresh.graph();
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().text(), c.text);
  }

  // Source work answers but holds no such project, while broken has no working source behind its
  // name. The kind of error must tell the two apart.
  auto missing = project_graph(engine(), {{"work", "NOPE"}, std::nullopt, std::nullopt});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().get_if<ee::NoSuchProject>(), nullptr);
  auto broken = project_graph(engine(), {{"broken", "P"}, std::nullopt, std::nullopt});
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().get_if<ee::SourceBroken>(), nullptr);
}

}  // namespace
}  // namespace veltrax::core
