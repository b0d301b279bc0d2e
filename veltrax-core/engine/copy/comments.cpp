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

api::CommentOrigin comment_origin_of(const api::Comment& comment, const std::string& task) {
  return comment.origin.value_or(api::CommentOrigin{
      task, comment.id, comment.author, comment.created_at, comment.updated_at, comment.url});
}

CarriedOrigin carried_origin(const Engine& engine, const PreparedItem& item,
                             const api::Comment& comment, const std::string& task) {
  const std::string own = item.id.to_string();
  const api::CommentOrigin origin = comment_origin_of(comment, own);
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
  api::TaskSource& writer = *destination.source;
  const auto failed = [&](api::SourceError error) {
    return std::unexpected(copy_source_failure(destination.name, std::move(error)));
  };
  const auto change = [&](auto step) {
    log.comments.push_back(CommentChange{destination.name, task, std::move(step)});
  };
  const auto add = [&](const api::CommentOrigin& origin,
                       const std::string& body) -> std::expected<void, EngineError> {
    auto copy_body = api::CommentBody::create(body);
    if (!copy_body) return failed(std::move(copy_body.error()));
    auto written = writer.write_comment_copy(task, std::nullopt,
                                             api::CommentCopy{std::move(*copy_body), origin});
    if (!written) return failed(std::move(written.error()));
    auto comment = require_written_comment(std::move(*written), destination.name, task);
    if (!comment) return std::unexpected(std::move(comment.error()));
    change(CommentChange::Added{comment->id});
    return {};
  };

  for (const CommentSyncWrite& entry : writes) {
    std::expected<void, EngineError> done = std::visit(
        [&](const auto& step) -> std::expected<void, EngineError> {
          using Step = std::decay_t<decltype(step)>;
          if constexpr (std::is_same_v<Step, CommentSyncWrite::Add>) {
            return add(step.origin, step.body);
          } else if constexpr (std::is_same_v<Step, CommentSyncWrite::Edit>) {
            auto copy_body = api::CommentBody::create(step.body);
            if (!copy_body) return failed(std::move(copy_body.error()));
            auto written = writer.write_comment_copy(
                task, step.id, api::CommentCopy{std::move(*copy_body), step.origin});
            if (!written) return failed(std::move(written.error()));
            // The copy to rewrite is gone: it is written anew.
            if (!*written) return add(step.origin, step.body);
            if (auto before = comment_before_of(step.comment)) {
              change(CommentChange::Edited{(*written)->id, std::move(*before)});
            }
            return {};
          } else {
            auto deleted = writer.delete_comment(task, step.comment.id);
            if (!deleted) return failed(std::move(deleted.error()));
            if (!*deleted) return {};
            if (auto before = comment_before_of(step.comment)) {
              change(CommentChange::Deleted{std::move(*before)});
            }
            return {};
          }
        },
        entry.write);
    if (!done) return done;
  }
  return {};
}

}  // namespace veltrax::core
