// The text form of `task show` given several ids.
#pragma once

#include <string>
#include <vector>

#include "veltrax-core/engine/details.hpp"
#include "veltrax-core/global_id.hpp"
#include "veltrax/render/text.hpp"

namespace veltrax::cli::render {

// One block per requested id paired with its detail: the task with its
// comments and assets (or the id alone when the detail holds no task), then
// an "error: source ... could not answer: ..." line per failure. Blocks are
// joined with "\n---\n\n".
std::string render_task_details_text(const std::vector<core::GlobalId>& ids,
                                     const core::TaskDetails& details, const TextStyle& style);

}  // namespace veltrax::cli::render
