// The text forms of the setup reports of `sources fields` and
// `sources status-options`.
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

// One line per board field (Status, then Priority) and one per projected
// text field: what the board lacked, or what the setup did about it.
std::string render_fields_report_text(const github::FieldsReport& report);

}  // namespace veltrax::cli::render
