// A `TaskSource` for tests: it answers from items a test hands it, answers
// scripted refusals for chosen operations, and logs every call it receives.
//
// It implements only the operations every source must implement and leaves
// every operation with a body in the interface at that body, so a test sees
// the defaults compose the operations below (the log shows which were called
// and in which order). A test that needs one operation to answer otherwise
// derives from it and overrides that operation.
//
// Pages: the cursor is the offset of the next row as decimal text. Queries
// answer every held item of the kind; the default capabilities declare every
// predicate unsupported, so an engine narrows the answer itself.
//
// Writes: stored as given (a write without a target gets a new id), a task
// or project write's `depends_on` becoming the item's edges; with
// `set_writes(unsupported)` every write is refused as the interface's
// refusal for a source without a write side.
//
// Scripts for the faults a reader must survive: change what the source
// holds just before the n-th call of an operation, fail the n-th call, bend
// the n-th page an operation answers (a repeated or chosen cursor, more rows
// than asked) or the entry count of a detail read, and have the narrow
// metadata writes write nothing. Calls are counted per operation from 1,
// over the source's whole life. `metering` answers what `set_metering` set
// (none at first) and is not logged: it is a reading, not a request.
//
// Safe to call from several threads; the set-up functions take the same lock.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "veltrax-plugin-api/source.hpp"

namespace veltrax::test {

// One call the source received: the operation's name and its arguments as
// short texts (ids as they are, words as their words).
struct SourceCall {
  std::string operation;
  std::vector<std::string> arguments;

  friend bool operator==(const SourceCall&, const SourceCall&) = default;
};

// Capabilities declaring nothing native, forward-only dependencies and pages
// of up to 100 rows.
api::Capabilities plain_capabilities();

class ScriptedSource : public api::TaskSource {
 public:
  explicit ScriptedSource(std::string kind = "scripted");

  // ---- Set-up -------------------------------------------------------------
  // Held items, in the order they are added (the order pages walk).
  void hold_task(api::Task task);
  void hold_project(api::Project project);
  void hold_document(api::Document document);
  void hold_label(api::Label label);
  void hold_comment(const api::NativeId& task, api::Comment comment);
  void hold_task_edge(api::DependencyEdge edge);
  void hold_project_edge(api::DependencyEdge edge);
  void set_capabilities(api::Capabilities capabilities);
  void set_writes(api::WriteSupport writes);
  void set_health(api::Health health);

  // From now on `operation` answers `error`: only for calls whose first
  // argument is `argument` when one is given, and only for the next `times`
  // such calls when `times` is given (every such call otherwise). A later
  // script for the same operation is consulted after earlier ones.
  void refuse(std::string operation, api::SourceError error,
              std::optional<std::string> argument = std::nullopt,
              std::optional<std::size_t> times = std::nullopt);

  // Runs `change` on this source just before the `nth` call of `operation`
  // is handled (outside the source's lock, so it may use the set-up
  // functions).
  void change_before(std::string operation, std::size_t nth,
                     std::function<void(ScriptedSource&)> change);
  // The `nth` call of `operation` answers `error`.
  void refuse_nth(std::string operation, std::size_t nth, api::SourceError error);

  // How the `nth` page answered by `operation` is bent: its next cursor
  // replaced by the cursor it was asked with (`repeat_cursor`) or by `next`,
  // and, with `extra_rows`, empty rows added until it holds one more than
  // asked. Paged operations: query_tasks, query_projects, query_documents,
  // labels, task_dependencies, project_dependencies, task_comments.
  struct PageBend {
    bool repeat_cursor = false;
    std::optional<std::string> next = std::nullopt;
    bool extra_rows = false;
  };
  void bend_page(std::string operation, std::size_t nth, PageBend bend);
  // The `nth` answer of `get_task_detail` or `get_task_detail_for_copy`
  // (counted apart) repeats its last entry `extra` times, or drops its last
  // entry when `extra` is negative.
  void bend_detail_count(std::string operation, std::size_t nth, int extra);

  // Whether the narrow metadata writes answer none and write nothing.
  void set_metadata_writes_nothing(bool nothing);
  void set_metering(api::SourceResult<std::optional<api::Metering>> metering);

