// Project and document writes of the Linear source. As for tasks, every
// check and lookup runs before the mutation, so a refusal leaves Linear
// untouched; what fails after a mutation landed says so in its message.
#include "veltrax-linear/item_writes.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "veltrax-linear/documents.hpp"
#include "veltrax-linear/fields.hpp"
#include "veltrax-linear/guards.hpp"
#include "veltrax-linear/reads.hpp"
#include "veltrax-linear/slot.hpp"
#include "veltrax-linear/source.hpp"
#include "veltrax-linear/task_writes.hpp"
#include "veltrax-linear/transport.hpp"
#include "veltrax-plugin-api/metadata.hpp"

namespace veltrax::linear {

namespace {

using api::SourceError;

// What differs between the project and the document forms of a write.
struct ItemWriteKind {
  // Selects, through `write_item_content`, which of the two constants below is used, so a value
  // passed as `ContentItemKind` and the form it leads to must stay paired.
  ContentItemKind kind;
  // Goes into messages meant for people, while `member` below is the key under which a mutation's
  // answer holds the item. Both constants give the two the same text, yet they serve different
  // readers and must not be merged.
  std::string_view word;
  std::string_view member;
  std::string_view update_document;
  // Names the mutation whose result is looked up in the answer, so it has to match the text in
  // `update_document`; the same pairing holds for `delete_document` and `remove`.
  MutationName update;
  std::string_view delete_document;
  MutationName remove;
};

constexpr ItemWriteKind kProjectWriteKind{ContentItemKind::project,
                                          "project",
                                          "project",
                                          project_update_mutation,
                                          MutationName::project_update,
                                          project_delete_mutation,
                                          MutationName::project_delete};
constexpr ItemWriteKind kDocumentWriteKind{ContentItemKind::document,
                                           "document",
                                           "document",
                                           document_update_mutation,
                                           MutationName::document_update,
                                           document_delete_mutation,
                                           MutationName::document_delete};

// Everything but `project` gets the document form, which is right while the enum has just these
// two values. A third value would need its own branch here.
const ItemWriteKind& item_write_kind(ContentItemKind kind) {
  return kind == ContentItemKind::project ? kProjectWriteKind : kDocumentWriteKind;
}

// The item and its raw content, none when absent.
template <class Item>
struct ItemReadOf;
template <>
struct ItemReadOf<api::Project> {
  // Reads the item together with its raw content, slot included, because `set_item_metadata` must
  // rebuild the text from what is stored and not from the content a reader sees.
  static SourceResult<std::optional<ProjectRead>> read(const LinearSource& source,
                                                       const api::NativeId& id) {
    return read_project_by_id(source, id);
  }
  // Returns a reference into the read result, so a caller can move the item out without copying
  // it. The reference lives no longer than `read` does.
  static api::Project& item(ProjectRead& read) { return read.project; }
  static constexpr const ItemWriteKind& kind = kProjectWriteKind;
};
template <>
struct ItemReadOf<api::Document> {
  static SourceResult<std::optional<DocumentRead>> read(const LinearSource& source,
                                                        const api::NativeId& id) {
    return read_document_by_id(source, id);
  }
  static api::Document& item(DocumentRead& read) { return read.document; }
  static constexpr const ItemWriteKind& kind = kDocumentWriteKind;
};

// The metadata write of a project or document: read with its raw content,
// nothing sent when the value is stored already, else the slot rewritten and
// the item read again.
template <class Item, class Get>
SourceResult<std::optional<Item>> set_item_metadata(LinearSource& source, const api::NativeId& id,
                                                    const api::MetadataKey& key,
                                                    const nlohmann::json& value, Get get) {
  using Reads = ItemReadOf<Item>;
  // Handed to `read_held` to be filled and kept in this scope, so whatever locks it holds last
  // through the write and the reading back. Moving it into a narrower block would let another
  // write of the same item slip in between the read and the mutation.
  std::vector<api::ItemLock> held;
  auto read = source.read_held(
      id, held, [&] { return Reads::read(source, id); },
      [](auto& got) { return Reads::item(got).id; });
  if (!read) return std::unexpected(std::move(read.error()));
  // An absent item is a success with an empty value, not an error; nothing has been sent at this
  // point.
  if (!*read) return std::nullopt;
  auto split = split_metadata_slot((*read)->content);
  if (!split) return std::unexpected(std::move(split.error()));
  api::Metadata metadata = std::move(split->metadata);
  // Only an equal JSON value under the same key ends the call here. With `{"a": 1}` stored,
  // setting `a` to 1 returns the item as read, while setting it to 2 or setting a new key `b` goes
  // on to the mutation.
  if (const auto held = metadata.find(key.str()); held != metadata.end() && held->second == value) {
    return std::move(Reads::item(**read));
  }
  metadata.insert_or_assign(key.str(), value);
  // The raw content is the base, not the text half of the split, since the recomposed text
  // replaces the whole content in Linear. The other keys survive because `metadata` started as
  // everything the slot held.
  auto content = recompose_linear_description((*read)->content, metadata);
  if (!content) return std::unexpected(std::move(content.error()));
  // Taken from the item that was read, not from the argument, so the write, its check of the
  // answer and the reading back all name the item by the id Linear gave.
  const api::NativeId item_id = Reads::item(**read).id;
  if (auto written = write_item_content(source, Reads::kind.kind, item_id, *content); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // Read again through the public getter, so the caller sees what Linear stored and not a value
  // patched locally.
  SourceResult<std::optional<Item>> after = get(item_id);
  if (!after) {
    return std::unexpected(landed_failure(
        after.error(), fmt::format("{} {} was written, and reading it back failed: {}",
                                   Reads::kind.word, item_id, after.error().display())));
  }
  // An empty result here can't be passed on: to the caller it would mean that no such item exists
  // and nothing was written, while the mutation has in fact landed.
  if (!*after) {
    return std::unexpected(SourceError::malformed(fmt::format(
        "{} {} was written and then could not be read back", Reads::kind.word, item_id)));
  }
  return after;
}

// The delete alone. Linear moves the item to its trash.
SourceResult<void> send_delete(const LinearSource& source, std::string_view document,
                               MutationName name, const api::NativeId& id) {
  // Two things can fail: the request itself, and a request that was answered but whose payload
  // does not report success. The payload is checked so that the second is not taken for a delete.
  auto data = linear_request(source, document, {{"id", id}});
  if (!data) return std::unexpected(std::move(data.error()));
  if (auto payload = check_mutation_success(*data, name); !payload) {
    return std::unexpected(std::move(payload.error()));
  }
  return {};
}

// Reads the item first: an item Linear does not hold is deleted already.
template <class Item>
SourceResult<void> delete_item(const LinearSource& source, const ItemWriteKind& kind,
                               const SourceResult<std::optional<Item>>& read,
                               const api::NativeId& id) {
  // The error is copied, not moved, because `read` comes in as a const reference. A failed read
  // must stop here, or an outage would look like an absent item and be answered as deleted.
  if (!read) return std::unexpected(read.error());
  // Makes the delete repeatable: a second call for the same id finds nothing, sends no mutation
  // and still succeeds.
  if (!*read) return {};
  return send_delete(source, kind.delete_document, kind.remove, id);
}

// The id a create or rewrite answered.
SourceResult<api::NativeId> answered_item_id(const nlohmann::json& item) {
  auto id = required_backend_id(item, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  return api::NativeId(*id);
}

// Labels "bug" and "ui" give "bug, ui"; an empty list gives an empty string, though the caller
// asks only when there is at least one label.
std::string joined_label_names(const std::vector<api::Label>& labels) {
  std::string names;
  for (const api::Label& label : labels) {
    if (!names.empty()) names += ", ";
    names += label.name;
  }
  return names;
}

}  // namespace

SourceResult<void> write_item_content(const LinearSource& source, ContentItemKind kind,
                                      const api::NativeId& id,
                                      const std::optional<std::string>& content) {
  const ItemWriteKind& form = item_write_kind(kind);
  // Missing content is sent as an explicit null, not left out: in a GraphQL input an omitted field
  // asks for no change, so the old text would stay.
  const nlohmann::json variables{
      {"id", id}, {"input", {{"content", content ? nlohmann::json(*content) : nullptr}}}};
  auto data = linear_request(source, form.update_document, variables);
  if (!data) return std::unexpected(std::move(data.error()));
  auto item = answered_mutation_item(*data, form.update, form.member);
  if (!item) return std::unexpected(std::move(item.error()));
  // A well-formed answer is not enough; it is also compared with the id asked for, so that a write
  // answered for another item is reported as an error.
  return check_mutation_item(**item, id, form.update);
}

namespace {

// What a project write sends, decided before its mutation.
struct ProjectWritePlan {
  // Holds what a create and a rewrite share. `write_project` adds `teamIds` for a create, and
  // passes the target's id beside the input for a rewrite.
  nlohmann::json input;
  // The resolved ends of the dependencies, used twice: recorded in the metadata slot while
  // planning, then handed to the relation sync once the project has an id.
  std::vector<api::DependencyEndpoint> targets;
  // Used by a create alone, but looked up for a rewrite as well, so a team that can't be resolved
  // refuses both.
  std::string team;
};

// Every check and lookup of a project write, in the order the write makes
// them; nothing is written.
SourceResult<ProjectWritePlan> plan_project_write(LinearSource& source,
                                                  const api::ProjectWrite& write) {
  const api::Project& project = write.item;
  // A project relation in Linear has an order, one side depending on the other, so a `related`
  // edge between projects has no form there. Edges to other kinds of item pass this loop. It runs
  // first because it needs no lookup.
  for (const api::DependencyEdge& edge : write.depends_on) {
    if (edge.to.kind() == api::ItemKind::project && edge.kind == api::DependencyKind::related) {
      return std::unexpected(refuse_unordered_project_relation(source, project.id, edge.to.id()));
    }
  }
  if (auto delivery = check_no_delivery_keys(source, project.metadata, "project"); !delivery) {
    return std::unexpected(std::move(delivery.error()));
  }
  if (auto scoped = check_project_write_scope(source, write.target); !scoped) {
    return std::unexpected(std::move(scoped.error()));
  }
  // The category is turned into the id of a concrete Linear status here, so a category without one
  // refuses the write before anything is sent.
  auto status = resolve_status_id(source, api::ItemKind::project, project.status.category);
  if (!status) return std::unexpected(std::move(status.error()));
  auto targets =
      resolve_origin_endpoints(source, api::ItemKind::project, edge_targets(write.depends_on));
  if (!targets) return std::unexpected(std::move(targets.error()));
  auto team = team_id(source);
  if (!team) return std::unexpected(std::move(team.error()));
  auto labels = resolve_label_ids(source, api::ItemKind::project, project.labels);
  if (!labels) return std::unexpected(std::move(labels.error()));

  // Dependencies are recorded from the resolved targets, not from the edges as given, so the slot
  // and the relations synced later speak of the same endpoints. This has to come before `targets`
  // is moved into the plan below.
  const api::Metadata records = metadata_with_records(
      project.metadata, project.repositories, project.classification,
      depends_on_metadata_entries(*targets, api::ItemKind::project, source.name()));
  const std::optional<std::string> content = compose_linear_description(project.content, records);
  // Checks that the composed text splits back into the same content and records before it is sent.
  // Otherwise text that confuses the slot's parser would be stored and then read as something
  // else.
  if (auto same = check_reads_back(source, content, project.content, records); !same) {
    return std::unexpected(std::move(same.error()));
  }

  nlohmann::json input{
      {"name", project.title},
      {"content", content ? nlohmann::json(*content) : nullptr},
      {"statusId", status->id},
      {"labelIds", *labels},
  };
  return ProjectWritePlan{std::move(input), std::move(*targets), std::move(*team)};
}

}  // namespace

// Makes the same plan as `write_project` and throws it away, so both refuse for the same reasons
// in the same order. It takes no lock on the target, and the state it checked may change before a
// later write.
SourceResult<void> check_project_write(LinearSource& source, const api::ProjectWrite& write) {
  auto plan = plan_project_write(source, write);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return {};
}

SourceResult<api::NativeId> LinearSource::write_project(const api::ProjectWrite& write) {
  // The lock comes before the plan, because the plan's checks read state that the mutation relies
  // on; `locked` stays in scope until the relations are synced.
  auto locked = lock_target(write.target);
  if (!locked) return std::unexpected(std::move(locked.error()));
  auto plan = plan_project_write(*this, write);
  if (!plan) return std::unexpected(std::move(plan.error()));
  nlohmann::json& input = plan->input;
  const bool rewrite = write.target.has_value();
  SourceResult<nlohmann::json> data;
  if (rewrite) {
    // This mutation also asks for the project's relations, which `asked_relations` reads out of
    // the answer below. The sync needs them to compare what is there with what was asked.
    data = linear_request(*this, project_update_relations_mutation,
                          {{"id", *write.target}, {"input", std::move(input)}, {"first", 100}});
  } else {
    // Set on a create alone: a rewrite leaves the project's teams as they are.
    input["teamIds"] = nlohmann::json::array({plan->team});
    data = linear_request(*this, project_create_mutation, {{"input", std::move(input)}});
  }
  if (!data) {
    forget_team_context();
    return std::unexpected(std::move(data.error()));
  }
  // The mutation's name has to follow the same branch as the request above, since the answer is
  // keyed by it.
  auto answered = answered_mutation_item(
      *data, rewrite ? MutationName::project_update : MutationName::project_create, "project");
  if (!answered) return std::unexpected(std::move(answered.error()));
  auto project_id = answered_item_id(**answered);
  if (!project_id) return project_id;
  auto relations = asked_relations(rewrite, **answered);
  if (!relations) return std::unexpected(std::move(relations.error()));

  // Relations need the id of an existing project, so they can't be part of the plan and come after
  // the mutation. A failure here leaves the project written; `rewrite` and the id go into the
  // error so that the caller learns whether a new project was left behind.
  if (auto synced = sync_written_relations(*this, api::ItemKind::project, "project", *project_id,
                                           *relations, std::move(plan->targets), write.depends_on);
      !synced) {
    return std::unexpected(
        created_by_failed_write(std::move(synced.error()), rewrite, *project_id));
  }
  return project_id;
}

namespace {

// Every check and lookup of a document write, in the order the write makes
// them, answering the input its mutation sends; nothing is written.
SourceResult<nlohmann::json> plan_document_write(LinearSource& source,
                                                 const api::DocumentWrite& write) {
  const api::Document& document = write.item;
  if (!document.labels.empty()) {
    return std::unexpected(SourceError::refused(
        fmt::format("source {} cannot carry a document's labels, because Linear's own document "
                    "type has none: {}",
                    source.name(), joined_label_names(document.labels))));
  }
  // Dependencies can arrive in two ways, as edges or as the recorded key already inside the
  // metadata, and both are refused. Checking the edges alone would let the second into the slot
  // unnoticed.
  if (!write.depends_on.empty() || document.metadata.contains(api::DependencyEdge::RECORDED_KEY)) {
    return std::unexpected(SourceError::refused(
        fmt::format("source {} cannot carry {} on a document, because a document is not work and "
                    "nothing may depend on one",
                    source.name(), api::DependencyEdge::RECORDED_KEY)));
  }
  if (auto delivery = check_no_delivery_keys(source, document.metadata, "document"); !delivery) {
    return std::unexpected(std::move(delivery.error()));
  }
  // The last argument is empty because a document has no dependency entries to record.
  const api::Metadata records =
      metadata_with_records(document.metadata, document.repositories, document.classification, {});
  const std::optional<std::string> content = compose_linear_description(document.content, records);
  if (auto same = check_reads_back(source, content, document.content, records); !same) {
    return std::unexpected(std::move(same.error()));
  }
  // An empty result means the document names no project, which is valid; a project that can't be
  // resolved is an error.
  auto project = resolve_item_project(source, document.project, "document");
  if (!project) return std::unexpected(std::move(project.error()));

  nlohmann::json input{{"title", document.title},
                       {"content", content ? nlohmann::json(*content) : nullptr}};
  // A rewrite first makes sure the document exists, giving a clear refusal in place of a failed
  // mutation.
  if (write.target) {
    auto held = source.get_document(*write.target);
    if (!held) return std::unexpected(std::move(held.error()));
    if (!*held) {
      return std::unexpected(SourceError::refused(
          fmt::format("source {} holds no document {}", source.name(), *write.target)));
    }
    // A document rewritten without a project sends null, which detaches it from the one it had;
    // leaving the field out would keep the old project.
    input["projectId"] = *project ? nlohmann::json(**project) : nullptr;
  } else if (*project) {
    input["projectId"] = **project;
  } else {
    // A new document needs a place to belong to. With a project it sends `projectId` and no team;
    // without one it sends `teamId` and no project. The team is looked up in this branch alone, so
    // the other two can't fail on it.
    auto team = team_id(source);
    if (!team) return std::unexpected(std::move(team.error()));
    input["teamId"] = *team;
  }
  return input;
}

}  // namespace

SourceResult<void> check_document_write(LinearSource& source, const api::DocumentWrite& write) {
  auto plan = plan_document_write(source, write);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return {};
}

SourceResult<api::NativeId> LinearSource::write_document(const api::DocumentWrite& write) {
  auto locked = lock_target(write.target);
  if (!locked) return std::unexpected(std::move(locked.error()));
  auto input = plan_document_write(*this, write);
  if (!input) return std::unexpected(std::move(input.error()));
  const bool rewrite = write.target.has_value();
  // Just one branch of the conditional runs, so `input` is moved from once although it is named
  // twice.
  SourceResult<nlohmann::json> data =
      rewrite ? linear_request(*this, document_update_mutation,
                               {{"id", *write.target}, {"input", std::move(*input)}})
              : linear_request(*this, document_create_mutation, {{"input", std::move(*input)}});
  if (!data) return std::unexpected(std::move(data.error()));
  auto answered = answered_mutation_item(
      *data, rewrite ? MutationName::document_update : MutationName::document_create, "document");
  if (!answered) return std::unexpected(std::move(answered.error()));
  return answered_item_id(**answered);
}

SourceResult<std::optional<api::Project>> LinearSource::set_project_metadata(
    const api::NativeId& id, const api::MetadataKey& key, const nlohmann::json& value) {
  // The lambda supplies the getter used for reading back after the write; the first read goes
  // through `ItemReadOf`, since it needs the raw content too.
  return set_item_metadata<api::Project>(
      *this, id, key, value, [this](const api::NativeId& item) { return get_project(item); });
}

SourceResult<std::optional<api::Document>> LinearSource::set_document_metadata(
    const api::NativeId& id, const api::MetadataKey& key, const nlohmann::json& value) {
  return set_item_metadata<api::Document>(
      *this, id, key, value, [this](const api::NativeId& item) { return get_document(item); });
}

SourceResult<void> LinearSource::delete_project(const api::NativeId& id) {
  // The project is read before `delete_item` is entered, and its result, error included, is judged
  // there.
  return delete_item(*this, kProjectWriteKind, get_project(id), id);
}

SourceResult<void> LinearSource::delete_document(const api::NativeId& id) {
  return delete_item(*this, kDocumentWriteKind, get_document(id), id);
}

// A user's delete comes after the engine's read of the item, so none is
// made here.
SourceResult<void> LinearSource::remove_item(api::RenderedItemKind kind, const api::NativeId& id,
                                             bool /*whole*/) {
  // An item already gone is not turned into success here as `delete_item` does; whatever Linear
  // answers to the mutation is returned. Tasks take the same path with the issue mutation, and the
  // last parameter has no effect.
  switch (kind) {
    case api::RenderedItemKind::task:
      return send_delete(*this, issue_delete_mutation, MutationName::issue_delete, id);
    case api::RenderedItemKind::project:
      return send_delete(*this, kProjectWriteKind.delete_document, kProjectWriteKind.remove, id);
    case api::RenderedItemKind::document:
      return send_delete(*this, kDocumentWriteKind.delete_document, kDocumentWriteKind.remove, id);
  }
  return {};
}

}  // namespace veltrax::linear
