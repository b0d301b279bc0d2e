#include "veltrax/render/setup_text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace veltrax::cli::render {

std::string render_status_names_text(const linear::StatusNamesReport& report) {
  const std::string& source = report.source.str();
  if (report.names.empty()) return fmt::format("{}: status_mapping names no status\n", source);
  std::string text;
  for (const linear::MappedStatusName& row : report.names) {
    const std::string place = row.kind == api::ItemKind::task
                                  ? fmt::format("workflow state of team {}", report.team)
                                  : std::string("project status of this workspace");
    const std::string_view expected = linear::status_type_for_category(row.category, row.kind);
    std::string sentence;
    if (std::holds_alternative<linear::FoundMissing>(row.found)) {
      sentence = fmt::format("missing: no {} has that name", place);
    } else if (const auto* created = std::get_if<linear::FoundCreated>(&row.found)) {
      sentence = fmt::format("created as a {} ({})", place, created->type);
    } else {
      const std::string& type = std::get<linear::FoundPresent>(row.found).type;
      sentence = type == expected ? fmt::format("present as a {} ({})", place, type)
                                  : fmt::format(
                                        "present as a {} ({}; {} is created as {}, and this one is "
                                        "left as it is)",
                                        place, type, api::word(row.category), expected);
    }
    text += fmt::format("{}: {} {} -> {}: {}\n", source, api::word(row.kind),
                        api::word(row.category), row.name.str(), sentence);
  }
  return text;
}

std::string render_status_options_text(const github::StatusOptionsReport& report) {
  const std::string missing = report.missing.empty()
                                  ? std::string("none")
                                  : fmt::format("{}", fmt::join(report.missing, ", "));
  if (report.outcome == github::StatusOptionsOutcome::applied) {
    return fmt::format("{}: added and verified: {}\n", report.source.str(), missing);
  }
  return fmt::format("{}: missing configured Status options: {}\n", report.source.str(), missing);
}

}  // namespace veltrax::cli::render
