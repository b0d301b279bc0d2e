// The answer of `sources route` as text and as JSON, and the JSON form of the
// placement a routed write reports.
#pragma once

#include <string>

#include "platform/json_write.hpp"
#include "veltrax-core/config/routes.hpp"
#include "veltrax/render/text.hpp"

namespace veltrax::core::config {

// {`destination`, `route`}: `route` is null when no route matched.
void write_json(platform::JsonWriter& w, const Placement& placement);
// {`source`, then the placement's members in place}.
void write_json(platform::JsonWriter& w, const SourceRoute& route);

}  // namespace veltrax::core::config

namespace veltrax::cli::render {

// "source:", "destination:" and "route:" rows; the route is its index, or
// "none" when the item stays in the source.
std::string render_route_text(const core::config::SourceRoute& route, const TextStyle& style);

}  // namespace veltrax::cli::render
