#include "veltrax-core/engine/details.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "veltrax-core/cache/source_cache.hpp"
#include "veltrax-core/engine/comments.hpp"
#include "veltrax-core/engine/copy/assets.hpp"
#include "veltrax-core/engine/helpers.hpp"
#include "veltrax-core/engine/join.hpp"
#include "veltrax-core/engine/single.hpp"
#include "veltrax-core/plan.hpp"

namespace veltrax::core {
namespace {

using TaskResponse = QueryResponse<Qualified<api::Task>>;

// The single-read response of one item from its source's answer.
template <typename Item>
auto single_outcome(SourceHandle source, api::SourceResult<std::optional<Item>> outcome,
                    const GlobalId& id) {
  return collect_single_outcome(ReadAccumulator{}, source.get().name, *source.get().source,
                                std::move(outcome), GlobalId{source.get().name, id.native});
}

// A detail holding no task, only the failures given.
TaskDetail failed_detail(std::vector<SourceFailure> errors) {
  TaskDetail detail;
  detail.response.errors = std::move(errors);
  return detail;
}

// The assets of a found item, in the order its content references them; a
// listing failure goes to the response's errors and leaves them absent.
template <typename Response>
std::optional<std::vector<api::Asset>> assets_of(api::SourceResult<std::vector<api::Asset>> listed,
                                                 const std::optional<std::string>& content,
                                                 const std::string& source, Response& response) {
  if (!listed) {
    response.errors.push_back({source, std::move(listed).error()});
    return std::nullopt;
  }
  return order_assets_by_reference(
      std::move(*listed), content ? std::optional<std::string_view>(*content) : std::nullopt);
}

// The comments of a found task, from what its detail answered of them: not
// read (walked from the start), a first page (walked on), or the error
// reading them. A failure goes to the response's errors; a task gone
// missing meanwhile leaves them absent as well.
std::optional<std::vector<api::Comment>> comments_of(
    SourceHandle source, const api::NativeId& task,
    std::optional<api::SourceResult<std::optional<api::Page<api::Comment>>>> answered,
    std::uint32_t limit, TaskResponse& response) {
  api::TaskSource& task_source = *source.get().source;
  CommentWalk walk =
      !answered     ? walk_task_comments(task_source, task)
      : !*answered  ? CommentWalk(std::unexpected(std::move(*answered).error()))
      : !**answered ? CommentWalk(std::optional<std::vector<api::Comment>>{})
                    : walk_task_comments_from(task_source, task, std::move(***answered), limit);
  if (!walk) {
    response.errors.push_back({source.get().name, std::move(walk).error()});
    return std::nullopt;
  }
  return std::move(*walk);
}

}  // namespace

std::optional<CacheUse> cache_use_for_task(const Engine& engine, const GlobalId& task) {
  const auto found = engine.caches.find(task.source);
  if (found == engine.caches.end()) return std::nullopt;
  return found->second->cache_use_of(task.native);
}

std::vector<TaskDetail> read_task_details(const Engine& engine, std::string_view source,
                                          const std::vector<GlobalId>& ids, bool comments) {
  std::vector<SourceFailure> failures;
  const std::vector<SourceHandle> handles =
      resolve_selected_sources(engine, failures, {std::string(source)});
  if (handles.empty()) return std::vector<TaskDetail>(ids.size(), failed_detail(failures));
  const SourceHandle handle = handles.front();
  api::TaskSource& task_source = *handle.get().source;

  const api::Capabilities capabilities = task_source.capabilities();
  const bool with_comments = comments && capabilities.comments == api::Support::native;
  const std::uint32_t limit = source_page_size(capabilities);

  std::vector<api::NativeId> natives;
  natives.reserve(ids.size());
  for (const GlobalId& id : ids) natives.push_back(id.native);
  std::optional<api::PageRequest> first_page;
  if (with_comments) first_page = api::PageRequest{.cursor = std::nullopt, .limit = limit};
  auto answered = task_source.get_task_detail(natives, first_page);
  // A call failing as a whole, or answering another number of details than
  // it was asked for, leaves every id of the group with that one failure.
  if (answered && answered->size() != ids.size()) {
    answered = std::unexpected(api::SourceError::malformed(
        fmt::format("the source answered {} task details for the {} ids it was asked for",
                    answered->size(), ids.size())));
  }

  std::vector<TaskDetail> details;
  details.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const GlobalId& id = ids[i];
    TaskDetail detail;
    if (!answered) {
      detail.response = single_outcome<api::Task>(handle, std::unexpected(answered.error()), id);
      details.push_back(std::move(detail));
      continue;
    }
    api::TaskDetail& entry = (*answered)[i];
    detail.response = single_outcome(handle, std::move(entry.task), id);
    if (!detail.response.items.empty()) {
      if (with_comments) {
        detail.comments =
            comments_of(handle, id.native, std::move(entry.comments), limit, detail.response);
      }
      detail.assets =
          assets_of(task_source.task_assets(id.native), detail.response.items.front().item.content,
                    handle.get().name, detail.response);
    }
    detail.cache = cache_use_for_task(engine, id);
    details.push_back(std::move(detail));
  }
  return details;
}

