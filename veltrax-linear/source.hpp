// The `linear` source object: its settings, API key, clock, HTTP client and
// team-context cache; the fixed answers that identify the kind; and the
// plug-in factory of the kind.
//
// The key is kept exactly as the credential lookup gave it and wiped when
// the source is dropped; it never enters a message. The team context is
// shared by reference: the lock guards only the cached reference (a copy, a
// swap, an append to a private copy), never a request.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.hpp"
#include "platform/url.hpp"
#include "platform/wiped_text.hpp"
#include "veltrax-linear/config.hpp"
#include "veltrax-linear/team.hpp"
#include "veltrax-linear/transport.hpp"
#include "veltrax-plugin-api/clock.hpp"
#include "veltrax-plugin-api/item_lock.hpp"
#include "veltrax-plugin-api/source.hpp"

namespace veltrax::linear {

inline constexpr std::string_view kLinearKind = "linear";

// Why the cache cannot vouch for a kept Linear task.
inline constexpr std::string_view kLinearChangeTokenCaveat =
    "a linear task carries no change token \xe2\x80\x94 Linear's updatedAt has not been proven "
    "to move for every change kind \xe2\x80\x94 so the cache cannot vouch for any copy of it";

class LinearSource final : public api::TaskSource {
 public:
  struct Parts {
    std::string name;
    LinearConfig config;
    platform::Url endpoint;
    platform::HttpClient http;
    platform::WipedText api_key;
    std::shared_ptr<api::Clock> clock;
  };
  explicit LinearSource(Parts parts);

  const std::string& name() const { return name_; }
  const std::string& endpoint_text() const { return config_.endpoint; }
  // The endpoint as parsed when the settings were checked.
  const platform::Url& endpoint() const { return endpoint_; }
  const LinearConfig& config() const { return config_; }
  const std::optional<std::string>& team() const { return config_.team; }
  const std::optional<std::string>& project() const { return config_.project; }
  const api::StatusMapping& status_mapping() const { return config_.status_mapping; }
  const std::shared_ptr<api::Clock>& clock() const { return clock_; }
  void set_clock(std::shared_ptr<api::Clock> clock) { clock_ = std::move(clock); }
  const platform::HttpClient& http() const { return http_; }
  std::string_view api_key() const { return api_key_.view(); }
  // What a request of this source goes through.
  LinearTransport transport() const { return {http_, endpoint_, api_key_.view(), utc_now_}; }
  // The UTC wall clock the rate-limit headers are read against (tests set
  // their own).
  void set_utc_now(std::function<std::chrono::system_clock::time_point()> utc_now) {
    utc_now_ = std::move(utc_now);
  }

  // The whole-exchange limit of an asset upload's PUT: longer than a
  // GraphQL answer's, since an image on a slow link takes a while, but
  // always a limit (tests set a short one).
  std::chrono::milliseconds upload_time_limit() const { return upload_time_limit_; }
  void set_upload_time_limit(std::chrono::milliseconds limit) { upload_time_limit_ = limit; }

  // Holds `id`'s lock from the read of a read-modify-write to its last
  // write, so that writers of one item on this machine take turns. The
  // lock is keyed on the endpoint and the id: Linear's ids name one item
  // across the workspace, whatever team a source shows.
  SourceResult<api::ItemLock> lock_item(std::string_view id) const;
  // Reads item `id` for a read-modify-write, keeping its locks in `held`:
  // under the name given and, when `read` answers the item under another
  // (an issue named by its key, `ENG-1`, answers its id), under that one as
  // well, reading it again once both are held, so that writers naming the
  // item either way take turns. `id_of` gives the id a read answers.
  template <class Read, class IdOf>
  auto read_held(const api::NativeId& id, std::vector<api::ItemLock>& held, Read read,
                 IdOf id_of) const -> decltype(read());
  // The same for a write that names the item it rewrites, if any.
  SourceResult<std::optional<api::ItemLock>> lock_target(
      const std::optional<api::NativeId>& target) const;

  // The cached team context, or null.
  std::shared_ptr<const TeamContext> cached_team_context() const;
  // Replaces whatever was cached, and any refusal kept.
  void store_team_context(std::shared_ptr<const TeamContext> context) const;
  // Why the configured team did not resolve this command, if it did not:
  // kept so that the command's later requests are refused without asking
  // again; `end_command` forgets it.
  std::optional<api::SourceError> team_refusal() const;
  void keep_team_refusal(api::SourceError refusal) const;
  // Held while the command's first team lookup is under way, so that the
  // other reads of the command (a search walks tasks and projects at once)
  // wait for its answer instead of asking too.
  std::unique_lock<std::mutex> lock_team_lookup() const {
    return std::unique_lock(team_lookup_mutex_);
  }
  void forget_team_context();
  // Adds a created state or status to the cached context, when one is
  // cached; readers holding the earlier context keep it unchanged.
  void remember_created_status(const CreatedStatus& created);

