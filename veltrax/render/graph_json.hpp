// The JSON form of a project graph (`project graph --format json`).
#pragma once

#include "platform/json_write.hpp"
#include "veltrax-core/engine/graph.hpp"

namespace veltrax::core {

// {`schema_version`, `project`, `direction`, `group_by`, `nodes`, `edges`};
// each edge is written with the qualified ids of its two nodes.
void write_json(platform::JsonWriter& w, const ProjectGraph& graph);

}  // namespace veltrax::core
