/*
 * Picks the source an item lands in from the routing table alone. `place_item` first sets aside
 * the routes a private item may not follow, then looks for a classification rule, then for a
 * repository rule, and falls back to the source itself. A placement's `route` is the entry's
 * position in the full list, and is empty when no entry decided.
 */
#include "veltrax-core/engine/copy/place.hpp"

#include <algorithm>
#include <limits>

namespace veltrax::core::engine {
namespace {

// Null for a source with no entry and for one with an empty list, so callers treat both as not
// routing. The pointer reaches into `table` and lives no longer than its lists do.
const std::vector<config::Route>* routes_of(const RouteTable& table, std::string_view source) {
  const auto found = table.routes.find(std::string(source));
  if (found == table.routes.end() || found->second.empty()) return nullptr;
  return &found->second;
}

std::uint32_t position_of(std::size_t index) {
  constexpr auto most = std::numeric_limits<std::uint32_t>::max();
  return index > most ? most : static_cast<std::uint32_t>(index);
}

// A source without a declared visibility counts as not private, which keeps private items off
// routes leading to it.
bool declared_private(const RouteTable& table, const std::string& source) {
  const auto found = table.visibility.find(source);
  return found != table.visibility.end() && found->second == config::SourceVisibility::Private;
}

// Every repository of the item matched by at least one of the patterns.
bool covers(const std::vector<config::RepositoryPattern>& patterns,
            const std::vector<std::string>& repositories) {
  // True for an empty list, so `place_item` has to rule that out first. Different repositories may
  // be matched by different patterns.
  return std::ranges::all_of(repositories, [&](const std::string& repository) {
    return std::ranges::any_of(patterns, [&](const config::RepositoryPattern& pattern) {
      return repository_pattern_matches(pattern.text(), repository);
    });
  });
}

}  // namespace

bool routes_declared(const RouteTable& table, std::string_view source) {
  return routes_of(table, source) != nullptr;
}

std::vector<std::string> placement_candidates(const RouteTable& table, std::string_view source) {
  std::vector<std::string> names{std::string(source)};
  if (const auto* routes = routes_of(table, source)) {
    for (const auto& route : *routes) {
      if (std::ranges::find(names, route.to) == names.end()) names.push_back(route.to);
    }
  }
  return names;
}

Placement place_item(const RouteTable& table, std::string_view source,
                     api::Classification classification,
                     const std::vector<std::string>& repositories) {
  const Placement stays{std::string(source), std::nullopt};
  const auto* routes = routes_of(table, source);
  if (routes == nullptr) return stays;

  // Holds positions rather than entries, so skipped routes do not shift the number reported.
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < routes->size(); ++i) {
    if (classification == api::Classification::private_ &&
        !declared_private(table, (*routes)[i].to)) {
      continue;
    }
    candidates.push_back(i);
  }

  for (const std::size_t i : candidates) {
    const auto* rule = std::get_if<api::Classification>(&(*routes)[i].rule);
    if (rule != nullptr && *rule == classification) {
      return {(*routes)[i].to, position_of(i)};
    }
  }
  // An item with no repositories would satisfy the first repository rule, as `covers` is true for
  // it.
  if (!repositories.empty()) {
    for (const std::size_t i : candidates) {
      const auto* patterns =
          std::get_if<std::vector<config::RepositoryPattern>>(&(*routes)[i].rule);
      if (patterns != nullptr && covers(*patterns, repositories)) {
        return {(*routes)[i].to, position_of(i)};
      }
    }
  }
  return stays;
}

Placement place_public_item(const RouteTable& table, std::string_view source,
                            const std::vector<std::string>& repositories) {
  return place_item(table, source, api::Classification::public_, repositories);
}

// The target stands even when no entry leads there, and no privacy rule is applied: the caller has
// already decided.
Placement place_at(const RouteTable& table, std::string_view source, std::string_view target) {
  Placement placement{std::string(target), std::nullopt};
  if (const auto* routes = routes_of(table, source)) {
    for (std::size_t i = 0; i < routes->size(); ++i) {
      if ((*routes)[i].to == target) {
        placement.route = position_of(i);
        break;
      }
    }
  }
  return placement;
}

bool repository_pattern_matches(std::string_view pattern, std::string_view repository) {
  while (true) {
    const auto p_end = pattern.find('/');
    const auto r_end = repository.find('/');
    const auto p_segment = pattern.substr(0, p_end);
    const auto r_segment = repository.substr(0, r_end);
    if (p_segment != "*" && p_segment != r_segment) return false;
    if (p_end == std::string_view::npos || r_end == std::string_view::npos) {
      // At least one side is at its last segment, so the two are equal only when both are, each
      // being `npos`.
      return p_end == r_end;
    }
    pattern.remove_prefix(p_end + 1);
    repository.remove_prefix(r_end + 1);
  }
}

}  // namespace veltrax::core::engine
