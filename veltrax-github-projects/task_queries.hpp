// The list operations of the GitHub Projects source: tasks by one of four
// roads (a project's sub-issues, the items copied from one origin, the
// board's issue search walked with a `SearchPosition` cursor, or the whole
// board), projects, documents and labels. Each reads a candidate list,
// kept in the source's views for the rest of the command, re-tests every
// candidate locally and pages the result.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrax-github-projects/records.hpp"
#include "veltrax-plugin-api/source.hpp"

namespace veltrax::github {

struct GitHubProjectsSource;

api::SourceResult<api::Page<api::Task>> query_tasks(GitHubProjectsSource& source,
                                                    const api::TaskQuery& query,
                                                    const api::PageRequest& page);
api::SourceResult<api::Page<api::Project>> query_projects(GitHubProjectsSource& source,
                                                          const api::ProjectQuery& query,
                                                          const api::PageRequest& page);
api::SourceResult<api::Page<api::Document>> query_documents(GitHubProjectsSource& source,
                                                            const api::DocumentQuery& query,
                                                            const api::PageRequest& page);
api::SourceResult<api::Page<api::Label>> board_labels(GitHubProjectsSource& source,
                                                      const api::PageRequest& page);

// The search road: one page of the walk over the board search of `terms`.
api::SourceResult<api::Page<api::Task>> walk_search_pages(GitHubProjectsSource& source,
                                                          const api::TaskQuery& query,
                                                          const std::optional<std::string>& terms,
                                                          const api::PageRequest& page);

// Every issue of the board, as the board search lists it; from the board
// listing when the search reaches GitHub's cap.
api::SourceResult<std::vector<Resolved>> read_board_issues(GitHubProjectsSource& source);

// Every item of the board as this run knows it.
api::SourceResult<std::vector<Resolved>> read_board_items(GitHubProjectsSource& source);

// The items under the project a reference names: its id, else its title.
api::SourceResult<std::vector<Resolved>> read_project_items(GitHubProjectsSource& source,
                                                            const std::string& reference);

// The issues a project or document text finds, kept for the command; none
// when the text does not narrow.
api::SourceResult<std::optional<std::vector<Resolved>>> read_narrowed_issues(
    GitHubProjectsSource& source, const std::optional<api::TextQuery>& text);

}  // namespace veltrax::github
