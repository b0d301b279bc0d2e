// The source interface: every kind of source (Markdown folder, in-memory,
// Linear, GitHub Projects, plug-in client, caching wrapper) implements
// `TaskSource`, and the engines reach a source only through it.
//
// The operations stand in their fixed slot order. Those marked "sync" answer
// at once from what the source holds; the others may reach the backend and
// block the calling thread until it answers. A source is shared by the whole
// run and may be called from several threads at once, so a source that keeps
// state guards it with its own lock.
//
// Many operations have a body here that answers a neutral value or composes
// other operations of the same source: a source overrides only what it does
// differently. A default never refuses for want of support; a source that
// cannot do something declines with one of the refusal constructors below.
//
// `Plugin` is the factory of one source kind; `PluginRegistry` holds the
// factories of the kinds a program knows.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "veltrax-plugin-api/asset.hpp"
#include "veltrax-plugin-api/capability.hpp"
#include "veltrax-plugin-api/clock.hpp"
#include "veltrax-plugin-api/comment.hpp"
#include "veltrax-plugin-api/error.hpp"
#include "veltrax-plugin-api/health.hpp"
#include "veltrax-plugin-api/id.hpp"
#include "veltrax-plugin-api/item_lock.hpp"
#include "veltrax-plugin-api/metadata.hpp"
#include "veltrax-plugin-api/metering.hpp"
#include "veltrax-plugin-api/query.hpp"
#include "veltrax-plugin-api/status_mapping.hpp"
#include "veltrax-plugin-api/update.hpp"
#include "veltrax-plugin-api/work.hpp"
#include "veltrax-plugin-api/write_record.hpp"

namespace veltrax::api {

// What every operation that may reach a backend answers.
template <typename T>
using SourceResult = std::expected<T, SourceError>;

// How two change tokens of one task from one source compare.
enum class VersionOrder { older, equal, newer, unordered };

// Why a copy of a task kept by its change token cannot be vouched for. Both
// absent when the source's token covers every change of a task.
struct ChangeTokenCaveat {
  // Why no kept copy of the source's tasks can be vouched for.
  std::optional<std::string> tasks;
  // Why a task's kept comments cannot be vouched for.
  std::optional<std::string> comments;

  friend bool operator==(const ChangeTokenCaveat&, const ChangeTokenCaveat&) = default;
};

// One answer of `get_task_detail`, for one requested id.
struct TaskDetail {
  // The task read: none when the source has no such task.
  SourceResult<std::optional<Task>> task;
  // The comments read, when they were asked for and the task was found:
  // absent when they were not read; otherwise what the read of them answered,
  // its failure, or none when the task was gone by the time its comments
  // were read (a deletion in between, not a faulty answer). A comment failure
  // stays here and never fails the task's entry.
  std::optional<SourceResult<std::optional<Page<Comment>>>> comments;
};

// The write of one item as the write operations receive it.
template <typename Item>
struct ItemWrite {
  Item item;
  // The native id to update; absent to create.
  std::optional<NativeId> target;
  // The item's dependency edges. Only each edge's `to` and `kind` count: its
  // `from` is the written item, whatever the edge says.
  std::vector<DependencyEdge> depends_on;
  // A create whose `item.id` the user chose (`--id`): a source that names
  // new items after the id it is given takes exactly that one or refuses,
  // rather than taking the next free name as it does for an id it was only
  // offered. Not part of the write's JSON form: a plug-in treats every id as
  // an offer.
  bool keep_id = false;
  // A create that must make a new item (a copy's `--recreate`): a source
  // that would otherwise take over an item an earlier creation left behind
  // (a board's issue left on no board) makes another one instead. Not part
  // of the write's JSON form.
  bool fresh = false;

  friend bool operator==(const ItemWrite&, const ItemWrite&) = default;
};

using TaskWrite = ItemWrite<Task>;
using ProjectWrite = ItemWrite<Project>;
using DocumentWrite = ItemWrite<Document>;
// The write of one item of any kind, as `check_item_write` takes it.
using AnyItemWrite = std::variant<TaskWrite, ProjectWrite, DocumentWrite>;

// The template answers an item was rendered with: a JSON object from
// variable name to answer, kept beside the item by sources that keep them.
using TemplateAnswers = nlohmann::json;

// What a regeneration in place writes over an existing item.
struct Regeneration {
  // The content the template rendered.
  std::string content;
  // The new `veltrax.template` provenance record.
  nlohmann::json provenance;
  // The answers the content was rendered with (a JSON object).
  TemplateAnswers answers;
};

// A new item a write is about to create, as the privacy question sees it:
// the repositories it names and the project it is to be filed under.
struct NewItemTarget {
  std::vector<Repository> repositories;
  std::optional<NativeId> project;

