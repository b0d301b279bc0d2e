/*
 * Takes items off a GitHub board, either by deleting the issue behind them or by removing just the
 * board item. Both item-level calls first resolve the id, count an unresolved one as success, and
 * check its kind before sending a mutation. Once GitHub's answer confirms the change, the item is
 * dropped from `source.views`, so a failed request leaves those views as they were.
 */
#include "veltrax-github-projects/delete.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "veltrax-github-projects/board_item.hpp"
#include "veltrax-github-projects/operations.hpp"
#include "veltrax-github-projects/reads.hpp"
#include "veltrax-github-projects/source.hpp"
#include "veltrax-github-projects/views.hpp"

namespace veltrax::github {

namespace {

// The board holds every kind under one id space: another kind's id is
// refused rather than deleted, so no caller takes it for gone.
api::SourceResult<void> check_kind(const Resolved& record, std::string_view id,
                                   const BoardKind& kind) {
  if (record.kind == kind) return {};
  return std::unexpected(api::SourceError::refused(
      fmt::format("GitHub item {} is a {}, not a {}, so it was not deleted; next: delete it as "
                  "a {}, or name a {}",
                  id, word(record.kind), word(kind), word(record.kind), word(kind))));
}

}  // namespace

api::SourceResult<void> delete_item(GitHubProjectsSource& source, std::string_view id,
                                    const BoardKind& kind) {
  auto record = resolve_item(source, id);
  if (!record) return std::unexpected(std::move(record.error()));
  // The result has two layers: an outer error fails the call, while an empty record inside a good
  // result means there is nothing to delete.
  if (!*record) return {};
  if (auto checked = check_kind(**record, id, kind); !checked) return checked;
  // This has to come before `delete_issue`, which sends `id` as an `issueId` without looking at
  // the content kind.
  if ((*record)->content_kind == ContentKind::draft_issue) {
    return std::unexpected(api::SourceError::refused(
        fmt::format("GitHub item {} is a draft, and this source removes an item by deleting its "
                    "issue; next: remove it from the board by hand",
                    id)));
  }
  return delete_issue(source, id);
}

api::SourceResult<void> remove_board_item(GitHubProjectsSource& source, std::string_view id,
                                          const BoardKind& kind, bool whole) {
  auto record = resolve_item(source, id);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return {};
  if (auto checked = check_kind(**record, id, kind); !checked) return checked;
  if (whole) {
    if ((*record)->content_kind == ContentKind::draft_issue) {
      return std::unexpected(api::SourceError::refused(fmt::format(
          "GitHub item {} is a draft, which has no issue to delete; next: leave --with-issue "
          "out to take it off the board",
          id)));
    }
    return delete_issue(source, id);
  }
  // The removal mutation names the board and the board item, not `id`, which the deletion path
  // sends as the issue's id. Both values come from the resolved record, and without either one
  // nothing is sent.
  const auto board_id = board_project_id(**record);
  if (!board_id || (*record)->item_id.empty()) {
    return std::unexpected(api::SourceError::malformed(
        fmt::format("GitHub item {} was read without its place on the board", id)));
  }
  const nlohmann::json variables{
      {"input", {{"projectId", *board_id}, {"itemId", (*record)->item_id}}}};
  auto answer = send_checked_request(source, REMOVE_BOARD_ITEM, variables);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // An answer that names no deleted item counts as a failure, and returning here keeps the item in
  // the views.
  const nlohmann::json* removed = json_at(*answer, "/deleteProjectV2Item/deletedItemId");
  if (removed == nullptr || removed->is_null()) {
    return std::unexpected(
        api::SourceError::malformed("GitHub board item removal returned no deleted item"));
  }
  // An error from this call comes after GitHub confirmed the removal, so it does not mean that the
  // item is still on the board.
  return forget_item_everywhere(source.views, id);
}

api::SourceResult<void> send_issue_deletion(GitHubProjectsSource& source, std::string_view id) {
  const nlohmann::json variables{{"input", {{"issueId", id}}}};
  auto answer = send_checked_request(source, DELETE_ISSUE, variables);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // The repository in the answer serves only as confirmation that the deletion took effect; its
  // contents are not used.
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
