/*
 * Carries one task update from check to write to remembered record. update_task runs the checks
 * that need no read, resolves the item, and lets plan_update_status and plan_update_priority work
 * out which board fields differ from what the record holds. Metadata, `delivers` and dependencies
 * are folded into a new body, and that body is parsed again to prove it says what was meant. Only
 * then do the writes go out, in the order board fields, blocked-by relations, content. The same
 * Resolved record is then edited in memory to match, turned back into a task for the answer and
 * handed to the views.
 */
#include "veltrax-github-projects/update.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/json_write.hpp"
#include "platform/quoted.hpp"
#include "veltrax-github-projects/board_item.hpp"
#include "veltrax-github-projects/content.hpp"
#include "veltrax-github-projects/convert.hpp"
#include "veltrax-github-projects/dependency_check.hpp"
#include "veltrax-github-projects/field_writes.hpp"
#include "veltrax-github-projects/fields.hpp"
#include "veltrax-github-projects/mappings.hpp"
#include "veltrax-github-projects/metadata_fields.hpp"
#include "veltrax-github-projects/reads.hpp"
#include "veltrax-github-projects/records.hpp"
#include "veltrax-github-projects/relations.hpp"
#include "veltrax-github-projects/slot.hpp"
#include "veltrax-github-projects/source.hpp"
#include "veltrax-github-projects/views.hpp"

