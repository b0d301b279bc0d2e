/*
 * Turns the setup reports of Linear and GitHub sources into sentences, each line prefixed with the
 * source name. The fields report walks its board fields, then its metadata fields, and hands each
 * row to a helper that picks a sentence from the row's outcome. The helpers return neither prefix
 * nor newline; their caller adds both. Nothing here changes a source: what was found, added or
 * created is read from the report.
 */
#include "veltrax/render/setup_text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace veltrax::cli::render {

std::string render_status_names_text(const linear::StatusNamesReport& report) {
  const std::string& source = report.source.str();
  // Without this line an empty mapping would print nothing at all.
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
      // std::get throws std::bad_variant_access if found holds another alternative, so a new kind
      // of finding needs its own branch above.
      const std::string& type = std::get<linear::FoundPresent>(row.found).type;
      // A status of another type still counts as present; the longer sentence names both its type
      // and the expected one.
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
  // The same list means names now added when the outcome is applied, and names still lacking for
  // the other outcomes, where an empty list reads "none".
  if (report.outcome == github::StatusOptionsOutcome::applied) {
    return fmt::format("{}: added and verified: {}\n", report.source.str(), missing);
  }
  return fmt::format("{}: missing configured Status options: {}\n", report.source.str(), missing);
}

namespace {

// The missing names of one board field: per kind when the report says which
// kind needs which, else as one list.
std::string fields_missing_list(const github::FieldReport& row) {
  // Tested before kinds, so a row with nothing missing reads "none" even if kinds has entries.
  // Otherwise each kind gives "<kind>: A, B" and the kinds are joined with "; ".
  if (row.missing.empty()) return "none";
  if (row.kinds.empty()) return fmt::format("{}", fmt::join(row.missing, ", "));
  std::vector<std::string> parts;
  for (const github::KindMissing& kind : row.kinds) {
    parts.push_back(fmt::format("{}: {}", api::word(kind.kind), fmt::join(kind.missing, ", ")));
  }
  return fmt::format("{}", fmt::join(parts, "; "));
}

std::string fields_board_sentence(const github::FieldReport& row) {
  const std::string_view field = github::word(row.field);
  const std::string list = fields_missing_list(row);
  // A planned row whose field exists breaks out to the shared sentence at the end, as an unchanged
  // one does: lacking X and Y, it reads "missing configured <field> options: X, Y".
  switch (row.outcome) {
    case github::FieldOutcome::planned:
      if (!row.exists) return fmt::format("no {} field; would create it with: {}", field, list);
      break;
    case github::FieldOutcome::unchanged:
      break;
    case github::FieldOutcome::applied:
      return fmt::format("added and verified {} options: {}", field, list);
    case github::FieldOutcome::created:
      return fmt::format("created the {} field with: {}", field, list);
  }
  return fmt::format("missing configured {} options: {}", field, list);
}

std::string fields_metadata_sentence(const github::MetadataFieldReport& row) {
  // A key k with the path a, b reads "k at a.b"; without a path it is the bare key.
  const std::string target =
      row.path.empty() ? row.key : fmt::format("{} at {}", row.key, fmt::join(row.path, "."));
  // Checked before the outcome, so a field of the wrong type is never announced as created or
  // planned, whatever outcome its row carries.
  if (row.conflict) {
    return fmt::format(
        "the {} field is a {} field, not a text field, so {} cannot be projected onto it; it is "
        "left as it is — rename or remove it",
        row.field, row.conflict->str(), target);
  }
  if (row.outcome == github::FieldOutcome::created) {
    return fmt::format("created the {} text field for {}", row.field, target);
  }
  if (row.outcome == github::FieldOutcome::planned && !row.exists) {
    return fmt::format("no {} text field; would create it for {}", row.field, target);
  }
  return fmt::format("the {} text field for {} is there", row.field, target);
}

}  // namespace

std::string render_fields_report_text(const github::FieldsReport& report) {
  const std::string& source = report.source.str();
  std::string text;
  for (const github::FieldReport& row : report.fields) {
    text += fmt::format("{}: {}\n", source, fields_board_sentence(row));
  }
  for (const github::MetadataFieldReport& row : report.metadata_fields) {
    text += fmt::format("{}: {}\n", source, fields_metadata_sentence(row));
  }
  return text;
}

}  // namespace veltrax::cli::render
