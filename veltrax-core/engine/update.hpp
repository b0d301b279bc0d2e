// The engine routine of `task update`: every field an update names, and
// nothing else, written to one task in one call to its source.
//
// Before anything is sent it refuses, in this order: a task of no
// configured source or of one that could not be built, a source without a
// write side, an update that both sets and removes one metadata key, a
// priority other than `none` for a source that holds none, a dependency or
// delivered task that cannot be named where the task lives (write
// boundary), and a write the public-write guard refuses. Once the update
// landed, naming a status or a `delivers` list (an empty one included)
// keeps every task it delivers, and every task it stopped delivering, in
// step with it.
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <vector>

#include "platform/json_schema/fwd.hpp"
#include "veltrax-core/cache/report.hpp"
#include "veltrax-core/engine/copy/records.hpp"
#include "veltrax-core/engine/engine.hpp"
#include "veltrax-core/engine/error.hpp"
#include "veltrax-core/global_id.hpp"
#include "veltrax-plugin-api/update.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::core {

struct TaskUpdated {
  GlobalId id;
  // As the source reads it back after the write, every `delivers` and
  // `delivered_by` entry qualified with its source.
  api::Task task;
  // What the source actually wrote; empty when every field named already
  // held its value.
  std::set<api::UpdatedField> written;
  // Empty unless the update named a status or a `delivers` list.
  std::vector<Delivered> delivered;
  // What the task's source says the update and the delivered tasks' reads
  // and writes spent; none when it keeps no meter.
  std::optional<Spent> spent;
  // Only `result` and `fallback` are reported: `spent` above is the meter's.
  ExpectedWrite expected_write;

  friend bool operator==(const TaskUpdated&, const TaskUpdated&) = default;
};

std::expected<TaskUpdated, EngineError> engine_update_task(const Engine& engine,
                                                           const GlobalId& task,
                                                           const api::TaskUpdate& update);

platform::json_schema::TypeDef task_updated_schema();

}  // namespace veltrax::core
