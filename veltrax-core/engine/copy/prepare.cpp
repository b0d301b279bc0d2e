/*
 * Takes one item already read from its source and builds the planned item the write uses, stopping
 * at the first refusal. The destination is resolved and checked first, then the other sources its
 * routes lead to are searched for an earlier copy. After that come the reads from the item's own
 * source and the counterpart lookup. Only then is the item moved into the answer, because the
 * status fields are worked out from the item and its counterpart together. A failed read is passed
 * on as an error and is not taken to mean that nothing is there.
 */
#include "veltrax-core/engine/copy/prepare.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>
#include <utility>

#include "veltrax-core/engine/copy/assets.hpp"
#include "veltrax-core/engine/copy/deps.hpp"
#include "veltrax-core/engine/copy/place.hpp"
#include "veltrax-core/engine/copy/request.hpp"
#include "veltrax-core/engine/copy/resolve.hpp"
#include "veltrax-core/engine/engine.hpp"

namespace veltrax::core {

namespace {

// Said after the read of a task that carried no comments, when its source
// declares none: it was never asked for them, and what to do differs from
// a source that answered without them.
std::string no_comments_declared(SourceHandle source, const std::string& name) {
  // An empty answer leaves the caller's sentence as it stands: a source that declares native
  // comments was able to answer, so its settings are not the explanation.
  if (source.get().source->capabilities().comments == api::Support::native) return {};
  const std::string kind = source_kind(source);
  // The text opens with a comma because the caller appends it directly to "the read of task {}
  // carried no comments".
  std::string text = fmt::format(
      ", because source {} declares no comments (its plugin is {}), so the copy did not ask it "
      "for any; copy without --comments",
      name, kind);
  // Said by the kind the source reports, which for a plug-in is the kind it
  // serves: its settings may hold that configuration.
  if (kind == "in-memory") {
    text +=
        ", or give the source comments first: an in-memory source has them when its `config` "
        "sets `capabilities.comments: native`";
  }
  return text;
}

// The item's earlier copy in `candidate`, confirmed: the copy its link names
// there when that copy still records the item as its origin, else the item
// it came from there when that still exists. None when neither is confirmed.
std::expected<std::optional<GlobalId>, EngineError> confirmed_copy_in(
    const Engine& engine, const config::BuiltSource& candidate, const GlobalId& id,
    const CopiedItem& item) {
  // Both records come from the item as already read. The candidate is asked only about ids the
  // item itself mentions, so a copy that the item does not record is not found here.
  const api::Metadata& metadata = metadata_of(item);
  const api::RenderedItemKind kind = kind_of(item);
  if (auto link = recorded_link(metadata, candidate.name)) {
    auto read = read_source_item_for_copy(engine, candidate, link->native, kind, false);
    if (!read) return std::unexpected(std::move(read.error()));
    // The link has to be answered from the other side: the item it names must still exist and
    // record `id` as its origin. If it is gone, or records another origin, the check falls through
    // to the item's own origin.
    if (*read && recorded_origin(metadata_of((*read)->item)) == id) return std::move(*link);
  }
  auto origin = recorded_origin(metadata);
  // This covers the opposite direction, where the item itself was copied out of the candidate.
  // Existence is enough here, since the item's own record already ties the two together.
  if (origin && origin->source == candidate.name) {
    auto read = read_source_item_for_copy(engine, candidate, origin->native, kind, false);
    if (!read) return std::unexpected(std::move(read.error()));
    if (*read) return std::move(*origin);
  }
  return std::nullopt;
}

// One payload per asset the content references, each read once from the
// item's source.
std::expected<std::vector<api::AssetPayload>, EngineError> read_referenced_assets(
    const config::BuiltSource& source, const GlobalId& id, const CopiedItem& item) {
  std::vector<api::AssetPayload> payloads;
  // The visitor returns a pointer so that the text is not copied. It points into `item`, which the
  // caller keeps alive for the whole call.
  const std::optional<std::string>* content = std::visit(
      [](const auto& held) -> const std::optional<std::string>* { return &held.content; }, item);
  if (!*content) return payloads;
  const std::vector<api::AssetName> references = api::find_asset_references(**content);
  if (references.empty()) return payloads;

  const bool task = kind_of(item) == api::RenderedItemKind::task;
  api::TaskSource& reader = *source.source;
  // The listing is fetched once, and only after a reference was found, so content without images
  // costs no request.
  auto listed = task ? reader.task_assets(id.native) : reader.document_assets(id.native);
  if (!listed) return std::unexpected(copy_source_failure(source.name, std::move(listed.error())));
  for (const api::AssetName& name : references) {
    // Shared by the two ways an asset can be missing. The source's name is added only when that
    // source does not list its stored assets.
    const auto not_held = [&] {
      return std::unexpected(engine_error::AssetNotHeld{
          id.to_string(), api::display_asset_name(name),
          lists_stored_assets(source) ? std::nullopt : std::optional(source.name)});
    };
    const bool held = std::any_of(listed->begin(), listed->end(),
                                  [&](const api::Asset& asset) { return asset.name == name; });
    if (!held) return not_held();
    auto read = task ? reader.task_asset(id.native, name) : reader.document_asset(id.native, name);
    if (!read) return std::unexpected(copy_source_failure(source.name, std::move(read.error())));
    // A listed asset can still come back absent or without bytes. That is refused like an unlisted
    // one, so no payload is made without its bytes.
    if (!*read || !(*read)->bytes) return not_held();
    payloads.push_back(api::new_asset_payload(name, std::move(*(*read)->bytes)));
  }
  return payloads;
}

}  // namespace

// The flag is reset first, so a second call on the same item cannot keep an older answer. It stays
// false when there is no counterpart or the counterpart was not read.
void note_status_in_source_words(api::TaskSource& source, PreparedItem& item) {
  item.status_in_source_words = false;
  if (!item.counterpart || !item.counterpart->read) return;
  std::visit(
      [&](const auto& own) {
        using Held = std::decay_t<decltype(own)>;
        // Documents are left out at compile time because the code below needs a `status`, which
        // they are not asked for.
        if constexpr (!std::is_same_v<Held, api::Document>) {
          const auto* other = std::get_if<Held>(&item.counterpart->read->item);
          // Different categories are a real difference, and equal names leave nothing to excuse,
          // so both keep the flag false. A counterpart of another kind gives a null `other` and
          // ends here too.
          if (!other || other->status.category != own.status.category ||
              other->status.name == own.status.name) {
            return;
          }
          const api::StatusCategory category = own.status.category;
          const api::ItemKind kind =
              std::is_same_v<Held, api::Project> ? api::ItemKind::project : api::ItemKind::task;
          // With the item at `in progress` and its counterpart at `In Progress` in the same
          // category, the first test holds if the source's own word for `In Progress` is `in
          // progress`. The second compares the whole status, and only for a source that stores by
          // category.
          item.status_in_source_words =
              source.own_status_name(category, other->status.name) == own.status.name ||
              (source.maps_status_by_category() &&
               source.status_read_back(kind, category) == own.status);
        }
      },
      item.item);
}

std::expected<PreparedItem, EngineError> prepare_item_for_copy(
    const Engine& engine, const CopyRequest& request, CopiedItem item, const GlobalId& id,
    std::optional<std::vector<api::Comment>> comments, const config::Placement& placement,
    std::optional<Counterpart> known, bool unchanged_by_tokens) {
  const std::string& destination_name = placement.destination;
  const api::RenderedItemKind kind = kind_of(item);
  PreparedItem prepared;
  // Set this early because the counterpart lookup further down takes it as an argument.
  prepared.private_into_public = private_into_public(engine, id.source, destination_name);

  auto destination = resolve_destination_for_copy(engine, destination_name);
  if (!destination) return std::unexpected(std::move(destination.error()));

  // Only documents and tasks are checked here; a project passes on without a check of its own at
  // this point.
  if (kind == api::RenderedItemKind::document) {
    if (auto documents = check_has_documents(*destination); !documents) {
      return std::unexpected(std::move(documents.error()));
    }
  } else if (const auto* task = std::get_if<api::Task>(&item)) {
    if (auto fits = check_priority_fits(*destination, id.to_string(), task->priority); !fits) {
      return std::unexpected(std::move(fits.error()));
    }
  }

  // Routes are looked up under the name the request gave, not under the placed destination, which
  // may be one of their targets.
  const bool routed = engine::routes_declared(engine.routing, request.to);
  if (routed && kind != api::RenderedItemKind::project) {
    for (const std::string& name : engine::placement_candidates(engine.routing, request.to)) {
      // A copy in the chosen destination is the counterpart to update, not a misplacement. If the
      // routes lead to `a` and `b` and the item is placed in `a`, a confirmed copy in `b` is
      // refused as misrouted.
      if (name == destination_name) continue;
      auto candidate = resolve_destination_for_copy(engine, name);
      if (!candidate) return std::unexpected(std::move(candidate.error()));
      auto copy = confirmed_copy_in(engine, *candidate, id, item);
      if (!copy) return std::unexpected(std::move(copy.error()));
      if (*copy) return std::unexpected(engine_error::Misrouted{id, **copy, destination_name});
    }
  }

  auto source = resolve_source_for_copy(engine, id.source);
  if (!source) return std::unexpected(std::move(source.error()));

  if (kind != api::RenderedItemKind::project) {
    auto assets = read_referenced_assets(*source, id, item);
    if (!assets) return std::unexpected(std::move(assets.error()));
    // The destination's ability to store assets matters only when there are some, so an item
    // without images can go to a destination that stores none. The first asset stands for all of
    // them in the refusal.
    if (!assets->empty()) {
      auto stores =
          check_destination_stores_assets(*destination, id.to_string(), assets->front().name);
      if (!stores) return std::unexpected(std::move(stores.error()));
    }
    prepared.assets = std::move(*assets);
  } else if (const auto& content = std::get<api::Project>(item).content) {
    // A project is written without images: one its content shows would
    // point at nothing at the destination.
    if (const auto shown = api::find_asset_references(*content); !shown.empty()) {
      return std::unexpected(engine_error::AssetsUnsupported{
          destination->get().name, api::display_asset_name(shown.front()), id.to_string(),
          destination->get().source->kind(), engine_error::AssetsUnsupported::Why::project});
    }
  }

  if (request.comments && kind == api::RenderedItemKind::task) {
    // An absent list and an empty one differ: an empty list means that the task has no comments
    // and passes, while an absent one means that the read brought none.
    if (!comments) {
      return std::unexpected(copy_source_failure(
          id.source, api::SourceError::malformed(
                         fmt::format("the read of task {} carried no comments", id.to_string()) +
                         no_comments_declared(*source, id.source))));
    }
    prepared.comments = std::move(comments);
  }

  auto dependencies = read_dependencies_for_copy(*source, id.native, kind);
  if (!dependencies) return std::unexpected(std::move(dependencies.error()));

  // The test is on the outer optional, so a caller that looked and found nothing can hand in an
  // empty counterpart and still spare the lookup.
  if (known) {
    prepared.counterpart = std::move(*known);
  } else {
    auto found =
        find_counterpart(engine, *destination, request, id, item, prepared.private_into_public);
    if (!found) return std::unexpected(std::move(found.error()));
    prepared.counterpart = std::move(*found);
  }

  // The item is moved only now, since the asset read and the counterpart lookup above still needed
  // it. From here on it must be read through `prepared.item`.
  prepared.item = std::move(item);
  prepared.id = id;
  prepared.destination = destination_name;
  api::TaskSource& writer = *destination->get().source;
  prepared.status_by_category = writer.maps_status_by_category();
  if (prepared.status_by_category) {
    // The read-back status is asked for by category alone, as such a destination does not keep the
    // name. Documents have no status, so the field stays empty for them.
    std::visit(
        [&](const auto& held) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(held)>, api::Document>) {
            prepared.status_read_back = writer.status_read_back(
                kind == api::RenderedItemKind::project ? api::ItemKind::project
                                                       : api::ItemKind::task,
                held.status.category);
          }
        },
        prepared.item);
  }
  if (const auto* task = std::get_if<api::Task>(&prepared.item)) {
    prepared.status_name = writer.own_status_name(task->status.category, task->status.name);
  } else if (const auto* project = std::get_if<api::Project>(&prepared.item)) {
    prepared.status_name = writer.own_status_name(project->status.category, project->status.name);
  }
  // Has to come after the item and the counterpart are in place, as it compares the two. It asks
  // the item's source, whereas the status fields above were asked of the destination.
  note_status_in_source_words(*source->get().source, prepared);
  // Left empty without routes, so its presence tells later steps that routing chose the
  // destination.
  if (routed) prepared.placed = placement;
  prepared.dependencies = std::move(*dependencies);
  prepared.unchanged_by_tokens = unchanged_by_tokens;
  prepared.fresh = request.recreate;
  return prepared;
}

// With a reason the result reads like `work:d (the project work:p it is filed under holds the
// private item work:t)`; without one it is the bare id.
std::string boundary_description(const PreparedItem& item) {
  if (item.private_by.empty()) return item.id.to_string();
  return fmt::format("{} ({})", item.id.to_string(), item.private_by);
}

}  // namespace veltrax::core
