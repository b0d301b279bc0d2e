// Settings, their origins, and the merge of the configuration's layers.
//
// Every configuration value of a run is a `Setting`: a `SettingPath`, a JSON
// value and the `Origin` of the layer that supplied it. Layers (the user
// document, the project document, `VELTRAX_` variables, command-line flags)
// are lists of settings; `merge_layers` folds them into one `Merged` set in
// which a later setting replaces every earlier one on a related path, and
// `settings_tree` rebuilds the nested document that validation reads.
#pragma once

#include <compare>
#include <expected>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json_schema/fwd.hpp"
#include "veltrax-core/config/error.hpp"

namespace veltrax::core::config {

// One or more non-empty segments. Ordered segment by segment, byte-wise, a
// prefix first: `a` `b` sorts before `a-b`, unlike the dotted texts.
class SettingPath {
 public:
  // The segments must be non-empty and there must be at least one; user
  // input goes through `check_setting_path` instead.
  explicit SettingPath(std::vector<std::string> segments);

  const std::vector<std::string>& segments() const { return segments_; }
  std::size_t size() const { return segments_.size(); }

  // The segments joined with ".".
  std::string text() const { return join(segments_); }
  static std::string join(const std::vector<std::string>& segments);

  // Fewer segments than `other`, and equal to its first ones.
  bool is_ancestor_of(const SettingPath& other) const;
  // Equal, or one is an ancestor of the other.
  bool is_related_to(const SettingPath& other) const;
  // Whether the path begins with the given segments (or equals them).
  bool starts_with(std::span<const std::string_view> prefix) const;

  auto operator<=>(const SettingPath&) const = default;
  bool operator==(const SettingPath&) const = default;

 private:
  std::vector<std::string> segments_;
};

// Where one value came from.
struct Origin {
  enum class Layer { Default, File, Environment, Flag };

  Layer layer = Layer::Default;
  // The document, for `File`.
  std::filesystem::path path;
  // The variable's full name for `Environment`; the flag as typed for `Flag`
  // ("--page-size", or "--set" and the setting path).
  std::string name;

  static Origin builtin_default() { return {}; }
  static Origin file(std::filesystem::path path);
  static Origin environment(std::string variable);
  static Origin flag(std::string flag);

  // "default", "file {path}", "environment {variable}" or "flag {flag}".
  std::string text() const;
  // The JSON form: `layer` first, then the variant's own member.
  nlohmann::ordered_json to_json() const;

  bool operator==(const Origin&) const = default;
};

struct Setting {
  SettingPath key;
  nlohmann::json value;
  Origin origin;

  // The JSON form: `key` (the dotted text), `value`, `origin`.
  nlohmann::ordered_json to_json() const;

  bool operator==(const Setting&) const = default;
};

// The settings of one layer, in the layer's own order.
using Layer = std::vector<Setting>;

// The settings that survive the merge, in path order. No key is an ancestor
// of another; every later step relies on that.
using Merged = std::map<SettingPath, Setting>;

// The segments as a `SettingPath`, or the not-a-setting-path error naming
// `text`. Refuses an empty list and empty segments, nothing else.
std::expected<SettingPath, ConfigError> check_setting_path(std::vector<std::string> segments,
                                                           std::string_view text);

// `text` split at every "." (empty pieces kept, nothing trimmed), checked as
// by `check_setting_path`. Reads the path of a `--set` option.
std::expected<SettingPath, ConfigError> parse_setting_path(std::string_view text);

// The layers folded in order, lowest precedence first: each setting removes
// every entry on a related path before it goes in.
Merged merge_layers(std::vector<Layer> layers);

// One JSON mapping holding every merged value at its path.
nlohmann::json settings_tree(const Merged& merged);

// The published schemas of the types above.
platform::json_schema::TypeDef setting_path_schema();
platform::json_schema::TypeDef origin_schema();
platform::json_schema::TypeDef setting_schema();

}  // namespace veltrax::core::config
