/*
 * Puts a GitHub Projects board behind the task-source interface, mostly by handing each call to a
 * free function that works on the one source object the class owns. Many rewrites of an existing
 * item go through one path: take the item's lock, drop what was read of the item earlier, then run
 * the write. A task read that finds nothing is followed by a check that the board itself resolves,
 * so a misconfigured board shows up as an error and not as a missing task. Failures travel as
 * returned values, and a failed step ends the call with its error. The last part builds sources
 * from configuration and derives the text that stands for their remote in a cache.
 */
#include "veltrax-github-projects/plugin.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/json_write.hpp"
#include "veltrax-github-projects/assets.hpp"
#include "veltrax-github-projects/cache_hooks.hpp"
#include "veltrax-github-projects/change_token.hpp"
#include "veltrax-github-projects/comment_writes.hpp"
#include "veltrax-github-projects/comments.hpp"
#include "veltrax-github-projects/config.hpp"
#include "veltrax-github-projects/connect.hpp"
#include "veltrax-github-projects/content.hpp"
#include "veltrax-github-projects/delete.hpp"
#include "veltrax-github-projects/dependencies.hpp"
#include "veltrax-github-projects/fields.hpp"
#include "veltrax-github-projects/item_reads.hpp"
#include "veltrax-github-projects/item_writes.hpp"
#include "veltrax-github-projects/reads.hpp"
#include "veltrax-github-projects/search.hpp"
#include "veltrax-github-projects/setters.hpp"
#include "veltrax-github-projects/source.hpp"
#include "veltrax-github-projects/task_queries.hpp"
#include "veltrax-github-projects/update.hpp"
#include "veltrax-github-projects/visibility.hpp"
#include "veltrax-plugin-api/item_lock.hpp"

