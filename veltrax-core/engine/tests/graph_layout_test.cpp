// The pure pieces of the project graph: order, ranks, direction, groups and
// the Mermaid text.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "veltrax-core/engine/graph.hpp"

namespace veltrax::core {
namespace {

// The item and its GlobalId share one native id, under source work. `native` is copied into the
// item before it is moved into the GlobalId; the other way round the item could be left with an
// empty id.
Qualified<api::Task> task(std::string native, std::string title, api::Metadata metadata = {}) {
  api::Task item;
  item.id = native;
  item.title = std::move(title);
  item.metadata = std::move(metadata);
  return Qualified<api::Task>{GlobalId{"work", std::move(native)}, std::move(item)};
}

std::vector<std::string> natives(const std::vector<Qualified<api::Task>>& tasks,
                                 const std::vector<std::size_t>& order) {
  std::vector<std::string> out;
  for (std::size_t i : order) out.push_back(tasks[i].id.native);
  return out;
}

TEST(GraphOrder, ReadyTasksComeByTitleThenIdTextWhateverTheEdgeOrder) {
  struct Case {
    const char* name;
    std::vector<Qualified<api::Task>> tasks;
    // Positions in `tasks`, prerequisite first: {2, 1} makes the task at position 1 wait on the
    // one at position 2.
    std::vector<TaskEdge> edges;
    std::vector<std::string> order;
    // Indexed by position in `tasks`, not in `order`: in the chain, {2, 1, 0} gives task 1 the
    // highest rank, although the order begins with task 3.
    std::vector<std::uint32_t> ranks;
    GraphDirection direction;
  };
  // The direction is left to right when the widest rank holds more tasks than there are ranks.
  // "independent" has one rank of three tasks, 3 > 1, so lr; "chain" has three ranks of one, so
  // td. In "freed later", b and z are ready at once and b goes first by title; a is still held
  // back by z, so it comes last although its title sorts before both.
  const std::vector<Case> cases = {
      {"independent",
       {task("1", "b"), task("2", "a"), task("3", "c")},
       {},
       {"2", "1", "3"},
       {0, 0, 0},
       GraphDirection::lr},
      // c depends on b, b on a.
      {"chain",
       {task("1", "c"), task("2", "b"), task("3", "a")},
       {{2, 1}, {1, 0}},
       {"3", "2", "1"},
       {2, 1, 0},
       GraphDirection::td},
      // Equal titles: "work:10" sorts before "work:9" as text.
      {"equal titles",
       {task("9", "same"), task("10", "same")},
       {},
       {"10", "9"},
       {0, 0},
       GraphDirection::lr},
      // A waits on z and on b; z sorts last by title but is freed first.
      {"freed later",
       {task("1", "a"), task("2", "b"), task("3", "z")},
       {{2, 0}, {1, 0}},
       {"2", "3", "1"},
       {1, 0, 0},
       GraphDirection::td},
      {"freed later, edges reversed",
       {task("1", "a"), task("2", "b"), task("3", "z")},
       {{1, 0}, {2, 0}},
       {"2", "3", "1"},
       {1, 0, 0},
       GraphDirection::td},
      {"single", {task("1", "only")}, {}, {"1"}, {0}, GraphDirection::td},
      {"empty", {}, {}, {}, {}, GraphDirection::td},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto order = topological_order(c.tasks, c.edges);
    ASSERT_TRUE(order.has_value());
    EXPECT_EQ(natives(c.tasks, *order), c.order);
    const auto ranks = task_rank(*order, c.edges, c.tasks.size());
    EXPECT_EQ(ranks, c.ranks);
    EXPECT_EQ(auto_direction(ranks), c.direction);
  }
}

TEST(GraphOrder, WidestRankEqualToRankCountIsTopDown) {
  // Ranks 0, 0, 1: two ranks, widest 2.
  EXPECT_EQ(auto_direction({0, 0, 1}), GraphDirection::td);
  // Ranks 0, 0, 0, 1: still two ranks, but the widest holds 3, which tips the choice to left to
  // right.
  EXPECT_EQ(auto_direction({0, 0, 0, 1}), GraphDirection::lr);
}

TEST(GraphOrder, CycleNamesOnlyTheTasksOnACycleSorted) {
  // 3 and 2 depend on each other; 1 waits on 2; 4 is free.
  const std::vector<Qualified<api::Task>> tasks = {task("3", "c"), task("1", "a"), task("4", "d"),
                                                   task("2", "b")};
  // Edges go by position, not by id: position 0 is task 3 and position 3 is task 2. So {0, 3} and
  // {3, 0} close the cycle, and {3, 1} makes task 1 wait on it.
  auto order = topological_order(tasks, {{0, 3}, {3, 0}, {3, 1}});
  ASSERT_FALSE(order.has_value());
  const auto* cycle = order.error().get_if<engine_error::DependencyCycle>();
  ASSERT_NE(cycle, nullptr);
  // Ids come sorted, 2 before 3, though task 3 is first in the input. Task 1 can't be ordered
  // either, but it is on no cycle and stays out.
  EXPECT_EQ(cycle->tasks, (std::vector<GlobalId>{{"work", "2"}, {"work", "3"}}));
  EXPECT_EQ(order.error().text(),
            "the tasks work:2, work:3 depend on each other in a cycle, so they have no "
            "order to draw\nnext: read each one's edges with `veltrax task deps <ID>` and remove "
            "the dependency that closes the cycle.");
}

// Peeling off free tasks isn't enough to name a cycle, since whatever waits on one is left over as
// well. With two joined cycles, task 2 has a prerequisite in 0-1 and a dependent in 3-4, so
// trimming from both ends would still keep it; it must be left out because no path leads from it
// back to itself. A task that waits on itself is a cycle of one.
TEST(GraphOrder, CycleLeavesOutTasksBetweenOrAfterCycles) {
  struct Case {
    const char* name;
    std::vector<TaskEdge> edges;  // (prerequisite, dependent)
    std::vector<GlobalId> named;
  };
  // Tasks 0..5 with ids "0".."5".
  const std::vector<Case> cases = {
      {"self-loop", {{1, 1}, {1, 2}}, {{"work", "1"}}},
      {"two cycles joined by a task between them",
       {{0, 1}, {1, 0}, {1, 2}, {2, 3}, {3, 4}, {4, 3}},
       {{"work", "0"}, {"work", "1"}, {"work", "3"}, {"work", "4"}}},
      {"a long chain after a cycle",
       {{0, 1}, {1, 0}, {1, 2}, {2, 3}, {3, 4}, {4, 5}},
       {{"work", "0"}, {"work", "1"}}},
      {"a cycle of three",
       {{5, 4}, {4, 3}, {3, 5}, {0, 5}},
       {{"work", "3"}, {"work", "4"}, {"work", "5"}}},
  };
  std::vector<Qualified<api::Task>> tasks;
  for (int i = 0; i < 6; ++i) tasks.push_back(task(std::to_string(i), "t"));
  for (const auto& c : cases) {
    auto order = topological_order(tasks, c.edges);
    ASSERT_FALSE(order.has_value()) << c.name;
    const auto* cycle = order.error().get_if<engine_error::DependencyCycle>();
    ASSERT_NE(cycle, nullptr) << c.name;
    EXPECT_EQ(cycle->tasks, c.named) << c.name;
  }
}

// The answer has two levels: the outer result fails when the value isn't text, and the inner
// optional is empty when there is no group. Absent, null and empty text mean no group, and the key
// is matched with its case, so "Team" doesn't answer for "team".
TEST(GraphGroup, OnlyANonEmptyStringIsAGroup) {
  const GroupKey key{"team"};
  struct Case {
    const char* name;
    api::Metadata metadata;
    std::optional<std::string> group;
  };
  const std::vector<Case> groups = {
      {"absent", {}, std::nullopt},
      {"null", {{"team", nullptr}}, std::nullopt},
      {"empty", {{"team", ""}}, std::nullopt},
      {"text", {{"team", "core"}}, "core"},
      {"other key", {{"Team", "core"}}, std::nullopt},
  };
  for (const auto& c : groups) {
    SCOPED_TRACE(c.name);
    auto group = task_group(task("1", "t", c.metadata), key);
    ASSERT_TRUE(group.has_value());
    EXPECT_EQ(*group, c.group);
  }
  for (const nlohmann::json& value :
       {nlohmann::json(3), nlohmann::json(true), nlohmann::json::array({"a"}),
        nlohmann::json::object({{"a", 1}})}) {
    SCOPED_TRACE(value.dump());
    auto group = task_group(task("7", "t", {{"team", value}}), key);
    ASSERT_FALSE(group.has_value());
    const auto* refusal = group.error().get_if<engine_error::NotAGroup>();
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->task, (GlobalId{"work", "7"}));
    EXPECT_EQ(refusal->value, value);
    EXPECT_EQ(refusal->key, "team");
  }
  auto number = task_group(task("7", "t", {{"team", 3}}), key);
  ASSERT_FALSE(number.has_value());
  EXPECT_TRUE(number.error().text().starts_with("task work:7 holds 3 under team, which is not"))
      << number.error().text();
}

TEST(GraphMermaid, LabelEscaping) {
  // The escape mark # is itself escaped as #35;, so a title that already holds #quot; shows those
  // characters and not a quote. Replacing # after the quotes would spoil the marks just written. A
  // \r\n pair becomes one space, while \n\r counts as two line ends and becomes two.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(say "hi" <b> & #1)", "say #quot;hi#quot; #lt;b#gt; & #35;1"},
      {"a\r\nb", "a b"},
      {"a\n\rb", "a  b"},
      {"a\rb\nc", "a b c"},
      {"#quot;", "#35;quot;"},
      {"plain", "plain"},
  };
  for (const auto& [text, label] : cases) EXPECT_EQ(escape_mermaid_label(text), label) << text;
}

