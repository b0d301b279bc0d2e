/*
 * Maps plug-in kinds to their configuration words and anchors relative paths in the merged
 * settings to the folder of the document that set them. A setting's recorded origin decides
 * whether it is touched, and its source's merged `plugin` value decides whether it counts as a
 * path. `resolve_relative_paths` edits the map it is given, while `settings_document_dir` just
 * reads the map and reports a folder. The rewrite belongs after merging and should run once: with
 * a document at "conf/a", "x" becomes "conf/x", and a second run would make it "conf/conf/x".
 */
#include "veltrax-core/config/paths.hpp"

#include <array>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "platform/quoted.hpp"

namespace veltrax::core::config {

namespace {

// Parsing, the list of known words in the error text and the span given to callers follow this
// array, so a kind left out of it can't be parsed. Its order is the order users see.
constexpr std::array kKinds = {PluginKind::GithubProjects, PluginKind::InMemory, PluginKind::Linear,
                               PluginKind::LocalMd, PluginKind::Subprocess};

// Written relative to `config` and compared as whole text. It has static storage because
// `plugin_path_settings` returns a view of it.
constexpr std::array<std::string_view, 1> kLocalMdPaths = {"root"};

// The folder of a document path; none when the path names no file.
std::optional<std::filesystem::path> document_folder(const std::filesystem::path& document) {
  // A path ending in a slash gives none, whereas a bare file name gives an empty folder. The two
  // callers treat that empty folder differently, so the cases must stay apart.
  if (!document.has_filename()) return std::nullopt;
  return document.parent_path();
}

// The kind of source `name` as its merged `plugin` setting names it.
std::optional<PluginKind> merged_kind(const Merged& merged, const std::string& name) {
  // The lookup uses the merged map, so the kind may come from another layer than the path being
  // judged. A missing or non-string `plugin` yields none, and the path is then left alone.
  const auto it = merged.find(SettingPath({"sources", name, "plugin"}));
  if (it == merged.end() || !it->second.value.is_string()) return std::nullopt;
  return parse_plugin_kind(it->second.value.get_ref<const std::string&>());
}

bool is_path_valued(const Merged& merged, const SettingPath& key) {
  const auto& s = key.segments();
  // The length test comes first because the lines below index up to the fourth segment.
  if (s.size() < 4 || s[0] != "sources") return false;
  if (s.size() == 4 && s[2] == "cache" && s[3] == "dir") return true;
  if (s[2] != "config") return false;
  const auto kind = merged_kind(merged, s[1]);
  if (!kind) return false;
  // For `sources.notes.config.root` the segments from the fourth on give "root", which matches
  // when the merged kind of `notes` is `local-md`.
  const std::string inner = SettingPath::join(std::vector<std::string>(s.begin() + 3, s.end()));
  for (const auto name : plugin_path_settings(*kind)) {
    if (inner == name) return true;
  }
  return false;
}

// A `subprocess` source's `command` naming a program by a path (a bare name
// is searched on `PATH` instead).
bool is_program_path(const Merged& merged, const SettingPath& key, const std::string& value) {
  const auto& s = key.segments();
  if (s.size() != 4 || s[0] != "sources" || s[2] != "config" || s[3] != "command") return false;
  // An unknown kind is an empty optional, which compares unequal to `Subprocess`, so the answer is
  // false.
  return merged_kind(merged, s[1]) == PluginKind::Subprocess &&
         value.find('/') != std::string::npos;
}

// Absolute, with "." components and doubled separators dropped; ".." stays.
std::filesystem::path tidy_absolute(const std::filesystem::path& folder,
                                    const std::optional<std::filesystem::path>& working_dir) {
  std::filesystem::path full = folder;
  if (folder.is_relative()) {
    std::optional<std::filesystem::path> cwd = working_dir;
    if (!cwd) {
      std::error_code ec;
      auto current = std::filesystem::current_path(ec);
      // Without a current directory the folder goes back still relative, and `document_dir_text`
      // then turns it into an error.
      if (ec) return folder;
      cwd = std::move(current);
    }
    full = *cwd / folder;
  }
  const std::string& text = full.native();
  std::string out;
  std::size_t start = 0;
  // The bound includes the end of the text, where the last part is empty and skipped.
  // "/srv/./notes//conf" splits into "", "srv", ".", "notes", "" and "conf", giving
  // "/srv/notes/conf". Dropping ".." the same way could name another folder when a component is a
  // symbolic link.
  while (start <= text.size()) {
    auto slash = text.find('/', start);
    if (slash == std::string::npos) slash = text.size();
    const std::string_view part(text.data() + start, slash - start);
    if (!part.empty() && part != ".") {
      out += '/';
      out += part;
    }
    start = slash + 1;
  }
  // The root folder has no parts to append, so its slash is put back here.
  if (out.empty()) out.push_back('/');
  return out;
}

}  // namespace

std::span<const PluginKind> builtin_plugin_kinds() {
  return kKinds;
}

std::string_view plugin_kind_word(PluginKind kind) {
  switch (kind) {
    case PluginKind::GithubProjects:
      return "github-projects";
    case PluginKind::InMemory:
      return "in-memory";
    case PluginKind::Linear:
      return "linear";
    case PluginKind::LocalMd:
      return "local-md";
    case PluginKind::Subprocess:
      break;
  }
  return "subprocess";
}

std::optional<PluginKind> parse_plugin_kind(std::string_view word) {
  // Searching through `plugin_kind_word` keeps each word spelled in one place, so parsing and
  // printing can't disagree.
  for (const auto kind : kKinds) {
    if (plugin_kind_word(kind) == word) return kind;
  }
  return std::nullopt;
}

std::expected<PluginKind, std::string> find_builtin_kind(std::string_view word) {
  if (auto kind = parse_plugin_kind(word)) return *kind;
  std::vector<std::string_view> known;
  for (const auto kind : kKinds) known.push_back(plugin_kind_word(kind));
  return std::unexpected(fmt::format("no plugin of this build is called {}; it knows {}",
                                     platform::quoted_form(word), fmt::join(known, ", ")));
}

std::span<const std::string_view> plugin_path_settings(PluginKind kind) {
  // Other kinds get an empty span, so `is_path_valued` rejects their `config` members; a
  // `subprocess` command is recognised by `is_program_path` instead.
  if (kind == PluginKind::LocalMd) return kLocalMdPaths;
  return {};
}

std::expected<DocumentDir, std::string> document_dir_text(const std::filesystem::path& path) {
  const std::string& text = path.native();
  // Checked before the absolute test, so the later message quotes text already known to be valid
  // UTF-8. An empty path passes here and fails the next test.
  if (!is_valid_utf8(text)) {
    return std::unexpected(fmt::format(
        "the document directory {} is not valid UTF-8, so it cannot be written into the handshake",
        lossy_utf8(text)));
  }
  if (!text.starts_with('/')) {
    return std::unexpected(
        fmt::format("the document directory {} is not an absolute path, so there is no one "
                    "directory to measure this source's relative paths from",
                    platform::quoted_form(text)));
  }
  return DocumentDir{text};
}

std::expected<DocumentDir, std::string> document_dir_from_string(std::string_view text) {
  return document_dir_text(std::filesystem::path(std::string(text)));
}

namespace {

// The program texts of the write policy's commands that a setting holds,
// as pointers into its value: the first entry of `check_command` or
// `visibility_command`, or of each command of the list form of the whole
// block.
std::vector<nlohmann::json::json_pointer> policy_programs(const SettingPath& key,
                                                          const nlohmann::json& value) {
  // The key must have at least one segment, since the first is read without a length test.
  const auto& s = key.segments();
  std::vector<nlohmann::json::json_pointer> out;
  if (s[0] != "write_policy" || !value.is_array()) return out;
  if (s.size() == 2 && (s[1] == "check_command" || s[1] == "visibility_command")) {
    out.emplace_back("/0");
  } else if (s.size() == 1) {
    // For the whole block [["bin/check", "-q"], ["show"]] the pointers are "/0/0" and "/1/0". An
    // entry that is not an array is passed over, and entries past the second are ignored.
    for (std::size_t i = 0; i < value.size() && i < 2; ++i) {
      if (value[i].is_array()) out.emplace_back(fmt::format("/{}/0", i));
    }
  }
  return out;
}

}  // namespace

std::expected<void, ConfigError> resolve_relative_paths(Merged& merged) {
  // Changes are gathered here and written after the loop. An error return therefore leaves the map
  // as it was, and kind lookups during the walk see the unedited settings.
  std::vector<std::pair<SettingPath, nlohmann::json>> rewrites;
  for (const auto& [key, setting] : merged) {
    if (setting.origin.layer != Origin::Layer::File) continue;
    const auto folder = document_folder(setting.origin.path);
    // An empty folder means the document was named by a bare file name; joining with it would
    // leave the value unchanged.
    if (!folder || folder->empty()) continue;
    // The text measured from the document's folder; none when it is empty or
    // absolute already.
    const auto joined =
        [&](const std::string& value) -> std::expected<std::optional<std::string>, ConfigError> {
      if (value.empty() || value.starts_with('/')) return std::nullopt;
      // From "/srv/notes", "tasks" becomes "/srv/notes/tasks" and "../tasks" becomes
      // "/srv/notes/../tasks", with ".." kept. The joined text is checked because a valid value
      // can still sit under a folder whose name is not valid UTF-8.
      const auto path = *folder / value;
      if (!is_valid_utf8(path.native())) {
        return std::unexpected(ConfigError::setting(
            key.text(),
            fmt::format("this path is measured from {}, the directory holding the configuration "
                        "document that set it, and that directory's name is not valid UTF-8, so "
                        "the path it resolves to cannot be written down",
                        display_path(*folder)),
            "give this setting an absolute path, or move the configuration document under a "
            "directory whose name is valid UTF-8."));
      }
      return path.native();
    };
    // A policy command naming its program by a path runs that program from
    // beside the document, never whatever the working directory holds.
    const auto programs = policy_programs(key, setting.value);
    if (!programs.empty()) {
      // Edits go to a copy, because the map is still being walked and a later setting may fail.
      nlohmann::json value = setting.value;
      bool changed = false;
      for (const auto& pointer : programs) {
        const nlohmann::json& program = value.at(pointer);
        if (!program.is_string()) continue;
        const auto& text = program.get_ref<const std::string&>();
        // A bare name such as "git" is left for the `PATH` search, while "./check.sh" is anchored
        // to the document's folder.
        if (text.find('/') == std::string::npos) continue;
        auto resolved = joined(text);
        if (!resolved) return std::unexpected(std::move(resolved.error()));
        if (!*resolved) continue;
        value.at(pointer) = std::move(**resolved);
        changed = true;
      }
      if (changed) rewrites.emplace_back(key, std::move(value));
      continue;
    }
    if (!setting.value.is_string()) continue;
    const auto& value = setting.value.get_ref<const std::string&>();
    if (!is_path_valued(merged, key) && !is_program_path(merged, key, value)) continue;
    auto resolved = joined(value);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    if (*resolved) rewrites.emplace_back(key, std::move(**resolved));
  }
  // The keys were taken from this map and nothing has been removed since, so `at` finds them.
  for (auto& [key, value] : rewrites) merged.at(key).value = std::move(value);
  return {};
}

std::expected<std::optional<DocumentDir>, ConfigError> settings_document_dir(
    const Merged& merged, std::string_view source_name,
    const std::optional<std::filesystem::path>& working_dir) {
  const std::vector<std::string> block = {"sources", std::string(source_name), "config",
                                          "settings"};
  const SettingPath block_path(block);
  const std::filesystem::path* document = nullptr;
  // The map is ordered, so the block and its members lie together from `lower_bound` on. The
  // length test rejects a key shorter than the block itself.
  for (auto it = merged.lower_bound(block_path);
       it != merged.end() && block_path.is_related_to(it->first) &&
       it->first.size() >= block_path.size();
       ++it) {
    const auto& origin = it->second.origin;
    // A member a variable or `--set` gave is measured from the folder of
    // the document that set the rest, like every member of the block.
    if (origin.layer != Origin::Layer::File) continue;
    // With members from two documents there is no single folder to measure from, so the answer is
    // none rather than an error.
    if (document != nullptr && *document != origin.path) return std::nullopt;
    document = &origin.path;
  }
  if (document == nullptr) return std::nullopt;
  auto folder = document_folder(*document);
  if (!folder) return std::nullopt;
  // A document named by a bare file name lies in the working directory. With "/srv/notes" as that
  // directory, "." becomes "/srv/notes/." and is tidied to "/srv/notes".
  if (folder->empty()) folder = ".";
  auto dir = document_dir_text(tidy_absolute(*folder, working_dir));
  if (!dir) {
    return std::unexpected(ConfigError::setting(
        block_path.text(),
        fmt::format("the paths in this block are measured from the directory holding the "
                    "configuration document that set it, and {}",
                    dir.error()),
        "give this block's paths absolute values, or move the configuration document under a "
        "directory whose name is valid UTF-8."));
  }
  return *std::move(dir);
}

}  // namespace veltrax::core::config
