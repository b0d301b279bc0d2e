#include "veltrax-core/engine/copy/qualify.hpp"

#include <utility>

namespace veltrax::core {

namespace {

void qualify_list(std::vector<api::TaskRef>& list, const std::string& source) {
  for (auto& entry : list) {
    if (entry.is_qualified()) continue;
    // A bare entry is not empty, and the configured name is a source name,
    // so the qualified text always reads back.
    if (auto qualified = api::parse_task_ref(source + ":" + entry.str())) {
      entry = std::move(*qualified);
    }
  }
}

}  // namespace

Qualified<api::Task> qualified_ids_of(api::Task task, const GlobalId& id) {
  qualify_list(task.delivers, id.source);
  qualify_list(task.delivered_by, id.source);
  return {id, std::move(task)};
}

}  // namespace veltrax::core
