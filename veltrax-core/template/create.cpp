/*
 * Creates tasks, documents and projects in a source and returns the qualified id the source
 * answered with. Each create settles the classification, builds the item, gathers the text it
 * would publish into a surface and passes that to check_write_destination before the item is
 * written. After the write it reads the item back, and errors from then on carry the written id.
 * Only tasks can be routed away from the named source, which brings in member projects and their
 * records. Documents and projects instead look for an existing item first and turn the write into
 * a replacement when there is one.
 */
#include "veltrax-core/template/create.hpp"

#include <utility>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "veltrax-core/engine/boundary.hpp"
#include "veltrax-core/engine/copy/assets.hpp"
#include "veltrax-core/engine/copy/deps.hpp"
#include "veltrax-core/engine/copy/members.hpp"
#include "veltrax-core/engine/copy/place.hpp"
#include "veltrax-core/engine/copy/read.hpp"
#include "veltrax-core/engine/copy/request.hpp"
#include "veltrax-core/engine/copy/surface.hpp"
#include "veltrax-core/engine/delivery.hpp"
#include "veltrax-core/engine/helpers.hpp"
#include "veltrax-core/template/item_assets.hpp"

namespace veltrax::core {
namespace {

namespace ee = engine_error;

// Callers leave the landed id out until the item's write has succeeded and pass it for each
// failure after that.
std::unexpected<CreateError> create_failed(EngineError error,
                                           std::optional<GlobalId> landed = std::nullopt) {
  return std::unexpected(CreateError{std::move(error), std::move(landed)});
}

EngineError create_source_failure(const std::string& source, api::SourceError error) {
  return ee::SourceFailed{source, std::move(error)};
}

// Starting from an explicit object makes an empty answer map store as {} instead of null.
nlohmann::json answers_to_store(const std::map<std::string, nlohmann::json>& answers) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [name, value] : answers) object[name] = value;
  return object;
}

// The answers a rendered item stores beside it are published with it, those
// its body never shows included, so the check is shown them as a
// regeneration shows them: each name, then the strings of its value.
void add_stored_answers_to_surface(PublicationSurface& surface, const ItemContent& item) {
  if (item.answers) add_value_strings(answers_to_store(*item.answers), surface);
}

// The same text fills the first two fields of each label, and the optional third stays empty.
// Order and duplicates are kept.
std::vector<api::Label> labels_of(const std::vector<std::string>& texts) {
  std::vector<api::Label> labels;
  for (const std::string& text : texts) labels.push_back(api::Label{text, text, std::nullopt});
  return labels;
}

std::vector<std::string> repository_texts(const std::vector<api::Repository>& repositories) {
  std::vector<std::string> texts;
  for (const api::Repository& repository : repositories) texts.push_back(repository.str());
  return texts;
}

api::Status status_of(api::StatusCategory category) {
  return api::Status{category, status_category_word(category)};
}

// How the new task names a task it depends on: bare in its own source,
// qualified in any other (bare when the text does not read as an endpoint).
api::DependencyEndpoint dependency_target(const GlobalId& id, std::string_view placed) {
  auto endpoint = reference_in_destination(id, placed, api::ItemKind::task);
  if (endpoint) return std::move(*endpoint);
  return api::DependencyEndpoint::local(id.native, api::ItemKind::task);
}

// The id a write answered as a qualified id.
GlobalId written_id(const std::string& source, api::NativeId native) {
  return GlobalId{source, std::move(native)};
}

}  // namespace

