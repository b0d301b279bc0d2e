// The detail reads of `task show`, `task show-many` and `document show`: one
// detail per item, holding the single-read response (the item under its
// qualified id, the plan of the read, the failures met) and beside it what
// else a reader needs about the item: a task's comments, its image assets
// and how the read used its source's local cache; a document's assets.
//
// Only a source-lookup failure of `task show` or `document show` fails the
// command. Everything else that goes wrong for one id stays in that id's
// detail, in `errors`, and never refuses the others.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_schema/fwd.hpp"
#include "veltrax-core/cache/report.hpp"
#include "veltrax-core/engine/engine.hpp"
#include "veltrax-core/engine/error.hpp"
#include "veltrax-core/engine/result.hpp"
#include "veltrax-core/global_id.hpp"
#include "veltrax-plugin-api/asset.hpp"
#include "veltrax-plugin-api/comment.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::core {

// How the task's last read used its source's cache; none when the source
// keeps no cache, recorded none, or is not configured.
std::optional<CacheUse> cache_use_for_task(const Engine& engine, const GlobalId& task);

// One task as `task show` reports it.
struct TaskDetail {
  // The task under its qualified id, or no item when it was not found; the
  // one plan entry of the read; this id's failures. `next` is always absent.
  QueryResponse<Qualified<api::Task>> response;
  // Oldest first. Absent when comments were not asked for or the source
  // declares none, when the task was not found, and when reading them failed
  // (the failure is then in `response.errors`). Empty: the task holds none.
  std::optional<std::vector<api::Comment>> comments;
  // In the order the content first references them, then by name. Absent
  // when the task was not found or listing its assets failed.
  std::optional<std::vector<api::Asset>> assets;
  // Absent for a source keeping no cache and for an id naming no configured
  // source.
  std::optional<CacheUse> cache;

  friend bool operator==(const TaskDetail&, const TaskDetail&) = default;
};

// What `task show-many` answers: one detail per id, in the order asked.
struct TaskDetails {
  std::vector<TaskDetail> details;

  friend bool operator==(const TaskDetails&, const TaskDetails&) = default;
};

// One document as `document show` reports it.
struct DocumentDetail {
  QueryResponse<Qualified<api::Document>> response;
  // As in `TaskDetail`.
  std::optional<std::vector<api::Asset>> assets;

  friend bool operator==(const DocumentDetail&, const DocumentDetail&) = default;
};

// One project as `project show` reports it.
struct ProjectDetail {
  QueryResponse<Qualified<api::Project>> response;
  // As in `TaskDetail`: the image files the project keeps beside it.
  std::optional<std::vector<api::Asset>> assets;

  friend bool operator==(const ProjectDetail&, const ProjectDetail&) = default;
};

// `task show` reading comments. Fails only when the id names no configured
// source (or none is configured); a task that does not exist answers a
// detail with no item and no error.
std::expected<TaskDetail, EngineError> show_task(const Engine& engine, const GlobalId& id);

// The details of ids that all name `source`, in their order, read with one
// detail request to the source. `comments`: whether comments are wanted.
std::vector<TaskDetail> read_task_details(const Engine& engine, std::string_view source,
                                          const std::vector<GlobalId>& ids, bool comments);

// `task show-many`: each source is asked once for all of its ids, sources in
// the order their first id appears; every detail lands at its id's place. An
// id naming no configured source, or a task that does not exist, carries its
// failure in its own detail.
TaskDetails show_many_tasks(const Engine& engine, const std::vector<GlobalId>& ids, bool comments);

// `document show`. Fails only as `show_task` does.
std::expected<DocumentDetail, EngineError> show_document(const Engine& engine, const GlobalId& id);

// `project show`. Fails only as `show_task` does.
std::expected<ProjectDetail, EngineError> show_project(const Engine& engine, const GlobalId& id);

// The published schemas of these reports; each detail flattens its show response.
platform::json_schema::TypeDef task_detail_schema();
platform::json_schema::TypeDef task_details_schema();
platform::json_schema::TypeDef document_detail_schema();
platform::json_schema::TypeDef project_detail_schema();

}  // namespace veltrax::core
