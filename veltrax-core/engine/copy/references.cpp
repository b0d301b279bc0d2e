/*
 * Refuses a copied item whose dependency edges or delivers entries would give away a private item
 * at a destination not declared private. Both kinds of name are gathered into one list, then
 * judged in order, and the first refusal ends the check. The lists in CopyContext carry over from
 * one call to the next, so an id settled for one copied item need not be classified again for
 * another.
 */
#include "veltrax-core/engine/copy/references.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "veltrax-core/engine/copy/read.hpp"
#include "veltrax-core/engine/copy/request.hpp"
#include "veltrax-core/engine/engine.hpp"

namespace veltrax::core {

namespace {

struct NamedReference {
  GlobalId id;
  api::ItemKind kind = api::ItemKind::task;
};

// A bare text names an item of `source`.
std::optional<GlobalId> named_id(const std::string& text, bool qualified, std::string_view source) {
  // With source work, the bare text 12 becomes work:12 before parsing, while a qualified text is
  // parsed as it stands.
  auto id = GlobalId::from_str(qualified ? text : std::string(source) + ":" + text);
  if (!id) return std::nullopt;
  return std::move(*id);
}

bool listed(const std::vector<GlobalId>& ids, const GlobalId& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

std::expected<void, EngineError> check_copied_references(
    const Engine& engine, const GlobalId& item, std::string_view destination,
    const std::vector<api::DependencyEdge>& edges, const std::vector<api::TaskRef>& delivers,
    const CopyPlacements& placements, CopyContext& context) {
  if (declared_visibility(engine, destination) == config::SourceVisibility::Private) return {};

  std::vector<NamedReference> references;
  for (const auto& edge : edges) {
    if (auto id = named_id(edge.to.id(), edge.to.is_qualified(), item.source)) {
      references.push_back({std::move(*id), edge.to.kind()});
    }
  }
  for (const auto& entry : delivers) {
    if (auto id = named_id(entry.str(), entry.is_qualified(), item.source)) {
      references.push_back({std::move(*id), api::ItemKind::task});
    }
  }

  const auto private_source = [&](std::string source) {
    return std::unexpected(engine_error::PrivateSourceReference{item.to_string(), std::move(source),
                                                                std::string(destination)});
  };
  for (const auto& reference : references) {
    const GlobalId& id = reference.id;
    if (id.source == destination) continue;
    // A private item's id (in a Markdown folder, its title's words) never
    // reaches a destination not declared private, not even in a search
    // sent to find it there: the copy is refused, as a single write naming
    // it would be.
    const auto refused = [&] {
      return std::unexpected(engine_error::PrivateItemReference{item.to_string(), id.to_string(),
                                                                std::string(destination)});
    };
    // Tested before the visibility of the id's own source, so an item of a private source may
    // still be named once it is copied along to an acceptable place.
    if (context.planned.contains(id)) {
      // Copied along, it is named by its copy, unless that copy lands in
      // another source declared private.
      if (listed(context.private_ids, id)) return refused();
      const auto placed = placements.find(id.to_string());
      // An id with no placement, or one placed at this same destination, passes.
      if (placed != placements.end() && placed->second != destination &&
          declared_visibility(engine, placed->second) == config::SourceVisibility::Private) {
        return private_source(placed->second);
      }
      continue;
    }
    if (declared_visibility(engine, id.source) == config::SourceVisibility::Private) {
      return private_source(id.source);
    }
    // When an edge and a delivers entry name the same public id, the second stops here.
    if (listed(context.public_references, id)) continue;
    if (listed(context.private_ids, id)) return refused();
    // A failure here is added to neither list, so a later item naming the same id asks again.
    auto classification =
        classify_named_item(engine, id, reference.kind, context.project_classifications);
    if (!classification) {
      return std::unexpected(engine_error::ReferenceUnclassified{item.to_string(), id.to_string(),
                                                                 std::move(classification.error()),
                                                                 std::string(destination)});
    }
    if (*classification == api::Classification::private_) {
      // Recorded before refusing, so that the next item naming this id is refused by the lookup
      // above without being classified again.
      context.private_ids.push_back(id);
      return refused();
    }
    context.public_references.push_back(id);
  }
  return {};
}

}  // namespace veltrax::core
