// Filing a task under its qualified id: the engine's rows and the copy's
// reads carry a task's delivery lists qualified with the task's source, so
// that each entry names its task wherever the row travels.
#pragma once

#include <string_view>
#include <vector>

#include "veltrax-core/engine/result.hpp"
#include "veltrax-core/global_id.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::core {

// {`id`, the task} with every `delivers` and `delivered_by` entry that holds
// no colon rewritten `<id.source>:<entry>`; qualified entries stay as they are.
Qualified<api::Task> qualified_ids_of(api::Task task, const GlobalId& id);

// The tasks a `delivers` list of a task of `source` names: an entry without
// a colon is a native id of `source`; an entry that even so does not read as
// a qualified id is left out. Order kept.
std::vector<GlobalId> qualified_delivers(const std::vector<api::TaskRef>& delivers,
                                         std::string_view source);

}  // namespace veltrax::core
