#include "veltrax-github-projects/cache_hooks.hpp"

#include "veltrax-github-projects/records.hpp"
#include "veltrax-github-projects/source.hpp"

namespace veltrax::github {

namespace {

// The comments a context of `key` carries: the memory's complete list, else
// the primed map, else none (never seen whole, or primed from a null).
std::optional<CommentRecord> cache_hook_comments(const GitHubProjectsSource& source,
                                                 std::string_view key) {
  if (auto remembered = source.primed.issue_comment_bodies(key)) {
    CommentRecord comments;
    for (auto& [id, body] : *remembered) comments.insert_or_assign(std::move(id), std::move(body));
    return comments;
  }
  auto primed = source.primed.primed_values(key);
  if (!primed || !primed->usable) return std::nullopt;
  return std::move(primed->values);
}

}  // namespace

std::optional<nlohmann::json> cache_context(GitHubProjectsSource& source, std::string_view key) {
  std::optional<Resolved> record;
  {
    auto records = source.views.resolved_items.lock();
    if (!records) return std::nullopt;
    const auto held = (**records).find(std::string(key));
    if (held == (**records).end()) return std::nullopt;
    record = held->second;
  }
  if (!record->kind.is_task()) return std::nullopt;
  Context context{kSnapshotVersion, std::move(*record), cache_hook_comments(source, key)};
  return write_context_record(context);
}

std::optional<nlohmann::json> cache_board_context(GitHubProjectsSource& source) {
  std::optional<BoardFields> view;
  {
    auto held = source.views.board_fields.lock();
    if (!held) return std::nullopt;
    view = **held;
  }
  std::vector<Resolved> records;
  if (!view) {
    auto held = source.views.resolved_items.lock();
    if (!held) return std::nullopt;
    for (const auto& [id, record] : **held) records.push_back(record);
  }
  auto board = choose_board_snapshot(view, records);
  if (!board) return std::nullopt;
  return write_board_record(*board);
}

bool prime_cache_context(GitHubProjectsSource& source, std::string_view key,
                         const nlohmann::json& context, const nlohmann::json* board) {
  auto accepted = accept_task_snapshot(key, context, board);
  if (!accepted) return false;
  const std::string id(key);
  {
    auto records = source.views.resolved_items.lock();
    if (!records) return false;
    (**records).insert_or_assign(id, std::move(accepted->item));
  }
  // The cache primes only a copy it holds current for the write at hand.
  note_vouched_record(source, id);
  const bool usable = accepted->comments.has_value();
  source.primed.set_primed_values(
      id, {usable, std::move(accepted->comments).value_or(CommentRecord{})});
  // What the cache kept is newer than a list remembered before it was
  // primed; without this a read-back context would export that older list.
  source.primed.set_issue_comments(id, std::nullopt);
  if (accepted->board_fields) {
    auto view = source.views.board_fields.lock();
    if (view && !**view) **view = std::move(*accepted->board_fields);
  }
  return true;
}

void forget_cached_item(GitHubProjectsSource& source, std::string_view key) {
  if (auto records = source.views.resolved_items.lock()) (**records).erase(std::string(key));
  source.primed.forget_primed(std::string(key));
  if (auto view = source.views.board_fields.lock()) (**view).reset();
}

}  // namespace veltrax::github
