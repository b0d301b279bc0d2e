// Reading the tasks a project holds, for a copy and for the project graph.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "veltrax-core/engine/engine.hpp"
#include "veltrax-core/engine/error.hpp"
#include "veltrax-core/engine/result.hpp"
#include "veltrax-core/global_id.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::core {

// Every task filed under `project`, in listing order, read through the
// engine's task listing 50 rows at a time. A listing's own refusal passes
// through unchanged; a source that fails, or a listing that hands back a
// page token it was already asked with, ends the read as the copy's source
// failure. `context` completes "the tasks of a project were being read {}"
// in that last failure ("for a copy", "for a graph").
std::expected<std::vector<Qualified<api::Task>>, EngineError> read_project_tasks_for_copy(
    const Engine& engine, const GlobalId& project, std::string_view context);

}  // namespace veltrax::core
