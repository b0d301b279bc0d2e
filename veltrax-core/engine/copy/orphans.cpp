/*
 * Walks all tasks of the destination page by page and keeps those filed under the project whose
 * recorded origin lies in the copied source and was not carried this time. The query is empty and
 * every test is made here, so the result does not depend on which filters the destination
 * supports.
 */
#include "veltrax-core/engine/copy/orphans.hpp"

#include <algorithm>
#include <utility>

#include "veltrax-core/config/assembly.hpp"
#include "veltrax-core/engine/copy/lookup.hpp"
#include "veltrax-core/engine/copy/resolve.hpp"

namespace veltrax::core {

namespace {

constexpr std::string_view kReadingForOrphans =
    "the destination was being read for items the copy left behind";

}  // namespace

std::expected<std::vector<CopyOutcome>, EngineError> find_orphans(
    const config::BuiltSource& destination, std::string_view source, const api::NativeId& project,
    const CarriedIds& carried) {
  api::TaskSource& tasks = *destination.source;
  const std::uint32_t limit = page_request_for(tasks, std::nullopt).limit;
  std::vector<CopyOutcome> orphans;
  auto walked = walk_copy_pages<api::Task>(
      kReadingForOrphans, limit, std::nullopt,
      [&](const api::PageRequest& request)
          -> api::SourceResult<std::optional<api::Page<api::Task>>> {
        auto page = tasks.query_tasks(api::TaskQuery{}, request);
        if (!page) return std::unexpected(std::move(page.error()));
        return std::move(*page);
      },
      [&](std::vector<api::Task>& rows) {
        for (const api::Task& task : rows) {
          if (task.project != project) continue;
          auto origin = recorded_origin(task.metadata);
          // A task with no readable origin, such as one written by hand at the destination, is
          // never reported, nor is one copied from another source.
          if (!origin || origin->source != source) continue;
          if (carried.contains(*origin)) continue;
          orphans.push_back(
              CopyOutcome{std::move(*origin),
                          CopyAction{CopyAction::Orphaned{GlobalId{destination.name, task.id}}}});
        }
        // Every page asks for the next, since an orphan may sit on any of them.
        return true;
      });
  // A walk that breaks off drops the orphans found so far rather than passing off a partial list
  // as complete.
  if (!walked) {
    return std::unexpected(copy_source_failure(destination.name, std::move(walked.error())));
  }
  return orphans;
}

}  // namespace veltrax::core
