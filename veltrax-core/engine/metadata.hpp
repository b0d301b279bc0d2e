// The engine side of `metadata set` under `task`, `project` and `document`:
// one caller-owned key of one item written to one JSON value through the
// item's source, after the public-write guard, and reported as the source
// reads the item back. Setting metadata is not a status change: no task the
// item delivers is re-evaluated.
//
// The driver has converted the id, checked the key (`api::MetadataKey`),
// read the value and applied `--expect` (tasks only) before this runs.
#pragma once

#include <expected>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "veltrax-core/engine/boundary.hpp"
#include "veltrax-core/engine/engine.hpp"
#include "veltrax-core/engine/error.hpp"
#include "veltrax-core/engine/helpers.hpp"
#include "veltrax-core/global_id.hpp"
#include "veltrax-plugin-api/id.hpp"
#include "veltrax-plugin-api/metadata.hpp"

namespace veltrax::core {

// What the guard is shown of the write: `metadata` holds the key, then every
// string and number of the value in a depth-first walk (array elements in
// order, object members in key order, each name before what its value
// yields; numbers as their JSON text); `paths` holds every string of that
// walk, member names included, that contains a `/` or a `\`.
WriteSurfaces metadata_write_surfaces(std::string_view key, const nlohmann::json& value);

// The source, the guard, the write, then the report read from the item the
// source answered; for a task, the expected write its cache recorded.
std::expected<MetadataSet, EngineError> set_metadata(const Engine& engine,
                                                     api::RenderedItemKind kind,
                                                     const GlobalId& target,
                                                     const api::MetadataKey& key,
                                                     const nlohmann::json& value);

}  // namespace veltrax::core
