/*
 * Works out which origin a copied comment records, gathers what such copies would publish, and
 * runs planned comment writes while noting how to undo them. The origin is settled in
 * carried_origin, which the surface asks for each comment so that withheld origins stay out. For
 * the writes, the plan becomes steps handed to the source in one call; its answers are matched
 * back to the plan by position and put on the caller's undo log before an error is returned.
 */
#include "veltrax-core/engine/copy/comments.hpp"

#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/sha256.hpp"
#include "veltrax-core/engine/copy/resolve.hpp"
#include "veltrax-core/engine/engine.hpp"

namespace veltrax::core {

namespace {

// An edit or delete is undone by writing the copy back as it read; only a
// copy with an origin and a body can be written back.
std::optional<CommentBefore> comment_before_of(const api::Comment& comment) {
  if (!comment.origin || comment.body.empty()) return std::nullopt;
  return CommentBefore{comment.body, *comment.origin};
}

}  // namespace

// An origin the comment already has wins, so a copy of a copy still names the first comment and
// not the one in between.
api::CommentOrigin comment_origin_of(const api::Comment& comment, const std::string& task) {
  return comment.origin.value_or(api::CommentOrigin{
      task, comment.id, comment.author, comment.created_at, comment.updated_at, comment.url});
}

CarriedOrigin carried_origin(const Engine& engine, const PreparedItem& item,
                             const api::Comment& comment, const std::string& task) {
  const std::string own = item.id.to_string();
  const api::CommentOrigin origin = comment_origin_of(comment, own);
  // The digest covers task and id with a newline between them, so that task "a:1" with id "23" and
  // task "a:12" with id "3" hash differently. Author and times are kept; only the task, id and url
  // are replaced.
  const auto withheld = [&](std::string named) {
    return CarriedOrigin{
        api::CommentOrigin{std::move(named),
                           "sha256:" + platform::sha256_hex(origin.task + "\n" + origin.id),
                           origin.author, origin.created_at, origin.updated_at, std::nullopt},
        true};
  };
  if (item.private_into_public) return withheld(task);
  // A comment the task holds as a copy of one of a private source's.
  const auto named = GlobalId::from_str(origin.task);
  if (named && reference_exposes_private(engine, item.destination, *named, {})) {
    return withheld(own);
  }
  return {origin, false};
}

PublicationSurface carried_comments_surface(const Engine& engine, const PreparedItem& item) {
  PublicationSurface surface;
  if (!item.comments) return surface;
  // Without a counterpart there is no destination id to name yet. The empty string does not reach
  // the surface, because carried_origin uses this value only in withheld origins, which the loop
  // skips.
  const std::string task =
      item.counterpart ? GlobalId{item.destination, item.counterpart->id}.to_string() : "";
  for (const api::Comment& comment : *item.comments) {
    surface.text.push_back(comment.body);
    if (comment.author) surface.metadata.push_back(*comment.author);
    const CarriedOrigin carried = carried_origin(engine, item, comment, task);
    if (carried.withheld) continue;
    const api::CommentOrigin& origin = carried.origin;
    surface.metadata.push_back(origin.task);
    surface.metadata.push_back(origin.id);
    // An origin author is also added when the comment itself has none, since an absent author
    // differs from a present one. A comment without an origin takes its own author as the
    // origin's, so the name is not listed twice.
    if (origin.author && origin.author != comment.author)
      surface.metadata.push_back(*origin.author);
    if (origin.url) add_value_strings(nlohmann::json(*origin.url), surface);
  }
  return surface;
}

CommentCounts unchanged_comment_counts(const std::optional<std::vector<api::Comment>>& counterpart,
                                       const GlobalId& source,
                                       const std::optional<GlobalId>& source_origin) {
  CommentCounts counts;
  if (!counterpart) return counts;
  const std::string own = source.to_string();
  const std::optional<std::string> origin =
      source_origin ? std::optional(source_origin->to_string()) : std::nullopt;
  for (const api::Comment& comment : *counterpart) {
    // An absent source origin equals no string, so the second test then matches nothing. A comment
    // that meets either test counts once.
    if (comment.origin && (comment.origin->task == own || comment.origin->task == origin)) {
      ++counts.unchanged;
    }
  }
  return counts;
}

std::expected<api::Comment, EngineError> require_written_comment(
    std::optional<api::Comment> written, std::string_view destination, const api::NativeId& task) {
  if (!written) {
    return std::unexpected(
        engine_error::NoSuchItem{GlobalId{std::string(destination), task}.to_string()});
  }
  return std::move(*written);
}

std::expected<void, EngineError> write_comment_actions(const config::BuiltSource& destination,
                                                       const api::NativeId& task,
                                                       const std::vector<CommentSyncWrite>& writes,
                                                       UndoLog& log) {
  // The steps go to the source at once, so that one that keeps a task's
  // comments in one file writes it once. A body that cannot be a comment
  // ends the run where it stands, after the steps before it.
  std::vector<api::CommentCopyStep> steps;
  steps.reserve(writes.size());
  // Held back until the steps before it have run and been logged. With three writes whose second
  // body is refused, one step is sent, the third write is not looked at, and this error is
  // returned last.
  std::optional<api::SourceError> unwritable;
  for (const CommentSyncWrite& entry : writes) {
    if (const auto* gone = std::get_if<CommentSyncWrite::Delete>(&entry.write)) {
      steps.push_back({api::CommentCopyStep::Delete{gone->comment.id}});
      continue;
    }
    const auto* add = std::get_if<CommentSyncWrite::Add>(&entry.write);
    const auto* edit = std::get_if<CommentSyncWrite::Edit>(&entry.write);
    auto body = api::CommentBody::create(add != nullptr ? add->body : edit->body);
    if (!body) {
      unwritable = std::move(body.error());
      break;
    }
    api::CommentCopy copy{std::move(*body), add != nullptr ? add->origin : edit->origin};
    // An add passes no id; an edit passes the id of the copy it replaces.
    steps.push_back({api::CommentCopyStep::Write{
        add != nullptr ? std::nullopt : std::optional<api::NativeId>(edit->id), std::move(copy)}});
  }
  api::CommentCopiesDone run = destination.source->write_comment_copies(task, steps);
  // Steps were built one per write in the same order, so answer i belongs to write i.
  for (std::size_t i = 0; i < run.done.size() && i < writes.size(); ++i) {
    api::CommentCopyDone& done = run.done[i];
    const auto change = [&](auto step) {
      log.comments.push_back(CommentChange{destination.name, task, std::move(step)});
    };
    if (const auto* gone = std::get_if<CommentSyncWrite::Delete>(&writes[i].write)) {
      // A delete that removed nothing leaves nothing to undo.
      if (!done.deleted) continue;
      if (auto before = comment_before_of(gone->comment)) {
        change(CommentChange::Deleted{std::move(*before)});
      }
      continue;
    }
    if (!done.written) break;
    const auto* edit = std::get_if<CommentSyncWrite::Edit>(&writes[i].write);
    // An edit that replaced nothing produced a new comment, so it is logged as an addition under
    // the id the source answered.
    if (edit == nullptr || !done.replaced) {
      change(CommentChange::Added{done.written->id});
    } else if (auto before = comment_before_of(edit->comment)) {
      change(CommentChange::Edited{done.written->id, std::move(*before)});
    }
  }
  if (run.failure) return std::unexpected(copy_source_failure(destination.name, *run.failure));
  if (run.task_gone) {
    auto missing = require_written_comment(std::nullopt, destination.name, task);
    return std::unexpected(std::move(missing.error()));
  }
  // Compared with the steps sent, not the planned writes, since a refused body leaves later writes
  // unsent.
  if (run.done.size() < steps.size()) {
    // A source that stopped without saying why has written no more.
    return std::unexpected(copy_source_failure(
        destination.name, api::SourceError::unavailable(
                              "the source stopped writing the task's comments without a reason")));
  }
  if (unwritable) return std::unexpected(copy_source_failure(destination.name, *unwritable));
  return {};
}

}  // namespace veltrax::core
