// Routes: the rules that send an item written to one source on to another.
//
// A source's `routes` setting is read here in every form a layer gives it (a
// list, or a mapping of indices as `VELTRAX_` variables and `--set` write
// it), each entry is checked on its own, and then the entries are checked
// across sources: a route must lead to a configured source other than its
// own, that source must not route again, and private items may only go to a
// source declared private. Placement itself (which route an item takes)
// belongs to the copy engine; it reads the `RouteTable` built here.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json_schema/fwd.hpp"
#include "veltrax-core/config/error.hpp"
#include "veltrax-core/config/shape.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::core::config {

// host/owner/name, where a segment holding `*` is exactly `*` and matches one
// whole segment. Kept as written; matching is case-sensitive.
class RepositoryPattern {
 public:
  // The pattern, or none when `text` is not one.
  static std::optional<RepositoryPattern> parse(std::string_view text);

  const std::string& text() const { return text_; }
  // Same number of segments, each `*` or equal byte for byte.
  bool matches(std::string_view repository) const;

  bool operator==(const RepositoryPattern&) const = default;

 private:
  explicit RepositoryPattern(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

struct Route {
  // The destination: a checked source name.
  std::string to;
  // The one rule: a non-empty list of patterns, or a classification.
  std::variant<std::vector<RepositoryPattern>, api::Classification> rule;

  bool operator==(const Route&) const = default;
};

// The routes and visibility of every configured source, by name.
struct RouteTable {
  // Only sources with at least one route.
  std::map<std::string, std::vector<Route>> routes;
  // Every configured source.
  std::map<std::string, SourceVisibility> visibility;
};

// Where one item written to a source lands.
struct Placement {
  std::string destination;
  // The index of the matching route entry; none when the item stays.
  std::optional<std::uint32_t> route;

  // `destination`, then `route` (null when none matched).
  nlohmann::ordered_json to_json() const;

  bool operator==(const Placement&) const = default;
};

// The answer of `sources route`.
struct SourceRoute {
  std::string source;
  Placement placement;

  // `source`, `destination`, `route`.
  nlohmann::ordered_json to_json() const;

  bool operator==(const SourceRoute&) const = default;
};

// The published schemas of the two answers.
platform::json_schema::TypeDef placement_schema();
platform::json_schema::TypeDef source_route_schema();

// The source's routes in order (empty for none), or the first refusal.
std::expected<std::vector<Route>, ConfigError> read_routes(std::string_view source_name,
                                                           const nlohmann::json& routes);

// One entry, whose path text is `path` ("sources.N.routes.I").
std::expected<Route, ConfigError> read_route(std::string_view path, const nlohmann::json& entry);

// Every route leads to another configured source that routes no further.
// `source_names` are all configured sources in name order.
std::expected<void, ConfigError> check_route_targets(const RouteTable& table,
                                                     std::span<const std::string> source_names);

// Every `classification: private` route leads to a source declared private.
std::expected<void, ConfigError> check_private_routes(const RouteTable& table);

// The example pattern the next steps of route refusals show.
inline constexpr std::string_view kExamplePattern = "github.com/example-org/*";

// The refusal text when `name` is not a usable source name: the config
// error's text form, "configuration for this source is invalid: ...".
std::optional<std::string> source_name_refusal(std::string_view name);

}  // namespace veltrax::core::config
