#include "veltrax-core/engine/update.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "veltrax-core/engine/answered.hpp"
#include "veltrax-core/engine/boundary.hpp"
#include "veltrax-core/engine/copy/deps.hpp"
#include "veltrax-core/engine/copy/qualify.hpp"
#include "veltrax-core/engine/copy/report.hpp"
#include "veltrax-core/engine/copy/resolve.hpp"
#include "veltrax-core/engine/copy/surface.hpp"
#include "veltrax-core/engine/cycle.hpp"
#include "veltrax-core/engine/delivery.hpp"
#include "veltrax-core/engine/helpers.hpp"

namespace veltrax::core {
namespace {

namespace ee = engine_error;

// What an update names in other fields, for the write boundary: each
// dependency target with its own kind, then each delivered task. Every text
// is qualified, so the boundary reads none as a bare id of its own.
std::vector<Reference> update_references(const api::TaskUpdate& update, const std::string& source) {
  std::vector<Reference> references;
  if (update.depends_on) {
    for (const api::DependencyEdge& edge : *update.depends_on) {
      const api::DependencyEndpoint& target = edge.to;
      std::string text = target.is_qualified() ? target.id() : source + ":" + target.id();
      references.push_back({std::move(text), target.kind()});
    }
  }
  if (update.delivers) {
    for (const api::TaskRef& entry : *update.delivers) {
      std::string text = entry.is_qualified() ? entry.str() : source + ":" + entry.str();
      references.push_back({std::move(text), api::ItemKind::task});
    }
  }
  return references;
}

// The native id `text` names in `source`: a bare id, or one qualified with
// that source's name; none for an item of another source.
std::optional<std::string> native_in(std::string_view source, std::string_view text,
                                     bool qualified) {
  if (!qualified) return std::string(text);
  const std::size_t colon = text.find(':');
  if (text.substr(0, colon) != source) return std::nullopt;
  return std::string(text.substr(colon + 1));
}

// The items an update names in the task's own source.
std::vector<NamedItem> named_in_source(const api::TaskUpdate& update, std::string_view source) {
  std::vector<NamedItem> named;
  if (update.depends_on) {
    for (const api::DependencyEdge& edge : *update.depends_on) {
      const api::DependencyEndpoint& target = edge.to;
      if (auto id = native_in(source, target.id(), target.is_qualified())) {
        named.push_back({ee::ReferenceField::depends_on, target.kind(), std::move(*id)});
      }
    }
  }
  if (update.delivers) {
    for (const api::TaskRef& entry : *update.delivers) {
      if (auto id = native_in(source, entry.str(), entry.is_qualified())) {
        named.push_back({ee::ReferenceField::delivers, api::ItemKind::task, std::move(*id)});
      }
    }
  }
  return named;
}

// Names each item of `named` (as `named_in_source` listed them from the
// update) by its own id `own` in the update's targets.
void own_named_items(api::TaskUpdate& update, std::string_view source,
                     const std::vector<NamedItem>& named, const std::vector<std::string>& own) {
  // The entries of `named` follow the update's targets in their order.
  std::size_t at = 0;
  const auto renamed = [&]() -> const std::string* {
    const std::size_t i = at++;
    return i < named.size() && own[i] != named[i].id ? &own[i] : nullptr;
  };
  if (update.depends_on) {
    for (api::DependencyEdge& edge : *update.depends_on) {
      const api::DependencyEndpoint& target = edge.to;
      if (!native_in(source, target.id(), target.is_qualified())) continue;
      // Bare, as the source is handed its own ids.
      if (const std::string* id = renamed())
        edge.to = api::DependencyEndpoint::local(*id, target.kind());
    }
  }
  if (update.delivers) {
    for (api::TaskRef& entry : *update.delivers) {
      if (!native_in(source, entry.str(), entry.is_qualified())) continue;
      const std::string* id = renamed();
      if (id == nullptr) continue;
      if (auto ref = api::parse_task_ref(*id)) entry = std::move(*ref);
    }
  }
}

// The source's meter; none when it keeps none or could not be read.
std::optional<api::Metering> read_metering(api::TaskSource& source) {
  auto reading = source.metering();
  if (!reading) return std::nullopt;
  return std::move(*reading);
}

}  // namespace

std::expected<TaskUpdated, EngineError> engine_update_task(const Engine& engine,
                                                           const GlobalId& task,
                                                           const api::TaskUpdate& update) {
  auto found = built_source_named(engine, task.source);
  if (!found) return std::unexpected(std::move(found).error());
  api::TaskSource& source = *found->get().source;
  if (source.writes() == api::WriteSupport::unsupported) {
    return std::unexpected(ee::UpdateNotWritable{task.source, source_kind(*found)});
  }
  if (auto conflict = api::check_metadata_set_remove(update); !conflict) {
    return std::unexpected(ee::SourceFailed{task.source, std::move(conflict).error()});
  }
  // Clearing a priority asks nothing of a source that holds none.
  if (update.priority && *update.priority != api::Priority::none &&
      source.capabilities().priority == api::Support::unsupported) {
    return std::unexpected(
        ee::NoPriority{task.source, task.to_string(), *update.priority, source_kind(*found)});
  }
  const std::string description = task.to_string();
  const auto named = named_in_source(update, task.source);
  auto held = check_named_items_held(*found, description, named);
  if (!held) return std::unexpected(std::move(held).error());
  // Each item named by its own id from here on, so that the cycle check,
  // the write and the delivery see one item under one name.
  api::TaskUpdate own_update = update;
  own_named_items(own_update, task.source, named, *held);
  std::optional<api::NativeId> own_task = task.native;
  if (update.depends_on && !update.depends_on->empty()) {
    // The cycle check compares the task's own id: it may be named by
    // another of its names too.
    auto read = source.get_task(task.native);
    if (!read) return std::unexpected(ee::SourceFailed{task.source, std::move(read).error()});
    if (!*read) return std::unexpected(no_such_task_error(task));
    auto own = answered_id(task, **read);
    if (!own) return std::unexpected(ee::SourceFailed{task.source, std::move(own).error()});
    own_task = std::move(own->native);
  }
  if (auto checked = check_reference_targets(engine, task.source, description,
                                             update_references(own_update, task.source));
      !checked) {
    return std::unexpected(std::move(checked).error());
  }
  if (update.depends_on) {
    if (auto acyclic = check_no_dependency_cycle(found->get(), api::ItemKind::task, own_task,
                                                 *own_update.depends_on);
        !acyclic) {
      EngineError failure = std::move(acyclic).error();
      if (const auto* failed = failure.get_if<ee::CopySourceFailed>()) {
        failure = source_failure(failed->source, failed->error);
      }
      return std::unexpected(std::move(failure));
    }
  }
  if (auto guarded = guard_public_write(engine, task.source, api::RenderedItemKind::task,
                                        task.native, description, task_update_surface(own_update));
      !guarded) {
    return std::unexpected(std::move(guarded).error());
  }

  // The task's own source is handed its own ids bare, as a create and a
  // copy hand them: there `src:T-2` and `T-2` name one task.
  api::TaskUpdate sent = own_update;
  if (sent.depends_on) bare_own_targets(*sent.depends_on, task.source);
  const auto before = read_metering(source);
  auto answered = source.update_task(task.native, sent);
  if (!answered) return std::unexpected(ee::SourceFailed{task.source, std::move(answered).error()});
  if (!*answered) return std::unexpected(no_such_task_error(task));
  api::TaskUpdateOutcome& outcome = **answered;

  std::vector<Delivered> delivered;
  if (own_update.status || own_update.delivers) {
    delivered = keep_delivered_in_step(engine, task, outcome.task,
                                       qualified_delivers(outcome.task.delivers, task.source),
                                       qualified_delivers(outcome.delivers_before, task.source));
  }
  const auto after = read_metering(source);
  auto spent = spent_between({before}, {after});
  auto expected = take_sent_write(engine, task).value_or(ExpectedWrite{});
  expected.spent.reset();

  return TaskUpdated{task,
                     qualified_ids_of(std::move(outcome.task), task).item,
                     std::move(outcome.written),
                     std::move(delivered),
                     std::move(spent),
                     std::move(expected)};
}

}  // namespace veltrax::core