  friend bool operator==(const NewItemTarget&, const NewItemTarget&) = default;
};

// What a write targets: an item the source holds, by its id, or a new item.
// A source whose backend places a new item by what it names (a GitHub board
// creates its issue in the one repository it names) answers for that place.
using StoreTarget = std::variant<NativeId, NewItemTarget>;

// What `hold_for_write` answers: the item's lock, or none when the source
// has no writers to order; `busy` when the caller would not wait and
// another holder has the item.
struct WriteHold {
  std::optional<ItemLock> lock;
  bool busy = false;
};

class TaskSource {
 public:
  virtual ~TaskSource();

  // 0 (sync): the plug-in kind word.
  virtual std::string kind() = 0;
  // 1 (sync)
  virtual Capabilities capabilities() = 0;
  // 2 (sync): byte-identical tokens are equal; any other pair is unordered.
  virtual VersionOrder order_versions(std::string_view first, std::string_view second);
  // 3 (sync): both texts name the kind as not declaring its token complete.
  virtual ChangeTokenCaveat change_token_caveat();
  // 4 (sync): a JSON value to keep with a task the cache is about to keep.
  virtual std::optional<nlohmann::json> cache_task_context(const NativeId& id);
  // 5 (sync): a JSON value to keep for the whole source.
  virtual std::optional<nlohmann::json> cache_source_context();
  // 6 (sync): whether the source took the kept values and can write the
  // task without reading it first.
  virtual bool prime_cached_context(const NativeId& id,
                                    const std::optional<nlohmann::json>& source_context,
                                    const std::optional<nlohmann::json>& task_context);
  // 7 (sync): drop what the source holds about one item.
  virtual void forget_item(const NativeId& id);
  // 8 (sync): start recording what the following writes send.
  virtual void begin_write_record();
  // 9 (sync): the requests recorded since `begin_write_record`, and clear
  // them; none when the source records none.
  virtual std::optional<std::vector<SentRequest>> take_write_record();

