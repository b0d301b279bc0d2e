/*
 * Writes a project graph as one JSON object: its settings, then its nodes, then its edges. Edges
 * are stored as positions and written as node ids, so the order of `nodes` must not change without
 * them.
 */
#include "veltrax/render/graph_json.hpp"

namespace veltrax::core {

namespace {

void write_node(platform::JsonWriter& w, const GraphNode& node) {
  w.begin_object();
  w.member("key", node.key);
  w.member("id", node.id);
  w.member("title", node.title);
  w.member("external", node.external);
  w.member("group", node.group);
  w.member("missing", node.missing);
  w.end_object();
}

}  // namespace

void write_json(platform::JsonWriter& w, const ProjectGraph& graph) {
  w.begin_object();
  w.member("schema_version", graph.schema_version);
  w.member("project", graph.project);
  w.member("direction", word(graph.direction));
  // The key is written even without a grouping, with null as its value.
  w.key("group_by");
  if (graph.group_by) {
    w.string(graph.group_by->text);
  } else {
    w.null();
  }
  w.key("nodes");
  w.begin_array();
  for (const auto& node : graph.nodes) write_node(w, node);
  w.end_array();
  // Edges are held as node positions; a graph only ever holds positions of
  // its own nodes.
  w.key("edges");
  w.begin_array();
  for (const auto& edge : graph.edges) {
    w.begin_object();
    // With nodes A, B and C, an edge from 0 to 2 is written as A to C. `at` throws on a position
    // out of range.
    w.member("from", graph.nodes.at(edge.from).id);
    w.member("to", graph.nodes.at(edge.to).id);
    w.member("kind", api::word(edge.kind));
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

}  // namespace veltrax::core
