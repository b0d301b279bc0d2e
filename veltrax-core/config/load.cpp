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

}  // namespace

std::optional<std::filesystem::path> cache_base_dir(const EnvironmentSnapshot& environment) {
  if (auto cache = absolute_location(environment, "XDG_CACHE_HOME")) return cache;
  if (auto home = absolute_location(environment, "HOME")) return *home / ".cache";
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
                                                       const ProjectTrustDecision& trust,
                                                       const EnvironmentSnapshot& environment) {
  if (trust.trusted) return {};
  if (trust.unreadable) return std::unexpected(*trust.unreadable);
  const std::string canonical = trust_line(document);
  const auto trust_file = trusted_projects_path(environment);
  // The trusted-projects file holds one path a line: a path holding a line
  // break can never be trusted, and `config trust` refuses it.
  if (canonical.find_first_of("\r\n") != std::string::npos) {
    return std::unexpected(ConfigError::setting(
        std::move(key), std::move(message),
        "its path holds a line break, so no line of the trusted-projects file can trust it; move "
        "the project to a folder whose path holds none, remove the setting from that document, "
        "or set it in your own configuration document."));
  }
  constexpr std::string_view kOtherwise =
      "otherwise remove the setting from it, or set it in your own configuration document.";
  if (!trust.not_honoured.empty()) {
    return std::unexpected(ConfigError::setting(
        std::move(key), std::move(message),
        fmt::format("{} is listed in {}, but {}, so that trust is not honoured: {}, then run this "
                    "again; {}",
                    canonical, trust_file ? display_path(*trust_file) : "", trust.not_honoured,
                    trust.remedy, kOtherwise)));
  }
  const std::string command =
      fmt::format("veltrax config trust {}", platform::shell_word(canonical));
  const std::string trust_step =
      trust_file ? fmt::format("run `{}`, which adds it to {}", command, display_path(*trust_file))
                 : fmt::format("set XDG_CONFIG_HOME or HOME, then run `{}`", command);
  return std::unexpected(ConfigError::setting(
      std::move(key), std::move(message),
      fmt::format("if you trust that document, {}; {}", trust_step, kOtherwise)));
}

// The members of a source, in the order its list form holds them.
constexpr std::array<std::string_view, 5> kSourceMembers = {"plugin", "config", "routes",
                                                            "visibility", "cache"};

// The names of the sources the merged settings name, whichever way: a key
// below `sources`, or a mapping held by `sources` itself.
std::set<std::string> source_names(const Merged& merged) {
  const SettingPath sources({"sources"});
  std::set<std::string> names;
  for (auto it = merged.lower_bound(sources);
       it != merged.end() && (it->first == sources || sources.is_ancestor_of(it->first)); ++it) {
    const auto& segments = it->first.segments();
    if (segments.size() >= 2) {
      names.insert(segments[1]);
    } else if (it->second.value.is_object()) {
      for (const auto& [name, source] : it->second.value.items()) names.insert(name);
    }
  }
  return names;
}

// The settings of `merged` at or below `path`, in order.
std::pair<Merged::const_iterator, Merged::const_iterator> settings_under(const Merged& merged,
                                                                         const SettingPath& path) {
  auto first = merged.lower_bound(path);
  auto last = first;
  while (last != merged.end() && (last->first == path || path.is_ancestor_of(last->first))) ++last;
  return {first, last};
}

// Whether two merged settings give the same settings at or below `path`,
// compared where they lie, without building anything.
bool same_settings_under(const Merged& a, const Merged& b, const SettingPath& path) {
  const auto [a_first, a_last] = settings_under(a, path);
  const auto [b_first, b_last] = settings_under(b, path);
  return std::equal(a_first, a_last, b_first, b_last, [](const auto& x, const auto& y) {
    return x.first == y.first && x.second.value == y.second.value;
  });
}

// Each member the merged settings give source `name` (absent where nothing
// does), in either of the two forms a source takes (a mapping, or a list in
// member order). Only that source's settings are copied.
json source_members(const Merged& merged, const std::string& name) {
  Merged picked;
  const SettingPath sources({"sources"});
  if (const auto all = merged.find(sources); all != merged.end()) picked.insert(*all);
  const SettingPath source({"sources", name});
  const auto [first, last] = settings_under(merged, source);
  picked.insert(first, last);
  const json tree = settings_tree(picked);
  const json* all = tree.contains("sources") ? &tree.at("sources") : nullptr;
  const json* found =
      all != nullptr && all->is_object() && all->contains(name) ? &all->at(name) : nullptr;
  json members = json::object();
  if (found != nullptr && found->is_object()) {
    for (const auto member : kSourceMembers) {
      const auto at = found->find(member);
      if (at != found->end()) members[std::string(member)] = *at;
    }
  } else if (found != nullptr && found->is_array()) {
    for (std::size_t i = 0; i < kSourceMembers.size() && i < found->size(); ++i) {
      members[std::string(kSourceMembers[i])] = found->at(i);
    }
  }
  return members;
}

