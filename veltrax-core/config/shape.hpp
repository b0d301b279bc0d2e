// The shapes the merged configuration is read into, and their readers.
//
// After the layers merge, `settings_tree` rebuilds one nested mapping; it is
// read here into a `DocumentShape`, every member checked for its kind and
// value, unknown members refused, defaults filled in. A refusal names the
// member at fault by its dotted path ("sources.work.cache.enabled", with a
// list position as "[1]"), which validation turns into a `Setting` error.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json_schema/fwd.hpp"

namespace veltrax::core::config {

enum class OutputFormat { Text, Json };
enum class SourceVisibility { Public, Private, Unknown };

// "text" or "json".
std::string_view output_format_word(OutputFormat format);
// "public", "private" or "unknown".
std::string_view source_visibility_word(SourceVisibility visibility);

// A program and its arguments, exactly as written; never empty, and the
// program is not blank.
using PolicyCommand = std::vector<std::string>;

struct WritePolicyConfig {
  std::optional<PolicyCommand> visibility_command;
  std::optional<PolicyCommand> check_command;

  bool operator==(const WritePolicyConfig&) const = default;
};

struct SourceCacheConfig {
  bool enabled = false;
  // None: the local task cache picks its own folder.
  std::optional<std::string> dir;

  bool operator==(const SourceCacheConfig&) const = default;
};

struct SourceShape {
  std::string plugin;
  nlohmann::json config = nlohmann::json::object();
  nlohmann::json routes;
  SourceVisibility visibility = SourceVisibility::Unknown;
  SourceCacheConfig cache;

  bool operator==(const SourceShape&) const = default;
};

struct DocumentShape {
  // A single name is held as a list of that one name.
  std::optional<std::vector<std::string>> default_sources;
  std::uint32_t page_size = 50;
  OutputFormat output = OutputFormat::Text;
  bool interactive = true;
  // By name, in byte order; names are checked by validation.
  std::map<std::string, SourceShape> sources;
  std::optional<WritePolicyConfig> write_policy;

  bool operator==(const DocumentShape&) const = default;
};

// Why the tree does not read: the member at fault (empty for the root) and
// the reader's text.
struct ShapeRefusal {
  std::string key;
  std::string message;

  bool operator==(const ShapeRefusal&) const = default;
};

// The merged settings tree as a `DocumentShape`, or the first refusal.
std::expected<DocumentShape, ShapeRefusal> read_document_shape(nlohmann::json tree);

// One setting's value as an `OutputFormat`: the word, or a mapping holding
// the word as its only key (with null); none for anything else.
std::optional<OutputFormat> read_output_format(const nlohmann::json& value);

// The published schemas of these blocks.
platform::json_schema::TypeDef output_format_schema();
platform::json_schema::TypeDef source_cache_config_schema();
platform::json_schema::TypeDef source_visibility_schema();
platform::json_schema::TypeDef policy_command_schema();
platform::json_schema::TypeDef write_policy_config_schema();

}  // namespace veltrax::core::config
