// Removing an item by deleting the issue that holds it (GitHub drops the
// board item with it). A delete removes only the kind it is asked for: an
// id of another kind, like an id the board does not hold, sends nothing.
// A draft item has no issue to delete and is refused.
#pragma once

#include <string_view>

#include "veltrax-github-projects/records.hpp"
#include "veltrax-plugin-api/source.hpp"

namespace veltrax::github {

struct GitHubProjectsSource;

api::SourceResult<void> delete_item(GitHubProjectsSource& source, std::string_view id,
                                    const BoardKind& kind);

// Deletes the issue and forgets it in every view. Once GitHub took the
// deletion, a view left inconsistent answers the next read instead of
// failing this one.
api::SourceResult<void> delete_issue(GitHubProjectsSource& source, std::string_view id);

}  // namespace veltrax::github
