#include "veltrax-core/engine/copy/read.hpp"

#include <fmt/format.h>

#include "veltrax-core/engine/copy/resolve.hpp"
#include "veltrax-core/engine/fetch.hpp"
#include "veltrax-core/engine/list.hpp"

namespace veltrax::core {

namespace {
constexpr std::uint32_t kRowsPerListing = 50;
}  // namespace

std::expected<std::vector<Qualified<api::Task>>, EngineError> read_project_tasks_for_copy(
    const Engine& engine, const GlobalId& project, std::string_view context) {
  TaskNarrowing narrowing;
  narrowing.project.value = ProjectNarrowing::Qualified{project};
  ListPage page{{project.source}, kRowsPerListing, std::nullopt};
  // Every token the read has asked with: a listing that hands back any of
  // them would have the read go round for ever.
  const std::string activity = fmt::format("the tasks of a project were being read {}", context);
  CursorGuard guard(activity);
  std::vector<Qualified<api::Task>> tasks;
  while (true) {
    auto answer = list_tasks(engine, page, narrowing, false);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (!answer->errors.empty()) {
      SourceFailure& failure = answer->errors.front();
      return std::unexpected(copy_source_failure(failure.source, std::move(failure.error)));
    }
    std::optional<api::Cursor> next;
    if (answer->next) next = api::Cursor{answer->next->text};
    if (auto refused = guard.check(next)) {
      return std::unexpected(copy_source_failure(project.source, std::move(*refused)));
    }
    tasks.insert(tasks.end(), std::make_move_iterator(answer->items.begin()),
                 std::make_move_iterator(answer->items.end()));
    if (!next) return tasks;
    guard.sent(next);
    page.token = std::move(next->text);
  }
}

}  // namespace veltrax::core
