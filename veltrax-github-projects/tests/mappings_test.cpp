/*
 * Checks how a source's settings become board option names, and how those names become option ids
 * on a project board. Status tests parse JSON settings, resolve one table per item kind and look a
 * target up in a hand-built fields connection. Priority tests start from validated names and add
 * what the item already holds, which decides between setting, clearing and writing nothing.
 * Failures are mostly compared as whole strings, so the wording of each refusal is part of what is
 * pinned here.
 */
#include "veltrax-github-projects/mappings.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "veltrax-github-projects/records.hpp"

namespace veltrax::github {
namespace {

using api::ItemKind;
using api::Priority;
using api::StatusCategory;
using nlohmann::json;

// Flattens a result into one string so that success and failure fit the same expected column. An
// error gives its word, a colon and its message, as in "config: source work: ..."; a missing
// message leaves nothing after the colon.
template <class T>
std::string mapping_failure(const std::expected<T, api::SourceError>& result) {
  if (result) return "(passed)";
  return std::string(result.error().word()) + ": " + result.error().message.value_or("");
}

// A rejected setting is recorded as a non-fatal failure and the test goes on with an empty
// mapping, so later mismatches may only be fallout from that first one. The error is streamed only
// when the check fails, which matters because a successful result has no error to read.
api::StatusMapping status_mapping(const char* text) {
  auto mapping = api::read_status_mapping(json::parse(text));
  EXPECT_TRUE(mapping) << mapping.error();
  return mapping.value_or(api::StatusMapping{});
}

// Resolved tables are indexed by the category's numeric value, so the enum order and the table
// order must agree.
std::size_t at(StatusCategory category) {
  return static_cast<std::size_t>(category);
}

// A board answer's fields connection holding `nodes`.
json board(json nodes) {
  // `hasNextPage` is false so that the lookup accepts the list as complete; a true value is
  // refused, as a case below shows.
  return {{"nodes", std::move(nodes)}, {"pageInfo", {{"hasNextPage", false}}}};
}

// The field id is derived from the name, so "Status" gives "F_Status", the id the expected results
// spell out. `options` goes in unchecked, which lets a case pass an object or null instead of an
// array.
json single_select(const char* name, json options) {
  return {{"__typename", "ProjectV2SingleSelectField"},
          {"id", std::string("F_") + name},
          {"name", name},
          {"options", std::move(options)}};
}

TEST(StatusMapping, WithoutASettingBothKindsTakeTheShippedTable) {
  for (const ItemKind kind : {ItemKind::task, ItemKind::project}) {
    const auto targets = resolve_status_mapping({}, "work", kind).value();
    // An empty mapping resolves to the shipped table unchanged, whichever kind is asked for.
    EXPECT_EQ(targets, default_status_options());
    EXPECT_EQ(targets[at(StatusCategory::done)],
              StatusTarget::closed("Done", CloseReason::completed));
    EXPECT_EQ(targets[at(StatusCategory::cancelled)],
              StatusTarget::closed("Cancelled", CloseReason::not_planned));
    EXPECT_EQ(targets[at(StatusCategory::in_progress)], StatusTarget::open("In Progress"));
  }
  // Passing the same table for both kinds shows that a name shared by them is listed once. Draft
  // and unknown add nothing, because the shipped table gives them no option.
  const auto shipped = default_status_options();
  EXPECT_EQ(
      configured_status_names(shipped, shipped),
      (std::vector<std::string>{"Backlog", "Todo", "Queued", "In Progress", "Done", "Cancelled"}));
}

TEST(StatusMapping, SettingsOverTheShippedTable) {
  // Covers the four forms a setting can take: an object names an option per kind, null switches
  // the category off, a string serves both kinds, and an absent category keeps its shipped target.
  const auto mapping = status_mapping(
      R"({"done":{"project":"Shipped"},"cancelled":null,"draft":"Idea","queued":"Ready"})");
  const auto task = resolve_status_mapping(mapping, "work", ItemKind::task).value();
  const auto project = resolve_status_mapping(mapping, "work", ItemKind::project).value();
  // Naming only the project side leaves tasks unmapped; they do not fall back to the shipped
  // "Done".
  EXPECT_EQ(task[at(StatusCategory::done)],
            StatusTarget::unmapped(api::UnmappedStatus::other_kind_only));
  // The option name changes but the close reason stays with the category.
  EXPECT_EQ(project[at(StatusCategory::done)],
            StatusTarget::closed("Shipped", CloseReason::completed));
  EXPECT_EQ(task[at(StatusCategory::cancelled)],
            StatusTarget::unmapped(api::UnmappedStatus::disabled));
  EXPECT_EQ(project[at(StatusCategory::draft)], StatusTarget::open("Idea"));
  // Neither the settings nor the shipped table name this category, which is reported differently
  // from one switched off with null.
  EXPECT_EQ(task[at(StatusCategory::unknown)],
            StatusTarget::unmapped(api::UnmappedStatus::not_named));
  // Per category the task's name, then the project's, each spelling once.
  EXPECT_EQ(
      configured_status_names(task, project),
      (std::vector<std::string>{"Idea", "Backlog", "Todo", "Ready", "In Progress", "Shipped"}));
}

TEST(StatusMapping, RefusesBlankAndDuplicateNames) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"queued":"TODO"})",
       "config: source work: status_mapping sends both todo and queued to the task status "
       "\"TODO\"; one name cannot read back as two categories, so map one of them to another "
       "name"},
      {R"({"unknown":{"task":"done"}})",
       "config: source work: status_mapping sends both done and unknown to the task status "
       "\"done\"; one name cannot read back as two categories, so map one of them to another "
       "name"},
      {R"({"backlog":"In-Progress","in-progress":"in progress"})", "(passed)"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(mapping_failure(resolve_status_mapping(status_mapping(text), "work", ItemKind::task)),
              expected)
        << text;
  }
}

