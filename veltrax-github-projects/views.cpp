/*
 * Keeps the in-memory views of a command in step with what was written to or deleted from GitHub.
 * ResolvedRecords holds two maps, records by content id and an index from board item id, which
 * every change must update together. The functions on SourceViews visit the views one after
 * another, releasing each lock before taking the next, and stop with an error at the first
 * poisoned one. Rows kept for queries are derived from these views, so record_written_item and
 * forget_item_everywhere drop them before anything else.
 */
#include "veltrax-github-projects/views.hpp"

#include <algorithm>

namespace veltrax::github {

namespace {

bool has_id(const Resolved& record, std::string_view id) {
  return record.id == id;
}

// Replaces a copy but never adds one, so a view of a read does not gain an item that read did not
// find. The record is copied because the caller offers it to several lists.
void replace_held_copy(ResolvedList& list, const Resolved& record) {
  const auto found =
      std::ranges::find_if(list, [&](const Resolved& held) { return has_id(held, record.id); });
  if (found != list.end()) *found = record;
}

void remove_all_with_id(ResolvedList& list, std::string_view id) {
  std::erase_if(list, [&](const Resolved& held) { return has_id(held, id); });
}

}  // namespace

// With an unchanged board item id the index is still right and the record is replaced in place.
// Otherwise the old record goes first, taking its index row along. `id` is read after that erase,
// so it must not refer to a string stored in these maps.
void ResolvedRecords::insert_or_assign(const std::string& id, Resolved record) {
  const auto held = by_id_.find(id);
  if (held != by_id_.end()) {
    if (held->second.item_id == record.item_id) {
      held->second = std::move(record);
      return;
    }
    erase(held);
  }
  // A record without a board item id gets no index row and can be found by content id only. This
  // must run before the record is moved away below.
  if (!record.item_id.empty()) by_item_id_.emplace(record.item_id, id);
  by_id_.insert_or_assign(id, std::move(record));
}

// Several records may share a board item id, so the range is searched for the row that points at
// this record and only that one is removed. by_id_ is erased last because the loop still reads
// through `at`.
void ResolvedRecords::erase(const_iterator at) {
  auto [item, last] = by_item_id_.equal_range(at->second.item_id);
  for (; item != last; ++item) {
    if (item->second == at->first) {
      by_item_id_.erase(item);
      break;
    }
  }
  by_id_.erase(at);
}

void ResolvedRecords::erase(const std::string& id) {
  if (const auto held = by_id_.find(id); held != by_id_.end()) erase(held);
}

void ResolvedRecords::forget_named(const std::string& id) {
  erase(id);
  // More than one record can sit under the same item id: with I1 leading to C1 and C2, forgetting
  // I1 removes both. Each turn erases an index row, so the loop ends.
  for (auto item = by_item_id_.find(id); item != by_item_id_.end(); item = by_item_id_.find(id)) {
    // Copied because the string lives in the index row erased on the next line.
    const std::string owner = item->second;
    by_item_id_.erase(item);
    erase(owner);
  }
}

void forget_kept_rows(SourceViews& views) {
  views.kept_tasks.reset();
  views.kept_projects.reset();
  views.kept_documents.reset();
}

void push_written_record(ResolvedList& list, Resolved record) {
  const auto found =
      std::ranges::find_if(list, [&](const Resolved& held) { return has_id(held, record.id); });
  if (found != list.end()) {
    *found = std::move(record);
  } else {
    list.push_back(std::move(record));
  }
}

// The order of the steps matters: the record is copied into the resolved records first, and may
// then be moved into the created list, where the function ends. Only records not created in this
// run reach the written list and the read views.
ViewError record_written_item(SourceViews& views, Resolved record, bool created) {
  forget_kept_rows(views);
  {
    auto resolved = views.resolved_items.lock();
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    (**resolved).insert_or_assign(record.id, record);
  }
  {
    auto created_list = views.created_this_run.lock();
    if (!created_list) return std::unexpected(std::move(created_list.error()));
    if (created) {
      (**created_list).push_back(std::move(record));
      return {};
    }
    // An item created in this run stays only in that list.
    const auto found = std::ranges::find_if(
        **created_list, [&](const Resolved& held) { return has_id(held, record.id); });
    if (found != (**created_list).end()) {
      *found = std::move(record);
      return {};
    }
  }
  {
    auto written = views.written_this_run.lock();
    if (!written) return std::unexpected(std::move(written.error()));
    push_written_record(**written, record);
  }
  {
    auto board = views.board.lock();
    if (!board) return std::unexpected(std::move(board.error()));
    // Two dereferences pass the guard and reach the optional, which is empty until the board has
    // been read whole. Nothing is filled in then.
    if (**board) replace_held_copy((**board)->items, record);
  }
  {
    auto issues = views.board_issues.lock();
    if (!issues) return std::unexpected(std::move(issues.error()));
    if (**issues) replace_held_copy(***issues, record);
  }
  {
    auto narrowed = views.narrowed_reads.lock();
    if (!narrowed) return std::unexpected(std::move(narrowed.error()));
    // The same item may sit in several narrowed reads, so each list is searched.
    for (auto& [key, list] : **narrowed) replace_held_copy(list, record);
  }
  auto tasks = views.project_tasks.lock();
  if (!tasks) return std::unexpected(std::move(tasks.error()));
  for (auto& [project, tasks_of] : **tasks) replace_held_copy(tasks_of.items, record);
  return {};
}

ViewError forget_item_everywhere(SourceViews& views, std::string_view id) {
  forget_kept_rows(views);
  {
    auto resolved = views.resolved_items.lock();
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    if (const auto found = (**resolved).find(std::string(id)); found != (**resolved).end()) {
      (**resolved).erase(found);
    }
  }
  // Both views have the same type and treatment. Each guard ends with its turn of the loop, so the
  // two are never locked together.
  for (auto* view : {&views.created_this_run, &views.written_this_run}) {
    auto list = view->lock();
    if (!list) return std::unexpected(std::move(list.error()));
    remove_all_with_id(**list, id);
  }
  {
    auto commented = views.commented_this_run.lock();
    if (!commented) return std::unexpected(std::move(commented.error()));
    std::erase(**commented, id);
  }
  {
    auto board = views.board.lock();
    if (!board) return std::unexpected(std::move(board.error()));
    if (**board) remove_all_with_id((**board)->items, id);
  }
  {
    auto issues = views.board_issues.lock();
    if (!issues) return std::unexpected(std::move(issues.error()));
    if (**issues) remove_all_with_id(***issues, id);
  }
  {
    auto narrowed = views.narrowed_reads.lock();
    if (!narrowed) return std::unexpected(std::move(narrowed.error()));
    for (auto& [key, list] : **narrowed) remove_all_with_id(list, id);
  }
  auto tasks = views.project_tasks.lock();
  if (!tasks) return std::unexpected(std::move(tasks.error()));
  for (auto& [project, tasks_of] : **tasks) remove_all_with_id(tasks_of.items, id);
  return {};
}

ViewError note_commented_issue(SourceViews& views, std::string_view id) {
  auto commented = views.commented_this_run.lock();
  if (!commented) return std::unexpected(std::move(commented.error()));
  // A second comment on the same item adds nothing, so the list names each item once.
  if (std::ranges::find(**commented, id) == (**commented).end()) {
    (**commented).emplace_back(id);
  }
  return {};
}

// Collects the ids before taking the lock, so the guard covers only the removals. For {"input":
// {"itemId": "I1"}} it forgets whatever record I1 names; members that are absent or not strings
// are skipped.
ViewError forget_mutated_records(SourceViews& views, const nlohmann::json& variables) {
  std::vector<std::string> named;
  if (variables.is_object()) {
    for (const char* variable : {"input", "second", "third", "clear"}) {
      const auto input = variables.find(variable);
      if (input == variables.end() || !input->is_object()) continue;
      for (const char* member : {"id", "issueId", "subjectId", "itemId"}) {
        const auto value = input->find(member);
        if (value != input->end() && value->is_string()) named.push_back(value->get<std::string>());
      }
    }
  }
  // Locked even when no id was found, so a poisoned view is reported in that case too.
  auto resolved = views.resolved_items.lock();
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  for (const std::string& id : named) (**resolved).forget_named(id);
  return {};
}

// Uses reset, which also works on a poisoned view, so there is no error to return. The views are
// listed by hand: a new one that should not outlive a command has to be added here.
void reset_views_for_next_command(SourceViews& views) {
  views.created_this_run.reset();
  views.written_this_run.reset();
  views.commented_this_run.reset();
  views.board.reset();
  views.board_issues.reset();
  views.narrowed_reads.reset();
  views.search_pagination.reset();
  views.resolved_items.reset();
  views.read_this_run.reset();
  views.project_tasks.reset();
  views.board_fields.reset();
  views.boardless_copies.reset();
  forget_kept_rows(views);
}

}  // namespace veltrax::github