  std::string kind() override { return std::string(kLinearKind); }
  api::Capabilities capabilities() override;
  api::ChangeTokenCaveat change_token_caveat() override;
  api::WriteSupport writes() override { return api::WriteSupport::supported; }

  SourceResult<api::Health> health() override;
  SourceResult<std::optional<api::Task>> get_task(const api::NativeId& id) override;
  SourceResult<std::vector<api::TaskDetail>> get_task_detail(
      const std::vector<api::NativeId>& ids,
      const std::optional<api::PageRequest>& comments) override;
  SourceResult<std::optional<api::Project>> get_project(const api::NativeId& id) override;
  SourceResult<api::Page<api::Task>> query_tasks(const api::TaskQuery& query,
                                                 const api::PageRequest& page) override;
  SourceResult<api::Page<api::Project>> query_projects(const api::ProjectQuery& query,
                                                       const api::PageRequest& page) override;
  SourceResult<api::Page<api::Label>> labels(const api::PageRequest& page) override;
  SourceResult<api::Page<api::DependencyEdge>> task_dependencies(
      const api::NativeId& id, api::Direction direction, const api::PageRequest& page) override;
  SourceResult<api::Page<api::DependencyEdge>> project_dependencies(
      const api::NativeId& id, api::Direction direction, const api::PageRequest& page) override;
  SourceResult<api::NativeId> write_task(const api::TaskWrite& write) override;
  SourceResult<api::NativeId> write_project(const api::ProjectWrite& write) override;
  SourceResult<void> check_status_placement(api::ItemKind kind, api::StatusCategory category,
                                            const std::optional<api::NativeId>& target) override;
  // The lookups and checks of the item's write, without its mutation.
  SourceResult<void> check_item_write(const api::AnyItemWrite& write) override;
  // A status is written as the state or project status its category maps to.
  bool maps_status_by_category() override { return true; }
  // The name `status_mapping` gives the category, read as the category
  // that name maps to.
  std::optional<api::Status> status_read_back(api::ItemKind kind,
                                              api::StatusCategory category) override;
  // The or project's lock (`lock_item`).
  SourceResult<api::WriteHold> hold_for_write(const api::NativeId& id, api::LockWait wait) override;
  SourceResult<std::optional<api::Status>> set_task_status(const api::NativeId& id,
                                                           api::StatusCategory category) override;
  SourceResult<std::optional<api::Task>> set_task_status_and_read(
      const api::NativeId& id, api::StatusCategory category) override;
  SourceResult<std::optional<api::Priority>> set_task_priority(const api::NativeId& id,
                                                               api::Priority priority) override;
  SourceResult<std::optional<api::NativeId>> set_task_content(const api::NativeId& id,
                                                              const std::string& content) override;
  SourceResult<std::optional<std::vector<api::TaskRef>>> set_delivered_by(
      const api::NativeId& id, const std::vector<api::TaskRef>& delivered_by) override;
  SourceResult<std::optional<api::Task>> set_task_metadata(const api::NativeId& id,
                                                           const api::MetadataKey& key,
                                                           const nlohmann::json& value) override;
  SourceResult<std::optional<api::TaskUpdateOutcome>> update_task(
      const api::NativeId& id, const api::TaskUpdate& update) override;
  SourceResult<std::optional<api::Project>> set_project_metadata(
      const api::NativeId& id, const api::MetadataKey& key, const nlohmann::json& value) override;
  SourceResult<std::optional<api::Document>> set_document_metadata(
      const api::NativeId& id, const api::MetadataKey& key, const nlohmann::json& value) override;
  SourceResult<void> delete_task(const api::NativeId& id) override;
  SourceResult<void> delete_project(const api::NativeId& id) override;
  SourceResult<std::optional<api::Document>> get_document(const api::NativeId& id) override;
  SourceResult<api::Page<api::Document>> query_documents(const api::DocumentQuery& query,
                                                         const api::PageRequest& page) override;
  SourceResult<api::NativeId> write_document(const api::DocumentWrite& write) override;
  SourceResult<void> delete_document(const api::NativeId& id) override;
  SourceResult<void> remove_item(api::RenderedItemKind kind, const api::NativeId& id,
                                 bool whole) override;
  SourceResult<std::optional<api::Page<api::Comment>>> task_comments(
      const api::NativeId& task, const api::PageRequest& page) override;
  SourceResult<std::optional<api::Comment>> add_comment(const api::NativeId& task,
                                                        const api::NewComment& comment) override;
  SourceResult<std::optional<api::Comment>> edit_comment(const api::NativeId& task,
                                                         const api::NativeId& comment,
                                                         const api::CommentBody& body) override;
  SourceResult<std::optional<api::NativeId>> delete_comment(const api::NativeId& task,
                                                            const api::NativeId& comment) override;
  SourceResult<bool> regenerate_task_in_place(const api::NativeId& id,
                                              const api::Regeneration& regeneration) override;
  SourceResult<bool> regenerate_document_in_place(const api::NativeId& id,
                                                  const api::Regeneration& regeneration) override;
  SourceResult<bool> regenerate_project_in_place(const api::NativeId& id,
                                                 const api::Regeneration& regeneration) override;
  SourceResult<api::AssetsWritten> write_task_with_assets(
      const api::TaskWrite& write, const api::AssetWrite& assets,
      const std::optional<api::TemplateAnswers>& answers) override;
  SourceResult<api::AssetsWritten> write_document_with_assets(
      const api::DocumentWrite& write, const api::AssetWrite& assets,
      const std::optional<api::TemplateAnswers>& answers) override;
  SourceResult<std::optional<api::AssetsWritten>> regenerate_task_with_assets(
      const api::NativeId& id, const api::Regeneration& regeneration,
      const api::AssetWrite& assets) override;
  SourceResult<std::optional<api::AssetsWritten>> regenerate_document_with_assets(
      const api::NativeId& id, const api::Regeneration& regeneration,
      const api::AssetWrite& assets) override;
  SourceResult<void> end_command() override;
  SourceResult<api::StoreVisibility> store_visibility(const api::StoreTarget& target) override;

