// Reads of single items by id on the GitHub Projects source, their batch
// forms with a page of each task's comments, and the check whether a status
// can be written to an item without writing it. Every item is an issue or a
// draft item on the board; its kind comes from its record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrax-plugin-api/source.hpp"

namespace veltrax::github {

struct GitHubProjectsSource;

// What GitHub holds now (or what this run created): these never consult
// the records read earlier in the command.
api::SourceResult<std::optional<api::Task>> get_task(GitHubProjectsSource& source,
                                                     std::string_view id);
api::SourceResult<std::optional<api::Project>> get_project(GitHubProjectsSource& source,
                                                           std::string_view id);
api::SourceResult<std::optional<api::Document>> get_document(GitHubProjectsSource& source,
                                                             std::string_view id);

// One entry per id, in order: batches of 24, each read kept for the rest of
// the command.
std::vector<api::TaskDetail> get_task_detail(GitHubProjectsSource& source,
                                             const std::vector<std::string>& ids,
                                             const std::optional<api::PageRequest>& comments);

// As `get_task_detail` for a copy: batches of 21, each issue's blocked-by
// relations read with it.
std::vector<api::TaskDetail> get_tasks_for_copy(GitHubProjectsSource& source,
                                                const std::vector<std::string>& ids,
                                                const api::PageRequest& comments);

// Success when a status of the category can be written to an item of the
// kind (`target`, or a new one); else the refusal the write would meet.
api::SourceResult<void> check_status_placement(GitHubProjectsSource& source, api::ItemKind kind,
                                               api::StatusCategory category,
                                               const std::optional<std::string>& target);

// The status an item of the kind written with a status of the category
// reads back with: the option the category maps to, on an open or closed
// issue as its target says. None for a category this source does not map.
std::optional<api::Status> status_read_back(const GitHubProjectsSource& source, api::ItemKind kind,
                                            api::StatusCategory category);

}  // namespace veltrax::github