std::expected<TaskCreated, CreateError> create_task_from_template(
    const Engine& engine, const TaskCreateRequest& request) {
  // Two wordings are used for messages: the label goes to the asset checks, and the description to
  // the reference, classification and boundary checks.
  const std::string label = fmt::format("task {}", request.title);
  const std::string description = "the new task";
  // From here on the content, metadata and answers are taken from this item, not from the request,
  // so that the provenance entry is included.
  ItemContent item = provenance_metadata_entry(request.body, request.metadata);
  auto assets = check_asset_references(label, item.content, request.assets, {});
  if (!assets) return create_failed(std::move(assets).error());

  auto named = creatable_source_named(engine, request.source, api::RenderedItemKind::task);
  if (!named) return create_failed(std::move(named).error());
  // The project is the named source's, wherever the routes then send the task.
  if (!request.project.empty()) {
    if (auto held = check_named_items_held(
            *named, description,
            {{ee::ReferenceField::project, api::ItemKind::project, request.project}});
        !held) {
      return create_failed(std::move(held).error());
    }
  }
  // The requested classification and the repositories are folded into one flag, which becomes the
  // starting classification for the check under the project. The project is looked up in the named
  // source because its id belongs there.
  const bool requested_private = classify_repositories(
      engine, request.classification == api::Classification::private_, request.repositories);
  auto effective = classify_under_project(
      engine, request.source, description, api::NativeId(request.project),
      requested_private ? api::Classification::private_ : api::Classification::public_, false);
  if (!effective) return create_failed(std::move(effective).error());

  // Placement takes the effective classification as input, so it cannot be moved above the two
  // classification steps.
  const config::Placement placement = core::engine::place_item(
      engine.routing, request.source, *effective, repository_texts(request.repositories));
  const std::string& placed = placement.destination;
  // The routes may pick a source other than the named one, so the destination is resolved and
  // checked in its own right. Later checks and the write use it.
  auto destination = creatable_source_named(engine, placed, api::RenderedItemKind::task);
  if (!destination) return create_failed(std::move(destination).error());

  // Only ids that belong to the destination can be looked up there by native id. With placed "b",
  // a dependency a:1 is skipped and b:2 is looked up as 2; both are still checked below as
  // qualified references.
  std::vector<NamedItem> named_here;
  for (const GlobalId& id : request.depends_on) {
    if (id.source == placed) {
      named_here.push_back({ee::ReferenceField::depends_on, api::ItemKind::task, id.native});
    }
  }
  for (const GlobalId& id : request.delivers) {
    if (id.source == placed) {
      named_here.push_back({ee::ReferenceField::delivers, api::ItemKind::task, id.native});
    }
  }
  if (auto held = check_named_items_held(*destination, description, named_here); !held) {
    return create_failed(std::move(held).error());
  }

  std::vector<Reference> references;
  for (const GlobalId& id : request.depends_on) {
    references.push_back({id.to_string(), api::ItemKind::task});
  }
  for (const GlobalId& id : request.delivers) {
    references.push_back({id.to_string(), api::ItemKind::task});
  }
  if (auto checked = check_reference_targets(engine, placed, description, references); !checked) {
    return create_failed(std::move(checked).error());
  }
  // Asked of the destination and not of the named source, since the destination is the one that
  // will store the assets.
  if (auto stores = check_source_stores_assets(*destination, label, *assets); !stores) {
    return create_failed(std::move(stores).error());
  }

  api::Task task;
  // This id is a proposal made from the title. The source answers the write with the id it used,
  // and the steps after the write rely on that answer.
  task.id = kebab_slug(request.title, "task");
  task.title = request.title;
  task.content = item.content;
  task.status = status_of(request.status.value_or(api::StatusCategory::todo));
  task.labels = labels_of(request.labels);
  // This is still the named source's project id; a routed task gets the member project's id
  // further down, before the write is built.
  task.project = api::NativeId(request.project);
  task.metadata = item.metadata;
  task.repositories = request.repositories;
  for (const GlobalId& id : request.delivers) {
    // An id that does not parse as a task reference is left out of the task's own list, while
    // keep_delivered_in_step later receives the request's full list.
    if (auto ref = api::parse_task_ref(id.to_string())) task.delivers.push_back(std::move(*ref));
  }
  task.classification = *effective;

  // The surface must be complete before the boundary check, so a new field that gets published has
  // to be added here as well as to the task.
  PublicationSurface surface = task_surface(task);
  add_created_id_to_surface(surface, *destination->get().source, api::RenderedItemKind::task,
                            task.id);
  for (const GlobalId& id : request.depends_on) {
    // Spelled by the same helper that builds the dependency edges below, so the check sees the ids
    // in the form in which they are written.
    surface.metadata.push_back(dependency_target(id, placed).id());
  }
  add_stored_answers_to_surface(surface, item);
  add_assets_to_surface(surface, *assets);
  const bool private_task = *effective == api::Classification::private_;
  // A task the routes send to another source is filed under the member
  // project that stands there for the named one; the membership records are
  // handed back to the home whatever happens next.
  const bool routed = placed != request.source && !request.project.empty();
  // The project counts as part of the write target only when it stands in the destination. With
  // source "a", project "p" and placed "a" it is p; with placed "b", or with no project, there is
  // none.
  const std::optional<api::NativeId> filed_here =
      routed || request.project.empty() ? std::nullopt : std::optional(request.project);
  // This comes before ensure_member_project, so a task that is turned down ends before any member
  // project is dealt with.
  if (auto checked = check_write_destination(
          engine, placed,
          GuardedWrite{description, surface, private_task,
                       write_target(std::nullopt, request.repositories, filed_here)});
      !checked) {
    return create_failed(std::move(checked).error());
  }
  CopyContext membership;
  // The result is dropped on purpose: the caller is already returning another error, and that one
  // is reported.
  const auto hand_back = [&] { (void)record_home_members(engine, membership); };
  if (routed) {
    const GlobalId home{request.source, request.project};
    // There are two ways to fail: an error from the call, or an empty answer, which is reported as
    // the home project not existing.
    auto member = ensure_member_project(engine, membership, home, placed, false);
    if (!member) return create_failed(std::move(member).error());
    if (!*member)
      return create_failed(
          no_such_item_error(api::RenderedItemKind::project, home.source, home.native));
    // The task must also be acceptable under the member project. Only success matters here; the
    // task keeps the classification it was routed with.
    auto filed =
        classify_under_project(engine, placed, description, (*member)->native, *effective, false);
    if (!filed) {
      hand_back();
      return create_failed(std::move(filed).error());
    }
    task.project = (*member)->native;
  }

  // Built only now because task.project has just received its final value for a routed task.
  api::TaskWrite write{task, std::nullopt, {}};
  for (const GlobalId& id : request.depends_on) {
    // The new task's end of each edge uses the proposed id, as the source has not answered with
    // the final one yet.
    write.depends_on.push_back(
        api::DependencyEdge{api::DependencyEndpoint::local(task.id, api::ItemKind::task),
                            dependency_target(id, placed), api::DependencyKind::blocks});
  }
  api::TaskSource& source = *destination->get().source;
  api::SourceResult<api::NativeId> native = api::NativeId{};
  // Exactly one write call is made. Assets take precedence and carry the answers along when there
  // are some; without assets, the answers alone choose the templated write, and otherwise the
  // plain write is used.
  if (!assets->empty()) {
    std::optional<api::TemplateAnswers> answers;
    if (item.answers) answers = answers_to_store(*item.answers);
    auto written =
        source.write_task_with_assets(write, api::AssetWrite{*assets, std::nullopt}, answers);
    if (written) {
      native = std::move(written->id);
    } else {
      native = std::unexpected(std::move(written).error());
    }
  } else if (item.answers) {
    native = source.write_templated_task(write, answers_to_store(*item.answers));
  } else {
    native = source.write_task(write);
  }
  std::expected<void, EngineError> recorded;
  // Recorded before the write's result is looked at, so the membership records go home even when
  // the task write failed. When the task is not routed, the default value counts as success.
  if (routed) recorded = record_home_members(engine, membership);
  // The write error is tested first, as nothing landed then. If only the recording failed, the
  // task exists and its id goes with the error.
  if (!native) return create_failed(create_source_failure(placed, std::move(native).error()));
  const GlobalId id = written_id(placed, *native);
  if (!recorded) return create_failed(std::move(recorded).error(), id);

  auto read = source.get_task(id.native);
  if (!read) return create_failed(create_source_failure(placed, std::move(read).error()), id);
  if (!*read) return create_failed(no_such_task_error(id), id);
  // This step needs the task as the source now holds it, which is why it follows the read. Its
  // outcome is returned with the id and does not turn the create into an error.
  auto delivered = keep_delivered_in_step(engine, id, **read, request.delivers, {});
  return TaskCreated{id, std::move(delivered)};
}

