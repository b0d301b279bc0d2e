/*
 * Writes one metadata key of a project, document or task and turns the source's answer into a
 * report. The value is first flattened into plain strings for the public-write guard, and the
 * setter for the item's kind is called only once the guard has let the write through. A missing
 * source or a guard refusal therefore returns before the item is touched. The three kinds share
 * one answer path, which reads the report from the returned item and not from the value sent.
 */
#include "veltrax-core/engine/metadata.hpp"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/json_write.hpp"

namespace veltrax::core {
namespace {

namespace ee = engine_error;

// A string can land in both lists: "docs/a.md" goes to metadata and to paths, while "a.md" goes to
// metadata alone.
void add_walked_string(WriteSurfaces& surfaces, const std::string& text) {
  surfaces.metadata.push_back(text);
  if (text.find_first_of("/\\") != std::string::npos) surfaces.paths.push_back(text);
}

// Recurses depth first, so the order of the output follows the value. For {"b":[1,"x/y"],"a":true}
// the metadata list gains "a", "b", "1", "x/y" and the paths list gains "x/y".
void walk_metadata_value(WriteSurfaces& surfaces, const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      surfaces.metadata.push_back(platform::to_compact(value));
      return;
    case nlohmann::json::value_t::string:
      add_walked_string(surfaces, value.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::array:
      for (const auto& element : value) walk_metadata_value(surfaces, element);
      return;
    case nlohmann::json::value_t::object:
      // A parsed object holds its members in key order.
      for (const auto& [name, member] : value.items()) {
        add_walked_string(surfaces, name);
        walk_metadata_value(surfaces, member);
      }
      return;
    // Null and booleans add nothing themselves; the member name in front of them has already been
    // added by the object case.
    default:
      return;
  }
}

EngineError item_not_found(api::RenderedItemKind kind, const GlobalId& target) {
  switch (kind) {
    case api::RenderedItemKind::project:
      return ee::NoSuchProject{target.to_string()};
    case api::RenderedItemKind::document:
      return ee::NoSuchDocument{target.to_string()};
    case api::RenderedItemKind::task:
      break;
  }
  return no_such_task_error(target);
}

// The report of the item a metadata write answered: the source's failure,
// the item's absence, or the key as the item now holds it.
template <class Item>
std::expected<MetadataSet, EngineError> metadata_answer(
    api::SourceResult<std::optional<Item>> written, api::RenderedItemKind kind,
    const GlobalId& target, const api::MetadataKey& key, const nlohmann::json& value) {
  // The outer failure has to be ruled out before the optional inside is looked at, and the
  // optional before the item is dereferenced.
  if (!written) return std::unexpected(ee::SourceFailed{target.source, std::move(written).error()});
  if (!*written) return std::unexpected(item_not_found(kind, target));
  Item& item = **written;
  return metadata_set_report(target, key.str(), item.metadata, std::move(item.location),
                             value.is_null());
}

}  // namespace

WriteSurfaces metadata_write_surfaces(std::string_view key, const nlohmann::json& value) {
  WriteSurfaces surfaces;
  // The key goes straight into metadata, ahead of the value's strings, without the path test those
  // strings get.
  surfaces.metadata.emplace_back(key);
  walk_metadata_value(surfaces, value);
  return surfaces;
}

std::expected<MetadataSet, EngineError> set_metadata(const Engine& engine,
                                                     api::RenderedItemKind kind,
                                                     const GlobalId& target,
                                                     const api::MetadataKey& key,
                                                     const nlohmann::json& value) {
  auto source = metadata_source_for(engine, target, kind);
  if (!source) return std::unexpected(std::move(source).error());
  if (auto guarded =
          guard_public_write(engine, target.source, kind, target.native, target.to_string(),
                             metadata_write_surfaces(key.str(), value));
      !guarded) {
    return std::unexpected(std::move(guarded).error());
  }
  api::TaskSource& item_source = *source->get().source;
  switch (kind) {
    case api::RenderedItemKind::project:
      return metadata_answer(item_source.set_project_metadata(target.native, key, value), kind,
                             target, key, value);
    case api::RenderedItemKind::document:
      return metadata_answer(item_source.set_document_metadata(target.native, key, value), kind,
                             target, key, value);
    case api::RenderedItemKind::task:
      break;
  }
  auto report = metadata_answer(item_source.set_task_metadata(target.native, key, value), kind,
                                target, key, value);
  // Taken only after a successful task write, since the write is what records it; with nothing
  // recorded the report carries a default ExpectedWrite.
  if (report) report->expected_write = take_sent_write(engine, target).value_or(ExpectedWrite{});
  return report;
}

}  // namespace veltrax::core
