/*
 * Checks the plain text rows for tasks, projects, documents, labels, edges, search hits, query
 * plans and configured sources. The tests build values in memory and compare the returned string
 * whole, so column widths, separators and line ends all count. Columns are as wide as their widest
 * cell in that call, which means one longer value moves the text of its neighbours. Apart from the
 * first test, which uses the terminal style, rows are rendered in the plain one.
 */
#include <gtest/gtest.h>

#include "veltrax/render/read_text.hpp"

namespace veltrax::cli::render {
namespace {

const TextStyle kPlain = TextStyle::plain();

core::GlobalId gid(std::string source, std::string native) {
  return {std::move(source), std::move(native)};
}

// The strings in both lists are parsed as task references and the results are dereferenced
// unchecked, so each must be a valid reference.
core::Qualified<api::Task> task(std::string native, std::string title,
                                std::vector<std::string> delivers = {},
                                std::vector<std::string> delivered_by = {}) {
  api::Task t;
  t.id = native;
  t.title = std::move(title);
  t.status = {api::StatusCategory::todo, "Todo"};
  for (const auto& d : delivers) t.delivers.push_back(*api::parse_task_ref(d));
  for (const auto& d : delivered_by) t.delivered_by.push_back(*api::parse_task_ref(d));
  return {gid("w", native), t};
}

TEST(ReadRows, OnATerminalATitleCannotForgeARow) {
  // The title holds a line feed followed by text shaped like a row, and a character that reverses
  // the reading direction. Both must come out escaped, so two tasks still give exactly two lines.
  const std::vector items = {task("1", "a\nw:2  done  \u202eforged"), task("22", "b")};
  EXPECT_EQ(render_task_rows(items, TextStyle::terminal()),
            "w:1   todo  a\\nw:2  done  \\u{202e}forged\n"
            "w:22  todo  b\n");
}

TEST(ReadRows, TaskRowsPadTitlesOnlyWhereANoteFollows) {
  // The second title has 14 characters and the third 9, so the third gets five spaces of padding
  // plus the two that separate columns. `Short` has no note and must end without trailing spaces.
  const std::vector items = {task("1", "Short"), task("22", "A longer title", {"3", "4"}, {"9"}),
                             task("3", "Mid title", {}, {"22"})};
  EXPECT_EQ(render_task_rows(items, kPlain),
            "w:1   todo  Short\n"
            "w:22  todo  A longer title  delivers 3, 4; delivered by 9\n"
            "w:3   todo  Mid title       delivered by 22\n");
  EXPECT_EQ(render_task_rows({}, kPlain), "");
}

TEST(ReadRows, OtherRowTypes) {
  api::Project project;
  project.title = "Roadmap";
  // The row shows the category, `in-progress`, and not the source's own name `Active`.
  project.status = {api::StatusCategory::in_progress, "Active"};
  EXPECT_EQ(render_project_rows({{gid("a", "P1"), project}}, kPlain),
            "a:P1  in-progress  Roadmap\n");

  api::Document with_location;
  with_location.title = "Guide";
  with_location.location = api::Location::path("/d/g.md");
  // With no location the cell is a `-`, padded to the 12 characters of `path /d/g.md` so that the
  // titles still line up.
  api::Document without_location;
  without_location.title = "Notes";
  EXPECT_EQ(render_document_rows(
                {{gid("d", "g"), with_location}, {gid("d", "notes"), without_location}}, kPlain),
            "d:g      path /d/g.md  Guide\n"
            "d:notes  -             Notes\n");

  EXPECT_EQ(render_label_rows({{gid("w", "L1"), {"L1", "bug", std::nullopt}}}, kPlain),
            "w:L1  bug\n");

  // The native id itself contains a colon and is printed unchanged, giving `o:P:2`.
  const core::QualifiedEdge edge{{gid("w", "1"), api::ItemKind::task},
                                 {gid("o", "P:2"), api::ItemKind::project},
                                 api::DependencyKind::blocks};
  EXPECT_EQ(render_edge_rows({edge}, kPlain), "task w:1  depends on  project o:P:2\n");

  // Search rows put the kind first, since hits of different kinds share one list, and leave out
  // the status that both items have.
  const std::vector<core::SearchHit> hits = {
      {task("1", "Fix")}, {core::Qualified<api::Project>{gid("a", "P1"), project}}};
  EXPECT_EQ(render_search_rows(hits, kPlain),
            "task     w:1   Fix\n"
            "project  a:P1  Roadmap\n");
}

TEST(PlanText, SourcesAndTheirNonEmptyLists) {
  // An empty plan says so in words instead of ending after its heading.
  EXPECT_EQ(render_plan_text({}, kPlain), "plan:\n  (no source was addressed)\n");
  core::QueryPlan plan;
  // The four lists are, in order, pushed down, applied locally, emulated and unavailable, followed
  // by the page count. Each holds something here, so each label is printed.
  plan.per_source.push_back({"work",
                             "in-memory",
                             {core::Predicate::label, core::Predicate::search_title},
                             {core::Predicate::commented_since},
                             {core::Predicate::reverse_dependencies},
                             {core::Predicate::document},
                             3});
  // With four empty lists just the heading line remains, even at zero pages.
  plan.per_source.push_back({"home", "local-md", {}, {}, {}, {}, 0});
  EXPECT_EQ(render_plan_text(plan, kPlain),
            "plan:\n"
            "  work (in-memory)  3 page(s)\n"
            "    pushed down: label, search-title\n"
            "    applied locally: commented-since\n"
            "    emulated: reverse-dependencies\n"
            "    unavailable: document\n"
            "  home (local-md)  0 page(s)\n");
}

TEST(SourceRows, AvailableAndUnavailable) {
  api::Capabilities none;
  none.max_page_size = 50;
  // Copied after the page size is set, so both sources show `page <= 50` and differ just in the
  // support switched on below.
  api::Capabilities some = none;
  some.filter_by_label = api::Support::native;
  some.search_content = api::Support::native;
  some.orphan_tasks = api::Support::native;
  some.task_dependencies = api::DependencySupport::both_directions;
  // The row for `b` shows the defaults: no native support and `forward-only` dependencies. The
  // broken source gives its configuration error in place of capabilities, and its name, the
  // longest, sets the width of the first column.
  const std::vector<core::SourceListing> listings = {
      {"alpha", "in-memory", core::SourceListing::Available{some}},
      {"b", "linear", core::SourceListing::Available{none}},
      {"broken", "local-md",
       core::SourceListing::Unavailable{api::SourceError::config("no folder")}},
  };
  EXPECT_EQ(render_source_rows(listings, kPlain),
            "alpha   in-memory  native: label, search-content, orphan-tasks; deps: task "
            "both-directions, project forward-only; page <= 50\n"
            "b       linear     native: none; deps: task forward-only, project forward-only; page "
            "<= 50\n"
            "broken  local-md   unavailable — configuration for this source is invalid: no "
            "folder\n");
}

}  // namespace
}  // namespace veltrax::cli::render
