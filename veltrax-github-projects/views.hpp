// What a GitHub Projects source keeps during one command: what it read of
// the board and what it created, rewrote and commented on, each view behind
// its own lock. A lock is held only while values are copied in or out, never
// across a request or a sleep.
//
// A view whose guard is released while an exception unwinds (an internal
// defect) is poisoned: every later lock of it answers an `unavailable` error
// naming the view until the end-of-command reset.
#pragma once

#include <deque>
#include <exception>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrax-github-projects/records.hpp"
#include "veltrax-plugin-api/error.hpp"
#include "veltrax-plugin-api/query.hpp"

namespace veltrax::github {

template <class T>
class GuardedView;

// Exclusive access to one view's value.
template <class T>
class ViewGuard {
 public:
  ViewGuard(ViewGuard&& other) noexcept
      : view_(std::exchange(other.view_, nullptr)),
        lock_(std::move(other.lock_)),
        exceptions_(other.exceptions_) {}
  ViewGuard& operator=(ViewGuard&&) = delete;
  ~ViewGuard();

  T& operator*() const { return view_->value_; }
  T* operator->() const { return &view_->value_; }

 private:
  friend class GuardedView<T>;
  ViewGuard(GuardedView<T>& view, std::unique_lock<std::mutex> lock)
      : view_(&view), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}

  GuardedView<T>* view_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

template <class T>
class GuardedView {
 public:
  explicit GuardedView(std::string_view poisoned_message) : message_(poisoned_message) {}

  // The guard, or `unavailable` with the view's message when poisoned.
  std::expected<ViewGuard<T>, api::SourceError> lock() {
    std::unique_lock lock(mutex_);
    if (poisoned_) return std::unexpected(api::SourceError::unavailable(std::string(message_)));
    return ViewGuard<T>(*this, std::move(lock));
  }

  // Empties the value and clears the poisoned mark, poisoned or not.
  void reset() {
    const std::lock_guard lock(mutex_);
    value_ = T{};
    poisoned_ = false;
  }

  // For tests: marks the view as an unwinding failure would.
  void poison_for_test() {
    const std::lock_guard lock(mutex_);
    poisoned_ = true;
  }

 private:
  friend class ViewGuard<T>;
  std::mutex mutex_;
  T value_{};
  bool poisoned_ = false;
  std::string_view message_;
};

template <class T>
ViewGuard<T>::~ViewGuard() {
  if (view_ != nullptr && std::uncaught_exceptions() > exceptions_) view_->poisoned_ = true;
}

// The board as last read whole.
struct BoardView {
  std::string id;
  std::vector<Resolved> items;
  nlohmann::json fields{};  // the board's `fields` connection as the read answered it
};

using ResolvedList = std::vector<Resolved>;

// The records resolved in this command, by content id, with the content id
// of each board item id they hold, so that a mutation naming either id
// forgets its record without a look at every other.
class ResolvedRecords {
 public:
  using Map = std::map<std::string, Resolved>;
  using const_iterator = Map::const_iterator;

  const_iterator begin() const { return by_id_.begin(); }
  const_iterator end() const { return by_id_.end(); }
  const_iterator find(const std::string& id) const { return by_id_.find(id); }
  bool contains(const std::string& id) const { return by_id_.contains(id); }
  const Resolved& at(const std::string& id) const { return by_id_.at(id); }
  bool empty() const { return by_id_.empty(); }
  std::size_t size() const { return by_id_.size(); }

  void insert_or_assign(const std::string& id, Resolved record);
  void emplace(const std::string& id, Resolved record) {
    if (!contains(id)) insert_or_assign(id, std::move(record));
  }
  void erase(const_iterator at);
  void erase(const std::string& id);
  // Forgets the record whose content id or board item id is `id`.
  void forget_named(const std::string& id);

