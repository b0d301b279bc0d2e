#include "veltrax-core/engine/single.hpp"

#include <optional>
#include <utility>

#include "veltrax-core/engine/join.hpp"
#include "veltrax-core/plan.hpp"

namespace veltrax::core {

namespace {

// One read of one item: resolve its source, ask it once, and answer with
// one plan entry for the source that was asked.
template <typename Item, typename Get>
std::expected<QueryResponse<Qualified<Item>>, EngineError> single_read(
    const Engine& engine, const GlobalId& id, Get get,
    std::optional<api::RenderedItemKind> confirm = std::nullopt) {
  if (auto found = find_configured_source(engine, id.source); !found) {
    return std::unexpected(std::move(found.error()));
  }
  ReadAccumulator accumulator;
  const auto sources = resolve_selected_sources(engine, accumulator.failures, {id.source});
  if (sources.empty()) {
    QueryResponse<Qualified<Item>> response;
    response.plan = finish_query_plan(std::move(accumulator.plans));
    response.errors = std::move(accumulator.failures);
    return response;
  }
  const config::BuiltSource& source = sources.front().get();
  // No page is asked for, so neither the page-length check nor the cursor
  // guard applies.
  api::SourceResult<std::optional<Item>> outcome = get(*source.source, id.native);
  // Found nothing: the source may know why (there is no such board).
  if (confirm && outcome && !*outcome) {
    if (auto confirmed = source.source->confirm_missing(*confirm, id.native); !confirmed) {
      outcome = std::unexpected(std::move(confirmed.error()));
    }
  }
  return collect_single_outcome(std::move(accumulator), source.name, *source.source,
                                std::move(outcome), GlobalId{source.name, id.native});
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
  return single_read<api::Project>(
      engine, id,
      [](api::TaskSource& source, const api::NativeId& native) {
        return source.get_project(native);
      },
      api::RenderedItemKind::project);
}

std::vector<std::uint32_t> indices_with_key(const std::vector<GlobalId>& ids, std::size_t start,
                                            std::size_t end, std::string_view source) {
  return indices_with_key(ids, start, end, source,
                          [](const GlobalId& id) -> const std::string& { return id.source; });
}

}  // namespace veltrax::core
