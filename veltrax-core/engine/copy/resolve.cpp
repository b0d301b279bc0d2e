#include "veltrax-core/engine/copy/resolve.hpp"

#include <algorithm>
#include <string>
#include <variant>

namespace veltrax::core {

std::expected<SourceHandle, EngineError> resolve_source_for_copy(const Engine& engine,
                                                                 std::string_view name) {
  auto found = find_configured_source(engine, name);
  if (!found) return std::unexpected(std::move(found.error()));
  for (const ConfiguredSource& entry : engine.sources) {
    if (source_name(entry) != name) continue;
    if (const auto* built = std::get_if<config::BuiltSource>(&entry)) return SourceHandle(*built);
    return std::unexpected(copy_source_failure(name, std::get<config::BrokenSource>(entry).error));
  }
  return std::unexpected(EngineError(engine_error::NoSources{}));
}

EngineError copy_source_failure(std::string_view source, api::SourceError error) {
  return EngineError(engine_error::CopySourceFailed{std::string(source), std::move(error)});
}

EngineError source_failure(std::string_view source, api::SourceError error) {
  return EngineError(engine_error::SourceFailed{std::string(source), std::move(error)});
}

api::PageRequest page_request_for(api::TaskSource& source, std::optional<api::Cursor> cursor) {
  return api::PageRequest{std::move(cursor),
                          std::max<std::uint32_t>(source.capabilities().max_page_size, 1)};
}

}  // namespace veltrax::core