namespace veltrax::github {

namespace {

using api::SourceError;
using api::UpdatedField;
using nlohmann::json;

// How this source spells a document's title.
constexpr std::string_view kUpdateDocumentPrefix = "DESIGN: ";

// What the status of an update comes to on the board.
struct UpdateStatusPlan {
  // The status the record takes once the writes have landed, worked out in advance because the
  // item is not read again.
  api::Status status;
  // Filled even when no option is written, since the record's option is set from it after any
  // planned status change.
  std::string option_name;
  std::optional<FieldWrite> option;   // when the option is written
  std::optional<StatusTarget> state;  // when the issue's state changes
  // Becomes the record's closed flag after the update.
  bool closes = false;
};

// What the priority of an update comes to on the board.
struct UpdatePriorityPlan {
  // What the record's priority is set to after the writes. At most one of the two members below is
  // set beside it.
  HeldPriority held;
  std::optional<FieldWrite> write;
  std::optional<FieldClear> clear;
};

// Refuses what can be judged from the update and the source's settings alone, so a bad request
// costs no call to GitHub. The first failing check answers.
std::expected<void, SourceError> update_checks(const GitHubProjectsSource& source,
                                               const api::NativeId& id,
                                               const api::TaskUpdate& update) {
  if (auto both = api::check_metadata_set_remove(update); !both) return both;
  // The match is exact and case-sensitive: "DESIGN: cache" is refused, while "Design: cache"
  // passes.
  if (update.title && update.title->starts_with(kUpdateDocumentPrefix)) {
    return std::unexpected(SourceError::refused(fmt::format(
        "the title of this task begins {}, which is how source {} spells a document, so it would "
        "read back as one rather than as a task; retitle it",
        platform::quoted_form(kUpdateDocumentPrefix), source.name)));
  }
  if (update.delivers) {
    auto name = api::SourceName::create(source.name);
    if (!name) return std::unexpected(std::move(name.error()));
    auto checked =
        api::check_task_ref_list(api::DELIVERS_METADATA_KEY, id, *name, *update.delivers);
    if (!checked) return std::unexpected(SourceError::refused(std::move(checked.error())));
  }
  // Without a mapping no priority but none can be stored. resolve_priority_option is called here
  // only for the wording of its refusal, and its error is taken without a test, so it must keep
  // failing when it is given no mapping.
  if (update.priority && *update.priority != api::Priority::none && !source.priority_mapping) {
    auto refusal =
        resolve_priority_option(source.name, std::nullopt, json(), nullptr, *update.priority);
    return std::unexpected(std::move(refusal.error()));
  }
  return {};
}

// Answers nullopt when the priority needs no write, and the caller then leaves the record's
// priority as it is.
std::expected<std::optional<UpdatePriorityPlan>, SourceError> plan_update_priority(
    GitHubProjectsSource& source, const Resolved& record, api::Priority priority,
    std::optional<BoardFields>& handles) {
  // A missing mapping can only mean Priority::none at this point, because update_checks has
  // refused every other priority for such a source.
  if (!source.priority_mapping || record.priority == HeldPriority::read(priority)) {
    return std::nullopt;
  }
  auto looked_up = board_fields_for_priority(source, record);
  if (!looked_up) return std::unexpected(std::move(looked_up.error()));
  auto write = resolve_priority_option(source.name, source.priority_mapping, looked_up->fields,
                                       &record, priority);
  if (!write) return std::unexpected(std::move(write.error()));
  // The first plan that looks up the board's fields leaves them in `handles`, and later plans do
  // not replace them. The move comes after resolve_priority_option has used the fields.
  if (!handles) handles = std::move(*looked_up);
  UpdatePriorityPlan plan{HeldPriority::read(priority), std::nullopt, std::nullopt};
  switch (write->variant) {
    case PriorityWrite::Variant::set:
      plan.write = FieldWrite{write->field_id, json{{"singleSelectOptionId", write->option_id}}};
      break;
    case PriorityWrite::Variant::clear:
      plan.clear = FieldClear{write->field_id};
      break;
    case PriorityWrite::Variant::nothing:
      return std::nullopt;
  }
  return plan;
}

// Picks the board option for the wanted status, then compares option and issue state with the
// record separately, so either can be written without the other. Nullopt means both already match.
std::expected<std::optional<UpdateStatusPlan>, SourceError> plan_update_status(
    GitHubProjectsSource& source, const Resolved& record, api::StatusCategory category,
    const StatusTarget& target, std::optional<BoardFields>& handles) {
  auto looked_up = board_fields_for_status(source, record);
  if (!looked_up) return std::unexpected(std::move(looked_up.error()));
  auto option =
      resolve_status_option(source.name, looked_up->fields, api::ItemKind::task, category, target);
  if (!option) return std::unexpected(std::move(option.error()));
  // The outer result carries a failed lookup, the inner one an option that was not found. Both
  // stop the update, so a status is never half applied.
  if (!*option) return std::unexpected(status_without_board_option_error(category, source.name));
  if (!handles) handles = std::move(*looked_up);
  const StatusOptionRef& chosen = **option;
  const bool issue = record.content_kind == ContentKind::issue;
  const bool closes = target.variant == StatusTarget::Variant::closed;
  // A draft has no issue state to close, so a target that closes is refused here, before anything
  // is written.
  if (closes && !issue) return std::unexpected(draft_close_error(source.name, category));

  UpdateStatusPlan plan;
  plan.option_name = chosen.option_name;
  plan.closes = closes;
  plan.status =
      issue_state_status(source.statuses.of(api::ItemKind::task), chosen.option_name, closes,
                         closes ? std::optional<std::string>(word(target.close)) : std::nullopt);
  // An issue already on the chosen option but still open gets no option write and may still get a
  // state change below.
  if (!same_option_name(record.option, chosen.option_name)) {
    plan.option = FieldWrite{chosen.field_id, json{{"singleSelectOptionId", chosen.option_id}}};
  }
  if (issue) {
    // A closing target needs a write when the issue is open, or when it is closed but its status
    // differs from the planned one, as with another close reason. A target that does not close
    // needs one only to reopen a closed issue.
    const bool changes = closes ? !record.closed || !(record.status == plan.status) : record.closed;
    if (changes) plan.state = target;
  }
  if (!plan.option && !plan.state) return std::nullopt;
  return plan;
}

// Walks both in iteration order and compares keys and JSON values pair by pair, so one extra or
// missing key makes them differ.
bool same_metadata(const api::Metadata& a, const api::Metadata& b) {
  return std::ranges::equal(a, b, [](const auto& x, const auto& y) {
    return x.first == y.first && platform::json_equal(x.second, y.second);
  });
}

// A key absent from both sides counts as the same, and a key present on one side only counts as
// different.
bool same_entry(const api::Metadata& a, const api::Metadata& b, std::string_view key) {
  const auto in_a = a.find(key);
  const auto in_b = b.find(key);
  if (in_a == a.end() || in_b == b.end()) return in_a == a.end() && in_b == b.end();
  return platform::json_equal(in_a->second, in_b->second);
}

std::string update_written_words(const std::set<UpdatedField>& fields) {
  std::string words;
  for (const UpdatedField field : fields) {
    if (!words.empty()) words += ", ";
    words += api::word(field);
  }
  return words;
}

}  // namespace

// `record` is the working copy throughout: it stays as resolved while the plans are made, and is
// changed only after the last write succeeded. `before` is taken from it early, so the answer can
// name the fields that really changed.
api::SourceResult<std::optional<api::TaskUpdateOutcome>> update_task(
    GitHubProjectsSource& source, const api::NativeId& id, const api::TaskUpdate& update) {
  // Checks that need nothing read.
  if (auto checked = update_checks(source, id, update); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // Set exactly when update.status is, which is what allows `*target` to be read when the status
  // is planned.
  std::optional<StatusTarget> target;
  if (update.status) {
    auto found = no_default_status_reason(source.name, source.statuses, api::ItemKind::task,
                                          update.status->category);
    if (!found) return std::unexpected(std::move(found.error()));
    target = std::move(*found);
  }

  auto found = resolve_item(source, id);
  if (!found) return std::unexpected(std::move(found.error()));
  // An id that resolves to something other than a task gets the same answer as an id that is not
  // found.
  if (!*found || !(*found)->kind.is_task()) return std::nullopt;
  Resolved record = std::move(**found);
  auto before = task_from_resolved(record);
  if (!before) return std::unexpected(std::move(before.error()));
  const bool issue = record.content_kind == ContentKind::issue;

  // What each named field comes to on the board, read where it must be.
  std::optional<BoardFields> handles;
  // Every planned write or clear comes from a lookup that also filled `handles`, so `handles->id`
  // is there whenever the board write below has something to send. A new kind of field write must
  // keep to this.
  std::optional<UpdateStatusPlan> status_plan;
  if (update.status) {
    auto plan = plan_update_status(source, record, update.status->category, *target, handles);
    if (!plan) return std::unexpected(std::move(plan.error()));
    status_plan = std::move(*plan);
  }
  std::optional<UpdatePriorityPlan> priority_plan;
  if (update.priority) {
    auto plan = plan_update_priority(source, record, *update.priority, handles);
    if (!plan) return std::unexpected(std::move(plan.error()));
    priority_plan = std::move(*plan);
  }

  // Starts from the held slot so that keys the update does not name survive: {a: 1, b: 2} with a
  // set to 3 and b removed becomes {a: 3}. record.slot itself stays untouched for the comparisons
  // further down.
  api::Metadata metadata = record.slot;
  for (const auto& [key, value] : update.metadata_set) metadata.insert_or_assign(key.str(), value);
  for (const api::MetadataKey& key : update.metadata_remove) metadata.erase(key.str());

  std::vector<std::string> changed_keys;
  for (const auto& [key, value] : update.metadata_set) changed_keys.push_back(key.str());
  for (const api::MetadataKey& key : update.metadata_remove) changed_keys.push_back(key.str());
  // The text fields are looked up only if a set or removed key is one the source mirrors in a
  // board field. Otherwise `projected` stays empty and the record keeps the values it had.
  const bool projects = std::ranges::any_of(source.metadata_fields, [&](const auto& entry) {
    return std::ranges::find(changed_keys, entry.key) != changed_keys.end();
  });
  FieldChanges text_changes;
  std::optional<std::map<std::string, std::string>> projected;
  if (projects) {
    auto looked_up = text_field_handles(source, record);
    if (!looked_up) return std::unexpected(std::move(looked_up.error()));
    auto projection =
        project_metadata_fields(source.name, source.metadata_fields, looked_up->fields,
                                record.projected, metadata, changed_keys);
    if (!projection) return std::unexpected(std::move(projection.error()));
    if (!handles) handles = std::move(*looked_up);
    text_changes = text_field_changes(projection->writes);
    projected = std::move(projection->current);
  }

  std::optional<DependencySplit> dependencies;
  // An absent list leaves the dependencies alone. An empty list is a real value and still goes
  // through the check, the slot entry and, for an issue, the relation sync.
  if (update.depends_on) {
    std::vector<api::DependencyEndpoint> targets;
    targets.reserve(update.depends_on->size());
    for (const api::DependencyEdge& edge : *update.depends_on) targets.push_back(edge.to);
    const std::vector<json> related = record.blocked_by.value_or(std::vector<json>{});
    auto split = check_dependency_items(
        source, targets, related,
        issue ? std::optional<api::ItemKind>(api::ItemKind::task) : std::nullopt);
    if (!split) return std::unexpected(std::move(split.error()));
    dependencies = std::move(*split);
  }

  // The slot and the body, read back before anything is sent.
  if (update.delivers) {
    std::vector<std::string> entries;
    for (const api::TaskRef& ref : *update.delivers) entries.push_back(ref.str());
    // `delivers` and `depends_on` enter the metadata after the projection above, so they are not
    // among the changed keys it was given.
    set_string_list_entry(metadata, api::DELIVERS_METADATA_KEY, entries);
  }
  if (dependencies) set_depends_on_entry(metadata, dependencies->passed);
  // Notes a change that shows only in the slot, so that `depends_on` can be reported even when no
  // blocked-by relation was sent.
  const bool recorded_dependencies_changed =
      dependencies && !same_entry(record.slot, metadata, api::DependencyEdge::RECORDED_KEY);

  const std::string held_body = record.raw_body.value_or("");
  std::string body = held_body;
  // Content is replaced before the slot is written, so the slot goes into the body that will be
  // sent.
  if (update.content) {
    auto replaced = replace_body_content(held_body, *update.content);
    if (!replaced) return std::unexpected(std::move(replaced.error()));
    body = std::move(*replaced);
  }
  // The slot is rewritten only for a real difference. With unchanged metadata and no new content
  // the body stays equal to held_body, and no body is sent.
  if (!same_metadata(metadata, record.slot)) {
    auto slotted = write_metadata_slot(body, metadata);
    if (!slotted) return std::unexpected(std::move(slotted.error()));
    body = std::move(*slotted);
  }
  auto read_back = parse_metadata_slot(body);
  if (!read_back) return std::unexpected(std::move(read_back.error()));
  // Missing content and empty content are treated as equal on both sides of this comparison.
  const std::string meant = update.content ? *update.content : record.body.value_or("");
  // Parses the finished body as a later read would. If the content or the metadata comes back
  // different, for instance because the new content holds text the parser takes for a slot, the
  // update is refused while nothing has been written.
  if (read_back->content.value_or("") != meant || !same_metadata(read_back->metadata, metadata)) {
    return std::unexpected(content_slot_refusal(source.name, false));
  }

  // Holds only what differs from the record, so an update that repeats the held title and content
  // leaves it empty and write_content is not called.
  json input = json::object();
  if (update.title && *update.title != record.title) input["title"] = *update.title;
  if (body != held_body) input["body"] = body;
  if (status_plan && status_plan->state)
    input["stateInput"] = issue_state_input(status_plan->state);

  std::vector<FieldWrite> writes;
  std::vector<FieldClear> clears;
  if (status_plan && status_plan->option) writes.push_back(*status_plan->option);
  if (priority_plan && priority_plan->write) writes.push_back(*priority_plan->write);
  if (priority_plan && priority_plan->clear) clears.push_back(*priority_plan->clear);
  writes.insert(writes.end(), text_changes.writes.begin(), text_changes.writes.end());
  clears.insert(clears.end(), text_changes.clears.begin(), text_changes.clears.end());

  // The writes, each only when it has something to send.
  LandedWrites landed(record.id);
  // `landed` is handed to each step to collect what GitHub has accepted, so a later failure can
  // tell the caller which part of the update already stands. A failure here returns before
  // relations or content are touched.
  if (!writes.empty() || !clears.empty()) {
    auto written = write_board_fields(source, handles->id, record.item_id, writes, clears, landed);
    if (!written) return std::unexpected(std::move(written.error()));
  }
  bool relations_sent = false;
  // Only an issue has its native relations synced; for a draft the dependencies live in the slot
  // alone. Relations that were never read are passed as unknown, which is not the same as an empty
  // list, since empty would claim that the issue has no blockers.
  if (dependencies && issue) {
    const CurrentBlockers current =
        record.blocked_by ? CurrentBlockers::held(*record.blocked_by) : CurrentBlockers::unknown();
    auto synced = sync_blocked_by(source, current, record.id, dependencies->native_ids, &landed);
    if (!synced) return std::unexpected(std::move(synced.error()));
    relations_sent = *synced;
  }
  if (!input.empty()) {
    auto written = write_content(source, record.id, record.content_kind, input);
    if (!written) return std::unexpected(landed.said(std::move(written.error())));
  }

  // The record as the update left it.
  if (update.title) record.title = *update.title;
  // Empty content is stored as none, the form the read-back comparison above also treats as equal
  // to empty.
  record.body =
      read_back->content && !read_back->content->empty() ? read_back->content : std::nullopt;
  record.raw_body = body;
  record.slot = std::move(read_back->metadata);
  if (update.delivers) record.delivers = *update.delivers;
  // No plan means the board already matched, so status, option and closed flag keep their values.
  if (status_plan) {
    record.status = status_plan->status;
    record.option = status_plan->option_name;
    record.closed = status_plan->closes && issue;
  }
  if (priority_plan) record.priority = priority_plan->held;
  if (projected) record.projected = std::move(*projected);
  // The relations held before no longer stand; the next write reads them.
  if (relations_sent) record.blocked_by.reset();

  std::set<UpdatedField> written;
  auto after = task_from_resolved(record);
  if (!after) {
    // Every write landed; say so rather than leave a retry to repeat them.
    if (!input.empty() && input.contains("title")) written.insert(UpdatedField::title);
    if (update.content && record.body != before->content) written.insert(UpdatedField::content);
    // With no readable task to compare against, a plan that exists stands for a changed field,
    // because plans that would write nothing were dropped as nullopt.
    if (status_plan) written.insert(UpdatedField::status);
    if (priority_plan) written.insert(UpdatedField::priority);
    if (!update.metadata_set.empty() || !update.metadata_remove.empty()) {
      written.insert(UpdatedField::metadata);
    }
    if (update.delivers && *update.delivers != before->delivers) {
      written.insert(UpdatedField::delivers);
    }
    if (relations_sent || recorded_dependencies_changed) written.insert(UpdatedField::depends_on);
    SourceError failure = std::move(after.error());
    failure.message =
        fmt::format("task {} was updated on GitHub ({}), but the updated task cannot be read: {}",
                    id, update_written_words(written), failure.display());
    return std::unexpected(std::move(failure));
  }
  // The comparison covers the fields the update named. `depends_on` is added from the two flags
  // because record.blocked_by was reset once relations were sent and cannot show the change.
  written = api::changed_update_fields(update, *before, *after);
  if (relations_sent || recorded_dependencies_changed) written.insert(UpdatedField::depends_on);
  // The writes landed: a view left inconsistent answers the next read.
  (void)record_written_item(source.views, std::move(record), false);
  return api::TaskUpdateOutcome{std::move(*after), std::move(written), before->delivers};
}

}  // namespace veltrax::github
