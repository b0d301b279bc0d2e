#include "veltrax-plugin-api/source.hpp"

#include <fmt/format.h>

#include <utility>

namespace veltrax::api {

TaskSource::~TaskSource() = default;

VersionOrder TaskSource::order_versions(std::string_view first, std::string_view second) {
  return first == second ? VersionOrder::equal : VersionOrder::unordered;
}

ChangeTokenCaveat TaskSource::change_token_caveat() {
  auto text =
      fmt::format("the {} plugin does not declare that its change token covers a task", kind());
  return ChangeTokenCaveat{.tasks = text, .comments = text};
}

std::optional<nlohmann::json> TaskSource::cache_task_context(const NativeId& /*id*/) {
  return std::nullopt;
}

std::optional<nlohmann::json> TaskSource::cache_source_context() {
  return std::nullopt;
}

bool TaskSource::prime_cached_context(const NativeId& /*id*/,
                                      const std::optional<nlohmann::json>& /*source_context*/,
                                      const std::optional<nlohmann::json>& /*task_context*/) {
  return false;
}

void TaskSource::forget_item(const NativeId& /*id*/) {}

void TaskSource::begin_write_record() {}

std::optional<std::vector<SentRequest>> TaskSource::take_write_record() {
  return std::nullopt;
}

// Strictly one read after another, so a source that cannot take concurrent
// calls is never handed two at once by this default.
SourceResult<std::vector<TaskDetail>> TaskSource::get_task_detail(
    const std::vector<NativeId>& ids, const std::optional<PageRequest>& comments) {
  std::vector<TaskDetail> details;
  details.reserve(ids.size());
  for (const auto& id : ids) {
    auto task = get_task(id);
    if (!task || !task->has_value() || !comments) {
      details.push_back(TaskDetail{.task = std::move(task), .comments = {}});
      continue;
    }
    details.push_back(
        TaskDetail{.task = std::move(task), .comments = task_comments(id, *comments)});
  }
  return details;
}

SourceResult<void> TaskSource::check_status_placement(ItemKind /*kind*/,
                                                      StatusCategory /*category*/,
                                                      const std::optional<NativeId>& /*target*/) {
  return {};
}

SourceResult<void> TaskSource::check_item_write(const AnyItemWrite& /*write*/) {
  return {};
}

bool TaskSource::maps_status_by_category() {
  return false;
}

std::optional<Status> TaskSource::status_read_back(ItemKind /*kind*/, StatusCategory /*category*/) {
  return std::nullopt;
}

std::optional<std::string> TaskSource::own_status_name(StatusCategory /*category*/,
                                                       std::string_view /*name*/) {
  return std::nullopt;
}

SourceResult<std::optional<NativeId>> TaskSource::created_id(RenderedItemKind /*kind*/,
                                                             const NativeId& /*offered*/) {
  return std::optional<NativeId>{};
}

SourceResult<void> TaskSource::confirm_missing(RenderedItemKind /*kind*/, const NativeId& /*id*/) {
  return {};
}

SourceResult<WriteHold> TaskSource::hold_for_write(const NativeId& /*id*/, LockWait /*wait*/) {
  return WriteHold{};
}

std::optional<std::string> TaskSource::write_turn(const NativeId& /*id*/) {
  return std::nullopt;
}

SourceResult<std::optional<Task>> TaskSource::set_task_status_and_read(const NativeId& id,
                                                                       StatusCategory category) {
  auto task = get_task(id);
  if (!task || !task->has_value()) return task;
  auto status = set_task_status(id, category);
  if (!status) return std::unexpected(std::move(status).error());
  if (!status->has_value()) return std::optional<Task>{};
  auto read = std::move(**task);
  read.status = std::move(**status);
  return read;
}

SourceResult<std::vector<TaskDetail>> TaskSource::get_task_detail_for_copy(
    const std::vector<NativeId>& ids, const std::optional<PageRequest>& comments) {
  return get_task_detail(ids, comments);
}

SourceResult<std::optional<Comment>> TaskSource::write_comment_copy(
    const NativeId& task, const std::optional<NativeId>& existing, const CommentCopy& copy) {
  auto origin = bad_origin_task_error(copy.origin);
  if (!origin) return std::unexpected(std::move(origin).error());
  auto marked = write_comment_origin_marker(copy.origin, copy.body.str());
  auto body = CommentBody::create(std::move(marked));
  if (!body) return std::unexpected(std::move(body).error());
  auto stored = existing ? edit_comment(task, *existing, *body)
                         : add_comment(task, NewComment{.body = *body, .author = {}});
  if (!stored || !stored->has_value()) return stored;
  return parse_comment_origin_marker(std::move(**stored));
}

bool TaskSource::deletes_items() {
  return true;
}

SourceResult<void> TaskSource::remove_item(RenderedItemKind kind, const NativeId& id,
                                           bool /*whole*/) {
  switch (kind) {
    case RenderedItemKind::task:
      return delete_task(id);
    case RenderedItemKind::project:
      return delete_project(id);
    case RenderedItemKind::document:
      return delete_document(id);
  }
  return {};
}

CommentCopiesDone TaskSource::write_comment_copies(const NativeId& task,
                                                   const std::vector<CommentCopyStep>& steps) {
  CommentCopiesDone run;
  for (const CommentCopyStep& entry : steps) {
    CommentCopyDone done;
    if (const auto* write = std::get_if<CommentCopyStep::Write>(&entry.step)) {
      auto written = write_comment_copy(task, write->existing, write->copy);
      done.replaced = write->existing.has_value();
      if (written && !*written && write->existing) {
        written = write_comment_copy(task, std::nullopt, write->copy);
        done.replaced = false;
      }
      if (!written) {
        run.failure = std::move(written.error());
        return run;
      }
      if (!*written) {
        run.task_gone = true;
        return run;
      }
      done.written = std::move(*written);
    } else {
      auto deleted = delete_comment(task, std::get<CommentCopyStep::Delete>(entry.step).comment);
      if (!deleted) {
        run.failure = std::move(deleted.error());
        return run;
      }
      done.deleted = std::move(*deleted);
    }
    run.done.push_back(std::move(done));
  }
  return run;
}

bool TaskSource::regeneration_property() {
  return false;
}

SourceResult<std::optional<TemplateAnswers>> TaskSource::task_answers(const NativeId& /*id*/) {
  return std::nullopt;
}

SourceResult<std::optional<TemplateAnswers>> TaskSource::document_answers(const NativeId& /*id*/) {
  return std::nullopt;
}

SourceResult<std::optional<TemplateAnswers>> TaskSource::project_answers(const NativeId& /*id*/) {
  return std::nullopt;
}

SourceResult<NativeId> TaskSource::write_templated_task(const TaskWrite& write,
                                                        const TemplateAnswers& /*answers*/) {
  return write_task(write);
}

SourceResult<NativeId> TaskSource::write_templated_document(const DocumentWrite& write,
                                                            const TemplateAnswers& /*answers*/) {
  return write_document(write);
}

SourceResult<NativeId> TaskSource::write_templated_project(const ProjectWrite& write,
                                                           const TemplateAnswers& /*answers*/) {
  return write_project(write);
}

SourceResult<std::vector<Asset>> TaskSource::task_assets(const NativeId& /*id*/) {
  return std::vector<Asset>{};
}

SourceResult<std::vector<Asset>> TaskSource::document_assets(const NativeId& /*id*/) {
  return std::vector<Asset>{};
}

SourceResult<std::vector<Asset>> TaskSource::project_assets(const NativeId& /*id*/) {
  return std::vector<Asset>{};
}

SourceResult<std::optional<AssetPayload>> TaskSource::task_asset(const NativeId& /*id*/,
                                                                 const AssetName& /*name*/) {
  return std::nullopt;
}

SourceResult<std::optional<AssetPayload>> TaskSource::document_asset(const NativeId& /*id*/,
                                                                     const AssetName& /*name*/) {
  return std::nullopt;
}

SourceResult<std::optional<Metering>> TaskSource::metering() {
  return std::nullopt;
}

SourceResult<void> TaskSource::end_command() {
  return {};
}

SourceResult<StoreVisibility> TaskSource::store_visibility(const StoreTarget& /*target*/) {
  return StoreVisibility::unknown;
}

namespace {

SourceError refused(std::string message) {
  return SourceError::refused(std::move(message));
}

}  // namespace

SourceError refuse_unwritable_plugin(std::string_view kind) {
  return refused(fmt::format("the {} plugin cannot be written", kind));
}

SourceError refuse_no_documents(std::string_view kind) {
  return refused(fmt::format("the {} plugin has no documents", kind));
}

SourceError refuse_task_field_write(std::string_view kind, std::string_view field) {
  return refused(fmt::format("the {} plugin cannot write a task's {} on its own", kind, field));
}

Plugin::~Plugin() = default;

SourceResult<std::unique_ptr<TaskSource>> Plugin::build_with_clock(
    std::string_view source_name, const nlohmann::json& config, const CredentialLookup& credentials,
    std::shared_ptr<Clock> clock) const {
  clock.reset();
  return build(source_name, config, credentials);
}

std::vector<std::string> Plugin::path_settings() const {
  return {};
}

std::optional<std::string> Plugin::cache_remote(const nlohmann::json& /*config*/) const {
  return std::nullopt;
}

std::optional<StatusMappingRefusal> Plugin::status_mapping_refusal(
    const nlohmann::json& value) const {
  return contract_status_mapping_refusal(value);
}

SourceError config_block_error(std::string_view source_name, std::string_view reader_failure) {
  return SourceError::config(fmt::format("source {}: {}", source_name, reader_failure));
}

bool PluginRegistry::add(std::shared_ptr<const Plugin> plugin) {
  if (find(plugin->kind()) != nullptr) return false;
  plugins_.push_back(std::move(plugin));
  return true;
}

const Plugin* PluginRegistry::find(std::string_view kind) const {
  return find_shared(kind).get();
}

std::shared_ptr<const Plugin> PluginRegistry::find_shared(std::string_view kind) const {
  for (const auto& plugin : plugins_) {
    if (plugin->kind() == kind) return plugin;
  }
  return nullptr;
}

std::vector<std::string> PluginRegistry::kinds() const {
  std::vector<std::string> words;
  words.reserve(plugins_.size());
  for (const auto& plugin : plugins_) words.push_back(plugin->kind());
  return words;
}

}  // namespace veltrax::api
