// The project and document writes of the Linear source beyond the
// `TaskSource` overrides: the content write the two metadata writes share.
#pragma once

#include <optional>
#include <string>

#include "veltrax-linear/team.hpp"
#include "veltrax-plugin-api/source.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::linear {

// The items whose text Linear calls `content`.
enum class ContentItemKind { project, document };

// Replaces the project's or document's whole content (null for none),
// checking that the answer names the item written.
SourceResult<void> write_item_content(const LinearSource& source, ContentItemKind kind,
                                      const api::NativeId& id,
                                      const std::optional<std::string>& content);

// The checks and lookups of `write_project` and `write_document`, without
// their mutations.
SourceResult<void> check_project_write(LinearSource& source, const api::ProjectWrite& write);
SourceResult<void> check_document_write(LinearSource& source, const api::DocumentWrite& write);

}  // namespace veltrax::linear
