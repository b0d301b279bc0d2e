// The dependencies of a copied item: reading all of an item's dependency
// edges (for a copy, and for anything else that needs all of them at once:
// the project graph, a project's replacement), and the two filters that
// decide which edges and which `delivers` entries composed for the
// destination may be written there.
//
// The filters keep a reference to an item of a private source out of a
// destination not declared private, and take out references that still
// name an item of the copied set by its source id (one the rewrite into
// destination terms could not turn into a destination id). They never fail:
// an entry they cannot read is kept as it is.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "veltrax-core/config/assembly.hpp"
#include "veltrax-core/engine/copy/carried.hpp"
#include "veltrax-core/engine/error.hpp"
#include "veltrax-core/global_id.hpp"
#include "veltrax-plugin-api/id.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::core {

struct Engine;

// Every edge the item depends on (`depends-on`), across all pages, in the
// order the pages gave them. A document has none and its source is not
// asked. A source's error, a page longer than asked and a repeated cursor
// each fail the read as the copy's source failure of that source.
// (`kind` names documents as well: they take no part in dependencies.)
std::expected<std::vector<api::DependencyEdge>, EngineError> read_dependencies_for_copy(
    const config::BuiltSource& source, const api::NativeId& id, api::RenderedItemKind kind);

// An edge composed for the destination item: its kind, and its target in
// the destination's terms (a bare id names an item of the destination);
// none while it names an item of the copy that has not landed yet
// (pending).
struct DestinationEdge {
  std::optional<api::DependencyEndpoint> to;
  api::DependencyKind kind = api::DependencyKind::blocks;

  friend bool operator==(const DestinationEdge&, const DestinationEdge&) = default;
};

// (an item's qualified id text, a destination name) to the native id of
// that item's counterpart there, or none: for the items outside a copy that
// its items' edges name.
using OutsideCounterparts =
    std::map<std::pair<std::string, std::string>, std::optional<api::NativeId>>;

// A `delivers` entry composed for the destination item; none while pending.
using DestinationDelivers = std::optional<api::TaskRef>;

// Writes bare every target of `edges` (read from `source`) that is qualified
// with `source` itself: there `md:issue-10` and `issue-10` name one item,
// and a counterpart's edges are compared in its own source's terms.
void bare_own_targets(std::vector<api::DependencyEdge>& edges, std::string_view source);

// The qualified id `target` names, a bare id taken as an item of `source`;
// none when it does not read as a qualified id.
std::optional<GlobalId> resolve_edge_target(const api::DependencyEndpoint& target,
                                            std::string_view source);

// Takes out, in place and keeping order, the entries that may not be
// written into `destination`. Kept: a pending entry, one that does not read
// as a qualified id, one in the destination itself, and, unless the
// destination is declared private, one of another source that is neither
// declared private nor a member of `copied`.
void filter_copied_edges(const Engine& engine, std::string_view destination,
                         std::vector<DestinationEdge>& edges, const CarriedIds& copied);
void filter_copied_delivers(const Engine& engine, std::string_view destination,
                            std::vector<DestinationDelivers>& delivers, const CarriedIds& copied);

}  // namespace veltrax::core
