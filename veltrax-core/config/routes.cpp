/*
 * Turns the JSON of one source's routes into checked `Route` values, then checks the routes of the
 * sources against each other. `read_routes` brings a list or an index-keyed mapping into one
 * ordered sequence and hands each entry to `read_route`, which in turn uses `read_patterns` and
 * `RepositoryPattern::parse`. The two check functions run on a finished `RouteTable`, because they
 * need the routes and visibility of the other sources as well. Reading and checking stop at the
 * first problem and return a `ConfigError` holding the setting's dotted key, what is wrong and
 * what to do next. The rest writes placement answers as JSON and describes them as schemas.
 */
#include "veltrax-core/config/routes.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/json_schema/builder.hpp"
#include "platform/json_write.hpp"
#include "platform/quoted.hpp"
#include "veltrax-plugin-api/id.hpp"

namespace veltrax::core::config {
namespace {

using nlohmann::json;

// Returns views into `text`, so the caller's string must outlive them. Empty pieces are kept:
// "a//b" gives "a", "" and "b", and an empty text gives one empty segment. Comparing segment
// counts in `matches` relies on this.
std::vector<std::string_view> split_segments(std::string_view text) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = text.find('/', start);
    // With no slash left, the length passed is npos, which makes substr take the rest of the text
    // as the last segment.
    segments.push_back(text.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return segments;
    start = slash + 1;
  }
}

std::string compact(const json& value) {
  return platform::to_compact(value);
}

ConfigError refusal(std::string key, std::string message, std::string next) {
  return ConfigError::setting(std::move(key), std::move(message), std::move(next));
}

// The check functions format this same path themselves, so a change to its form has to be made
// there too, or one setting would be reported under two keys.
std::string routes_path(std::string_view source_name) {
  return fmt::format("sources.{}.routes", source_name);
}

// A mapping key that is an entry index: digits with at most one leading "+",
// fitting in 64 bits.
std::optional<std::uint64_t> parse_index(std::string_view key) {
  // from_chars does not accept a leading plus sign, so one is dropped here; in "++1" the second
  // plus still makes the parse fail. A lone "+" becomes empty and is refused by the next test.
  if (key.starts_with('+')) key.remove_prefix(1);
  if (key.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), value);
  // from_chars stops at the first character it cannot use and still reports success, so "7x" is
  // caught only by comparing `end` with the end of the key. A number too large for 64 bits is
  // caught by `error`.
  if (error != std::errc() || end != key.data() + key.size()) return std::nullopt;
  return value;
}

std::expected<std::vector<RepositoryPattern>, ConfigError> read_patterns(std::string_view path,
                                                                         const json& value) {
  const std::string key = fmt::format("{}.repositories", path);
  std::vector<std::string> texts;
  // A single string is taken as a list of one pattern, so `repositories: a/b/c` and `repositories:
  // [a/b/c]` give the same route.
  if (value.is_string()) {
    texts.push_back(value.get<std::string>());
  } else if (value.is_array()) {
    for (const auto& element : value) {
      if (!element.is_string()) {
        return std::unexpected(
            refusal(key, fmt::format("{} is not a pattern; each is a string", compact(element)),
                    "write each pattern as host/owner/name, quoted if need be."));
      }
      texts.push_back(element.get<std::string>());
    }
  } else {
    return std::unexpected(refusal(key, fmt::format("{} is not a list of patterns", compact(value)),
                                   "write it as a list of host/owner/name patterns."));
  }
  // Only a list with no elements gets here empty, since a single string has already added one
  // text. Refusing it keeps the rule that a route's pattern list is never empty.
  if (texts.empty()) {
    return std::unexpected(refusal(
        key,
        "a route names the repositories it matches, and this one's list is empty — an entry "
        "matching nothing is a mistake rather than a rule",
        fmt::format("list at least one pattern, such as `{}`, or remove the entry.",
                    kExamplePattern)));
  }
  std::vector<RepositoryPattern> patterns;
  // The element types were all checked in the loop above, so a wrong type anywhere in the list is
  // reported before a badly written pattern, even one that stands earlier.
  for (const auto& text : texts) {
    auto pattern = RepositoryPattern::parse(text);
    if (!pattern) {
      return std::unexpected(refusal(
          key,
          fmt::format("{} is not a repository pattern: a pattern is host/owner/name, each segment "
                      "either a literal or a lone `*` matching one whole segment, with no scheme "
                      "and no .git suffix",
                      platform::quoted_form(text)),
          fmt::format("write the pattern as host/owner/name, using `*` for one whole segment — "
                      "`{}`.",
                      kExamplePattern)));
    }
    patterns.push_back(std::move(*pattern));
  }
  return patterns;
}

}  // namespace

