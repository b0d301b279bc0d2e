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

std::vector<GlobalId> qualified_delivers(const std::vector<api::TaskRef>& delivers,
                                         std::string_view source) {
  std::vector<GlobalId> out;
  for (const auto& entry : delivers) {
    std::string text = entry.str();
    if (!entry.is_qualified()) text = std::string(source) + ":" + text;
    if (auto id = GlobalId::from_str(text)) out.push_back(std::move(*id));
  }
  return out;
}

}  // namespace veltrax::core