GraphNode member(int k, std::string native, std::string title,
                 std::optional<std::string> group = std::nullopt) {
  return GraphNode{fmt::format("n{}", k), GlobalId{"work", std::move(native)}, std::move(title),
                   false, std::move(group)};
}

GraphNode outside(int k, std::string source, std::string native, std::string title) {
  return GraphNode{fmt::format("x{}", k), GlobalId{std::move(source), std::move(native)},
                   std::move(title), true, std::nullopt};
}

TEST(GraphMermaid, EmptyProject) {
  // The direction is left at its default, which is written as TD. With no external node there is
  // no classDef line either.
  ProjectGraph graph;
  graph.project = GlobalId{"work", "P"};
  EXPECT_EQ(write_mermaid(graph), "flowchart TD\n");
}

TEST(GraphMermaid, UngroupedWithExternalTask) {
  ProjectGraph graph;
  graph.project = GlobalId{"work", "P"};
  graph.direction = GraphDirection::lr;
  graph.nodes = {member(1, "1", "Design \"API\""), member(2, "2", "Build"),
                 outside(1, "ops", "7", "Deploy <prod>")};
  // Edges hold positions in `nodes`, counted from 0, while the node names count from 1: {2, 1} is
  // x1 --> n2.
  graph.edges = {{0, 1}, {2, 1}};
  EXPECT_EQ(write_mermaid(graph),
            "flowchart LR\n"
            "  n1[\"Design #quot;API#quot;\"]\n"
            "  n2[\"Build\"]\n"
            "  x1[\"Deploy #lt;prod#gt; (ops:7)\"]:::external\n"
            "  n1 --> n2\n"
            "  x1 --> n2\n"
            "  classDef external stroke-dasharray: 5 5\n");
}

