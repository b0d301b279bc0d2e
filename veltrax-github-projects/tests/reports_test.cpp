/*
 * Pins the checks on Status option ids and board field types, and the exact JSON that the status
 * options and fields reports turn into. Reports are built by hand and compared as compact text, so
 * a change in member order, spelling or presence fails here. The helpers build validated values
 * from plain text for those reports.
 */
#include "veltrax-github-projects/reports.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/json_value.hpp"
#include "platform/json_write.hpp"

namespace veltrax::github {
namespace {

// Both validation results are dereferenced unchecked, so the id and name passed here must be ones
// the validators accept.
StatusOption option(std::string id, std::string name, api::StatusOptionColor color,
                    std::string description) {
  return {*validate_status_option_id(std::move(id)), *validate_status_option_name(std::move(name)),
          color, std::move(description)};
}

api::SourceName source_name(std::string_view text) {
  return *api::SourceName::create(text);
}

TEST(StatusOptionIdCheck, RefusesOnlyBlankTextsAndKeepsSpaces) {
  EXPECT_EQ(validate_status_option_id(" x ")->str(), " x ");
  // The no-break space counts as blank too, so a check for ASCII whitespace alone would not pass.
  for (const char* blank : {"", "   ", "\t", "\u00a0"}) {
    EXPECT_EQ(validate_status_option_id(blank).error(), "a GitHub Status option id cannot be blank")
        << blank;
  }
}

TEST(NonTextFieldTypeCheck, LooksAtTheFirstCharacterOnly) {
  // Lower-case text and TEXT with a trailing space are accepted because the refusal of TEXT
  // further down is an exact match, with no trimming or case folding.
  for (const char* accepted : {"SINGLE_SELECT", "TEXTAREA", "text", "TEXT ", "ProjectV2Field"}) {
    auto type = validate_field_type_name(accepted);
    ASSERT_TRUE(type) << accepted;
    EXPECT_EQ(type->str(), accepted);
  }
  // Leading whitespace is refused even when a name follows, unlike in option ids, where it is
  // kept.
  for (const char* blank : {"", " TEXT", "\tX", "\u00a0DATE"}) {
    EXPECT_EQ(validate_field_type_name(blank).error(),
              "a board field's type cannot be blank or begin with whitespace")
        << blank;
  }
  EXPECT_EQ(validate_field_type_name("TEXT").error(),
            "a TEXT field is no conflict for a projected text field");
}

TEST(StatusOptionsReportJson, WritesEveryMemberInOrder) {
  const StatusOptionsReport report{
      source_name("board"),
      {},
      StatusOptionsOutcome::unchanged,
      {option("o1", "Todo", api::StatusOptionColor::gray, ""),
       option("o2", "In Progress", api::StatusOptionColor::yellow, "Doing it")}};
  // Empty values are still written here: missing appears as [] and the first description as an
  // empty string.
  EXPECT_EQ(platform::to_compact(report),
            R"({"source":"board","missing":[],"outcome":"unchanged","existing":[)"
            R"({"id":"o1","name":"Todo","color":"GRAY","description":""},)"
            R"({"id":"o2","name":"In Progress","color":"YELLOW","description":"Doing it"}]})");
}

TEST(FieldsReportJson, LeavesOutEmptyListsAndAbsentConflict) {
  FieldsReport report{source_name("board"), {}, {}};
  report.fields.push_back({BoardField::status, true, {}, {}, FieldOutcome::unchanged, {}});
  report.fields.push_back(
      {BoardField::priority, false, {"Urgent", "Low"}, {}, FieldOutcome::planned, {}});
  // Of the empty lists, kinds and metadata_fields are left out, while missing and existing stay as
  // [].
  EXPECT_EQ(platform::to_compact(report),
            R"({"source":"board","fields":[)"
            R"({"field":"Status","exists":true,"missing":[],"outcome":"unchanged","existing":[]},)"
            R"({"field":"Priority","exists":false,"missing":["Urgent","Low"],"outcome":"planned",)"
            R"("existing":[]}]})");

  report.fields[0].missing = {"Queued"};
  // One option can be missing for several item kinds; the field's own list names Queued once and
  // kinds repeats it per kind.
  report.fields[0].kinds = {{api::ItemKind::task, {"Queued"}},
                            {api::ItemKind::project, {"Queued"}}};
  report.fields[0].outcome = FieldOutcome::applied;
  report.metadata_fields.push_back({"Team", "acme.team", {}, false, {}, FieldOutcome::created});
  report.metadata_fields.push_back({"Area",
                                    "acme.area",
                                    {"a", "b"},
                                    true,
                                    *validate_field_type_name("SINGLE_SELECT"),
                                    FieldOutcome::unchanged});
  const auto value = platform::to_value(report);
  EXPECT_EQ(value["fields"][0]["kinds"].dump(),
            R"([{"kind":"task","missing":["Queued"]},{"kind":"project","missing":["Queued"]}])");
  // Filling kinds on the first field must not make the member appear on the second, whose list is
  // still empty.
  EXPECT_FALSE(value["fields"][1].contains("kinds"));
  // A metadata field's empty path is written as [], whereas conflict appears only once it has a
  // value, as in the next field.
  EXPECT_EQ(platform::to_compact(report.metadata_fields[0]),
            R"({"field":"Team","key":"acme.team","path":[],"exists":false,"outcome":"created"})");
  EXPECT_EQ(platform::to_compact(report.metadata_fields[1]),
            R"({"field":"Area","key":"acme.area","path":["a","b"],"exists":true,)"
            R"("conflict":"SINGLE_SELECT","outcome":"unchanged"})");
}

}  // namespace
}  // namespace veltrax::github
