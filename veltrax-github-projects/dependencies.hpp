// An item's dependencies on the GitHub Projects source. Between two issues
// of the board a dependency is GitHub's own blocked-by relation; any other
// (an item of another source, a draft's dependency) is recorded in the
// item's metadata slot under `veltrax.depends_on`. One paged read answers
// both: GitHub's relations first, page by page, then the recorded forward
// edges, resumed through a cursor of this source's own form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "veltrax-plugin-api/source.hpp"

namespace veltrax::github {

struct GitHubProjectsSource;

// The prefix of a cursor into the recorded forward edges.
inline constexpr std::string_view kRecordedEdgeCursorPrefix = "veltrax.depends_on:";

// One page of the item's edges in the direction.
api::SourceResult<api::Page<api::DependencyEdge>> read_dependencies(GitHubProjectsSource& source,
                                                                    std::string_view id,
                                                                    api::ItemKind kind,
                                                                    api::Direction direction,
                                                                    const api::PageRequest& page);

// None for no cursor or GitHub's own; the offset of a recorded-edge cursor;
// `config` for a damaged one or one handed to a reverse read.
api::SourceResult<std::optional<std::uint64_t>> decode_edge_cursor(
    const std::optional<api::Cursor>& cursor, api::Direction direction);

// The edges from `offset`, at most `size` of them, and the cursor of the
// rest when edges remain.
api::Page<api::DependencyEdge> recorded_edge_page(const std::vector<api::DependencyEdge>& edges,
                                                  std::uint64_t offset, std::uint32_t size);

// The edges of related-issue nodes, in node order.
api::SourceResult<std::vector<api::DependencyEdge>> related_edges(const nlohmann::json& nodes,
                                                                  std::string_view id,
                                                                  api::ItemKind kind,
                                                                  api::Direction direction);

// The `id` of each related node, in order.
api::SourceResult<std::vector<std::string>> related_node_ids(const nlohmann::json& nodes);

}  // namespace veltrax::github
