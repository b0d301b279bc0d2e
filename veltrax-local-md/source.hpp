// The source of kind `local-md`: tasks, projects and documents kept as
// Markdown files with YAML front matter under a configured folder (the
// root), which holds `tasks/`, `projects/` and `documents/`.
//
// The source object holds its settings (the canonical root, its name and its
// lower-cased status mapping), which never change after it is built, and
// the memo of what the current command has read (walk_memo.hpp), which
// `end_command` drops. It keeps no open files or handles, so any number of
// threads may call it at once; every operation reaches the folder through
// the file layer (files.hpp), whose locks order the writes.
//
// The reads (items, task details, queries, labels, dependencies, a task's
// comments and stored template answers) are read.hpp's; whole-item writes
// and deletes write.hpp's; the other comment operations comment_ops.hpp's;
// writes carrying assets and regeneration in place template_ops.hpp's; the
// field setters setters.hpp's; the task update update.hpp's.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "veltrax-local-md/config.hpp"
#include "veltrax-local-md/files.hpp"
#include "veltrax-plugin-api/source.hpp"

namespace veltrax::local_md {

inline constexpr std::string_view kKind = "local-md";

class WalkMemo;

// "md1|" and the SHA-256 of the item file's bytes in lower-case hex.
std::string change_token(std::string_view file_bytes);

class LocalMdSource final : public api::TaskSource {
 public:
  // `root` must be canonical and a folder; `status_mapping` lower-cased.
  LocalMdSource(std::filesystem::path root, std::string name, StatusMapping status_mapping);
  ~LocalMdSource() override;

  const std::filesystem::path& root() const { return root_; }
  const std::string& name() const { return name_; }
  const StatusMapping& status_mapping() const { return status_mapping_; }
  // What this command has read; it guards itself.
  WalkMemo& walk_memo() const { return *memo_; }

  std::string kind() override;
  api::Capabilities capabilities() override;
  // Equal only for two well-formed, byte-identical tokens: a digest tells
  // that a file changed, not which content came later.
  api::VersionOrder order_versions(std::string_view first, std::string_view second) override;
  api::SourceResult<api::Health> health() override;
  api::WriteSupport writes() override;
  bool regeneration_property() override;
  // A status word of its own: `name` when the status mapping holds it
  // exactly for `category`, else `status_word_for` the category.
  std::optional<std::string> own_status_name(api::StatusCategory category,
                                             std::string_view name) override;
  // The first free name made from the offered id, as a create takes it.
  api::SourceResult<std::optional<api::NativeId>> created_id(api::RenderedItemKind kind,
                                                             const api::NativeId& offered) override;
  // The files are on this machine, readable by nobody the user did not let in.
  api::SourceResult<api::StoreVisibility> store_visibility(const api::StoreTarget& target) override;
  // Drops the memo: the next command reads every file afresh.
  api::SourceResult<void> end_command() override;

  api::SourceResult<std::vector<api::Asset>> task_assets(const api::NativeId& id) override;
  api::SourceResult<std::vector<api::Asset>> document_assets(const api::NativeId& id) override;
  api::SourceResult<std::vector<api::Asset>> project_assets(const api::NativeId& id) override;
  api::SourceResult<std::optional<api::AssetPayload>> task_asset(
      const api::NativeId& id, const api::AssetName& name) override;
  api::SourceResult<std::optional<api::AssetPayload>> document_asset(
      const api::NativeId& id, const api::AssetName& name) override;

  // The reads (read.hpp).
  api::SourceResult<std::optional<api::Task>> get_task(const api::NativeId& id) override;
  api::SourceResult<std::vector<api::TaskDetail>> get_task_detail(
      const std::vector<api::NativeId>& ids,
      const std::optional<api::PageRequest>& comments) override;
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
  api::SourceResult<std::optional<api::Document>> get_document(const api::NativeId& id) override;
  api::SourceResult<api::Page<api::Document>> query_documents(
      const api::DocumentQuery& query, const api::PageRequest& page) override;
  api::SourceResult<std::optional<api::Page<api::Comment>>> task_comments(
      const api::NativeId& task, const api::PageRequest& page) override;
  api::SourceResult<std::optional<api::TemplateAnswers>> task_answers(
      const api::NativeId& id) override;
  api::SourceResult<std::optional<api::TemplateAnswers>> document_answers(
      const api::NativeId& id) override;
  api::SourceResult<std::optional<api::TemplateAnswers>> project_answers(
      const api::NativeId& id) override;

