// The `config` block of a `linear` source: which environment variable holds
// the API key, which team and project the source works in, where its GraphQL
// requests go, and how status categories map onto Linear's names; read from
// a parsed JSON value (object or array form) and published as a JSON Schema.
//
// Every default comes from `default_linear_config`. The endpoint must be
// https, or http to a loopback IP literal only: the key travels as a plain
// header, so it never crosses a network in clear.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/json_schema/fwd.hpp"
#include "veltrax-plugin-api/json_read.hpp"
#include "veltrax-plugin-api/status_mapping.hpp"

namespace veltrax::linear {

inline constexpr std::string_view DEFAULT_LINEAR_API_KEY_ENV = "LINEAR_API_KEY";
inline constexpr std::string_view DEFAULT_LINEAR_ENDPOINT = "https://api.linear.app/graphql";

struct LinearConfig {
  std::string api_key_env;
  // A team's key or id; never blank, kept as written.
  std::optional<std::string> team;
  std::string endpoint;
  api::StatusMapping status_mapping;
  // The one Linear project the source is scoped to; never blank.
  std::optional<std::string> project;

  friend bool operator==(const LinearConfig&, const LinearConfig&) = default;
};

// The defaults of every member.
LinearConfig default_linear_config();

// Object form (unknown members refused), or an array of at most five
// elements in member order; members left out keep their defaults.
bool read_json(api::JsonReader& in, LinearConfig& out);

// The block from a parsed value, or the reader's refusal text.
std::expected<LinearConfig, std::string> read_linear_config(nlohmann::json value);

// Member checks; each answers the value unchanged or its refusal text.
std::expected<std::string, std::string> check_api_key_env(std::string value);
std::expected<std::string, std::string> check_linear_team(std::string value);
std::expected<std::string, std::string> check_endpoint(std::string value);
std::expected<std::string, std::string> check_linear_project_id(std::string value);

// The JSON Schema (draft 2020-12) of the block.
nlohmann::json linear_config_schema();
// The `LinearTeam` definition: a team's key or id, never empty.
platform::json_schema::TypeDef linear_team_schema();

}  // namespace veltrax::linear
