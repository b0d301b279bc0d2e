// The comment side of a copy with `--comments`: the destination task's copies
// of the source task's comments, kept in step once the task itself is
// written. The planning (`plan_comment_sync`, helpers.hpp) compares the two
// lists and decides the writes; here the writes are run, each recorded on
// the copy's undo log, and the counts of a task decided unchanged from change
// tokens alone are made without planning.
//
// Only copies this synchronisation manages are touched: a destination
// comment without an origin, or copied from another task, is never edited,
// deleted or counted.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrax-core/config/assembly.hpp"
#include "veltrax-core/engine/copy/prepare.hpp"
#include "veltrax-core/engine/copy/surface.hpp"
#include "veltrax-core/engine/copy/undo.hpp"
#include "veltrax-core/engine/error.hpp"
#include "veltrax-core/engine/helpers.hpp"
#include "veltrax-core/global_id.hpp"
#include "veltrax-plugin-api/comment.hpp"

namespace veltrax::core {

struct Engine;

// The origin of a comment as its copy would carry it unchanged: its own
// origin, else one naming the task (`task`, a qualified id) and the comment.
api::CommentOrigin comment_origin_of(const api::Comment& comment, const std::string& task);

// The origin a copy of `comment`, carried by the task copy `item`, records
// at the item's destination. It is withheld where it would name an item of
// a source declared private in a destination that is not: out of such a
// source it then names the destination task (`task`, empty while that task
// is still to be created), otherwise the item's own task; its id is a
// digest of the origin it stands for, so the next copy keeps the same copy
// in step, and it has no url.
struct CarriedOrigin {
  api::CommentOrigin origin;
  bool withheld = false;
};
CarriedOrigin carried_origin(const Engine& engine, const PreparedItem& item,
                             const api::Comment& comment, const std::string& task);

// What the comments a task copy carries publish, as the check is shown it:
// each comment's body in `text`, then in `metadata` its author and, unless
// withheld, the task, id, author (when it differs) and url of the origin
// its copy records (a url also in `paths`).
PublicationSurface carried_comments_surface(const Engine& engine, const PreparedItem& item);

// The counts of a task decided unchanged: every counterpart comment copied
// from the source task (or from the source task's own origin) is unchanged.
CommentCounts unchanged_comment_counts(const std::optional<std::vector<api::Comment>>& counterpart,
                                       const GlobalId& source,
                                       const std::optional<GlobalId>& source_origin);

// The comment a comment write answered, or `no-such-item` naming the
// destination task when it answered none.
std::expected<api::Comment, EngineError> require_written_comment(
    std::optional<api::Comment> written, std::string_view destination, const api::NativeId& task);

// Runs `writes` in order against task `task` of `destination`, each change
// on `log`. An edit whose comment is gone is written as an add. The first
// failure ends the run; what ran before it stays on the log.
std::expected<void, EngineError> write_comment_actions(const config::BuiltSource& destination,
                                                       const api::NativeId& task,
                                                       const std::vector<CommentSyncWrite>& writes,
                                                       UndoLog& log);

}  // namespace veltrax::core