// None is the good outcome here and a value is the failure, so in `read_route` the branch taken
// when this returns something is the refusing one.
std::optional<std::string> source_name_refusal(std::string_view name) {
  auto checked = api::SourceName::create(name);
  if (checked) return std::nullopt;
  return checked.error().display();
}

std::optional<RepositoryPattern> RepositoryPattern::parse(std::string_view text) {
  if (!api::parse_repository_origin(text)) return std::nullopt;
  for (const auto segment : split_segments(text)) {
    if (segment.find('*') != std::string_view::npos && segment != "*") return std::nullopt;
  }
  return RepositoryPattern(std::string(text));
}

bool RepositoryPattern::matches(std::string_view repository) const {
  const auto mine = split_segments(text_);
  const auto theirs = split_segments(repository);
  if (mine.size() != theirs.size()) return false;
  for (std::size_t i = 0; i < mine.size(); ++i) {
    if (mine[i] != "*" && mine[i] != theirs[i]) return false;
  }
  return true;
}

nlohmann::ordered_json Placement::to_json() const {
  nlohmann::ordered_json out;
  out["destination"] = destination;
  // This tests whether an index is present, not its value, so a match on entry 0 is written as 0
  // and only a missing match as null.
  out["route"] = route ? nlohmann::ordered_json(*route) : nlohmann::ordered_json(nullptr);
  return out;
}

nlohmann::ordered_json SourceRoute::to_json() const {
  nlohmann::ordered_json out;
  out["source"] = source;
  const nlohmann::ordered_json members = placement.to_json();
  // The placement's members are copied to the top level rather than nested, which is the form
  // `source_route_schema` describes with its flatten call. ordered_json keeps insertion order, so
  // `source` stays first. `members` is a named local because items() refers to the object it is
  // called on.
  for (const auto& [name, value] : members.items()) out[name] = value;
  return out;
}

platform::json_schema::TypeDef placement_schema() {
  namespace js = platform::json_schema;
  return {"Placement", [] {
            return js::record(
                       "Where one item written to a source lands, and which of its routes put it "
                       "there.\n\n`route` is always written, `null` included: a reader of a routed "
                       "copy's report is told\nthat no entry matched rather than left to infer it "
                       "from an absent key.")
                .required("destination", js::text(),
                          "The source the item lands in: the routed one, or the source itself.")
                .optional("route", js::uint32(),
                          "The index of the route entry that matched, or `null` when none did and "
                          "the item\nstays in the source itself.");
          }};
}

platform::json_schema::TypeDef source_route_schema() {
  namespace js = platform::json_schema;
  return {"SourceRoute", [] {
            return js::record(
                       "What `sources route` answers: where an item with the repositories asked "
                       "about, written\nto `source`, would land — read from configuration alone, "
                       "never from a source.")
                .required("source", js::text(), "The source the item would be written to.")
                .flatten(placement_schema());
          }};
}

