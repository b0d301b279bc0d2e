/*
 * Turns the outcome of routing an item into JSON or a plain table. Both JSON forms share one
 * helper that adds members to an object its caller has already opened, so a placement reads alike
 * alone and beside its source.
 */
#include "veltrax/render/route.hpp"

namespace veltrax::core::config {

namespace {

void write_placement_members(platform::JsonWriter& w, const Placement& placement) {
  w.member("destination", placement.destination);
  w.member("route", placement.route);
}

}  // namespace

void write_json(platform::JsonWriter& w, const Placement& placement) {
  w.begin_object();
  write_placement_members(w, placement);
  w.end_object();
}

void write_json(platform::JsonWriter& w, const SourceRoute& route) {
  w.begin_object();
  w.member("source", route.source);
  write_placement_members(w, route.placement);
  w.end_object();
}

}  // namespace veltrax::core::config

namespace veltrax::cli::render {

// The route is tested for presence, not value, so index 0 prints "0".
std::string render_route_text(const core::config::SourceRoute& route, const TextStyle& style) {
  const auto& placement = route.placement;
  return render_table({
      {"source:", style.cell(route.source)},
      {"destination:", style.cell(placement.destination)},
      {"route:", placement.route ? std::to_string(*placement.route) : "none"},
  });
}

}  // namespace veltrax::cli::render
