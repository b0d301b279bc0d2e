/*
 * Checks the text reports of the setup commands: where each configured status name was found or
 * created, and what was lacking or done for board and metadata fields. Small helpers fill the
 * report rows, and the rendered text is compared whole, each line opening with the source's name.
 * A row's outcome, whether the field exists and any conflict together choose the sentence. No
 * service is contacted, since the reports are built by hand.
 */
#include "veltrax/render/setup_text.hpp"

#include <gtest/gtest.h>

namespace veltrax::cli::render {
namespace {

using api::ItemKind;
using api::StatusCategory;

// The created name is dereferenced without a check, so callers must pass one that
// `StatusName::create` accepts.
linear::MappedStatusName setup_row(ItemKind kind, StatusCategory category, std::string name,
                                   linear::Found found) {
  return {kind, category, *api::StatusName::create(std::move(name)), std::move(found)};
}

TEST(RenderSetupText, StatusNamesSayWhereEachNameIsAndOfWhichType) {
  // No rows are given, and the report must still print a line, so that an empty mapping is not
  // mistaken for silence.
  linear::StatusNamesReport report{*api::SourceName::create("lin"), "ENG", {}, std::nullopt};
  EXPECT_EQ(render_status_names_text(report), "lin: status_mapping names no status\n");

  report.names = {
      setup_row(ItemKind::task, StatusCategory::todo, "Todo", linear::FoundPresent{"unstarted"}),
      setup_row(ItemKind::task, StatusCategory::done, "Shipped", linear::FoundMissing{}),
      setup_row(ItemKind::project, StatusCategory::todo, "Todo", linear::FoundPresent{"started"}),
      setup_row(ItemKind::project, StatusCategory::cancelled, "Dropped",
                linear::FoundCreated{"canceled"}),
  };
  // The refusal is the failure's to tell.
  report.refused = linear::RefusedCreate{ItemKind::project, *api::StatusName::create("X"), "no"};
  EXPECT_EQ(render_status_names_text(report),
            "lin: task todo -> Todo: present as a workflow state of team ENG (unstarted)\n"
            "lin: task done -> Shipped: missing: no workflow state of team ENG has that name\n"
            "lin: project todo -> Todo: present as a project status of this workspace (started; "
            "todo is created as planned, and this one is left as it is)\n"
            "lin: project cancelled -> Dropped: created as a project status of this workspace "
            "(canceled)\n");
}

// `missing` is one flat list of options, while `kinds` splits them by item kind. The argument
// order differs from the order of the report's fields, where `kinds` comes before the outcome.
github::FieldReport fields_row(github::BoardField field, bool exists,
                               std::vector<std::string> missing, github::FieldOutcome outcome,
                               std::vector<github::KindMissing> kinds = {}) {
  return {field, exists, std::move(missing), std::move(kinds), outcome, {}};
}

github::MetadataFieldReport fields_metadata(bool exists, github::FieldOutcome outcome,
                                            std::vector<std::string> path = {},
                                            std::string conflict = {}) {
  github::MetadataFieldReport row{"Team", "acme.team",  std::move(path),
                                  exists, std::nullopt, outcome};
  // An empty string stands for no conflict and leaves the field unset. Other text is validated as
  // a field type name and dereferenced unchecked, so it must be valid.
  if (!conflict.empty()) row.conflict = *github::validate_field_type_name(std::move(conflict));
  return row;
}

TEST(RenderSetupText, FieldsSayWhatEachFieldLackedOrWhatWasDone) {
  using github::BoardField;
  using github::FieldOutcome;
  // `Queued` is lacking for both kinds and so appears twice here, but once in the flat list passed
  // beside it.
  const std::vector<github::KindMissing> by_kind = {{ItemKind::task, {"Queued", "Blocked"}},
                                                    {ItemKind::project, {"Queued"}}};
  struct Case {
    github::FieldReport row;
    std::string line;
  };
  // Status rows print the options by kind, and Priority rows print the flat list. When nothing is
  // missing, `planned` and `unchanged` read the same. An absent field gives "would create" or
  // "created" depending on the outcome. The last check picks entries 2 and 4 by index, so a row
  // inserted before them changes what it covers.
  const Case board_rows[] = {
      {fields_row(BoardField::status, true, {"Queued", "Blocked"}, FieldOutcome::planned, by_kind),
       "gh: missing configured Status options: task: Queued, Blocked; project: Queued\n"},
      {fields_row(BoardField::status, true, {}, FieldOutcome::planned),
       "gh: missing configured Status options: none\n"},
      {fields_row(BoardField::status, true, {}, FieldOutcome::unchanged),
       "gh: missing configured Status options: none\n"},
      {fields_row(BoardField::status, true, {"Queued"}, FieldOutcome::applied,
                  {{ItemKind::task, {"Queued"}}}),
       "gh: added and verified Status options: task: Queued\n"},
      {fields_row(BoardField::priority, false, {"Urgent", "Low"}, FieldOutcome::planned),
       "gh: no Priority field; would create it with: Urgent, Low\n"},
      {fields_row(BoardField::priority, false, {"Urgent", "Low"}, FieldOutcome::created),
       "gh: created the Priority field with: Urgent, Low\n"},
      {fields_row(BoardField::priority, true, {"Low"}, FieldOutcome::applied),
       "gh: added and verified Priority options: Low\n"},
  };
  for (const Case& c : board_rows) {
    // Each report holds a single row and no metadata, so the expected line is the entire output.
    EXPECT_EQ(render_fields_report_text({*api::SourceName::create("gh"), {c.row}, {}}), c.line);
  }

  struct MetadataCase {
    github::MetadataFieldReport row;
    std::string line;
  };
  // The path is joined with dots, `lead` and `name` giving `lead.name`, and an empty path drops
  // the "at" part. In the last two rows a conflict decides the wording whatever the outcome,
  // because a field of another type already has the name. Entry 3 is used again by index in the
  // last check.
  const MetadataCase metadata_rows[] = {
      {fields_metadata(false, FieldOutcome::planned, {"lead", "name"}),
       "gh: no Team text field; would create it for acme.team at lead.name\n"},
      {fields_metadata(true, FieldOutcome::planned),
       "gh: the Team text field for acme.team is there\n"},
      {fields_metadata(true, FieldOutcome::unchanged),
       "gh: the Team text field for acme.team is there\n"},
      {fields_metadata(false, FieldOutcome::created),
       "gh: created the Team text field for acme.team\n"},
      {fields_metadata(false, FieldOutcome::unchanged, {"x"}, "NUMBER"),
       "gh: the Team field is a NUMBER field, not a text field, so acme.team at x cannot be "
       "projected onto it; it is left as it is — rename or remove it\n"},
      {fields_metadata(false, FieldOutcome::planned, {}, "ProjectV2SingleSelectField"),
       "gh: the Team field is a ProjectV2SingleSelectField field, not a text field, so acme.team "
       "cannot be projected onto it; it is left as it is — rename or remove it\n"},
  };
  for (const MetadataCase& c : metadata_rows) {
    // The board list is empty here, which shows that text fields are reported without any board
    // row before them.
    EXPECT_EQ(render_fields_report_text({*api::SourceName::create("gh"), {}, {c.row}}), c.line);
  }

  // Board fields first, each in the report's order, then the text fields.
  EXPECT_EQ(render_fields_report_text({*api::SourceName::create("gh"),
                                       {board_rows[2].row, board_rows[4].row},
                                       {metadata_rows[3].row}}),
            board_rows[2].line + board_rows[4].line + metadata_rows[3].line);
}

}  // namespace
}  // namespace veltrax::cli::render