std::expected<std::vector<Route>, ConfigError> read_routes(std::string_view source_name,
                                                           const json& routes) {
  const std::string path = routes_path(source_name);
  // Both input forms are reduced to pointers into `routes`, so entries are not copied and the JSON
  // must stay unchanged until the reading loop ends. The `Route` values returned own their data.
  std::vector<const json*> entries;
  // An unset `routes` arrives as null and means no routes, as an empty list or an empty mapping
  // does.
  if (routes.is_null()) return std::vector<Route>{};
  if (routes.is_array()) {
    for (const auto& entry : routes) entries.push_back(&entry);
  } else if (routes.is_object()) {
    std::vector<std::pair<std::uint64_t, const json*>> indexed;
    for (const auto& [key, entry] : routes.items()) {
      const auto index = parse_index(key);
      if (!index) {
        return std::unexpected(
            refusal(fmt::format("{}.{}", path, key),
                    "a route is addressed by its index in the list, and this is not one",
                    fmt::format("write the routes as a list, or address each entry by its index — "
                                "`--set {}.0.to=<source>`.",
                                path)));
      }
      indexed.emplace_back(*index, &entry);
    }
    // A JSON object iterates its keys as text, where "10" comes before "2", so the entries are put
    // in numeric order before their positions are checked.
    std::ranges::stable_sort(indexed, {}, &std::pair<std::uint64_t, const json*>::first);
    // Two keys of one index (1 and 01) leave the last position unfilled.
    for (std::size_t i = 0; i < indexed.size(); ++i) {
      // After sorting, each index must equal its position. Keys 0 and 2 give position 1 the index
      // 2, so entry 1 is reported missing.
      if (indexed[i].first != i) {
        return std::unexpected(refusal(
            fmt::format("{}.{}", path, i),
            fmt::format("the routes are numbered from 0 with no gaps, and entry {} is missing", i),
            fmt::format("set {}.{} as well, or renumber the entries.", path, i)));
      }
      entries.push_back(indexed[i].second);
    }
  } else {
    return std::unexpected(refusal(path,
                                   "routes is a list of entries, each naming `repositories` and "
                                   "`to`",
                                   "write it as a list — see the README's section on routes."));
  }
  std::vector<Route> out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // For a mapping the position equals the index by now, so an entry written under "+0" is
    // reported under the plain key ending in ".0".
    auto route = read_route(fmt::format("{}.{}", path, i), *entries[i]);
    if (!route) return std::unexpected(std::move(route.error()));
    out.push_back(std::move(*route));
  }
  return out;
}

// The checks run from the entry's shape to its details: mapping, field names, `to`, then exactly
// one rule. The later steps rely on the earlier ones, and only the first problem is returned.
std::expected<Route, ConfigError> read_route(std::string_view path, const json& entry) {
  if (!entry.is_object()) {
    return std::unexpected(
        refusal(std::string(path),
                "a route is a mapping holding `to` and one of `repositories` or `classification`",
                "write the entry as `{repositories: [host/owner/*], to: <source>}` or "
                "`{classification: private, to: <source>}`."));
  }
  // Unknown names are refused before missing ones are looked for, so a misspelt `repositories` is
  // reported under the name that was typed instead of as a missing field.
  for (const auto& [key, value] : entry.items()) {
    if (key != "to" && key != "classification" && key != "repositories") {
      return std::unexpected(refusal(fmt::format("{}.{}", path, key),
                                     "unknown field; a route holds `to` and one of `repositories` "
                                     "or `classification`, and nothing else",
                                     "remove it."));
    }
  }
  // A new `Route` starts with an empty pattern list as its rule, the variant's first alternative.
  // That breaks the rule that the list is not empty, so both successful returns below set `rule`
  // first.
  Route route;
  const auto to = entry.find("to");
  if (to == entry.end() || !to->is_string()) {
    return std::unexpected(
        refusal(fmt::format("{}.to", path),
                "a route names the configured source it sends an item to, and this one names none",
                "set `to` to a configured source's name."));
  }
  route.to = to->get<std::string>();
  if (auto refused = source_name_refusal(route.to)) {
    return std::unexpected(refusal(fmt::format("{}.to", path), std::move(*refused),
                                   "name a configured source; `veltrax config show` lists them."));
  }
  const auto classification = entry.find("classification");
  const auto repositories = entry.find("repositories");
  // Presence alone counts here. A field set to null is still present, so naming both fields is
  // refused even when one of them is null.
  if (classification != entry.end() && repositories != entry.end()) {
    return std::unexpected(
        refusal(std::string(path),
                "a route matches on `repositories` or on `classification`, and this one names both",
                "split it into two entries, in the order they should be tried."));
  }
  if (classification != entry.end()) {
    // A value that is not a string becomes an empty error, so it shares the refusal below with an
    // unknown word. The error text is not used; the message shows the value itself.
    const auto word = classification->is_string()
                          ? api::parse_classification(classification->get<std::string>())
                          : std::unexpected(std::string());
    if (!word) {
      return std::unexpected(
          refusal(fmt::format("{}.classification", path),
                  fmt::format("{} is not a classification", compact(*classification)),
                  "write `public` or `private`."));
    }
    route.rule = *word;
    return route;
  }
  if (repositories == entry.end()) {
    return std::unexpected(
        refusal(fmt::format("{}.repositories", path),
                "a route names the repositories it matches, and this one names none",
                fmt::format("list at least one pattern, such as `{}`.", kExamplePattern)));
  }
  auto patterns = read_patterns(path, *repositories);
  if (!patterns) return std::unexpected(std::move(patterns.error()));
  route.rule = std::move(*patterns);
  return route;
}

