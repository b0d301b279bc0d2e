/*
 * Puts a folder of Markdown files behind the plugin API's task source interface. Most methods add
 * an item kind or an empty set of answers to their arguments and hand them, with the source
 * itself, to a free function that does the file work. The object holds the root path, its name,
 * the status mapping and a walk memo, which end_command clears between commands. Sources come from
 * the plugin's build, which checks the settings, resolves the root and lower-cases the status
 * mapping before the constructor runs. Expected failures travel back as error values in
 * SourceResult.
 */
#include "veltrax-local-md/source.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/sha256.hpp"
#include "platform/unicode.hpp"
#include "veltrax-local-md/assets.hpp"
#include "veltrax-local-md/comment_ops.hpp"
#include "veltrax-local-md/file_calls.hpp"
#include "veltrax-local-md/read.hpp"
#include "veltrax-local-md/setters.hpp"
#include "veltrax-local-md/template_ops.hpp"
#include "veltrax-local-md/update.hpp"
#include "veltrax-local-md/walk_memo.hpp"
#include "veltrax-local-md/write.hpp"

namespace veltrax::local_md {

namespace fs = std::filesystem;
using api::SourceError;
using api::SourceResult;

namespace {

// Shared by change_token, which writes it, and well_formed_token, which strips it by its own
// length. Changing it makes tokens handed out earlier malformed, so order_versions no longer calls
// two equal ones equal.
constexpr std::string_view kTokenPrefix = "md1|";

// The prefix test has to come first: substr throws when its start lies past the end, and a token
// that starts with the prefix is at least that long.
bool well_formed_token(std::string_view token) {
  return token.starts_with(kTokenPrefix) && api::is_sha256_hex(token.substr(kTokenPrefix.size()));
}

}  // namespace

// The hash covers the whole file's bytes and nothing else, so an edit to whitespace alone gives a
// new token, while the same bytes under another path or modification time give the same one.
std::string change_token(std::string_view file_bytes) {
  return std::string(kTokenPrefix) + platform::sha256_hex(file_bytes);
}

// Stores what it is given without checks. The root should already be resolved and the mapping's
// words already lower case, as build_local_md_source passes them; own_status_name relies on the
// second. The memo is created here, so end_command can use it without a null test.
LocalMdSource::LocalMdSource(fs::path root, std::string name, StatusMapping status_mapping)
    : root_(std::move(root)),
      name_(std::move(name)),
      status_mapping_(std::move(status_mapping)),
      memo_(std::make_unique<WalkMemo>()) {}

// Deleting the memo needs the full definition of WalkMemo, which this file includes. Defaulting
// the destructor in the header would ask for that definition there too.
LocalMdSource::~LocalMdSource() = default;

// Drops what was remembered during one command, so that the next one looks at the folder afresh.
// The two detail calls take no source, so what they forget lives outside this object and is not
// picked out by root.
SourceResult<void> LocalMdSource::end_command() {
  memo_->clear();
  detail::forget_staging_leftovers();
  detail::forget_swept_folders();
  return {};
}

std::string LocalMdSource::kind() {
  return std::string(kKind);
}

// The values are matched to the fields of api::Capabilities by position alone: fourteen support
// levels, two dependency supports, then a number. Swapping or inserting a field of the same type
// there still compiles, so this list must be checked against the struct whenever it changes.
api::Capabilities LocalMdSource::capabilities() {
  using api::Support;
  const auto both = api::DependencySupport::both_directions;
  return {Support::native,
          Support::native,
          Support::native,
          Support::native,
          Support::native,
          Support::native,
          Support::native,
          Support::native,
          Support::native,
          Support::native,
          Support::native,
          Support::native,
          Support::native,
          Support::native,
          both,
          both,
          200};
}

// A hash tells whether two versions are the same but not which came later, so differing tokens are
// unordered, never older or newer. Equal text is not enough either: "abc" against "abc" is
// unordered, because neither is a token of this source.
api::VersionOrder LocalMdSource::order_versions(std::string_view first, std::string_view second) {
  if (well_formed_token(first) && well_formed_token(second) && first == second) {
    return api::VersionOrder::equal;
  }
  return api::VersionOrder::unordered;
}

SourceResult<api::Health> LocalMdSource::health() {
  // The files are listed, not read: a listing that fails is what health reports.
  for (const ItemKind kind : {ItemKind::task, ItemKind::project, ItemKind::document}) {
    // The first listing that fails ends the check, and its error becomes the error of the whole
    // call. Callers therefore see an unreadable folder as a failed result, not as a Health value
    // holding false.
    if (auto listed = list_item_ids(root_, kind); !listed) {
      return std::unexpected(std::move(listed.error()));
    }
  }
  return api::Health{true, fmt::format("reading Markdown under {}", root_.string())};
}

// A fixed answer for this kind of source; the permissions of the root are not looked at.
api::WriteSupport LocalMdSource::writes() {
  return api::WriteSupport::supported;
}

bool LocalMdSource::regeneration_property() {
  return true;
}

// Picks the status word to write for a status that comes from elsewhere, trying to keep the given
// name first. With "done" and "shipped" both mapped to the done category, "shipped" stays
// "shipped", while "Done" misses the exact lookup and gets the word status_word_for picks for that
// category. A name mapped to a different category is replaced in the same way.
std::optional<std::string> LocalMdSource::own_status_name(api::StatusCategory category,
                                                          std::string_view name) {
  // Exactly, not ignoring case: a name another source writes its own way
  // ("Done") comes in as this folder's word ("done").
  if (const auto found = status_mapping_.find(name);
      found != status_mapping_.end() && found->second == category) {
    return std::string(name);
  }
  // A name of no category here already reads back as unknown.
  if (category == api::StatusCategory::unknown &&
      !status_mapping_.contains(platform::to_lower(name))) {
    // The lookup above uses the lower-cased name because the mapping's words are lower case, but
    // the name is returned with its own capitals. With "done" mapped, "Waiting" is kept, whereas
    // "Done" offered as unknown is not, since it would read back as the done category.
    return std::string(name);
  }
  return status_word_for(status_mapping_, category);
}

SourceResult<std::optional<api::NativeId>> LocalMdSource::created_id(api::RenderedItemKind kind,
                                                                     const api::NativeId& offered) {
  // The last branch takes whatever is neither task nor project, so a kind added to
  // RenderedItemKind would be treated as a document here without a compile error. remove_item
  // holds the same mapping and has to change with it.
  const ItemKind file_kind = kind == api::RenderedItemKind::task      ? ItemKind::task
                             : kind == api::RenderedItemKind::project ? ItemKind::project
                                                                      : ItemKind::document;
  auto taken = offered_id_taken(*this, file_kind, offered);
  if (!taken) return std::unexpected(std::move(taken.error()));
  return std::optional<api::NativeId>(std::move(*taken));
}

// The target is ignored: the answer is private whichever store it names.
SourceResult<api::StoreVisibility> LocalMdSource::store_visibility(const api::StoreTarget&) {
  return api::StoreVisibility::private_;
}

// ---- Assets ------------------------------------------------------------------------

SourceResult<std::vector<api::Asset>> LocalMdSource::item_assets(ItemKind kind,
                                                                 const api::NativeId& id) {
  auto record = locate_item_file(root_, kind, id);
  if (!record) return std::unexpected(std::move(record.error()));
  // An id with no file gives an empty list rather than an error, so an empty answer does not prove
  // that the item exists.
  if (!*record) return std::vector<api::Asset>{};
  return list_record_assets(root_, **record);
}

SourceResult<std::optional<api::AssetPayload>> LocalMdSource::item_asset(
    ItemKind kind, const api::NativeId& id, const api::AssetName& name) {
  auto record = locate_item_file(root_, kind, id);
  if (!record) return std::unexpected(std::move(record.error()));
  // A missing item and, below, a missing asset both come back as an empty optional; a caller
  // cannot tell them apart. Only a lookup or read that failed is an error.
  if (!*record) return std::nullopt;
  auto bytes = read_record_asset(root_, **record, name);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return std::nullopt;
  return api::new_asset_payload(name, std::move(**bytes));
}

SourceResult<std::vector<api::Asset>> LocalMdSource::task_assets(const api::NativeId& id) {
  // Files are looked up by kind and id together, so each public asset method fixes the kind.
  // Passing the wrong one would search among the wrong items.
  return item_assets(ItemKind::task, id);
}

SourceResult<std::vector<api::Asset>> LocalMdSource::document_assets(const api::NativeId& id) {
  return item_assets(ItemKind::document, id);
}

SourceResult<std::vector<api::Asset>> LocalMdSource::project_assets(const api::NativeId& id) {
  return item_assets(ItemKind::project, id);
}

SourceResult<std::optional<api::AssetPayload>> LocalMdSource::task_asset(
    const api::NativeId& id, const api::AssetName& name) {
  return item_asset(ItemKind::task, id, name);
}

SourceResult<std::optional<api::AssetPayload>> LocalMdSource::document_asset(
    const api::NativeId& id, const api::AssetName& name) {
  return item_asset(ItemKind::document, id, name);
}

// ---- Reads -------------------------------------------------------------------------

SourceResult<std::optional<api::Task>> LocalMdSource::get_task(const api::NativeId& id) {
  return read_task(*this, id);
}
SourceResult<std::vector<api::TaskDetail>> LocalMdSource::get_task_detail(
    const std::vector<api::NativeId>& ids, const std::optional<api::PageRequest>& comments) {
  return read_task_details(*this, ids, comments);
}
SourceResult<std::optional<api::Project>> LocalMdSource::get_project(const api::NativeId& id) {
  return read_project(*this, id);
}
SourceResult<std::optional<api::Document>> LocalMdSource::get_document(const api::NativeId& id) {
  return read_document(*this, id);
}
SourceResult<api::Page<api::Task>> LocalMdSource::query_tasks(const api::TaskQuery& query,
                                                              const api::PageRequest& page) {
  return query_task_page(*this, query, page);
}
SourceResult<api::Page<api::Project>> LocalMdSource::query_projects(const api::ProjectQuery& query,
                                                                    const api::PageRequest& page) {
  return query_project_page(*this, query, page);
}
SourceResult<api::Page<api::Document>> LocalMdSource::query_documents(
    const api::DocumentQuery& query, const api::PageRequest& page) {
  return query_document_page(*this, query, page);
}
SourceResult<api::Page<api::Label>> LocalMdSource::labels(const api::PageRequest& page) {
  return label_page(*this, page);
}
SourceResult<api::Page<api::DependencyEdge>> LocalMdSource::task_dependencies(
    const api::NativeId& id, api::Direction direction, const api::PageRequest& page) {
  return dependency_page(*this, ItemKind::task, id, direction, page);
}
SourceResult<api::Page<api::DependencyEdge>> LocalMdSource::project_dependencies(
    const api::NativeId& id, api::Direction direction, const api::PageRequest& page) {
  return dependency_page(*this, ItemKind::project, id, direction, page);
}
SourceResult<std::optional<api::Page<api::Comment>>> LocalMdSource::task_comments(
    const api::NativeId& task, const api::PageRequest& page) {
  return task_comment_page(*this, task, page);
}
SourceResult<std::optional<api::TemplateAnswers>> LocalMdSource::task_answers(
    const api::NativeId& id) {
  return stored_answers_of(*this, ItemKind::task, id);
}
SourceResult<std::optional<api::TemplateAnswers>> LocalMdSource::document_answers(
    const api::NativeId& id) {
  return stored_answers_of(*this, ItemKind::document, id);
}
SourceResult<std::optional<api::TemplateAnswers>> LocalMdSource::project_answers(
    const api::NativeId& id) {
  return stored_answers_of(*this, ItemKind::project, id);
}

// ---- Whole-item writes, deletes and comments --------------------------------------

SourceResult<api::NativeId> LocalMdSource::write_task(const api::TaskWrite& write) {
  // Plain and templated writes share one writer; the empty optional says that no template answers
  // come with this task.
  return write_task_file(*this, write, std::nullopt);
}
SourceResult<api::NativeId> LocalMdSource::write_project(const api::ProjectWrite& write) {
  // Projects and documents go through the same writer, told apart by their target and by the view
  // item_view makes of them. Tasks have a writer of their own.
  return write_item_file(*this, write.target, std::nullopt, item_view(write));
}
SourceResult<api::NativeId> LocalMdSource::write_document(const api::DocumentWrite& write) {
  return write_item_file(*this, write.target, std::nullopt, item_view(write));
}
SourceResult<void> LocalMdSource::check_item_write(const api::AnyItemWrite& write) {
  if (const auto* task = std::get_if<api::TaskWrite>(&write)) return check_task_file(*this, *task);
  // Tasks have already returned, so at run time this sees only the other alternatives. The lambda
  // is still compiled for each alternative, TaskWrite included, so item_view must accept a
  // TaskWrite as well.
  return std::visit(
      [&](const auto& item) { return check_item_file(*this, item.target, item_view(item)); },
      write);
}
SourceResult<void> LocalMdSource::delete_task(const api::NativeId& id) {
  return delete_item_file(*this, ItemKind::task, id);
}
SourceResult<void> LocalMdSource::delete_project(const api::NativeId& id) {
  return delete_item_file(*this, ItemKind::project, id);
}
SourceResult<void> LocalMdSource::delete_document(const api::NativeId& id) {
  return delete_item_file(*this, ItemKind::document, id);
}
// Differs from the delete methods above in naming the asset folder rule, keep_when_linked, instead
// of leaving it unstated. The flag for a whole removal is ignored: the item's file is deleted by
// the same call either way.
SourceResult<void> LocalMdSource::remove_item(api::RenderedItemKind kind, const api::NativeId& id,
                                              bool /*whole*/) {
  const ItemKind file_kind = kind == api::RenderedItemKind::task      ? ItemKind::task
                             : kind == api::RenderedItemKind::project ? ItemKind::project
                                                                      : ItemKind::document;
  return delete_item_file(*this, file_kind, id, AssetFolderRule::keep_when_linked);
}
SourceResult<std::optional<api::Comment>> LocalMdSource::add_comment(
    const api::NativeId& task, const api::NewComment& comment) {
  return add_task_comment(*this, task, comment);
}
SourceResult<std::optional<api::Comment>> LocalMdSource::edit_comment(
    const api::NativeId& task, const api::NativeId& comment, const api::CommentBody& body) {
  return edit_task_comment(*this, task, comment, body);
}
SourceResult<std::optional<api::NativeId>> LocalMdSource::delete_comment(
    const api::NativeId& task, const api::NativeId& comment) {
  return delete_task_comment(*this, task, comment);
}
SourceResult<std::optional<api::Comment>> LocalMdSource::write_comment_copy(
    const api::NativeId& task, const std::optional<api::NativeId>& existing,
    const api::CommentCopy& copy) {
  return write_task_comment_copy(*this, task, existing, copy);
}

// Unlike the single comment writes, this returns no SourceResult, so a step that fails can be
// reported only inside CommentCopiesDone.
api::CommentCopiesDone LocalMdSource::write_comment_copies(
    const api::NativeId& task, const std::vector<api::CommentCopyStep>& steps) {
  return write_task_comment_copies(*this, task, steps);
}

// ---- Template writes and writes with assets ----------------------------------------

SourceResult<api::NativeId> LocalMdSource::write_templated_task(
    const api::TaskWrite& write, const api::TemplateAnswers& answers) {
  return write_task_file(*this, write, answers);
}
SourceResult<api::NativeId> LocalMdSource::write_templated_document(
    const api::DocumentWrite& write, const api::TemplateAnswers& answers) {
  return write_item_file(*this, write.target, answers, item_view(write));
}
SourceResult<api::NativeId> LocalMdSource::write_templated_project(
    const api::ProjectWrite& write, const api::TemplateAnswers& answers) {
  return write_item_file(*this, write.target, answers, item_view(write));
}
SourceResult<api::AssetsWritten> LocalMdSource::write_task_with_assets(
    const api::TaskWrite& write, const api::AssetWrite& assets,
    const std::optional<api::TemplateAnswers>& answers) {
  return write_task_with_assets_local_md(*this, write, assets, answers);
}
SourceResult<api::AssetsWritten> LocalMdSource::write_document_with_assets(
    const api::DocumentWrite& write, const api::AssetWrite& assets,
    const std::optional<api::TemplateAnswers>& answers) {
  return write_document_with_assets_local_md(*this, write, assets, answers);
}

// ---- Field setters, the task update and regeneration in place ---------------------

SourceResult<std::optional<api::Status>> LocalMdSource::set_task_status(
    const api::NativeId& id, api::StatusCategory category) {
  return set_status_in_place(*this, id, category);
}
SourceResult<std::optional<api::Priority>> LocalMdSource::set_task_priority(
    const api::NativeId& id, api::Priority priority) {
  return set_priority_in_place(*this, id, priority);
}
SourceResult<std::optional<api::NativeId>> LocalMdSource::set_task_content(
    const api::NativeId& id, const std::string& content) {
  return set_content_in_place(*this, id, content);
}
SourceResult<std::optional<std::vector<api::TaskRef>>> LocalMdSource::set_delivered_by(
    const api::NativeId& id, const std::vector<api::TaskRef>& delivered_by) {
  return set_delivered_by_in_place(*this, id, delivered_by);
}
SourceResult<std::optional<api::Task>> LocalMdSource::set_task_metadata(
    const api::NativeId& id, const api::MetadataKey& key, const nlohmann::json& value) {
  // The key is passed on as a view of text that lives at least until this call returns. The setter
  // may use it freely during the call but must not keep it.
  return set_task_metadata_in_place(*this, id, key.str(), value);
}
SourceResult<std::optional<api::TaskUpdateOutcome>> LocalMdSource::update_task(
    const api::NativeId& id, const api::TaskUpdate& update) {
  return update_task_in_place(*this, id, update);
}
SourceResult<std::optional<api::Project>> LocalMdSource::set_project_metadata(
    const api::NativeId& id, const api::MetadataKey& key, const nlohmann::json& value) {
  return set_project_metadata_in_place(*this, id, key.str(), value);
}
SourceResult<std::optional<api::Document>> LocalMdSource::set_document_metadata(
    const api::NativeId& id, const api::MetadataKey& key, const nlohmann::json& value) {
  return set_document_metadata_in_place(*this, id, key.str(), value);
}
SourceResult<bool> LocalMdSource::regenerate_task_in_place(const api::NativeId& id,
                                                           const api::Regeneration& regeneration) {
  return regenerate_in_place_local_md(*this, ItemKind::task, id, regeneration);
}
SourceResult<bool> LocalMdSource::regenerate_document_in_place(
    const api::NativeId& id, const api::Regeneration& regeneration) {
  return regenerate_in_place_local_md(*this, ItemKind::document, id, regeneration);
}
SourceResult<bool> LocalMdSource::regenerate_project_in_place(
    const api::NativeId& id, const api::Regeneration& regeneration) {
  return regenerate_in_place_local_md(*this, ItemKind::project, id, regeneration);
}
SourceResult<std::optional<api::AssetsWritten>> LocalMdSource::regenerate_task_with_assets(
    const api::NativeId& id, const api::Regeneration& regeneration, const api::AssetWrite& assets) {
  return regenerate_with_assets_local_md(*this, ItemKind::task, id, regeneration, assets);
}
SourceResult<std::optional<api::AssetsWritten>> LocalMdSource::regenerate_document_with_assets(
    const api::NativeId& id, const api::Regeneration& regeneration, const api::AssetWrite& assets) {
  return regenerate_with_assets_local_md(*this, ItemKind::document, id, regeneration, assets);
}

// ---- Construction and the factory --------------------------------------------------

SourceResult<std::unique_ptr<LocalMdSource>> build_local_md_source(std::string_view source_name,
                                                                   const nlohmann::json& config) {
  auto read = read_local_md_config(config);
  if (!read) return std::unexpected(api::config_block_error(source_name, read.error()));
  // With a null buffer realpath allocates the result, which has to be freed below. It resolves
  // symbolic links and relative parts and fails when the path does not exist, so the source holds
  // an absolute root that a later change of working directory does not affect.
  char* resolved = ::realpath(read->root.c_str(), nullptr);
  // errno is read straight after the failed call, before other work can overwrite it.
  if (resolved == nullptr) {
    return std::unexpected(api::config_block_error(
        source_name,
        fmt::format("cannot canonicalize root {}: {}", read->root, std::strerror(errno))));
  }
  // The path takes its own copy of the text, which is why the buffer can be freed right after.
  fs::path root(resolved);
  std::free(resolved);
  struct stat st {};
  // realpath also succeeds on an ordinary file, so a root such as "notes.md" gets this far and is
  // refused here. The mode is looked at only when stat succeeded; a failing stat gets the same
  // refusal.
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(api::config_block_error(
        source_name, fmt::format("root {} is not a directory", root.string())));
  }
  // Lower-casing the mapping here is what lets own_status_name look up a lower-cased name: a
  // configured "In Review" is stored as "in review".
  return std::make_unique<LocalMdSource>(std::move(root), std::string(source_name),
                                         lower_case_status_mapping(read->status_mapping));
}

