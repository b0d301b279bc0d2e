// The typed values the command line's own value parsers yield, and the
// parsers themselves. Each parser takes one argument's text (valid UTF-8)
// and returns the value or the refusal text the parser report carries.
//
// Where the rest of the system has the type (ids, repositories, metadata
// matches, plug-in kinds, instants), the parser yields it and leaves the
// rule to that type's own check, so the command line accepts and refuses
// exactly what the rest of the system does.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rfc3339.hpp"
#include "veltrax-core/config/paths.hpp"
#include "veltrax-core/global_id.hpp"
#include "veltrax-plugin-api/id.hpp"
#include "veltrax-plugin-api/query.hpp"

namespace veltrax::cli {

using api::MetadataMatch;
using api::NativeId;
using api::Repository;
using core::GlobalId;
using BuiltinPluginKind = core::config::PluginKind;
using Instant = platform::Timestamp;

// The metadata key `project graph` groups by.
struct GroupKey {
  std::string text;
  bool operator==(const GroupKey&) const = default;
};

// One `--var` answer: a template variable and its text.
struct VarAnswer {
  std::string name;
  std::string value;
  bool operator==(const VarAnswer&) const = default;
};

std::expected<std::uint32_t, std::string> parse_page_size(std::string_view text);
std::expected<std::uint32_t, std::string> parse_nonzero_count(std::string_view text);
std::expected<BuiltinPluginKind, std::string> parse_builtin_plugin_kind(std::string_view text);
std::expected<Repository, std::string> parse_repository_arg(std::string_view text);
std::expected<std::string, std::string> parse_variable_name_arg(std::string_view text);
std::expected<MetadataMatch, std::string> parse_metadata_filter_arg(std::string_view text);
std::expected<VarAnswer, std::string> parse_var_arg(std::string_view text);
std::expected<GlobalId, std::string> parse_qualified_id_arg(std::string_view text);
std::expected<Instant, std::string> parse_instant_arg(std::string_view text);
std::expected<GroupKey, std::string> parse_group_key_arg(std::string_view text);
std::expected<NativeId, std::string> parse_native_id_arg(std::string_view text);

// Whether `text` can name a template variable: ^[a-z][a-z0-9_]*$.
bool is_variable_name(std::string_view text);

}  // namespace veltrax::cli
