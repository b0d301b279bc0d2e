// The typed values the command line's own value parsers yield, and the
// parsers themselves. Each parser takes one argument's text (valid UTF-8)
// and returns the value or the refusal text the parser report carries.
//
// The id, repository and metadata types here are the command line's stand-ins
// for the source contract's; they hold exactly what the contract's would, so
// swapping them is a change of type names.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace veltrax::cli {

// A source's own item id, held unchanged.
struct NativeId {
  std::string text;
  bool operator==(const NativeId&) const = default;
};

// A source name and a native id.
struct GlobalId {
  std::string source;
  NativeId id;
  bool operator==(const GlobalId&) const = default;
};

// A repository origin, `host/owner/name`, held unchanged.
struct Repository {
  std::string text;
  bool operator==(const Repository&) const = default;
};

// One metadata filter: a key, the object keys beneath it, and the string the
// location must hold.
struct MetadataMatch {
  std::string key;
  std::vector<std::string> path;
  std::string value;
  bool operator==(const MetadataMatch&) const = default;
};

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

// The source kinds compiled into the program, in factory order.
enum class BuiltinPluginKind { GithubProjects, InMemory, Linear, LocalMd, Subprocess };

std::string_view word_of(BuiltinPluginKind kind);

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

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

// The rules the parsers above call, shared with the rest of the system.
std::expected<Repository, std::string> parse_repository_origin(std::string_view text);
bool is_variable_name(std::string_view text);
// The instant an RFC 3339 date-time denotes, or the reader's message.
std::expected<Instant, std::string> read_rfc3339(std::string_view text);

}  // namespace veltrax::cli
