// The answers of `config trust` as text, without a final line feed.
#pragma once

#include <optional>
#include <string>

#include "veltrax-core/config/trust.hpp"
#include "veltrax/render/text.hpp"

namespace veltrax::cli::render {

// "trusted <document>, in <file>", or what was already so; the same for a
// revoked trust. `through` names the link the document was reached by.
std::string render_project_trust_text(const core::config::ProjectTrust& report, bool revoke,
                                      const std::optional<std::string>& through,
                                      const TextStyle& style);

// One trusted document a line, "(missing)" after one no longer there; "no
// project document is trusted" when the file lists none.
std::string render_trusted_projects_text(const core::config::TrustedProjects& report,
                                         const TextStyle& style);

}  // namespace veltrax::cli::render
