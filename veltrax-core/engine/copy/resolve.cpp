/*
 * Looks a source up by name and turns each way that can fail into the copy's own error, then
 * supplies small conversions the copy's steps share. Both resolvers first let
 * `find_configured_source` reject the name, then scan `engine.sources` for the entry and ask
 * `usable_source` for its built form. They differ in how they wrap a build error, and only the
 * destination one also asks for a write side. The functions here keep no state between calls.
 */
#include "veltrax-core/engine/copy/resolve.hpp"

#include <algorithm>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace veltrax::core {

std::expected<SourceHandle, EngineError> resolve_source_for_copy(const Engine& engine,
                                                                 std::string_view name) {
  auto found = find_configured_source(engine, name);
  if (!found) return std::unexpected(std::move(found.error()));
  for (const ConfiguredSource& entry : engine.sources) {
    if (source_name(entry) != name) continue;
    auto usable = usable_source(entry);
    if (usable) return *usable;
    return std::unexpected(copy_source_failure(name, std::move(usable.error().error)));
  }
  // Reached only when the lookup accepted the name but no entry in the list carries it.
  return std::unexpected(EngineError(engine_error::NoSources{}));
}

std::expected<SourceHandle, EngineError> resolve_destination_for_copy(const Engine& engine,
                                                                      std::string_view name) {
  auto found = find_configured_source(engine, name);
  if (!found) return std::unexpected(std::move(found.error()));
  for (const ConfiguredSource& entry : engine.sources) {
    if (source_name(entry) != name) continue;
    auto usable = usable_source(entry);
    if (!usable) {
      return std::unexpected(EngineError(
          engine_error::DestinationBroken{std::string(name), std::move(usable.error().error)}));
    }
    // Write support is asked of the built source, so a broken destination has to be reported
    // before this point.
    const config::BuiltSource& built = usable->get();
    if (built.source->writes() == api::WriteSupport::unsupported) {
      return std::unexpected(EngineError(
          engine_error::DestinationNotWritable{std::string(name), built.source->kind()}));
    }
    return SourceHandle(built);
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
  // A reported maximum of 0 becomes 1, since `walk_copy_pages` refuses a page holding more rows
  // than its limit; 50 stays 50.
  return api::PageRequest{std::move(cursor),
                          std::max<std::uint32_t>(source.capabilities().max_page_size, 1)};
}

std::string id_in_source_terms(const GlobalId& id, std::string_view source) {
  // With source `work` and native id `42`, this gives `42` for `work` and `work:42` for any other
  // source.
  return id.source == source ? id.native : id.to_string();
}

std::optional<api::NativeId> native_id_in_source(const api::DependencyEndpoint& endpoint,
                                                 std::string_view source) {
  if (!endpoint.is_qualified()) return std::nullopt;
  auto id = GlobalId::from_str(endpoint.id());
  if (!id || id->source != source) return std::nullopt;
  return std::move(id->native);
}

MatchBy parse_match_by(std::string_view text) {
  // The comparison is case-sensitive, so `Title` selects a metadata key of that name.
  if (text == "title") return MatchBy::title();
  return MatchBy::metadata(std::string(text));
}

std::map<std::string, nlohmann::json> json_object_entries(const nlohmann::json* value) {
  std::map<std::string, nlohmann::json> entries;
  // The null test must come first, as `is_object` is called through the pointer.
  if (value == nullptr || !value->is_object()) return entries;
  for (const auto& [key, member] : value->items()) entries.emplace(key, member);
  return entries;
}

}  // namespace veltrax::core
