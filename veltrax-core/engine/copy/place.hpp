// Where an item written to a source lands, by that source's `routes`.
//
// The one place that decides placement: the copy engine asks it for every
// item it carries into a source that routes, and `sources route` answers
// with the same decision from configuration alone. Every operation is a pure
// function over the routing table; none reads a source or fails.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "veltrax-core/config/routes.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::core::engine {

using config::Placement;
using config::RouteTable;

// Whether the source's `routes` list holds at least one entry.
bool routes_declared(const RouteTable& table, std::string_view source);

// The source itself, then each route's target in order, each name once.
// Only one level: a target's own routes are never followed.
std::vector<std::string> placement_candidates(const RouteTable& table, std::string_view source);

// A classification entry wins over repository entries wherever it stands; a
// private item only follows entries leading to a source declared private.
Placement place_item(const RouteTable& table, std::string_view source,
                     api::Classification classification,
                     const std::vector<std::string>& repositories);

Placement place_public_item(const RouteTable& table, std::string_view source,
                            const std::vector<std::string>& repositories);

// `target`, with the position of the first entry of the source's routes
// that leads there (none when no entry does).
Placement place_at(const RouteTable& table, std::string_view source, std::string_view target);

// Same number of `/` segments (empty ones count), each `*` or equal byte
// for byte.
bool repository_pattern_matches(std::string_view pattern, std::string_view repository);

}  // namespace veltrax::core::engine
