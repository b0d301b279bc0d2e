// The task writes of the Linear source beyond the `TaskSource` overrides:
// the two steps several of them share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrax-linear/team.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::linear {

// Sets the issue's workflow state for `category` and answers the issue as
// the mutation's answer gives it; none when Linear does not know the id (an
// identifier or an id) or the issue is archived. A failed mutation drops
// the cached team context.
SourceResult<std::optional<api::Task>> write_status_and_read(LinearSource& source,
                                                             const api::NativeId& id,
                                                             api::StatusCategory category);

// Replaces the issue's whole description (null for none), checking that the
// answer names the issue written.
SourceResult<void> write_issue_description(const LinearSource& source, const api::NativeId& id,
                                           const std::optional<std::string>& description);

// A delivery list checked against the task `own` itself and repeats, then
// qualified with the source's name as the metadata slot stores it; a
// refusal is `refused`.
SourceResult<std::vector<std::string>> qualified_ref_list(const LinearSource& source,
                                                          std::string_view key,
                                                          const api::NativeId& own,
                                                          const std::vector<api::TaskRef>& list);

// Linear's number of a priority: none 0, urgent 1, high 2, medium 3, low 4.
int linear_priority_number(api::Priority priority);

}  // namespace veltrax::linear
