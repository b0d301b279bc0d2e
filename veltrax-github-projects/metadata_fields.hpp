// Chosen metadata values copied onto board text fields, so that the board
// can filter on them. The metadata slot in the issue body stays their one
// home; the text fields are a projection every item write runs before its
// first mutation. Nothing here creates a text field.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "veltrax-github-projects/config.hpp"
#include "veltrax-plugin-api/error.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::github {

// The list unchanged, or the `config` error naming the first bad entry.
std::expected<std::vector<MetadataFieldConfig>, api::SourceError> validate_metadata_fields(
    std::vector<MetadataFieldConfig> fields, std::string_view source_name);

// One text field write: the value to set, or none to clear the field.
struct TextFieldWrite {
  std::string field_id;
  std::optional<std::string> value;

  friend bool operator==(const TextFieldWrite&, const TextFieldWrite&) = default;
};

// Board field name to the text the item's projected field holds now.
using ProjectedTexts = std::map<std::string, std::string>;

struct Projection {
  std::vector<TextFieldWrite> writes;  // in `metadata_fields` order
  ProjectedTexts current;              // after the writes
};

// The writes that bring the item's projected text fields to `metadata`.
// `keys` limits the entries that take part to those of the given keys; none
// lets every entry take part. `fields` is the board's fields connection.
std::expected<Projection, api::SourceError> project_metadata_fields(
    std::string_view source_name, std::span<const MetadataFieldConfig> entries,
    const nlohmann::json& fields, ProjectedTexts current, const api::Metadata& metadata,
    const std::optional<std::vector<std::string>>& keys);

}  // namespace veltrax::github
