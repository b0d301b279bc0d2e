/*
 * Changes a task's comments by reading the whole task file, altering the comment list in memory
 * and writing the whole file back. Each operation checks its input first, then takes the file's
 * lock and parses the task, changes the list, and hands the held state to one shared write step.
 * That step renders the new text, parses it again and refuses when the comments, the content or
 * the stored answers would not come back the same. Only then is the file replaced, against the
 * identity noted when it was read. A batch of copies follows the same path once, with an index by
 * id in place of a search per step.
 */
#include "veltrax-local-md/comment_ops.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "veltrax-local-md/answers.hpp"
#include "veltrax-local-md/comments.hpp"
#include "veltrax-local-md/files.hpp"
#include "veltrax-local-md/item_file.hpp"
#include "veltrax-local-md/layout.hpp"
#include "veltrax-local-md/source.hpp"

namespace veltrax::local_md {

namespace {

using api::SourceResult;

// A task file read for a change, held against other writers of this process
// until the change is written.
struct HeldComments {
  // Owned here so that the lock lasts as long as the operation holds this struct, which covers the
  // replacement. Declared first, it is released after the other members are destroyed.
  ItemFileLock lock;
  // Operations change the comments list in here while the text stays as it was read. The check
  // before writing needs both: the list as the wanted result, the text as the old state to compare
  // with.
  TaskCommentsFile file;
  // Taken by the same read that gave the text, and passed to the replacement, which uses it to
  // tell whether the file is still the one that was read.
  FileIdentity identity;
};

// The task's comments for a change; none when no file holds the task. The
// file must read as a task.
SourceResult<std::optional<HeldComments>> hold_task_comments(const LocalMdSource& source,
                                                             const api::NativeId& id) {
  // There are two levels of result: an error when the lookup fails, and an empty optional when it
  // succeeds but finds no file. Callers test them in that order.
  auto path = locate_item_file(source.root(), ItemKind::task, id);
  if (!path) return std::unexpected(std::move(path.error()));
  if (!*path) return std::nullopt;
  // The lock has to come before the read. Taken after it, another writer of this process could
  // replace the file in between, and the change would be built on old text.
  auto lock = lock_item_file(**path);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto read = read_item_file(**path);
  if (!read) return std::unexpected(std::move(read.error()));
  // Only the verdict matters here, and the parsed record is dropped. It runs before the text is
  // moved into the comments file on the next step, and stops a comment write to a file that does
  // not read as a task.
  if (auto record = parse_task_file(source, false, **path, read->text); !record) {
    return std::unexpected(std::move(record.error()));
  }
  auto file = parse_task_comments(std::move(**path), std::move(read->text));
  if (!file) return std::unexpected(std::move(file.error()));
  return std::optional<HeldComments>(
      HeldComments{std::move(*lock), std::move(*file), read->identity});
}

// Where `offset` of the new text, in the part before its comments section,
// stood in the old text: the section's rendering normalises one leading
// line break of that part.
std::size_t offset_in_old_text(const TaskCommentsFile& file, std::size_t offset) {
  // The old body part ahead of the section, or the whole body when the file had no section, since
  // section_start is then the end of the text.
  const std::string_view old_part =
      std::string_view(file.text).substr(file.body_start, file.section_start - file.body_start);
  std::size_t dropped = 0;
  if (old_part.starts_with("\r\n")) {
    dropped = 2;
  } else if (old_part.starts_with('\n')) {
    dropped = 1;
  }
  const std::string_view kept = old_part.substr(dropped);
  // When a second line break follows the dropped one, the new text has one plain line break in
  // front of it. So a body starting with two LF breaks shifts by 1 - 1 = 0, one starting with two
  // CRLF breaks by 2 - 1 = 1, and one starting with a single CRLF by 2. The subtraction cannot
  // wrap: with nothing dropped, the part starts with no break and nothing is added.
  const std::size_t added = kept.starts_with('\n') || kept.starts_with("\r\n") ? 1 : 0;
  // Capped at the old text's end, because the caller turns the result into an iterator into that
  // text.
  return std::min(offset + dropped - added, file.text.size());
}

// What a task file keeps beside its comments, as a reader cuts it from the
// body part before the comments section: the content, and the text of the
// stored answers block.
struct ContentAndAnswers {
  std::optional<std::string> content;
  // A view into the text that was split, so that text must outlive this struct. Equality compares
  // the characters, not the addresses, which lets a value cut from the old text match one cut from
  // the new.
  std::optional<std::string_view> answers;
  bool operator==(const ContentAndAnswers&) const = default;
};
// Cuts one text the way a reader would, so that two texts can be compared by what they mean rather
// than byte by byte. With an answers block, the content is trimmed as having something after it,
// whether or not a comments section follows, because the block itself does.
ContentAndAnswers content_and_answers(std::string_view before_section, bool section_follows) {
  const auto answers = split_template_answers(before_section);
  if (!answers) return {trim_body(before_section, section_follows), std::nullopt};
  return {trim_body(answers->before, true), answers->yaml};
}

// The new text of the task file with its comments as changed, once it is
// sure to read back with exactly those comments, and with the content and
// stored answers it held. Content edited by hand can
// hold a `## Comments` heading with comment markers that the reader would
// take for the section instead (swallowing a new comment, or turning up
// once the real ones are gone): such a change is refused, naming the line.
SourceResult<std::string> comments_text_reading_back(const TaskCommentsFile& file) {
  // Set by the rendering to the place where it put the section, and compared below with the place
  // where the parser finds one.
  std::size_t meant = 0;
  std::string text = render_comments_section(file, &meant);
  // The old body_start is used on the new text too, which relies on the rendering leaving the
  // front matter before it at the same length.
  const auto section = parse_comments_section(std::string_view(text).substr(file.body_start));
  const std::size_t found = section ? file.body_start + section->start : text.size();
  // Position and comments must both match. With no section found, found is the end of the text and
  // the list counts as empty, so removing the last comment passes only when the parser sees no
  // section at all.
  if (found == meant &&
      (section ? section->comments : std::vector<api::Comment>{}) == file.comments) {
    const std::string_view old_text = file.text;
    // Both sides are cut by the same function, each with its own flag for whether a section
    // follows. Adding the first comment turns that flag from false to true, which can change how
    // the end of the content is trimmed; the comparison catches that.
    const auto held =
        content_and_answers(old_text.substr(file.body_start, file.section_start - file.body_start),
                            file.section_start < old_text.size());
    const auto reads =
        content_and_answers(std::string_view(text).substr(file.body_start, found - file.body_start),
                            section.has_value());
    if (reads == held) return text;
    return std::unexpected(api::SourceError::refused(fmt::format(
        "{}: cannot change this task's comments: the file would not read back with the "
        "content and stored template answers it holds; next: end the task's content with a "
        "line break by hand, then write the comment again",
        file.path.string())));
  }
  // The parser takes the first heading that reads as a section, so a find ahead of the intended
  // place means that a heading within the content won.
  if (found < meant) {
    const std::size_t old_offset = offset_in_old_text(file, found);
    // Counted from the content's first line, as the message says: the body
    // after the front matter, less the one line break a reader drops there.
    std::size_t content_start = file.body_start;
    const std::string_view body = std::string_view(file.text).substr(file.body_start);
    if (body.starts_with("\r\n")) {
      content_start += 2;
    } else if (body.starts_with('\n')) {
      content_start += 1;
    }
    // Keeps the range counted below from running backwards should the heading lie before the
    // computed start.
    content_start = std::min(content_start, old_offset);
    const auto line = 1 + std::count(file.text.begin() + static_cast<long>(content_start),
                                     file.text.begin() + static_cast<long>(old_offset), '\n');
    return std::unexpected(api::SourceError::refused(fmt::format(
        "{}: cannot change this task's comments: line {} of its content is a `{}` heading "
        "followed by comment marker lines, which this source would read as the task's comments "
        "section in place of the comments written; next: change that heading in the task's "
        "content, then write the comment again",
        file.path.string(), line, kCommentsHeading)));
  }
  // Reached when the section is found later than intended, or not at all, or in its place but with
  // comments that differ from the list.
  return std::unexpected(api::SourceError::refused(fmt::format(
      "{}: cannot change this task's comments: the file would not read back with the comments "
      "as written; next: tidy the task's comments section by hand, then write the comment again",
      file.path.string())));
}

// Writes the task file with its comments as changed, after checking that it
// reads back so.
SourceResult<void> write_comments(const HeldComments& held) {
  auto text = comments_text_reading_back(held.file);
  if (!text) return std::unexpected(std::move(text.error()));
  return replace_keeping_mode(held.file.path, *text, held.identity);
}

// Gives a pointer into the vector, valid only until the vector grows or loses an element; null
// when no comment has the id.
api::Comment* find_comment(std::vector<api::Comment>& comments, const api::NativeId& id) {
  const auto found = std::find_if(comments.begin(), comments.end(),
                                  [&](const api::Comment& comment) { return comment.id == id; });
  return found == comments.end() ? nullptr : &*found;
}

// An absent time stays absent, so the caller can choose its own fallback; 10:00:05.750 becomes
// 10:00:05.
std::optional<api::Timestamp> whole_second_of(const std::optional<api::Timestamp>& time) {
  if (!time) return std::nullopt;
  return drop_fraction(*time);
}

// The comment stored for a copy under `id` in `file`.
api::Comment comment_from_copy(const TaskCommentsFile& file, const api::CommentCopy& copy,
                               api::NativeId id, api::Timestamp now) {
  api::Comment comment;
  comment.id = std::move(id);
  comment.author = copy.origin.author;
  comment.created_at = whole_second_of(copy.origin.created_at).value_or(now);
  comment.updated_at = whole_second_of(copy.origin.updated_at).value_or(now);
  comment.body = comment_body_for(file, copy.body.str());
  // The origin is stored as given, so its times keep their fractions and may be absent, even where
  // the comment's own times above were cut or filled in with now.
  comment.origin = copy.origin;
  return comment;
}

// What a copy's comment can be refused for before any file is read.
SourceResult<void> check_comment_copy(const api::CommentCopy& copy) {
  if (copy.origin.author) {
    if (auto checked = check_comment_author(*copy.origin.author); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }
  if (auto checked = check_copy_origin(copy.origin); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return check_comment_body(copy.body.str());
}

// A task's comments with their positions by id, for a run of changes that
// each find a comment by its id.
class IndexedComments {
 public:
  explicit IndexedComments(std::vector<api::Comment>& comments)
      : comments_(comments), removed_(comments.size(), false) {
    // Duplicate ids would keep only the first position, but parse_task_comments has already
    // refused a file with two comments of one id.
    for (std::size_t i = 0; i < comments.size(); ++i) at_.emplace(comments[i].id, i);
  }

  api::Comment* find(const api::NativeId& id) {
    const auto found = at_.find(id);
    return found == at_.end() ? nullptr : &comments_[found->second];
  }
  const api::Comment& add(api::Comment comment) {
    // The id is indexed before the comment is moved from on the next line, and the current size is
    // the position it is about to take.
    at_.emplace(comment.id, comments_.size());
    comments_.push_back(std::move(comment));
    removed_.push_back(false);
    return comments_.back();
  }
  bool remove(const api::NativeId& id) {
    const auto found = at_.find(id);
    if (found == at_.end()) return false;
    // The comment is only marked, so the positions held for the others stay right. Dropping the id
    // from the index makes it free at once: a later step can add a comment under it.
    removed_[found->second] = true;
    at_.erase(found);
    return true;
  }
  // The comments left, in order.
  void settle() {
    // Moves each kept comment down over the gaps: of A, B, C, D with B removed, C goes to 1 and D
    // to 2, and the list is cut to 3. The index is not updated, so no find, add or remove may
    // follow.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < comments_.size(); ++i) {
      if (removed_[i]) continue;
      if (kept != i) comments_[kept] = std::move(comments_[i]);
      ++kept;
    }
    comments_.resize(kept);
  }

 private:
  std::vector<api::Comment>& comments_;
  std::unordered_map<std::string, std::size_t> at_;
  std::vector<bool> removed_;
};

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
  // The id is picked against the list read under the lock, so it cannot clash with a comment
  // another writer of this process added before.
  auto fresh = new_comment_id(comments);
  api::Comment added;
  added.id = std::move(fresh.id);
  added.author = comment.author;
  added.created_at = fresh.time;
  added.updated_at = fresh.time;
  added.body = comment_body_for((*held)->file, comment.body.str());
  // Copied rather than moved in, because the same comment is returned once the write has
  // succeeded.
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
  edited->body = comment_body_for((*held)->file, body.str());
  edited->updated_at = comment_time_now();
  if (auto written = write_comments(**held); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // Copies the comment out while the held list it points into is still alive.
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
  // The pointer's distance from the start of the storage is the comment's index. Erasing leaves
  // the pointer stale, so the answer below uses the id passed in.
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
  // One reading of the clock, so a copy whose origin has neither time gets the same value for
  // both.
  const api::Timestamp now = comment_time_now();
  api::Comment stored;
  if (existing) {
    api::Comment* replaced = find_comment(comments, *existing);
    // A named comment that is gone ends the operation without writing; the copy is not appended in
    // its stead.
    if (replaced == nullptr) return std::nullopt;
    *replaced = comment_from_copy((*held)->file, copy, *existing, now);
    stored = *replaced;
  } else {
    const api::NativeId& origin_id = copy.origin.id;
    // An origin id of "c1" is kept while no comment here has it; if "c1" is taken, or the origin
    // has no id, a fresh one is made.
    api::NativeId id = !origin_id.empty() && find_comment(comments, origin_id) == nullptr
                           ? origin_id
                           : new_comment_id(comments).id;
    stored = comment_from_copy((*held)->file, copy, std::move(id), now);
    comments.push_back(stored);
  }
  if (auto written = write_comments(**held); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return std::optional(std::move(stored));
}

api::CommentCopiesDone write_task_comment_copies(const LocalMdSource& source,
                                                 const api::NativeId& task,
                                                 const std::vector<api::CommentCopyStep>& steps) {
  api::CommentCopiesDone run;
  // Steps may already be recorded as done when the write fails, so they are cleared before the
  // error is set: nothing of them reached the file.
  const auto fail = [&](api::SourceError error) {
    run.done.clear();
    run.failure = std::move(error);
    return std::move(run);
  };
  // Goes through the copies ahead of any file access, so a bad copy in the last step stops the run
  // before the first step is applied. Deletes have nothing to check.
  for (const api::CommentCopyStep& entry : steps) {
    if (const auto* write = std::get_if<api::CommentCopyStep::Write>(&entry.step)) {
      if (auto checked = check_comment_copy(write->copy); !checked) {
        return fail(std::move(checked.error()));
      }
    }
  }
  // An empty run answers without looking for the task, so it does not report a missing one as
  // gone.
  if (steps.empty()) return run;
  auto held = hold_task_comments(source, task);
  if (!held) return fail(std::move(held.error()));
  if (!*held) {
    run.task_gone = true;
    return run;
  }
  auto& comments = (*held)->file.comments;
  // Each step adds at most one comment, so this room is enough for the whole run and appending
  // does not reallocate the list.
  comments.reserve(comments.size() + steps.size());
  IndexedComments indexed(comments);
  const api::Timestamp now = comment_time_now();
  for (const api::CommentCopyStep& entry : steps) {
    api::CommentCopyDone done;
    if (const auto* gone = std::get_if<api::CommentCopyStep::Delete>(&entry.step)) {
      // A delete that finds nothing is no failure. It still gets an entry, with no deleted id set
      // here, so the entries line up with the steps by position.
      if (indexed.remove(gone->comment)) done.deleted = gone->comment;
      run.done.push_back(std::move(done));
      continue;
    }
    const auto& write = std::get<api::CommentCopyStep::Write>(entry.step);
    // Searches the list as earlier steps left it, including comments they added. An existing id
    // that is not found leads to an append below, where the single copy operation would answer
    // none.
    api::Comment* replaced = write.existing ? indexed.find(*write.existing) : nullptr;
    if (replaced != nullptr) {
      *replaced = comment_from_copy((*held)->file, write.copy, *write.existing, now);
      // A copy of the comment as this step leaves it; a later step that replaces or removes it
      // does not change this entry.
      done.written = *replaced;
      done.replaced = true;
    } else {
      const api::NativeId& origin_id = write.copy.origin.id;
      api::NativeId id = !origin_id.empty() && indexed.find(origin_id) == nullptr
                             ? origin_id
                             : new_comment_id([&](const std::string& fresh) {
                                 // Asks the index rather than the list, so that ids added earlier
                                 // in the run count as taken and removed ones do not, although
                                 // removed comments still sit in the list.
                                 return indexed.find(fresh) != nullptr;
                               }).id;
      done.written = indexed.add(comment_from_copy((*held)->file, write.copy, std::move(id), now));
    }
    run.done.push_back(std::move(done));
  }
  // Must come before the write, which renders the list as it stands: without it, comments marked
  // as removed would be written back.
  indexed.settle();
  if (auto written = write_comments(**held); !written) return fail(std::move(written.error()));
  return run;
}

}  // namespace veltrax::local_md
