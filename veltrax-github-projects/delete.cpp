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
  if (!*record || !((*record)->kind == kind)) return {};
  if ((*record)->content_kind == ContentKind::draft_issue) {
    return std::unexpected(api::SourceError::refused(
        fmt::format("GitHub item {} is a draft, and this source removes an item by deleting its "
                    "issue; next: remove it from the board by hand",
                    id)));
  }
  return delete_issue(source, id);
}

api::SourceResult<void> delete_issue(GitHubProjectsSource& source, std::string_view id) {
  const nlohmann::json variables{{"input", {{"issueId", id}}}};
  auto answer = send_checked_request(source, DELETE_ISSUE, variables);
  if (!answer) return std::unexpected(std::move(answer.error()));
  const nlohmann::json* repository = json_at(*answer, "/deleteIssue/repository");
  if (repository == nullptr || repository->is_null()) {
    return std::unexpected(
        api::SourceError::malformed("GitHub issue deletion returned no repository"));
  }
  // The issue is gone: a poisoned view keeps its mark and answers the next
  // read that uses it.
  (void)forget_item_everywhere(source.views, id);
  return {};
}

}  // namespace veltrax::github
