// Comment writes of the Linear source, its answer to the write boundary's
// privacy question, and the end of a command.
//
// Linear records as a comment's author the user whose key makes the
// request, so a comment asked to carry another author is refused rather
// than posted under the wrong name. A comment found on another issue than
// the task's counts as absent: nothing is sent for it.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "veltrax-linear/documents.hpp"
#include "veltrax-linear/fields.hpp"
#include "veltrax-linear/nodes.hpp"
#include "veltrax-linear/reads.hpp"
#include "veltrax-linear/source.hpp"
#include "veltrax-linear/task_writes.hpp"
#include "veltrax-linear/transport.hpp"

namespace veltrax::linear {

namespace {

using api::SourceError;

// The comment a `commentCreate` or `commentUpdate` answered.
SourceResult<std::optional<api::Comment>> answered_comment(const nlohmann::json& data,
                                                           MutationName name) {
  auto node = answered_mutation_item(data, name, "comment");
  if (!node) return std::unexpected(std::move(node.error()));
  auto comment = read_comment_node(**node);
  if (!comment) return std::unexpected(std::move(comment.error()));
  return std::move(*comment);
}

}  // namespace

SourceResult<std::optional<api::Comment>> LinearSource::add_comment(
    const api::NativeId& task, const api::NewComment& comment) {
  if (comment.author) {
    return std::unexpected(SourceError::refused(fmt::format(
        "source {} cannot post a comment as {}, because Linear records the user whose API key "
        "makes the request as the author of every comment; leave --author out to post as that "
        "user",
        name(), *comment.author)));
  }
  auto issue = native_task_id(*this, task);
  if (!issue) return std::unexpected(std::move(issue.error()));
  if (!*issue) return std::nullopt;
  auto data = linear_request(*this, comment_create_mutation,
                             {{"input", {{"issueId", **issue}, {"body", comment.body.str()}}}});
  if (!data) return std::unexpected(std::move(data.error()));
  return answered_comment(*data, MutationName::comment_create);
}

SourceResult<std::optional<api::Comment>> LinearSource::edit_comment(const api::NativeId& task,
                                                                     const api::NativeId& comment,
                                                                     const api::CommentBody& body) {
  auto locked = lock_item(task);
  if (!locked) return std::unexpected(std::move(locked.error()));
  auto stored = find_task_comment(*this, task, comment);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::nullopt;
  // A copied comment stays marked as a copy.
  const api::CommentBody kept = api::checked_comment_body(**stored, body);
  auto data = linear_request(*this, comment_update_mutation,
                             {{"id", comment}, {"input", {{"body", kept.str()}}}});
  if (!data) return std::unexpected(std::move(data.error()));
  return answered_comment(*data, MutationName::comment_update);
}

SourceResult<std::optional<api::NativeId>> LinearSource::delete_comment(
    const api::NativeId& task, const api::NativeId& comment) {
  auto stored = find_task_comment(*this, task, comment);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::nullopt;
  auto data = linear_request(*this, comment_delete_mutation, {{"id", comment}});
  if (!data) return std::unexpected(std::move(data.error()));
  if (auto payload = check_mutation_success(*data, MutationName::comment_delete); !payload) {
    return std::unexpected(std::move(payload.error()));
  }
  return comment;
}

// A Linear workspace is seen by its members only: once the key has read the
// team's workspace, the store is private. Every item of the source lives in
// that one workspace, so the target does not change the answer.
SourceResult<api::StoreVisibility> LinearSource::store_visibility(const api::StoreTarget&) {
  auto loaded = load_team_context(*this, false);
  if (!loaded) {
    SourceError failure = std::move(loaded.error());
    if (failure.kind != api::SourceErrorKind::refused) return std::unexpected(std::move(failure));
    return std::unexpected(SourceError::refused(fmt::format(
        "source {} cannot verify that it is private: {}", name(), failure.message.value_or(""))));
  }
  if (!loaded->context->organization_id) {
    return std::unexpected(SourceError::malformed(
        fmt::format("source {} cannot verify that it is private: Linear named no workspace for "
                    "its credential",
                    name())));
  }
  return api::StoreVisibility::private_;
}

// Nothing is buffered, and the cached team context serves the next command
// of a long-lived host as it is; a team that did not resolve is asked for
// again by the next command.
SourceResult<void> LinearSource::end_command() {
  std::lock_guard lock(team_mutex_);
  team_refusal_.reset();
  return {};
}

}  // namespace veltrax::linear
