// The values of `task update` (and the `--metadata` and `--remove-metadata`
// values a create shares with it) turned into the update a source is asked
// to make, before anything is built. Each refusal is the command's failure,
// of class refused, with no source and no wait; the first met is reported.
#pragma once

#include <expected>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "veltrax-plugin-api/metadata.hpp"
#include "veltrax-plugin-api/update.hpp"
#include "veltrax/cli/records.hpp"
#include "veltrax/driver/convert.hpp"
#include "veltrax/driver/failure.hpp"

namespace veltrax::driver {

using MetadataEntry = std::pair<api::MetadataKey, nlohmann::json>;

// One `--metadata KEY=JSON`, split at the first "=". Kinds
// "invalid-metadata-key" (no "=", or a key the metadata key rule refuses)
// and "invalid-metadata-value" (not exactly one JSON value).
std::expected<MetadataEntry, Failure> parse_metadata_argument(std::string_view text);

// Each `--metadata` in order; the first refusal is the answer.
std::expected<std::vector<MetadataEntry>, Failure> metadata_entries_arg(
    const std::vector<std::string>& texts);

// Each `--remove-metadata` key in order. Kind "invalid-metadata-key".
std::expected<std::vector<api::MetadataKey>, Failure> remove_metadata_keys_arg(
    const std::vector<std::string>& texts);

// The update the flags name, converted in this order: the status (its own
// word `--status-name`, else the category's), `--metadata`,
// `--remove-metadata`, `--delivers`, `--depends-on`, the title, then
// `--body-file` read whole as UTF-8 (kind "body-file"); the priority as
// given. A list flag replaces its list, and its `--no-…` twin replaces it
// with none. Each delivered task is written `<source>:<native>`; each
// dependency is an edge of kind `blocks` from the task's own native id to
// the id given, kept qualified even in the task's own source. No flag
// gives an update naming no field.
std::expected<api::TaskUpdate, Failure> build_task_update(const QualifiedId& task,
                                                          const cli::TaskUpdateArgs& args);

}  // namespace veltrax::driver
