/*
 * Covers the per-source table that says which backend status name stands for which status
 * category. A JSON object is read into a `StatusMapping`, which is then queried in both
 * directions: from category and item kind to a name, and from a backend name back to a category.
 * When no name is found, the lookup gives a reason, and a separate function turns that reason into
 * a message for the user. The remaining tests fix the refusal texts for bad configuration and the
 * rule for valid names.
 */
#include "veltrax-plugin-api/status_mapping.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace veltrax::api {
namespace {

// Reports a refused text through a non-fatal expectation, since the function returns a value, and
// then goes on with an empty mapping so that the caller still has something to query.
StatusMapping read(std::string_view text) {
  auto mapping = read_status_mapping(nlohmann::json::parse(text));
  EXPECT_TRUE(mapping.has_value()) << text << ": " << mapping.error();
  return mapping.value_or(StatusMapping{});
}

// Puts the result into one type that owns its text, so the tests can compare it directly with a
// literal or with `std::unexpected`.
std::expected<std::string, UnmappedStatus> lookup(const StatusMapping& mapping,
                                                  StatusCategory category, ItemKind kind) {
  return mapped_status_name(mapping, category, kind);
}

TEST(StatusMapping, LooksNamesUpPerKind) {
  // Shows the three shapes of an entry: a plain string serves both kinds, null disables the
  // category, and an object names kinds one by one. The blanks around " Doing " must survive,
  // since the name is kept exactly as written.
  const StatusMapping mapping =
      read(R"({"done": "Closed", "cancelled": null, "in-progress": {"task": " Doing "}})");
  EXPECT_EQ(lookup(mapping, StatusCategory::done, ItemKind::task), "Closed");
  EXPECT_EQ(lookup(mapping, StatusCategory::done, ItemKind::project), "Closed");
  EXPECT_EQ(lookup(mapping, StatusCategory::in_progress, ItemKind::task), " Doing ");
  // Three ways to have no name are kept apart: named for the other kind only, disabled by null,
  // and not mentioned at all. Each one leads to a different explanation for the user.
  EXPECT_EQ(lookup(mapping, StatusCategory::in_progress, ItemKind::project),
            std::unexpected(UnmappedStatus::other_kind_only));
  EXPECT_EQ(lookup(mapping, StatusCategory::cancelled, ItemKind::task),
            std::unexpected(UnmappedStatus::disabled));
  EXPECT_EQ(lookup(mapping, StatusCategory::todo, ItemKind::task),
            std::unexpected(UnmappedStatus::not_named));
  // A null entry still counts as an entry, which is what sets "disabled" apart from "never named".
  EXPECT_TRUE(has_status_mapping_entry(mapping, StatusCategory::cancelled));
  EXPECT_FALSE(has_status_mapping_entry(mapping, StatusCategory::todo));

  // Entries are held in category order, whatever the key order.
  std::vector<StatusCategory> order;
  for (const auto& entry : mapping.entries) order.push_back(entry.category);
  // JSON object keys come out sorted, so the reader meets cancelled, done, in-progress. Category
  // order is the exact reverse of that, so mere insertion order would fail here.
  EXPECT_EQ(order, (std::vector{StatusCategory::in_progress, StatusCategory::done,
                                StatusCategory::cancelled}));

  const StatusMapping empty = read("{}");
  EXPECT_EQ(lookup(empty, StatusCategory::done, ItemKind::task),
            std::unexpected(UnmappedStatus::not_named));
}

TEST(StatusMapping, BackendNamesResolveToTheEarliestCategory) {
  const StatusMapping mapping =
      read(R"({"todo": "Open", "done": "open", "backlog": {"project": "Later"}, "queued": null})");
  EXPECT_EQ(category_for_status_name(mapping, ItemKind::task, "OPEN"), StatusCategory::todo);
  // "Later" is named for projects only, so it means nothing for a task, while the project lookup
  // below finds it in spite of the different case.
  EXPECT_EQ(category_for_status_name(mapping, ItemKind::task, "Later"), std::nullopt);
  EXPECT_EQ(category_for_status_name(mapping, ItemKind::project, "later"), StatusCategory::backlog);
  // Only case is forgiven: a leading blank makes it another name.
  EXPECT_EQ(category_for_status_name(mapping, ItemKind::task, " open"), std::nullopt);

  const StatusMapping umlauts = read(R"({"todo": "Öffen"})");
  // Case is folded for ASCII letters only. "ÖFFEN" matches "Öffen" because just the F, E and N
  // differ, whereas "öffen" differs in its first letter, which is not folded.
  EXPECT_EQ(category_for_status_name(umlauts, ItemKind::task, "öffen"), std::nullopt);
  EXPECT_EQ(category_for_status_name(umlauts, ItemKind::task, "ÖFFEN"), StatusCategory::todo);
  EXPECT_EQ(category_for_status_name(umlauts, ItemKind::task, "Öffen"), StatusCategory::todo);
}

TEST(StatusMapping, ReadingRefusesWithTheFirstFault) {
  // Where an object has two faults, the one with the smaller key is reported, since keys are
  // visited in sorted order: "Done" before "done", `project` before `task`, and `backlog` before
  // `cancelled`. Category and kind words must match exactly, so "in_progress" and "Task" are
  // unknown.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"("done")",
       R"(invalid type: string "done", expected a status_mapping object keyed by status category)"},
      {"[]", "invalid type: sequence, expected a status_mapping object keyed by status category"},
      {R"({"Done": 1, "done": 5})",
       R"(status_mapping names "Done", which is not a status category; the categories are draft, backlog, todo, queued, in-progress, done, cancelled, unknown)"},
      {R"({"in_progress": "x"})",
       R"(status_mapping names "in_progress", which is not a status category; the categories are draft, backlog, todo, queued, in-progress, done, cancelled, unknown)"},
      {R"({"done": {}})",
       "status_mapping.done is an empty object, which maps no kind; to disable done for every "
       "kind, write null"},
      {R"({"done": ""})", "status_mapping.done is blank; a status name cannot be blank"},
      {R"({"done": "   "})", "status_mapping.done is blank; a status name cannot be blank"},
      {R"({"done": 5})",
       "status_mapping.done is 5, which is none of a status name, null, or an object with the "
       "keys task and project"},
      {R"({"done": [true]})",
       "status_mapping.done is [true], which is none of a status name, null, or an object with "
       "the keys task and project"},
      {R"({"done": {"task": null}})",
       "status_mapping.done.task is null; leave that key out to leave done unmapped for that "
       "kind, or set status_mapping.done to null to disable done for every kind"},
      {R"({"done": {"task": 5, "project": 7}})",
       "status_mapping.done.project is 7, which is not a status name; write the name as a "
       "string"},
      {R"({"done": {"task": " "}})",
       "status_mapping.done.task is blank; a status name cannot be blank"},
      {R"({"done": {"epic": "x"}})",
       R"(status_mapping.done names "epic", which is not an item kind; the kinds are task and project)"},
      {R"({"cancelled": 1, "backlog": {"Task": "x"}})",
       R"(status_mapping.backlog names "Task", which is not an item kind; the kinds are task and project)"},
  };
  for (const auto& [text, message] : cases) {
    const auto mapping = read_status_mapping(nlohmann::json::parse(text));
    ASSERT_FALSE(mapping.has_value()) << text;
    EXPECT_EQ(mapping.error(), message) << text;
  }
}