namespace {

// Holds no state, so one instance can build several sources, each with its own root, mapping and
// memo.
class LocalMdPlugin final : public api::Plugin {
 public:
  std::string kind() const override { return std::string(kKind); }
  nlohmann::json config_schema() const override { return local_md_config_schema(); }
  // Takes no credentials and keeps no clock.
  SourceResult<std::unique_ptr<api::TaskSource>> build(
      std::string_view source_name, const nlohmann::json& config,
      const api::CredentialLookup& /*credentials*/) const override {
    auto source = build_local_md_source(source_name, config);
    if (!source) return std::unexpected(std::move(source.error()));
    // Ownership moves from the concrete pointer to one of the interface type; the source object
    // itself stays where it is.
    return std::unique_ptr<api::TaskSource>(std::move(*source));
  }
  std::vector<std::string> path_settings() const override { return {"root"}; }
  // Its own form: status word to category.
  std::optional<api::StatusMappingRefusal> status_mapping_refusal(
      const nlohmann::json& value) const override {
    // The namespace must be spelled out: inside the class the bare name finds this method first,
    // and the call would recurse without end.
    return local_md::status_mapping_refusal(value);
  }
};

}  // namespace

// Each call makes a new plugin object; as they carry no state, they are interchangeable.
std::shared_ptr<const api::Plugin> local_md_plugin() {
  return std::make_shared<const LocalMdPlugin>();
}

}  // namespace veltrax::local_md
