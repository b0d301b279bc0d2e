#include "veltrax-core/engine/comments.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <set>
#include <string>
#include <utility>

#include "veltrax-core/engine/helpers.hpp"

namespace veltrax::core {
namespace {

std::uint32_t comment_page_limit(api::TaskSource& source) {
  return std::max<std::uint32_t>(source.capabilities().max_page_size, 1);
}

}  // namespace

CommentWalk walk_task_comments(api::TaskSource& source, const api::NativeId& task) {
  const std::uint32_t limit = comment_page_limit(source);
  auto first = source.task_comments(task, api::PageRequest{.cursor = std::nullopt, .limit = limit});
  if (!first) return std::unexpected(std::move(first).error());
  if (!first->has_value()) return std::optional<std::vector<api::Comment>>{};
  return walk_task_comments_from(source, task, std::move(**first), limit);
}

CommentWalk walk_task_comments_from(api::TaskSource& source, const api::NativeId& task,
                                    api::Page<api::Comment> first, std::uint32_t limit) {
  std::vector<api::Comment> collected;
  // Every cursor this walk has sent: a page naming any of them again would
  // lead the walk round in a circle.
  std::set<std::string, std::less<>> sent;
  api::Page<api::Comment> page = std::move(first);
  for (;;) {
    if (auto length = check_page_length(page.items.size(), limit); !length) {
      return std::unexpected(std::move(length).error());
    }
    if (page.next && sent.contains(page.next->text)) {
      return std::unexpected(api::SourceError::malformed(
          "the source returned the cursor it was given while walking a task's comments, so the "
          "walk would never end"));
    }
    collected.insert(collected.end(), std::make_move_iterator(page.items.begin()),
                     std::make_move_iterator(page.items.end()));
    if (!page.next) return std::optional<std::vector<api::Comment>>{std::move(collected)};
    sent.insert(page.next->text);
    auto answer = source.task_comments(task, api::PageRequest{.cursor = page.next, .limit = limit});
    if (!answer) return std::unexpected(std::move(answer).error());
    if (!answer->has_value()) return std::optional<std::vector<api::Comment>>{};
    page = std::move(**answer);
  }
}

}  // namespace veltrax::core
