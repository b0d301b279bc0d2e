/*
 * Passes calls through to the wrapped source and, for a few of them, keeps the cache's command
 * state in step. query_tasks notes the versions it listed, which later reads by id take as the
 * least an entry must have. check_status_placement fixes the decision of an expected write before
 * the source is asked, and end_command clears the state. Calls on projects, documents and labels
 * touch neither the cache nor its state. What the source answers, failures included, is returned
 * unchanged.
 */
#include "veltrax-core/cache/caching_source.hpp"

#include <utility>

namespace veltrax::core::cache {

// Both pointers are used without a check throughout, so neither may be null. They are shared, so
// the source and the cache live at least as long as this object.
CachingSource::CachingSource(std::shared_ptr<api::TaskSource> inner,
                             std::shared_ptr<SourceCache> cache)
    : inner_(std::move(inner)), cache_(std::move(cache)) {}

std::string CachingSource::kind() {
  return inner_->kind();
}

api::Capabilities CachingSource::capabilities() {
  return inner_->capabilities();
}

// The same ordering decides in at_or_after whether an entry may be served, so callers and the
// cache agree on which version is newer.
api::VersionOrder CachingSource::order_versions(std::string_view first, std::string_view second) {
  return inner_->order_versions(first, second);
}

// Asks the source anew, while the cached reads go by the caveats that cache_ holds.
api::ChangeTokenCaveat CachingSource::change_token_caveat() {
  return inner_->change_token_caveat();
}

// keep_read_task asks the inner source for this directly when it writes an entry; a call here
// stores nothing.
std::optional<nlohmann::json> CachingSource::cache_task_context(const api::NativeId& id) {
  return inner_->cache_task_context(id);
}

std::optional<nlohmann::json> CachingSource::cache_source_context() {
  return inner_->cache_source_context();
}

// Only forwards. The version and turn of a primed copy are recorded by expectation_decision, so
// priming through this call leaves no such base behind.
bool CachingSource::prime_cached_context(const api::NativeId& id,
                                         const std::optional<nlohmann::json>& source_context,
                                         const std::optional<nlohmann::json>& task_context) {
  return inner_->prime_cached_context(id, source_context, task_context);
}

// Reaches the inner source alone: the stored entry and this command's notes on the task stay as
// they are.
void CachingSource::forget_item(const api::NativeId& id) {
  inner_->forget_item(id);
}

// The record is held by the inner source, from here until take_write_record fetches it; this class
// adds nothing to it.
void CachingSource::begin_write_record() {
  inner_->begin_write_record();
}

std::optional<std::vector<api::SentRequest>> CachingSource::take_write_record() {
  return inner_->take_write_record();
}

api::SourceResult<api::Health> CachingSource::health() {
  return inner_->health();
}

api::SourceResult<std::optional<api::Project>> CachingSource::get_project(const api::NativeId& id) {
  return inner_->get_project(id);
}

api::SourceResult<api::Page<api::Task>> CachingSource::query_tasks(const api::TaskQuery& query,
                                                                   const api::PageRequest& page) {
  // A listing is never answered from the cache, since entries are kept by task and cannot tell
  // which tasks match a query.
  auto answer = inner_->query_tasks(query, page);
  // A failed query leaves the versions noted by earlier ones in place.
  if (!answer) return answer;
  // A later read of a listed task in this command may be served from an
  // entry at the listed version or later.
  auto held = cache_->lock_state();
  // The lock is taken only after the source has answered and is held for the whole page, so
  // another thread sees all of its versions or none.
  for (const auto& task : answer->items) {
    // The latest listing wins: a task listed at version 3 and then at 5 is wanted at 5. A task
    // without a version is skipped and keeps what was noted before. A pin or the command's
    // expectation still goes ahead of this in wanted_version.
    if (task.version) held->listed_versions.insert_or_assign(task.id, *task.version);
  }
  return answer;
}

api::SourceResult<api::Page<api::Project>> CachingSource::query_projects(
    const api::ProjectQuery& query, const api::PageRequest& page) {
  return inner_->query_projects(query, page);
}

api::SourceResult<api::Page<api::Label>> CachingSource::labels(const api::PageRequest& page) {
  return inner_->labels(page);
}

// Unlike task_dependencies, this is asked of the source in both directions and for every page.
api::SourceResult<api::Page<api::DependencyEdge>> CachingSource::project_dependencies(
    const api::NativeId& id, api::Direction direction, const api::PageRequest& page) {
  return inner_->project_dependencies(id, direction, page);
}

api::WriteSupport CachingSource::writes() {
  return inner_->writes();
}

api::SourceResult<api::NativeId> CachingSource::write_project(const api::ProjectWrite& write) {
  return inner_->write_project(write);
}

api::SourceResult<void> CachingSource::check_status_placement(
    api::ItemKind kind, api::StatusCategory category, const std::optional<api::NativeId>& target) {
  // Comes before the source is called, so that the decision rests on the cache as it stood before
  // this check. For a target that is not the expected task it changes nothing, and without a
  // target there is no task to decide on.
  if (target) touch_expectation(*target);
  return inner_->check_status_placement(kind, category, target);
}

api::SourceResult<std::optional<api::Project>> CachingSource::set_project_metadata(
    const api::NativeId& id, const api::MetadataKey& key, const nlohmann::json& value) {
  return inner_->set_project_metadata(id, key, value);
}

api::SourceResult<std::optional<api::Document>> CachingSource::set_document_metadata(
    const api::NativeId& id, const api::MetadataKey& key, const nlohmann::json& value) {
  return inner_->set_document_metadata(id, key, value);
}

api::SourceResult<void> CachingSource::delete_project(const api::NativeId& id) {
  return inner_->delete_project(id);
}

api::SourceResult<std::optional<api::Document>> CachingSource::get_document(
    const api::NativeId& id) {
  return inner_->get_document(id);
}

api::SourceResult<api::Page<api::Document>> CachingSource::query_documents(
    const api::DocumentQuery& query, const api::PageRequest& page) {
  return inner_->query_documents(query, page);
}

api::SourceResult<api::NativeId> CachingSource::write_document(const api::DocumentWrite& write) {
  return inner_->write_document(write);
}

api::SourceResult<void> CachingSource::delete_document(const api::NativeId& id) {
  return inner_->delete_document(id);
}

bool CachingSource::regeneration_property() {
  return inner_->regeneration_property();
}

// Entries are written without template answers, so these come from the source even when the task
// itself was served from the cache.
api::SourceResult<std::optional<api::TemplateAnswers>> CachingSource::task_answers(
    const api::NativeId& id) {
  return inner_->task_answers(id);
}

api::SourceResult<std::optional<api::TemplateAnswers>> CachingSource::document_answers(
    const api::NativeId& id) {
  return inner_->document_answers(id);
}

api::SourceResult<std::optional<api::TemplateAnswers>> CachingSource::project_answers(
    const api::NativeId& id) {
  return inner_->project_answers(id);
}

api::SourceResult<api::NativeId> CachingSource::write_templated_document(
    const api::DocumentWrite& write, const api::TemplateAnswers& answers) {
  return inner_->write_templated_document(write, answers);
}

api::SourceResult<api::NativeId> CachingSource::write_templated_project(
    const api::ProjectWrite& write, const api::TemplateAnswers& answers) {
  return inner_->write_templated_project(write, answers);
}

api::SourceResult<bool> CachingSource::regenerate_document_in_place(
    const api::NativeId& id, const api::Regeneration& regeneration) {
  return inner_->regenerate_document_in_place(id, regeneration);
}

api::SourceResult<bool> CachingSource::regenerate_project_in_place(
    const api::NativeId& id, const api::Regeneration& regeneration) {
  return inner_->regenerate_project_in_place(id, regeneration);
}

// Asset lists are kept for tasks only; those of documents and projects are read each time.
api::SourceResult<std::vector<api::Asset>> CachingSource::document_assets(const api::NativeId& id) {
  return inner_->document_assets(id);
}

api::SourceResult<std::vector<api::Asset>> CachingSource::project_assets(const api::NativeId& id) {
  return inner_->project_assets(id);
}

// The cache can answer which assets a task has, but the payload is fetched from the source on
// every call.
api::SourceResult<std::optional<api::AssetPayload>> CachingSource::task_asset(
    const api::NativeId& id, const api::AssetName& name) {
  return inner_->task_asset(id, name);
}

api::SourceResult<std::optional<api::AssetPayload>> CachingSource::document_asset(
    const api::NativeId& id, const api::AssetName& name) {
  return inner_->document_asset(id, name);
}

api::SourceResult<api::AssetsWritten> CachingSource::write_document_with_assets(
    const api::DocumentWrite& write, const api::AssetWrite& assets,
    const std::optional<api::TemplateAnswers>& answers) {
  return inner_->write_document_with_assets(write, assets, answers);
}

api::SourceResult<std::optional<api::AssetsWritten>> CachingSource::regenerate_document_with_assets(
    const api::NativeId& id, const api::Regeneration& regeneration, const api::AssetWrite& assets) {
  return inner_->regenerate_document_with_assets(id, regeneration, assets);
}

api::SourceResult<std::optional<api::Metering>> CachingSource::metering() {
  return inner_->metering();
}

// Once the state is cleared, reads by id go to the source until the next command pins, expects or
// lists a version, even though the entries are still stored.
api::SourceResult<void> CachingSource::end_command() {
  // The command's pins, expectation and notes end with it, whatever the
  // source answers; the files stay for the next command.
  cache_->reset_command_state();
  return inner_->end_command();
}

api::SourceResult<api::StoreVisibility> CachingSource::store_visibility(
    const api::StoreTarget& target) {
  return inner_->store_visibility(target);
}

}  // namespace veltrax::core::cache