  // Whole-item writes and deletes (write.hpp).
  api::SourceResult<api::NativeId> write_task(const api::TaskWrite& write) override;
  api::SourceResult<api::NativeId> write_project(const api::ProjectWrite& write) override;
  api::SourceResult<api::NativeId> write_document(const api::DocumentWrite& write) override;
  // What the write's rendering and read-back would refuse; nothing written.
  api::SourceResult<void> check_item_write(const api::AnyItemWrite& write) override;
  api::SourceResult<void> delete_task(const api::NativeId& id) override;
  api::SourceResult<void> delete_project(const api::NativeId& id) override;
  api::SourceResult<void> delete_document(const api::NativeId& id) override;
  api::SourceResult<void> remove_item(api::RenderedItemKind kind, const api::NativeId& id,
                                      bool whole) override;

  // The comment operations (comment_ops.hpp).
  api::SourceResult<std::optional<api::Comment>> add_comment(
      const api::NativeId& task, const api::NewComment& comment) override;
  api::SourceResult<std::optional<api::Comment>> edit_comment(
      const api::NativeId& task, const api::NativeId& comment,
      const api::CommentBody& body) override;
  api::SourceResult<std::optional<api::NativeId>> delete_comment(
      const api::NativeId& task, const api::NativeId& comment) override;
  api::CommentCopiesDone write_comment_copies(
      const api::NativeId& task, const std::vector<api::CommentCopyStep>& steps) override;
  api::SourceResult<std::optional<api::Comment>> write_comment_copy(
      const api::NativeId& task, const std::optional<api::NativeId>& existing,
      const api::CommentCopy& copy) override;

  // Whole-item writes that store template answers, and writes carrying
  // assets (template_ops.hpp).
  api::SourceResult<api::NativeId> write_templated_task(
      const api::TaskWrite& write, const api::TemplateAnswers& answers) override;
  api::SourceResult<api::NativeId> write_templated_document(
      const api::DocumentWrite& write, const api::TemplateAnswers& answers) override;
  api::SourceResult<api::NativeId> write_templated_project(
      const api::ProjectWrite& write, const api::TemplateAnswers& answers) override;
  api::SourceResult<api::AssetsWritten> write_task_with_assets(
      const api::TaskWrite& write, const api::AssetWrite& assets,
      const std::optional<api::TemplateAnswers>& answers) override;
  api::SourceResult<api::AssetsWritten> write_document_with_assets(
      const api::DocumentWrite& write, const api::AssetWrite& assets,
      const std::optional<api::TemplateAnswers>& answers) override;

  // Single-field writes and the task update, in place (setters.hpp,
  // update.hpp); regeneration in place (template_ops.hpp).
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
  api::SourceResult<bool> regenerate_task_in_place(const api::NativeId& id,
                                                   const api::Regeneration& regeneration) override;
  api::SourceResult<bool> regenerate_document_in_place(
      const api::NativeId& id, const api::Regeneration& regeneration) override;
  api::SourceResult<bool> regenerate_project_in_place(
      const api::NativeId& id, const api::Regeneration& regeneration) override;
  api::SourceResult<std::optional<api::AssetsWritten>> regenerate_task_with_assets(
      const api::NativeId& id, const api::Regeneration& regeneration,
      const api::AssetWrite& assets) override;
  api::SourceResult<std::optional<api::AssetsWritten>> regenerate_document_with_assets(
      const api::NativeId& id, const api::Regeneration& regeneration,
      const api::AssetWrite& assets) override;

 private:
  api::SourceResult<std::vector<api::Asset>> item_assets(ItemKind kind, const api::NativeId& id);
  api::SourceResult<std::optional<api::AssetPayload>> item_asset(ItemKind kind,
                                                                 const api::NativeId& id,
                                                                 const api::AssetName& name);

  const std::filesystem::path root_;
  const std::string name_;
  const StatusMapping status_mapping_;
  const std::unique_ptr<WalkMemo> memo_;
};

// Reads the `config` block, canonicalises its root and builds the source;
// every failure is a `config` error "source {name}: {reason}".
api::SourceResult<std::unique_ptr<LocalMdSource>> build_local_md_source(
    std::string_view source_name, const nlohmann::json& config);

// The factory of kind `local-md`, for a program's plug-in registry.
std::shared_ptr<const api::Plugin> local_md_plugin();

}  // namespace veltrax::local_md
