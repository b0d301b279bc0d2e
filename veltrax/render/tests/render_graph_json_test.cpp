/*
 * Checks the JSON form of a project graph, once indented and once compact. Nodes are written in
 * order with their ids joined as `source:native`, and edges, held as positions in the node list,
 * are written as the ids found there. Unset grouping appears as null instead of being left out.
 */
#include <gtest/gtest.h>

#include "veltrax/render/graph_json.hpp"

namespace veltrax::core {
namespace {

TEST(ProjectGraphJson, NodesEdgesAndNulls) {
  ProjectGraph graph;
  graph.project = {"w", "P1"};
  graph.direction = GraphDirection::lr;
  // The last field marks a missing node. The first two rows omit it and are written with
  // `"missing": false`; the third sets it, and its empty title is kept as an empty string.
  graph.nodes = {
      {"n1", {"w", "1"}, "First \"one\"", false, std::nullopt},
      {"x1", {"o", "9"}, "Outside", true, std::nullopt},
      {"x2", {"w", "gone"}, "", true, std::nullopt, true},
  };
  // The numbers index `graph.nodes`, so `{1, 0}` runs from `o:9` to `w:1`, and reordering the
  // nodes would change the edges. The first edge names no kind and is written as `blocks`.
  graph.edges = {{1, 0}, {2, 0, api::DependencyKind::related}};
  EXPECT_EQ(platform::to_indented(graph),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"project\": \"w:P1\",\n"
            "  \"direction\": \"lr\",\n"
            "  \"group_by\": null,\n"
            "  \"nodes\": [\n"
            "    {\n"
            "      \"key\": \"n1\",\n"
            "      \"id\": \"w:1\",\n"
            "      \"title\": \"First \\\"one\\\"\",\n"
            "      \"external\": false,\n"
            "      \"group\": null,\n"
            "      \"missing\": false\n"
            "    },\n"
            "    {\n"
            "      \"key\": \"x1\",\n"
            "      \"id\": \"o:9\",\n"
            "      \"title\": \"Outside\",\n"
            "      \"external\": true,\n"
            "      \"group\": null,\n"
            "      \"missing\": false\n"
            "    },\n"
            "    {\n"
            "      \"key\": \"x2\",\n"
            "      \"id\": \"w:gone\",\n"
            "      \"title\": \"\",\n"
            "      \"external\": true,\n"
            "      \"group\": null,\n"
            "      \"missing\": true\n"
            "    }\n"
            "  ],\n"
            "  \"edges\": [\n"
            "    {\n"
            "      \"from\": \"o:9\",\n"
            "      \"to\": \"w:1\",\n"
            "      \"kind\": \"blocks\"\n"
            "    },\n"
            "    {\n"
            "      \"from\": \"w:gone\",\n"
            "      \"to\": \"w:1\",\n"
            "      \"kind\": \"related\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(ProjectGraphJson, GroupedGraph) {
  ProjectGraph graph;
  graph.project = {"w", "P1"};
  // The direction is left alone here, so the expected `td` is the default. The node's own group,
  // `core`, is a value of this key.
  graph.group_by = GroupKey{"team"};
  graph.nodes = {{"n1", {"w", "1"}, "A", false, "core"}};
  EXPECT_EQ(platform::to_compact(graph),
            R"({"schema_version":1,"project":"w:P1","direction":"td","group_by":"team",)"
            R"("nodes":[{"key":"n1","id":"w:1","title":"A","external":false,"group":"core",)"
            R"("missing":false}],)"
            R"("edges":[]})");
}

}  // namespace
}  // namespace veltrax::core