std::expected<GlobalId, CreateError> create_document_from_template(
    const Engine& engine, const DocumentCreateRequest& request) {
  const std::string label = fmt::format("document {}", request.title);
  const std::string description = "the document";
  ItemContent item = provenance_metadata_entry(request.body, request.metadata);
  auto assets = check_asset_references(label, item.content, request.assets, {});
  if (!assets) return create_failed(std::move(assets).error());

  auto named = creatable_source_named(engine, request.source, api::RenderedItemKind::document);
  if (!named) return create_failed(std::move(named).error());
  // A document is not routed, so the named source is also the destination and one lookup serves
  // both the checks and the write.
  if (auto documents = check_has_documents(*named); !documents) {
    return create_failed(std::move(documents).error());
  }
  if (auto stores = check_source_stores_assets(*named, label, *assets); !stores) {
    return create_failed(std::move(stores).error());
  }
  if (!request.project.empty()) {
    if (auto held = check_named_items_held(
            *named, description,
            {{ee::ReferenceField::project, api::ItemKind::project, request.project}});
        !held) {
      return create_failed(std::move(held).error());
    }
  }
  api::TaskSource& source = *named->get().source;

  std::optional<api::Document> held;
  std::vector<api::Asset> held_assets;
  std::optional<api::AssetUploads> record;
  // Without a requested id no existing document is looked up and the write is a create. With an id
  // the source does not hold, held stays empty and the id is used for a new document.
  if (request.id) {
    auto read = source.get_document(*request.id);
    if (!read) return create_failed(create_source_failure(request.source, read.error()));
    held = std::move(*read);
    if (held) {
      auto listed = source.document_assets(held->id);
      if (!listed) return create_failed(create_source_failure(request.source, listed.error()));
      held_assets = std::move(*listed);
      // The upload record is read from the held metadata because the replacement carries only the
      // new item's metadata. It is passed on separately with the asset write.
      auto recorded = api::asset_uploads_from_metadata(held->metadata);
      if (!recorded) {
        return create_failed(create_source_failure(
            request.source, api::SourceError::malformed(std::move(recorded).error())));
      }
      record = std::move(*recorded);
    }
  }

  api::Classification classification = request.classification;
  // Replacing a document cannot loosen its classification: a private one stays private even when
  // the request says public.
  if (held) classification = api::strictest(classification, held->classification);
  const bool repositories_private = classify_repositories(
      engine, classification == api::Classification::private_, request.repositories);
  auto effective = classify_under_project(
      engine, request.source, description, api::NativeId(request.project),
      repositories_private ? api::Classification::private_ : api::Classification::public_, false);
  if (!effective) return create_failed(std::move(effective).error());

  api::Document document;
  document.id = request.id ? *request.id : kebab_slug(request.title, "document");
  document.title = request.title;
  document.content = item.content;
  document.project = api::NativeId(request.project);
  document.labels = labels_of(request.labels);
  document.metadata = item.metadata;
  document.repositories = request.repositories;
  document.classification = *effective;
  // A target means replace and no target means create; the surface, the boundary check and the
  // write all follow from it.
  const std::optional<api::NativeId> target =
      held ? std::optional<api::NativeId>(held->id) : std::nullopt;
  PublicationSurface surface = document_surface(document);
  // Only a create introduces a new id, so a replacement does not add its id to the surface.
  if (!target) {
    add_created_id_to_surface(surface, source, api::RenderedItemKind::document, document.id);
  }
  add_stored_answers_to_surface(surface, item);
  add_assets_to_surface(surface, *assets);
  if (auto checked = check_write_destination(
          engine, request.source,
          GuardedWrite{description, surface, *effective == api::Classification::private_,
                       write_target(target, document.repositories, document.project)});
      !checked) {
    return create_failed(std::move(checked).error());
  }

  // An id given with --id is the new document's id or nothing.
  const api::DocumentWrite write{document, target, {}, !target && request.id.has_value()};
  // Assets or an upload record left from the held document also select the asset write, so a
  // replacement that brings no assets still hands the old record to the source.
  const bool with_assets = !assets->empty() || !held_assets.empty() || (record && !record->empty());
  api::SourceResult<api::NativeId> native = api::NativeId{};
  if (with_assets) {
    std::optional<api::TemplateAnswers> answers;
    if (item.answers) answers = answers_to_store(*item.answers);
    auto written =
        source.write_document_with_assets(write, api::AssetWrite{*assets, record}, answers);
    if (written) {
      native = std::move(written->id);
    } else {
      native = std::unexpected(std::move(written).error());
    }
  } else if (item.answers) {
    native = source.write_templated_document(write, answers_to_store(*item.answers));
  } else {
    native = source.write_document(write);
  }
  if (!native) return create_failed(create_source_failure(request.source, native.error()));
  const GlobalId id = written_id(request.source, *native);

  auto read = source.get_document(id.native);
  if (!read) return create_failed(create_source_failure(request.source, read.error()), id);
  if (!*read) {
    return create_failed(no_such_item_error(api::RenderedItemKind::document, id.source, id.native),
                         id);
  }
  return id;
}