TEST(GraphMermaid, GroupsHoldTheirOwnEdgesOnly) {
  ProjectGraph graph;
  graph.project = GlobalId{"work", "P"};
  graph.group_by = GroupKey{"team"};
  // Groups appear in the order of their first node: y before x.
  graph.nodes = {member(1, "1", "a", "y"), member(2, "2", "b", "x"), member(3, "3", "c"),
                 member(4, "4", "d", "y"), member(5, "5", "e", "x"), outside(1, "ops", "9", "f")};
  // An edge goes inside a subgraph when both ends share the group: {0, 3} is n1 to n4 in y, {1, 4}
  // is n2 to n5 in x. {0, 4} crosses from y to x, and {2, 1} and {5, 2} have an ungrouped end, so
  // these three are written after the nodes.
  graph.edges = {{0, 3}, {0, 4}, {1, 4}, {2, 1}, {5, 2}};
  EXPECT_EQ(write_mermaid(graph),
            "flowchart TD\n"
            "  subgraph g1[\"y\"]\n"
            "    n1[\"a\"]\n"
            "    n4[\"d\"]\n"
            "    n1 --> n4\n"
            "  end\n"
            "  subgraph g2[\"x\"]\n"
            "    n2[\"b\"]\n"
            "    n5[\"e\"]\n"
            "    n2 --> n5\n"
            "  end\n"
            "  n3[\"c\"]\n"
            "  x1[\"f (ops:9)\"]:::external\n"
            "  n1 --> n5\n"
            "  n3 --> n2\n"
            "  x1 --> n3\n"
            "  classDef external stroke-dasharray: 5 5\n");
}

TEST(GraphMermaid, GroupLabelIsEscaped) {
  ProjectGraph graph;
  graph.project = GlobalId{"work", "P"};
  // `group_by` stays unset here and the subgraph is written all the same: the writer goes by the
  // group on the node.
  graph.nodes = {member(1, "1", "a", "Q#1 \"hot\"")};
  EXPECT_EQ(write_mermaid(graph),
            "flowchart TD\n"
            "  subgraph g1[\"Q#35;1 #quot;hot#quot;\"]\n"
            "    n1[\"a\"]\n"
            "  end\n");
}

}  // namespace
}  // namespace veltrax::core
