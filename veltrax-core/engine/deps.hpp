// Dependency reads: the edges of one task or one project, in either
// direction, paged like every list read.
//
// A source that walks its edges both ways answers either direction itself.
// One that walks them forward only answers `depended-on-by` through an
// emulated scan: every item of the kind is listed and its forward edges are
// read, keeping those that point at the named item. A page token of such a
// scan resumes at an item page and skips the matched edges of that page it
// has already handed out.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "veltrax-core/engine/error.hpp"
#include "veltrax-core/engine/fetch.hpp"
#include "veltrax-core/engine/result.hpp"
#include "veltrax-core/global_id.hpp"
#include "veltrax-core/plan.hpp"
#include "veltrax-plugin-api/source.hpp"

namespace veltrax::core {

class Engine;

// What `task deps` and `project deps` ask.
struct DependencyReadArgs {
  GlobalId id;
  api::ItemKind item_kind = api::ItemKind::task;
  api::Direction direction = api::Direction::depends_on;
  // Edges a page holds at most.
  std::uint32_t limit = 1;
  // The `--page` token text, as the previous page printed it.
  std::optional<std::string> page;
};

// One page of the item's edges, both ends qualified. Refuses with an
// `EngineError` only before the source is asked (an unknown source, a token
// of another read); what goes wrong at the source is the response's failure.
std::expected<QueryResponse<QualifiedEdge>, EngineError> dependency_read(
    const Engine& engine, const DependencyReadArgs& args);

// The source answers `direction` itself: pages of at most `limit` edges (and
// the source's page size) until `limit` edges are held or none remain.
WalkOutcome<api::DependencyEdge> walk_direct_dependencies(
    api::TaskSource& source, api::ItemKind kind, const api::NativeId& id, api::Direction direction,
    const StartPosition& start, PageCounter& pages_fetched, std::uint32_t limit);

// `depended-on-by` over a forward-only source: whole item pages, each item's
// forward edges read in full, the edges whose `to` text is `id` kept, until
// an item page brings the matches to `limit` or the items run out. A row's
// position counts the matched edges of its item page.
WalkOutcome<api::DependencyEdge> walk_reverse_dependencies(
    api::TaskSource& source, api::ItemKind kind, const api::NativeId& id,
    const StartPosition& start, PageCounter& pages_fetched, std::uint32_t limit);

}  // namespace veltrax::core