  // ---- Inspection ---------------------------------------------------------
  std::vector<SourceCall> calls() const;
  // The names of the operations called, in order.
  std::vector<std::string> operations() const;
  void clear_calls();
  std::optional<api::Task> held_task(const api::NativeId& id) const;
  std::optional<api::Project> held_project(const api::NativeId& id) const;
  std::optional<api::Document> held_document(const api::NativeId& id) const;
  std::vector<api::Comment> held_comments(const api::NativeId& task) const;
  // The edges held from the task or project `id`.
  std::vector<api::DependencyEdge> held_task_edges(const api::NativeId& id) const;
  std::vector<api::DependencyEdge> held_project_edges(const api::NativeId& id) const;
  // The assets the last asset-carrying write of `id` was given.
  std::optional<api::AssetWrite> held_asset_write(const api::NativeId& id) const;

  // ---- Operations with a body in the interface ------------------------------
  // The interface's bodies, then any count bend; the calls these make are
  // the ones logged.
  api::SourceResult<std::vector<api::TaskDetail>> get_task_detail(
      const std::vector<api::NativeId>& ids,
      const std::optional<api::PageRequest>& comments) override;
  api::SourceResult<std::vector<api::TaskDetail>> get_task_detail_for_copy(
      const std::vector<api::NativeId>& ids,
      const std::optional<api::PageRequest>& comments) override;
  api::SourceResult<std::optional<api::Metering>> metering() override;

  // ---- The operations every source implements -----------------------------
  std::string kind() override;
  api::Capabilities capabilities() override;
  api::SourceResult<api::Health> health() override;
  api::SourceResult<std::optional<api::Task>> get_task(const api::NativeId& id) override;
  api::SourceResult<std::optional<api::Project>> get_project(const api::NativeId& id) override;
  api::SourceResult<api::Page<api::Task>> query_tasks(const api::TaskQuery& query,
                                                      const api::PageRequest& page) override;
  api::SourceResult<api::Page<api::Project>> query_projects(const api::ProjectQuery& query,
                                                            const api::PageRequest& page) override;
  api::SourceResult<api::Page<api::Label>> labels(const api::PageRequest& page) override;
  api::SourceResult<api::Page<api::DependencyEdge>> task_dependencies(
      const api::NativeId& id, api::Direction direction, const api::PageRequest& page) override;
  api::SourceResult<api::Page<api::DependencyEdge>> project_dependencies(
      const api::NativeId& id, api::Direction direction, const api::PageRequest& page) override;
  api::WriteSupport writes() override;
  api::SourceResult<api::NativeId> write_task(const api::TaskWrite& write) override;
  api::SourceResult<api::NativeId> write_project(const api::ProjectWrite& write) override;
  api::SourceResult<std::optional<api::Status>> set_task_status(
      const api::NativeId& id, api::StatusCategory category) override;
  api::SourceResult<std::optional<api::Priority>> set_task_priority(
      const api::NativeId& id, api::Priority priority) override;
  api::SourceResult<std::optional<api::NativeId>> set_task_content(
      const api::NativeId& id, const std::string& content) override;
  api::SourceResult<std::optional<std::vector<api::TaskRef>>> set_delivered_by(
      const api::NativeId& id, const std::vector<api::TaskRef>& delivered_by) override;
  api::SourceResult<std::optional<api::Task>> set_task_metadata(
      const api::NativeId& id, const api::MetadataKey& key, const nlohmann::json& value) override;
  api::SourceResult<std::optional<api::TaskUpdateOutcome>> update_task(
      const api::NativeId& id, const api::TaskUpdate& update) override;
  api::SourceResult<std::optional<api::Project>> set_project_metadata(
      const api::NativeId& id, const api::MetadataKey& key, const nlohmann::json& value) override;
  api::SourceResult<std::optional<api::Document>> set_document_metadata(
      const api::NativeId& id, const api::MetadataKey& key, const nlohmann::json& value) override;
  api::SourceResult<void> delete_task(const api::NativeId& id) override;
  api::SourceResult<void> delete_project(const api::NativeId& id) override;
  api::SourceResult<std::optional<api::Document>> get_document(const api::NativeId& id) override;
  api::SourceResult<api::Page<api::Document>> query_documents(
      const api::DocumentQuery& query, const api::PageRequest& page) override;
  api::SourceResult<api::NativeId> write_document(const api::DocumentWrite& write) override;
  api::SourceResult<void> delete_document(const api::NativeId& id) override;
  api::SourceResult<std::optional<api::Page<api::Comment>>> task_comments(
      const api::NativeId& task, const api::PageRequest& page) override;
  api::SourceResult<std::optional<api::Comment>> add_comment(
      const api::NativeId& task, const api::NewComment& comment) override;
  api::SourceResult<std::optional<api::Comment>> edit_comment(
      const api::NativeId& task, const api::NativeId& comment,
      const api::CommentBody& body) override;
  api::SourceResult<std::optional<api::NativeId>> delete_comment(
      const api::NativeId& task, const api::NativeId& comment) override;
  api::SourceResult<bool> regenerate_task_in_place(const api::NativeId& id,
                                                   const api::Regeneration& regeneration) override;
  api::SourceResult<bool> regenerate_document_in_place(
      const api::NativeId& id, const api::Regeneration& regeneration) override;
  api::SourceResult<bool> regenerate_project_in_place(
      const api::NativeId& id, const api::Regeneration& regeneration) override;
  api::SourceResult<api::AssetsWritten> write_task_with_assets(
      const api::TaskWrite& write, const api::AssetWrite& assets,
      const std::optional<api::TemplateAnswers>& answers) override;
  api::SourceResult<api::AssetsWritten> write_document_with_assets(
      const api::DocumentWrite& write, const api::AssetWrite& assets,
      const std::optional<api::TemplateAnswers>& answers) override;
  api::SourceResult<std::optional<api::AssetsWritten>> regenerate_task_with_assets(
      const api::NativeId& id, const api::Regeneration& regeneration,
      const api::AssetWrite& assets) override;
  api::SourceResult<std::optional<api::AssetsWritten>> regenerate_document_with_assets(
      const api::NativeId& id, const api::Regeneration& regeneration,
      const api::AssetWrite& assets) override;

