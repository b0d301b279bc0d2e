// The operations that change one thing about one existing board item: a
// task's status, priority and delivered-by list, and one metadata key of a
// task, project or document. Each starts from the item's record (this run's,
// else one read), sends its mutations one at a time, builds its answer from
// the record as it updated it, and stores that record for the rest of the
// run. None reads after its writes.
//
// An id that names no item of the operation's kind answers none. A failure
// after an earlier mutation of the same operation landed keeps its kind and
// says what GitHub took.
#pragma once

#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "veltrax-plugin-api/id.hpp"
#include "veltrax-plugin-api/metadata.hpp"
#include "veltrax-plugin-api/source.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::github {

struct GitHubProjectsSource;

// The task's status after the write. An unmapped category is refused before
// anything is read. The write is skipped only when the item already sits in
// the target's option and, for an issue, its open or closed state agrees
// with the target; an opening target reopens a closed issue before the
// option is written, a closing one writes the option and then closes the
// issue (a draft item cannot be closed).
api::SourceResult<std::optional<api::Status>> set_task_status(GitHubProjectsSource& source,
                                                              const api::NativeId& id,
                                                              api::StatusCategory category);

// The priority GitHub's answer reads back.
api::SourceResult<std::optional<api::Priority>> set_task_priority(GitHubProjectsSource& source,
                                                                  const api::NativeId& id,
                                                                  api::Priority priority);

// Stores the list in the task's metadata slot (an empty list removes the
// key) and answers it as given; a list naming the task itself or one task
// twice is refused before anything is read.
api::SourceResult<std::optional<std::vector<api::TaskRef>>> set_delivered_by(
    GitHubProjectsSource& source, const api::NativeId& id,
    const std::vector<api::TaskRef>& delivered_by);

// One metadata key, unchecked here: `null` is stored as `null`.
api::SourceResult<std::optional<api::Task>> set_task_metadata(GitHubProjectsSource& source,
                                                              const api::NativeId& id,
                                                              const api::MetadataKey& key,
                                                              const nlohmann::json& value);
api::SourceResult<std::optional<api::Project>> set_project_metadata(GitHubProjectsSource& source,
                                                                    const api::NativeId& id,
                                                                    const api::MetadataKey& key,
                                                                    const nlohmann::json& value);
api::SourceResult<std::optional<api::Document>> set_document_metadata(GitHubProjectsSource& source,
                                                                      const api::NativeId& id,
                                                                      const api::MetadataKey& key,
                                                                      const nlohmann::json& value);

}  // namespace veltrax::github
