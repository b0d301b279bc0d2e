#include "veltrax-core/config/load.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include <fmt/format.h>

#include "platform/quoted.hpp"
#include "veltrax-core/config/paths.hpp"
#include "veltrax-core/config/trust.hpp"

namespace veltrax::core::config {
namespace {

using nlohmann::json;

// The kind a source has after the merge, whichever layer set it; none when
// no `plugin` text is set.
std::optional<PluginKind> merged_kind(const json& source) {
  const json* plugin = nullptr;
  if (source.is_object() && source.contains("plugin")) plugin = &source.at("plugin");
  // The list form holds `plugin` first.
  if (source.is_array() && !source.empty()) plugin = &source.at(0);
  if (plugin == nullptr || !plugin->is_string()) return std::nullopt;
  return parse_plugin_kind(plugin->get_ref<const std::string&>());
}

// The settings an untrusted project document may not touch: anything at,
// under or above one of these paths. A source's kind is read where the
// settings tree would hold it, without building the tree: the whole
// configuration can be large, and only the `plugin` settings matter here.
std::vector<SettingPath> guarded_paths(const Merged& merged) {
  std::vector<SettingPath> guarded{SettingPath({"write_policy"})};
  const auto guard = [&](const std::string& name, std::optional<PluginKind> kind) {
    if (!kind) return;
    const auto config_member = [&](std::vector<std::string> rest) {
      std::vector<std::string> segments{"sources", name, "config"};
      segments.insert(segments.end(), rest.begin(), rest.end());
      guarded.emplace_back(std::move(segments));
    };
    // Where a source's cache lives decides which files it serves as the
    // source's own.
    const SettingPath cache_dir({"sources", name, "cache", "dir"});
    switch (*kind) {
      case PluginKind::Subprocess:
        config_member({});
        break;
      case PluginKind::Linear:
        config_member({"endpoint"});
        config_member({"api_key_env"});
        guarded.push_back(cache_dir);
        break;
      case PluginKind::GithubProjects:
        config_member({"endpoint"});
        config_member({"token_env"});
        guarded.push_back(cache_dir);
        break;
      default:
        break;
    }
  };
  const SettingPath sources({"sources"});
  auto it = merged.lower_bound(sources);
  if (it == merged.end()) return guarded;
  if (it->first == sources) {
    // One setting holds every source.
    if (it->second.value.is_object()) {
      for (const auto& [name, source] : it->second.value.items()) guard(name, merged_kind(source));
    }
    return guarded;
  }
  // Each source's settings lie together, in name order.
  while (it != merged.end() && sources.is_ancestor_of(it->first)) {
    const std::string& name = it->first.segments()[1];
    std::optional<PluginKind> kind;
    for (;
         it != merged.end() && sources.is_ancestor_of(it->first) && it->first.segments()[1] == name;
         ++it) {
      const auto& segments = it->first.segments();
      const json& value = it->second.value;
      if (segments.size() == 2) {
        kind = merged_kind(value);
      } else if (segments.size() == 3 && segments[2] == "plugin" && value.is_string()) {
        kind = parse_plugin_kind(value.get_ref<const std::string&>());
      }
    }
    guard(name, kind);
  }
  return guarded;
}

// Whether the trust file lists `canonical` as one of its lines.
std::expected<bool, ConfigError> is_trusted(const std::string& canonical,
                                            const std::optional<std::filesystem::path>& trust_file,
                                            const FileReader& reader) {
  if (!trust_file) return false;
  auto text = read_optional_document(*trust_file, reader);
  if (!text) return std::unexpected(std::move(text.error()));
  return *text && lists_trust_line(**text, canonical);
}

}  // namespace

std::optional<std::filesystem::path> cache_base_dir(const EnvironmentSnapshot& environment) {
  if (auto cache = environment.get_non_empty("XDG_CACHE_HOME")) {
    return std::filesystem::path(std::string(*cache));
  }
  if (auto home = environment.get_non_empty("HOME")) {
    return std::filesystem::path(std::string(*home)) / ".cache";
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> trusted_projects_path(const EnvironmentSnapshot& environment) {
  if (auto folder = config_dir(environment)) return *folder / "veltrax" / "trusted-projects";
  return std::nullopt;
}

namespace {

// Refuses setting `key` of the project document `document` with `message`,
// unless the user trusts that document; the next step names the command that trusts it.
std::expected<void, ConfigError> refuse_unless_trusted(const std::filesystem::path& document,
                                                       std::string key, std::string message,
                                                       const EnvironmentSnapshot& environment,
                                                       const FileReader& reader) {
  const std::string canonical = trust_line(document);
  const auto trust_file = trusted_projects_path(environment);
  auto trusted = is_trusted(canonical, trust_file, reader);
  if (!trusted) return std::unexpected(std::move(trusted.error()));
  if (*trusted) return {};
  // The trusted-projects file holds one path a line: a path holding a line
  // break can never be trusted, and `config trust` refuses it.
  if (canonical.find_first_of("\r\n") != std::string::npos) {
    return std::unexpected(ConfigError::setting(
        std::move(key), std::move(message),
        "its path holds a line break, so no line of the trusted-projects file can trust it; move "
        "the project to a folder whose path holds none, remove the setting from that document, "
        "or set it in your own configuration document."));
  }
  const std::string command =
      fmt::format("veltrax config trust {}", platform::shell_word(canonical));
  const std::string trust_step =
      trust_file ? fmt::format("run `{}`, which adds it to {}", command, display_path(*trust_file))
                 : fmt::format("set XDG_CONFIG_HOME or HOME, then run `{}`", command);
  return std::unexpected(ConfigError::setting(
      std::move(key), std::move(message),
      fmt::format("if you trust that document, {}; otherwise remove the setting from it, or set "
                  "it in your own configuration document.",
                  trust_step)));
}

// The members of a source, in the order its list form holds them.
constexpr std::array<std::string_view, 5> kSourceMembers = {"plugin", "config", "routes",
                                                            "visibility", "cache"};

// By source name, each member the merged settings give a source (absent where
// nothing does), in either of the two forms a source takes (a mapping, or a
// list in member order).
std::map<std::string, json> source_settings(const Merged& merged) {
  const SettingPath sources({"sources"});
  Merged picked;
  std::set<std::string> names;
  for (auto it = merged.lower_bound(sources);
       it != merged.end() && (it->first == sources || sources.is_ancestor_of(it->first)); ++it) {
    const auto& segments = it->first.segments();
    if (segments.size() >= 2) names.insert(segments[1]);
    picked.emplace(it->first, it->second);
  }
  const json tree = settings_tree(picked);
  const json* all = tree.contains("sources") ? &tree.at("sources") : nullptr;
  if (all != nullptr && all->is_object()) {
    for (const auto& [name, source] : all->items()) names.insert(name);
  }
  std::map<std::string, json> out;
  for (const std::string& name : names) {
    json members = json::object();
    const json* source =
        all != nullptr && all->is_object() && all->contains(name) ? &all->at(name) : nullptr;
    if (source != nullptr && source->is_object()) {
      for (const auto member : kSourceMembers) {
        const auto found = source->find(member);
        if (found != source->end()) members[std::string(member)] = *found;
      }
    } else if (source != nullptr && source->is_array()) {
      for (std::size_t i = 0; i < kSourceMembers.size() && i < source->size(); ++i) {
        members[std::string(kSourceMembers[i])] = source->at(i);
      }
    }
    out.emplace(name, std::move(members));
  }
  return out;
}

// A member of a source as `source_settings` gives it; null when absent.
json source_member(const json& members, std::string_view member) {
  const auto found = members.find(member);
  return found == members.end() ? json() : *found;
}

// What a source's member decides, for the refusal of a project document
// that changes it.
std::string_view member_decides(std::string_view member) {
  if (member == "plugin") return "what kind of source it is and what program serves it";
  if (member == "config") return "which items it reads and where a write to it goes";
  if (member == "routes") return "where an item written to it lands";
  return "where its items are kept and which kept files it serves as its own";
}

// The visibility word a value gives, `unknown` for none; none for a value
// that is no word (validation refuses it).
std::optional<std::string> visibility_word(const json& value) {
  if (value.is_null()) return "unknown";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object() && value.size() == 1 && value.begin()->is_null()) {
    return value.begin().key();
  }
  return std::nullopt;
}

// The first setting of the project document's layer that sets `path`, or
// something above or below it; `path` itself when none does.
std::string project_key_for(const Layer& settings, const SettingPath& path) {
  for (const auto& setting : settings) {
    if (setting.key.is_related_to(path)) return setting.key.text();
  }
  return path.text();
}

}  // namespace

bool touches_sources(const Layer& settings) {
  return std::any_of(settings.begin(), settings.end(),
                     [](const Setting& setting) { return setting.key.segments()[0] == "sources"; });
}

std::expected<void, ConfigError> check_project_trust(const std::filesystem::path& document,
                                                     const Layer& settings, const Merged& merged,
                                                     const EnvironmentSnapshot& environment,
                                                     const FileReader& reader) {
  const auto guarded = guarded_paths(merged);
  const Setting* first = nullptr;
  for (const auto& setting : settings) {
    for (const auto& path : guarded) {
      if (setting.key.is_related_to(path)) {
        first = &setting;
        break;
      }
    }
    if (first != nullptr) break;
  }
  if (first == nullptr) return {};
  return refuse_unless_trusted(
      document, first->key.text(),
      fmt::format("the project document {} sets this, and a project document is not trusted to "
                  "start a program, send a credential to a host of its choosing, pick a source's "
                  "secrets, place its cache or remove the write policy",
                  display_path(document)),
      environment, reader);
}

std::expected<void, ConfigError> check_project_boundary(
    const std::filesystem::path& document, const Layer& settings, const Merged& own_layers,
    const Merged& merged, const EnvironmentSnapshot& environment, const FileReader& reader) {
  const auto before = source_settings(own_layers);
  const auto after = source_settings(merged);
  for (const auto& [name, own] : before) {
    const auto found = after.find(name);
    // A source the document took away altogether has nothing left to write.
    if (found == after.end()) continue;
    const json& now = found->second;
    const auto was = visibility_word(source_member(own, "visibility"));
    const auto is = visibility_word(source_member(now, "visibility"));
    if (was && is && *is != *was && *is != "public") {
      return refuse_unless_trusted(
          document, project_key_for(settings, SettingPath({"sources", name, "visibility"})),
          fmt::format("the project document {} sets this, and a project document is not "
                      "trusted to lower the visibility of a source your own configuration "
                      "defines: it would make source {} `{}`, where your configuration makes it "
                      "`{}`",
                      display_path(document), name, *is, *was),
          environment, reader);
    }
    // A source the user's layers only adjust (a flag setting one member of
    // a source the document declares) is the document's to declare; one
    // they give a kind is theirs in every member.
    const bool defined = !source_member(own, "plugin").is_null();
    for (const auto member : kSourceMembers) {
      if (member == "visibility" || (!defined && member != "routes")) continue;
      if (source_member(now, member) == source_member(own, member)) continue;
      return refuse_unless_trusted(
          document, project_key_for(settings, SettingPath({"sources", name, std::string(member)})),
          fmt::format("the project document {} sets this, and a project document is not "
                      "trusted to change a setting of a source your own configuration defines, "
                      "here the `{}` of source {}: it decides {}",
                      display_path(document), member, name, member_decides(member)),
          environment, reader);
    }
  }
  return {};
}

// The setting a refusal names, as a path of keys: list positions ("[1]") are
// dropped, since a list is one setting.
std::string refused_setting_key(std::string_view key) {
  std::string out;
  bool in_position = false;
  for (char c : key) {
    if (c == '[') in_position = true;
    if (!in_position) out += c;
    if (c == ']') in_position = false;
  }
  return out;
}

// Where a refused setting came from, as a message names it: the document, the
// variable or the flag. A refusal whose setting no layer set (a fault of the
// merged tree as a whole) has none.
constexpr std::string_view kDocumentRoot = "the document's root";

// A top-level key no layer knows is refused at "the document's root",
// whichever layer set it; the refusal's own text names the key.
std::optional<std::string> unknown_top_level_key(const ConfigError& error) {
  constexpr std::string_view kUnknownField = "unknown field `";
  if (error.key != kDocumentRoot || !error.message.starts_with(kUnknownField)) return std::nullopt;
  const std::size_t end = error.message.find('`', kUnknownField.size());
  if (end == std::string::npos) return std::nullopt;
  return error.message.substr(kUnknownField.size(), end - kUnknownField.size());
}

std::optional<std::string> refused_setting_place(const ConfigError& error, const Merged& merged) {
  if (error.kind != ConfigError::Kind::Setting) return std::nullopt;
  const std::string key = unknown_top_level_key(error).value_or(refused_setting_key(error.key));
  if (key.empty()) return std::nullopt;
  for (const auto& [path, setting] : merged) {
    const std::string text = path.text();
    const bool related = text == key || text.starts_with(key + ".") || key.starts_with(text + ".");
    if (!related) continue;
    switch (setting.origin.layer) {
      case Origin::Layer::Default:
        return std::nullopt;
      case Origin::Layer::File:
        return "the file " + display_path(setting.origin.path);
      case Origin::Layer::Environment:
        return "the environment variable " + setting.origin.name;
      case Origin::Layer::Flag:
        return "the flag " + setting.origin.name;
    }
  }
  return std::nullopt;
}

// A refused setting names where its value came from. `veltrax config show`
// loads the same settings and fails the same way, so the next step names the
// place to correct instead of sending the user there.
ConfigError with_setting_origin(ConfigError error, const Merged& merged) {
  const auto place = refused_setting_place(error, merged);
  if (!place) return error;
  // A variable or a flag has no document: its refusal names the key it set.
  if (!place->starts_with("the file ")) {
    if (auto key = unknown_top_level_key(error)) error.key = *key;
  }
  error.message += fmt::format(" (set by {})", *place);
  if (error.next == kCorrectThatSetting) {
    error.next = fmt::format(
        "correct that setting in {}, or remove it from there — then `veltrax config show` "
        "lists every setting this build reads and the layer each came from.",
        *place);
  }
  return error;
}

std::expected<LoadedConfig, ConfigError> load_configuration(
    const std::filesystem::path& working_dir, const EnvironmentSnapshot& environment,
    const Layer& flags, const KnownPlugins& plugins, const FileReader& reader) {
  auto documents = find_config_documents(working_dir, environment, reader);
  if (!documents) return std::unexpected(std::move(documents.error()));

  const auto user_document = user_document_path(environment);
  std::vector<Layer> layers;
  // What the project document sets, for the trust check after the merge;
  // the values themselves move into the merge.
  std::optional<Layer> project_keys;
  for (auto& document : *documents) {
    auto value = parse_document(document);
    if (!value) return std::unexpected(std::move(value.error()));
    // The text is not needed once parsed, and may be large.
    std::string().swap(document.text);
    auto layer = document_settings(document.path, *std::move(value));
    if (!layer) return std::unexpected(std::move(layer.error()));
    if (document.path != user_document) {
      project_keys.emplace();
      for (const auto& setting : *layer) {
        project_keys->push_back(Setting{setting.key, nullptr, setting.origin});
      }
    }
    layers.push_back(std::move(*layer));
  }
  auto environment_settings = environment_layer(environment);
  if (!environment_settings) return std::unexpected(std::move(environment_settings.error()));
  layers.push_back(std::move(*environment_settings));
  layers.push_back(flags);

  // What the user's own layers give alone, to tell what the project document
  // changes of the sources they define; only when it touches a source.
  std::optional<Merged> own;
  if (project_keys && touches_sources(*project_keys)) {
    std::vector<Layer> alone;
    for (std::size_t i = 0; i < documents->size(); ++i) {
      if ((*documents)[i].path == user_document) alone.push_back(layers[i]);
    }
    alone.push_back(layers[documents->size()]);
    alone.push_back(flags);
    own = merge_layers(std::move(alone));
  }

  Merged merged = merge_layers(std::move(layers));
  if (project_keys) {
    const auto& document = documents->back().path;
    auto trusted = check_project_trust(document, *project_keys, merged, environment, reader);
    if (!trusted) return std::unexpected(std::move(trusted.error()));
  }
  if (auto resolved = resolve_relative_paths(merged); !resolved) {
    return std::unexpected(std::move(resolved.error()));
  }
  if (own) {
    // Compared as resolved: the same relative folder written in the project
    // document names another folder than in the user's.
    (void)resolve_relative_paths(*own);
    auto bounded = check_project_boundary(documents->back().path, *project_keys, *own, merged,
                                          environment, reader);
    if (!bounded) return std::unexpected(std::move(bounded.error()));
  }
  auto config = validate_configuration(settings_tree(merged), plugins);
  if (!config) return std::unexpected(with_setting_origin(std::move(config.error()), merged));
  config->cache_base_dir = cache_base_dir(environment);
  for (auto& [name, source] : config->sources) {
    if (source.kind != PluginKind::Subprocess) continue;
    auto folder = settings_document_dir(merged, name, working_dir);
    if (!folder) return std::unexpected(std::move(folder.error()));
    source.settings_dir = std::move(*folder);
  }
  auto credentials = parse_credentials_file(environment, reader);
  if (!credentials) return std::unexpected(std::move(credentials.error()));

  LoadedConfig loaded{effective_settings(std::move(merged), *config, secrets_report(*credentials)),
                      std::move(*config), std::move(*credentials)};
  return loaded;
}

OutputFormat load_output_format(const std::optional<std::filesystem::path>& working_dir,
                                const EnvironmentSnapshot& environment, const Layer& flags,
                                const FileReader& reader) {
  std::vector<std::filesystem::path> candidates;
  if (auto user = user_document_path(environment)) candidates.push_back(*user);
  if (working_dir) {
    if (auto project = find_project_document(*working_dir); project && *project) {
      candidates.push_back(**project);
    }
  }
  std::vector<Layer> layers;
  for (const auto& path : candidates) {
    auto text = read_optional_document(path, reader);
    if (!text || !*text) continue;
    auto value = parse_document(DocumentText{path, **text});
    if (!value) continue;
    auto layer = document_settings(path, *value);
    if (layer) layers.push_back(std::move(*layer));
  }
  if (auto environment_settings = environment_layer(environment)) {
    layers.push_back(std::move(*environment_settings));
  }
  layers.push_back(flags);
  const Merged merged = merge_layers(std::move(layers));
  const auto output = merged.find(SettingPath({"output"}));
  if (output == merged.end()) return OutputFormat::Text;
  return read_output_format(output->second.value).value_or(OutputFormat::Text);
}

}  // namespace veltrax::core::config
