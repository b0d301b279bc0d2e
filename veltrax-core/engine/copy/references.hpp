// Classifying what a copied item names before it is written: the items at
// the other end of its dependency edges and, for a task, the tasks it
// `delivers`. Written into a destination not declared private, such a name
// could tell a public reader that a private item exists; so every named
// item the copy does not already account for is classified private or
// public here and recorded in the copy's bookkeeping. A named item found
// private refuses the write (`private-reference`), as a single write naming
// it is refused; one whose classification cannot be established refuses it
// too (`reference-unclassified`). An item of a source declared private is
// not classified: the write leaves its reference out.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "veltrax-core/engine/error.hpp"
#include "veltrax-core/global_id.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::core {

struct Engine;
struct CopyContext;

// Classifies the items `item` names, as it is written into `destination`:
// its `edges` as read (a bare endpoint names an item of its own source) and
// its `delivers` (a bare entry likewise). Passed over: everything, when the
// destination is declared private; a name of the destination itself, of a
// source declared private, of a planned item, or already classified by this
// copy; an endpoint or entry that does not read as a qualified id. Each
// other name is classified once per copy (`classify_named_item`) and added
// to `context.private_ids` or `context.public_references`; a private one,
// or one already among the private ids, refuses with `private-reference`.
// What was classified before a refusal stays recorded.
std::expected<void, EngineError> check_copied_references(
    const Engine& engine, const GlobalId& item, std::string_view destination,
    const std::vector<api::DependencyEdge>& edges, const std::vector<api::TaskRef>& delivers,
    CopyContext& context);

}  // namespace veltrax::core