 private:
  Map by_id_;
  std::multimap<std::string, std::string> by_item_id_;  // board item id to content id
};

// A project's tasks as one reference (an id or a title) found them.
struct ProjectTasks {
  std::string node_id;  // of the project's issue
  ResolvedList items;
};

// The rows one query kept from one read of candidates (the board, a
// project's items), each converted once: a later page of the same query is
// cut from them instead of converting every candidate again. `road` names
// the read ("board", or "project " and the reference).
template <class Query, class Row>
struct KeptRows {
  std::string road;
  Query query;
  std::vector<Row> rows;
};

// The rows of the last few queries. Only reads that are a function of the
// other views are kept, so every change of those views drops them all.
template <class Query, class Row>
using KeptRowsList = std::deque<KeptRows<Query, Row>>;

// The views of one source; created empty with it.
struct SourceViews {
  GuardedView<ResolvedList> created_this_run{
      "this source's record of what it created in this run was left inconsistent by an earlier "
      "failure; next: run the command again"};
  GuardedView<ResolvedList> written_this_run{
      "this source's record of what it wrote in this run was left inconsistent by an earlier "
      "failure; next: run the command again"};
  GuardedView<std::vector<std::string>> commented_this_run{
      "this source's record of what it commented on in this run was left inconsistent by an "
      "earlier failure; next: run the command again"};
  GuardedView<std::optional<BoardView>> board{
      "this source's view of the board was left inconsistent by an earlier failure; next: run "
      "the command again"};
  GuardedView<std::optional<ResolvedList>> board_issues{
      "this source's view of the board's issues was left inconsistent by an earlier failure; "
      "next: run the command again"};
  GuardedView<std::map<std::string, ResolvedList>> narrowed_reads{
      "this source's view of a narrowed read was left inconsistent by an earlier failure; next: "
      "run the command again"};
  // A search page's key to the next cursor GitHub gave for it (none: the last page).
  GuardedView<std::map<std::string, std::optional<std::string>>> search_pagination{
      "search pagination was left inconsistent; run the command again"};
  GuardedView<ResolvedRecords> resolved_items{
      "resolved item records were left inconsistent; run the command again"};
  // Every record GitHub answered for an item in this command, each state
  // once, by item id: a write that puts an item back as one of them read
  // writes the very body that read answered.
  GuardedView<std::map<std::string, ResolvedList>> read_this_run{
      "this source's record of what it read in this run was left inconsistent by an earlier "
      "failure; next: run the command again"};
  GuardedView<std::map<std::string, ProjectTasks>> project_tasks{
      "this source's view of a project's tasks was left inconsistent by an earlier failure; "
      "next: run the command again"};
  GuardedView<std::optional<BoardFields>> board_fields{
      "this source's view of the board's fields was left inconsistent by an earlier failure; "
      "next: run the command again"};
  // `owner/name` to the issues of that repository on no board whose body's
  // slot records an origin, issue id to origin, as this command searched
  // them; an issue leaves it when it is put on the board.
  GuardedView<std::map<std::string, std::map<std::string, std::string>>> boardless_copies{
      "this source's record of the repository's issues on no board was left inconsistent by an "
      "earlier failure; next: run the command again"};
  GuardedView<KeptRowsList<api::TaskQuery, api::Task>> kept_tasks{
      "this source's record of a task query's rows was left inconsistent by an earlier failure; "
      "next: run the command again"};
  GuardedView<KeptRowsList<api::ProjectQuery, api::Project>> kept_projects{
      "this source's record of a project query's rows was left inconsistent by an earlier "
      "failure; next: run the command again"};
  GuardedView<KeptRowsList<api::DocumentQuery, api::Document>> kept_documents{
      "this source's record of a document query's rows was left inconsistent by an earlier "
      "failure; next: run the command again"};
  // `owner/name` to the repository's node id; kept across commands.
  GuardedView<std::map<std::string, std::string>> destination_repository{
      "this source's record of the destination repository was left inconsistent by an earlier "
      "failure; next: run the command again"};
};

using ViewError = std::expected<void, api::SourceError>;

// Drops the rows kept for queries: the views they were read from changed.
void forget_kept_rows(SourceViews& views);

// Replaces the record with the same id in `list`, or appends it.
void push_written_record(ResolvedList& list, Resolved record);

// After a write: the record goes into the resolved records, into created
// this run (`created`) or, unless it was created this run, written this run,
// and replaces its copies in the read views that already hold the item.
ViewError record_written_item(SourceViews& views, Resolved record, bool created);

// After GitHub deleted an item: it leaves every view. The first poisoned view
// ends the walk; the views before it stay changed.
ViewError forget_item_everywhere(SourceViews& views, std::string_view id);

// After a comment landed on an item.
ViewError note_commented_issue(SourceViews& views, std::string_view id);

// Removes the resolved records a mutation's variables name directly
// (`id`, `issueId`, `subjectId` or `itemId` of `input`, `second`, `third`
// or `clear`), by content id or board item id; no other record is looked at.
ViewError forget_mutated_records(SourceViews& views, const nlohmann::json& variables);

// The end of a command: every view but the destination repository record is
// emptied and unpoisoned.
void reset_views_for_next_command(SourceViews& views);

}  // namespace veltrax::github
