#include "veltrax-core/engine/copy/compose.hpp"

#include <algorithm>
#include <map>
#include <type_traits>
#include <utility>

#include "platform/ascii.hpp"
#include "platform/json_write.hpp"
#include "veltrax-core/engine/boundary.hpp"
#include "veltrax-core/engine/copy/assets.hpp"
#include "veltrax-core/engine/copy/comments.hpp"
#include "veltrax-core/engine/copy/deps.hpp"
#include "veltrax-core/engine/copy/resolve.hpp"
#include "veltrax-core/engine/cycle.hpp"
#include "veltrax-core/engine/engine.hpp"

namespace veltrax::core {

namespace {

const ItemRead* counterpart_read_of(const PreparedItem& item) {
  if (!item.counterpart || !item.counterpart->read) return nullptr;
  return &*item.counterpart->read;
}

api::Classification planned_write_classification(const PreparedItem& item) {
  return item.is_private ? api::Classification::private_ : item.classification;
}

// Metadata as a reader of the item sees it: the mirrors of fields a source
// may leave in it beside the field they are read into are no part of it.
bool same_metadata(const api::Metadata& held_a, const api::Metadata& held_b) {
  const api::Metadata a = without_field_mirrors(held_a);
  const api::Metadata b = without_field_mirrors(held_b);
  if (a.size() != b.size()) return false;
  for (auto left = a.begin(), right = b.begin(); left != a.end(); ++left, ++right) {
    if (left->first != right->first || !platform::json_equal(left->second, right->second)) {
      return false;
    }
  }
  return true;
}

// A destination that reads an empty body back as none holds the same
// content either way.
bool same_content(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a.value_or(std::string()) == b.value_or(std::string());
}

// The counterpart's own label wherever the composed item names a label of
// the same name (as labels are matched, ASCII case ignored; the same
// spelling first): that label is the one the destination resolves the name
// to, with its own id and colour, and names standing for one label of it
// are that label once. When the labels then stand for the counterpart's
// own, one per name, its list stands as it is, its spellings with it.
void take_counterpart_labels(std::vector<api::Label>& labels,
                             const std::vector<api::Label>& counterpart) {
  const auto same_name = [](const api::Label& a, const api::Label& b) {
    return platform::equals_ignoring_ascii_case(a.name, b.name);
  };
  std::vector<api::Label> taken;
  std::vector<std::size_t> used;
  for (api::Label& label : labels) {
    auto own = std::find_if(counterpart.begin(), counterpart.end(),
                            [&](const auto& held) { return held.name == label.name; });
    if (own == counterpart.end()) {
      own = std::find_if(counterpart.begin(), counterpart.end(),
                         [&](const auto& held) { return same_name(held, label); });
    }
    if (own == counterpart.end()) {
      taken.push_back(std::move(label));
      continue;
    }
    const auto at = static_cast<std::size_t>(own - counterpart.begin());
    if (std::find(used.begin(), used.end(), at) != used.end()) continue;
    used.push_back(at);
    taken.push_back(*own);
  }
  labels = std::move(taken);

  std::vector<const api::Label*> distinct;
  for (const api::Label& held : counterpart) {
    if (std::none_of(distinct.begin(), distinct.end(),
                     [&](const api::Label* seen) { return same_name(*seen, held); })) {
      distinct.push_back(&held);
    }
  }
  const bool stand_for_own =
      distinct.size() < counterpart.size() && distinct.size() == labels.size() &&
      std::equal(
          labels.begin(), labels.end(), distinct.begin(),
          [&](const api::Label& label, const api::Label* held) { return same_name(label, *held); });
  if (stand_for_own) labels = counterpart;
}

// A delivery list as ids of `destination`: bare entries qualified with it,
// entries that read as no qualified id left out.
std::vector<GlobalId> delivery_ids_in(const std::vector<api::TaskRef>& refs,
                                      std::string_view destination) {
  std::vector<GlobalId> ids;
  for (const api::TaskRef& ref : refs) {
    auto id = GlobalId::from_str(ref.is_qualified() ? ref.str()
                                                    : std::string(destination) + ":" + ref.str());
    if (id) ids.push_back(std::move(*id));
  }
  return ids;
}

// Whether the counterpart's image assets already are the copy's; `content`
// (the composed item's) is pointed at the recorded upload URLs when the
// counterpart records its uploads, and the template's body digest in
// `metadata` moves along.
bool compose_assets_agree(const PreparedItem& item, const ItemRead& counterpart,
                          std::optional<std::string>& content, api::Metadata& metadata) {
  const std::vector<api::AssetPayload>& uploads = item.assets;
  // A copy that carries no assets leaves the counterpart's as they are.
  if (uploads.empty()) return true;
  if (counterpart.uploads) {
    const api::AssetUploads& recorded = *counterpart.uploads;
    if (recorded.size() != uploads.size()) return false;
    std::map<api::AssetName, std::string> urls;
    for (const api::AssetPayload& upload : uploads) {
      const std::string* url = api::recorded_upload_url(recorded, upload.name, upload.sha256);
      if (!url) return false;
      urls.emplace(upload.name, *url);
    }
    if (content) {
      // As the destination stores them: the template's body digest moves
      // along with the content.
      std::string stored = api::rewrite_asset_references(*content, urls);
      api::move_template_body_digest(metadata, *content, stored);
      content = std::move(stored);
    }
    return true;
  }
  const std::vector<ReadAsset> none;
  return same_assets(counterpart.assets ? *counterpart.assets : none, uploads);
}

// Images of the item that its upload record names as uploads of the
// counterpart's own assets (the same name and content), where the
// counterpart keeps its assets itself (a folder): they point at those
// assets again, as the counterpart references them, so a round trip
// through a source that hosts the images hands the folder's own back.
template <class Item>
void restore_counterpart_assets(const PreparedItem& item, Item& held) {
  const ItemRead* read = counterpart_read_of(item);
  if (!held.content || !read || read->uploads || !read->assets || read->assets->empty()) return;
  const auto record = api::asset_uploads_from_metadata(held.metadata);
  if (!record || !*record) return;
  std::map<std::string, api::AssetName> names;
  for (const auto& [name, upload] : **record) {
    const bool own = std::any_of(
        read->assets->begin(), read->assets->end(),
        [&](const auto& asset) { return asset.name == name && asset.sha256 == upload.sha256; });
    if (own) names.emplace(upload.url, name);
  }
  if (names.empty()) return;
  std::string restored = api::restore_asset_references(*held.content, names);
  api::move_template_body_digest(held.metadata, *held.content, restored);
  held.content = std::move(restored);
}

bool same_task_fields(const api::Task& a, const api::Task& b, std::string_view destination) {
  return delivery_ids_in(a.delivers, destination) == delivery_ids_in(b.delivers, destination) &&
         delivery_ids_in(a.delivered_by, destination) ==
             delivery_ids_in(b.delivered_by, destination) &&
         a.title == b.title && same_content(a.content, b.content) && a.status == b.status &&
         a.priority == b.priority && a.labels == b.labels && a.project == b.project &&
         same_metadata(without_copy_record(a.metadata), without_copy_record(b.metadata)) &&
         a.repositories == b.repositories && a.classification == b.classification;
}

bool same_project_fields(const api::Project& a, const api::Project& b) {
  return a.title == b.title && same_content(a.content, b.content) && a.status == b.status &&
         a.labels == b.labels && same_metadata(a.metadata, b.metadata) &&
         a.repositories == b.repositories && a.classification == b.classification;
}

bool same_document_fields(const api::Document& a, const api::Document& b) {
  return a.title == b.title && same_content(a.content, b.content) && a.labels == b.labels &&
         a.project == b.project && same_metadata(a.metadata, b.metadata) &&
         a.repositories == b.repositories && a.classification == b.classification;
}

std::optional<std::string>& content_of(CopiedItem& item) {
  return std::visit([](auto& held) -> std::optional<std::string>& { return held.content; }, item);
}

}  // namespace

api::NativeId created_item_id(const PreparedItem& item,
                              const std::optional<api::NativeId>& project) {
  const auto* task = std::get_if<api::Task>(&item.item);
  const api::NativeId& own = id_of(item.item);
  // Out of a source declared private into one that is not, the new item is
  // named after its title, which the check was shown, never after its id
  // there (a folder's id holds the words of the title it was created with).
  const auto named = [&](const std::string& rest) {
    if (!item.private_into_public) return rest;
    return kebab_slug(std::visit([](const auto& held) { return held.title; }, item.item),
                      api::word(kind_of(item.item)));
  };
  if (!task || !task->project || !project) return named(own);
  const std::string prefix = *task->project + "/";
  if (own.size() <= prefix.size() || own.compare(0, prefix.size(), prefix) != 0) {
    return named(own);
  }
  return *project + "/" + named(own.substr(prefix.size()));
}

OriginEntry origin_of_copy(const PreparedItem& item) {
  const ItemRead* read = counterpart_read_of(item);
  const bool by_origin = item.counterpart && item.counterpart->via == CopyVia::origin;
  return origin_entry(item.id, by_origin, item.private_into_public,
                      read ? &metadata_of(read->item) : nullptr);
}

CopiedItem compose_destination_item(const PreparedItem& item, const api::NativeId& id,
                                    const std::optional<api::NativeId>& project,
                                    const OriginEntry& origin,
                                    const std::vector<api::TaskRef>& delivers,
                                    const CopiedItem* counterpart) {
  const api::Metadata* counterpart_metadata = counterpart ? &metadata_of(*counterpart) : nullptr;
  const api::Classification classification =
      counterpart ? api::strictest(planned_write_classification(item),
                                   std::visit([](const auto& held) { return held.classification; },
                                              *counterpart))
                  : planned_write_classification(item);
  CopiedItem composed = item.item;
  std::visit(
      [&](auto& held) {
        using Held = std::decay_t<decltype(held)>;
        held.id = id;
        held.url.reset();
        held.location.reset();
        held.created_at.reset();
        held.updated_at.reset();
        if constexpr (!std::is_same_v<Held, api::Project>) {
          if (counterpart) restore_counterpart_assets(item, held);
        }
        held.metadata = destination_metadata(held.metadata, origin, counterpart_metadata);
        held.classification = classification;
        if (counterpart) {
          std::visit(
              [&](const auto& other) {
                take_counterpart_labels(held.labels, other.labels);
                // A source that reads an empty content back as none (a
                // board, a folder) holds the same content as a counterpart
                // holding "": its own form stays, so that an update made for
                // another field does not turn its "" into none.
                if (same_content(held.content, other.content)) held.content = other.content;
              },
              *counterpart);
        }
        if constexpr (!std::is_same_v<Held, api::Document>) {
          // Such a destination writes the status it maps the category to:
          // the counterpart's own name of the same category is what the
          // write would leave, and otherwise the status it reads back, so
          // the copy neither rewrites nor records another name.
          const auto* other = counterpart ? std::get_if<Held>(counterpart) : nullptr;
          const bool same_category = other && other->status.category == held.status.category;
          if (item.status_in_source_words && same_category) {
            held.status = other->status;
          } else if (item.status_by_category && same_category) {
            held.status = other->status;
          } else if (item.status_read_back &&
                     item.status_read_back->category == held.status.category) {
            held.status = *item.status_read_back;
          } else if (item.status_name) {
            // Such a destination names statuses by words of its own: a name
            // that is not one of them comes in as its word for the category,
            // or as the counterpart's own word when that reads the same.
            if (*item.status_name != held.status.name && same_category) {
              held.status = other->status;
            } else {
              held.status.name = *item.status_name;
            }
          }
        }
        if constexpr (std::is_same_v<Held, api::Task>) {
          held.project = project;
          held.delivers = delivers;
          const auto* other = counterpart ? std::get_if<api::Task>(counterpart) : nullptr;
          held.delivered_by = other ? other->delivered_by : std::vector<api::TaskRef>{};
        } else if constexpr (std::is_same_v<Held, api::Document>) {
          held.project = project;
        }
      },
      composed);
  return composed;
}

bool needs_write(const PreparedItem& item, const std::optional<api::NativeId>& target,
                 const std::optional<api::NativeId>& project,
                 const std::vector<api::TaskRef>& delivers,
                 const std::vector<api::DependencyEdge>& edges, std::string_view destination) {
  const ItemRead* read = counterpart_read_of(item);
  if (!read) return true;
  CopiedItem composed =
      compose_destination_item(item, target.value_or(created_item_id(item, project)), project,
                               origin_of_copy(item), delivers, &read->item);
  if (!compose_assets_agree(item, *read, content_of(composed), metadata_of(composed))) return true;
  if (composed.index() != read->item.index()) return true;

  bool same = false;
  if (const auto* task = std::get_if<api::Task>(&composed)) {
    same = same_task_fields(*task, std::get<api::Task>(read->item), destination);
  } else if (const auto* held = std::get_if<api::Project>(&composed)) {
    same = same_project_fields(*held, std::get<api::Project>(read->item));
  } else {
    same = same_document_fields(std::get<api::Document>(composed),
                                std::get<api::Document>(read->item));
  }
  if (!same) return true;
  return !api::same_dependency_edges(read->dependencies, edges);
}

CopyRecord copy_record_of_item(const PreparedItem& item, const api::Task& composed,
                               const std::vector<api::DependencyEdge>& edges,
                               std::string_view destination) {
  const std::vector<nlohmann::json>* comments =
      item.comments && item.comment_plan ? &item.comment_plan->preview : nullptr;
  const auto* source = std::get_if<api::Task>(&item.item);
  return copy_record_of(source && !item.filing_unsettled ? source->version : std::nullopt, composed,
                        edges, comments, destination);
}

api::AssetWrite collect_assets(const std::vector<api::AssetPayload>& uploads,
                               const std::optional<api::AssetUploads>& recorded) {
  api::AssetWrite write;
  write.recorded_assets = recorded;
  for (const api::AssetPayload& upload : uploads) {
    api::AssetPayload carried = upload;
    if (recorded && api::recorded_upload_url(*recorded, upload.name, upload.sha256)) {
      carried.bytes.reset();
    }
    write.assets.push_back(std::move(carried));
  }
  return write;
}

namespace {

// The item a destination write sends, composed, once the engine's checks
// just before the write have passed: the filing check and (not for a
// document) the destination's status check.
std::expected<CopiedItem, EngineError> checked_destination_item(
    const Engine& engine, const PreparedItem& item, const std::optional<api::NativeId>& target,
    const std::optional<api::NativeId>& project, const std::vector<api::TaskRef>& delivers,
    const std::vector<api::DependencyEdge>& edges, const config::BuiltSource& destination) {
  const ItemRead* read = counterpart_read_of(item);
  CopiedItem composed =
      compose_destination_item(item, target.value_or(created_item_id(item, project)), project,
                               origin_of_copy(item), delivers, read ? &read->item : nullptr);
  if (auto* task = std::get_if<api::Task>(&composed)) {
    set_copy_record(copy_record_of_item(item, *task, edges, destination.name), task->metadata);
  }

  const std::string described = item.id.to_string();
  if (auto filed = verify_declared_private(engine, destination.name,
                                           write_target(target, repositories_of(composed), project),
                                           described);
      !filed) {
    return std::unexpected(std::move(filed.error()));
  }

  api::TaskSource& writer = *destination.source;
  const api::RenderedItemKind kind = kind_of(composed);
  const auto failed = [&](api::SourceError error) {
    return std::unexpected(
        copy_source_failure(destination.name, api::as_check_answer(std::move(error))));
  };
  if (kind != api::RenderedItemKind::document) {
    const api::ItemKind checked =
        kind == api::RenderedItemKind::task ? api::ItemKind::task : api::ItemKind::project;
    const api::StatusCategory category = std::visit(
        [](const auto& held) -> api::StatusCategory {
          if constexpr (std::is_same_v<std::decay_t<decltype(held)>, api::Document>) {
            return api::StatusCategory::unknown;
          } else {
            return held.status.category;
          }
        },
        composed);
    if (auto placed = writer.check_status_placement(checked, category, target); !placed) {
      return failed(std::move(placed.error()));
    }
  }
  return composed;
}

}  // namespace

std::expected<void, EngineError> check_destination_item(
    const Engine& engine, const PreparedItem& item, const std::optional<api::NativeId>& target,
    const std::optional<api::NativeId>& project, const std::vector<api::TaskRef>& delivers,
    const std::vector<api::DependencyEdge>& edges, const config::BuiltSource& destination) {
  auto composed =
      checked_destination_item(engine, item, target, project, delivers, edges, destination);
  if (!composed) return std::unexpected(std::move(composed.error()));
  api::AnyItemWrite write = std::visit(
      [&](auto& held) -> api::AnyItemWrite {
        using Held = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<Held, api::Document>) {
          return api::DocumentWrite{std::move(held), target, {}};
        } else {
          return api::ItemWrite<Held>{std::move(held), target, edges};
        }
      },
      *composed);
  if (auto checked = destination.source->check_item_write(write); !checked) {
    return std::unexpected(
        copy_source_failure(destination.name, api::as_check_answer(std::move(checked.error()))));
  }
  const api::RenderedItemKind kind = kind_of(item.item);
  if (kind != api::RenderedItemKind::document) {
    auto acyclic = check_no_dependency_cycle(
        destination,
        kind == api::RenderedItemKind::task ? api::ItemKind::task : api::ItemKind::project, target,
        edges);
    if (!acyclic) {
      if (const auto* closed = acyclic.error().get_if<engine_error::CycleClosed>()) {
        return std::unexpected(
            EngineError(engine_error::CycleClosed{closed->item_kind, closed->path, item.id}));
      }
    }
    return acyclic;
  }
  return {};
}