TEST(StatusMapping, AWriteOfAnUnmappedCategoryIsRefusedWithItsExplanation) {
  // Null switches done off, while draft and unknown stay unmapped because nothing names them; the
  // two reasons lead to different explanations below.
  const auto mapping = status_mapping(R"({"done":null})");
  const StatusTables tables{resolve_status_mapping(mapping, "work", ItemKind::task).value(),
                            resolve_status_mapping(mapping, "work", ItemKind::project).value()};
  const auto draft =
      no_default_status_reason("work", tables, ItemKind::task, StatusCategory::draft);
  // The first half is taken from the shared explanation, so this test pins only the sentence added
  // after it.
  EXPECT_EQ(mapping_failure(draft),
            "refused: " +
                *api::explain_unmapped_status(api::UnmappedStatus::not_named, "work",
                                              StatusCategory::draft, ItemKind::task)
                     .message +
                "; draft has no shipped default because GitHub draft issues cannot have "
                "sub-issues, and this source stores a project's tasks as its issue's sub-issues");
  EXPECT_TRUE(mapping_failure(no_default_status_reason("work", tables, ItemKind::project,
                                                       StatusCategory::unknown))
                  .ends_with("; unknown has no shipped default because this board keeps no "
                             "open-ended status word: every word classified unknown is written to "
                             "the one board Status option status_mapping.unknown names"));
  // A category disabled by the settings gets the shared explanation alone, with no remark about
  // shipped defaults.
  EXPECT_EQ(mapping_failure(
                no_default_status_reason("work", tables, ItemKind::task, StatusCategory::done)),
            "refused: " + *api::explain_unmapped_status(api::UnmappedStatus::disabled, "work",
                                                        StatusCategory::done, ItemKind::task)
                               .message);
  // A category that does have a target returns it as a success, so the function can be called
  // without checking first.
  EXPECT_EQ(no_default_status_reason("work", tables, ItemKind::task, StatusCategory::todo).value(),
            StatusTarget::open("Todo"));
}

