// Putting a new metadata map into the slot at the end of an item's body:
// the body is sent only when it changes, and the caller's record is brought
// up to date so that it can be stored afterwards.
#pragma once

#include <expected>

#include "veltrax-github-projects/records.hpp"
#include "veltrax-plugin-api/error.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::github {

struct GitHubProjectsSource;

// On success `record` holds the new body, its content and its slot. A failed
// body write leaves the record as it was.
std::expected<void, api::SourceError> rewrite_metadata_slot(GitHubProjectsSource& source,
                                                            Resolved& record,
                                                            const api::Metadata& metadata);

}  // namespace veltrax::github
