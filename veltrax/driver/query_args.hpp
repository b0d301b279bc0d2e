// The narrowing flags of the list verbs turned into the engine's queries,
// and the page arguments into a page request. Only the page token can be
// refused here; the other values were typed by the command line already.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "veltrax-core/engine/engine.hpp"
#include "veltrax-core/plan.hpp"
#include "veltrax/cli/records.hpp"
#include "veltrax/driver/failure.hpp"

namespace veltrax::driver {

api::StatusCategory api_status(cli::StatusCategory category);
api::Priority api_priority(cli::Priority priority);
api::TextFields api_fields(cli::TextFieldsChoice fields);
api::Direction api_direction(cli::Direction direction);
core::GlobalId core_id(const cli::GlobalId& id);

// `--label` as the labels every item must hold, `--not-label` as those it
// must not, `--status` in order, `--search` with `--in` when given.
core::Filters filters_arg(const cli::FilterArgs& args);
core::DocumentFilters document_filters_arg(const cli::DocumentFilterArgs& args);

// `--no-project`: items in no project; `--project` naming a configured
// source by a qualified id: that one project; any other `--project` text
// (colons included): a native id asked of every source. Never refused.
core::ProjectNarrowing project_filter_arg(const core::Engine& engine,
                                          const std::optional<std::string>& project,
                                          bool no_project);

struct PageRequest {
  std::uint32_t limit = 0;
  std::optional<std::string> token;
};

// The limit is `--limit`, else the configured page size. A token that does
// not decode is refused with kind "page-token"; one that does is carried on
// as given, for the engine to check against the query it resumes.
std::expected<PageRequest, Failure> page_request_arg(const cli::PageArgs& args,
                                                     std::uint32_t page_size);

}  // namespace veltrax::driver
