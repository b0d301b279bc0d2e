// Classifying what a copied item names before it is written: the items at
// the other end of its dependency edges and, for a task, the tasks it
// `delivers`. Written into a destination not declared private, such a name
// could tell a public reader that a private item exists; so every named
// item the copy does not already account for is classified private or
// public here and recorded in the copy's bookkeeping. A named item found
// private refuses the write (`private-reference`), as a single write naming
// it is refused; one whose classification cannot be established refuses it
// too (`reference-unclassified`). A name of an item of a source declared
// private refuses it as well, and so does a name of an item of the copy
// that lands in another source declared private (a private item, or one a
// route sends there): the write could only leave such a reference out, and
// an edge left out is lost from the original when the copy comes back.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "veltrax-core/engine/error.hpp"
#include "veltrax-core/global_id.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::core {

struct Engine;
struct CopyContext;

// Where each item of the copy is placed, by its qualified id text.
using CopyPlacements = std::map<std::string, std::string>;

// Classifies the items `item` names, as it is written into `destination`:
// its `edges` as read (a bare endpoint names an item of its own source) and
// its `delivers` (a bare entry likewise). Passed over: everything, when the
// destination is declared private; a name of the destination itself, of a
// planned item placed (`placements`) where it may be named, or already
// classified by this copy; an endpoint or entry that does not read as a
// qualified id. A name of a source declared private, or of a planned item
// among the private ids or placed in another source declared private,
// refuses with `private-reference`. Each other name is classified once per
// copy (`classify_named_item`) and added to `context.private_ids` or
// `context.public_references`; a private one, or one already among the
// private ids, refuses with `private-reference`. What was classified
// before a refusal stays recorded.
std::expected<void, EngineError> check_copied_references(
    const Engine& engine, const GlobalId& item, std::string_view destination,
    const std::vector<api::DependencyEdge>& edges, const std::vector<api::TaskRef>& delivers,
    const CopyPlacements& placements, CopyContext& context);

}  // namespace veltrax::core
