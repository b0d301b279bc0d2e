// The operations of a plug-in source: each is one request to the program,
// refused before it is sent when the handshake says the plug-in cannot take
// it, and read back no further than the shape the method promises.
#include <algorithm>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "platform/json_value.hpp"
#include "platform/json_write.hpp"
#include "platform/quoted.hpp"
#include "veltrax-core/engine/copy/record.hpp"
#include "veltrax-core/engine/fetch.hpp"
#include "veltrax-core/subprocess/source.hpp"
#include "veltrax-plugin-api/asset_json.hpp"
#include "veltrax-plugin-api/page_json.hpp"
#include "veltrax-plugin-api/params.hpp"
#include "veltrax-plugin-api/results.hpp"
#include "veltrax-plugin-api/served_write.hpp"

namespace veltrax::core::subprocess {

namespace {

using nlohmann::json;

// One wording serves both guards of the dependency walk, so a repeated cursor and a repeated edge
// are reported as trouble with the same activity.
constexpr std::string_view kReadingUpdateDependencies =
    "reading a task's dependencies for an update";
constexpr std::string_view kReadingCommentToEdit = "reading a task's comments for an edit";

// The record or page a method answers, read from the response's `result`.
template <class T>
std::expected<T, std::string> read_plugin_record(json value) {
  // For answers where `result` is the record itself, as with `Health` and `AssetsWritten`. Only
  // the message of the read error is kept, because `call_plugin` puts it into a sentence naming
  // the method.
  auto read = api::read_value<T>(std::move(value));
  if (!read) return std::unexpected(std::move(read.error().message));
  return *std::move(read);
}

// For answers whose `result` wraps the value in a named result type. It returns the same kind of
// `expected` as `read_plugin_record`, which lets `call_plugin` take either and derive its own
// return type from the reader.
template <class Result>
std::expected<Result, std::string> read_plugin_result(json value) {
  return api::read_result<Result>(std::move(value));
}

// Sends one request and reads its answer with `read`; an answer that does
// not read is the plug-in breaking its promise, not a failure of the call.
template <class Read>
auto call_plugin(SubprocessSource& source, std::string_view method, json params, Read read)
    -> api::SourceResult<typename std::invoke_result_t<Read, json>::value_type> {
  // A write's advice, should its answer not read.
  const bool writes = is_write_method(method);
  // This has to be worked out before the request goes out, since the next line moves `params`
  // away. Reads leave it empty, as the failure branch uses it for writes only.
  const std::string where = writes ? source.where_write_shows(method, params) : std::string();
  auto result = source.send_request(method, std::move(params));
  // A failure reported by `send_request` passes through as it is. Only an answer that did arrive
  // but does not read gets the wording added below.
  if (!result) return std::unexpected(std::move(result).error());
  auto record = read(std::move(*result));
  if (!record) {
    auto failure = api::SourceError::malformed(fmt::format(
        "the plugin's answer to {} is not the shape it promises: {}", method, record.error()));
    // The plug-in answered, but not what became of the write.
    if (writes) failure = SubprocessSource::write_outcome_unknown(std::move(failure), where);
    return std::unexpected(std::move(failure));
  }
  return *std::move(record);
}

// Built without contacting the program. The refusal builders of this file all set `here`, which
// sets these errors apart from the `malformed` ones made for a bad answer.
api::SourceError refuse_unlisted_queued(std::string_view kind) {
  auto error = api::SourceError::refused(fmt::format(
      "the {} plugin's handshake does not list the status category {}, so this engine does not "
      "hand it one (docs/plugin-protocol.md §3.5); next: upgrade the plugin to one whose "
      "handshake lists it, or use a category it knows",
      platform::quoted_form(kind), api::word(api::StatusCategory::queued)));
  error.here = true;
  return error;
}

// `what` completes the phrase "does not send it ...", so callers pass a noun phrase or a method
// name, such as "set_delivered_by" or "an update naming delivers".
api::SourceError refuse_narrow_task_write(std::string_view kind, std::string_view what) {
  auto error = api::SourceError::refused(fmt::format(
      "the {} plugin's handshake does not say it answers the narrow task writes, so this engine "
      "does not send it {} (docs/plugin-protocol.md §3.6); next: upgrade the plugin to one whose "
      "handshake sets task_updates",
      platform::quoted_form(kind), what));
  error.here = true;
  return error;
}

// `what` is placed after "does not carry", so it has to read as a thing. The message says nothing
// was written, which holds because callers return this error before any request is made.
api::SourceError refuse_unhosted_operation(std::string_view kind, std::string_view what) {
  auto error = api::SourceError::refused(fmt::format(
      "the {} plugin is hosted over the stdio plugin protocol, which does not carry {} "
      "(docs/plugin-protocol.md §4), so this engine does not send it; nothing was written; next: "
      "configure the source in-process under its own plugin name rather than through a command",
      platform::quoted_form(kind), what));
  error.here = true;
  return error;
}

// Returning a bare `std::unexpected` lets one helper serve methods with different value types,
// since it converts to whichever `SourceResult` the caller returns.
std::unexpected<api::SourceError> refusal(api::SourceError error) {
  return std::unexpected(std::move(error));
}

// `queued` is the one category that depends on the handshake; the others pass whatever the plug-in
// lists.
bool queued_unlisted(const KeptHandshake& handshake, api::StatusCategory category) {
  return category == api::StatusCategory::queued && !handshake.lists_queued;
}

// What `write_task` refuses before sending, whichever road the write takes.
std::optional<api::SourceError> task_write_refusal(const KeptHandshake& handshake,
                                                   const api::Task& task) {
  // The checks run in a fixed order and the first hit wins, so a queued task with a priority is
  // refused for its status when the plug-in takes neither.
  if (queued_unlisted(handshake, task.status.category)) {
    return refuse_unlisted_queued(handshake.kind);
  }
  // A priority of `none` goes through even when the plug-in has no priorities, because such a task
  // asks for nothing the plug-in would lose.
  if (task.priority != api::Priority::none &&
      handshake.capabilities.priority == api::Support::unsupported) {
    return api::refuse_task_field_write(handshake.kind, "priority");
  }
  // Either list being filled is enough. A task with both empty is written as usual to a plug-in
  // without `task_updates`.
  if ((!task.delivers.empty() || !task.delivered_by.empty()) && !handshake.task_updates) {
    return refuse_narrow_task_write(handshake.kind, "a task carrying delivers or delivered_by");
  }
  return std::nullopt;
}

// What a metadata write refuses before sending: M before the key is looked
// at, then a `veltrax.copies` value of the wrong shape (the caller's value,
// so `refused` rather than a fault of the plug-in).
std::optional<api::SourceError> metadata_write_refusal(const KeptHandshake& handshake,
                                                       std::string_view item,
                                                       const api::MetadataKey& key,
                                                       const json& value) {
  // `item` is the word for the kind of item, "task", "project" or "document", and serves only the
  // message.
  if (!handshake.metadata_updates) return api::refuse_metadata_write(handshake.kind, item);
  if (key == api::copies_metadata_key()) {
    auto checked = check_copies_value(key.str(), value);
    if (!checked) return api::SourceError::refused(std::move(checked).error());
  }
  return std::nullopt;
}

// The status list a query sends: `queued` left out of a plug-in that does
// not know it. None when the query asked only for `queued`, which such a
// plug-in can hold no item of.
std::optional<std::vector<api::StatusCategory>> statuses_to_send(
    const KeptHandshake& handshake, std::vector<api::StatusCategory> statuses) {
  if (handshake.lists_queued || statuses.empty()) return statuses;
  std::erase(statuses, api::StatusCategory::queued);
  if (statuses.empty()) return std::nullopt;
  return statuses;
}

// A page of a plug-in that does not know `queued`, as the engine reads it:
// a row it answers with that category anyway reads `unknown`, so a query
// the engine filters itself finds no `queued` item there either.
template <class Item>
api::SourceResult<api::Page<Item>> without_unlisted_queued(
    const KeptHandshake& handshake, api::SourceResult<api::Page<Item>> page) {
  // Errors, and pages of a plug-in that lists `queued`, pass through untouched; otherwise the rows
  // are changed in place, keeping their order and number.
  if (!page || handshake.lists_queued) return page;
  for (Item& item : page->items) {
    if (item.status.category == api::StatusCategory::queued) {
      item.status.category = api::StatusCategory::unknown;
    }
  }
  return page;
}

// An answer about another item than the one asked for is the plug-in's
// fault: shown under the id asked, it would pass one item off as another.
api::SourceResult<void> check_answered_id(std::string_view method, std::string_view what,
                                          const api::NativeId& asked,
                                          const api::NativeId& answered) {
  // The comparison is exact. `what` appears twice in the message, once for the item asked for and
  // once for the one answered.
  if (answered == asked) return {};
  return refusal(api::SourceError::malformed(fmt::format(
      "{} was asked for {} {} and answered with {} {}", method, what, asked, what, answered)));
}

// Whether `item` is the one asked for as `asked`. A task may be asked for
// by its key (an issue identifier, say) and answer with its id.
template <class Item>
bool answers_to(const Item& item, const api::NativeId& asked) {
  return item.id == asked;
}

// Overload resolution prefers this function over the template above for a task. Without it, a task
// asked for by its key would be reported as the wrong item.
bool answers_to(const api::Task& task, const api::NativeId& asked) {
  return task.id == asked || task.key == asked;
}

// The item of an answer to `method`, when it is the one asked for.
template <class Item>
api::SourceResult<std::optional<Item>> asked_item(std::string_view method, std::string_view what,
                                                  const api::NativeId& asked,
                                                  std::optional<Item> item) {
  // An empty item passes, as the plug-in answering that it has none is not a mismatch. When
  // `answers_to` says no, the item's id differs from `asked`, so `check_answered_id` yields the
  // error here.
  if (item && !answers_to(*item, asked)) {
    auto checked = check_answered_id(method, what, asked, item->id);
    if (!checked) return std::unexpected(std::move(checked).error());
  }
  return item;
}

std::optional<api::Page<api::Comment>> normalised_comment_page(
    std::optional<api::Page<api::Comment>> page) {
  // A missing page stays missing and is not turned into an empty one, so callers can still tell
  // the two answers apart.
  if (page) {
    for (auto& comment : page->items)
      comment = api::parse_comment_origin_marker(std::move(comment));
  }
  return page;
}

// The single-comment counterpart of the page version, so a comment answered by a write is read the
// same way as one answered by a listing.
std::optional<api::Comment> normalised_comment(std::optional<api::Comment> comment) {
  if (comment) return api::parse_comment_origin_marker(std::move(*comment));
  return comment;
}

// `existing`: the comment the request names, which the answer must be.
api::SourceResult<std::optional<api::Comment>> comment_answer(
    SubprocessSource& source, std::string_view method, json params,
    const std::optional<api::NativeId>& existing = std::nullopt) {
  // The id check comes before the origin marker is parsed. With no `existing`, as when a comment
  // is added, the plug-in chooses the id and there is nothing to compare it with.
  auto result =
      call_plugin(source, method, std::move(params), read_plugin_result<api::CommentResult>);
  if (!result) return std::unexpected(std::move(result).error());
  if (existing) {
    auto comment = asked_item(method, "comment", *existing, std::move(result->comment));
    if (!comment) return comment;
    return normalised_comment(std::move(*comment));
  }
  return normalised_comment(std::move(result->comment));
}

// One entry of `get_task_detail` from a plug-in that reads task and
// comments in one request.
api::TaskDetail plugin_task_detail(SubprocessSource& source, const api::NativeId& id,
                                   const api::PageRequest& comments) {
  // Puts the fault into the task slot of this one entry. The call as a whole still succeeds, so
  // the other ids asked for keep their answers.
  auto malformed_detail = [](std::string text) {
    return api::TaskDetail{.task = std::unexpected(api::SourceError::malformed(std::move(text))),
                           .comments = {}};
  };
  auto result =
      call_plugin(source, "get_task_detail",
                  platform::to_value(api::TaskDetailParams{.id = id, .comments = comments}),
                  read_plugin_result<api::TaskDetailResult>);
  if (!result)
    return api::TaskDetail{.task = std::unexpected(std::move(result).error()), .comments = {}};
  // The names refer into `result`, so the moves below empty it. Three shapes are accepted: no task
  // with nothing else, a task with a page, or a task with a comment error. The rest is malformed.
  auto& [task, page, error] = *result;
  if (!task) {
    if (page || error) return malformed_detail("get_task_detail answered comments for no task");
    return api::TaskDetail{.task = std::optional<api::Task>{}, .comments = {}};
  }
  if (!page && !error) {
    return malformed_detail(
        "get_task_detail answered a task with neither a page nor a comment refusal");
  }
  if (page && error) {
    return malformed_detail("get_task_detail answered both a page and a comment refusal");
  }
  // A task may match by its id or its key here, as in `get_task`, and the message names both the
  // id asked for and the one answered.
  if (!answers_to(*task, id)) {
    return malformed_detail(fmt::format(
        "get_task_detail was asked for task {} and answered with task {}", id, task->id));
  }
  // The comment slot is filled in both branches, so the caller can tell comments that were refused
  // from comments that were not read. A refusal sits beside the task and does not hide it.
  api::TaskDetail detail{.task = std::move(task), .comments = {}};
  if (error) {
    detail.comments.emplace(std::unexpected(std::move(*error)));
  } else {
    detail.comments.emplace(normalised_comment_page(std::move(page)));
  }
  return detail;
}

}  // namespace

api::SourceResult<api::Health> SubprocessSource::health() {
  // There is nothing to send, so the parameters are an empty object, and the answer is read as the
  // record itself.
  return call_plugin(*this, "health", json::object(), read_plugin_record<api::Health>);
}

api::SourceResult<std::optional<api::Task>> SubprocessSource::get_task(const api::NativeId& id) {
  // The method name is passed twice, to the request and to `asked_item`, and the two must agree
  // for a mismatch to be reported under the right method.
  auto result = call_plugin(*this, "get_task", platform::to_value(api::IdParams{.id = id}),
                            read_plugin_result<api::TaskResult>);
  if (!result) return std::unexpected(std::move(result).error());
  return asked_item("get_task", "task", id, std::move(result->task));
}

api::SourceResult<std::vector<api::TaskDetail>> SubprocessSource::get_task_detail(
    const std::vector<api::NativeId>& ids, const std::optional<api::PageRequest>& comments) {
  // The inherited version serves a caller that wants no comments and a plug-in that cannot read
  // both in one request. The combined request is used only when both conditions hold.
  if (!comments || !handshake().task_details) {
    return api::TaskSource::get_task_detail(ids, comments);
  }
  // One request goes out per id, in the order given, so `details[i]` belongs to `ids[i]`. A
  // failure is stored in its own entry and the loop carries on with the next id.
  std::vector<api::TaskDetail> details;
  details.reserve(ids.size());
  for (const auto& id : ids) details.push_back(plugin_task_detail(*this, id, *comments));
  return details;
}

api::SourceResult<std::optional<api::Project>> SubprocessSource::get_project(
    const api::NativeId& id) {
  // Projects are matched by id alone; the allowance for a key applies to tasks.
  auto result = call_plugin(*this, "get_project", platform::to_value(api::IdParams{.id = id}),
                            read_plugin_result<api::ProjectResult>);
  if (!result) return std::unexpected(std::move(result).error());
  return asked_item("get_project", "project", id, std::move(result->project));
}

api::SourceResult<api::Page<api::Task>> SubprocessSource::query_tasks(
    const api::TaskQuery& query, const api::PageRequest& page) {
  // `queued` is handled on both sides of the request: it is dropped from the filter before
  // sending, and rows answered with it are relabelled afterwards. A query for {queued} alone gets
  // an empty page with no request made.
  auto statuses = statuses_to_send(handshake(), query.statuses);
  if (!statuses) return api::Page<api::Task>{};
  // The query is copied so that the trimmed status list can replace the original without touching
  // the caller's object.
  api::TaskQueryParams params{.query = query, .page = page};
  params.query.statuses = std::move(*statuses);
  return without_unlisted_queued(
      handshake(),
      call_plugin(*this, "query_tasks", platform::to_value(params), api::read_page_of_tasks));
}

api::SourceResult<api::Page<api::Project>> SubprocessSource::query_projects(
    const api::ProjectQuery& query, const api::PageRequest& page) {
  // Takes the same steps as `query_tasks`, since projects carry a status too; a change to the
  // handling of `queued` has to be made in both.
  auto statuses = statuses_to_send(handshake(), query.statuses);
  if (!statuses) return api::Page<api::Project>{};
  api::ProjectQueryParams params{.query = query, .page = page};
  params.query.statuses = std::move(*statuses);
  return without_unlisted_queued(
      handshake(),
      call_plugin(*this, "query_projects", platform::to_value(params), api::read_page_of_projects));
}

api::SourceResult<api::Page<api::Label>> SubprocessSource::labels(const api::PageRequest& page) {
  // Labels have no status, so the page is handed on exactly as it was read.
  return call_plugin(*this, "labels", platform::to_value(api::LabelParams{.page = page}),
                     api::read_page_of_labels);
}

api::SourceResult<api::Page<api::DependencyEdge>> SubprocessSource::task_dependencies(
    const api::NativeId& id, api::Direction direction, const api::PageRequest& page) {
  // One page is passed on as answered, with no check for repeated edges or cursors.
  // `collect_dependencies`, which follows the pages to their end, makes those checks itself.
  return call_plugin(
      *this, "task_dependencies",
      platform::to_value(api::DependencyParams{.id = id, .direction = direction, .page = page}),
      api::read_page_of_edges);
}

api::SourceResult<api::Page<api::DependencyEdge>> SubprocessSource::project_dependencies(
    const api::NativeId& id, api::Direction direction, const api::PageRequest& page) {
  return call_plugin(
      *this, "project_dependencies",
      platform::to_value(api::DependencyParams{.id = id, .direction = direction, .page = page}),
      api::read_page_of_edges);
}

api::SourceResult<api::NativeId> SubprocessSource::write_task(const api::TaskWrite& write) {
  // Refused before anything is sent, with the same rules as `write_task_with_assets`. The missing
  // asset argument marks a plain write, whose answer is just an id.
  if (auto refused = task_write_refusal(handshake(), write.item)) return refusal(*refused);
  auto result = call_plugin(*this, "write_task", api::write_served_write_value(write, std::nullopt),
                            read_plugin_result<api::WriteResult>);
  if (!result) return std::unexpected(std::move(result).error());
  // The id is returned without being compared with `write.item.id` or the target, since a new item
  // may be given another id. `update_task_by_write`, which knows what the id must be, compares it.
  return std::move(result->id);
}

api::SourceResult<api::NativeId> SubprocessSource::write_project(const api::ProjectWrite& write) {
  // The status is all that needs checking for a project; priority and the delivery lists are rules
  // for tasks.
  if (queued_unlisted(handshake(), write.item.status.category)) {
    return refusal(refuse_unlisted_queued(kind()));
  }
  auto result = call_plugin(*this, "write_project",
                            platform::to_value(api::ProjectWriteParams{.write = write}),
                            read_plugin_result<api::WriteResult>);
  if (!result) return std::unexpected(std::move(result).error());
  return std::move(result->id);
}

api::SourceResult<std::optional<api::Status>> SubprocessSource::set_task_status(
    const api::NativeId& id, api::StatusCategory category) {
  // A plug-in without the narrow writes is still served here, unlike in `set_delivered_by`,
  // because a status can also be changed through a wider update.
  if (!handshake().task_updates) {
    // A status change lands the way `update_task` lands one, so that
    // `task status set` and `task update --status` take one road.
    api::TaskUpdate update;
    // The caller gives only a category, so the category's own word doubles as the status name.
    update.status = api::Status{category, std::string(api::word(category))};
    auto updated = update_task(id, update);
    if (!updated) return std::unexpected(std::move(updated).error());
    // An absent task comes back as success with an empty value, and the caller has to look inside
    // to notice. Otherwise the answer is the status of the updated task, which may carry another
    // name than the one sent.
    if (!*updated) return std::optional<api::Status>{};
    return std::optional(std::move((*updated)->task.status));
  }
  // Only the direct request needs this check here. The other road goes through `update_task`,
  // which checks the category itself or reaches the check in `write_task`.
  if (queued_unlisted(handshake(), category)) return refusal(refuse_unlisted_queued(kind()));
  auto result = call_plugin(*this, "set_task_status",
                            platform::to_value(api::StatusParams{.id = id, .category = category}),
                            read_plugin_result<api::StatusResult>);
  if (!result) return std::unexpected(std::move(result).error());
  return std::move(result->status);
}

api::SourceResult<std::optional<api::Priority>> SubprocessSource::set_task_priority(
    const api::NativeId& id, api::Priority priority) {
  // The refusal applies to every value, `none` included. That is stricter than a whole-task write,
  // where `none` passes, because this method exists only to set the field.
  if (capabilities().priority == api::Support::unsupported) {
    return refusal(api::refuse_task_field_write(kind(), "priority"));
  }
  auto result = call_plugin(*this, "set_task_priority",
                            platform::to_value(api::PriorityParams{.id = id, .priority = priority}),
                            read_plugin_result<api::PriorityResult>);
  if (!result) return std::unexpected(std::move(result).error());
  return result->priority;
}

api::SourceResult<std::optional<api::NativeId>> SubprocessSource::set_task_content(
    const api::NativeId& id, const std::string& content) {
  // Depends on its own handshake flag, `content_updates`, not on `task_updates`, so a plug-in may
  // offer one without the other.
  if (!handshake().content_updates) {
    return refusal(api::refuse_task_field_write(kind(), "content"));
  }
  auto result = call_plugin(*this, "set_task_content",
                            platform::to_value(api::ContentParams{.id = id, .content = content}),
                            read_plugin_result<api::ContentResult>);
  if (!result) return std::unexpected(std::move(result).error());
  // An empty id passes through as the plug-in's answer that it wrote nothing. A filled one has to
  // equal the id asked for exactly; a task's key is not accepted, as the answer holds no task to
  // compare a key with.
  if (result->id && *result->id != id) {
    return refusal(api::SourceError::malformed(
        fmt::format("the plugin answered set_task_content for {} with the id {}, which is not the "
                    "task it was asked to write",
                    id, *result->id)));
  }
  return std::move(result->id);
}

api::SourceResult<std::optional<std::vector<api::TaskRef>>> SubprocessSource::set_delivered_by(
    const api::NativeId& id, const std::vector<api::TaskRef>& delivered_by) {
  // There is no wider write to fall back on here, so a plug-in without `task_updates` gets a
  // refusal and no request.
  if (!handshake().task_updates) {
    return refusal(refuse_narrow_task_write(kind(), "set_delivered_by"));
  }
  auto result = call_plugin(
      *this, "set_delivered_by",
      platform::to_value(api::DeliveredByParams{.id = id, .delivered_by = delivered_by}),
      read_plugin_result<api::DeliveredByResult>);
  if (!result) return std::unexpected(std::move(result).error());
  return std::move(result->delivered_by);
}

api::SourceResult<std::optional<api::Task>> SubprocessSource::set_task_metadata(
    const api::NativeId& id, const api::MetadataKey& key, const json& value) {
  // The parameters are built from an "unchecked" type, so this call is the place where the key and
  // value are examined on this side. It has to come before the request.
  if (auto refused = metadata_write_refusal(handshake(), "task", key, value)) {
    return refusal(*refused);
  }
  auto result = call_plugin(
      *this, "set_task_metadata",
      platform::to_value(api::UncheckedMetadataParams{.id = id, .key = key, .value = value}),
      read_plugin_result<api::TaskResult>);
  if (!result) return std::unexpected(std::move(result).error());
  // The plug-in answers with the whole task, which may match by id or key; no task at all is
  // passed on as an empty value.
  return asked_item("set_task_metadata", "task", id, std::move(result->task));
}

api::SourceResult<std::optional<api::Project>> SubprocessSource::set_project_metadata(
    const api::NativeId& id, const api::MetadataKey& key, const json& value) {
  // Works as for tasks, with "project" as the word in the refusal and an exact id match on the
  // answer.
  if (auto refused = metadata_write_refusal(handshake(), "project", key, value)) {
    return refusal(*refused);
  }
  auto result = call_plugin(
      *this, "set_project_metadata",
      platform::to_value(api::UncheckedMetadataParams{.id = id, .key = key, .value = value}),
      read_plugin_result<api::ProjectResult>);
  if (!result) return std::unexpected(std::move(result).error());
  return asked_item("set_project_metadata", "project", id, std::move(result->project));
}

api::SourceResult<std::optional<api::Document>> SubprocessSource::set_document_metadata(
    const api::NativeId& id, const api::MetadataKey& key, const json& value) {
  // Depends on the same `metadata_updates` flag as tasks and projects; there is no separate flag
  // for documents.
  if (auto refused = metadata_write_refusal(handshake(), "document", key, value)) {
    return refusal(*refused);
  }
  auto result = call_plugin(
      *this, "set_document_metadata",
      platform::to_value(api::UncheckedMetadataParams{.id = id, .key = key, .value = value}),
      read_plugin_result<api::DocumentResult>);
  if (!result) return std::unexpected(std::move(result).error());
  return asked_item("set_document_metadata", "document", id, std::move(result->document));
}

// The delete verbs ask only a plug-in that declares them; a copy's undo
// sends its deletes whatever the plug-in declares.
bool SubprocessSource::deletes_items() {
  return handshake().deletes;
}

// Sends the request without looking at `deletes`, so a caller that must respect that flag asks
// `deletes_items` first. The answer has to read as a result, but its content is not used, so an
// item that was already gone cannot be told apart here.
api::SourceResult<void> SubprocessSource::delete_task(const api::NativeId& id) {
  auto result = call_plugin(*this, "delete_task", platform::to_value(api::DeleteParams{.id = id}),
                            read_plugin_result<api::IgnoredResult>);
  if (!result) return std::unexpected(std::move(result).error());
  return {};
}

api::SourceResult<void> SubprocessSource::delete_project(const api::NativeId& id) {
  auto result =
      call_plugin(*this, "delete_project", platform::to_value(api::DeleteParams{.id = id}),
                  read_plugin_result<api::IgnoredResult>);
  if (!result) return std::unexpected(std::move(result).error());
  return {};
}

api::SourceResult<std::optional<api::Document>> SubprocessSource::get_document(
    const api::NativeId& id) {
  // The answer is matched by exact id, and a document the plug-in does not have comes back as an
  // empty value.
  auto result = call_plugin(*this, "get_document", platform::to_value(api::IdParams{.id = id}),
                            read_plugin_result<api::DocumentResult>);
  if (!result) return std::unexpected(std::move(result).error());
  return asked_item("get_document", "document", id, std::move(result->document));
}

api::SourceResult<api::Page<api::Document>> SubprocessSource::query_documents(
    const api::DocumentQuery& query, const api::PageRequest& page) {
  // Documents skip the handling of `queued` that task and project queries need, so the query and
  // the page both go through unchanged.
  return call_plugin(*this, "query_documents",
                     platform::to_value(api::DocumentQueryParams{.query = query, .page = page}),
                     api::read_page_of_documents);
}

api::SourceResult<api::NativeId> SubprocessSource::write_document(const api::DocumentWrite& write) {
  // No refusal comes first, as the handshake limits checked for tasks and projects concern status,
  // priority and delivery. The missing asset argument marks a plain write, as in `write_task`.
  auto result =
      call_plugin(*this, "write_document", api::write_served_write_value(write, std::nullopt),
                  read_plugin_result<api::WriteResult>);
  if (!result) return std::unexpected(std::move(result).error());
  return std::move(result->id);
}

api::SourceResult<void> SubprocessSource::delete_document(const api::NativeId& id) {
  auto result =
      call_plugin(*this, "delete_document", platform::to_value(api::DeleteParams{.id = id}),
                  read_plugin_result<api::IgnoredResult>);
  if (!result) return std::unexpected(std::move(result).error());
  return {};
}

api::SourceResult<std::optional<api::Page<api::Comment>>> SubprocessSource::task_comments(
    const api::NativeId& task, const api::PageRequest& page) {
  // An empty value and an empty page are different answers, and both reach the caller. Each
  // comment of the page has its origin marker parsed before it is returned.
  auto result = call_plugin(*this, "task_comments",
                            platform::to_value(api::CommentsParams{.task = task, .page = page}),
                            read_plugin_result<api::CommentsResult>);
  if (!result) return std::unexpected(std::move(result).error());
  return normalised_comment_page(std::move(result->page));
}

api::SourceResult<std::optional<api::Comment>> SubprocessSource::add_comment(
    const api::NativeId& task, const api::NewComment& comment) {
  // No comment is named as existing, so the id in the answer is accepted as the one the plug-in
  // gave the new comment.
  return comment_answer(
      *this, "add_comment",
      platform::to_value(api::AddCommentParams{.task = task, .comment = comment}));
}

api::SourceResult<std::optional<api::Comment>> SubprocessSource::edit_comment(
    const api::NativeId& task, const api::NativeId& comment, const api::CommentBody& body) {
  // Without `write_comment_copy` a copied comment's origin lives only as the
  // marker at the end of its body: an edit bringing none keeps the stored
  // one, or the comment would read as native from then on and the next copy
  // would add its origin's text beside it, on both sides.
  std::optional<api::CommentBody> kept;
  // The stored body is fetched only when both conditions hold, so most plug-ins with
  // `comment_copies` are spared the extra reads, as is an edit that already brings a marker.
  if (!handshake().comment_copies && !api::carries_comment_origin_marker(body.str())) {
    auto stored = stored_comment_body(task, comment);
    if (!stored) return std::unexpected(std::move(stored).error());
    // The task or the comment was not found, so the answer is empty and no edit is sent.
    if (!*stored) return std::optional<api::Comment>{};
    // Combines the stored body with the new one, so what is sent can differ from the text the
    // caller passed. `kept` stays empty on the other roads, and `body` is then sent unchanged.
    kept = api::checked_comment_body(**stored, body);
  }
  return comment_answer(*this, "edit_comment",
                        platform::to_value(api::EditCommentParams{
                            .task = task, .comment = comment, .body = kept ? *kept : body}),
                        comment);
}

api::SourceResult<std::optional<std::string>> SubprocessSource::stored_comment_body(
    const api::NativeId& task, const api::NativeId& comment) {
  // The request is made through `call_plugin` and not through `task_comments`, because that method
  // parses the origin marker of each comment, and this search is after the body exactly as the
  // plug-in holds it.
  CursorGuard guard(kReadingCommentToEdit);
  // Asks for the largest page the plug-in allows, but at least 1: a declared size of 50 gives 50,
  // and a declared 0 gives 1, as a limit of 0 could not move the walk forward.
  api::PageRequest request{.cursor = {},
                           .limit = std::max<std::uint32_t>(capabilities().max_page_size, 1)};
  while (true) {
    // The guard is told of each cursor before it is used, the empty first one included, so that
    // the check further down has the full record to compare the next cursor with.
    guard.sent(request.cursor);
    auto result =
        call_plugin(*this, "task_comments",
                    platform::to_value(api::CommentsParams{.task = task, .page = request}),
                    read_plugin_result<api::CommentsResult>);
    if (!result) return std::unexpected(std::move(result).error());
    if (!result->page) return std::optional<std::string>{};
    // The walk stops at the first match, so pages after it are not requested.
    for (auto& held : result->page->items) {
      if (held.id == comment) return std::optional<std::string>{std::move(held.body)};
    }
    if (!result->page->next) return std::optional<std::string>{};
    // A cursor that leads nowhere new ends the search with an error. Without this check, a plug-in
    // that kept repeating one would hold the loop forever.
    if (auto repeated = guard.check(result->page->next, result->page->items.size()))
      return std::unexpected(std::move(*repeated));
    request.cursor = std::move(result->page->next);
  }
}

api::SourceResult<std::optional<api::NativeId>> SubprocessSource::delete_comment(
    const api::NativeId& task, const api::NativeId& comment) {
  auto result =
      call_plugin(*this, "delete_comment",
                  platform::to_value(api::DeleteCommentParams{.task = task, .comment = comment}),
                  read_plugin_result<api::DeletedCommentResult>);
  if (!result) return std::unexpected(std::move(result).error());
  // An empty answer is passed on as nothing deleted. When an id is given it must be the comment
  // asked for, or the caller would record the wrong comment as gone.
  if (result->deleted) {
    auto checked = check_answered_id("delete_comment", "comment", comment, *result->deleted);
    if (!checked) return std::unexpected(std::move(checked).error());
  }
  return std::move(result->deleted);
}

api::SourceResult<std::optional<api::Comment>> SubprocessSource::write_comment_copy(
    const api::NativeId& task, const std::optional<api::NativeId>& existing,
    const api::CommentCopy& copy) {
  // Without the method, the contract's road stores the origin as a marker
  // in the body through add or edit; it makes the same origin check.
  if (!handshake().comment_copies) return api::TaskSource::write_comment_copy(task, existing, copy);
  // Only this road makes the check explicitly, and before sending, so a bad origin costs no
  // request.
  auto origin = api::bad_origin_task_error(copy.origin);
  if (!origin) return std::unexpected(std::move(origin).error());
  // `existing` goes both into the request and to `comment_answer`. When a comment is being
  // replaced, the answer must carry its id; when it is empty, any new id is accepted.
  return comment_answer(
      *this, "write_comment_copy",
      platform::to_value(api::CommentCopyParams{.task = task, .existing = existing, .copy = copy}),
      existing);
}

namespace {

// What a plug-in's answer to `write_comment_copies` says each step did,
// once it holds together: no more entries than steps, every step when the
// run did not stop, each the kind of its step, and a replaced comment or a
// deleted id the one the step named.
std::expected<api::CommentCopiesDone, std::string> comment_copies_done(
    const std::vector<api::CommentCopyStep>& steps, api::CommentCopiesResult result) {
  // The run may end early for two reasons, an error or the task being gone, and either one allows
  // fewer entries than steps.
  const bool stopped = result.failure.has_value() || result.task_gone;
  // With three steps, two entries and no reason given are rejected, two entries with a failure are
  // accepted as the steps done before it, and four entries are rejected whatever the reason.
  if (result.done.size() > steps.size() || (!stopped && result.done.size() != steps.size())) {
    return std::unexpected(fmt::format("it answers for {} of the {} steps sent{}",
                                       result.done.size(), steps.size(),
                                       stopped ? "" : " without saying why it stopped"));
  }
  api::CommentCopiesDone run;
  // Entries carry no step number of their own: entry i is taken as the answer to step i. The size
  // check above is what keeps `steps[i]` in range.
  for (std::size_t i = 0; i < result.done.size(); ++i) {
    api::CommentCopyDone& done = result.done[i];
    const auto* write = std::get_if<api::CommentCopyStep::Write>(&steps[i].step);
    if (write != nullptr) {
      // A write has to bring the comment it wrote and must not claim a deletion as well.
      if (!done.written || done.deleted) {
        return std::unexpected(fmt::format("step {} is a write, answered without its comment", i));
      }
      // The id is held to the named comment only when the plug-in says it replaced one. A step
      // that names an existing comment may also be answered as a fresh write, and then the new id
      // stands.
      if (done.replaced) {
        if (!write->existing) {
          return std::unexpected(
              fmt::format("step {} adds a comment, answered as replacing one", i));
        }
        auto asked = asked_item("write_comment_copies", "comment", *write->existing,
                                std::move(done.written));
        if (!asked) return std::unexpected(asked.error().message.value_or("a wrong comment id"));
        // `asked_item` took the comment by move, so it has to be put back before it is normalised.
        done.written = std::move(*asked);
      }
      done.written = normalised_comment(std::move(done.written));
    } else {
      // A delete may be answered without an id, which is accepted as nothing having been there to
      // delete. An id that is present must be the one the step named, and a written or replaced
      // comment is a contradiction.
      const auto& gone = std::get<api::CommentCopyStep::Delete>(steps[i].step);
      if (done.written || done.replaced || (done.deleted && *done.deleted != gone.comment)) {
        return std::unexpected(
            fmt::format("step {} deletes the comment {}, answered otherwise", i, gone.comment));
      }
    }
    run.done.push_back(std::move(done));
  }
  // The failure outranks `task_gone`: when the plug-in reports both, only the failure is kept, so
  // the caller has a single reason for the stop to deal with.
  run.failure = std::move(result.failure);
  run.task_gone = !run.failure && result.task_gone;
  return run;
}

}  // namespace

api::CommentCopiesDone SubprocessSource::write_comment_copies(
    const api::NativeId& task, const std::vector<api::CommentCopyStep>& steps) {
  // The inherited version is used when the plug-in has no batch request, and also for an empty
  // list, which is not worth a request.
  if (!handshake().comment_batches || steps.empty()) {
    return api::TaskSource::write_comment_copies(task, steps);
  }
  api::CommentCopiesDone run;
  // As one step at a time would refuse it, before anything is sent.
  for (const api::CommentCopyStep& entry : steps) {
    // Deletes carry no origin and are passed over. One bad origin holds back the whole batch: the
    // run returns with a failure and an empty `done`, as nothing has been sent.
    const auto* write = std::get_if<api::CommentCopyStep::Write>(&entry.step);
    if (write == nullptr) continue;
    auto origin = api::bad_origin_task_error(write->copy.origin);
    if (!origin) {
      run.failure = std::move(origin).error();
      return run;
    }
  }
  json params = platform::to_value(api::CommentCopiesParams{.task = task, .steps = steps});
  // Taken before `params` is moved into the request. `call_plugin` works out its own copy for an
  // answer that does not read, but the check further down happens after it has returned and needs
  // the text too.
  const std::string where = where_write_shows("write_comment_copies", params);
  auto result = call_plugin(*this, "write_comment_copies", std::move(params),
                            read_plugin_result<api::CommentCopiesResult>);
  // This method returns a run and not a `SourceResult`, so an error travels in its `failure`
  // field. `done` stays empty, as there is no account of any single step.
  if (!result) {
    run.failure = std::move(result).error();
    return run;
  }
  // The answer had the right shape; this checks that it fits the steps sent. If it does not, the
  // entries are dropped together and the outcome is reported as unknown, because the plug-in may
  // have written some of them.
  auto done = comment_copies_done(steps, std::move(*result));
  if (!done) {
    run.failure = write_outcome_unknown(
        api::SourceError::malformed(
            fmt::format("the plugin's answer to write_comment_copies does not hold together: {}",
                        done.error())),
        where);
    return run;
  }
  return *std::move(done);
}

api::SourceResult<std::optional<api::TemplateAnswers>> SubprocessSource::task_answers(
    const api::NativeId& /*id*/) {
  // Fails without a request whatever the handshake says, since the protocol itself has no such
  // operation. The error keeps "cannot be asked" apart from an empty value, which would mean that
  // no answers are stored.
  return refusal(refuse_unhosted_operation(
      kind(),
      "a task's stored template answers, which `task answers` prints and `task render` "
      "regenerates over"));
}

api::SourceResult<std::optional<api::TemplateAnswers>> SubprocessSource::document_answers(
    const api::NativeId& /*id*/) {
  return refusal(refuse_unhosted_operation(
      kind(),
      "a document's stored template answers, which `document answers` prints and `document "
      "render` regenerates over"));
}

api::SourceResult<std::optional<api::TemplateAnswers>> SubprocessSource::project_answers(
    const api::NativeId& /*id*/) {
  return refusal(refuse_unhosted_operation(
      kind(),
      "a project's stored template answers, which `project answers` prints and `project render` "
      "regenerates over"));
}

api::SourceResult<api::NativeId> SubprocessSource::write_templated_task(
    const api::TaskWrite& /*write*/, const api::TemplateAnswers& /*answers*/) {
  // Refused as a whole. Sending the task without its answers would look like success while losing
  // what a later render needs.
  return refusal(refuse_unhosted_operation(kind(), "a task create from a template"));
}

api::SourceResult<api::NativeId> SubprocessSource::write_templated_document(
    const api::DocumentWrite& /*write*/, const api::TemplateAnswers& /*answers*/) {
  return refusal(refuse_unhosted_operation(kind(), "a document create from a template"));
}

api::SourceResult<api::NativeId> SubprocessSource::write_templated_project(
    const api::ProjectWrite& /*write*/, const api::TemplateAnswers& /*answers*/) {
  return refusal(refuse_unhosted_operation(kind(), "a project create from a template"));
}

api::SourceResult<bool> SubprocessSource::regenerate_task_in_place(
    const api::NativeId& /*id*/, const api::Regeneration& /*regeneration*/) {
  // An error and not `false`, so the caller cannot mistake it for an ordinary outcome of the
  // regeneration.
  return refusal(refuse_unhosted_operation(kind(), "a task's regenerate in place"));
}

api::SourceResult<bool> SubprocessSource::regenerate_document_in_place(
    const api::NativeId& /*id*/, const api::Regeneration& /*regeneration*/) {
  return refusal(refuse_unhosted_operation(kind(), "a document's regenerate in place"));
}

api::SourceResult<bool> SubprocessSource::regenerate_project_in_place(
    const api::NativeId& /*id*/, const api::Regeneration& /*regeneration*/) {
  return refusal(refuse_unhosted_operation(kind(), "a project's regenerate in place"));
}

api::SourceResult<api::AssetsWritten> SubprocessSource::write_task_with_assets(
    const api::TaskWrite& write, const api::AssetWrite& assets,
    const std::optional<api::TemplateAnswers>& answers) {
  // Template answers are looked at first, since no plug-in behind this protocol can take them.
  // Asset support and the rules for a plain task write follow, and all three come before the
  // request.
  if (answers) return refusal(refuse_unhosted_operation(kind(), "a task create from a template"));
  if (capabilities().assets == api::Support::unsupported) {
    return refusal(api::refuse_image_assets(kind()));
  }
  if (auto refused = task_write_refusal(handshake(), write.item)) return refusal(*refused);
  // The method is `write_task` again; what differs is that the assets travel with the write and
  // the answer is read as an `AssetsWritten` record instead of a bare id.
  return call_plugin(*this, "write_task", api::write_served_write_value(write, assets),
                     read_plugin_record<api::AssetsWritten>);
}

api::SourceResult<api::AssetsWritten> SubprocessSource::write_document_with_assets(
    const api::DocumentWrite& write, const api::AssetWrite& assets,
    const std::optional<api::TemplateAnswers>& answers) {
  // The same order as for tasks, without the checks on status, priority and delivery, which
  // documents do not have.
  if (answers) {
    return refusal(refuse_unhosted_operation(kind(), "a document create from a template"));
  }
  if (capabilities().assets == api::Support::unsupported) {
    return refusal(api::refuse_image_assets(kind()));
  }
  return call_plugin(*this, "write_document", api::write_served_write_value(write, assets),
                     read_plugin_record<api::AssetsWritten>);
}

api::SourceResult<std::optional<api::AssetsWritten>> SubprocessSource::regenerate_task_with_assets(
    const api::NativeId& /*id*/, const api::Regeneration& /*regeneration*/,
    const api::AssetWrite& /*assets*/) {
  // Refused before the assets are considered, because it is the regeneration itself that the
  // protocol does not carry.
  return refusal(refuse_unhosted_operation(kind(), "a task's regenerate in place"));
}

api::SourceResult<std::optional<api::AssetsWritten>>
SubprocessSource::regenerate_document_with_assets(const api::NativeId& /*id*/,
                                                  const api::Regeneration& /*regeneration*/,
                                                  const api::AssetWrite& /*assets*/) {
  return refusal(refuse_unhosted_operation(kind(), "a document's regenerate in place"));
}

api::SourceResult<std::optional<api::Metering>> SubprocessSource::metering() {
  // A plug-in that does not meter gives an empty success, not an error, so a caller can ask every
  // source without first looking at the handshake.
  if (!handshake().meters) return std::nullopt;
  auto result =
      call_plugin(*this, "metering", json::object(), read_plugin_result<api::MeteringResult>);
  if (!result) return std::unexpected(std::move(result).error());
  return std::move(result->metering);
}

api::SourceResult<void> SubprocessSource::end_command() {
  // A program never started holds nothing of the command.
  if (!started_.load(std::memory_order_acquire)) return {};
  // Each flag is read and cleared in one step, so the next command starts from false. `wrote` is
  // taken before `end_command` is sent and so describes the command alone.
  const bool wrote = wrote_.exchange(false);
  const bool asked = asked_.exchange(false);
  // Done before both early returns below, so the connection moves on to the next command even when
  // the plug-in is not told.
  connection_->start_next_command();
  // Told once already, and asked nothing since: there is nothing more to
  // keep. A command that wrote after its first end (a copy ends its
  // sources before the deliveries it keeps in step) tells them again.
  if (ended_once_ && !asked) return {};
  // Set even when the plug-in does not take `end_command`. In a command ended twice with nothing
  // asked between, the first call sends the request and the second returns early; had a write come
  // between them, `asked` would be true and the request would go out again.
  ended_once_ = true;
  if (!handshake().ends_commands) return {};
  auto result =
      call_plugin(*this, "end_command", json::object(), read_plugin_result<api::IgnoredResult>);
  // Cleared once more after the request, so that sending `end_command` does not itself count as
  // something asked and make the next end tell the plug-in again.
  asked_ = false;
  // The plug-in held nothing of a command that sent it no write: its end
  // failing changes nothing the command did or answered (a read that
  // failed, say, has its own failure to report).
  if (!result && wrote) return std::unexpected(std::move(result).error());
  return {};
}

api::SourceResult<std::optional<api::TaskUpdateOutcome>> SubprocessSource::update_task(
    const api::NativeId& id, const api::TaskUpdate& update) {
  // The check on setting and removing the same metadata comes first, so it holds for the direct
  // request and for the read-and-write road alike.
  if (auto conflict = api::check_metadata_set_remove(update); !conflict) {
    return std::unexpected(std::move(conflict).error());
  }
  const auto& shake = handshake();
  // The checks below belong to the direct request. The other road ends in `write_task`, which
  // applies its own to the whole task.
  if (!shake.targeted_updates) return update_task_by_write(id, update);

  // Only fields the update names are checked, so an update of the title alone goes to a plug-in
  // that lacks `queued`, priorities and delivery lists.
  if (update.status && queued_unlisted(shake, update.status->category)) {
    return refusal(refuse_unlisted_queued(shake.kind));
  }
  // As in a whole-task write, a priority of `none` passes even where priorities are unsupported.
  if (update.priority && *update.priority != api::Priority::none &&
      shake.capabilities.priority == api::Support::unsupported) {
    return refusal(api::refuse_task_field_write(shake.kind, "priority"));
  }
  if (update.delivers && !shake.task_updates) {
    return refusal(refuse_narrow_task_write(shake.kind, "an update naming delivers"));
  }
  auto result = call_plugin(*this, "update_task",
                            platform::to_value(api::UpdateParams{.id = id, .update = update}),
                            read_plugin_result<api::UpdateResult>);
  if (!result) return std::unexpected(std::move(result).error());
  auto& outcome = result->outcome;
  // No outcome means the plug-in had no such task; this is a success with an empty value and skips
  // the checks below, which need a task.
  if (!outcome) return std::nullopt;
  // The match is by id alone, without the allowance for a key that `get_task` makes.
  if (outcome->task.id != id) {
    return refusal(api::SourceError::malformed(
        fmt::format("the plugin answered update_task for {} with the task {}, which is not the "
                    "task it was asked to update",
                    id, outcome->task.id)));
  }
  // Maps each field the plug-in can report to whether the update asked for it. Metadata counts as
  // named by a set or by a removal. The `false` after the switch covers a value outside the listed
  // fields.
  const auto named = [&update](api::UpdatedField field) {
    switch (field) {
      case api::UpdatedField::title:
        return update.title.has_value();
      case api::UpdatedField::content:
        return update.content.has_value();
      case api::UpdatedField::status:
        return update.status.has_value();
      case api::UpdatedField::priority:
        return update.priority.has_value();
      case api::UpdatedField::metadata:
        return !update.metadata_set.empty() || !update.metadata_remove.empty();
      case api::UpdatedField::delivers:
        return update.delivers.has_value();
      case api::UpdatedField::depends_on:
        return update.depends_on.has_value();
    }
    return false;
  };
  // For an update naming only the title, an answer of {title} or of nothing written is accepted,
  // while {title, status} is malformed. Reporting fewer fields than named is fine, as a value may
  // already have been in place.
  for (const auto field : outcome->written) {
    if (!named(field)) {
      return refusal(api::SourceError::malformed(
          fmt::format("the plugin answered update_task for {} saying it wrote {}, which the "
                      "update did not name",
                      id, api::word(field))));
    }
  }
  return std::move(outcome);
}

api::SourceResult<std::optional<api::TaskUpdateOutcome>> SubprocessSource::update_task_by_write(
    const api::NativeId& id, const api::TaskUpdate& update) {
  // Stands in for a targeted update by reading the task, applying the change here, writing the
  // whole task and reading it again. That is up to three kinds of request, and a task that is
  // absent ends it after the first.
  auto read = get_task(id);
  if (!read) return std::unexpected(std::move(read).error());
  if (!*read) return std::nullopt;
  // The state before the change is kept to the end: it decides whether a write is needed, which
  // fields changed, and what `delivers_before` holds.
  const api::Task before = std::move(**read);
  api::Task after = api::apply_task_update(before, update);

  std::vector<api::DependencyEdge> depends_on;
  bool dependencies_changed = false;
  if (update.depends_on) {
    // The current edges are read even though they will be replaced, because only a comparison
    // tells whether the named edges change anything. Naming the edges already stored leaves
    // `dependencies_changed` false.
    auto current = collect_dependencies(id);
    if (!current) return std::unexpected(std::move(current).error());
    dependencies_changed = !api::same_dependency_edges(*current, *update.depends_on);
    depends_on = *update.depends_on;
  } else if (after != before) {
    // The whole-task write replaces the edges too, so it must carry them.
    auto current = collect_dependencies(id);
    if (!current) return std::unexpected(std::move(current).error());
    depends_on = std::move(*current);
  }
  // Nothing would change, so no write is sent and `written` is empty. The edges need their own
  // flag because they are not part of the task record being compared.
  if (after == before && !dependencies_changed) {
    return api::TaskUpdateOutcome{
        .task = before, .written = {}, .delivers_before = before.delivers};
  }

  // The target is the id asked for, which makes this an overwrite, and `depends_on` is the full
  // list that should remain. `after` and `depends_on` are moved away here and must not be used
  // below.
  auto written = write_task(
      api::TaskWrite{.item = std::move(after), .target = id, .depends_on = std::move(depends_on)});
  if (!written) return std::unexpected(std::move(written).error());
  // A different id would mean that the write landed on another task or made a new one, so the
  // update is not reported as done.
  if (*written != id) {
    return refusal(api::SourceError::malformed(fmt::format(
        "task {} was updated, and the source answered that it wrote {}", id, *written)));
  }
  // The task is read again because the outcome reports what the plug-in holds now, which need not
  // equal what was sent.
  auto back = get_task(id);
  if (!back) return std::unexpected(std::move(back).error());
  if (!*back) {
    return refusal(api::SourceError::malformed(
        fmt::format("task {} was updated and then could not be read back", id)));
  }
  // The fields are worked out from the task read back, not from the one sent, so a change the
  // plug-in did not keep is not claimed. A change of edges cannot be seen in the task and is added
  // from the flag.
  auto fields = api::changed_update_fields(update, before, **back);
  if (dependencies_changed) fields.insert(api::UpdatedField::depends_on);
  return api::TaskUpdateOutcome{
      .task = std::move(**back), .written = std::move(fields), .delivers_before = before.delivers};
}

api::SourceResult<std::vector<api::DependencyEdge>> SubprocessSource::collect_dependencies(
    const api::NativeId& id) {
  // A plug-in handing back the cursor it was given answers every call in
  // time, so no deadline would end this walk.
  CursorGuard guard(kReadingUpdateDependencies);
  // An edge answered twice would be written back twice.
  RowsSeen seen(kReadingUpdateDependencies);
  // Uses the plug-in's largest page, raised to at least 1. With a page size of 2 and three edges
  // the walk takes two requests, the second with the cursor of the first answer.
  api::PageRequest request{.cursor = {},
                           .limit = std::max<std::uint32_t>(capabilities().max_page_size, 1)};
  std::vector<api::DependencyEdge> edges;
  while (true) {
    guard.sent(request.cursor);
    auto page = task_dependencies(id, api::Direction::depends_on, request);
    if (!page) return std::unexpected(std::move(page).error());
    // The identities are checked before the edges are moved out, while they are still whole.
    // `seen` lives across pages, so an edge repeated on a later page is caught as well as one
    // repeated within a page.
    for (const auto& edge : page->items) {
      if (auto twice = seen.check(row_identity(edge))) return std::unexpected(std::move(*twice));
    }
    const std::size_t rows = page->items.size();
    std::move(page->items.begin(), page->items.end(), std::back_inserter(edges));
    // The only successful way out: the edges are returned once the plug-in offers no further page.
    // An error on any page drops what was gathered, because writing back a partial list would
    // remove the edges not yet read.
    if (!page->next) return edges;
    // Checked before the cursor is taken over for the next request, since the move on the
    // following line empties `page->next`.
    if (auto repeated = guard.check(page->next, rows)) return std::unexpected(std::move(*repeated));
    request.cursor = std::move(page->next);
  }
}

}  // namespace veltrax::core::subprocess
