// The text forms of the setup reports of `sources fields`.
#pragma once

#include <string>

#include "veltrax-github-projects/reports.hpp"
#include "veltrax-linear/report.hpp"

namespace veltrax::cli::render {

// One line per mapped name: its kind, category and name, and whether Linear
// has it, of which type, or whether this run created it; `refused` is left
// to the failure that follows.
std::string render_status_names_text(const linear::StatusNamesReport& report);

// One line: the names a GitHub board's Status field lacked, and whether they
// were added; the existing options are not shown.
std::string render_status_options_text(const github::StatusOptionsReport& report);

}  // namespace veltrax::cli::render
