/*
 * Gathers one task's comments across pages into a single list. The first entry point reads page
 * one and hands it to the second, which checks each page, stores it and asks for the next until no
 * cursor is left.
 */
#include "veltrax-core/engine/comments.hpp"

#include <iterator>
#include <utility>

#include "veltrax-core/engine/fetch.hpp"
#include "veltrax-core/engine/helpers.hpp"
#include "veltrax-core/plan.hpp"

namespace veltrax::core {

CommentWalk walk_task_comments(api::TaskSource& source, const api::NativeId& task) {
  const std::uint32_t limit = source_page_size(source.capabilities());
  auto first = source.task_comments(task, api::PageRequest{.cursor = std::nullopt, .limit = limit});
  if (!first) return std::unexpected(std::move(first).error());
  if (!first->has_value()) return std::optional<std::vector<api::Comment>>{};
  return walk_task_comments_from(source, task, std::move(**first), limit);
}

CommentWalk walk_task_comments_from(api::TaskSource& source, const api::NativeId& task,
                                    api::Page<api::Comment> first, std::uint32_t limit) {
  std::vector<api::Comment> collected;
  // The first page was asked without a cursor, so nothing is sent yet.
  CursorGuard guard(kWalkingComments);
  // Lives across all pages, so a comment repeated on a later page ends the walk just as one
  // repeated within a page does.
  RowsSeen seen(kWalkingComments);
  api::Page<api::Comment> page = std::move(first);
  for (;;) {
    if (auto length = check_page_length(page.items.size(), limit); !length) {
      return std::unexpected(std::move(length).error());
    }
    if (auto repeated = guard.check(page.next, page.items.size())) {
      return std::unexpected(std::move(*repeated));
    }
    for (const api::Comment& comment : page.items) {
      if (auto twice = seen.check(row_identity(comment))) return std::unexpected(std::move(*twice));
    }
    // The items are moved out only after the identity loop above has read them.
    collected.insert(collected.end(), std::make_move_iterator(page.items.begin()),
                     std::make_move_iterator(page.items.end()));
    if (!page.next) return std::optional<std::vector<api::Comment>>{std::move(collected)};
    // Recorded before the next page is checked: if page one gives cursor "a" and page two gives
    // "a" again, the check on page two stops the walk.
    guard.sent(page.next);
    auto answer = source.task_comments(task, api::PageRequest{.cursor = page.next, .limit = limit});
    if (!answer) return std::unexpected(std::move(answer).error());
    // The task vanished between pages, so the comments gathered so far are dropped and it counts
    // as missing.
    if (!answer->has_value()) return std::optional<std::vector<api::Comment>>{};
    page = std::move(**answer);
  }
}

}  // namespace veltrax::core
