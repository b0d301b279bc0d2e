// The reads every item operation of the GitHub Projects source stands on:
// one item by its id (an issue, or a draft item on the board), a project's
// tasks, one page of the board, and this run's own records laid over a list
// GitHub answered. A read never fails because an item is missing: an id that
// names nothing, a node that is no item of this board, or a project id that
// is no issue all read as absent, and the calling operation decides what
// absence means.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "veltrax-github-projects/records.hpp"
#include "veltrax-plugin-api/source.hpp"

namespace veltrax::github {

struct GitHubProjectsSource;

// The variables of the reads that select an issue whole: `id`, `first` 100,
// `nestedFirst` 50, `boardItems` 3, `duplicates` true.
nlohmann::json issue_read_variables(std::string_view id);

// The `node` a read by id answers; none when GitHub could not resolve the id
// or answered a null node.
api::SourceResult<std::optional<nlohmann::json>> read_node(GitHubProjectsSource& source,
                                                           const std::string& document,
                                                           const nlohmann::json& variables);

// The item whose issue or draft node id is `id`: a copy of this run's
// created record when it holds one (nothing sent), else what GitHub holds.
api::SourceResult<std::optional<Resolved>> read_issue(GitHubProjectsSource& source,
                                                      std::string_view id);

// The record this run holds for the id (primed records included), else
// `read_issue` of it.
api::SourceResult<std::optional<Resolved>> resolve_item(GitHubProjectsSource& source,
                                                        std::string_view id);

// A copy of the record of `records` with that id, else `read_issue` of it.
api::SourceResult<std::optional<Resolved>> find_or_read_issue(GitHubProjectsSource& source,
                                                              std::span<const Resolved> records,
                                                              std::string_view id);

// The sub-issues of the project's issue that are issues on this board, in
// GitHub's order; absent when the id names nothing or no issue.
api::SourceResult<std::optional<std::vector<Resolved>>> read_project_tasks(
    GitHubProjectsSource& source, std::string_view project_id);

// The board's `projectV2` object of one page of its items (at most 100).
api::SourceResult<nlohmann::json> read_board_page(GitHubProjectsSource& source, std::uint32_t first,
                                                  const std::optional<std::string>& after);

// `list` with this run's created and written issues laid over it: a listed
// item is replaced by the run's record (keeping the later update time), an
// unlisted one appended. Each such record also enters the resolved records.
api::SourceResult<std::vector<Resolved>> merge_run_records(GitHubProjectsSource& source,
                                                           std::vector<Resolved> list);

// A draft item of this board by its draft issue's node id; absent when the
// draft sits on no board, on another owner's board or on another board.
// Unlike the issue reads, an id GitHub cannot resolve is a failure here.
api::SourceResult<std::optional<Resolved>> read_draft(GitHubProjectsSource& source,
                                                      std::string_view id);

}  // namespace veltrax::github
