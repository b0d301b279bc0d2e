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
#include <string_view>
#include <vector>

#include "veltrax-core/config/assembly.hpp"
#include "veltrax-core/engine/copy/undo.hpp"
#include "veltrax-core/engine/error.hpp"
#include "veltrax-core/engine/helpers.hpp"
#include "veltrax-core/global_id.hpp"
#include "veltrax-plugin-api/comment.hpp"

namespace veltrax::core {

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
