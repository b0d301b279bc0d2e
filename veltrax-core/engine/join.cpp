/*
 * Turns the rows of one source into rows with a global identity, pairing the source's name with
 * the id the source uses itself. `round_robin_merge` calls the `qualify_row` overload that fits
 * its row type, and the overload's return type fixes the item type of the response.
 */
#include "veltrax-core/engine/join.hpp"

#include "veltrax-core/engine/copy/qualify.hpp"

namespace veltrax::core {

namespace detail {

api::SourceName state_source(const std::string& name) {
  auto checked = api::SourceName::create(name);
  // Configured names have passed the source-name rule when the
  // configuration loaded.
  if (!checked) throw std::logic_error("a configured source name breaks the source-name rule");
  return std::move(*checked);
}

}  // namespace detail

QualifiedEndpoint qualify_dependency_endpoint(std::string_view source,
                                              const api::DependencyEndpoint& endpoint) {
  if (!endpoint.is_qualified()) {
    return {GlobalId{std::string(source), endpoint.id()}, endpoint.kind()};
  }
  const std::string& text = endpoint.id();
  // The first colon splits the text, so `work:a:b` gives source `work` and native id `a:b`.
  std::size_t colon = text.find(':');
  if (colon == std::string::npos) {
    throw std::logic_error("plugin-api validates qualified dependency endpoints");
  }
  return {GlobalId{text.substr(0, colon), text.substr(colon + 1)}, endpoint.kind()};
}

Qualified<api::Task> qualify_row(const std::string& source, api::Task row) {
  // The id is copied before the row is moved on; read afterwards, `row.id` could already be empty.
  GlobalId id{source, row.id};
  return qualified_ids_of(std::move(row), id);
}

Qualified<api::Project> qualify_row(const std::string& source, api::Project row) {
  GlobalId id{source, row.id};
  return {std::move(id), std::move(row)};
}

Qualified<api::Document> qualify_row(const std::string& source, api::Document row) {
  GlobalId id{source, row.id};
  return {std::move(id), std::move(row)};
}

Qualified<api::Label> qualify_row(const std::string& source, api::Label row) {
  GlobalId id{source, row.id};
  return {std::move(id), std::move(row)};
}

SearchHit qualify_row(const std::string& source, SearchRow row) {
  // `get_if` gives null for a row that is no task, which leaves the project to the last line.
  if (auto* task = std::get_if<api::Task>(&row)) return {qualify_row(source, std::move(*task))};
  return {qualify_row(source, std::move(std::get<api::Project>(row)))};
}

QualifiedEdge qualify_row(const std::string& source, api::DependencyEdge row) {
  return {qualify_dependency_endpoint(source, row.from),
          qualify_dependency_endpoint(source, row.to), row.kind};
}

}  // namespace veltrax::core