  // 10
  virtual SourceResult<Health> health() = 0;
  // 11: none when the source has no such task.
  virtual SourceResult<std::optional<Task>> get_task(const NativeId& id) = 0;
  // 12: one entry per id, in order; never fails as a whole.
  virtual SourceResult<std::vector<TaskDetail>> get_task_detail(
      const std::vector<NativeId>& ids, const std::optional<PageRequest>& comments);
  // 13
  virtual SourceResult<std::optional<Project>> get_project(const NativeId& id) = 0;
  // 14
  virtual SourceResult<Page<Task>> query_tasks(const TaskQuery& query, const PageRequest& page) = 0;
  // 15
  virtual SourceResult<Page<Project>> query_projects(const ProjectQuery& query,
                                                     const PageRequest& page) = 0;
  // 16
  virtual SourceResult<Page<Label>> labels(const PageRequest& page) = 0;
  // 17
  virtual SourceResult<Page<DependencyEdge>> task_dependencies(const NativeId& id,
                                                               Direction direction,
                                                               const PageRequest& page) = 0;
  // 18
  virtual SourceResult<Page<DependencyEdge>> project_dependencies(const NativeId& id,
                                                                  Direction direction,
                                                                  const PageRequest& page) = 0;
  // 19 (sync)
  virtual WriteSupport writes() = 0;
  // 20: the native id written.
  virtual SourceResult<NativeId> write_task(const TaskWrite& write) = 0;
  // 21
  virtual SourceResult<NativeId> write_project(const ProjectWrite& write) = 0;
  // 22: success when the source can write an item of that kind with that
  // status at `target` (none for a new item). Default: no check.
  virtual SourceResult<void> check_status_placement(ItemKind kind, StatusCategory category,
                                                    const std::optional<NativeId>& target);
  // Makes every check the write of `write` (`write_task`, `write_project`
  // or `write_document`) makes before its first change, with the reads
  // those checks need, and writes nothing: success when that write would
  // get past them. A dry run asks it where the write would be sent. Not
  // carried by the plug-in protocol. Default: no check.
  virtual SourceResult<void> check_item_write(const AnyItemWrite& write);
  // (sync) Whether a written status keeps only its category: the source
  // stores the name it maps the category to, whatever name it is given.
  // Default: no, the name given is stored.
  virtual bool maps_status_by_category();
  // (sync) For such a source, the status an item of `kind` written with a
  // status of `category` reads back with: the name it stores for the
  // category and the category that name reads as. None when the source
  // keeps the name written, or cannot tell without asking its backend.
  // Default: none.
  virtual std::optional<Status> status_read_back(ItemKind kind, StatusCategory category);
  // (sync) The name this source gives a status of `category` written to it
  // under `name` (from another source, say), when it names statuses by
  // words of its own: `name` when it is one of them for that category, else
  // its word for the category. Default: none, the name given is stored.
  // Not carried by the plug-in protocol.
  virtual std::optional<std::string> own_status_name(StatusCategory category,
                                                     std::string_view name);
  // The id a create of `kind` offered the id `offered` (and not keeping it)
  // would take now: a source that names a new item after the id it is
  // offered answers the name it would give it (the next free one when that
  // is taken). None when the source names new items itself or cannot tell
  // before writing. Not carried by the plug-in protocol. Default: none.
  virtual SourceResult<std::optional<NativeId>> created_id(RenderedItemKind kind,
                                                           const NativeId& offered);
  // A read of item `id` of `kind` found none, and the command is about to
  // report it missing: success when that is the answer, else the failure
  // that says why the read could find nothing (a GitHub board that does not
  // resolve). Asked only on that path, so a read that finds its item, or a
  // create that reads first, sends nothing more. Not carried by the plug-in
  // protocol. Default: success.
  virtual SourceResult<void> confirm_missing(RenderedItemKind kind, const NativeId& id);
  // Holds item `id` for a change made in several calls (read it, decide,
  // write it): while the hold lives, writers of the item in other processes
  // of this machine wait, and this thread's own writes of it go on. `wait`
  // says whether to wait while another holder has the item; not waiting,
  // such an item answers `busy`. Not carried by the plug-in protocol.
  // Default: no lock, the source has no writers to order.
  virtual SourceResult<WriteHold> hold_for_write(const NativeId& id, LockWait wait);
  // (sync) The turn the writers of item `id` on this machine have reached
  // while none of them holds it (`item_turn`), asked before a read so that
  // a copy of what it answers can say which turn it was read in. None while
  // a writer holds it. Not carried by the plug-in protocol. Default: none,
  // the source has no writers to order.
  virtual std::optional<std::string> write_turn(const NativeId& id);
  // 23: the status the task now has; none when there is no such task.
  virtual SourceResult<std::optional<Status>> set_task_status(const NativeId& id,
                                                              StatusCategory category) = 0;
  // 24: the task as it now stands; none when there is no such task.
  virtual SourceResult<std::optional<Task>> set_task_status_and_read(const NativeId& id,
                                                                     StatusCategory category);
  // 25: the priority read back; none when there is no such task.
  virtual SourceResult<std::optional<Priority>> set_task_priority(const NativeId& id,
                                                                  Priority priority) = 0;
  // 26: the native id written; none when there is no such task.
  virtual SourceResult<std::optional<NativeId>> set_task_content(const NativeId& id,
                                                                 const std::string& content) = 0;
  // 27: the list the task now has; none when there is no such task.
  virtual SourceResult<std::optional<std::vector<TaskRef>>> set_delivered_by(
      const NativeId& id, const std::vector<TaskRef>& delivered_by) = 0;
  // 28-31: the item after the write; none when there is no such item.
  virtual SourceResult<std::optional<Task>> set_task_metadata(const NativeId& id,
                                                              const MetadataKey& key,
                                                              const nlohmann::json& value) = 0;
  // 29: none when there is no such task.
  virtual SourceResult<std::optional<TaskUpdateOutcome>> update_task(const NativeId& id,
                                                                     const TaskUpdate& update) = 0;
  // 30
  virtual SourceResult<std::optional<Project>> set_project_metadata(
      const NativeId& id, const MetadataKey& key, const nlohmann::json& value) = 0;
  // 31
  virtual SourceResult<std::optional<Document>> set_document_metadata(
      const NativeId& id, const MetadataKey& key, const nlohmann::json& value) = 0;
  // 32
  virtual SourceResult<void> delete_task(const NativeId& id) = 0;
  // 33
  virtual SourceResult<void> delete_project(const NativeId& id) = 0;
  // 34
  virtual SourceResult<std::optional<Document>> get_document(const NativeId& id) = 0;
  // 35
  virtual SourceResult<Page<Document>> query_documents(const DocumentQuery& query,
                                                       const PageRequest& page) = 0;
  // 36
  virtual SourceResult<NativeId> write_document(const DocumentWrite& write) = 0;
  // 37
  virtual SourceResult<void> delete_document(const NativeId& id) = 0;
  // (sync) Whether a user's delete (`remove_item`) may be asked of this
  // source; a plug-in declares it in its handshake. Default: true.
  virtual bool deletes_items();
  // (sync) A user's delete of one item. `whole` reaches past an entry the
  // source holds for an item it does not own (a board's item) to the item
  // behind it (the issue); a source holding no such entries deletes the item
  // either way. Default: the kind's delete.
  virtual SourceResult<void> remove_item(RenderedItemKind kind, const NativeId& id, bool whole);
  // 38: none when there is no such task.
  virtual SourceResult<std::optional<Page<Comment>>> task_comments(const NativeId& task,
                                                                   const PageRequest& page) = 0;
  // 39: default `get_task_detail`.
  virtual SourceResult<std::vector<TaskDetail>> get_task_detail_for_copy(
      const std::vector<NativeId>& ids, const std::optional<PageRequest>& comments);
  // 40: the comment stored; none when there is no such task.
  virtual SourceResult<std::optional<Comment>> add_comment(const NativeId& task,
                                                           const NewComment& comment) = 0;
  // 41: the comment stored; none when there is no such comment.
  virtual SourceResult<std::optional<Comment>> edit_comment(const NativeId& task,
                                                            const NativeId& comment,
                                                            const CommentBody& body) = 0;
  // 42: the id the comment was removed under; none when it was not there.
  virtual SourceResult<std::optional<NativeId>> delete_comment(const NativeId& task,
                                                               const NativeId& comment) = 0;
  // 43: the comment stored, with its origin read back out of its body.
  virtual SourceResult<std::optional<Comment>> write_comment_copy(
      const NativeId& task, const std::optional<NativeId>& existing, const CommentCopy& copy);
  // The steps in order, as `write_comment_copy` and `delete_comment` one at a
  // time would run them (the default); a source may write them at once.
  virtual CommentCopiesDone write_comment_copies(const NativeId& task,
                                                 const std::vector<CommentCopyStep>& steps);
  // 44 (sync): whether the source keeps an authoring file per item, beside
  // which it stores the answers an item was rendered with. Default: no.
  virtual bool regeneration_property();
  // 45-47: the stored template answers; default none.
  virtual SourceResult<std::optional<TemplateAnswers>> task_answers(const NativeId& id);
  virtual SourceResult<std::optional<TemplateAnswers>> document_answers(const NativeId& id);
  virtual SourceResult<std::optional<TemplateAnswers>> project_answers(const NativeId& id);
  // 48-50: default the plain write; the answers are not kept.
  virtual SourceResult<NativeId> write_templated_task(const TaskWrite& write,
                                                      const TemplateAnswers& answers);
  virtual SourceResult<NativeId> write_templated_document(const DocumentWrite& write,
                                                          const TemplateAnswers& answers);
  virtual SourceResult<NativeId> write_templated_project(const ProjectWrite& write,
                                                         const TemplateAnswers& answers);
  // 51-53: true when the item was found and written; false when the source
  // holds no such item.
  virtual SourceResult<bool> regenerate_task_in_place(const NativeId& id,
                                                      const Regeneration& regeneration) = 0;
  virtual SourceResult<bool> regenerate_document_in_place(const NativeId& id,
                                                          const Regeneration& regeneration) = 0;
  virtual SourceResult<bool> regenerate_project_in_place(const NativeId& id,
                                                         const Regeneration& regeneration) = 0;
  // 54-55: the stored assets; default an empty list.
  virtual SourceResult<std::vector<Asset>> task_assets(const NativeId& id);
  virtual SourceResult<std::vector<Asset>> document_assets(const NativeId& id);
  // The image files a project keeps beside it, as a folder source does;
  // default an empty list.
  virtual SourceResult<std::vector<Asset>> project_assets(const NativeId& id);
  // 56-57: one asset with its bytes; default none.
  virtual SourceResult<std::optional<AssetPayload>> task_asset(const NativeId& id,
                                                               const AssetName& name);
  virtual SourceResult<std::optional<AssetPayload>> document_asset(const NativeId& id,
                                                                   const AssetName& name);
  // 58-59
  virtual SourceResult<AssetsWritten> write_task_with_assets(
      const TaskWrite& write, const AssetWrite& assets,
      const std::optional<TemplateAnswers>& answers) = 0;
  virtual SourceResult<AssetsWritten> write_document_with_assets(
      const DocumentWrite& write, const AssetWrite& assets,
      const std::optional<TemplateAnswers>& answers) = 0;
  // 60-61: none when the source holds no such item.
  virtual SourceResult<std::optional<AssetsWritten>> regenerate_task_with_assets(
      const NativeId& id, const Regeneration& regeneration, const AssetWrite& assets) = 0;
  virtual SourceResult<std::optional<AssetsWritten>> regenerate_document_with_assets(
      const NativeId& id, const Regeneration& regeneration, const AssetWrite& assets) = 0;
  // 62: default none (the source keeps no meter).
  virtual SourceResult<std::optional<Metering>> metering();
  // 63: default success, doing nothing.
  virtual SourceResult<void> end_command();
  // Whether the source may hold writes back until `end_command`, so that a
  // caller that must know its writes landed (a copy, which undoes one that
  // did not) tells it early. Default: no.
  virtual bool holds_writes_until_end() { return false; }
  // Starts what a source that starts on first use runs on (a plug-in
  // program), once: why it could not start, answered again on every later
  // call. The engine asks it before it first uses the source, and reports a
  // source that could not start like one that could not be built. Default:
  // success, the source was ready when built.
  virtual SourceResult<void> start() { return {}; }
  // 64: the visibility of the store holding the item a write targets, or
  // that a new item would be created in; default `unknown`.
  virtual SourceResult<StoreVisibility> store_visibility(const StoreTarget& target);
};

// The standard refusals, each a `refused` error naming the plug-in kind.
// (`refuse_no_comments`, `refuse_metadata_write` and `refuse_image_assets`
// are defined beside the comment, update and asset types.)
SourceError refuse_unwritable_plugin(std::string_view kind);
SourceError refuse_no_documents(std::string_view kind);
SourceError refuse_no_comments(std::string_view kind);
// `field` is the field's name, e.g. "priority" or "content".
SourceError refuse_task_field_write(std::string_view kind, std::string_view field);
// `item` is the item kind's word: "task", "project" or "document".
SourceError refuse_metadata_write(std::string_view kind, std::string_view item);
SourceError refuse_image_assets(std::string_view kind);

// Looks a credential up by name; none when the run holds no such credential.
using CredentialLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The factory of one source kind. Factories hold no state and may be used
// from any thread.
class Plugin {
 public:
  virtual ~Plugin();