std::expected<GlobalId, CreateError> create_project_from_template(
    const Engine& engine, const ProjectCreateRequest& request) {
  auto named = creatable_source_named(engine, request.source, api::RenderedItemKind::project);
  if (!named) return create_failed(std::move(named).error());
  api::TaskSource& source = *named->get().source;
  auto read = source.get_project(request.id);
  if (!read) return create_failed(create_source_failure(request.source, read.error()));
  // This is a reference into the read result, so that result must stay in place and not be moved
  // from until the function ends.
  const std::optional<api::Project>& held = *read;
  ItemContent item = provenance_metadata_entry(request.body, request.metadata);

  api::Project project;
  project.id = request.id;
  project.title = request.title;
  project.content = item.content;
  api::Classification classification =
      request.classification.value_or(api::Classification::public_);
  std::vector<api::DependencyEdge> dependencies;
  if (held) {
    classification = api::strictest(classification, held->classification);
    // With an active boundary, the classification worked out for the held project counts as well
    // as the stored one, and the strictest of them is used.
    if (engine.boundary.active) {
      ProjectClassificationCache cache;
      auto found = classify_project(engine, GlobalId{request.source, request.id}, cache);
      if (!found) return create_failed(std::move(found).error());
      classification = api::strictest(classification, *found);
    }
    // The request has no field for dependencies, so the held edges are read and sent back with the
    // write; otherwise a replacement would carry an empty list.
    auto edges = read_dependencies_for_copy(*named, held->id, api::RenderedItemKind::project);
    if (!edges) return create_failed(std::move(edges).error());
    dependencies = std::move(*edges);
    project.metadata = held->metadata;
    // The old provenance entry is dropped so that a body given as it is does not inherit it. A
    // rendered body brings its own entry with the item metadata below.
    project.metadata.erase(std::string(kTemplateMetadataKey));
    project.status = held->status;
    project.labels = held->labels;
    project.repositories = held->repositories;
  } else {
    project.status = status_of(api::StatusCategory::todo);
  }
  // New entries win over held ones. Held {k: 1, m: 2} with new {k: 3} gives {k: 3, m: 2}.
  for (const auto& [key, value] : item.metadata) project.metadata.insert_or_assign(key, value);
  if (request.status) project.status = status_of(*request.status);
  // An absent value keeps what the held project had, while a list that is present but empty clears
  // it. This differs from a document, whose labels and repositories come from the request alone.
  if (request.labels) project.labels = labels_of(*request.labels);
  if (request.repositories) project.repositories = *request.repositories;

  // Runs after the merge, so repositories kept from the held project count towards the
  // classification too.
  const bool private_project = classify_repositories(
      engine, classification == api::Classification::private_, project.repositories);
  project.classification =
      private_project ? api::Classification::private_ : api::Classification::public_;
  const std::string description = fmt::format("project {}:{}", request.source, request.id);
  const std::optional<api::NativeId> target =
      held ? std::optional<api::NativeId>(held->id) : std::nullopt;
  PublicationSurface surface = project_surface(project);
  if (!target) {
    add_created_id_to_surface(surface, source, api::RenderedItemKind::project, project.id);
  }
  add_stored_answers_to_surface(surface, item);
  if (auto checked = check_write_destination(
          engine, request.source,
          GuardedWrite{description, surface, private_project,
                       write_target(target, project.repositories, std::nullopt)});
      !checked) {
    return create_failed(std::move(checked).error());
  }

  // A project is always created under the id given with --id, or not at all.
  const api::ProjectWrite write{project, target, std::move(dependencies), !target};
  // A project request has no assets, so the answers alone decide between the two writes.
  auto native = item.answers
                    ? source.write_templated_project(write, answers_to_store(*item.answers))
                    : source.write_project(write);
  if (!native) return create_failed(create_source_failure(request.source, native.error()));
  const GlobalId id = written_id(request.source, *native);
  // Reads by the id the source answered with; both failures below carry it because the project has
  // already been written.
  auto back = source.get_project(id.native);
  if (!back) return create_failed(create_source_failure(request.source, back.error()), id);
  if (!*back) {
    return create_failed(no_such_item_error(api::RenderedItemKind::project, id.source, id.native),
                         id);
  }
  return id;
}

}  // namespace veltrax::core
