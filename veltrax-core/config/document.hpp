// The user and project configuration documents: where they are, reading
// them, and turning each into a layer of settings.
//
// The user document is `veltrax/config.yaml` in the configuration folder
// (`XDG_CONFIG_HOME`, else `.config` in `HOME`); the project document is the
// nearest `veltrax.yaml` at or above the working directory. Both are read
// before either is parsed, so a read failure is reported before any syntax
// fault. A document's mapping is flattened into one setting per leaf, every
// one with the origin `file` and the document's path.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "veltrax-core/config/environment.hpp"
#include "veltrax-core/config/error.hpp"
#include "veltrax-core/config/layer.hpp"

namespace veltrax::core::config {

// What the status of the descriptor a file was read through says: which
// file it is, and who may change it.
struct FileStatus {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t owner = 0;
  std::uint32_t mode = 0;

  bool same_file(const FileStatus& other) const {
    return device == other.device && inode == other.inode;
  }
  bool operator==(const FileStatus&) const = default;
};

// A whole file, and the status of the descriptor it was read from: what is
// decided about the file is decided on the file that was read.
struct ReadFile {
  std::string text;
  FileStatus status;
};

// Reads a whole file: its bytes, none when it does not exist, or the
// operating system's description of the failure. Tests swap it to inject
// failures that a root user would not meet.
using FileReader = std::function<std::expected<std::optional<ReadFile>, std::string>(
    const std::filesystem::path&)>;

// The reader of the real file system. It reads only a regular file (a link
// is followed), refuses one past 64 MiB, and never waits: every input it
// serves may come from a repository, where a link to a device or a named
// pipe costs nothing to plant. The file is opened once, and its status is
// taken from that descriptor.
FileReader system_file_reader();

// A document and its text.
struct DocumentText {
  std::filesystem::path path;
  std::string text;

  bool operator==(const DocumentText&) const = default;
};

// A document found and read, with the status of what was read; `project`
// tells the project document from the user's.
struct FoundDocument : DocumentText {
  FileStatus status;
  bool project = false;
};

// `XDG_CONFIG_HOME` when set to an absolute path, else `HOME` joined with
// ".config" when that is an absolute path, else none. A relative value is
// ignored, as if unset: it would name a folder below the working directory,
// which anyone who wrote that folder chose.
std::optional<std::filesystem::path> config_dir(const EnvironmentSnapshot& env);

// The value of a location variable (`XDG_CONFIG_HOME`, `XDG_CACHE_HOME`,
// `HOME`) when it is set, not empty and absolute; none otherwise.
std::optional<std::filesystem::path> absolute_location(const EnvironmentSnapshot& env,
                                                       std::string_view name);

// One line per location variable set to a relative path, saying that it is
// ignored; empty when none is.
std::vector<std::string> ignored_location_notices(const EnvironmentSnapshot& env);

// The user document's path in the configuration folder, if there is one.
std::optional<std::filesystem::path> user_document_path(const EnvironmentSnapshot& env);

// The nearest "veltrax.yaml" (any kind of entry) at or above `start`, none,
// or a `Read` failure when asking whether a candidate exists fails.
std::expected<std::optional<std::filesystem::path>, ConfigError> find_project_document(
    const std::filesystem::path& start);

// The file's text; none when it does not exist; `Read` for any other
// failure, text that is not UTF-8 included.
std::expected<std::optional<std::string>, ConfigError> read_optional_document(
    const std::filesystem::path& path, const FileReader& reader = system_file_reader());

// The same, with the status of what was read.
std::expected<std::optional<ReadFile>, ConfigError> read_optional_file(
    const std::filesystem::path& path, const FileReader& reader = system_file_reader());

// The documents that exist, user document first, or the first `Read`.
std::expected<std::vector<FoundDocument>, ConfigError> find_config_documents(
    const std::filesystem::path& working_dir, const EnvironmentSnapshot& env,
    const FileReader& reader = system_file_reader());

// A document's text as one JSON value (null for an empty document), or
// `Syntax` with the document's path and the YAML reader's message.
std::expected<nlohmann::json, ConfigError> parse_document(const DocumentText& document);

// The document's layer: one setting per leaf, depth first in key order.
// A root that is neither null nor a mapping is refused.
std::expected<Layer, ConfigError> document_settings(const std::filesystem::path& path,
                                                    nlohmann::json value);

}  // namespace veltrax::core::config
