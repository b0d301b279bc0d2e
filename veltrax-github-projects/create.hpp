// The issue of a new item: the repository it is created in (the item's one
// named repository, else its project's, else the `repository` setting,
// which every new item needs since a board has no repository of its own),
// the one read that brings the board's fields and that repository's id
// together, and the creation: `createIssue`, then `addProjectV2ItemById`.
// A new issue is deleted again after any failure that follows its creation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "veltrax-github-projects/assets.hpp"
#include "veltrax-plugin-api/source.hpp"

namespace veltrax::github {

struct GitHubProjectsSource;
struct ItemWriteView;

api::SourceResult<OwnerName> choose_destination(GitHubProjectsSource& source,
                                                const ItemWriteView& view);

// Sends nothing when the command already holds the board, its fields or the
// repository's id.
api::SourceResult<void> prefetch_board_and_repository(GitHubProjectsSource& source,
                                                      const OwnerName& destination,
                                                      const ItemWriteView& view);

// The `repository` of an answer recorded as the destination's id.
api::SourceResult<std::string> read_destination_repository(GitHubProjectsSource& source,
                                                           const nlohmann::json& answer,
                                                           const OwnerName& destination,
                                                           const ItemWriteView& view);

api::SourceResult<std::string> destination_repository_id(GitHubProjectsSource& source,
                                                         const OwnerName& destination,
                                                         const ItemWriteView& view);

struct CreatedIssue {
  std::string id;       // the issue's node id
  std::string item_id;  // its board item's
  std::optional<std::string> url;
  std::optional<std::uint64_t> number;
};

// The issue an earlier creation of an item carrying `origin` left in the
// destination repository when its answer was lost: an issue of that
// repository on no board whose body's slot records that origin. It is added
// to the board `board_id` and its id answered; none when the repository
// holds no such issue. The repository's issues on no board are searched
// once a command, however many items it creates.
api::SourceResult<std::optional<std::string>> adopt_lost_creation(GitHubProjectsSource& source,
                                                                  const OwnerName& destination,
                                                                  std::string_view origin,
                                                                  std::string_view board_id);

// A failure of the creation once it was sent says that whether GitHub holds
// the issue is unknown, naming the repository and title to look for.
api::SourceResult<CreatedIssue> create_issue_on_board(GitHubProjectsSource& source,
                                                      const ItemWriteView& view,
                                                      const OwnerName& destination,
                                                      std::string_view board_id,
                                                      const std::optional<std::string>& body);

// Deletes the issue a write created after `failure` and answers the failure,
// saying so when the issue could not be deleted again.
api::SourceError undo_created_issue(GitHubProjectsSource& source, std::string_view issue_id,
                                    const std::optional<std::string>& url,
                                    api::SourceError failure);

// "GitHub created issue number is not an unsigned integer" for anything but
// an absent or null number or an unsigned integer.
api::SourceResult<std::optional<std::uint64_t>> read_created_issue_number(
    const nlohmann::json& issue);

}  // namespace veltrax::github
