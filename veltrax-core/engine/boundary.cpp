/*
 * Decides whether a write may go ahead from the declared visibility of sources, the policy's view
 * of repositories, the classification of projects and the backend's own answer. For an item
 * already held, `guard_public_write` reads it, raises its classification through its project and
 * passes it to `guard_item_write`, which raises it again through its repositories;
 * `check_write_destination` then runs the policy check followed by the backend check. Along that
 * path a classification moves only from public to private. The functions keep no state between
 * calls: settings come from `Engine`, and caches last for one call.
 */
#include "veltrax-core/engine/boundary.hpp"

#include <set>
#include <utility>

#include <fmt/format.h>

#include "veltrax-core/engine/copy/read.hpp"
#include "veltrax-core/engine/copy/records.hpp"
#include "veltrax-core/engine/copy/resolve.hpp"
#include "veltrax-core/engine/policy.hpp"

namespace veltrax::core {

namespace {

namespace ee = engine_error;
using C = api::Classification;

bool declared_private(const Engine& engine, std::string_view source) {
  return declared_visibility(engine, source) == config::SourceVisibility::Private;
}

C classification_of(bool is_private) {
  return is_private ? C::private_ : C::public_;
}

// What the boundary reads of an item the destination holds.
struct HeldItem {
  C classification = C::public_;
  std::vector<api::Repository> repositories;
  // The project it is filed under; a project itself is filed under none.
  std::optional<api::NativeId> project;
};

template <class Item>
HeldItem held_item(const Item& item) {
  HeldItem held{item.classification, item.repositories, std::nullopt};
  // The condition is settled at compile time, so the assignment is dropped for `api::Project`,
  // which then needs no `project` member of its own.
  if constexpr (!std::is_same_v<Item, api::Project>) held.project = item.project;
  return held;
}

api::SourceResult<std::optional<HeldItem>> read_held_item(api::TaskSource& source,
                                                          api::RenderedItemKind kind,
                                                          const api::NativeId& id) {
  // Keeps three outcomes apart: a failed read stays an error, an item not found becomes an empty
  // optional, and a found one is cut down to a `HeldItem`. The parameter is `auto` because each
  // getter below returns a different item type.
  const auto held = [](auto read) -> api::SourceResult<std::optional<HeldItem>> {
    if (!read) return std::unexpected(std::move(read.error()));
    if (!*read) return std::optional<HeldItem>{};
    return std::optional<HeldItem>{held_item(**read)};
  };
  switch (kind) {
    case api::RenderedItemKind::task:
      return held(source.get_task(id));
    case api::RenderedItemKind::project:
      return held(source.get_project(id));
    case api::RenderedItemKind::document:
      return held(source.get_document(id));
  }
  // A kind that matches no case is answered like an item not found, so a new kind needs its own
  // case above.
  return std::optional<HeldItem>{};
}

}  // namespace

bool classify_repositories(const Engine& engine, bool initial_private,
                           const std::vector<api::Repository>& repositories, std::string* why) {
  // Neither shortcut touches `why`. `guard_item_write` relies on that: an empty text there means
  // no repository raised the flag.
  if (!engine.boundary.active || initial_private) return initial_private;
  for (const auto& repository : repositories) {
    auto visibility = repository_visibility(engine.boundary.policy, repository.str());
    // A visibility that cannot be read is never taken for public, and is
    // said as such: the command's failure, not the repository, is the cause.
    if (!visibility) {
      if (why != nullptr) {
        *why = fmt::format("the visibility of its repository {} could not be read: {}",
                           repository.str(), visibility.error());
      }
      return true;
    }
    // Testing against `public_`, not for private, makes an unknown visibility count as private.
    // With repositories that read public, unknown, private, the loop stops at the second, `why`
    // names that one, and the third is never asked about.
    if (*visibility != api::RepositoryVisibility::public_) {
      if (why != nullptr) {
        *why = fmt::format("its repository {} is not known to be public", repository.str());
      }
      return true;
    }
  }
  // Reached when each repository reads as public, and also when the list is empty: an item that
  // names no repository keeps its public flag.
  return false;
}

api::StoreTarget write_target(const std::optional<api::NativeId>& replaced,
                              const std::vector<api::Repository>& repositories,
                              const std::optional<api::NativeId>& project) {
  // For a replacement the id alone is the target; `repositories` and `project` are ignored.
  if (replaced) return *replaced;
  // An empty id names no project.
  return api::NewItemTarget{repositories, project && !project->empty() ? project : std::nullopt};
}

std::expected<void, EngineError> read_backend_privacy(const Engine& engine,
                                                      std::string_view destination,
                                                      const api::StoreTarget& target,
                                                      std::string_view description) {
  auto source = built_source_named(engine, destination);
  if (!source) return std::unexpected(std::move(source.error()));
  auto visibility = source->get().source->store_visibility(target);
  if (!visibility) {
    return std::unexpected(ee::VisibilityUnreadable{
        std::string(destination), std::string(description), std::move(visibility.error())});
  }
  if (*visibility != api::StoreVisibility::private_) {
    return std::unexpected(
        ee::DestinationNotPrivate{std::string(destination), *visibility, std::string(description)});
  }
  return {};
}

std::expected<void, EngineError> verify_declared_private(const Engine& engine,
                                                         std::string_view destination,
                                                         const api::StoreTarget& target,
                                                         std::string_view description) {
  if (!declared_private(engine, destination)) return {};
  return read_backend_privacy(engine, destination, target, description);
}

std::expected<void, EngineError> check_destination_boundary(const Engine& engine,
                                                            std::string_view destination,
                                                            const GuardedWrite& write) {
  const config::SourceVisibility declared = declared_visibility(engine, destination);
  const bool to_private = declared == config::SourceVisibility::Private;
  // Must stay above the `active` test below. Placed after it, a private item would pass to a
  // destination not declared private whenever the boundary is inactive.
  if (write.private_item) {
    if (to_private) return {};
    return std::unexpected(
        ee::NotPrivateDestination{write.description, std::string(destination), declared});
  }
  // A public item bound for a private destination passes here without its backend being asked;
  // `check_write_destination` adds that step.
  if (to_private || !engine.boundary.active) return {};

  // A destination declared `unknown` is checked as the public one it may be.
  const PublicWriteInput input{api::RepositoryVisibility::public_, write.surfaces.text,
                               write.surfaces.paths, write.surfaces.metadata,
                               engine.boundary.term_scope};
  auto verdict = check_public_write(engine.boundary.policy, input);
  // No verdict at all ends here with the error text, while a verdict of `unavailable` ends at the
  // last return with its reason. Both give the caller the same `BoundaryUnavailable`.
  if (!verdict) {
    return std::unexpected(
        ee::BoundaryUnavailable{write.description, std::string(destination), verdict.error()});
  }
  switch (verdict->word) {
    case WriteVerdict::Word::pass:
      return {};
    case WriteVerdict::Word::refuse:
      return std::unexpected(
          ee::BoundaryRefused{write.description, std::string(destination), verdict->reason});
    // Leaving the switch leads to the refusal below, so an explicit `pass` is the one word that
    // lets the write through.
    case WriteVerdict::Word::unavailable:
      break;
  }
  return std::unexpected(
      ee::BoundaryUnavailable{write.description, std::string(destination), verdict->reason});
}

std::expected<void, EngineError> check_write_destination(const Engine& engine,
                                                         std::string_view destination,
                                                         const GuardedWrite& write) {
  // The two steps complement each other. For a destination declared private the first passes
  // without running the policy command and the second asks the backend; for another destination
  // the first decides and the second passes at once.
  if (auto checked = check_destination_boundary(engine, destination, write); !checked) {
    return checked;
  }
  return verify_declared_private(engine, destination, write.target, write.description);
}

std::expected<void, EngineError> guard_item_write(
    const Engine& engine, std::string_view destination, const GuardedWrite& write,
    const std::vector<api::Repository>& repositories) {
  // The caller's write is const, so the raised flag and the longer description go into a copy.
  GuardedWrite settled = write;
  std::string why;
  settled.private_item = classify_repositories(engine, write.private_item, repositories, &why);
  // The cause is added in brackets, so a description `work:7` becomes `work:7 (its repository
  // acme/app is not known to be public)` in whatever refusal follows.
  if (!why.empty()) settled.description = fmt::format("{} ({})", write.description, why);
  return check_write_destination(engine, destination, settled);
}

std::expected<void, EngineError> check_reference_targets(const Engine& engine,
                                                         std::string_view destination,
                                                         std::string_view description,
                                                         const std::vector<Reference>& references) {
  if (declared_private(engine, destination)) return {};

  // Every text is read before anything is classified: one that names no
  // item could name a private one, and is never written unclassified.
  std::vector<std::pair<GlobalId, api::ItemKind>> named;
  for (const auto& reference : references) {
    // With destination `work`, the text `12` becomes `work:12`, while `other:5` is kept as
    // written. The colon alone decides, so a native id that contains one has to be given with its
    // source.
    const std::string text = reference.text.find(':') == std::string::npos
                                 ? std::string(destination) + ":" + reference.text
                                 : reference.text;
    auto id = GlobalId::from_str(text);
    if (!id) {
      return std::unexpected(ee::ReferenceUnclassified{
          std::string(description), text, "it is not a qualified id", std::string(destination)});
    }
    named.emplace_back(std::move(*id), reference.kind);
  }

  ProjectClassificationCache projects;
  // Holds only references already found public. A private or unclassifiable one ends the call, so
  // no other outcome needs remembering. The kind is part of the key, because the same id may be
  // named once as a task and once as a project.
  std::set<std::pair<GlobalId, api::ItemKind>> public_seen;
  for (const auto& reference : named) {
    const GlobalId& id = reference.first;
    if (id.source == destination) continue;
    // Comes before the `active` test, so a reference into a source declared private is refused
    // even while the boundary is inactive; only the reading of single items depends on `active`.
    if (declared_private(engine, id.source)) {
      return std::unexpected(ee::PrivateSourceReference{std::string(description), id.source,
                                                        std::string(destination)});
    }
    if (!engine.boundary.active || public_seen.contains(reference)) continue;
    auto classification = classify_named_item(engine, id, reference.second, projects);
    if (!classification) {
      return std::unexpected(ee::ReferenceUnclassified{std::string(description), id.to_string(),
                                                       classification.error(),
                                                       std::string(destination)});
    }
    if (*classification == C::private_) {
      return std::unexpected(ee::PrivateItemReference{std::string(description), id.to_string(),
                                                      std::string(destination)});
    }
    public_seen.insert(reference);
  }
  return {};
}

std::expected<api::Classification, EngineError> classify_under_project(
    const Engine& engine, std::string_view destination, std::string_view description,
    const std::optional<api::NativeId>& project, api::Classification item,
    bool tolerate_unclassified) {
  // With no project there is nothing to raise the item or conflict with it, so its own
  // classification stands and no source is read.
  if (!project) return item;
  const bool active = engine.boundary.active;
  const bool to_private = declared_private(engine, destination);
  C project_classification = C::public_;
  if (active && !to_private) {
    ProjectClassificationCache fresh;
    auto classified = classify_project(engine, GlobalId{std::string(destination), *project}, fresh);
    if (!classified) {
      // Only `ProjectUnclassified` can be tolerated; another error, such as a failed source, is
      // still returned. The early return also skips the `PrivateMember` test below, since there is
      // no project classification to compare with.
      if (tolerate_unclassified && classified.error().get_if<ee::ProjectUnclassified>()) {
        return item;
      }
      return std::unexpected(std::move(classified.error()));
    }
    // While the boundary is active, getting here means the destination is declared private. While
    // it is inactive, only a private item gets here, whatever the destination's visibility.
    project_classification = *classified;
  } else if (active || item == C::private_) {
    auto source = built_source_named(engine, destination);
    if (!source) return std::unexpected(std::move(source.error()));
    auto read = source->get().source->get_project(*project);
    if (!read) return std::unexpected(source_failure(destination, std::move(read.error())));
    if (!*read) return item;
    const api::Project& held = **read;
    // Uses the project's own classification and repositories, not its members. While the boundary
    // is inactive the repositories are not looked at either, so the project's own classification
    // decides.
    project_classification = classification_of(
        classify_repositories(engine, held.classification == C::private_, held.repositories));
  } else {
    return item;
  }
  // Raising works one way only. A public item under a private project becomes private through
  // `strictest` below, but a private item under a public project is refused, because the project's
  // classification is not changed to suit its member. This holds for private destinations too.
  if (item == C::private_ && project_classification == C::public_) {
    return std::unexpected(
        ee::PrivateMember{std::string(description), std::string(destination) + ":" + *project});
  }
  return api::strictest(item, project_classification);
}

std::expected<void, EngineError> guard_public_write(
    const Engine& engine, std::string_view destination, api::RenderedItemKind kind,
    const api::NativeId& id, std::string_view description, const WriteSurfaces& surfaces) {
  // Returning here means the rest of the function deals only with destinations not declared
  // private. The id serves as the store target, so the backend answers for the store that already
  // holds the item.
  if (declared_private(engine, destination)) {
    return read_backend_privacy(engine, destination, id, description);
  }
  if (!engine.boundary.active) return {};

  auto source = built_source_named(engine, destination);
  if (!source) return std::unexpected(std::move(source.error()));
  auto read = read_held_item(*source->get().source, kind, id);
  if (!read) return std::unexpected(source_failure(destination, std::move(read.error())));
  // The write itself reports the item missing.
  if (!*read) return {};
  const HeldItem& item = **read;

  C classification = item.classification;
  std::optional<GlobalId> project;
  // A project is classified through itself and a task or document through the project it is filed
  // under. An item under no project leaves `project` empty and keeps its own classification.
  if (kind == api::RenderedItemKind::project) {
    project = GlobalId{std::string(destination), id};
  } else if (item.project) {
    project = GlobalId{std::string(destination), *item.project};
  }
  if (project) {
    ProjectClassificationCache fresh;
    auto classified = classify_project(engine, *project, fresh);
    if (!classified) return std::unexpected(std::move(classified.error()));
    // A public task in a private project ends up private here, and `guard_item_write` then refuses
    // it with `NotPrivateDestination` before the policy command runs. Unlike
    // `classify_under_project`, a private item under a public project is no `PrivateMember` error:
    // it simply stays private.
    classification = api::strictest(classification, *classified);
  }
  const GuardedWrite write{std::string(description), surfaces, classification == C::private_, id};
  // The item's own repositories are still to be weighed, so an item found public so far can yet
  // become private in this call.
  return guard_item_write(engine, destination, write, item.repositories);
}

}  // namespace veltrax::core