TEST(StatusOption, LookupsOnTheBoardWithEveryRefusal) {
  // The board spells the option "in progress" while the target asks for "In Progress"; the match
  // ignores case and the result keeps the board's spelling.
  const json options =
      json::parse(R"([{"id":"O1","name":"in progress"},{"id":"O2","name":"Todo"}])");
  const std::string refusal =
      "refused: task status in-progress of source work needs the board Status option \"In "
      "Progress\", and {}; next: add that option to the board, which `veltrax sources fields work "
      "--apply` does, or point status_mapping.in-progress.task of this source at one it has";
  // Fills the two-character `{}` slot in a copy, leaving `refusal` intact for the next case.
  const auto with = [&](const char* reason) {
    std::string text = refusal;
    return text.replace(text.find("{}"), 2, reason);
  };
  // The field name must match exactly, so "status" counts as no Status field, although option
  // names ignore case. Options given as an object count as having no such option, whereas a
  // non-string `__typename` is malformed. A connection with a further page is refused even when
  // its nodes are empty, since the option might be on the part not read.
  const std::pair<json, std::string> cases[] = {
      {board({single_select("Status", options)}), "found"},
      {board({single_select("status", options)}), with("this board has no Status field")},
      {board({{{"__typename", "ProjectV2Field"}, {"id", "F"}, {"name", "Status"}}}),
       with("this board's Status field is not a single-select field")},
      {board({single_select("Status", json::object())}), with("this board does not have it")},
      {board({single_select("Status", json::parse(R"([{"id":"O","name":"In-Progress"}])"))}),
       with("this board does not have it")},
      {board({{{"__typename", 5}, {"name", "Status"}}}),
       "malformed: GitHub response is missing string field __typename"},
      {json{{"nodes", json::array()}, {"pageInfo", {{"hasNextPage", true}}}},
       "malformed: GitHub project fields exceeds the supported nested connection size of 50"},
  };
  for (const auto& [fields, expected] : cases) {
    SCOPED_TRACE(fields.dump());
    const auto found =
        resolve_status_option("work", fields, ItemKind::task, StatusCategory::in_progress,
                              StatusTarget::open("In Progress"));
    // The result is an optional inside an expected. A success holding nothing would print
    // "(passed)" and so fail against "found".
    EXPECT_EQ(found && *found ? "found" : mapping_failure(found), expected);
    if (found && *found) {
      EXPECT_EQ(**found, (StatusOptionRef{"F_Status", "O1", "in progress"}));
    }
  }
  // An unmapped target yields no option and no error, and the null board shows that this is
  // settled before the fields are read.
  EXPECT_EQ(resolve_status_option("work", json(nullptr), ItemKind::task, StatusCategory::draft,
                                  StatusTarget::unmapped(api::UnmappedStatus::not_named))
                .value(),
            std::nullopt);
}

TEST(StatusOption, FixedRefusals) {
  EXPECT_EQ(no_status_field_error("work").message, "source work board has no Status field");
  EXPECT_EQ(draft_close_error("work", StatusCategory::done).message,
            "status done of source work closes the item's issue, and GitHub draft items have no "
            "open or closed state");
}

TEST(PriorityMapping, ShippedNamesAndTheFirstCollidingPair) {
  // `value()` throws on a rejected name, so a bad literal here ends the test at once.
  const auto name = [](const char* text) { return validate_priority_option_name(text).value(); };
  EXPECT_EQ(validate_priority_mapping({}, "work").value(),
            (ResolvedPriorityMapping{"Urgent", "High", "Medium", "Low"}));
  // Urgent is left unset and takes its shipped "Urgent", which the configured "urgent" for high
  // then collides with, ignoring case.
  EXPECT_EQ(mapping_failure(validate_priority_mapping(
                {.urgent = {}, .high = name("urgent"), .medium = {}, .low = {}}, "work")),
            "config: priority_mapping of source work sends both urgent and high to the board "
            "option \"urgent\"; one option cannot read back as two priorities");
  // urgent/low comes after high/medium.
  EXPECT_EQ(mapping_failure(validate_priority_mapping(
                {.urgent = name("P"), .high = {}, .medium = name("Q"), .low = name("p")}, "work")),
            "config: priority_mapping of source work sends both urgent and low to the board "
            "option \"p\"; one option cannot read back as two priorities");
}

