// The check that keeps a write from closing a cycle of `blocks`
// dependencies: an item that, through the items it depends on, would wait
// on itself. A cycle leaves no order to work in, and the project graph
// cannot draw one.
#pragma once

#include <expected>
#include <optional>
#include <vector>

#include "veltrax-core/config/assembly.hpp"
#include "veltrax-core/engine/error.hpp"
#include "veltrax-plugin-api/id.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::core {

// Refuses (`CycleClosed`) a write giving item `item` of `source` (a task or a
// project, `kind`) the forward edges `depends_on`, when one of its new
// `blocks` prerequisites is the item itself or already depends on it. What
// the check can see is the write's own source: it walks the `blocks` edges of
// that source's items of the same kind, reading each item's edges once, so
// its cost is linear in the items reachable from the new prerequisites. An
// item without an id yet (a create that lets the source name it) can close
// no cycle. A failed read of edges fails the check as the copy's source
// failure of that source.
std::expected<void, EngineError> check_no_dependency_cycle(
    const config::BuiltSource& source, api::ItemKind kind, const std::optional<api::NativeId>& item,
    const std::vector<api::DependencyEdge>& depends_on);

}  // namespace veltrax::core
