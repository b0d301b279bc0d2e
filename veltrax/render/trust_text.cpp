/*
 * Words the outcome of trusting or revoking a project document, and the list of trusted ones. The
 * first function picks among four sentences by the requested action and whether it changed
 * anything; the second writes one path per line. Both style paths as cells, and neither ends its
 * text with a line feed.
 */
#include "veltrax/render/trust_text.hpp"

#include <fmt/format.h>

namespace veltrax::cli::render {

std::string render_project_trust_text(const core::config::ProjectTrust& report, bool revoke,
                                      const std::optional<std::string>& through,
                                      const TextStyle& style) {
  // The path is styled before the link note is added, so the note's own words are not passed
  // through the style.
  std::string document = style.cell(report.document);
  // Its settings and relative paths are that file's, wherever the link is.
  if (through) document += fmt::format(" (which {} links to)", style.cell(*through));
  const std::string file = style.cell(report.trust_file);
  // An unchanged report is no failure: the sentence says that the document was already in the
  // requested state.
  if (revoke) {
    return report.changed ? fmt::format("no longer trusted: {}, removed from {}", document, file)
                          : fmt::format("not trusted: {} is not listed in {}", document, file);
  }
  return report.changed ? fmt::format("trusted {}, added to {}", document, file)
                        : fmt::format("already trusted: {} is listed in {}", document, file);
}

std::string render_trusted_projects_text(const core::config::TrustedProjects& report,
                                         const TextStyle& style) {
  if (report.documents.empty()) {
    return fmt::format("no project document is trusted: {} lists none",
                       style.cell(report.trust_file));
  }
  std::string text;
  for (const auto& document : report.documents) {
    // The separator goes before each later path, so no line feed trails the last one.
    if (!text.empty()) text += '\n';
    text += style.cell(document.path);
    if (!document.exists) text += " (missing)";
  }
  return text;
}

}  // namespace veltrax::cli::render