// Expects the finished table, as each route is compared with all configured names and with the
// sources that route. Together the three tests limit routing to one step: if `a` routes to `b`
// while `b` has routes of its own, the route of `a` is refused.
std::expected<void, ConfigError> check_route_targets(const RouteTable& table,
                                                     std::span<const std::string> source_names) {
  for (const auto& [name, routes] : table.routes) {
    for (std::size_t i = 0; i < routes.size(); ++i) {
      const std::string& to = routes[i].to;
      const std::string key = fmt::format("sources.{}.routes.{}.to", name, i);
      if (std::ranges::find(source_names, to) == source_names.end()) {
        return std::unexpected(refusal(
            key,
            fmt::format("route {} of source {} sends to {}, which no source is configured as", i,
                        name, platform::quoted_form(to)),
            fmt::format("name one of the configured sources ({}), or configure {}.",
                        fmt::join(source_names, ", "), platform::quoted_form(to))));
      }
      // Tested before the chaining rule, because a source routing to itself has routes of its own
      // and would otherwise get the less helpful message about chains.
      if (to == name) {
        return std::unexpected(refusal(
            key,
            fmt::format("route {} of source {} sends to {} itself, which is where an item no route "
                        "matches already stays",
                        i, name, name),
            "name another source, or remove the entry."));
      }
      // Being a key of `table.routes` is taken to mean having routes, so a source with an empty
      // list must not be entered there, or routes leading to it would be refused.
      if (table.routes.contains(to)) {
        return std::unexpected(refusal(
            key,
            fmt::format("route {} of source {} sends to {}, which has routes of its own; a route "
                        "never chains",
                        i, name, to),
            fmt::format("send to the source {} would route to directly, or remove {}'s routes.", to,
                        to)));
      }
    }
  }
  return {};
}

std::expected<void, ConfigError> check_private_routes(const RouteTable& table) {
  for (const auto& [name, routes] : table.routes) {
    for (std::size_t i = 0; i < routes.size(); ++i) {
      const Route& route = routes[i];
      const auto* rule = std::get_if<api::Classification>(&route.rule);
      // Only routes with the private classification are held to the rule. Pattern routes and
      // public ones pass here whatever the visibility of their destination.
      if (rule == nullptr || *rule != api::Classification::private_) continue;
      const auto visibility = table.visibility.find(route.to);
      // Only a declared `Private` passes: `Public`, `Unknown` and a destination absent from the
      // visibility map are all refused, so saying nothing about a source never admits private
      // items.
      if (visibility != table.visibility.end() && visibility->second == SourceVisibility::Private) {
        continue;
      }
      return std::unexpected(refusal(
          fmt::format("sources.{}.routes.{}.to", name, i),
          fmt::format("route {} of source {} sends private items to {}, which is not declared "
                      "private",
                      i, name, route.to),
          fmt::format("declare `visibility: private` on {} if its backend is private, or send "
                      "private items to a source that is.",
                      route.to)));
    }
  }
  return {};
}

}  // namespace veltrax::core::config
