/*
 * Turns the merged settings tree into a checked configuration, stopping at the first problem with
 * an error that names the setting and a next step. The tree is first read into typed members; then
 * each source is checked alone, the routes are checked across all sources, the default sources are
 * looked up, and each source's own block is held against its plugin's schema. The order matters,
 * because the later checks look things up in the sources gathered earlier. The configuration is
 * handed back only after the last check, so a caller never gets one that is partly checked.
 */
#include "veltrax-core/config/validate.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/json_schema/validator.hpp"
#include "platform/quoted.hpp"

namespace veltrax::core::config {
namespace {

using nlohmann::json;

// {"a", "b"} gives "a, b"; an empty list gives `none`, so that a message still reads as a
// sentence.
std::string joined(const std::vector<std::string>& words, std::string_view none) {
  if (words.empty()) return std::string(none);
  std::string out;
  for (const auto& word : words) {
    if (!out.empty()) out += ", ";
    out += word;
  }
  return out;
}

// The map's order carries over, so the names come out sorted and the messages do not vary between
// runs.
std::vector<std::string> names_of(const std::map<std::string, ConfiguredSource>& sources) {
  std::vector<std::string> names;
  for (const auto& [name, source] : sources) names.push_back(name);
  return names;
}

// The pointer text of a validation error as setting keys write it.
std::string dotted(std::string_view pointer) {
  // The leading slash becomes the dot that joins the text to its prefix: "/status_mapping/open"
  // gives ".status_mapping.open". An empty pointer stays empty and so names the block itself.
  std::string out(pointer);
  std::ranges::replace(out, '/', '.');
  return out;
}

std::expected<void, ConfigError> check_default_sources(const std::vector<std::string>& names,
                                                       const ValidatedConfig& config) {
  for (const auto& name : names) {
    // The form of the name is checked before the lookup, so a malformed name is told what is wrong
    // with it rather than that it is not configured.
    if (auto refused = source_name_refusal(name)) {
      return std::unexpected(
          ConfigError::setting("default_sources", std::move(*refused),
                               "name a configured source; `veltrax config show` lists them."));
    }
    if (!config.sources.contains(name)) {
      return std::unexpected(ConfigError::setting(
          "default_sources",
          fmt::format("no source named {} is configured", platform::quoted_form(name)),
          fmt::format("name one of the configured sources ({}), or configure {} under `sources`.",
                      joined(names_of(config.sources), "none are"), platform::quoted_form(name))));
    }
  }
  return {};
}

}  // namespace

// A source without routes gets no `routes` entry, but every source gets a `visibility` entry, so
// one that is only the target of a route can be looked up too.
RouteTable build_route_table(const std::map<std::string, ConfiguredSource>& sources) {
  RouteTable table;
  for (const auto& [name, source] : sources) {
    if (!source.routes.empty()) table.routes.emplace(name, source.routes);
    table.visibility.emplace(name, source.visibility);
  }
  return table;
}

std::expected<ValidatedConfig, ConfigError> validate_configuration(json tree,
                                                                   const KnownPlugins& plugins) {
  auto shape = read_document_shape(std::move(tree));
  if (!shape) {
    // An empty key means the root itself was refused, and the error needs some name to show for
    // it.
    return std::unexpected(
        ConfigError::setting(shape.error().key.empty() ? "the document's root" : shape.error().key,
                             shape.error().message, std::string(kCorrectThatSetting)));
  }
  ValidatedConfig config;
  config.page_size = shape->page_size;
  config.output = shape->output;
  config.interactive = shape->interactive;
  config.write_policy = shape->write_policy;

  // Not const, because each source's blocks are moved out of the shape into the configuration.
  for (auto& [name, source] : shape->sources) {
    const std::string key = fmt::format("sources.{}", name);
    const auto kind = parse_plugin_kind(source.plugin);
    // Two conditions: the word has to be a known kind, and that kind has to be among those in
    // `plugins`. As this comes before the name check, a source with both wrong is refused for its
    // plugin.
    if (!kind || std::ranges::find(plugins.kinds, source.plugin) == plugins.kinds.end()) {
      return std::unexpected(
          ConfigError::setting(key + ".plugin",
                               fmt::format("no plugin named {} is built into this binary",
                                           platform::quoted_form(source.plugin)),
                               fmt::format("use one of: {}.", joined(plugins.kinds, "none"))));
    }
    if (auto refused = source_name_refusal(name)) {
      return std::unexpected(ConfigError::setting(
          key, std::move(*refused),
          "rename the source to lower-case letters, digits and hyphens — an underscore would make "
          "the VELTRAX_SOURCES__<NAME>__ mapping ambiguous."));
    }
    auto routes = read_routes(name, source.routes);
    if (!routes) return std::unexpected(std::move(routes.error()));
    config.sources.emplace(
        name, ConfiguredSource{*kind, source.visibility, std::move(source.config),
                               std::move(*routes), std::move(source.cache), std::nullopt});
  }

  // Built only once every source is in, because a route may name a source that comes later in the
  // order.
  const RouteTable table = build_route_table(config.sources);
  if (auto checked = check_route_targets(table, names_of(config.sources)); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // Runs only on a table whose route targets have already passed the check above.
  if (auto checked = check_private_routes(table); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // Left unset when the document does not give it, so "not given" stays distinct from a list.
  if (shape->default_sources) {
    if (auto checked = check_default_sources(*shape->default_sources, config); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    config.default_sources = std::move(shape->default_sources);
  }
  if (auto checked = check_plugin_configs(config, plugins); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return config;
}

// Needs only a built configuration and the plugins, so it can also be run apart from
// `validate_configuration`.
std::expected<void, ConfigError> check_plugin_configs(const ValidatedConfig& config,
                                                      const KnownPlugins& plugins) {
  for (const auto& [name, source] : config.sources) {
    const std::string_view word = plugin_kind_word(source.kind);
    const json schema = plugins.config_schema(word);
    // A schema that does not compile is the binary's fault, not the user's, so the error points at
    // the `plugin` setting and not at a field of the block.
    auto validator = platform::json_schema::Validator::compile(schema);
    if (!validator) {
      return std::unexpected(ConfigError::setting(
          fmt::format("sources.{}.plugin", name),
          fmt::format("the `{}` plugin declares a configuration schema this build cannot compile: "
                      "{}",
                      word, validator.error().message),
          "that is a defect in this binary rather than in your configuration — please report it, "
          "naming the plugin above. Removing that source lets the rest of this configuration run "
          "in the meantime."));
    }
    const auto errors = validator->validate(source.config);
    if (errors.empty()) continue;
    // Only the first error is reported, in keeping with the other checks, which also stop at the
    // first.
    const auto& error = errors.front();

    // Reached only after validation has failed. For a schema without `properties` the refusal
    // lists every member at once: a block with `a` and `b` is refused at `sources.work.config.a`,
    // with a message naming "a, b".
    if (schema.is_object() && !schema.contains("properties") && source.config.is_object() &&
        !source.config.empty()) {
      std::vector<std::string> members;
      for (const auto& [member, value] : source.config.items()) members.push_back(member);
      return std::unexpected(ConfigError::setting(
          fmt::format("sources.{}.config.{}", name, members.front()),
          fmt::format("the `{}` plugin declares no configuration fields, so its `config:` block "
                      "must be empty or absent; this one sets {}",
                      word, joined(members, "")),
          fmt::format("remove those fields — `veltrax schema` prints what this plugin accepts "
                      "under `plugin_config.{}`.",
                      word)));
    }
    // The test below takes the exact pointer or something beneath it, so a member called
    // `status_mapping_extra` does not count.
    const std::string& location = error.instance_location;
    // The kind's own reading of a mapping says more than the schema's message.
    if ((location == "/status_mapping" || location.starts_with("/status_mapping/")) &&
        source.config.contains("status_mapping")) {
      // When the plugin has nothing to say about the mapping, control falls through to the
      // schema's own message.
      if (auto refused = plugins.status_mapping_refusal(word, source.config.at("status_mapping"))) {
        return std::unexpected(
            ConfigError::setting(fmt::format("sources.{}.config.status_mapping", name),
                                 std::move(refused->message), std::move(refused->next)));
      }
    }
    std::string key = fmt::format("sources.{}.config{}", name, dotted(location));
    // For this keyword the location is the object holding the unknown member, so the member's name
    // is added: an empty location and `colour` give `sources.work.config.colour`.
    if (error.keyword == "additionalProperties") key += "." + error.unexpected_member;
    return std::unexpected(ConfigError::setting(
        std::move(key), error.message,
        fmt::format("check that field against the `{}` plugin's schema — `veltrax schema` prints "
                    "it under `plugin_config.{}`.",
                    word, word)));
  }
  return {};
}

}  // namespace veltrax::core::config
