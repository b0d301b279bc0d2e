// Whether an item of a GitHub Projects source is public: it is when its
// board's project is public or the repository holding its issue is. The two
// reads run together; a draft has no repository and only the project
// counts.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "veltrax-github-projects/assets.hpp"
#include "veltrax-plugin-api/capability.hpp"
#include "veltrax-plugin-api/error.hpp"

namespace veltrax::github {

struct GitHubProjectsSource;

using VisibilityAnswer = std::expected<api::StoreVisibility, api::SourceError>;

// The project read on the caller's thread and the repository read on a
// second one, both awaited; the project's error wins over the repository's.
VisibilityAnswer resolve_visibility(GitHubProjectsSource& source,
                                    const std::optional<OwnerName>& repository);

VisibilityAnswer read_project_visibility(GitHubProjectsSource& source);

// One REST GET of the repository, recorded whatever comes of it; `private`
// without a request when there is no repository.
VisibilityAnswer read_repository_visibility(GitHubProjectsSource& source,
                                            const std::optional<OwnerName>& repository);

// `unavailable` "source {} could not read whether repository {} is public: {}".
api::SourceError repository_visibility_error(std::string_view source_name,
                                             const OwnerName& repository, std::string_view detail);

}  // namespace veltrax::github
