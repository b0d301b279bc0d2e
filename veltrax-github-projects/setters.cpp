/*
 * Changes one property of an existing board item and answers from the updated record. The status
 * and delivered-by setters follow one path: check what can be checked without the item, resolve
 * it, send the mutations, update the Resolved record and hand it to record_written_item. The
 * priority setter leaves its work to write_task_priority, and the metadata setters share
 * write_item_metadata and then convert the record it gives back. Results have two levels: an error
 * for a failed operation, and an empty optional for an id without a matching item.
 */
#include "veltrax-github-projects/setters.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "veltrax-github-projects/board_item.hpp"
#include "veltrax-github-projects/convert.hpp"
#include "veltrax-github-projects/field_writes.hpp"
#include "veltrax-github-projects/fields.hpp"
#include "veltrax-github-projects/mappings.hpp"
#include "veltrax-github-projects/reads.hpp"
#include "veltrax-github-projects/records.hpp"
#include "veltrax-github-projects/slot_rewrite.hpp"
#include "veltrax-github-projects/source.hpp"
#include "veltrax-github-projects/views.hpp"

namespace veltrax::github {

namespace {

using api::SourceError;

// Whether the item's open or closed state is the one the target leaves it
// in; a draft item has none, so it always agrees.
bool setter_state_agrees(const Resolved& record, const StatusTarget& target) {
  if (record.content_kind != ContentKind::issue) return true;
  // True when both sides are closed or both are open. A closed issue with an opening target gives
  // true == false, so the setter goes on and reopens it.
  return record.closed == (target.variant == StatusTarget::Variant::closed);
}

// The record converted by the kind the operation asked for.
template <typename Item, typename Convert>
api::SourceResult<std::optional<Item>> setter_converted(
    api::SourceResult<std::optional<Resolved>> written, Convert convert) {
  // An error and an empty result pass through untouched, so convert only ever sees an actual
  // record.
  if (!written) return std::unexpected(std::move(written.error()));
  if (!*written) return std::nullopt;
  return convert(**written);
}

}  // namespace

api::SourceResult<std::optional<api::Status>> set_task_status(GitHubProjectsSource& source,
                                                              const api::NativeId& id,
                                                              api::StatusCategory category) {
  auto target =
      no_default_status_reason(source.name, source.statuses, api::ItemKind::task, category);
  if (!target) return std::unexpected(std::move(target.error()));
  auto found = resolve_item(source, id);
  if (!found) return std::unexpected(std::move(found.error()));
  // The empty check has to come before the kind is read. An item of another kind gets the same
  // empty answer as an id that names nothing.
  if (!*found || !(*found)->kind.is_task()) return std::nullopt;
  // Refers to the record held by `found`, so the updates below change that copy, which is handed
  // over once the writes have landed.
  Resolved& record = **found;

  // The option can only be looked up among the board's own fields, and handles->id is needed again
  // for the field write.
  auto handles = board_fields_for_status(source, record);
  if (!handles) return std::unexpected(std::move(handles.error()));
  auto option =
      resolve_status_option(source.name, handles->fields, api::ItemKind::task, category, *target);
  if (!option) return std::unexpected(std::move(option.error()));
  // The lookup itself worked, but the board offers no option for this category; nothing has been
  // written yet.
  if (!*option) return std::unexpected(status_without_board_option_error(category, source.name));
  const StatusOptionRef& chosen = **option;

  // An open issue sitting in the closing option reads as done, yet asking
  // for done must still close it.
  if (record.status.category == category && record.option == chosen.option_name &&
      setter_state_agrees(record, *target)) {
    return record.status;
  }

  const bool issue = record.content_kind == ContentKind::issue;
  const nlohmann::json option_value{{"singleSelectOptionId", chosen.option_id}};
  // Notes each mutation GitHub has taken, so that an error from a later one can say what already
  // changed.
  LandedWrites landed(record.id);
  api::Status status;
  if (target->variant == StatusTarget::Variant::closed) {
    // Checked before the first write, so a refused draft item keeps its old option.
    if (!issue) return std::unexpected(draft_close_error(source.name, category));
    auto written =
        write_board_field(source, handles->id, record.item_id, chosen.field_id, option_value);
    // This is the first mutation of the closing path, so its error is returned as it stands, with
    // nothing landed to mention.
    if (!written) return std::unexpected(std::move(written.error()));
    landed.took("the new Status option");
    auto closed = write_content(source, record.id, ContentKind::issue,
                                nlohmann::json{{"stateInput", issue_state_input(*target)}});
    // The option has already changed by now, so the error must carry that along.
    if (!closed) return std::unexpected(landed.said(std::move(closed.error())));
    record.closed = true;
    // The category follows the close reason: completed gives done, and another reason gives
    // cancelled.
    status = {target->close == CloseReason::completed ? api::StatusCategory::done
                                                      : api::StatusCategory::cancelled,
              chosen.option_name};
  } else {
    // Draft items and issues that are already open skip this step and need only the option write.
    if (issue && record.closed) {
      auto reopened = write_content(source, record.id, ContentKind::issue,
                                    nlohmann::json{{"stateInput", issue_state_input(*target)}});
      if (!reopened) return std::unexpected(std::move(reopened.error()));
      // Set only after GitHub accepted the reopening, so the record does not run ahead of the
      // issue.
      record.closed = false;
      landed.took("the reopened issue");
    }
    auto written =
        write_board_field(source, handles->id, record.item_id, chosen.field_id, option_value);
    if (!written) return std::unexpected(landed.said(std::move(written.error())));
    // An issue is open by now, either from the start or through the write above, so the status is
    // derived from the chosen option's name with false for closed and no close reason.
    status = issue_state_status(source.statuses.of(api::ItemKind::task), chosen.option_name, false,
                                std::nullopt);
  }
  // Status and option must both be set before the record is moved into the views below.
  record.status = status;
  record.option = chosen.option_name;
  // The writes landed: a view left inconsistent answers the next read, not
  // this one.
  (void)record_written_item(source.views, std::move(record), false);
  // Answers from the local copy, since the record has been given away.
  return status;
}

api::SourceResult<std::optional<api::Priority>> set_task_priority(GitHubProjectsSource& source,
                                                                  const api::NativeId& id,
                                                                  api::Priority priority) {
  return write_task_priority(source, id, priority);
}

api::SourceResult<std::optional<std::vector<api::TaskRef>>> set_delivered_by(
    GitHubProjectsSource& source, const api::NativeId& id,
    const std::vector<api::TaskRef>& delivered_by) {
  auto name = api::SourceName::create(source.name);
  if (!name) return std::unexpected(std::move(name.error()));
  // From here on the checked list is used, not the argument: it is what gets stored, recorded and
  // answered.
  auto checked = api::check_task_ref_list(api::DELIVERED_BY_METADATA_KEY, id, *name, delivered_by);
  if (!checked) return std::unexpected(SourceError::refused(std::move(checked.error())));
  auto found = resolve_item(source, id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found || !(*found)->kind.is_task()) return std::nullopt;
  Resolved& record = **found;

  std::vector<std::string> entries;
  entries.reserve(checked->size());
  for (const api::TaskRef& ref : *checked) entries.push_back(ref.str());
  // Edits a copy of the whole map, so the item's other keys are kept and record.slot stays as it
  // was if the rewrite fails.
  api::Metadata metadata = record.slot;
  set_string_list_entry(metadata, api::DELIVERED_BY_METADATA_KEY, entries);
  // On success this refreshes the record's body, raw_body and slot, but not delivered_by, which is
  // why that is set separately below.
  if (auto rewritten = rewrite_metadata_slot(source, record, metadata); !rewritten) {
    return std::unexpected(std::move(rewritten.error()));
  }
  record.delivered_by = *checked;
  // The body landed: a view left inconsistent answers the next read.
  (void)record_written_item(source.views, std::move(record), false);
  // Moved out only now, because the record took its own copy of the list above.
  return std::move(*checked);
}

api::SourceResult<std::optional<api::Task>> set_task_metadata(GitHubProjectsSource& source,
                                                              const api::NativeId& id,
                                                              const api::MetadataKey& key,
                                                              const nlohmann::json& value) {
  return setter_converted<api::Task>(
      write_item_metadata(source, id, BoardKind::work(api::ItemKind::task), key.str(), value),
      [](const Resolved& record) -> api::SourceResult<std::optional<api::Task>> {
        // The conversion can fail by itself, so its result is unwrapped here and its error passed
        // on in place of the task.
        auto task = task_from_resolved(record);
        if (!task) return std::unexpected(std::move(task.error()));
        return std::move(*task);
      });
}

api::SourceResult<std::optional<api::Project>> set_project_metadata(GitHubProjectsSource& source,
                                                                    const api::NativeId& id,
                                                                    const api::MetadataKey& key,
                                                                    const nlohmann::json& value) {
  return setter_converted<api::Project>(
      write_item_metadata(source, id, BoardKind::work(api::ItemKind::project), key.str(), value),
      [](const Resolved& record) -> api::SourceResult<std::optional<api::Project>> {
        return project_from_resolved(record);
      });
}

api::SourceResult<std::optional<api::Document>> set_document_metadata(GitHubProjectsSource& source,
                                                                      const api::NativeId& id,
                                                                      const api::MetadataKey& key,
                                                                      const nlohmann::json& value) {
  // Documents have a board kind of their own, so no ItemKind is given here, unlike for tasks and
  // projects.
  return setter_converted<api::Document>(
      write_item_metadata(source, id, BoardKind::document(), key.str(), value),
      [](const Resolved& record) -> api::SourceResult<std::optional<api::Document>> {
        return document_from_resolved(record);
      });
}

}  // namespace veltrax::github
