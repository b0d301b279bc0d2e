// The `github-projects` kind as the system sees it: the `TaskSource` face of
// one GitHub Projects board over the source object, and the plug-in factory
// that builds it from a configured source's `config` block.
//
// Every operation that reaches GitHub blocks the calling thread until its
// answer; the source object keeps each view behind its own lock, so the face
// may be called from several threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "veltrax-plugin-api/source.hpp"

namespace veltrax::github {

struct GitHubProjectsSource;

inline constexpr std::string_view kGitHubProjectsKind = "github-projects";

class GitHubProjectsTaskSource final : public api::TaskSource {
 public:
  explicit GitHubProjectsTaskSource(std::unique_ptr<GitHubProjectsSource> source);
  ~GitHubProjectsTaskSource() override;

  GitHubProjectsSource& state() { return *source_; }

  std::string kind() override { return std::string(kGitHubProjectsKind); }
  api::Capabilities capabilities() override;
  api::VersionOrder order_versions(std::string_view first, std::string_view second) override;
  api::ChangeTokenCaveat change_token_caveat() override { return {}; }
  std::optional<nlohmann::json> cache_task_context(const api::NativeId& id) override;
  std::optional<nlohmann::json> cache_source_context() override;
  bool prime_cached_context(const api::NativeId& id,
                            const std::optional<nlohmann::json>& source_context,
                            const std::optional<nlohmann::json>& task_context) override;
  void forget_item(const api::NativeId& id) override;
  void begin_write_record() override;
  std::optional<std::vector<api::SentRequest>> take_write_record() override;

  api::SourceResult<api::Health> health() override;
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
  api::WriteSupport writes() override { return api::WriteSupport::supported; }
  api::SourceResult<api::NativeId> write_task(const api::TaskWrite& write) override;
  api::SourceResult<api::NativeId> write_project(const api::ProjectWrite& write) override;
  api::SourceResult<void> check_status_placement(
      api::ItemKind kind, api::StatusCategory category,
      const std::optional<api::NativeId>& target) override;
  // The checks and reads of the item's write, without its mutations.
  api::SourceResult<void> check_item_write(const api::AnyItemWrite& write) override;
  // An item the board does not hold may mean there is no such board: a
  // wrong owner or number would otherwise read as a missing item.
  api::SourceResult<void> confirm_missing(api::RenderedItemKind kind,
                                          const api::NativeId& id) override;
  // A status is written as the board option its category maps to.
  bool maps_status_by_category() override { return true; }
  // The option the category maps to, open or closed as its target says,
  // read as the board reads such an item.
  std::optional<api::Status> status_read_back(api::ItemKind kind,
                                              api::StatusCategory category) override;
  // The item's lock, the one every read-modify-write of it takes.
  api::SourceResult<api::WriteHold> hold_for_write(const api::NativeId& id,
                                                   api::LockWait wait) override;
  std::optional<std::string> write_turn(const api::NativeId& id) override;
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
  api::SourceResult<void> remove_item(api::RenderedItemKind kind, const api::NativeId& id,
                                      bool whole) override;
  api::SourceResult<std::optional<api::Page<api::Comment>>> task_comments(
      const api::NativeId& task, const api::PageRequest& page) override;
  api::SourceResult<std::vector<api::TaskDetail>> get_task_detail_for_copy(
      const std::vector<api::NativeId>& ids,
      const std::optional<api::PageRequest>& comments) override;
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
  api::SourceResult<std::vector<api::Asset>> task_assets(const api::NativeId& id) override;
  api::SourceResult<std::vector<api::Asset>> document_assets(const api::NativeId& id) override;
  api::SourceResult<std::optional<api::AssetPayload>> task_asset(
      const api::NativeId& id, const api::AssetName& name) override;
  api::SourceResult<std::optional<api::AssetPayload>> document_asset(
      const api::NativeId& id, const api::AssetName& name) override;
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
  api::SourceResult<std::optional<api::Metering>> metering() override;
  api::SourceResult<void> end_command() override;
  api::SourceResult<api::StoreVisibility> store_visibility(const api::StoreTarget& target) override;

 private:
  std::unique_ptr<GitHubProjectsSource> source_;
};

// The block read, the source built on `clock` with a request log of its own.
api::SourceResult<std::unique_ptr<GitHubProjectsTaskSource>> build_github_projects_task_source(
    std::string_view name, const nlohmann::json& config, const api::CredentialLookup& credentials,
    std::shared_ptr<api::Clock> clock);

// What names the source's cache: "{endpoint}\n{owner}\n{project_number}\n"
// and then, as one compact JSON object, every setting that shapes a task as
// the cache keeps it (`token_env`, `status_mapping`, `priority_mapping`,
// `metadata_fields`), so that two sources reading one board differently
// never serve each other's entries; none for a block that does not read or
// does not name its board.
std::optional<std::string> github_projects_cache_remote(const nlohmann::json& config);

std::shared_ptr<const api::Plugin> github_projects_plugin();

}  // namespace veltrax::github
