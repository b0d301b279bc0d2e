/*
 * Setters for a task's status, priority and content that share one course: find the source, refuse
 * what it cannot take, guard what will be sent, write once, then collect the cache's record of the
 * write. Each step that fails ends the routine with its own error, so the write is sent only after
 * the checks before it have passed. `expect_task_version` has to run ahead of a setter for its
 * version to count. The status setter alone goes on to other tasks, the ones its task delivers.
 */
#include "veltrax-core/engine/field_writes.hpp"

#include <utility>

#include "veltrax-core/engine/boundary.hpp"
#include "veltrax-core/engine/copy/qualify.hpp"
#include "veltrax-core/engine/delivery.hpp"
#include "veltrax-core/engine/helpers.hpp"

namespace veltrax::core {
namespace {

namespace ee = engine_error;

// Reads what the source declares about itself. The status setter does without it, as
// `status_writable_source_named` joins the lookup and the refusal.
bool without_write_side(SourceHandle source) {
  return source.get().source->writes() == api::WriteSupport::unsupported;
}

// Supplies the item kind and both forms of the id, so the setters differ only in the surfaces they
// fill: a word goes under `metadata`, free text under `text`.
std::expected<void, EngineError> guard_task_field(const Engine& engine, const GlobalId& task,
                                                  WriteSurfaces surfaces) {
  return guard_public_write(engine, task.source, api::RenderedItemKind::task, task.native,
                            task.to_string(), surfaces);
}

}  // namespace

std::expected<void, EngineError> expect_task_version(const Engine& engine, const GlobalId& task,
                                                     std::string version) {
  auto note = apply_expected_version(engine, task.source, std::move(version));
  if (!note) return std::unexpected(std::move(note).error());
  // Claimed at once: the write's reads and the write itself are this task's.
  record_cache_use(engine, task.source, task.native);
  return {};
}

std::expected<TaskStatusSet, EngineError> engine_set_status(const Engine& engine,
                                                            const GlobalId& task,
                                                            api::StatusCategory category) {
  auto source = status_writable_source_named(engine, task.source);
  if (!source) return std::unexpected(std::move(source).error());
  WriteSurfaces surfaces;
  surfaces.metadata.push_back(status_category_word(category));
  if (auto guarded = guard_task_field(engine, task, std::move(surfaces)); !guarded) {
    return std::unexpected(std::move(guarded).error());
  }
  auto written = source->get().source->set_task_status_and_read(task.native, category);
  // The answer has two layers: an error means the source failed, an empty value inside a success
  // means it holds no such task. Both must be ruled out before `**written` is read.
  if (!written) return std::unexpected(ee::SourceFailed{task.source, std::move(written).error()});
  if (!*written) return std::unexpected(no_such_task_error(task));
  const api::Task& answered = **written;
  // Taken before the delivered tasks are dealt with. With no record, the report carries a default
  // `ExpectedWrite`.
  auto expected = take_sent_write(engine, task).value_or(ExpectedWrite{});

  // Passed below as both lists, because a status write leaves what the task delivers unchanged.
  const std::vector<GlobalId> delivers = qualified_delivers(answered.delivers, task.source);
  auto delivered = keep_delivered_in_step(engine, task, answered, delivers, delivers);
  return TaskStatusSet{task, answered.status, std::move(delivered), std::move(expected)};
}

std::expected<TaskPrioritySet, EngineError> engine_set_priority(const Engine& engine,
                                                                const GlobalId& task,
                                                                api::Priority priority) {
  auto source = built_source_named(engine, task.source);
  if (!source) return std::unexpected(std::move(source).error());
  // Tested ahead of the priority capability, so a source with neither a write side nor priorities
  // is reported as `PriorityNotWritable`, not `NoPriority`.
  if (without_write_side(*source)) {
    return std::unexpected(ee::PriorityNotWritable{task.source, source_kind(*source)});
  }
  if (source->get().source->capabilities().priority == api::Support::unsupported) {
    return std::unexpected(
        ee::NoPriority{task.source, task.to_string(), priority, source_kind(*source)});
  }
  WriteSurfaces surfaces;
  surfaces.metadata.emplace_back(api::word(priority));
  if (auto guarded = guard_task_field(engine, task, std::move(surfaces)); !guarded) {
    return std::unexpected(std::move(guarded).error());
  }
  auto written = source->get().source->set_task_priority(task.native, priority);
  if (!written) return std::unexpected(ee::SourceFailed{task.source, std::move(written).error()});
  if (!*written) return std::unexpected(no_such_task_error(task));
  return TaskPrioritySet{task, **written, take_sent_write(engine, task).value_or(ExpectedWrite{})};
}

std::expected<TaskContentSet, EngineError> engine_set_content(const Engine& engine,
                                                              const GlobalId& task,
                                                              const std::string& content) {
  auto source = built_source_named(engine, task.source);
  if (!source) return std::unexpected(std::move(source).error());
  if (without_write_side(*source)) {
    return std::unexpected(ee::ContentNotWritable{task.source, source_kind(*source)});
  }
  WriteSurfaces surfaces;
  // The guard gets a copy, since the surfaces are moved away and `content` is still needed for the
  // write.
  surfaces.text.push_back(content);
  if (auto guarded = guard_task_field(engine, task, std::move(surfaces)); !guarded) {
    return std::unexpected(std::move(guarded).error());
  }
  auto written = source->get().source->set_task_content(task.native, content);
  if (!written) return std::unexpected(ee::SourceFailed{task.source, std::move(written).error()});
  if (!*written) return std::unexpected(no_such_task_error(task));
  return TaskContentSet{task, take_sent_write(engine, task).value_or(ExpectedWrite{})};
}

}  // namespace veltrax::core
