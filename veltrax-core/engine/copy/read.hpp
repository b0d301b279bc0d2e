// Reading the items a copy names: the tasks and documents a project holds
// (for a copy and for the project graph), and the classifying reads that
// tell whether a project, or an item a write names, is private. The write
// boundary (engine/boundary.hpp) classifies with the same reads.
//
// The classification of an item here is always its effective one: its own,
// raised to private by a repository the write policy does not read as
// public while the boundary is active (`classify_repositories`).
#pragma once

#include <expected>
#include <map>
#include <string>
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

// Every document filed under `project`, as `read_project_tasks_for_copy`
// reads its tasks (the context is "the documents of a project were being
// read for a copy").
std::expected<std::vector<Qualified<api::Document>>, EngineError> read_project_documents_for_copy(
    const Engine& engine, const GlobalId& project);

// Projects classified so far, by qualified id. Its owner decides how long
// it lives: a copy keeps one for the whole copy, a boundary check one for
// that check.
using ProjectClassificationCache = std::map<GlobalId, api::Classification>;

// A project's classification: the strictest of its own and of every task
// filed under it, and, while the boundary is active and its source holds
// documents, of every document filed under it. Kept in `cache`; a private
// entry is final, a public one is read again (the project alone) while the
// boundary is active. A project its source does not hold (or cannot read)
// is public while the boundary is inactive and `ProjectUnclassified`
// otherwise; source failures are the copy's source failures.
std::expected<api::Classification, EngineError> classify_project(const Engine& engine,
                                                                 const GlobalId& project,
                                                                 ProjectClassificationCache& cache);

// The classification of a task, or of a project, named by its qualified id
// (`kind`), or the reason none could be established: its source is not
// configured or broken, cannot be read, holds no such item, or the project
// it is filed under cannot be classified. A task is the strictest of its
// own and its project's classification.
std::expected<api::Classification, std::string> classify_named_item(
    const Engine& engine, const GlobalId& item, api::ItemKind kind,
    ProjectClassificationCache& cache);

}  // namespace veltrax::core