 private:
  std::string name_;
  LinearConfig config_;
  platform::Url endpoint_;
  platform::HttpClient http_;
  platform::WipedText api_key_;
  std::shared_ptr<api::Clock> clock_;
  api::ItemLockSpace item_locks_;
  std::function<std::chrono::system_clock::time_point()> utc_now_ = [] {
    return std::chrono::system_clock::now();
  };
  std::chrono::milliseconds upload_time_limit_{std::chrono::minutes(5)};

  mutable std::mutex team_mutex_;
  mutable std::mutex team_lookup_mutex_;
  mutable std::shared_ptr<const TeamContext> team_context_;
  mutable std::optional<api::SourceError> team_refusal_;
};

template <class Read, class IdOf>
auto LinearSource::read_held(const api::NativeId& id, std::vector<api::ItemLock>& held, Read read,
                             IdOf id_of) const -> decltype(read()) {
  auto given = lock_item(id);
  if (!given) return std::unexpected(std::move(given.error()));
  held.push_back(std::move(*given));
  auto first = read();
  if (!first || !*first) return first;
  const std::string answered = id_of(**first);
  if (answered == id) return first;
  auto named = lock_item(answered);
  if (!named) return std::unexpected(std::move(named.error()));
  held.push_back(std::move(*named));
  // Another writer naming it by its id may have written it before this one
  // held that name too.
  return read();
}

// Checks the status mapping for a name two categories share, then resolves
// the key named by `api_key_env`; the source runs on the system clock.
SourceResult<std::unique_ptr<LinearSource>> new_linear_source(std::string name, LinearConfig config,
                                                              const api::CredentialLookup& lookup);

// The block read, the source built, on `clock`.
SourceResult<std::unique_ptr<LinearSource>> build_linear_source(std::string_view name,
                                                                const nlohmann::json& config,
                                                                const api::CredentialLookup& lookup,
                                                                std::shared_ptr<api::Clock> clock);

// What names the source's cache: "{endpoint}\n{team}\n" and then, as one
// compact JSON object, the settings that shape a task as the cache keeps it
// (`api_key_env`, `status_mapping`, `project`), so that two sources reading
// one team differently never share entries; none for a block that does not
// read.
std::optional<std::string> linear_cache_remote(const nlohmann::json& config);

std::shared_ptr<const api::Plugin> linear_plugin();

}  // namespace veltrax::linear
