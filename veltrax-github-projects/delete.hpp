// Removing an item by deleting the issue that holds it (GitHub drops the
// board item with it). A delete removes only the kind it is asked for: an
// id of another kind is refused, naming both kinds, and sends nothing; an id
// the board does not hold is gone already. A draft item has no issue to
// delete and is refused.
#pragma once

#include <string_view>

#include "veltrax-github-projects/records.hpp"
#include "veltrax-plugin-api/source.hpp"

namespace veltrax::github {

struct GitHubProjectsSource;

api::SourceResult<void> delete_item(GitHubProjectsSource& source, std::string_view id,
                                    const BoardKind& kind);

// A user's delete: the item taken off the board (a draft goes with its
// board item), or with `whole` its issue deleted as `delete_item` does. The
// same refusal of another kind's id; an id the board does not hold is gone
// already.
api::SourceResult<void> remove_board_item(GitHubProjectsSource& source, std::string_view id,
                                          const BoardKind& kind, bool whole);

// Sends the deletion of the issue and checks GitHub's answer; nothing else.
// The undo of a creation uses it: the new issue was never recorded in a view.
api::SourceResult<void> send_issue_deletion(GitHubProjectsSource& source, std::string_view id);

// Deletes the issue and forgets it in every view. A view found left
// inconsistent fails the call with its error, the issue being gone already.
api::SourceResult<void> delete_issue(GitHubProjectsSource& source, std::string_view id);

}  // namespace veltrax::github
