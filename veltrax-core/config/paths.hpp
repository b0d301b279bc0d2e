// Plug-in kind words and the paths a configuration document gives relative
// to itself.
//
// A relative path in a document is measured from the folder holding that
// document, so one project document works from any folder below it. Right
// after the merge, `resolve_relative_paths` rewrites the path-valued
// settings a document set (a source's `cache.dir`, the `config` members its
// kind declares as paths, a `subprocess` source's `command` and the program
// of a `write_policy` command when it holds a slash). A `subprocess` source's `settings` block is
// handed to another program, so instead of rewriting it the configuration
// records the folder of the document that set it (`settings_document_dir`).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "veltrax-core/config/error.hpp"
#include "veltrax-core/config/layer.hpp"

namespace veltrax::core::config {

enum class PluginKind { GithubProjects, InMemory, Linear, LocalMd, Subprocess };

// The built-in kinds in their fixed order.
std::span<const PluginKind> builtin_plugin_kinds();

// "github-projects", "in-memory", "linear", "local-md" or "subprocess".
std::string_view plugin_kind_word(PluginKind kind);

// The kind a word names, matched exactly; none for anything else.
std::optional<PluginKind> parse_plugin_kind(std::string_view word);

// As `parse_plugin_kind`, or "no plugin of this build is called {}; it knows
// {}" naming the word and the five kind words in their order.
std::expected<PluginKind, std::string> find_builtin_kind(std::string_view word);

// The dotted names of the kind's path-valued `config` members.
std::span<const std::string_view> plugin_path_settings(PluginKind kind);

// The folder of a configuration document as a plug-in program receives it:
// valid UTF-8, absolute. Its JSON form is the text.
struct DocumentDir {
  std::string path;

  bool operator==(const DocumentDir&) const = default;
};

// `path` as a `DocumentDir`, or the failure text saying why it cannot be one.
std::expected<DocumentDir, std::string> document_dir_text(const std::filesystem::path& path);
std::expected<DocumentDir, std::string> document_dir_from_string(std::string_view text);

// Rewrites every relative path a document set into the document's folder
// joined with it. Nothing is changed when it fails.
std::expected<void, ConfigError> resolve_relative_paths(Merged& merged);

// The folder of the one document that set the `settings` block of the
// `config` of source `source_name` (the members a variable or `--set` gave
// left aside), made absolute against `working_dir` (the process's own when
// not given), or none when no document set any of it, or two did.
std::expected<std::optional<DocumentDir>, ConfigError> settings_document_dir(
    const Merged& merged, std::string_view source_name,
    const std::optional<std::filesystem::path>& working_dir = std::nullopt);

}  // namespace veltrax::core::config
