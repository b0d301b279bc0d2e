// The source of kind `in-memory`: tasks, projects, documents, comments,
// labels, dependency edges and image assets held in process memory behind
// one lock, seeded from a checked `config` block (config.hpp).
//
// It applies a query predicate only when its configuration declares it
// `native`, and its declared block scripts whole classes of refusals and
// single ones by title, id or metadata key, so every engine path, the failing
// ones included, can be driven without a network. Nothing it holds outlives
// the process.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "veltrax-in-memory/comment_numbers.hpp"
#include "veltrax-in-memory/config.hpp"
#include "veltrax-in-memory/held.hpp"
#include "veltrax-plugin-api/source.hpp"

namespace veltrax::in_memory {

inline constexpr std::string_view kKind = "in-memory";

// Who owns an asset record.
enum class AssetOwner { task, document };

// One asset record, in held order; its bytes are held once per digest.
struct HeldAsset {
  AssetOwner owner = AssetOwner::task;
  api::NativeId item;
  api::AssetName name;
  std::string sha256;
};

class InMemorySource final : public api::TaskSource {
 public:
  // Takes a configuration that has passed `InMemoryConfig::validate`.
  explicit InMemorySource(InMemoryConfig config);

  // Comment times are read from the system's UTC clock; tests pin them here.
  void set_comment_clock(std::function<api::Timestamp()> now);

  std::string kind() override;
  api::Capabilities capabilities() override;
  api::WriteSupport writes() override;
  // The store is this process's memory, which nothing outside it can read.
  api::SourceResult<api::StoreVisibility> store_visibility(const api::StoreTarget& target) override;

  api::SourceResult<api::Health> health() override;
  // Forgets where the command's walks stood.
  api::SourceResult<void> end_command() override;
  api::SourceResult<std::optional<api::Task>> get_task(const api::NativeId& id) override;
  api::SourceResult<std::optional<api::Project>> get_project(const api::NativeId& id) override;
  api::SourceResult<std::optional<api::Document>> get_document(const api::NativeId& id) override;
  api::SourceResult<api::Page<api::Task>> query_tasks(const api::TaskQuery& query,
                                                      const api::PageRequest& page) override;
  api::SourceResult<api::Page<api::Project>> query_projects(const api::ProjectQuery& query,
                                                            const api::PageRequest& page) override;
  api::SourceResult<api::Page<api::Document>> query_documents(
      const api::DocumentQuery& query, const api::PageRequest& page) override;
  api::SourceResult<api::Page<api::Label>> labels(const api::PageRequest& page) override;
  api::SourceResult<api::Page<api::DependencyEdge>> task_dependencies(
      const api::NativeId& id, api::Direction direction, const api::PageRequest& page) override;
  api::SourceResult<api::Page<api::DependencyEdge>> project_dependencies(
      const api::NativeId& id, api::Direction direction, const api::PageRequest& page) override;
  api::SourceResult<std::optional<api::Page<api::Comment>>> task_comments(
      const api::NativeId& task, const api::PageRequest& page) override;

  api::SourceResult<api::NativeId> write_task(const api::TaskWrite& write) override;
  api::SourceResult<api::NativeId> write_project(const api::ProjectWrite& write) override;
  api::SourceResult<api::NativeId> write_document(const api::DocumentWrite& write) override;
  // The offered id, or the first `<id>-N` the source does not hold.
  api::SourceResult<std::optional<api::NativeId>> created_id(api::RenderedItemKind kind,
                                                             const api::NativeId& offered) override;
  api::SourceResult<std::optional<api::TaskUpdateOutcome>> update_task(
      const api::NativeId& id, const api::TaskUpdate& update) override;
  api::SourceResult<std::optional<api::Status>> set_task_status(
      const api::NativeId& id, api::StatusCategory category) override;
  api::SourceResult<std::optional<api::Priority>> set_task_priority(
      const api::NativeId& id, api::Priority priority) override;
  api::SourceResult<std::optional<api::NativeId>> set_task_content(
      const api::NativeId& id, const std::string& content) override;
  api::SourceResult<std::optional<std::vector<api::TaskRef>>> set_delivered_by(
      const api::NativeId& id, const std::vector<api::TaskRef>& delivered_by) override;
  api::SourceResult<void> delete_task(const api::NativeId& id) override;
  api::SourceResult<void> delete_project(const api::NativeId& id) override;
  api::SourceResult<void> delete_document(const api::NativeId& id) override;

  api::SourceResult<std::optional<api::Comment>> add_comment(
      const api::NativeId& task, const api::NewComment& comment) override;
  api::SourceResult<std::optional<api::Comment>> edit_comment(
      const api::NativeId& task, const api::NativeId& comment,
      const api::CommentBody& body) override;
  api::SourceResult<std::optional<api::NativeId>> delete_comment(
      const api::NativeId& task, const api::NativeId& comment) override;

