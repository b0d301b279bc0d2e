// Copying whole projects: each named project with the tasks it carries,
// planned as one group (one classification for the group), checked as a
// whole batch before anything is written, then written group by group: the
// project, the member projects its tasks need in other sources, the tasks,
// and the search for the tasks earlier copies left behind.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "veltrax-core/engine/copy/prepare.hpp"
#include "veltrax-core/engine/copy/report.hpp"
#include "veltrax-core/engine/error.hpp"
#include "veltrax-core/global_id.hpp"

namespace veltrax::core {

struct Engine;
struct CopyRequest;
struct CopyContext;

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

// Left-out tasks already looked up at a destination: (the task's qualified
// id text, the destination name) to whether it has a copy there.
using LeftOutCopies = std::map<std::pair<std::string, std::string>, bool>;

// Refuses `unrecorded-member` when `item`, copied into another source,
// depends on one of `left_out` that holds no copy at the item's destination.
// A left-out task holds one there when its `veltrax.copies` names an item
// there that still names it back as its origin, or its own `veltrax.origin`
// names an item there that still exists; each task is looked up once per
// destination (`looked_up`). A failed read is the copy's source failure.
std::expected<void, EngineError> check_unrecorded_member(const Engine& engine,
                                                         const PreparedItem& item,
                                                         const std::vector<GlobalId>& left_out,
                                                         LeftOutCopies& looked_up);

// Whether `project`, composed with `edges` (its dependency edges in its
// destination's terms), reads exactly as its counterpart as read.
bool reads_as_composed(const PreparedItem& project, const std::vector<api::DependencyEdge>& edges);

// Copies the batch: per group the project's outcome, its tasks', its
// orphans', then its tasks that changed under both reads (`failed`). Any
// other failure ends the copy; what was written stays on the undo log.
std::expected<std::vector<CopyOutcome>, EngineError> copy_project_batch(const Engine& engine,
                                                                        const CopyRequest& request,
                                                                        CopyContext& context,
                                                                        const ProjectBatch& batch);

}  // namespace veltrax::core