  // 0: the kind word.
  virtual std::string kind() const = 0;
  // 1: the JSON Schema of the kind's `config` block, a complete document.
  virtual nlohmann::json config_schema() const = 0;
  // 2: reads and checks the block itself; a block it cannot read fails with
  // `config_block_error`. A source that needs a clock makes a system clock
  // of its own.
  virtual SourceResult<std::unique_ptr<TaskSource>> build(
      std::string_view source_name, const nlohmann::json& config,
      const CredentialLookup& credentials) const = 0;
  // 3: as `build`, on the run's clock. Default: `build`, the clock released
  // unused.
  virtual SourceResult<std::unique_ptr<TaskSource>> build_with_clock(
      std::string_view source_name, const nlohmann::json& config,
      const CredentialLookup& credentials, std::shared_ptr<Clock> clock) const;
  // 4: the dotted names of the `config` members whose values are paths.
  // Default: none.
  virtual std::vector<std::string> path_settings() const;
  // 5: the identity of the remote the source reads; none when it has none
  // (and so keeps no cache). Default: none.
  virtual std::optional<std::string> cache_remote(const nlohmann::json& config) const;
  // 6: the refusal of `value` as the block's `status_mapping`, read in the
  // kind's own form of it; none when it reads. Default: the contract's form.
  virtual std::optional<StatusMappingRefusal> status_mapping_refusal(
      const nlohmann::json& value) const;
};

// The `config` error of a block the factory cannot read: "source {name}:
// {the reader's own failure text}".
SourceError config_block_error(std::string_view source_name, std::string_view reader_failure);

// The factories of the kinds one program knows, in the order they were added.
class PluginRegistry {
 public:
  // Adds a factory; a second factory of a kind already held is not added
  // and false is answered.
  bool add(std::shared_ptr<const Plugin> plugin);
  // The factory whose kind word equals `kind` byte for byte, or null.
  const Plugin* find(std::string_view kind) const;
  std::shared_ptr<const Plugin> find_shared(std::string_view kind) const;
  // The kind words, in the order the factories were added.
  std::vector<std::string> kinds() const;
  const std::vector<std::shared_ptr<const Plugin>>& plugins() const { return plugins_; }

 private:
  std::vector<std::shared_ptr<const Plugin>> plugins_;
};

}  // namespace veltrax::api