// Whether the two merged settings give source `name` the same settings,
// told where they lie: a setting holding the source or every source is
// compared by the members it gives.
bool same_source_settings(const Merged& a, const Merged& b, const std::string& name) {
  const SettingPath sources({"sources"});
  const SettingPath source({"sources", name});
  for (const Merged* each : {&a, &b}) {
    if (each->contains(sources) || each->contains(source)) return false;
  }
  return same_settings_under(a, b, source);
}

// A member of a source as `source_members` gives it; null when absent.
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
                                                     const ProjectTrustDecision& trust,
                                                     const EnvironmentSnapshot& environment) {
  if (trust.trusted) return {};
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
      trust, environment);
}

std::expected<void, ConfigError> check_project_boundary(const std::filesystem::path& document,
                                                        const Layer& settings,
                                                        const Merged& own_layers,
                                                        const Merged& merged,
                                                        const ProjectTrustDecision& trust,
                                                        const EnvironmentSnapshot& environment) {
  if (trust.trusted) return {};
  const auto after = source_names(merged);
  for (const std::string& name : source_names(own_layers)) {
    // A source the document took away altogether has nothing left to write.
    if (!after.contains(name)) continue;
    // Most sources the document leaves alone: nothing of them is copied.
    if (same_source_settings(own_layers, merged, name)) continue;
    const json own = source_members(own_layers, name);
    const json now = source_members(merged, name);
    const auto was = visibility_word(source_member(own, "visibility"));
    const auto is = visibility_word(source_member(now, "visibility"));
    if (was && is && *is != *was && *is != "public") {
      return refuse_unless_trusted(
          document, project_key_for(settings, SettingPath({"sources", name, "visibility"})),
          fmt::format("the project document {} sets this, and a project document is not "
                      "trusted to lower the visibility of a source your own configuration "
                      "names: it would make source {} `{}`, where your configuration makes it "
                      "`{}`",
                      display_path(document), name, *is, *was),
          trust, environment);
    }
    // A source the user's layers name at all is theirs in every member,
    // even where they set only one: a document that supplied the rest
    // would choose what the user's setting applies to.
    for (const auto member : kSourceMembers) {
      if (member == "visibility") continue;
      if (source_member(now, member) == source_member(own, member)) continue;
      return refuse_unless_trusted(
          document, project_key_for(settings, SettingPath({"sources", name, std::string(member)})),
          fmt::format("the project document {} sets this, and a project document is not "
                      "trusted to change a setting of a source your own configuration names, "
                      "here the `{}` of source {}: it decides {}",
                      display_path(document), member, name, member_decides(member)),
          trust, environment);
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
    const Layer& flags, const KnownPlugins& plugins, const FileReader& reader, TrustList list) {
  auto documents = find_config_documents(working_dir, environment, reader);
  if (!documents) return std::unexpected(std::move(documents.error()));

  std::vector<Layer> layers;
  // Whether the project document is trusted, decided on the file read; a
  // trusted one's settings come from, and are measured from, the file that
  // was trusted.
  std::optional<ProjectTrustDecision> trust;
  std::filesystem::path project_document;
  // What an untrusted project document sets, for the trust check after the
  // merge; the values themselves move into the merge.
  std::optional<Layer> project_keys;
  for (auto& document : *documents) {
    if (document.project) {
      trust = decide_project_trust(document.path, document.status,
                                   trusted_projects_path(environment), reader, list);
      if (trust->trusted) document.path = trust->path;
      project_document = document.path;
    }
    auto value = parse_document(document);
    if (!value) return std::unexpected(std::move(value.error()));
    // The text is not needed once parsed, and may be large.
    std::string().swap(document.text);
    auto layer = document_settings(document.path, *std::move(value));
    if (!layer) return std::unexpected(std::move(layer.error()));
    if (document.project && !trust->trusted) {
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

  // What the user's own layers give of the sources alone, to tell what an
  // untrusted project document changes of the sources they name; only when
  // it touches a source.
  std::optional<Merged> own;
  if (project_keys && touches_sources(*project_keys)) {
    std::vector<Layer> alone;
    for (std::size_t i = 0; i < layers.size(); ++i) {
      if (i < documents->size() && (*documents)[i].project) continue;
      Layer& sources = alone.emplace_back();
      for (const auto& setting : layers[i]) {
        if (setting.key.segments()[0] == "sources") sources.push_back(setting);
      }
    }
    own = merge_layers(std::move(alone));
  }

  Merged merged = merge_layers(std::move(layers));
  if (project_keys) {
    auto trusted =
        check_project_trust(project_document, *project_keys, merged, *trust, environment);
    if (!trusted) return std::unexpected(std::move(trusted.error()));
  }
  if (auto resolved = resolve_relative_paths(merged); !resolved) {
    return std::unexpected(std::move(resolved.error()));
  }
  if (own) {
    // Compared as resolved: the same relative folder written in the project
    // document names another folder than in the user's.
    (void)resolve_relative_paths(*own);
    auto bounded =
        check_project_boundary(project_document, *project_keys, *own, merged, *trust, environment);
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
