// The public/private write boundary: the checks every write the engine
// makes to a source passes first. It keeps three promises:
//   - a private item is written only to a source declared private whose
//     backend agrees;
//   - a write bound for a destination not declared private passes the
//     user's check command first (policy.hpp);
//   - a write never names a private item (an item of a source declared
//     private, or an item classified private) in a source not declared
//     private.
// What it cannot establish (a visibility, a classification, a verdict) it
// refuses; it never guesses. Each operation stops at its first refusal,
// writes nothing, and answers the refusal as an `EngineError` that the
// caller reports as its own failure (boundary refusals, or the failure of a
// source read on the boundary's behalf).
//
// The boundary is active (`engine.boundary.active`) when `write_policy` is
// configured or some source declares its visibility; while it is inactive
// no policy command runs and classifications are the items' own, but a
// private item is still kept out of sources not declared private.
//
// Which operations a write runs, in this order:
//   comment add and edit, metadata set, priority set, content set, template
//     regeneration, status set: `guard_public_write` before the write;
//   task update: `check_reference_targets` (its `delivers` and dependency
//     targets), then `guard_public_write`;
//   a task created from a template: `classify_repositories`,
//     `classify_under_project`, `check_reference_targets`,
//     `check_write_destination`;
//   a document created from a template: `classify_repositories`,
//     `classify_under_project`, `check_write_destination`;
//   a project created from a template: `classify_repositories`, then
//     `check_write_destination`;
//   delivery propagation: `guard_item_write` before each write to a
//     delivered task;
//   copies, item by item: `classify_repositories` (an item's effective
//     classification), `classify_under_project`, `check_destination_boundary`
//     (the check of a surface) and `verify_declared_private` (a destination
//     or a source item's own source declared private). A copy's own check of
//     what a copied item names is `check_write_destination` over the surface
//     that leaves private references out (`delivers_shown_in_surface`).
//
// There is one implementation of each check; callers that know them by
// other names use these: `read_item_guarded` is `classify_repositories`;
// `read_visibility_guarded` and the check of a write's dependency edges are
// `check_reference_targets`; the check of a surface with its description
// is `check_destination_boundary`; `check_project_filing` and
// `check_destination_private` are `verify_declared_private` together with
// `classify_under_project`; `check_reference_source` is
// `check_write_destination`.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrax-core/engine/copy/surface.hpp"
#include "veltrax-core/engine/engine.hpp"
#include "veltrax-core/engine/error.hpp"
#include "veltrax-plugin-api/id.hpp"
#include "veltrax-plugin-api/source.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::core {

// What a write puts where the public may read it, sorted for the check.
using WriteSurfaces = PublicationSurface;

// One write as the destination checks see it.
struct GuardedWrite {
  // Names what is written in every refusal; the writing verbs and delivery
  // give the qualified id of the item written.
  std::string description;
  WriteSurfaces surfaces;
  // Whether the item written is private, as established before the checks
  // (`guard_item_write` takes it as the initial flag its repositories may
  // raise).
  bool private_item = false;
  // The item the write replaces or changes at the destination, or the new
  // item it creates with the repositories it names and the project it is
  // filed under: a destination's backend is asked for the privacy of the
  // store that holds it, or that it would be created in.
  api::StoreTarget target = api::NewItemTarget{};
};

// The privacy target of a write: the item it replaces when there is one,
// else the new item with its repositories and the project it is filed under.
api::StoreTarget write_target(const std::optional<api::NativeId>& replaced,
                              const std::vector<api::Repository>& repositories,
                              const std::optional<api::NativeId>& project);

// An item a write names in another field (a dependency, a delivery), as the
// write holds it: `<source>:<native>`, or a bare native id of the source
// written to.
struct Reference {
  std::string text;
  api::ItemKind kind = api::ItemKind::task;

  bool operator==(const Reference&) const = default;
};

// Whether an item is private: its initial flag, or, while the boundary is
// active, any of its repositories that the write policy does not read as
// public (private, unknown, or a visibility that could not be read). Asks
// the policy about each repository in order until one is not public; never
// fails. `why`, when given, is set to what made a repository private: that
// it is not known to be public, or that its visibility could not be read.
bool classify_repositories(const Engine& engine, bool initial_private,
                           const std::vector<api::Repository>& repositories,
                           std::string* why = nullptr);

