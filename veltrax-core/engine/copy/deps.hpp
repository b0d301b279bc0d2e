// Reading an item's dependency edges for a copy, or for anything else that
// needs all of them at once (the project graph, a project's replacement).
#pragma once

#include <expected>
#include <vector>

#include "veltrax-core/config/assembly.hpp"
#include "veltrax-core/engine/error.hpp"
#include "veltrax-plugin-api/id.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::core {

// Every edge the item depends on (`depends-on`), across all pages, in the
// order the pages gave them. A document has none and its source is not
// asked. A source's error, a page longer than asked and a repeated cursor
// each fail the read as the copy's source failure of that source.
// (`kind` names documents as well: they take no part in dependencies.)
std::expected<std::vector<api::DependencyEdge>, EngineError> read_dependencies_for_copy(
    const config::BuiltSource& source, const api::NativeId& id, api::RenderedItemKind kind);

}  // namespace veltrax::core