 private:
  struct Refusal {
    std::string operation;
    api::SourceError error;
    std::optional<std::string> argument;
    std::optional<std::size_t> times;
    // Only the call of this number.
    std::optional<std::size_t> nth;
  };

  struct Change {
    std::string operation;
    std::size_t nth = 0;
    std::function<void(ScriptedSource&)> change;
  };
  struct Bend {
    std::string operation;
    std::size_t nth = 0;
    PageBend bend;
  };
  struct CountBend {
    std::string operation;
    std::size_t nth = 0;
    int extra = 0;
  };

  // Counts the call and runs the changes due before it. Called without
  // `mutex_` held.
  void before_call(const std::string& operation);
  // Logs the call and answers the scripted refusal that applies, if any.
  // Called with `mutex_` held.
  std::optional<api::SourceError> enter(std::string operation, std::vector<std::string> arguments);
  api::NativeId next_id(std::string_view prefix);
  // The page as its scripted bend leaves it. Called with `mutex_` held.
  template <typename T>
  api::SourceResult<api::Page<T>> bent(const std::string& operation,
                                       const api::PageRequest& request,
                                       api::SourceResult<api::Page<T>> page);
  api::SourceResult<std::vector<api::TaskDetail>> counted(
      const std::string& operation, api::SourceResult<std::vector<api::TaskDetail>> details);
  // Replaces the edges held from `id` by `edges`, each from `id`.
  static void keep_edges(std::vector<api::DependencyEdge>& held, const api::NativeId& id,
                         const std::vector<api::DependencyEdge>& edges, api::ItemKind kind);

  mutable std::mutex mutex_;
  std::string kind_;
  api::Capabilities capabilities_;
  api::WriteSupport writes_ = api::WriteSupport::supported;
  api::Health health_;
  std::vector<api::Task> tasks_;
  std::vector<api::Project> projects_;
  std::vector<api::Document> documents_;
  std::vector<api::Label> labels_;
  std::map<api::NativeId, std::vector<api::Comment>> comments_;
  std::vector<api::DependencyEdge> task_edges_;
  std::vector<api::DependencyEdge> project_edges_;
  std::vector<Refusal> refusals_;
  std::vector<SourceCall> calls_;
  std::size_t issued_ids_ = 0;
  // Calls counted per operation, and the scripts keyed by those counts.
  std::map<std::string, std::size_t> counts_;
  std::vector<Change> changes_;
  std::vector<Bend> bends_;
  std::vector<CountBend> count_bends_;
  std::map<std::string, std::size_t> answered_pages_;
  std::map<std::string, std::size_t> answered_details_;
  bool metadata_writes_nothing_ = false;
  api::SourceResult<std::optional<api::Metering>> metering_;
  std::map<api::NativeId, api::AssetWrite> asset_writes_;
};

}  // namespace veltrax::test
