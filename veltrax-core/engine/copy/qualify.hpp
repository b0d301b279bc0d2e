// Filing a task under its qualified id: the engine's rows and the copy's
// reads carry a task's delivery lists qualified with the task's source, so
// that each entry names its task wherever the row travels.
#pragma once

#include "veltrax-core/engine/result.hpp"
#include "veltrax-core/global_id.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::core {

// {`id`, the task} with every `delivers` and `delivered_by` entry that holds
// no colon rewritten `<id.source>:<entry>`; qualified entries stay as they are.
Qualified<api::Task> qualified_ids_of(api::Task task, const GlobalId& id);

}  // namespace veltrax::core
