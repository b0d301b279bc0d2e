#include "veltrax-core/engine/single.hpp"

#include <utility>

#include "veltrax-core/engine/copy/qualify.hpp"

namespace veltrax::core {

namespace {

Qualified<api::Task> qualify(api::Task task, const GlobalId& id) {
  return qualified_ids_of(std::move(task), id);
}

Qualified<api::Project> qualify(api::Project project, const GlobalId& id) {
  return {id, std::move(project)};
}

// One read of one item: resolve its source, ask it once, and answer with
// one plan entry for the source that was asked.
template <typename Item, typename Get>
std::expected<QueryResponse<Qualified<Item>>, EngineError> single_read(const Engine& engine,
                                                                       const GlobalId& id,
                                                                       Get get) {
  if (auto found = find_configured_source(engine, id.source); !found) {
    return std::unexpected(std::move(found.error()));
  }
  QueryResponse<Qualified<Item>> response;
  const auto sources = resolve_selected_sources(engine, response.errors, {id.source});
  if (sources.empty()) return response;

  const config::BuiltSource& source = sources.front().get();
  // No page is asked for, so neither the page-length check nor the cursor
  // guard applies.
  api::SourceResult<std::optional<Item>> outcome = get(*source.source, id.native);
  SourcePlan plan;
  plan.source = source.name;
  plan.kind = source_kind(sources.front());
  plan.pages_fetched = 1;
  response.plan.per_source.push_back(std::move(plan));
  if (!outcome) {
    response.errors.push_back({source.name, std::move(outcome.error())});
  } else if (*outcome) {
    response.items.push_back(qualify(std::move(**outcome), GlobalId{source.name, id.native}));
  }
  return response;
}

}  // namespace

std::expected<QueryResponse<Qualified<api::Task>>, EngineError> get_task_read(const Engine& engine,
                                                                              const GlobalId& id) {
  return single_read<api::Task>(
      engine, id,
      [](api::TaskSource& source, const api::NativeId& native) { return source.get_task(native); });
}

std::expected<QueryResponse<Qualified<api::Project>>, EngineError> get_project_read(
    const Engine& engine, const GlobalId& id) {
  return single_read<api::Project>(engine, id,
                                   [](api::TaskSource& source, const api::NativeId& native) {
                                     return source.get_project(native);
                                   });
}

std::vector<std::uint32_t> indices_with_key(const std::vector<GlobalId>& ids, std::size_t start,
                                            std::size_t end, std::string_view source) {
  return indices_with_key(ids, start, end, source,
                          [](const GlobalId& id) -> const std::string& { return id.source; });
}

}  // namespace veltrax::core