namespace veltrax::github {

namespace {

using api::SourceError;

// The configured repository, where the board is asked for one.
api::SourceResult<OwnerName> configured_repository(const GitHubProjectsSource& source) {
  if (!source.repository) {
    return std::unexpected(SourceError::refused(fmt::format(
        "source {} has no repository configured, and a GitHub Projects board has no repository "
        "of its own to create an issue in; set repository: owner/name on this source",
        source.name)));
  }
  return *source.repository;
}

// The repository of the issue behind `id`; the configured one when the board
// holds no such item or the item is a draft.
api::SourceResult<OwnerName> item_repository_or_configured(GitHubProjectsSource& source,
                                                           const api::NativeId& id) {
  // Three cases end at the configured repository: an empty id, which skips the lookup, an id the
  // board does not hold, and a record with no repository of its own.
  if (!id.empty()) {
    auto record = resolve_item(source, id);
    // A failed lookup is returned and not taken for absence. Falling back here would answer for
    // the configured repository although the item's issue may live in another one.
    if (!record) return std::unexpected(std::move(record.error()));
    // The first test asks whether the lookup found an item, the second whether that item names a
    // repository. Both are needed before the inner value may be read.
    if (*record && (*record)->own_repository)
      return parse_repository_name(*(*record)->own_repository);
  }
  return configured_repository(source);
}

// The repository whose visibility decides a write's, in this order: an
// existing item's issue's; the one repository a new item names (its issue
// is created there); the of the project a new item is filed under;
// the configured one.
api::SourceResult<OwnerName> visibility_repository(GitHubProjectsSource& source,
                                                   const api::StoreTarget& target) {
  if (const auto* id = std::get_if<api::NativeId>(&target)) {
    return item_repository_or_configured(source, *id);
  }
  // std::get throws if the target holds anything but a new item at this point, so a further
  // alternative in the variant needs its own branch above.
  const auto& item = std::get<api::NewItemTarget>(target);
  // Only a single name settles the matter. With "a/b" and "a/c" both listed, or with none, the
  // choice passes on to the project and then to the configured repository.
  if (item.repositories.size() == 1) return parse_repository_name(item.repositories.front());
  // The project's id takes the same path as an existing item's, so a project that is a draft still
  // ends at the configured repository.
  if (item.project) return item_repository_or_configured(source, *item.project);
  return configured_repository(source);
}

// The lock of board item `id`: one per item on this machine.
api::SourceResult<api::ItemLock> lock_board_item(GitHubProjectsSource& source,
                                                 std::string_view id) {
  // This form of lock_item, without a wait argument, yields a lock or an error. The form
  // hold_for_write uses can also come back with no lock and no error.
  return api::lock_item(board_item_locks(source), id, *source.clock);
}

// Runs one read-modify-write of item `id` holding the item's lock, so that
// writers of one item on this machine take turns from the read to the last
// write. What was read of the item before another writer's turn is read
// again: that writer may have changed it, or taken it off the board.
template <class Write>
auto locked(GitHubProjectsSource& source, std::string_view id, Write write) -> decltype(write()) {
  // The lock sits in a local that lives until this function returns, so it covers the whole of
  // write(), including the building of its result.
  auto held = lock_board_item(source, id);
  // The error is wrapped afresh because the return type is whatever write() returns. The callable
  // must therefore return a result type that can carry a SourceError.
  if (!held) return std::unexpected(std::move(held.error()));
  // This belongs between taking the lock and running the write. Without it the write could start
  // from a record that predates this turn and put back what another writer has just replaced.
  drop_record_read_before(source, id, *held);
  return write();
}

// The same for a write that names the item it rewrites, if any.
template <class Write>
auto locked_target(GitHubProjectsSource& source, const std::optional<api::NativeId>& target,
                   Write write) -> decltype(write()) {
  // Without a target there is no existing item whose lock could be taken, so the write runs at
  // once.
  if (!target) return write();
  return locked(source, *target, std::move(write));
}

// A regeneration without assets: whether the board holds such an item.
api::SourceResult<bool> regenerate(GitHubProjectsSource& source, const api::NativeId& id,
                                   const api::Regeneration& regeneration,
                                   const api::AssetWrite* assets, const BoardKind& kind) {
  auto written = locked(source, id, [&] {
    return rewrite_in_place(source, id, regeneration.content, regeneration.provenance, assets,
                            kind);
  });
  if (!written) return std::unexpected(std::move(written.error()));
  // The arrow reaches through the result to the optional inside it. A failure has already returned
  // above, so false here means only that the optional came back empty.
  return written->has_value();
}

}  // namespace

GitHubProjectsTaskSource::GitHubProjectsTaskSource(std::unique_ptr<GitHubProjectsSource> source)
    : source_(std::move(source)) {}

// Defaulted here, where the full type of the source is included, because unique_ptr needs the
// complete type to delete it.
GitHubProjectsTaskSource::~GitHubProjectsTaskSource() = default;

api::SourceResult<api::WriteHold> GitHubProjectsTaskSource::hold_for_write(const api::NativeId& id,
                                                                           api::LockWait wait) {
  // The lock comes from the same set that locked() uses, so a hold on an item and the locked
  // writes of that item compete for one lock.
  auto held = api::lock_item(board_item_locks(*source_), id, *source_->clock, wait);
  if (!held) return std::unexpected(std::move(held.error()));
  // There are three outcomes: an error, no lock within the given wait, reported as an empty hold
  // with the flag true, and a lock, moved into the hold with the flag false. The caller then owns
  // the lock.
  if (!*held) return api::WriteHold{std::nullopt, true};
  return api::WriteHold{std::move(*held), false};
}

std::optional<std::string> GitHubProjectsTaskSource::write_turn(const api::NativeId& id) {
  return api::item_turn(board_item_locks(*source_), id);
}

api::Capabilities GitHubProjectsTaskSource::capabilities() {
  api::Capabilities c;
  // The loop writes through pointers to the members, so a capability becomes native by joining
  // this list. One left out keeps its default unless it is set below.
  for (api::Support* member :
       {&c.projects, &c.documents, &c.comments, &c.assets, &c.filter_by_priority,
        &c.filter_by_comment_activity, &c.filter_by_metadata, &c.filter_by_origin, &c.orphan_tasks,
        &c.filter_by_label, &c.filter_by_status, &c.search_title, &c.search_content}) {
    *member = api::Support::native;
  }
  // Priority is the one support value that depends on configuration: without a priority mapping it
  // is reported as unsupported.
  c.priority = source_->priority_mapping ? api::Support::native : api::Support::unsupported;
  c.task_dependencies = api::DependencySupport::both_directions;
  c.project_dependencies = api::DependencySupport::both_directions;
  // GitHub's GraphQL connections return at most 100 nodes a page.
  c.max_page_size = 100;
  return c;
}

api::VersionOrder GitHubProjectsTaskSource::order_versions(std::string_view first,
                                                           std::string_view second) {
  return compare_change_tokens(first, second);
}

std::optional<nlohmann::json> GitHubProjectsTaskSource::cache_task_context(
    const api::NativeId& id) {
  return cache_context(*source_, id);
}

std::optional<nlohmann::json> GitHubProjectsTaskSource::cache_source_context() {
  return cache_board_context(*source_);
}

bool GitHubProjectsTaskSource::prime_cached_context(
    const api::NativeId& id, const std::optional<nlohmann::json>& source_context,
    const std::optional<nlohmann::json>& task_context) {
  // The task's context is the required half. If only the source's context is present, nothing is
  // primed and the answer is false.
  if (!task_context) return false;
  // An absent source context becomes a null pointer. A present one is passed as a pointer into the
  // caller's optional, so it is valid for the length of this call.
  return prime_cache_context(*source_, id, *task_context,
                             source_context ? &*source_context : nullptr);
}

void GitHubProjectsTaskSource::forget_item(const api::NativeId& id) {
  forget_cached_item(*source_, id);
}

void GitHubProjectsTaskSource::begin_write_record() {
  // Collecting starts here and take_write_record takes the result from the same object, so the two
  // calls belong around the writes whose requests are wanted.
  source_->primed.begin_collecting();
}

std::optional<std::vector<api::SentRequest>> GitHubProjectsTaskSource::take_write_record() {
  return source_->primed.take_collected();
}

api::SourceResult<api::Health> GitHubProjectsTaskSource::health() {
  // Reading the first page of the board exercises the endpoint, the token, the owner and the
  // project number in one request.
  auto board = read_board_page(*source_, 1, std::nullopt);
  if (!board) return std::unexpected(std::move(board.error()));
  // A board that answers without a title counts as a failure, not as healthy with a blank name.
  auto title = required_string_field(*board, "title");
  if (!title) return std::unexpected(std::move(title.error()));
  // With owner acme, number 7 and title Roadmap the message is "reading GitHub project acme/7
  // (Roadmap)".
  return api::Health{true, fmt::format("reading GitHub project {}/{} ({})", source_->owner,
                                       source_->project_number, *title)};
}

namespace {

// A task the board does not hold may mean there is no such board: a wrong
// owner or number would otherwise read as a missing task. (A project or
// document read is also how a create with an id looks first, and the board
// is read right after it anyway.)
api::SourceResult<std::optional<api::Task>> held_on_the_board(
    GitHubProjectsSource& source, api::SourceResult<std::optional<api::Task>> read) {
  // The result has two layers: the first test passes over a failed read, which keeps its own
  // error, and the second picks out a successful read that found nothing. A task that was found
  // costs no board check.
  if (read && !*read) {
    if (auto resolved = check_board_resolves(source); !resolved) {
      return std::unexpected(std::move(resolved.error()));
    }
  }
  return read;
}

// The batch form of the check above. Each detail carries its own result, so found tasks, misses
// and failures can stand side by side in one list.
std::vector<api::TaskDetail> held_on_the_board(GitHubProjectsSource& source,
                                               std::vector<api::TaskDetail> details) {
  const bool missing = std::ranges::any_of(
      details, [](const api::TaskDetail& detail) { return detail.task && !*detail.task; });
  if (!missing) return details;
  // One check serves the whole batch, however many of its tasks are missing.
  auto resolved = check_board_resolves(source);
  // The board exists, so the misses are real and the list goes back as it was read.
  if (resolved) return details;
  for (api::TaskDetail& detail : details) {
    // Only the misses are overwritten. If the check failed, a list of found, missing, missing
    // becomes found, error, error. The error is copied and not moved because several entries may
    // need it, and the second part of the entry is emptied.
    if (detail.task && !*detail.task) detail = {std::unexpected(resolved.error()), std::nullopt};
  }
  return details;
}

}  // namespace

api::SourceResult<std::optional<api::Task>> GitHubProjectsTaskSource::get_task(
    const api::NativeId& id) {
  // The namespace must be spelled out: inside the class the bare name finds this member, which
  // hides the free function.
  return held_on_the_board(*source_, github::get_task(*source_, id));
}

api::SourceResult<std::vector<api::TaskDetail>> GitHubProjectsTaskSource::get_task_detail(
    const std::vector<api::NativeId>& ids, const std::optional<api::PageRequest>& comments) {
  return held_on_the_board(*source_, github::get_task_detail(*source_, ids, comments));
}

api::SourceResult<std::optional<api::Project>> GitHubProjectsTaskSource::get_project(
    const api::NativeId& id) {
  return github::get_project(*source_, id);
}

api::SourceResult<api::Page<api::Task>> GitHubProjectsTaskSource::query_tasks(
    const api::TaskQuery& query, const api::PageRequest& page) {
  return github::query_tasks(*source_, query, page);
}

api::SourceResult<api::Page<api::Project>> GitHubProjectsTaskSource::query_projects(
    const api::ProjectQuery& query, const api::PageRequest& page) {
  return github::query_projects(*source_, query, page);
}

api::SourceResult<api::Page<api::Label>> GitHubProjectsTaskSource::labels(
    const api::PageRequest& page) {
  return board_labels(*source_, page);
}

api::SourceResult<api::Page<api::DependencyEdge>> GitHubProjectsTaskSource::task_dependencies(
    const api::NativeId& id, api::Direction direction, const api::PageRequest& page) {
  return read_dependencies(*source_, id, api::ItemKind::task, direction, page);
}

api::SourceResult<api::Page<api::DependencyEdge>> GitHubProjectsTaskSource::project_dependencies(
    const api::NativeId& id, api::Direction direction, const api::PageRequest& page) {
  return read_dependencies(*source_, id, api::ItemKind::project, direction, page);
}

api::SourceResult<api::NativeId> GitHubProjectsTaskSource::write_task(const api::TaskWrite& write) {
  // The lambda captures by reference, which holds because locked_target runs it before returning.
  // The empty last argument means the write carries no assets.
  auto written = locked_target(*source_, write.target,
                               [&] { return github::write_task(*source_, write, std::nullopt); });
  if (!written) return std::unexpected(std::move(written.error()));
  // The write answers with the same type as the variant with assets. This interface wants only the
  // id, which for a new item is how the caller learns it.
  return std::move(written->id);
}

api::SourceResult<api::NativeId> GitHubProjectsTaskSource::write_project(
    const api::ProjectWrite& write) {
  auto written =
      locked_target(*source_, write.target, [&] { return github::write_project(*source_, write); });
  if (!written) return std::unexpected(std::move(written.error()));
  return std::move(written->id);
}

api::SourceResult<void> GitHubProjectsTaskSource::check_status_placement(
    api::ItemKind kind, api::StatusCategory category, const std::optional<api::NativeId>& target) {
  return github::check_status_placement(*source_, kind, category, target);
}

std::optional<api::Status> GitHubProjectsTaskSource::status_read_back(
    api::ItemKind kind, api::StatusCategory category) {
  return github::status_read_back(*source_, kind, category);
}

api::SourceResult<void> GitHubProjectsTaskSource::confirm_missing(api::RenderedItemKind /*kind*/,
                                                                  const api::NativeId& /*id*/) {
  // Neither parameter is used: what needs confirming is that the board can be reached at all.
  // Success means the earlier miss can be believed; an error explains it by the board.
  return check_board_resolves(*source_);
}

api::SourceResult<void> GitHubProjectsTaskSource::check_item_write(const api::AnyItemWrite& write) {
  return github::check_item_write(*source_, write);
}

api::SourceResult<std::optional<api::Status>> GitHubProjectsTaskSource::set_task_status(
    const api::NativeId& id, api::StatusCategory category) {
  return locked(*source_, id, [&] { return github::set_task_status(*source_, id, category); });
}

api::SourceResult<std::optional<api::Priority>> GitHubProjectsTaskSource::set_task_priority(
    const api::NativeId& id, api::Priority priority) {
  return github::set_task_priority(*source_, id, priority);
}

api::SourceResult<std::optional<api::NativeId>> GitHubProjectsTaskSource::set_task_content(
    const api::NativeId& id, const std::string& content) {
  auto written =
      locked(*source_, id, [&] { return github::set_task_content(*source_, id, content); });
  if (!written) return std::unexpected(std::move(written.error()));
  // An empty answer is passed on as a success that holds no id, so a caller must look inside the
  // result as well as test it for an error.
  if (!*written) return std::nullopt;
  return id;
}

api::SourceResult<std::optional<std::vector<api::TaskRef>>>
GitHubProjectsTaskSource::set_delivered_by(const api::NativeId& id,
                                           const std::vector<api::TaskRef>& delivered_by) {
  return locked(*source_, id, [&] { return github::set_delivered_by(*source_, id, delivered_by); });
}

api::SourceResult<std::optional<api::Task>> GitHubProjectsTaskSource::set_task_metadata(
    const api::NativeId& id, const api::MetadataKey& key, const nlohmann::json& value) {
  return locked(*source_, id, [&] { return github::set_task_metadata(*source_, id, key, value); });
}

api::SourceResult<std::optional<api::TaskUpdateOutcome>> GitHubProjectsTaskSource::update_task(
    const api::NativeId& id, const api::TaskUpdate& update) {
  // The whole update runs in one turn, so no other writer that takes this item's lock can come in
  // between its parts.
  return locked(*source_, id, [&] { return github::update_task(*source_, id, update); });
}

api::SourceResult<std::optional<api::Project>> GitHubProjectsTaskSource::set_project_metadata(
    const api::NativeId& id, const api::MetadataKey& key, const nlohmann::json& value) {
  return locked(*source_, id,
                [&] { return github::set_project_metadata(*source_, id, key, value); });
}

api::SourceResult<std::optional<api::Document>> GitHubProjectsTaskSource::set_document_metadata(
    const api::NativeId& id, const api::MetadataKey& key, const nlohmann::json& value) {
  return locked(*source_, id,
                [&] { return github::set_document_metadata(*source_, id, key, value); });
}

api::SourceResult<void> GitHubProjectsTaskSource::delete_task(const api::NativeId& id) {
  return delete_item(*source_, id, BoardKind::work(api::ItemKind::task));
}

api::SourceResult<void> GitHubProjectsTaskSource::delete_project(const api::NativeId& id) {
  return delete_item(*source_, id, BoardKind::work(api::ItemKind::project));
}

api::SourceResult<std::optional<api::Document>> GitHubProjectsTaskSource::get_document(
    const api::NativeId& id) {
  return github::get_document(*source_, id);
}

api::SourceResult<api::Page<api::Document>> GitHubProjectsTaskSource::query_documents(
    const api::DocumentQuery& query, const api::PageRequest& page) {
  return github::query_documents(*source_, query, page);
}

api::SourceResult<api::NativeId> GitHubProjectsTaskSource::write_document(
    const api::DocumentWrite& write) {
  auto written = locked_target(*source_, write.target, [&] {
    return github::write_document(*source_, write, std::nullopt);
  });
  if (!written) return std::unexpected(std::move(written.error()));
  return std::move(written->id);
}

api::SourceResult<void> GitHubProjectsTaskSource::delete_document(const api::NativeId& id) {
  return delete_item(*source_, id, BoardKind::document());
}

api::SourceResult<void> GitHubProjectsTaskSource::remove_item(api::RenderedItemKind kind,
                                                              const api::NativeId& id, bool whole) {
  // Anything that is neither a document nor a project is handled as a task, so a kind added to the
  // enumeration would silently become a task here.
  const BoardKind board_kind =
      kind == api::RenderedItemKind::document
          ? BoardKind::document()
          : BoardKind::work(kind == api::RenderedItemKind::project ? api::ItemKind::project
                                                                   : api::ItemKind::task);
  return locked(*source_, id, [&] { return remove_board_item(*source_, id, board_kind, whole); });
}

api::SourceResult<std::optional<api::Page<api::Comment>>> GitHubProjectsTaskSource::task_comments(
    const api::NativeId& task, const api::PageRequest& page) {
  return read_task_comments(*source_, task, page);
}

api::SourceResult<std::vector<api::TaskDetail>> GitHubProjectsTaskSource::get_task_detail_for_copy(
    const std::vector<api::NativeId>& ids, const std::optional<api::PageRequest>& comments) {
  // Without a comment page the ordinary detail read is enough. The copy read takes the page by
  // value of the optional, so this test must come before the dereference below. Both ways end in
  // the same board check.
  if (!comments)
    return held_on_the_board(*source_, github::get_task_detail(*source_, ids, comments));
  return held_on_the_board(*source_, github::get_tasks_for_copy(*source_, ids, *comments));
}

api::SourceResult<std::optional<api::Comment>> GitHubProjectsTaskSource::add_comment(
    const api::NativeId& task, const api::NewComment& comment) {
  return add_task_comment(*source_, task, comment);
}

api::SourceResult<std::optional<api::Comment>> GitHubProjectsTaskSource::edit_comment(
    const api::NativeId& task, const api::NativeId& comment, const api::CommentBody& body) {
  // The lock is that of the task and not of the comment, so two edits of different comments on one
  // task take turns, as they do with locked rewrites of the task itself.
  return locked(*source_, task, [&] { return edit_task_comment(*source_, task, comment, body); });
}

api::SourceResult<std::optional<api::NativeId>> GitHubProjectsTaskSource::delete_comment(
    const api::NativeId& task, const api::NativeId& comment) {
  return delete_task_comment(*source_, task, comment);
}

api::SourceResult<bool> GitHubProjectsTaskSource::regenerate_task_in_place(
    const api::NativeId& id, const api::Regeneration& regeneration) {
  // The null pointer marks a regeneration without assets. The variants with assets call
  // rewrite_in_place themselves and pass a real pointer.
  return regenerate(*source_, id, regeneration, nullptr, BoardKind::work(api::ItemKind::task));
}

api::SourceResult<bool> GitHubProjectsTaskSource::regenerate_document_in_place(
    const api::NativeId& id, const api::Regeneration& regeneration) {
  return regenerate(*source_, id, regeneration, nullptr, BoardKind::document());
}

api::SourceResult<bool> GitHubProjectsTaskSource::regenerate_project_in_place(
    const api::NativeId& id, const api::Regeneration& regeneration) {
  return regenerate(*source_, id, regeneration, nullptr, BoardKind::work(api::ItemKind::project));
}

api::SourceResult<std::vector<api::Asset>> GitHubProjectsTaskSource::task_assets(
    const api::NativeId& id) {
  return list_recorded_assets(*source_, id, AssetItemKind::task);
}

api::SourceResult<std::vector<api::Asset>> GitHubProjectsTaskSource::document_assets(
    const api::NativeId& id) {
  return list_recorded_assets(*source_, id, AssetItemKind::document);
}

api::SourceResult<std::optional<api::AssetPayload>> GitHubProjectsTaskSource::task_asset(
    const api::NativeId& id, const api::AssetName& name) {
  return read_recorded_asset(*source_, id, name, AssetItemKind::task);
}

api::SourceResult<std::optional<api::AssetPayload>> GitHubProjectsTaskSource::document_asset(
    const api::NativeId& id, const api::AssetName& name) {
  return read_recorded_asset(*source_, id, name, AssetItemKind::document);
}

// The stored template answers are dropped: this source keeps no authoring
// file to hold them.
api::SourceResult<api::AssetsWritten> GitHubProjectsTaskSource::write_task_with_assets(
    const api::TaskWrite& write, const api::AssetWrite& assets,
    const std::optional<api::TemplateAnswers>&) {
  // The full result is returned here, where write_task keeps only the id from it.
  return locked_target(*source_, write.target,
                       [&] { return github::write_task(*source_, write, assets); });
}

api::SourceResult<api::AssetsWritten> GitHubProjectsTaskSource::write_document_with_assets(
    const api::DocumentWrite& write, const api::AssetWrite& assets,
    const std::optional<api::TemplateAnswers>&) {
  return locked_target(*source_, write.target,
                       [&] { return github::write_document(*source_, write, assets); });
}

api::SourceResult<std::optional<api::AssetsWritten>>
GitHubProjectsTaskSource::regenerate_task_with_assets(const api::NativeId& id,
                                                      const api::Regeneration& regeneration,
                                                      const api::AssetWrite& assets) {
  // The optional is passed on as it is: empty when there was nothing to rewrite, otherwise what
  // was written. The variant without assets reduces the same answer to a bool.
  return locked(*source_, id, [&] {
    // The address of the caller's assets is passed on. It stays valid because the rewrite finishes
    // before this call returns.
    return rewrite_in_place(*source_, id, regeneration.content, regeneration.provenance, &assets,
                            BoardKind::work(api::ItemKind::task));
  });
}

api::SourceResult<std::optional<api::AssetsWritten>>
GitHubProjectsTaskSource::regenerate_document_with_assets(const api::NativeId& id,
                                                          const api::Regeneration& regeneration,
                                                          const api::AssetWrite& assets) {
  return locked(*source_, id, [&] {
    return rewrite_in_place(*source_, id, regeneration.content, regeneration.provenance, &assets,
                            BoardKind::document());
  });
}

api::SourceResult<std::optional<api::Metering>> GitHubProjectsTaskSource::metering() {
  return metering_of(*source_->request_log);
}

api::SourceResult<void> GitHubProjectsTaskSource::end_command() {
  // The source object outlives a command, so a process that runs several on one source calls this
  // between them to reset what the last one left behind.
  reset_for_next_command(*source_);
  return {};
}

api::SourceResult<api::StoreVisibility> GitHubProjectsTaskSource::store_visibility(
    const api::StoreTarget& target) {
  // The repository is settled first and its visibility second. If no repository can be determined,
  // the caller gets that error and not a guessed visibility.
  auto repository = visibility_repository(*source_, target);
  if (!repository) return std::unexpected(std::move(repository.error()));
  return resolve_visibility(*source_, *repository);
}

api::SourceResult<std::unique_ptr<GitHubProjectsTaskSource>> build_github_projects_task_source(
    std::string_view name, const nlohmann::json& config, const api::CredentialLookup& credentials,
    std::shared_ptr<api::Clock> clock) {
  // Every source gets a request log of its own, so requests sent through one source are not
  // entered in the log of another.
  auto source = build_github_projects_source(name, config, credentials,
                                             std::make_shared<RequestLog>(), std::move(clock));
  if (!source) return std::unexpected(std::move(source.error()));
  // The builder's result owns the source. Moving it out hands that ownership to the adapter.
  return std::make_unique<GitHubProjectsTaskSource>(std::move(*source));
}

std::optional<std::string> github_projects_cache_remote(const nlohmann::json& config) {
  auto settings = read_github_projects_config_value(config);
  // A configuration that cannot be read, has no owner or has project number 0 names no remote. The
  // reading error is dropped here, and the caller sees only an empty answer.
  if (!settings || settings->owner.empty() || settings->project_number == 0) return std::nullopt;
  // The token decides what the source may see; the mappings and fields,
  // the words and values a task reads as. Pacing and the repository new
  // issues go to shape no task read.
  platform::JsonWriter reading(platform::JsonWriter::Mode::compact);
  // The members are written in a fixed order, so the same settings do not yield different text
  // merely through the order in which they appear in the configuration.
  reading.begin_object();
  reading.member("token_env", settings->token_env);
  reading.member("status_mapping", settings->status_mapping);
  reading.member("priority_mapping", settings->priority_mapping);
  reading.member("metadata_fields", settings->metadata_fields);
  reading.end_object();
  // The result is four parts joined by line breaks: endpoint, owner, number and the JSON text. For
  // owner acme and number 7 the middle two read "acme" and "7". A change in any part gives a
  // different text.
  return fmt::format("{}\n{}\n{}\n{}", settings->endpoint, settings->owner,
                     settings->project_number, reading.take_text());
}

namespace {

// The plugin has no fields and its methods are const, so one instance can build any number of
// sources, each owning its state.
class GitHubProjectsPlugin final : public api::Plugin {
 public:
  std::string kind() const override { return std::string(kGitHubProjectsKind); }
  nlohmann::json config_schema() const override { return github_projects_config_schema(); }
  api::SourceResult<std::unique_ptr<api::TaskSource>> build(
      std::string_view source_name, const nlohmann::json& config,
      const api::CredentialLookup& credentials) const override {
    // The ordinary build differs from build_with_clock only in supplying the system clock. A
    // caller that must control time passes its own clock to the other.
    return build_with_clock(source_name, config, credentials, api::make_system_clock());
  }
  api::SourceResult<std::unique_ptr<api::TaskSource>> build_with_clock(
      std::string_view source_name, const nlohmann::json& config,
      const api::CredentialLookup& credentials, std::shared_ptr<api::Clock> clock) const override {
    auto source =
        build_github_projects_task_source(source_name, config, credentials, std::move(clock));
    if (!source) return std::unexpected(std::move(source.error()));
    // The pointer to the concrete source is converted to one to the interface. Ownership moves
    // with it, and an error has already been passed on above.
    return std::unique_ptr<api::TaskSource>(std::move(*source));
  }
  std::optional<std::string> cache_remote(const nlohmann::json& config) const override {
    return github_projects_cache_remote(config);
  }
};

}  // namespace

std::shared_ptr<const api::Plugin> github_projects_plugin() {
  // The class is local to this source, so callers get it only through this function, as a pointer
  // to the interface. Each call makes a new instance, which costs little as it holds no state.
  return std::make_shared<const GitHubProjectsPlugin>();
}

}  // namespace veltrax::github
