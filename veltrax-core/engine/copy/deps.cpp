/*
 * Collects an item's dependency edges into one list and settles which composed references a
 * destination may hold. Both filters turn their entry into a qualified id, reading a bare one as
 * the destination's own, and put it to the single rule in `keeps_reference`, so edges and
 * `delivers` entries are judged alike. The entries must already be in the destination's terms,
 * because a bare id left over from the source would be taken for an item of the destination.
 */
#include "veltrax-core/engine/copy/deps.hpp"

#include <algorithm>
#include <string>

#include "veltrax-core/engine/copy/resolve.hpp"
#include "veltrax-core/engine/engine.hpp"

namespace veltrax::core {

namespace {

constexpr std::string_view kReadingDependencies =
    "an item's dependencies were being read for a copy";

// Whether a reference to `target` may be written into `destination`; a
// target that does not read as a qualified id (none) is kept.
bool keeps_reference(const Engine& engine, std::string_view destination,
                     const std::optional<GlobalId>& target, const CarriedIds& copied) {
  // This test comes first so that a copy within one source keeps its references even when `copied`
  // holds the same ids.
  if (!target || target->source == destination) return true;
  if (declared_visibility(engine, destination) == config::SourceVisibility::Private) return true;
  if (declared_visibility(engine, target->source) == config::SourceVisibility::Private) {
    return false;
  }
  // With `md` and the destination both not private, `md:t1` is dropped if it is in `copied`, while
  // `md:t2` outside it stays as a link across sources.
  return !copied.contains(*target);
}

}  // namespace

std::expected<std::vector<api::DependencyEdge>, EngineError> read_dependencies_for_copy(
    const config::BuiltSource& source, const api::NativeId& id, api::RenderedItemKind kind) {
  std::vector<api::DependencyEdge> edges;
  if (kind == api::RenderedItemKind::document) return edges;

  // The walk gets the same limit that its pages are asked with, so it can tell when a page is
  // longer than asked.
  const std::uint32_t limit = page_request_for(*source.source, std::nullopt).limit;
  auto walked = walk_copy_pages<api::DependencyEdge>(
      kReadingDependencies, limit, std::nullopt,
      [&](const api::PageRequest& request)
          -> api::SourceResult<std::optional<api::Page<api::DependencyEdge>>> {
        // Documents have already returned above, so whatever is not a task here is a project.
        auto page =
            kind == api::RenderedItemKind::task
                ? source.source->task_dependencies(id, api::Direction::depends_on, request)
                : source.source->project_dependencies(id, api::Direction::depends_on, request);
        if (!page) return std::unexpected(std::move(page.error()));
        return std::move(*page);
      },
      [&](std::vector<api::DependencyEdge>& rows) {
        edges.insert(edges.end(), std::make_move_iterator(rows.begin()),
                     std::make_move_iterator(rows.end()));
        return true;
      });
  if (!walked) return std::unexpected(copy_source_failure(source.name, std::move(walked.error())));
  return edges;
}

void bare_own_targets(std::vector<api::DependencyEdge>& edges, std::string_view source) {
  for (api::DependencyEdge& edge : edges) {
    if (!edge.to.is_qualified()) continue;
    auto id = GlobalId::from_str(edge.to.id());
    // A native id holding a colon stays qualified: bare, it would read as
    // another source's.
    if (id && id->source == source && id->native.find(':') == std::string::npos) {
      // The kind is read from the old endpoint before the assignment replaces it, so only the
      // spelling of the target changes.
      edge.to = api::DependencyEndpoint::local(std::move(id->native), edge.to.kind());
    }
  }
}

std::optional<GlobalId> resolve_edge_target(const api::DependencyEndpoint& target,
                                            std::string_view source) {
  // A bare `issue-10` with source `md` is parsed as `md:issue-10`, and a qualified target is
  // parsed unchanged.
  const std::string text =
      target.is_qualified() ? target.id() : std::string(source) + ":" + target.id();
  auto id = GlobalId::from_str(text);
  if (!id) return std::nullopt;
  return std::move(*id);
}

void filter_copied_edges(const Engine& engine, std::string_view destination,
                         std::vector<DestinationEdge>& edges, const CarriedIds& copied) {
  std::erase_if(edges, [&](const DestinationEdge& edge) {
    if (!edge.to) return false;
    return !keeps_reference(engine, destination, resolve_edge_target(*edge.to, destination),
                            copied);
  });
}

void filter_copied_delivers(const Engine& engine, std::string_view destination,
                            std::vector<DestinationDelivers>& delivers, const CarriedIds& copied) {
  std::erase_if(delivers, [&](const DestinationDelivers& entry) {
    if (!entry) return false;
    // A bare entry names a task of the destination.
    const std::string& text = entry->str();
    auto id =
        GlobalId::from_str(entry->is_qualified() ? text : std::string(destination) + ":" + text);
    std::optional<GlobalId> target;
    // An entry that does not parse leaves `target` empty, which `keeps_reference` answers by
    // keeping it.
    if (id) target = std::move(*id);
    return !keeps_reference(engine, destination, target, copied);
  });
}

}  // namespace veltrax::core
