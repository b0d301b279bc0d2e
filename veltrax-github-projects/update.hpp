// The targeted update of one task on the board: a new title, content,
// status, priority, metadata keys, `delivers` list and `depends_on` list, any
// of them absent. Everything is checked and decided before the first
// mutation; then at most one board field write (every value and clear of the
// update together), the blocked-by relations brought in line by difference,
// and one issue or draft update carrying the title, body and issue state.
// Nothing is read after the writes: the answer is the record as the update
// changed it.
#pragma once

#include <optional>

#include "veltrax-plugin-api/id.hpp"
#include "veltrax-plugin-api/source.hpp"
#include "veltrax-plugin-api/update.hpp"

namespace veltrax::github {

struct GitHubProjectsSource;

// None when the board holds no task with that id. A failure after an earlier
// write of the update landed says what GitHub took.
api::SourceResult<std::optional<api::TaskUpdateOutcome>> update_task(GitHubProjectsSource& source,
                                                                     const api::NativeId& id,
                                                                     const api::TaskUpdate& update);

}  // namespace veltrax::github
