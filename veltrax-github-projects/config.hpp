// The `config` block of a GitHub Projects source: its members read from a
// parsed JSON value (object or array form) with the reader's refusal texts,
// the written forms of the member records, and the JSON Schema published for
// the block with its documentation texts.
//
// Reading only checks shapes. The checks that need several members, the
// environment or the network (owner, project number, token, endpoint, pacing
// limits, duplicate options and fields) run when the source is built.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/json_schema/fwd.hpp"
#include "platform/json_write.hpp"
#include "veltrax-plugin-api/json_read.hpp"
#include "veltrax-plugin-api/status_mapping.hpp"

namespace veltrax::github {

// The token variable and endpoint an absent member takes.
inline constexpr std::string_view DEFAULT_TOKEN_ENV = "GH_PROJECTS_TOKEN";
inline constexpr std::string_view DEFAULT_ENDPOINT = "https://api.github.com/graphql";
std::string default_token_env();
std::string default_endpoint();

// The most any pacing setting may be: one hour.
inline constexpr std::uint64_t MAX_PACING_MS = 3'600'000;

// The name of a `Status` option: never blank, kept exactly as written.
class ColumnName {
 public:
  const std::string& str() const { return text_; }
  friend bool operator==(const ColumnName&, const ColumnName&) = default;

 private:
  friend std::expected<ColumnName, std::string> validate_status_option_name(std::string text);
  explicit ColumnName(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The name of a `Priority` option: never blank, kept exactly as written.
class PriorityOptionName {
 public:
  const std::string& str() const { return text_; }
  friend bool operator==(const PriorityOptionName&, const PriorityOptionName&) = default;

 private:
  friend std::expected<PriorityOptionName, std::string> validate_priority_option_name(
      std::string text);
  explicit PriorityOptionName(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// "a status_mapping option name cannot be blank" for an empty text or one of
// Unicode white space only.
std::expected<ColumnName, std::string> validate_status_option_name(std::string text);
// "a priority_mapping option name cannot be blank", likewise.
std::expected<PriorityOptionName, std::string> validate_priority_option_name(std::string text);

// Which option of the board's `Priority` field each level lands on; an absent
// level takes its shipped default when the source is built.
struct PriorityMappingConfig {
  std::optional<PriorityOptionName> urgent;
  std::optional<PriorityOptionName> high;
  std::optional<PriorityOptionName> medium;
  std::optional<PriorityOptionName> low;

  friend bool operator==(const PriorityMappingConfig&, const PriorityMappingConfig&) = default;
};

// One caller metadata value copied onto a board text field. `field` and `key`
// are held as written; their rules are checked when the source is built.
struct MetadataFieldConfig {
  std::string field;
  std::string key;
  std::vector<std::string> path;  // object keys walked inside the key's value, outermost first

  friend bool operator==(const MetadataFieldConfig&, const MetadataFieldConfig&) = default;
};

// Write interval and rate-limit waiting, in milliseconds; absent members take
// their shipped defaults when the source is built.
struct PacingConfig {
  std::optional<std::uint64_t> min_mutation_interval_ms;
  std::optional<std::uint64_t> retry_backoff_ms;
  std::optional<std::uint64_t> retry_budget_ms;

  friend bool operator==(const PacingConfig&, const PacingConfig&) = default;
};

struct GitHubProjectsConfig {
  std::string owner;                 // empty when absent, refused when the source is built
  std::uint32_t project_number = 0;  // 0 when absent, likewise
  std::optional<std::string> repository;
  std::string token_env = default_token_env();
  std::string endpoint = default_endpoint();
  api::StatusMapping status_mapping;
  std::optional<PriorityMappingConfig> priority_mapping;  // absent: no priority at all
  std::vector<MetadataFieldConfig> metadata_fields;
  PacingConfig pacing;

  friend bool operator==(const GitHubProjectsConfig&, const GitHubProjectsConfig&) = default;
};

// Readers: an object or an array, every refusal one message naming what was
// wrong. The whole block refuses unknown members, as each member record does.
std::expected<GitHubProjectsConfig, std::string> read_github_projects_config_value(
    nlohmann::json value);
std::expected<PriorityMappingConfig, std::string> read_priority_mapping_value(nlohmann::json value);
std::expected<MetadataFieldConfig, std::string> read_metadata_field_value(nlohmann::json value);
std::expected<PacingConfig, std::string> read_pacing_value(nlohmann::json value);
// A string, then the blank check.
std::expected<PriorityOptionName, std::string> read_priority_option_name(nlohmann::json value);

bool read_json(api::JsonReader& in, GitHubProjectsConfig& out);
bool read_json(api::JsonReader& in, PriorityMappingConfig& out);
bool read_json(api::JsonReader& in, MetadataFieldConfig& out);
bool read_json(api::JsonReader& in, PacingConfig& out);

// Written forms, as the schemas' defaults show them: every level and every
// pacing member (absent ones as null); `path` only when not empty.
void write_json(platform::JsonWriter& w, const ColumnName& name);
void write_json(platform::JsonWriter& w, const PriorityOptionName& name);
void write_json(platform::JsonWriter& w, const PriorityMappingConfig& mapping);
void write_json(platform::JsonWriter& w, const MetadataFieldConfig& field);
void write_json(platform::JsonWriter& w, const PacingConfig& pacing);

// The root schema of the block (draft 2020-12), and the member schemas.
nlohmann::json github_projects_config_schema();
platform::json_schema::TypeDef github_projects_config_type();
platform::json_schema::TypeDef priority_mapping_schema();
platform::json_schema::TypeDef metadata_field_schema();
platform::json_schema::TypeDef pacing_schema();
platform::json_schema::TypeDef column_name_schema();
platform::json_schema::TypeDef priority_option_name_schema();

}  // namespace veltrax::github
