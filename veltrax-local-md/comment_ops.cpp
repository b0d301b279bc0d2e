#include "veltrax-local-md/comment_ops.hpp"

#include <algorithm>

#include "veltrax-local-md/comments.hpp"
#include "veltrax-local-md/files.hpp"
#include "veltrax-local-md/item_file.hpp"
#include "veltrax-local-md/source.hpp"

namespace veltrax::local_md {

namespace {

using api::SourceResult;

// A task file read for a change, held against other writers of this process
// until the change is written.
struct HeldComments {
  ItemFileLock lock;
  TaskCommentsFile file;
  FileIdentity identity;
};

// The task's comments for a change; none when no file holds the task. The
// file must read as a task.
SourceResult<std::optional<HeldComments>> hold_task_comments(const LocalMdSource& source,
                                                             const api::NativeId& id) {
  auto path = locate_item_file(source.root(), ItemKind::task, id);
  if (!path) return std::unexpected(std::move(path.error()));
  if (!*path) return std::nullopt;
  auto lock = lock_item_file(**path);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto read = read_item_file(**path);
  if (!read) return std::unexpected(std::move(read.error()));
  if (auto record = parse_task_file(source, false, **path, read->text); !record) {
    return std::unexpected(std::move(record.error()));
  }
  auto file = parse_task_comments(std::move(**path), std::move(read->text));
  if (!file) return std::unexpected(std::move(file.error()));
  return std::optional<HeldComments>(
      HeldComments{std::move(*lock), std::move(*file), read->identity});
}

SourceResult<void> write_comments(const HeldComments& held) {
  return replace_keeping_mode(held.file.path, render_comments_section(held.file), held.identity);
}

api::Comment* find_comment(std::vector<api::Comment>& comments, const api::NativeId& id) {
  const auto found = std::find_if(comments.begin(), comments.end(),
                                  [&](const api::Comment& comment) { return comment.id == id; });
  return found == comments.end() ? nullptr : &*found;
}

std::optional<api::Timestamp> whole_second_of(const std::optional<api::Timestamp>& time) {
  if (!time) return std::nullopt;
  return drop_fraction(*time);
}

// The comment stored for a copy under `id`.
api::Comment comment_from_copy(const api::CommentCopy& copy, api::NativeId id, api::Timestamp now) {
  api::Comment comment;
  comment.id = std::move(id);
  comment.author = copy.origin.author;
  comment.created_at = whole_second_of(copy.origin.created_at).value_or(now);
  comment.updated_at = whole_second_of(copy.origin.updated_at).value_or(now);
  comment.body = copy.body.str();
  comment.origin = copy.origin;
  return comment;
}

}  // namespace

SourceResult<std::optional<api::Comment>> add_task_comment(const LocalMdSource& source,
                                                           const api::NativeId& task,
                                                           const api::NewComment& comment) {
  if (comment.author) {
    if (auto checked = check_comment_author(*comment.author); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }
  if (auto checked = check_comment_body(comment.body.str()); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto held = hold_task_comments(source, task);
  if (!held) return std::unexpected(std::move(held.error()));
  if (!*held) return std::nullopt;
  auto& comments = (*held)->file.comments;
  auto fresh = new_comment_id(comments);
  api::Comment added;
  added.id = std::move(fresh.id);
  added.author = comment.author;
  added.created_at = fresh.time;
  added.updated_at = fresh.time;
  added.body = comment.body.str();
  comments.push_back(added);
  if (auto written = write_comments(**held); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return std::optional(std::move(added));
}

SourceResult<std::optional<api::Comment>> edit_task_comment(const LocalMdSource& source,
                                                            const api::NativeId& task,
                                                            const api::NativeId& comment,
                                                            const api::CommentBody& body) {
  if (auto checked = check_comment_body(body.str()); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto held = hold_task_comments(source, task);
  if (!held) return std::unexpected(std::move(held.error()));
  if (!*held) return std::nullopt;
  api::Comment* edited = find_comment((*held)->file.comments, comment);
  if (edited == nullptr) return std::nullopt;
  edited->body = body.str();
  edited->updated_at = comment_time_now();
  if (auto written = write_comments(**held); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return std::optional(*edited);
}

SourceResult<std::optional<api::NativeId>> delete_task_comment(const LocalMdSource& source,
                                                               const api::NativeId& task,
                                                               const api::NativeId& comment) {
  auto held = hold_task_comments(source, task);
  if (!held) return std::unexpected(std::move(held.error()));
  if (!*held) return std::nullopt;
  auto& comments = (*held)->file.comments;
  const api::Comment* removed = find_comment(comments, comment);
  if (removed == nullptr) return std::nullopt;
  comments.erase(comments.begin() + (removed - comments.data()));
  if (auto written = write_comments(**held); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return std::optional(comment);
}

SourceResult<std::optional<api::Comment>> write_task_comment_copy(
    const LocalMdSource& source, const api::NativeId& task,
    const std::optional<api::NativeId>& existing, const api::CommentCopy& copy) {
  if (copy.origin.author) {
    if (auto checked = check_comment_author(*copy.origin.author); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }
  if (auto checked = check_copy_origin(copy.origin); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (auto checked = check_comment_body(copy.body.str()); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto held = hold_task_comments(source, task);
  if (!held) return std::unexpected(std::move(held.error()));
  if (!*held) return std::nullopt;
  auto& comments = (*held)->file.comments;
  const api::Timestamp now = comment_time_now();
  api::Comment stored;
  if (existing) {
    api::Comment* replaced = find_comment(comments, *existing);
    if (replaced == nullptr) return std::nullopt;
    *replaced = comment_from_copy(copy, *existing, now);
    stored = *replaced;
  } else {
    const api::NativeId& origin_id = copy.origin.id;
    api::NativeId id = !origin_id.empty() && find_comment(comments, origin_id) == nullptr
                           ? origin_id
                           : new_comment_id(comments).id;
    stored = comment_from_copy(copy, std::move(id), now);
    comments.push_back(stored);
  }
  if (auto written = write_comments(**held); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return std::optional(std::move(stored));
}

}  // namespace veltrax::local_md