// Asks the destination's backend whether the store holding `target` (or
// that a new item would be created in) is private: passes on `private`;
// `DestinationNotPrivate` on `public` or `unknown`; `VisibilityUnreadable`
// when the source fails to answer.
std::expected<void, EngineError> read_backend_privacy(const Engine& engine,
                                                      std::string_view destination,
                                                      const api::StoreTarget& target,
                                                      std::string_view description);

// `read_backend_privacy` when the destination is declared private; passes
// otherwise.
std::expected<void, EngineError> verify_declared_private(const Engine& engine,
                                                         std::string_view destination,
                                                         const api::StoreTarget& target,
                                                         std::string_view description);

// A private write passes only to a destination declared private
// (`NotPrivateDestination` otherwise, active boundary or not). A write that
// is not private, to a destination not declared private while the boundary
// is active, is put to the check command, its destination always sent as
// `public`: `BoundaryRefused` on a refusal, `BoundaryUnavailable` when the
// check cannot decide or cannot be run. Everything else passes.
std::expected<void, EngineError> check_destination_boundary(const Engine& engine,
                                                            std::string_view destination,
                                                            const GuardedWrite& write);

// `check_destination_boundary`, then `verify_declared_private`.
std::expected<void, EngineError> check_write_destination(const Engine& engine,
                                                         std::string_view destination,
                                                         const GuardedWrite& write);

// The write of an item whose classification the caller holds (its own, or
// as a project raised it): `classify_repositories` over `repositories`
// settles whether it is private, then `check_write_destination`.
std::expected<void, EngineError> guard_item_write(const Engine& engine,
                                                  std::string_view destination,
                                                  const GuardedWrite& write,
                                                  const std::vector<api::Repository>& repositories);

// The references a write names, to a destination not declared private, in
// order: a text that is not a qualified id is refused (`ReferenceUnclassified`,
// "it is not a qualified id") before any is classified; then references to
// the destination itself are skipped, one to a source declared private is
// `PrivateSourceReference`, and, while the boundary is active, each other is
// read from its own source and classified (once per check, however often it
// is named): unclassifiable is `ReferenceUnclassified` with the reason,
// private is `PrivateItemReference`. Passes at once for a destination
// declared private.
std::expected<void, EngineError> check_reference_targets(const Engine& engine,
                                                         std::string_view destination,
                                                         std::string_view description,
                                                         const std::vector<Reference>& references);

// The effective classification of an item filed (or about to be filed)
// under `project` (a native id of the destination; none for an item filed
// under no project), whose own classification is `item`:
//   - active boundary, destination not declared private: the project is
//     classified with its members (`classify_project`, a fresh cache); a
//     `ProjectUnclassified` is the answer unless `tolerate_unclassified`,
//     which drops it and answers the item's own classification;
//   - active boundary and destination declared private, or an inactive
//     boundary and a private item: the project is read from the destination
//     itself (a source error is that source's failure; a project it does not
//     hold leaves the item's own classification);
//   - inactive boundary, item public: the item's own; nothing is read.
// A private item under a public project is `PrivateMember`; otherwise the
// answer is the strictest of the two.
std::expected<api::Classification, EngineError> classify_under_project(
    const Engine& engine, std::string_view destination, std::string_view description,
    const std::optional<api::NativeId>& project, api::Classification item,
    bool tolerate_unclassified);

// A write to an item the destination already holds (`id`, of `kind`): a
// comment, a metadata value, a status, a priority, a content change.
//   - destination declared private: its backend decides
//     (`read_backend_privacy`), nothing else is asked;
//   - inactive boundary: passes;
//   - otherwise the item is read (an item not found passes: the write
//     reports it missing; a source error is that source's failure) and
//     classified: a project with its members, a task or document under a
//     project by that project, the strictest of that and its own; then
//     `guard_item_write` with its repositories.
std::expected<void, EngineError> guard_public_write(
    const Engine& engine, std::string_view destination, api::RenderedItemKind kind,
    const api::NativeId& id, std::string_view description, const WriteSurfaces& surfaces);

}  // namespace veltrax::core
