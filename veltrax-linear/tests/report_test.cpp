/*
 * Pins how a status category maps to the Linear state type for a task or a project, and how a
 * StatusNamesReport is written as compact JSON. The report's expected_type values follow that same
 * mapping, so a change to it shows up in both tests.
 */
#include "veltrax-linear/report.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace veltrax::linear {
namespace {

using api::ItemKind;
using api::StatusCategory;

// The text has to be a valid status name, since the result is dereferenced directly.
api::StatusName report_name(std::string text) {
  return *api::StatusName::create(std::move(text));
}

TEST(LinearReport, TypeOfEachCategoryAndKind) {
  struct Case {
    StatusCategory category;
    std::string_view task;
    std::string_view project;
  };
  const Case cases[] = {
      {StatusCategory::draft, "backlog", "backlog"},
      {StatusCategory::backlog, "backlog", "backlog"},
      {StatusCategory::todo, "unstarted", "planned"},
      {StatusCategory::queued, "unstarted", "planned"},
      {StatusCategory::in_progress, "started", "started"},
      {StatusCategory::done, "completed", "completed"},
      {StatusCategory::cancelled, "canceled", "canceled"},
      {StatusCategory::unknown, "started", "started"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(status_type_for_category(c.category, ItemKind::task), c.task) << c.task;
    EXPECT_EQ(status_type_for_category(c.category, ItemKind::project), c.project) << c.project;
  }
}

TEST(LinearReport, WritesEachFoundStateAndRefusedOnlyWhenThere) {
  StatusNamesReport report{
      *api::SourceName::create("lin"),
      " ENG ",
      {{ItemKind::task, StatusCategory::todo, report_name("Todo"), FoundPresent{"started"}},
       {ItemKind::project, StatusCategory::todo, report_name("Todo"), FoundMissing{}},
       {ItemKind::project, StatusCategory::done, report_name("Done"), FoundCreated{"completed"}}},
      std::nullopt};
  // Compared as text, so key order counts. A present state of the wrong type is reported with both
  // types, a missing one has no type, and a created one counts as present. The team keeps its
  // spaces.
  EXPECT_EQ(platform::to_compact(report),
            R"({"source":"lin","team":" ENG ","names":[)"
            R"({"kind":"task","category":"todo","name":"Todo","present":true,"type":"started",)"
            R"("expected_type":"unstarted"},)"
            R"({"kind":"project","category":"todo","name":"Todo","present":false,)"
            R"("expected_type":"planned"},)"
            R"({"kind":"project","category":"done","name":"Done","present":true,)"
            R"("type":"completed","expected_type":"completed","created":true}]})");
  // An empty list is still written as [], whereas `refused` appears only once it is set.
  report.names.clear();
  report.refused = RefusedCreate{ItemKind::project, report_name("Live"), "no"};
  EXPECT_EQ(platform::to_compact(report),
            R"({"source":"lin","team":" ENG ","names":[],)"
            R"("refused":{"kind":"project","name":"Live","message":"no"}})");
}

}  // namespace
}  // namespace veltrax::linear
