#include "veltrax-core/engine/cycle.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <string>

#include "veltrax-core/engine/copy/deps.hpp"
#include "veltrax-core/global_id.hpp"

namespace veltrax::core {

namespace {

// The native id of the item an edge's `blocks` prerequisite names in
// `source`, of `kind`; none for any other edge.
std::optional<api::NativeId> blocking_prerequisite(const api::DependencyEdge& edge,
                                                   const config::BuiltSource& source,
                                                   api::ItemKind kind) {
  if (edge.kind != api::DependencyKind::blocks || edge.to.kind() != kind) return std::nullopt;
  auto target = resolve_edge_target(edge.to, source.name);
  if (!target || target->source != source.name) return std::nullopt;
  return std::move(target->native);
}

}  // namespace

std::expected<void, EngineError> check_no_dependency_cycle(
    const config::BuiltSource& source, api::ItemKind kind, const std::optional<api::NativeId>& item,
    const std::vector<api::DependencyEdge>& depends_on) {
  if (!item) return {};
  const auto rendered =
      kind == api::ItemKind::task ? api::RenderedItemKind::task : api::RenderedItemKind::project;
  const auto closed = [&](std::vector<api::NativeId> chain) {
    // `chain` runs from the item's prerequisite to the one depending on the
    // item; the cycle is named from the item round to it again.
    std::vector<GlobalId> path{{source.name, *item}};
    for (auto& native : chain) path.push_back({source.name, std::move(native)});
    path.push_back({source.name, *item});
    return std::unexpected(EngineError(engine_error::CycleClosed{
        std::string(kind == api::ItemKind::task ? "task" : "project"), std::move(path)}));
  };

  // Each item reached, with the one that reached it (none for the write's own
  // prerequisites), in breadth-first order so that the cycle named is a
  // shortest one.
  std::map<api::NativeId, std::optional<api::NativeId>> reached;
  std::deque<api::NativeId> next;
  for (const api::DependencyEdge& edge : depends_on) {
    auto prerequisite = blocking_prerequisite(edge, source, kind);
    if (!prerequisite) continue;
    if (*prerequisite == *item) return closed({});
    if (reached.try_emplace(*prerequisite, std::nullopt).second) next.push_back(*prerequisite);
  }
  while (!next.empty()) {
    const api::NativeId at = std::move(next.front());
    next.pop_front();
    auto edges = read_dependencies_for_copy(source, at, rendered);
    if (!edges) return std::unexpected(std::move(edges.error()));
    for (const api::DependencyEdge& edge : *edges) {
      auto prerequisite = blocking_prerequisite(edge, source, kind);
      if (!prerequisite) continue;
      if (*prerequisite == *item) {
        std::vector<api::NativeId> chain{at};
        for (auto back = reached.at(at); back; back = reached.at(*back)) chain.push_back(*back);
        std::reverse(chain.begin(), chain.end());
        return closed(std::move(chain));
      }
      if (reached.try_emplace(*prerequisite, at).second) next.push_back(std::move(*prerequisite));
    }
  }
  return {};
}

}  // namespace veltrax::core
