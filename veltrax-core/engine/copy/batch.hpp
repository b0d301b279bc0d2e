// Copying whole projects: each named project with the tasks it carries,
// planned as one group (one classification for the group), checked as a
// whole batch before anything is written, then written group by group: the
// project, the member projects its tasks need in other sources, the tasks,
// and the search for the tasks earlier copies left behind.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <vector>

#include "veltrax-core/engine/copy/prepare.hpp"
#include "veltrax-core/engine/copy/report.hpp"
#include "veltrax-core/engine/error.hpp"
#include "veltrax-core/global_id.hpp"

namespace veltrax::core {

struct Engine;
struct CopyRequest;
struct CopyContext;
struct LandedItem;

// A project and the tasks it carries, in the order they were read.
struct ProjectGroup {
  GlobalId project;
  std::vector<GlobalId> tasks;

  friend bool operator==(const ProjectGroup&, const ProjectGroup&) = default;
};

struct ProjectBatch {
  // In the order the projects were named.
  std::vector<ProjectGroup> groups;
  // The copied projects' tasks a `--member` copy does not carry.
  std::vector<GlobalId> left_out;

  friend bool operator==(const ProjectBatch&, const ProjectBatch&) = default;
};

// Refuses `unrecorded-member` when `item`, copied into another source,
// depends on one of `left_out` that has not landed at its destination.
std::expected<void, EngineError> check_unrecorded_member(
    const PreparedItem& item, const std::vector<GlobalId>& left_out,
    const std::map<std::string, LandedItem>& landed);

// Copies the batch: per group the project's outcome, its tasks', its
// orphans', then its tasks that changed under both reads (`failed`). Any
// other failure ends the copy; what was written stays on the undo log.
std::expected<std::vector<CopyOutcome>, EngineError> copy_project_batch(const Engine& engine,
                                                                        const CopyRequest& request,
                                                                        CopyContext& context,
                                                                        const ProjectBatch& batch);

}  // namespace veltrax::core
