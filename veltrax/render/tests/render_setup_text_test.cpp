#include "veltrax/render/setup_text.hpp"

#include <gtest/gtest.h>

namespace veltrax::cli::render {
namespace {

using api::ItemKind;
using api::StatusCategory;

linear::MappedStatusName setup_row(ItemKind kind, StatusCategory category, std::string name,
                                   linear::Found found) {
  return {kind, category, *api::StatusName::create(std::move(name)), std::move(found)};
}

TEST(RenderSetupText, StatusNamesSayWhereEachNameIsAndOfWhichType) {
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

}  // namespace
}  // namespace veltrax::cli::render
