// The caching wrapper: a source whose cache is enabled and whose kind names
// a remote reaches every engine through a `CachingSource` in its place.
//
// Most operations pass straight through to the wrapped source. Six task
// reads go through the cache (cached_reads.cpp): a read whose task the
// command pinned, expected or listed at a version is served from an entry at
// that version or later with no request, and every read is noted as a
// `CacheUse`. The task writes (expected_write.cpp) remove the task's entry
// before they are sent and rewrite or forget it after; a write the command
// expected takes its ids from the cache when it can and records what each
// mutation came to. `query_tasks` notes the versions its rows carry, and
// `end_command` clears the command's state.
//
// The wrapper keeps nothing of its own: all it remembers is in the shared
// `SourceCache`, whose state lock it takes only for short stretches that
// neither touch a file nor call the wrapped source.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "veltrax-core/cache/source_cache.hpp"
#include "veltrax-plugin-api/source.hpp"

namespace veltrax::core::cache {

class CachingSource final : public api::TaskSource {
 public:
  CachingSource(std::shared_ptr<api::TaskSource> inner, std::shared_ptr<SourceCache> cache);

  // ---- Passed on ------------------------------------------------------------
  std::string kind() override;
  api::Capabilities capabilities() override;
  api::VersionOrder order_versions(std::string_view first, std::string_view second) override;
  api::ChangeTokenCaveat change_token_caveat() override;
  std::optional<nlohmann::json> cache_task_context(const api::NativeId& id) override;
  std::optional<nlohmann::json> cache_source_context() override;
  bool prime_cached_context(const api::NativeId& id,
                            const std::optional<nlohmann::json>& source_context,
                            const std::optional<nlohmann::json>& task_context) override;
  void forget_item(const api::NativeId& id) override;
  void begin_write_record() override;
  std::optional<std::vector<api::SentRequest>> take_write_record() override;
  api::SourceResult<api::Health> health() override;
  api::SourceResult<std::optional<api::Project>> get_project(const api::NativeId& id) override;
  api::SourceResult<api::Page<api::Project>> query_projects(const api::ProjectQuery& query,
                                                            const api::PageRequest& page) override;
  api::SourceResult<api::Page<api::Label>> labels(const api::PageRequest& page) override;
  api::SourceResult<api::Page<api::DependencyEdge>> project_dependencies(
      const api::NativeId& id, api::Direction direction, const api::PageRequest& page) override;
  api::WriteSupport writes() override;
  api::SourceResult<api::NativeId> write_project(const api::ProjectWrite& write) override;
  api::SourceResult<std::optional<api::Project>> set_project_metadata(
      const api::NativeId& id, const api::MetadataKey& key, const nlohmann::json& value) override;
  api::SourceResult<std::optional<api::Document>> set_document_metadata(
      const api::NativeId& id, const api::MetadataKey& key, const nlohmann::json& value) override;
  api::SourceResult<void> delete_project(const api::NativeId& id) override;
  api::SourceResult<std::optional<api::Document>> get_document(const api::NativeId& id) override;
  api::SourceResult<api::Page<api::Document>> query_documents(
      const api::DocumentQuery& query, const api::PageRequest& page) override;
  api::SourceResult<api::NativeId> write_document(const api::DocumentWrite& write) override;
  api::SourceResult<void> delete_document(const api::NativeId& id) override;
  bool regeneration_property() override;
  api::SourceResult<std::optional<api::TemplateAnswers>> task_answers(
      const api::NativeId& id) override;
  api::SourceResult<std::optional<api::TemplateAnswers>> document_answers(
      const api::NativeId& id) override;
  api::SourceResult<std::optional<api::TemplateAnswers>> project_answers(
      const api::NativeId& id) override;
  api::SourceResult<api::NativeId> write_templated_document(
      const api::DocumentWrite& write, const api::TemplateAnswers& answers) override;
  api::SourceResult<api::NativeId> write_templated_project(
      const api::ProjectWrite& write, const api::TemplateAnswers& answers) override;
  api::SourceResult<bool> regenerate_document_in_place(
      const api::NativeId& id, const api::Regeneration& regeneration) override;
  api::SourceResult<bool> regenerate_project_in_place(
      const api::NativeId& id, const api::Regeneration& regeneration) override;
  api::SourceResult<std::vector<api::Asset>> document_assets(const api::NativeId& id) override;
  api::SourceResult<std::vector<api::Asset>> project_assets(const api::NativeId& id) override;
  api::SourceResult<std::optional<api::AssetPayload>> task_asset(
      const api::NativeId& id, const api::AssetName& name) override;
  api::SourceResult<std::optional<api::AssetPayload>> document_asset(
      const api::NativeId& id, const api::AssetName& name) override;
  api::SourceResult<api::AssetsWritten> write_document_with_assets(
      const api::DocumentWrite& write, const api::AssetWrite& assets,
      const std::optional<api::TemplateAnswers>& answers) override;
  api::SourceResult<std::optional<api::AssetsWritten>> regenerate_document_with_assets(
      const api::NativeId& id, const api::Regeneration& regeneration,
      const api::AssetWrite& assets) override;
  api::SourceResult<std::optional<api::Metering>> metering() override;
  api::SourceResult<api::StoreVisibility> store_visibility(const api::StoreTarget& target) override;

