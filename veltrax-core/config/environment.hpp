// The process environment, read once, and the `VELTRAX_` layer built from it.
//
// Everything that reads environment variables after start-up reads an
// `EnvironmentSnapshot`, never the live environment. Every `VELTRAX_`
// variable (but the reserved few) is a setting: its name split at "__" into
// a setting path, its text typed into a JSON value the same way a `--set`
// value is.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "veltrax-core/config/error.hpp"
#include "veltrax-core/config/layer.hpp"

namespace veltrax::core::config {

// Values may be credentials (an API key exported for a source), so their
// memory is overwritten with zeros before it is released.
struct EnvironmentSnapshot {
  EnvironmentSnapshot() = default;
  EnvironmentSnapshot(const EnvironmentSnapshot&) = default;
  EnvironmentSnapshot(EnvironmentSnapshot&&) noexcept = default;
  EnvironmentSnapshot& operator=(const EnvironmentSnapshot& other);
  EnvironmentSnapshot& operator=(EnvironmentSnapshot&& other) noexcept;
  ~EnvironmentSnapshot();

  // Every variable whose name and value are both valid UTF-8.
  std::map<std::string, std::string, std::less<>> values;
  // Names (valid UTF-8) whose value is not valid UTF-8.
  std::set<std::string, std::less<>> non_unicode;

  // The value of `name` in `values`, if there is one.
  std::optional<std::string_view> get(std::string_view name) const;
  // The value of `name` when it is set and not empty.
  std::optional<std::string_view> get_non_empty(std::string_view name) const;

  bool operator==(const EnvironmentSnapshot&) const = default;

  // Sets `name` to `value`, wiping the value it replaces.
  void set(std::string_view name, std::string_view value);
  // Removes `name`, wiping its value.
  void erase(std::string_view name);

 private:
  void wipe_values() noexcept;
};

// The process environment as it is now.
EnvironmentSnapshot environment_snapshot();

// The same, from `NAME=VALUE` entries such as `environ` holds; a later
// entry of a name replaces an earlier one.
EnvironmentSnapshot environment_snapshot_from(const char* const* entries);

// The `VELTRAX_` settings of the snapshot, in name order, or the first
// refusal: a participating variable whose value is not UTF-8, or whose name
// gives an empty path segment.
std::expected<Layer, ConfigError> environment_layer(const EnvironmentSnapshot& snapshot);

// Whether a variable name takes part in the environment layer.
bool is_setting_variable(std::string_view name);

// One piece of a variable name (after `VELTRAX_`, split at "__") as a path
// segment: ASCII lower-cased, and for the source name (position 1 of a rest
// beginning "SOURCES__") "_" turned into "-".
std::string map_env_segment(std::string_view piece, std::size_t position, std::string_view rest);

// A setting written as text: a signed 64-bit integer, else an unsigned
// 64-bit one, else a finite float, else exactly `true` or `false`, else the
// text itself. Never null, never a mapping.
nlohmann::json typed_setting_value(std::string_view text);

// How the pieces of a list value are taken: the environment keeps them as
// written; a `--set` value strips white space around each.
enum class ListPieces { AsWritten, Trimmed };

// A text holding a comma is the list of its pieces' typed values (empty
// pieces included); any other text its typed value, never trimmed.
nlohmann::json setting_value_or_list(std::string_view text,
                                     ListPieces pieces = ListPieces::AsWritten);

}  // namespace veltrax::core::config
