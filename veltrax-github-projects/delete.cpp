#include "veltrax-github-projects/delete.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "veltrax-github-projects/board_item.hpp"
#include "veltrax-github-projects/operations.hpp"
#include "veltrax-github-projects/reads.hpp"
#include "veltrax-github-projects/source.hpp"
#include "veltrax-github-projects/views.hpp"

namespace veltrax::github {

api::SourceResult<void> delete_item(GitHubProjectsSource& source, std::string_view id,
                                    const BoardKind& kind) {
  auto record = resolve_item(source, id);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return {};
  // The board holds every kind under one id space: another kind's id is
  // refused rather than deleted, so no caller takes it for gone.
  if (!((*record)->kind == kind)) {
    return std::unexpected(api::SourceError::refused(
        fmt::format("GitHub item {} is a {}, not a {}, so it was not deleted; next: delete it as "
                    "a {}, or name a {}",
                    id, word((*record)->kind), word(kind), word((*record)->kind), word(kind))));
  }
  if ((*record)->content_kind == ContentKind::draft_issue) {
    return std::unexpected(api::SourceError::refused(
        fmt::format("GitHub item {} is a draft, and this source removes an item by deleting its "
                    "issue; next: remove it from the board by hand",
                    id)));
  }
  return delete_issue(source, id);
}

api::SourceResult<void> send_issue_deletion(GitHubProjectsSource& source, std::string_view id) {
  const nlohmann::json variables{{"input", {{"issueId", id}}}};
  auto answer = send_checked_request(source, DELETE_ISSUE, variables);
  if (!answer) return std::unexpected(std::move(answer.error()));
  const nlohmann::json* repository = json_at(*answer, "/deleteIssue/repository");
  if (repository == nullptr || repository->is_null()) {
    return std::unexpected(
        api::SourceError::malformed("GitHub issue deletion returned no repository"));
  }
  return {};
}

api::SourceResult<void> delete_issue(GitHubProjectsSource& source, std::string_view id) {
  if (auto sent = send_issue_deletion(source, id); !sent) return sent;
  // The issue is gone already; a view that could not be brought in line
  // with that is answered, so the caller does not trust it.
  return forget_item_everywhere(source.views, id);
}

}  // namespace veltrax::github