std::expected<api::NativeId, EngineError> write_destination_item(
    const Engine& engine, const PreparedItem& item, const std::optional<api::NativeId>& target,
    const std::optional<api::NativeId>& project, const std::vector<api::TaskRef>& delivers,
    const std::vector<api::DependencyEdge>& edges, const config::BuiltSource& destination,
    UndoLog& log) {
  auto checked =
      checked_destination_item(engine, item, target, project, delivers, edges, destination);
  if (!checked) return std::unexpected(std::move(checked.error()));
  CopiedItem& composed = *checked;
  const bool fresh = item.fresh && !target;
  const ItemRead* read = counterpart_read_of(item);
  api::TaskSource& writer = *destination.source;
  const api::RenderedItemKind kind = kind_of(composed);
  const auto failed = [&](api::SourceError error) {
    return std::unexpected(copy_source_failure(destination.name, std::move(error)));
  };

  if (target && read) {
    log_item_write(
        log, ItemChange{destination.name, *target, kind, ItemChange::Updated{item_before(*read)}});
  }

  // Without assets of its own the copy writes the item plainly: the
  // counterpart's upload record travels in its metadata as it stands.
  const bool asset_form = !item.assets.empty();
  const std::optional<api::AssetUploads> recorded =
      read ? read->uploads : std::optional<api::AssetUploads>{};
  // The images the destination says this write uploaded, landed or not:
  // what no undo can take back. (A source that keeps its images with the
  // record takes them back with it, and names none.)
  std::vector<std::string> uploaded;
  const auto answered_id = [&](api::SourceResult<api::AssetsWritten> answered) {
    if (!answered) {
      uploaded = std::move(answered.error().uploaded);
      answered.error().uploaded.clear();
      return api::SourceResult<api::NativeId>(std::unexpected(std::move(answered.error())));
    }
    uploaded = std::move(answered->uploaded);
    return api::SourceResult<api::NativeId>(std::move(answered->id));
  };
  api::SourceResult<api::NativeId> written = std::unexpected(api::SourceError{});
  if (auto* task = std::get_if<api::Task>(&composed)) {
    api::TaskWrite write{std::move(*task), target, edges};
    write.fresh = fresh;
    if (asset_form) {
      written = answered_id(writer.write_task_with_assets(
          write, collect_assets(item.assets, recorded), std::nullopt));
    } else {
      written = writer.write_task(write);
    }
  } else if (auto* held = std::get_if<api::Project>(&composed)) {
    api::ProjectWrite write{std::move(*held), target, edges};
    write.fresh = fresh;
    written = writer.write_project(write);
  } else {
    api::DocumentWrite write{std::move(std::get<api::Document>(composed)), target, {}};
    write.fresh = fresh;
    if (asset_form) {
      written = answered_id(writer.write_document_with_assets(
          write, collect_assets(item.assets, recorded), std::nullopt));
    } else {
      written = writer.write_document(write);
    }
  }
  if (!uploaded.empty()) {
    log.uploads.push_back(UploadChange{destination.name, item.id, std::move(uploaded)});
  }
  if (!written) {
    const bool unknown = says_outcome_unknown(written.error());
    // A creation that landed before the write failed is the copy's to take
    // back like any other.
    if (!target && written.error().created) {
      log_item_write(log, ItemChange{destination.name, *written.error().created, kind,
                                     ItemChange::Created{}, unknown});
    } else if (!target && unknown) {
      log.lost.push_back(LostCreation{destination.name, kind, item.id});
    }
    // An update whose outcome is unknown may have landed: the undo reads
    // the item back and puts it as it was.
    if (target && read && unknown) {
      for (ItemChange& entry : log.items) {
        if (entry.destination == destination.name && entry.id == *target && entry.kind == kind) {
          entry.outcome_unknown = true;
        }
      }
    }
    return failed(std::move(written.error()));
  }

  if (!target) {
    log_item_write(log, ItemChange{destination.name, *written, kind, ItemChange::Created{}});
  }
  return std::move(*written);
}