TEST(StatusMapping, StatusNamesRefuseOnlyBlankText) {
  // U+3000 is the ideographic space, so blank covers Unicode white space and not just the ASCII
  // kind.
  EXPECT_EQ(StatusName::create("\u3000\t").error(), "a status name cannot be blank");
  EXPECT_EQ(StatusName::create("").error(), "a status name cannot be blank");
  // Surrounding blanks are neither refused nor trimmed, because a backend may use such a name
  // literally.
  EXPECT_EQ(StatusName::create(" a ")->str(), " a ");
}

TEST(StatusMapping, UnmappedStatusExplainsWhatToSet) {
  // The explanation needs no mapping: the reason, source name, category and kind are enough to
  // build it. The key to set is put together from the last two, so `in_progress` for a project
  // gives `status_mapping.in-progress.project`, in the spelling used in the configuration.
  const std::tuple<UnmappedStatus, StatusCategory, ItemKind, std::string_view> cases[] = {
      {UnmappedStatus::not_named, StatusCategory::done, ItemKind::task,
       "source board has no task status name for done: its status_mapping does not name done; "
       "next: set status_mapping.done.task of this source to the task status done should be "
       "written as"},
      {UnmappedStatus::disabled, StatusCategory::in_progress, ItemKind::project,
       "source board has no project status name for in-progress: its status_mapping sets "
       "in-progress to null, disabling it for every kind; next: set "
       "status_mapping.in-progress.project of this source to the project status in-progress "
       "should be written as"},
      {UnmappedStatus::other_kind_only, StatusCategory::todo, ItemKind::project,
       "source board has no project status name for todo: its status_mapping names todo for the "
       "other kind only; next: set status_mapping.todo.project of this source to the project "
       "status todo should be written as"},
  };
  for (const auto& [reason, category, kind, message] : cases) {
    // The outcome must be a refusal, and its full text is compared, including the part after
    // "next:" that tells the user what to set.
    EXPECT_EQ(explain_unmapped_status(reason, "board", category, kind),
              SourceError::refused(std::string(message)));
  }
}

}  // namespace
}  // namespace veltrax::api