std::expected<TaskDetail, EngineError> show_task(const Engine& engine, const GlobalId& id) {
  if (auto found = find_configured_source(engine, id.source); !found) {
    return std::unexpected(std::move(found).error());
  }
  return std::move(read_task_details(engine, id.source, {id}, true).front());
}

TaskDetails show_many_tasks(const Engine& engine, const std::vector<GlobalId>& ids, bool comments) {
  std::vector<std::optional<TaskDetail>> slots(ids.size());
  for (std::size_t first = 0; first < ids.size(); ++first) {
    // Every id of a source read earlier already has its detail.
    if (slots[first]) continue;
    const std::string& source = ids[first].source;
    const std::vector<std::uint32_t> positions = indices_with_key(ids, first, ids.size(), source);
    std::vector<TaskDetail> group;
    if (auto found = find_configured_source(engine, source); !found) {
      group.assign(positions.size(),
                   failed_detail({{source, api::SourceError::config(found.error().text())}}));
    } else {
      std::vector<GlobalId> group_ids;
      group_ids.reserve(positions.size());
      for (std::uint32_t position : positions) group_ids.push_back(ids[position]);
      group = read_task_details(engine, source, group_ids, comments);
    }
    for (std::size_t k = 0; k < positions.size(); ++k) {
      TaskDetail& detail = group[k];
      // Here a task that is not there is a failure of its own id.
      if (detail.response.items.empty() && detail.response.errors.empty()) {
        detail.response.errors.push_back(
            {source, api::SourceError::refused(no_such_task_error(ids[positions[k]]).text())});
      }
      slots[positions[k]] = std::move(detail);
    }
  }
  TaskDetails answer;
  answer.details.reserve(slots.size());
  for (auto& slot : slots) answer.details.push_back(std::move(*slot));
  return answer;
}

std::expected<DocumentDetail, EngineError> show_document(const Engine& engine, const GlobalId& id) {
  if (auto found = find_configured_source(engine, id.source); !found) {
    return std::unexpected(std::move(found).error());
  }
  DocumentDetail detail;
  const std::vector<SourceHandle> handles =
      resolve_selected_sources(engine, detail.response.errors, {id.source});
  if (handles.empty()) return detail;
  const SourceHandle handle = handles.front();
  api::TaskSource& source = *handle.get().source;
  if (source.capabilities().documents != api::Support::native) {
    // Not asked: the plan says the source cannot read documents.
    std::vector<SourcePlan> plans;
    plan_unavailable(plans, handle.get().name, source, Predicate::document);
    detail.response.plan = finish_query_plan(std::move(plans));
    return detail;
  }
  auto read = source.get_document(id.native);
  // Found nothing: the source may know why (there is no such board).
  if (read && !*read) {
    if (auto confirmed = source.confirm_missing(api::RenderedItemKind::document, id.native);
        !confirmed) {
      read = std::unexpected(std::move(confirmed.error()));
    }
  }
  detail.response = single_outcome(handle, std::move(read), id);
  if (!detail.response.items.empty()) {
    detail.assets =
        assets_of(source.document_assets(id.native), detail.response.items.front().item.content,
                  handle.get().name, detail.response);
  }
  return detail;
}

std::expected<ProjectDetail, EngineError> show_project(const Engine& engine, const GlobalId& id) {
  auto read = get_project_read(engine, id);
  if (!read) return std::unexpected(std::move(read).error());
  ProjectDetail detail{std::move(*read), std::nullopt};
  if (detail.response.items.empty()) return detail;
  // The read found the project, so its source was built.
  auto source = built_source_named(engine, id.source);
  if (!source) return std::unexpected(std::move(source).error());
  detail.assets = assets_of(source->get().source->project_assets(id.native),
                            detail.response.items.front().item.content, id.source, detail.response);
  return detail;
}

}  // namespace veltrax::core
