// The engine routines of the verbs that write exactly one field of one task
// and leave everything else about it as it was: `task status set`, `task
// priority set` and `task content set`. Each finds the task's source and
// refuses one without a write side (and, for a priority, one that holds no
// priority) before anything is sent, puts the write to the public-write
// guard, asks the source once, and takes the expected write the task's
// source cache recorded. A status write then keeps the tasks it delivers in
// step with it.
//
// Also the step every single-item write takes before any source is asked:
// recording the version `--expect` names with the task's source cache.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_schema/fwd.hpp"
#include "veltrax-core/cache/report.hpp"
#include "veltrax-core/engine/copy/records.hpp"
#include "veltrax-core/engine/engine.hpp"
#include "veltrax-core/engine/error.hpp"
#include "veltrax-core/global_id.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::core {

// Records with the local cache of the task's source that the write expects
// the task at `version`, so that the write is answered as an expected write
// and leaves its record in the cache. `NoSources` or `UnknownSource` for a
// task of no configured source, `NotCached` for a source keeping no cache.
// Nothing is asked of any source.
std::expected<void, EngineError> expect_task_version(const Engine& engine, const GlobalId& task,
                                                     std::string version);

struct TaskStatusSet {
  GlobalId id;
  // As the source reads it back after the write.
  api::Status status;
  // One per task it delivers, re-evaluated after the write; empty when it
  // delivers none.
  std::vector<Delivered> delivered;
  ExpectedWrite expected_write;

  friend bool operator==(const TaskStatusSet&, const TaskStatusSet&) = default;
};

struct TaskPrioritySet {
  GlobalId id;
  // As the source reads it back after the write.
  api::Priority priority = api::Priority::none;
  ExpectedWrite expected_write;

  friend bool operator==(const TaskPrioritySet&, const TaskPrioritySet&) = default;
};

struct TaskContentSet {
  GlobalId id;
  ExpectedWrite expected_write;

  friend bool operator==(const TaskContentSet&, const TaskContentSet&) = default;
};

// The guard is shown the category's word. Once the status landed, every
// task the answered task delivers is kept in step with it (a status write
// drops no delivered task); a delivered task that could not be is a
// `failed` entry, never the routine's failure.
std::expected<TaskStatusSet, EngineError> engine_set_status(const Engine& engine,
                                                            const GlobalId& task,
                                                            api::StatusCategory category);

// The guard is shown the priority's word. A source declaring priority
// unsupported is refused whatever the priority, `none` included: there is
// nothing there to clear.
std::expected<TaskPrioritySet, EngineError> engine_set_priority(const Engine& engine,
                                                                const GlobalId& task,
                                                                api::Priority priority);

// The guard is shown the whole new content; the source stores it unchanged.
std::expected<TaskContentSet, EngineError> engine_set_content(const Engine& engine,
                                                              const GlobalId& task,
                                                              const std::string& content);

// The published schemas of these reports.
platform::json_schema::TypeDef task_status_set_schema();
platform::json_schema::TypeDef task_priority_set_schema();
platform::json_schema::TypeDef task_content_set_schema();

}  // namespace veltrax::core
