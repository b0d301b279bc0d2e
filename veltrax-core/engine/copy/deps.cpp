#include "veltrax-core/engine/copy/deps.hpp"

#include "veltrax-core/engine/copy/resolve.hpp"
#include "veltrax-core/engine/fetch.hpp"
#include "veltrax-core/engine/helpers.hpp"

namespace veltrax::core {

namespace {
constexpr std::string_view kReadingDependencies =
    "an item's dependencies were being read for a copy";
}  // namespace

std::expected<std::vector<api::DependencyEdge>, EngineError> read_dependencies_for_copy(
    const config::BuiltSource& source, const api::NativeId& id, api::RenderedItemKind kind) {
  std::vector<api::DependencyEdge> edges;
  if (kind == api::RenderedItemKind::document) return edges;

  CursorGuard guard(kReadingDependencies);
  std::optional<api::Cursor> cursor;
  while (true) {
    const api::PageRequest request = page_request_for(*source.source, cursor);
    guard.sent(request.cursor);
    auto page = kind == api::RenderedItemKind::task
                    ? source.source->task_dependencies(id, api::Direction::depends_on, request)
                    : source.source->project_dependencies(id, api::Direction::depends_on, request);
    if (!page) return std::unexpected(copy_source_failure(source.name, std::move(page.error())));
    if (auto length = check_page_length(page->items.size(), request.limit); !length) {
      return std::unexpected(copy_source_failure(source.name, std::move(length.error())));
    }
    edges.insert(edges.end(), std::make_move_iterator(page->items.begin()),
                 std::make_move_iterator(page->items.end()));
    if (!page->next) return edges;
    if (auto refused = guard.check(page->next)) {
      return std::unexpected(copy_source_failure(source.name, std::move(*refused)));
    }
    cursor = std::move(page->next);
  }
}

}  // namespace veltrax::core
