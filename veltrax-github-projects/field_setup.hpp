// The guarded setup of a board's fields behind `sources fields`: the only
// place the source creates a board field or option. It plans the options
// the Status field lacks, the Priority field when the source maps
// priorities, and the text fields its metadata is projected onto; with
// `apply` it adds what is missing, keeping every existing option's id,
// name, colour and description, then reads the board back and checks that
// nothing else moved. It never creates Status and never changes a field of
// another type that holds a wanted name. A failure after a change says what
// was changed and carries every item's values from before the first write,
// so that they can be restored by hand.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "veltrax-github-projects/reports.hpp"
#include "veltrax-github-projects/snapshot.hpp"
#include "veltrax-plugin-api/error.hpp"

namespace veltrax::github {

struct GitHubProjectsSource;

// The plan, or with `apply` the verified outcome.
std::expected<FieldsReport, api::SourceError> apply_board_fields(GitHubProjectsSource& source,
                                                                 bool apply);

// The pre-write assignments of the report's fields: one member per field
// (`Priority` before `Status`), each the items in board order with the
// option each held, indented by two spaces.
std::expected<std::string, api::SourceError> render_field_recovery_snapshot(
    const std::vector<FieldReport>& fields, const FieldSnapshot& before);

}  // namespace veltrax::github
