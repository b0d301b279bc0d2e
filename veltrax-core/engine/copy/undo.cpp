#include "veltrax-core/engine/copy/undo.hpp"

#include <set>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "platform/json_write.hpp"
#include "veltrax-core/engine/boundary.hpp"
#include "veltrax-core/engine/copy/record.hpp"
#include "veltrax-core/engine/copy/resolve.hpp"
#include "veltrax-core/engine/engine.hpp"

namespace veltrax::core {

namespace {

// The destination, kind and id of every item the log says the copy created.
using ItemKey = std::tuple<std::string, api::RenderedItemKind, api::NativeId>;
std::set<ItemKey> created_by_copy(const UndoLog& log) {
  std::set<ItemKey> created;
  for (const ItemChange& entry : log.items) {
    if (std::holds_alternative<ItemChange::Created>(entry.change)) {
      created.emplace(entry.destination, entry.kind, entry.id);
    }
  }
  return created;
}

// A step's failure as the undo reports it: a source's own error as it is;
// any other engine failure (no such source, a destination that could not
// be built) as `unavailable`, with its full text.
api::SourceError step_error(const EngineError& error) {
  if (const auto* failed = error.get_if<engine_error::CopySourceFailed>()) return failed->error;
  return api::SourceError::unavailable(error.text());
}

template <class Item>
api::ItemWrite<Item> whole_write(Item item, const api::NativeId& id,
                                 std::vector<api::DependencyEdge> depends_on) {
  return api::ItemWrite<Item>{std::move(item), id, std::move(depends_on)};
}

// Adds `id` to `ids` unless `seen` (the ids of `ids`) holds it already.
void add_once(std::vector<GlobalId>& ids, std::set<GlobalId>& seen, GlobalId id) {
  if (seen.insert(id).second) ids.push_back(std::move(id));
}

// "a.png and b.png of md:chore, uploaded to lin".
std::string upload_text(const UploadChange& upload) {
  std::string names;
  for (std::size_t i = 0; i < upload.names.size(); ++i) {
    if (i > 0) names += i + 1 == upload.names.size() ? " and " : ", ";
    names += upload.names[i];
  }
  return fmt::format("{} of {}, uploaded to {}", names, upload.item.to_string(),
                     upload.destination);
}

// Collects what the undo did: the first error and one id per failed step,
// each item a step took back, and each item a write of unknown outcome went
// to that a step read back and left as it was before the copy.
class Failures {
 public:
  void add(api::SourceError error, GlobalId id) {
    if (!first_) first_ = std::move(error);
    holding_.push_back(std::move(id));
  }
  // A failed step of a write whose answer was lost: it may hold it.
  void add(api::SourceError error, GlobalId id, bool outcome_unknown) {
    if (!outcome_unknown) return add(std::move(error), std::move(id));
    if (!first_) first_ = std::move(error);
    maybe_.push_back(id.to_string());
  }
  void lost(const LostCreation& creation) {
    maybe_.push_back(fmt::format("a {} created in {} as the copy of {}", api::word(creation.kind),
                                 creation.destination, creation.item.to_string()));
  }
  void taken_back(GlobalId id) { add_once(taken_, taken_once_, std::move(id)); }
  void settled(GlobalId id) { add_once(settled_, settled_once_, std::move(id)); }
  // Said whenever something was taken back, settled or left uploaded, since
  // the copy's own failure may name an item it wrote that is now gone
  // again, or tell the user to look for what the undo already read back.
  EngineError answer(EngineError failure, const std::vector<UploadChange>& uploads) && {
    std::vector<std::string> left;
    for (const UploadChange& upload : uploads) left.push_back(upload_text(upload));
    if (first_) {
      return rollback_failed(std::move(failure), std::move(*first_), std::move(holding_),
                             std::move(left), std::move(maybe_));
    }
    if (!taken_.empty() || !settled_.empty() || !left.empty()) {
      return copy_undone(std::move(failure), std::move(taken_), std::move(settled_),
                         std::move(left));
    }
    return failure;
  }