TEST(PriorityOption, WritesAndRefusals) {
  const ResolvedPriorityMapping mapping{"Urgent", "High", "Medium", "Low"};
  // The board has just one option, so low can be found, by a match that ignores case, and high
  // cannot.
  const json options = json::parse(R"([{"id":"P1","name":"LOW"}])");
  const json fields = board({single_select("Priority", options)});
  Resolved held;
  // `held` carries a priority that a write of none must clear; `empty` carries nothing to clear.
  held.priority = HeldPriority::read(Priority::high);
  Resolved empty;

  // Setting a value needs both ids: the field's, "F_Priority", and the option's, "P1".
  EXPECT_EQ(resolve_priority_option("work", mapping, fields, nullptr, Priority::low).value(),
            (PriorityWrite{PriorityWrite::Variant::set, "F_Priority", "P1"}));
  // None on an item that holds nothing is the default write, and the null fields show that no
  // board is needed to decide it.
  EXPECT_EQ(resolve_priority_option("work", mapping, json(nullptr), &empty, Priority::none).value(),
            PriorityWrite{});
  // Clearing needs the field id but no option id.
  EXPECT_EQ(resolve_priority_option("work", mapping, fields, &held, Priority::none).value(),
            (PriorityWrite{PriorityWrite::Variant::clear, "F_Priority", {}}));
  Resolved unmapped;
  // A value whose option matches no priority still counts as held, so none must clear it. That
  // takes the field id, and a board without the field contradicts the item, hence malformed
  // instead of refused.
  unmapped.priority = HeldPriority::unmapped("P9");
  EXPECT_EQ(mapping_failure(resolve_priority_option("work", mapping, board(json::array()),
                                                    &unmapped, Priority::none)),
            "malformed: an item holding a Priority value was read without that field");
  // No mapping at all differs from an empty one: the empty one takes shipped names, while this
  // source holds no priorities.
  EXPECT_EQ(mapping_failure(
                resolve_priority_option("work", std::nullopt, fields, nullptr, Priority::low)),
            "refused: source work holds no task priority: its configuration sets no "
            "priority_mapping; next: set priority_mapping on this source, then run `veltrax "
            "sources fields work --apply` to set its board up");

  const std::string refusal =
      "refused: priority high of source work needs the board Priority option \"High\", and {}; "
      "run `veltrax sources fields work --apply` to add it, or point priority_mapping.high of "
      "this source at an option the board has";
  const auto with = [&](const char* reason) {
    std::string text = refusal;
    return text.replace(text.find("{}"), 2, reason);
  };
  // The first board has the field but only a "LOW" option. The next two fail on the field itself,
  // by exact name and then by type, and null options are malformed.
  const std::pair<json, std::string> cases[] = {
      {fields, with("this board does not have it")},
      {board({single_select("priority", options)}), with("this board has no Priority field")},
      {board({{{"__typename", "ProjectV2Field"}, {"id", "F"}, {"name", "Priority"}}}),
       with("this board's Priority field is not a single-select field")},
      {board({single_select("Priority", nullptr)}),
       "malformed: GitHub Priority field options is not an array"},
  };
  for (const auto& [board_fields, expected] : cases) {
    EXPECT_EQ(mapping_failure(
                  resolve_priority_option("work", mapping, board_fields, nullptr, Priority::high)),
              expected)
        << board_fields.dump();
  }
}

}  // namespace
}  // namespace veltrax::github
