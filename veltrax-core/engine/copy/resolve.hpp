// Turning a source name into a source a copy can read, the failures a copy
// reports for a source, and the page request of every walk the copy makes
// over a whole source.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "veltrax-core/engine/engine.hpp"
#include "veltrax-core/engine/error.hpp"
#include "veltrax-plugin-api/source.hpp"

namespace veltrax::core {

// The built source named `name`: `UnknownSource` or `NoSources` when no such
// source is configured, and the copy's source failure, carrying the build
// error, when it could not be built.
std::expected<SourceHandle, EngineError> resolve_source_for_copy(const Engine& engine,
                                                                 std::string_view name);

// A source's failure as met inside a copy ("... then copy again.").
EngineError copy_source_failure(std::string_view source, api::SourceError error);

// The same failure met by a verb outside the copy ("... then run the command
// again.").
EngineError source_failure(std::string_view source, api::SourceError error);

// The request of one page of a walk over a whole source: the cursor, and as
// many rows as the source serves (`max_page_size`, at least 1).
api::PageRequest page_request_for(api::TaskSource& source, std::optional<api::Cursor> cursor);

}  // namespace veltrax::core