 private:
  std::optional<api::SourceError> first_;
  std::vector<GlobalId> holding_;
  std::vector<std::string> maybe_;
  std::vector<GlobalId> taken_;
  std::vector<GlobalId> settled_;
  std::set<GlobalId> taken_once_;    // of `taken_`
  std::set<GlobalId> settled_once_;  // of `settled_`
};

// "md:t1 as it read before the copy".
std::string before_description(const GlobalId& item) {
  return fmt::format("{} as it read before the copy", item.to_string());
}

// Puts an item the copy updated back as it read before, holding it from its
// read to its write so that no other writer of it falls in between; an item
// that still reads as it did (the copy's write of it never landed) is left
// alone. True when it was written back.
std::expected<bool, EngineError> put_back_updated(const Engine& engine,
                                                  const config::BuiltSource& destination,
                                                  const ItemChange& change,
                                                  const ItemBefore& before) {
  auto hold = destination.source->hold_for_write(change.id, api::LockWait::up_to_limit);
  if (!hold) return std::unexpected(copy_source_failure(destination.name, std::move(hold.error())));
  auto now = read_source_item_for_copy(engine, destination, change.id, change.kind, false);
  if (!now) return std::unexpected(std::move(now.error()));
  if (*now && item_before(**now) == before) return false;
  auto put = put_back_item(engine, destination, change.id, before,
                           before_description({destination.name, change.id}));
  if (!put) return std::unexpected(std::move(put.error()));
  return true;
}

// True when the link was written back; false for an item gone since, or
// one that holds no link although it held none before (the copy's write of
// it never landed).
std::expected<bool, EngineError> undo_link(const Engine& engine, const config::BuiltSource& source,
                                           const LinkChange& change) {
  if (change.before) {
    auto written = write_copies_link(engine, source, change.kind, change.id, *change.before);
    if (!written) return std::unexpected(std::move(written.error()));
    return true;
  }
  // No link before: the key is taken off by writing the item back whole,
  // as it reads now, without it.
  auto read = read_source_item_for_copy(engine, source, change.id, change.kind, false);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return false;
  ItemBefore now = item_before(**read);
  api::Metadata& metadata = metadata_of(now.item);
  const auto found = metadata.find(kCopiesKey);
  if (found == metadata.end()) return false;
  metadata.erase(found);
  auto put =
      put_back_item(engine, source, change.id, now, before_description({source.name, change.id}));
  if (!put) return std::unexpected(std::move(put.error()));
  return true;
}

// What writing a comment copy back stores: its body, and the task, comment
// id, author and address its origin records.
PublicationSurface comment_copy_surface(const CommentBefore& before) {
  PublicationSurface surface;
  surface.text.push_back(before.body);
  surface.metadata.push_back(before.origin.task);
  surface.metadata.push_back(before.origin.id);
  if (before.origin.author) surface.metadata.push_back(*before.origin.author);
  if (before.origin.url) add_value_strings(nlohmann::json(*before.origin.url), surface);
  return surface;
}

std::expected<void, EngineError> undo_comment(const Engine& engine,
                                              const config::BuiltSource& destination,
                                              const CommentChange& change) {
  api::TaskSource& source = *destination.source;
  const auto failed = [&](api::SourceError error) {
    return std::unexpected(copy_source_failure(destination.name, std::move(error)));
  };
  const auto write_back = [&](const std::optional<api::NativeId>& over,
                              const CommentBefore& before) -> std::expected<void, EngineError> {
    auto body = api::CommentBody::create(before.body);
    if (!body) return failed(std::move(body.error()));
    if (auto checked =
            check_side_write(engine, destination.name,
                             fmt::format("the comment copy on {} as it read before the copy",
                                         GlobalId{destination.name, change.task}.to_string()),
                             comment_copy_surface(before));
        !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    auto written = source.write_comment_copy(change.task, over,
                                             api::CommentCopy{std::move(*body), before.origin});
    if (!written) return failed(std::move(written.error()));
    return {};
  };
  return std::visit(
      [&](const auto& step) -> std::expected<void, EngineError> {
        using Step = std::decay_t<decltype(step)>;
        if constexpr (std::is_same_v<Step, CommentChange::Added>) {
          auto deleted = source.delete_comment(change.task, step.comment);
          if (!deleted) return failed(std::move(deleted.error()));
          return {};
        } else if constexpr (std::is_same_v<Step, CommentChange::Edited>) {
          return write_back(step.comment, step.before);
        } else {
          return write_back(std::nullopt, step.before);
        }
      },
      change.change);
}

api::SourceResult<void> delete_item(const config::BuiltSource& destination,
                                    const ItemChange& change) {
  api::TaskSource& source = *destination.source;
  switch (change.kind) {
    case api::RenderedItemKind::task:
      return source.delete_task(change.id);
    case api::RenderedItemKind::project:
      return source.delete_project(change.id);
    case api::RenderedItemKind::document:
      return source.delete_document(change.id);
  }
  return {};
}

}  // namespace

bool operator==(const LinkChange& a, const LinkChange& b) {
  const bool same_before = a.before.has_value() == b.before.has_value() &&
                           (!a.before || platform::json_equal(*a.before, *b.before));
  return a.source == b.source && a.id == b.id && a.kind == b.kind && same_before &&
         a.outcome_unknown == b.outcome_unknown;
}

ItemBefore item_before(const ItemRead& read) {
  return ItemBefore{read.item, read.dependencies, asset_write_of(read)};
}

void log_item_write(UndoLog& log, ItemChange change) {
  if (!log.logged.emplace(change.destination, change.kind, change.id).second) return;
  log.items.push_back(std::move(change));
}

std::expected<void, EngineError> check_side_write(const Engine& engine, std::string_view source,
                                                  std::string description,
                                                  PublicationSurface surfaces) {
  // The item written is public here: a copy writes a link or puts an item
  // back only where the item already is, and the check alone decides
  // whether what the write stores may stand there.
  return check_destination_boundary(
      engine, source, GuardedWrite{std::move(description), std::move(surfaces), false, {}});
}

PublicationSurface stored_item_surface(const ItemBefore& before) {
  PublicationSurface surface = item_surface(before.item);
  const bool document = std::holds_alternative<api::Document>(before.item);
  const bool project = std::holds_alternative<api::Project>(before.item);
  if (before.assets && !project) add_assets_to_surface(surface, before.assets->assets);
  if (!document) {
    for (const api::DependencyEdge& edge : before.depends_on)
      surface.metadata.push_back(edge.to.id());
  }
  return surface;
}

std::string copy_link_description(const GlobalId& item) {
  return fmt::format("the copy link of {}", item.to_string());
}

std::expected<bool, EngineError> write_copies_link(const Engine& engine,
                                                   const config::BuiltSource& source,
                                                   api::RenderedItemKind kind,
                                                   const api::NativeId& id,
                                                   const nlohmann::json& value) {
  if (auto checked = check_side_write(engine, source.name, copy_link_description({source.name, id}),
                                      metadata_entry_surface(kCopiesKey, value));
      !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  const api::MetadataKey key = api::MetadataKey::copies();
  api::TaskSource& writer = *source.source;
  const auto answered = [&](auto written) -> std::expected<bool, EngineError> {
    if (!written)
      return std::unexpected(copy_source_failure(source.name, std::move(written.error())));
    return written->has_value();
  };
  switch (kind) {
    case api::RenderedItemKind::task:
      return answered(writer.set_task_metadata(id, key, value));
    case api::RenderedItemKind::project:
      return answered(writer.set_project_metadata(id, key, value));
    case api::RenderedItemKind::document:
      return answered(writer.set_document_metadata(id, key, value));
  }
  return false;
}

std::expected<void, EngineError> put_back_item(const Engine& engine,
                                               const config::BuiltSource& destination,
                                               const api::NativeId& id, const ItemBefore& before,
                                               std::string description) {
  if (auto checked = check_side_write(engine, destination.name, std::move(description),
                                      stored_item_surface(before));
      !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  api::TaskSource& source = *destination.source;
  const auto answered = [&](auto written) -> std::expected<void, EngineError> {
    if (!written) {
      return std::unexpected(copy_source_failure(destination.name, std::move(written.error())));
    }
    return {};
  };
  return std::visit(
      [&](const auto& item) -> std::expected<void, EngineError> {
        using Item = std::decay_t<decltype(item)>;
        auto write = whole_write(item, id, before.depends_on);
        if constexpr (std::is_same_v<Item, api::Task>) {
          if (before.assets) {
            return answered(source.write_task_with_assets(write, *before.assets, std::nullopt));
          }
          return answered(source.write_task(write));
        } else if constexpr (std::is_same_v<Item, api::Document>) {
          // A document has no edges.
          write.depends_on.clear();
          if (before.assets) {
            return answered(source.write_document_with_assets(write, *before.assets, std::nullopt));
          }
          return answered(source.write_document(write));
        } else {
          // A project has no asset form.
          return answered(source.write_project(write));
        }
      },
      before.item);
}

EngineError undo_copy(EngineError failure, const UndoLog& log, const Engine& engine) {
  Failures failures;
  const std::set<ItemKey> created = created_by_copy(log);

  for (auto it = log.links.rbegin(); it != log.links.rend(); ++it) {
    const GlobalId item{it->source, it->id};
    auto source = resolve_source_for_copy(engine, it->source);
    if (!source) {
      failures.add(step_error(source.error()), item);
      continue;
    }
    if (auto undone = undo_link(engine, source->get(), *it); !undone) {
      failures.add(step_error(undone.error()), item, it->outcome_unknown);
    } else {
      if (*undone) failures.taken_back(item);
      if (it->outcome_unknown) failures.settled(item);
    }
  }

  for (auto it = log.comments.rbegin(); it != log.comments.rend(); ++it) {
    // A task the copy created is deleted below, its comments with it.
    if (created.contains(ItemKey{it->destination, api::RenderedItemKind::task, it->task})) continue;
    const GlobalId task{it->destination, it->task};
    auto destination = resolve_destination_for_copy(engine, it->destination);
    if (!destination) {
      failures.add(step_error(destination.error()), task);
      continue;
    }
    if (auto undone = undo_comment(engine, destination->get(), *it); !undone) {
      failures.add(step_error(undone.error()), task);
    } else {
      failures.taken_back(task);
    }
  }

  for (auto it = log.items.rbegin(); it != log.items.rend(); ++it) {
    const auto* updated = std::get_if<ItemChange::Updated>(&it->change);
    // An item the copy created is deleted by its created entry.
    if (updated != nullptr && created.contains(ItemKey{it->destination, it->kind, it->id})) {
      continue;
    }
    const GlobalId item{it->destination, it->id};
    auto destination = resolve_destination_for_copy(engine, it->destination);
    if (!destination) {
      failures.add(step_error(destination.error()), item);
      continue;
    }
    if (updated) {
      auto undone = put_back_updated(engine, destination->get(), *it, updated->before);
      if (!undone) {
        failures.add(step_error(undone.error()), item, it->outcome_unknown);
      } else {
        if (*undone) failures.taken_back(item);
        if (it->outcome_unknown) failures.settled(item);
      }
      continue;
    }
    if (auto undone = delete_item(destination->get(), *it); !undone) {
      failures.add(std::move(undone.error()), item, it->outcome_unknown);
    } else {
      failures.taken_back(item);
      if (it->outcome_unknown) failures.settled(item);
    }
  }

  for (const LostCreation& creation : log.lost) failures.lost(creation);
  return std::move(failures).answer(std::move(failure), log.uploads);
}

}  // namespace veltrax::core
