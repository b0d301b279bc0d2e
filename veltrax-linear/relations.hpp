// Dependencies of Linear tasks and projects. An edge between two items of
// this source of one kind is a Linear relation (an issue relation, or a
// project relation of type `dependency`); every other edge rides in the
// item's metadata slot under `veltrax.depends_on`. Linear reads an issue
// relation as "issue <type> relatedIssue", so "A depends on B" is the
// relation "B blocks A": a task's dependencies are the `blocks` relations
// naming it as the related issue, together with the `related` relations it
// made; its dependents are the `blocks` relations it is the issue of,
// together with the `related` relations made to it. A project's
// dependencies are the `dependency` relations it made.
//
// A forward read answers the relations page by page and then the recorded
// edges, behind a cursor of its own ("veltrax.depends_on:N"); a reverse
// read answers relations only. A task's read walks one side of its
// relations and then the other ("veltrax.related:" resumes the second).
//
// A sync brings the relations that make the item depend on another in line
// with an edge list by difference: what is missing is created first, and
// only once every create landed is what no edge names deleted. Relations of
// other types, and relations that make another item depend on this one,
// are left alone, so a failure part-way never loses a relation nobody asked
// to remove.
#pragma once

#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "veltrax-linear/team.hpp"
#include "veltrax-plugin-api/query.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::linear {

inline constexpr std::string_view kRecordedEdgeCursorPrefix = "veltrax.depends_on:";
inline constexpr std::string_view kRelatedCursorPrefix = "veltrax.related:";

// One page of the item's dependency edges.
SourceResult<api::Page<api::DependencyEdge>> read_dependency_page(const LinearSource& source,
                                                                  api::ItemKind kind,
                                                                  const api::NativeId& id,
                                                                  api::Direction direction,
                                                                  const api::PageRequest& page);

// Every forward edge of the item, relations and recorded edges alike.
SourceResult<std::vector<api::DependencyEdge>> collect_dependency_edges(const LinearSource& source,
                                                                        api::ItemKind kind,
                                                                        const api::NativeId& id);

// What a sync knows of the item's relations before it starts.
struct HeldRelations {
  enum class Mode { none, given, fetch };
  Mode mode = Mode::fetch;
  // The answered item node holding its `relations` connection (nodes and
  // pageInfo), and for an issue its `inverseRelations`, when given; a null
  // connection counts as not given.
  const nlohmann::json* item = nullptr;

  // The item was just created: it holds none.
  static HeldRelations none() { return {Mode::none, nullptr}; }
  static HeldRelations given(const nlohmann::json& item) { return {Mode::given, &item}; }
  static HeldRelations fetch() { return {Mode::fetch, nullptr}; }
};

// Makes the item's relations hold exactly the edges of `edges` that can be
// relations of this source (each edge runs from the item).
SourceResult<void> sync_item_relations(const LinearSource& source, api::ItemKind kind,
                                       const api::NativeId& id, HeldRelations held,
                                       const std::vector<api::DependencyEdge>& edges);

}  // namespace veltrax::linear