  api::SourceResult<std::optional<api::Task>> set_task_metadata(
      const api::NativeId& id, const api::MetadataKey& key, const nlohmann::json& value) override;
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

  // What the lock guards.
  struct State {
    HeldItems<api::Task> tasks;
    HeldItems<api::Project> projects;
    HeldItems<api::Document> documents;
    std::vector<api::HeldComment> comments;
    CommentNumbers comment_numbers;  // of `comments`
    std::vector<api::Label> labels;
    HeldEdges task_edges;
    HeldEdges project_edges;
    std::vector<HeldAsset> assets;
    std::map<std::string, std::string, std::less<>> asset_bytes;  // by sha256
  };

 private:
  class Held;
  // Any operation but a read (`writing` false) may change the held state,
  // so it forgets every walk's positions.
  api::SourceResult<Held> lock_held_state(bool writing = true);

  // The rows of the held state that one read keeps: a query, the comments of
  // a task. Positions are kept for a few at a time, so that a walk asking
  // page after page does not look at every held row again for each page.
  // (The edges at an item are found from the edges' own positions.)
  struct CommentsOf {
    api::NativeId task;
    friend bool operator==(const CommentsOf&, const CommentsOf&) = default;
  };
  using WalkKey = std::variant<api::TaskQuery, api::ProjectQuery, api::DocumentQuery, CommentsOf>;
  struct WalkPositions {
    WalkKey key;
    std::vector<std::size_t> rows;
  };
  // The positions, in `held`, of the rows `keep` accepts, kept under `key`.
  template <class Row, class Keep>
  const std::vector<std::size_t>& positions_of(const WalkKey& key, const std::vector<Row>& held,
                                               Keep keep);
  // One page of the held rows `keep` accepts.
  template <class Row, class Keep>
  api::SourceResult<api::Page<Row>> page_matching(const WalkKey& key, const std::vector<Row>& held,
                                                  Keep keep, const api::PageRequest& request);

  api::SourceResult<void> refuse_unwritable_metadata_keys(
      const std::vector<std::string_view>& keys) const;
  api::SourceResult<void> refuse_writes() const;
  api::SourceResult<void> refuse_no_documents() const;
  api::SourceResult<api::AssetUploads> take_write_assets(const api::AssetWrite& write);
  api::SourceResult<void> store_item_assets(AssetOwner owner, const api::NativeId& id,
                                            const std::vector<api::AssetPayload>& assets);
  api::SourceResult<std::vector<api::Asset>> list_item_assets(AssetOwner owner,
                                                              const api::NativeId& id);
  api::SourceResult<std::optional<api::AssetPayload>> read_item_asset(AssetOwner owner,
                                                                      const api::NativeId& id,
                                                                      const api::AssetName& name);
  template <class Item>
  api::SourceResult<api::NativeId> write_item(HeldItems<Item> State::*list,
                                              std::string_view kind_word, HeldEdges State::*edges,
                                              api::ItemKind edge_kind, const Item& item,
                                              const std::optional<api::NativeId>& target,
                                              const std::vector<api::DependencyEdge>& depends);
  template <class Item>
  api::SourceResult<std::optional<Item>> set_item_metadata(HeldItems<Item> State::*list,
                                                           const api::NativeId& id,
                                                           const api::MetadataKey& key,
                                                           const nlohmann::json& value);
  template <class Item>
  api::SourceResult<std::optional<std::string>> regenerate_item(HeldItems<Item> State::*list,
                                                                const api::NativeId& id,
                                                                const api::Regeneration& regen,
                                                                const api::AssetUploads* taken);
  template <class Item>
  api::SourceResult<std::optional<api::AssetsWritten>> regenerate_with_assets(
      HeldItems<Item> State::*list, AssetOwner owner, const api::NativeId& id,
      const api::Regeneration& regeneration, const api::AssetWrite& assets);
  template <class Item, class Write>
  api::SourceResult<api::AssetsWritten> write_with_assets(const api::ItemWrite<Item>& write,
                                                          const api::AssetWrite& assets,
                                                          AssetOwner owner, Write write_item);
  api::SourceResult<void> delete_checks(const api::NativeId& id) const;

  const CapabilityConfig declared_;
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  State state_;            // guarded by mutex_
  // Queries, then comments.
  std::array<std::deque<WalkPositions>, 2> walks_;  // guarded by mutex_
  std::function<api::Timestamp()> comment_clock_;
};

// Checks the configuration and builds the source, or the `config` error whose
// message is the joined fault list.
api::SourceResult<std::unique_ptr<InMemorySource>> new_in_memory_source(InMemoryConfig config);

// Reads and checks a `config` block: "source <name>: <refusal>" on failure.
api::SourceResult<std::unique_ptr<api::TaskSource>> build_in_memory_source(
    std::string_view source_name, const nlohmann::json& config);

// The factory of kind `in-memory`, for a program's plug-in registry.
std::shared_ptr<const api::Plugin> in_memory_plugin();

}  // namespace veltrax::in_memory
