/*
 * Renders several task details as text blocks, pairing each with the requested id at the same
 * position.
 */
#include "veltrax/render/detail_text.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "veltrax/render/item_text.hpp"

namespace veltrax::cli::render {

std::string render_task_details_text(const std::vector<core::GlobalId>& ids,
                                     const core::TaskDetails& details, const TextStyle& style) {
  // The shorter list sets the number of blocks: 3 ids with 2 details give 2 blocks, and neither
  // list is read past its end.
  const std::size_t count = std::min(ids.size(), details.details.size());
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    const auto& detail = details.details[i];
    if (i > 0) out += "\n---\n\n";
    // Only the first item is shown. Failures are listed below in either case, so a block can hold
    // both a task and errors.
    if (const auto& items = detail.response.items; !items.empty()) {
      out += render_task_text(items.front().id.to_string(), items.front().item, detail.comments,
                              detail.assets, style);
    } else {
      out += style.cell(ids[i].to_string()) + "\n";
    }
    for (const auto& failure : detail.response.errors) {
      out += fmt::format("error: source {} could not answer: {}\n", style.cell(failure.source),
                         style.show(failure.error.display()));
    }
  }
  return out;
}

}  // namespace veltrax::cli::render
