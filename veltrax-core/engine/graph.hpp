// The dependency graph of one project's tasks: the `ProjectGraph` record, the
// pieces it is laid out with (topological order, groups, ranks and the `auto`
// direction), its assembly from the project's sources (`project_graph`), and
// its Mermaid flowchart text.
//
// The layout pieces are pure functions of what they are given, so a graph is
// a function of its tasks' titles, ids, groups and edges alone: the order in
// which a source answers edges never shows in the result. The JSON form of
// the record is written by the report renderer, not here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json_schema/fwd.hpp"
#include "veltrax-core/engine/error.hpp"
#include "veltrax-core/engine/result.hpp"
#include "veltrax-core/global_id.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::core {

class Engine;

// The way a graph is laid out; the command line's `auto` is resolved before
// a graph is built (`auto_direction`).
enum class GraphDirection { td, lr };

// "td" or "lr": the JSON word.
std::string_view word(GraphDirection direction);

// The metadata key tasks are grouped by. Any key a record may hold (no dot
// needed, the reserved namespace allowed); never empty.
struct GroupKey {
  std::string text;

  friend bool operator==(const GroupKey&, const GroupKey&) = default;
};

// One task of a graph.
struct GraphNode {
  // The Mermaid node id: `n<k>` for a task of the project, `x<k>` for a task
  // outside it, each counted from 1.
  std::string key;
  GlobalId id;
  // As the source reports it, unescaped.
  std::string title;
  // True exactly for the `x` nodes.
  bool external = false;
  // Never set on an external node.
  std::optional<std::string> group;
  // A task an edge names that its source does not hold (its file deleted by
  // hand, say): an external node with an empty title, drawn so that the rest
  // of the graph still shows.
  bool missing = false;

  friend bool operator==(const GraphNode&, const GraphNode&) = default;
};

// One dependency: `from` (the prerequisite, which finishes first) and `to`
// (the project task that waits on it), as positions in the graph's `nodes`.
// A `related` edge claims no order: `to` is a project task that holds it and
// `from` the task at its other end, the earlier node when both are the
// project's, and one relation between two tasks is one edge.
struct GraphEdge {
  std::size_t from = 0;
  std::size_t to = 0;
  api::DependencyKind kind = api::DependencyKind::blocks;

  friend bool operator==(const GraphEdge&, const GraphEdge&) = default;
};

struct ProjectGraph {
  std::uint32_t schema_version = 1;
  GlobalId project;
  GraphDirection direction = GraphDirection::td;
  std::optional<GroupKey> group_by;
  // The project's tasks in topological order, then the tasks outside it that
  // they depend on, by title and then qualified id.
  std::vector<GraphNode> nodes;
  // By the prerequisite's position, then the dependent's, then `blocks`
  // before `related`.
  std::vector<GraphEdge> edges;

  friend bool operator==(const ProjectGraph&, const ProjectGraph&) = default;
};

// A dependency among a project's own tasks: (prerequisite index, dependent
// index), indices into the task list. A set of them holds no pair twice.
using TaskEdge = std::pair<std::size_t, std::size_t>;

// Kahn's order of `tasks` (their indices), taking the smallest ready task by
// title, then qualified id text, then index; or `DependencyCycle` naming the
// tasks that lie on a cycle (not those that only wait on one), sorted by
// source and then native id.
std::expected<std::vector<std::size_t>, EngineError> topological_order(
    const std::vector<Qualified<api::Task>>& tasks, const std::vector<TaskEdge>& edges);

// The task's group under `key`: none when the key is absent or holds null or
// "", the text when it holds a non-empty string, and `NotAGroup` for any other
// value.
std::expected<std::optional<std::string>, EngineError> task_group(const Qualified<api::Task>& task,
                                                                  const GroupKey& key);

// The rank of every task, by task index: 0 without a prerequisite among the
// tasks, otherwise one more than the highest rank among its prerequisites.
// `order` is a topological order of `count` tasks.
std::vector<std::uint32_t> task_rank(const std::vector<std::size_t>& order,
                                     const std::vector<TaskEdge>& edges, std::size_t count);

// `lr` when the widest rank holds more tasks than there are ranks, else `td`.
GraphDirection auto_direction(const std::vector<std::uint32_t>& ranks);

// The graph as a Mermaid flowchart; every line ends in a line feed.
std::string write_mermaid(const ProjectGraph& graph);

// A text made safe inside a double-quoted Mermaid label.
std::string escape_mermaid_label(std::string_view text);

// One node line, its line feed included.
std::string write_mermaid_node(const GraphNode& node, std::string_view indent);

// One edge line, its line feed included: an arrow from the prerequisite to
// the dependent for `blocks`, a dotted line without a head for `related`.
std::string write_mermaid_edge(const std::vector<GraphNode>& nodes, const GraphEdge& edge,
                               std::string_view indent);

// What `project graph` asks for: the project, the direction (none for
// `auto`), and the key to group by, if any.
struct ProjectGraphArgs {
  GlobalId project;
  std::optional<GraphDirection> direction;
  std::optional<GroupKey> group_by;
};

// Reads the project, its tasks, each task's forward edges and the tasks
// outside the project they depend on, and lays the graph out. Only `blocks`
// edges order the tasks. A task an edge names that its source does not hold
// is a missing node; every other failure ends the whole assembly, a source's
// failure as `SourceFailed`.
std::expected<ProjectGraph, EngineError> project_graph(const Engine& engine,
                                                       const ProjectGraphArgs& args);

// The published schemas of the graph document.
platform::json_schema::TypeDef graph_direction_schema();
platform::json_schema::TypeDef group_key_schema();
platform::json_schema::TypeDef graph_node_schema();
platform::json_schema::TypeDef graph_edge_schema();
platform::json_schema::TypeDef project_graph_schema();

}  // namespace veltrax::core