  // Passed on, then the versions of the page's rows are noted.
  api::SourceResult<api::Page<api::Task>> query_tasks(const api::TaskQuery& query,
                                                      const api::PageRequest& page) override;
  // The command's cache state is cleared, then the call is passed on.
  api::SourceResult<void> end_command() override;
  bool holds_writes_until_end() override { return inner_->holds_writes_until_end(); }
  api::SourceResult<void> start() override { return inner_->start(); }
  // Touches the expected write of the task it names, then passes on.
  api::SourceResult<void> check_status_placement(
      api::ItemKind kind, api::StatusCategory category,
      const std::optional<api::NativeId>& target) override;
  api::SourceResult<void> check_item_write(const api::AnyItemWrite& write) override {
    return inner_->check_item_write(write);
  }
  bool maps_status_by_category() override { return inner_->maps_status_by_category(); }
  std::optional<api::Status> status_read_back(api::ItemKind kind,
                                              api::StatusCategory category) override {
    return inner_->status_read_back(kind, category);
  }
  std::optional<std::string> own_status_name(api::StatusCategory category,
                                             std::string_view name) override {
    return inner_->own_status_name(category, name);
  }
  api::SourceResult<std::optional<api::NativeId>> created_id(
      api::RenderedItemKind kind, const api::NativeId& offered) override {
    return inner_->created_id(kind, offered);
  }
  api::SourceResult<void> confirm_missing(api::RenderedItemKind kind,
                                          const api::NativeId& id) override {
    return inner_->confirm_missing(kind, id);
  }
  api::SourceResult<api::WriteHold> hold_for_write(const api::NativeId& id,
                                                   api::LockWait wait) override {
    return inner_->hold_for_write(id, wait);
  }
  std::optional<std::string> write_turn(const api::NativeId& id) override {
    return inner_->write_turn(id);
  }

  // ---- Through the cache (cached_reads.cpp) -----------------------------------
  api::SourceResult<std::optional<api::Task>> get_task(const api::NativeId& id) override;
  api::SourceResult<std::vector<api::TaskDetail>> get_task_detail(
      const std::vector<api::NativeId>& ids,
      const std::optional<api::PageRequest>& comments) override;
  api::SourceResult<std::vector<api::TaskDetail>> get_task_detail_for_copy(
      const std::vector<api::NativeId>& ids,
      const std::optional<api::PageRequest>& comments) override;
  api::SourceResult<std::optional<api::Page<api::Comment>>> task_comments(
      const api::NativeId& task, const api::PageRequest& page) override;
  api::SourceResult<api::Page<api::DependencyEdge>> task_dependencies(
      const api::NativeId& id, api::Direction direction, const api::PageRequest& page) override;
  api::SourceResult<std::vector<api::Asset>> task_assets(const api::NativeId& id) override;