PublicationSurface boundary_surface_of_copy(const PreparedItem& item, const Engine& engine,
                                            const std::vector<GlobalId>& private_ids,
                                            const std::vector<api::DependencyEdge>* written_edges,
                                            const std::optional<api::NativeId>& home) {
  std::vector<api::TaskRef> delivered;
  if (const auto* task = std::get_if<api::Task>(&item.item)) {
    for (const std::string& shown : delivers_shown_in_surface(
             engine, task->delivers, item.id.source, item.destination, private_ids)) {
      if (auto ref = api::parse_task_ref(shown)) delivered.push_back(std::move(*ref));
    }
  }
  const ItemRead* read = counterpart_read_of(item);
  CopiedItem composed =
      compose_destination_item(item, item.id.native, std::nullopt, origin_of_copy(item), delivered,
                               read ? &read->item : nullptr);
  // A task lands with its copy record: the source's version is shown with
  // the keys, and the digest of the edges it is written with when they are
  // all known (else of none: the ids of items this copy has yet to create
  // are not known before they land; a digest names nothing).
  if (auto* task = std::get_if<api::Task>(&composed)) {
    set_copy_record(
        copy_record_of_item(item, *task,
                            written_edges ? *written_edges : std::vector<api::DependencyEdge>{},
                            item.destination),
        task->metadata);
  }

  PublicationSurface surface = item_surface(composed);
  // A created item is proposed under an id the destination may keep, and
  // shown under the one it would take.
  if (!item.counterpart) {
    const api::NativeId offered = created_item_id(item, home);
    if (auto destination = resolve_destination_for_copy(engine, item.destination)) {
      add_created_id_to_surface(surface, *destination->get().source, kind_of(item.item), offered);
    } else {
      add_value_strings(nlohmann::json(offered), surface);
    }
  }
  add_assets_to_surface(surface, item.assets);

  const PublicationSurface comments = carried_comments_surface(engine, item);

  PublicationSurface references;
  for (const api::DependencyEdge& edge : item.dependencies) {
    const std::optional<GlobalId> target = resolve_edge_target(edge.to, item.id.source);
    if (target && reference_exposes_private(engine, item.destination, *target, private_ids)) {
      continue;
    }
    references.metadata.push_back(edge.to.id());
  }
  // The ids the edges name at the destination, as they are written.
  if (written_edges) {
    for (const api::DependencyEdge& edge : *written_edges) {
      if (std::find(references.metadata.begin(), references.metadata.end(), edge.to.id()) ==
          references.metadata.end()) {
        references.metadata.push_back(edge.to.id());
      }
    }
  }

  merge_surfaces(surface, comments);
  merge_surfaces(surface, references);
  return surface;
}

}  // namespace veltrax::core
