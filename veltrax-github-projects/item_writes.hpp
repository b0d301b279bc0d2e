// The whole-item writes of the GitHub Projects source as the source face
// calls them: what each kind checks before `write_item` (a task's delivery
// lists and priority, a document's absent dependencies), the record it hands
// over, and the deletes, each removing only its own kind.
#pragma once

#include <optional>

#include "veltrax-github-projects/records.hpp"
#include "veltrax-plugin-api/asset.hpp"
#include "veltrax-plugin-api/source.hpp"

namespace veltrax::github {

struct GitHubProjectsSource;

// With `assets` the content came from a template and its images are stored
// as attachments.
api::SourceResult<api::AssetsWritten> write_task(GitHubProjectsSource& source,
                                                 const api::TaskWrite& write,
                                                 const std::optional<api::AssetWrite>& assets);
api::SourceResult<api::AssetsWritten> write_project(GitHubProjectsSource& source,
                                                    const api::ProjectWrite& write);
api::SourceResult<api::AssetsWritten> write_document(GitHubProjectsSource& source,
                                                     const api::DocumentWrite& write,
                                                     const std::optional<api::AssetWrite>& assets);

// The checks of the matching write above, and those of `write_item` before
// its first mutation (`check_item`); nothing is written.
api::SourceResult<void> check_item_write(GitHubProjectsSource& source,
                                         const api::AnyItemWrite& write);

}  // namespace veltrax::github