  // ---- Task writes (expected_write.cpp) ---------------------------------------
  api::SourceResult<api::NativeId> write_task(const api::TaskWrite& write) override;
  api::SourceResult<std::optional<api::Status>> set_task_status(
      const api::NativeId& id, api::StatusCategory category) override;
  api::SourceResult<std::optional<api::Task>> set_task_status_and_read(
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
  api::SourceResult<void> delete_task(const api::NativeId& id) override;
  bool deletes_items() override { return inner_->deletes_items(); }
  api::SourceResult<void> remove_item(api::RenderedItemKind kind, const api::NativeId& id,
                                      bool whole) override;
  api::SourceResult<std::optional<api::Comment>> add_comment(
      const api::NativeId& task, const api::NewComment& comment) override;
  api::SourceResult<std::optional<api::Comment>> edit_comment(
      const api::NativeId& task, const api::NativeId& comment,
      const api::CommentBody& body) override;
  api::SourceResult<std::optional<api::NativeId>> delete_comment(
      const api::NativeId& task, const api::NativeId& comment) override;
  api::SourceResult<std::optional<api::Comment>> write_comment_copy(
      const api::NativeId& task, const std::optional<api::NativeId>& existing,
      const api::CommentCopy& copy) override;
  api::SourceResult<api::NativeId> write_templated_task(
      const api::TaskWrite& write, const api::TemplateAnswers& answers) override;
  api::SourceResult<bool> regenerate_task_in_place(const api::NativeId& id,
                                                   const api::Regeneration& regeneration) override;
  api::SourceResult<api::AssetsWritten> write_task_with_assets(
      const api::TaskWrite& write, const api::AssetWrite& assets,
      const std::optional<api::TemplateAnswers>& answers) override;
  api::SourceResult<std::optional<api::AssetsWritten>> regenerate_task_with_assets(
      const api::NativeId& id, const api::Regeneration& regeneration,
      const api::AssetWrite& assets) override;

  // The decision of the expected write registered for `id`, worked out from
  // the cache the first time it is asked; none when no expected write names
  // the task.
  std::optional<ExpectDecision> expectation_decision(const api::NativeId& id);

 private:
  // Whether a read of `id` may be served, and from which entry; when not,
  // possibly why.
  struct ServeAnswer {
    std::optional<api::Entry> entry;
    std::optional<std::string> reason;
  };

  ServeAnswer entry_to_serve(const api::NativeId& id, bool with_comments);
  std::optional<api::Entry> entry_for_follow_up(const api::NativeId& id);
  void touch_expectation(const api::NativeId& id);
  void note_cache_read(const api::Entry& entry);
  void note_remote_read(const api::NativeId& id, std::optional<std::string> reason,
                        std::optional<std::string> version);
  // `turn` is the task's writers' turn asked before the read (`write_turn`).
  void keep_read_task(const api::Task& task, std::optional<std::vector<api::Comment>> comments,
                      std::optional<std::string> turn);
  void attach_to_entry(const api::NativeId& id, std::optional<std::vector<api::Asset>> assets,
                       std::optional<std::vector<api::DependencyEdge>> edges);
  // Whether `entry_token` is at `wanted` or later, as the source orders them.
  bool at_or_after(const std::string& entry_token, const std::string& wanted);
  // Whether the base the source was primed from is still the task, now that
  // `hold` holds it: no other writer of this machine took a turn on it since
  // that base was read. A source with no writers to order: whether the entry
  // still holds the version the base came from.
  bool primed_base_current(const api::NativeId& id, const api::WriteHold& hold);
  api::SourceResult<std::vector<api::TaskDetail>> read_details_through_cache(
      const std::vector<api::NativeId>& ids, const std::optional<api::PageRequest>& comments,
      bool for_copy);

  // Runs one task write around `send`, which calls the wrapped source and
  // may be called a second time with the same arguments.
  template <class Send>
  auto wrap_write(const std::optional<api::NativeId>& id, Send send) -> decltype(send());
  // What an expected write of `id` came to, from its request records; also
  // rewrites or forgets the task's entry.
  // `turn` is the hold's turn, kept with a rewritten entry.
  ExpectedWrite settle_expected_write(const api::NativeId& id,
                                      const std::optional<std::vector<api::SentRequest>>& records,
                                      std::optional<std::string> fallback_reason,
                                      const std::optional<api::Metering>& before,
                                      const std::optional<api::Metering>& after,
                                      std::optional<std::string> turn);
  std::optional<api::Metering> read_meter();

  std::shared_ptr<api::TaskSource> inner_;
  std::shared_ptr<SourceCache> cache_;
  // The entry each primed decision took its base from: its version, and
  // the writers' turn it was read in.
  struct PrimedBase {
    std::string version;
    std::optional<std::string> turn;
  };
  std::mutex primed_mutex_;
  std::map<api::NativeId, PrimedBase> primed_from_;
};

// The first mutation record rejected because an id taken from a primed
// context no longer resolves: its error's text; none when there is none.
std::optional<std::string> first_stale_rejection(const std::vector<api::SentRequest>& records);
// One `WritePart` per mutation record, in record order.
std::vector<WritePart> write_parts_of(const std::vector<api::SentRequest>& records);

}  // namespace veltrax::core::cache
