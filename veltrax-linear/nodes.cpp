/*
 * Turns the JSON nodes Linear answers into the plugin API's tasks, projects, documents, comments,
 * labels and dependency edges. The three item readers share one path: the text is split at its
 * metadata slot, reserved keys are lifted out of the metadata into typed fields, and the remaining
 * metadata goes to the item. Functions keep no state between calls and stop at the first malformed
 * field, so a caller gets a whole item or page, or an error. Order matters inside the readers,
 * because reserved keys must be taken before the metadata is moved away, and a location derived
 * before its url is.
 */
#include "veltrax-linear/nodes.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "veltrax-linear/fields.hpp"
#include "veltrax-linear/slot.hpp"
#include "veltrax-plugin-api/metadata.hpp"

namespace veltrax::linear {

namespace {

using api::SourceError;

// The member, or null when the node is no object or lacks it.
const nlohmann::json* node_member(const nlohmann::json& node, std::string_view name) {
  // A member that is present but null gives a pointer to that JSON null, not `nullptr`. Callers
  // rely on the difference: for a comment's `user`, absence is an error while null means there is
  // no author. The pointer refers into `node` and must not outlive it.
  if (!node.is_object()) return nullptr;
  const auto found = node.find(name);
  return found == node.end() ? nullptr : &*found;
}

SourceError node_malformed(std::string message) {
  return SourceError::malformed(std::move(message));
}

// What the items of every kind share: the text split at its slot, the
// reserved keys read, the url and its location.
struct NodeCommon {
  // The text without its slot, as a reader should see it.
  std::optional<std::string> content;
  // Starts as everything in the slot and shrinks as reserved keys are taken out; what is left at
  // the end becomes the item's own metadata.
  api::Metadata metadata;
  std::vector<api::Repository> repositories;
  api::Classification classification = api::Classification::public_;
  std::optional<std::string> url;
};

// A missing key is no error, so callers need not check for it first.
void drop_metadata_key(api::Metadata& metadata, std::string_view key) {
  if (const auto found = metadata.find(key); found != metadata.end()) metadata.erase(found);
}

// `text_member` is `description` or `content`; a project or document drops
// the delivery keys unread.
SourceResult<NodeCommon> read_node_common(const nlohmann::json& node, std::string_view text_member,
                                          bool drop_delivery) {
  // Absent text is passed on as an empty optional, so an item without a description or content
  // still goes through the split.
  auto text = optional_string(node, text_member);
  if (!text) return std::unexpected(std::move(text.error()));
  auto split = split_metadata_slot(*text);
  if (!split) return std::unexpected(std::move(split.error()));
  // The three empty initialisers are placeholders; repositories, classification and url are each
  // assigned below before `common` is returned.
  NodeCommon common{std::move(split->content), std::move(split->metadata), {}, {}, {}};
  // Tasks pass false here because `read_issue_node` takes these two keys itself and needs them
  // still present. For projects and documents they go before anything parses them, so a malformed
  // value there can't fail the read.
  if (drop_delivery) {
    drop_metadata_key(common.metadata, api::DELIVERS_METADATA_KEY);
    drop_metadata_key(common.metadata, api::DELIVERED_BY_METADATA_KEY);
  }
  auto repositories = api::repositories_from_metadata(common.metadata);
  if (!repositories) return std::unexpected(node_malformed(std::move(repositories.error())));
  common.repositories = std::move(*repositories);
  // Read first and dropped just after: the value lives on in the typed field, and leaving the key
  // as well would give the item two records of it that could disagree.
  auto classification = api::classification_from_metadata(common.metadata);
  if (!classification) return std::unexpected(node_malformed(std::move(classification.error())));
  common.classification = *classification;
  drop_metadata_key(common.metadata, api::CLASSIFICATION_METADATA_KEY);
  auto url = optional_string(node, "url");
  if (!url) return std::unexpected(std::move(url.error()));
  common.url = std::move(*url);
  return common;
}

struct NodeDates {
  std::optional<api::Timestamp> created_at;
  std::optional<api::Timestamp> updated_at;
};

// The first bad timestamp ends the read, but a date that comes back as an empty optional is kept
// as such, so an item may lack either one.
SourceResult<NodeDates> read_node_dates(const nlohmann::json& node) {
  auto created = timestamp_field(node, "createdAt");
  if (!created) return std::unexpected(std::move(created.error()));
  auto updated = timestamp_field(node, "updatedAt");
  if (!updated) return std::unexpected(std::move(updated.error()));
  return NodeDates{*created, *updated};
}

// `member` read as a status; its absence is "missing {member}".
SourceResult<api::Status> read_status_member(const nlohmann::json& node, std::string_view member,
                                             const api::StatusMapping& mapping,
                                             api::ItemKind kind) {
  const nlohmann::json* status = node_member(node, member);
  // Only an absent member is reported here. One that is present but null goes on to
  // `read_item_status`, which then fails on its missing name.
  if (status == nullptr) return std::unexpected(node_malformed(fmt::format("missing {}", member)));
  return read_item_status(*status, mapping, kind);
}

// The caller supplies the whole message, because projects and tasks word it differently.
SourceResult<std::vector<api::Label>> read_labels_member(const nlohmann::json& node,
                                                         std::string_view missing) {
  const nlohmann::json* labels = node_member(node, "labels");
  if (labels == nullptr) return std::unexpected(node_malformed(std::string(missing)));
  return read_label_nodes(*labels);
}

// An invalid source name becomes no name, not an error, so a task can still be read without one.
// `read_slot_depends_on` treats the same failure as an error.
std::optional<api::SourceName> reference_source(std::string_view source_name) {
  auto name = api::SourceName::create(source_name);
  if (!name) return std::nullopt;
  return std::move(*name);
}

}  // namespace

SourceResult<api::Task> read_issue_node(const nlohmann::json& node, std::string_view source_name,
                                        const api::StatusMapping& mapping) {
  auto common = read_node_common(node, "description", false);
  if (!common) return std::unexpected(std::move(common.error()));
  api::Task task;
  // Read ahead of the other fields because both delivery lists below need the task's id to
  // interpret their entries.
  auto id = required_string(node, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  task.id = std::string(*id);
  // Removes the key from the metadata as it reads it, so this has to happen before the metadata is
  // moved into the task. The same goes for `delivered_by`.
  auto delivers = take_ref_list(common->metadata, api::DELIVERS_METADATA_KEY, task.id, source_name);
  if (!delivers) return std::unexpected(std::move(delivers.error()));
  auto delivered_by =
      take_ref_list(common->metadata, api::DELIVERED_BY_METADATA_KEY, task.id, source_name);
  if (!delivered_by) return std::unexpected(std::move(delivered_by.error()));
  auto key = required_string(node, "identifier");
  if (!key) return std::unexpected(std::move(key.error()));
  auto title = required_string(node, "title");
  if (!title) return std::unexpected(std::move(title.error()));
  auto status = read_status_member(node, "state", mapping, api::ItemKind::task);
  if (!status) return std::unexpected(std::move(status.error()));
  auto priority = read_priority(node);
  if (!priority) return std::unexpected(std::move(priority.error()));
  auto labels = read_labels_member(node, "missing labels");
  if (!labels) return std::unexpected(std::move(labels.error()));
  // Kept as an optional reference, since an issue may belong to no project.
  auto project = project_ref(node);
  if (!project) return std::unexpected(std::move(project.error()));
  auto dates = read_node_dates(node);
  if (!dates) return std::unexpected(std::move(dates.error()));

  // Assignment starts after the last check that can fail, which lets the parts of `common` be
  // moved out without leaving a half-built task on an error path.
  task.key = std::string(*key);
  task.title = std::string(*title);
  task.content = std::move(common->content);
  task.status = std::move(*status);
  task.priority = *priority;
  task.labels = std::move(*labels);
  task.project = std::move(*project);
  // Derived before the next line moves the url out; swapped, the location would be worked out from
  // a moved-from string.
  task.location = location_from_url(common->url);
  task.url = std::move(common->url);
  task.created_at = dates->created_at;
  task.updated_at = dates->updated_at;
  task.metadata = std::move(common->metadata);
  task.repositories = std::move(common->repositories);
  task.delivers = std::move(*delivers);
  task.delivered_by = std::move(*delivered_by);
  task.classification = common->classification;
  return task;
}

SourceResult<api::Project> read_project_node(const nlohmann::json& node,
                                             const api::StatusMapping& mapping) {
  // The text member is `content` here, not `description` as for issues, and the delivery keys are
  // dropped unread.
  auto common = read_node_common(node, "content", true);
  if (!common) return std::unexpected(std::move(common.error()));
  auto id = required_string(node, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  // Linear calls it `name` on a project; it becomes the item's title below.
  auto name = required_string(node, "name");
  if (!name) return std::unexpected(std::move(name.error()));
  auto status = read_status_member(node, "status", mapping, api::ItemKind::project);
  if (!status) return std::unexpected(std::move(status.error()));
  auto labels = read_labels_member(node, "missing project labels");
  if (!labels) return std::unexpected(std::move(labels.error()));
  auto dates = read_node_dates(node);
  if (!dates) return std::unexpected(std::move(dates.error()));

  api::Project project;
  project.id = std::string(*id);
  project.title = std::string(*name);
  project.content = std::move(common->content);
  project.status = std::move(*status);
  project.labels = std::move(*labels);
  // Comes before the url is moved on the next line, as in `read_issue_node`.
  project.location = location_from_url(common->url);
  project.url = std::move(common->url);
  project.created_at = dates->created_at;
  project.updated_at = dates->updated_at;
  project.metadata = std::move(common->metadata);
  project.repositories = std::move(common->repositories);
  project.classification = common->classification;
  return project;
}

// Takes no status mapping and reads no status or labels, because a Linear document has neither.
// What it shares with the other two readers is the slot, the url and the dates.
SourceResult<api::Document> read_document_node(const nlohmann::json& node) {
  auto common = read_node_common(node, "content", true);
  if (!common) return std::unexpected(std::move(common.error()));
  auto id = required_string(node, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto title = required_string(node, "title");
  if (!title) return std::unexpected(std::move(title.error()));
  auto project = project_ref(node);
  if (!project) return std::unexpected(std::move(project.error()));
  auto dates = read_node_dates(node);
  if (!dates) return std::unexpected(std::move(dates.error()));

  api::Document document;
  document.id = std::string(*id);
  document.title = std::string(*title);
  document.content = std::move(common->content);
  document.project = std::move(*project);
  // The location needs the url intact, so it precedes the move.
  document.location = location_from_url(common->url);
  document.url = std::move(common->url);
  document.created_at = dates->created_at;
  document.updated_at = dates->updated_at;
  document.metadata = std::move(common->metadata);
  document.repositories = std::move(common->repositories);
  document.classification = common->classification;
  return document;
}

SourceResult<api::Comment> read_comment_node(const nlohmann::json& node) {
  const nlohmann::json* user = node_member(node, "user");
  // A missing `user` means the query did not ask for it or the answer is broken, and that must not
  // pass for a comment without an author.
  if (user == nullptr) return std::unexpected(node_malformed("missing comment user field"));
  api::Comment comment;
  // A null user leaves `author` empty; a user object without a `displayName` is an error.
  if (!user->is_null()) {
    auto author = required_string(*user, "displayName");
    if (!author) return std::unexpected(std::move(author.error()));
    comment.author = std::string(*author);
  }
  auto id = required_backend_id(node, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto dates = read_node_dates(node);
  if (!dates) return std::unexpected(std::move(dates.error()));
  auto body = required_string(node, "body");
  if (!body) return std::unexpected(std::move(body.error()));
  auto url = optional_string(node, "url");
  if (!url) return std::unexpected(std::move(url.error()));
  comment.id = std::string(*id);
  comment.created_at = dates->created_at;
  comment.updated_at = dates->updated_at;
  comment.body = std::string(*body);
  comment.url = std::move(*url);
  // Runs last, on the complete comment, because it works on the finished value and may answer a
  // changed comment.
  return api::parse_comment_origin_marker(std::move(comment));
}

SourceResult<api::Label> read_label_node(const nlohmann::json& node) {
  auto id = required_string(node, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto name = required_string(node, "name");
  if (!name) return std::unexpected(std::move(name.error()));
  auto color = optional_string(node, "color");
  if (!color) return std::unexpected(std::move(color.error()));
  // The color is optional and kept empty when absent; id and name are required.
  return api::Label{std::string(*id), std::string(*name), std::move(*color)};
}

// Takes the connection object, not the array, so callers pass the `labels` member as it came. An
// empty `nodes` array gives an empty list; a missing one, or one that is no array, is an error.
SourceResult<std::vector<api::Label>> read_label_nodes(const nlohmann::json& connection) {
  const nlohmann::json* nodes = node_member(connection, "nodes");
  if (nodes == nullptr || !nodes->is_array()) {
    return std::unexpected(node_malformed("missing label nodes"));
  }
  std::vector<api::Label> labels;
  labels.reserve(nodes->size());
  for (const nlohmann::json& node : *nodes) {
    auto label = read_label_node(node);
    // One bad label fails the whole list, since a shortened list would look like labels had been
    // removed.
    if (!label) return std::unexpected(std::move(label.error()));
    labels.push_back(std::move(*label));
  }
  return labels;
}

SourceResult<api::Status> read_item_status(const nlohmann::json& node,
                                           const api::StatusMapping& mapping, api::ItemKind kind) {
  auto name = required_string(node, "name");
  if (!name) return std::unexpected(std::move(name.error()));
  // The state's `type` is not read: a state the mapping does not name is
  // `unknown`, whatever Linear calls its type.
  const auto category = api::category_for_status_name(mapping, kind, *name);
  // The original name is kept beside the category, so a state the mapping lacks, say "Triage",
  // comes back as `unknown` with "Triage" still readable.
  return api::Status{category.value_or(api::StatusCategory::unknown), std::string(*name)};
}

SourceResult<std::vector<api::TaskRef>> take_ref_list(api::Metadata& metadata, std::string_view key,
                                                      const api::NativeId& task_id,
                                                      std::string_view source_name) {
  const auto found = metadata.find(key);
  // No key means an empty list, and the metadata is left untouched.
  if (found == metadata.end()) return std::vector<api::TaskRef>{};
  // The value is moved out before the entry is erased, since erasing destroys it and would leave
  // the parser below with a dangling reference. The key is gone from the metadata even when the
  // parsing then fails.
  const nlohmann::json stored = std::move(found->second);
  metadata.erase(found);
  auto list = api::read_task_ref_list(key, task_id, reference_source(source_name), &stored);
  if (!list) return std::unexpected(node_malformed(std::move(list.error())));
  return std::move(*list);
}

SourceResult<api::Page<api::Comment>> read_comment_page(const nlohmann::json& issue) {
  const nlohmann::json* comments = node_member(issue, "comments");
  if (comments == nullptr) return std::unexpected(node_malformed("missing comments connection"));
  const nlohmann::json* nodes = node_member(*comments, "nodes");
  // An issue with no comments has an empty array and gives an empty page; an absent array is an
  // error, not zero comments.
  if (nodes == nullptr || !nodes->is_array()) {
    return std::unexpected(node_malformed("missing comment nodes"));
  }
  api::Page<api::Comment> page;
  page.items.reserve(nodes->size());
  for (const nlohmann::json& node : *nodes) {
    auto comment = read_comment_node(node);
    if (!comment) return std::unexpected(std::move(comment.error()));
    page.items.push_back(std::move(*comment));
  }
  // Linear answers the last comments oldest first; a page goes newest first.
  std::ranges::reverse(page.items);
  const nlohmann::json* info = node_member(*comments, "pageInfo");
  if (info == nullptr) return std::unexpected(node_malformed("missing pageInfo"));
  const nlohmann::json* older = node_member(*info, "hasPreviousPage");
  if (older == nullptr || !older->is_boolean()) {
    return std::unexpected(node_malformed("missing boolean pageInfo.hasPreviousPage"));
  }
  // Paging goes backwards: older comments lie before this page, so the flag is `hasPreviousPage`
  // and the cursor is `startCursor`, which marks the oldest comment received. With c3, c2, c1 on
  // this page, the next one continues from before c1. When the flag is false the cursor is not
  // read and `next` stays empty.
  if (older->get<bool>()) {
    auto cursor = required_string(*info, "startCursor");
    if (!cursor) return std::unexpected(std::move(cursor.error()));
    page.next = api::Cursor{std::string(*cursor)};
  }
  return page;
}

SourceResult<std::optional<std::string>> comment_issue_ref(const nlohmann::json& comment) {
  const nlohmann::json* issue = node_member(comment, "issue");
  // Absence and null differ here too: a comment without the field is malformed, while a null issue
  // answers an empty optional, meaning the comment belongs to no issue.
  if (issue == nullptr) return std::unexpected(node_malformed("missing comment issue field"));
  if (issue->is_null()) return std::nullopt;
  auto id = required_backend_id(*issue, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  return std::string(*id);
}

std::optional<RelationMeaning> relation_meaning(api::ItemKind kind, std::string_view type) {
  // `subject_depends`, the second value, tells whether the item that owns the relation is the one
  // that depends. A project "dependency" has it true. An issue's "blocks" has it false, because
  // the owner blocks and the other side waits. An unknown type gives an empty optional, which
  // `read_relation_page` reports as an error.
  if (kind == api::ItemKind::project) {
    if (type == "dependency") return RelationMeaning{api::DependencyKind::blocks, true};
    return std::nullopt;
  }
  if (type == "blocks") return RelationMeaning{api::DependencyKind::blocks, false};
  // A related pair has no real order; true makes the owner count as the dependent end, so the edge
  // shows up in one direction and not in both.
  if (type == "related") return RelationMeaning{api::DependencyKind::related, true};
  return std::nullopt;
}

SourceResult<api::Page<api::DependencyEdge>> read_relation_page(const nlohmann::json& data,
                                                                api::ItemKind kind,
                                                                const api::NativeId& id,
                                                                bool inverse,
                                                                api::Direction direction) {
  const bool is_task = kind == api::ItemKind::task;
  // The inverse list holds relations owned by the other side, so the owner and the related item
  // swap roles when each node is read below.
  const std::string_view connection_name = inverse ? "inverseRelations" : "relations";
  const nlohmann::json* item = node_member(data, is_task ? "issue" : "project");
  const nlohmann::json* connection =
      item == nullptr ? nullptr : node_member(*item, connection_name);
  if (connection == nullptr) {
    return std::unexpected(node_malformed(fmt::format("missing {}", connection_name)));
  }
  const nlohmann::json* nodes = node_member(*connection, "nodes");
  if (nodes == nullptr || !nodes->is_array()) {
    return std::unexpected(node_malformed("missing relation nodes"));
  }
  const bool forward = direction == api::Direction::depends_on;
  api::Page<api::DependencyEdge> page;
  for (const nlohmann::json& node : *nodes) {
    // The far end is the node's `issue` or `project` on an inverse list, and its `relatedIssue` or
    // `relatedProject` otherwise. The project name is tried when the issue name is absent, so one
    // loop serves both kinds.
    const nlohmann::json* other = node_member(node, inverse ? "issue" : "relatedIssue");
    if (other == nullptr) other = node_member(node, inverse ? "project" : "relatedProject");
    const nlohmann::json* other_id = other == nullptr ? nullptr : node_member(*other, "id");
    if (other_id == nullptr || !other_id->is_string()) {
      return std::unexpected(node_malformed("missing related id"));
    }
    const nlohmann::json* type = node_member(node, "type");
    // The type is checked on each node, even on those the direction filter would skip, so a
    // malformed relation fails the page in either direction.
    if (type == nullptr || !type->is_string()) {
      return std::unexpected(node_malformed("missing relation type"));
    }
    const auto& type_text = type->get_ref<const std::string&>();
    const auto meaning = relation_meaning(kind, type_text);
    // An unknown type is an error and not skipped, because a dropped relation would read as a
    // missing dependency.
    if (!meaning) {
      return std::unexpected(node_malformed(fmt::format(
          "invalid relation type: {} on a {} relation", type_text, is_task ? "issue" : "project")));
    }
    // The item depends on the other side when it is the dependent end.
    const bool item_depends = inverse != meaning->subject_depends;
    // Relations pointing the other way are left out silently, so a page can hold fewer edges than
    // there were nodes, or none, and still have a next cursor. Callers must follow the cursor, not
    // the count.
    if (item_depends != forward) continue;
    auto here = api::DependencyEndpoint::local(id, kind);
    auto there = api::DependencyEndpoint::local(other_id->get<std::string>(), kind);
    // An edge runs from the dependent item to what it depends on. When the dependents are asked
    // for, the far side is the dependent one, so the ends are swapped before the edge is built.
    if (!forward) std::swap(here, there);
    page.items.push_back({std::move(here), std::move(there), meaning->kind});
  }
  auto next = read_next_cursor(*connection);
  if (!next) return std::unexpected(std::move(next.error()));
  // Set from the connection's own paging and not from the filtered edges; without a next cursor
  // the page is the last.
  if (*next) page.next = api::Cursor{std::move(**next)};
  return page;
}

SourceResult<std::vector<api::DependencyEndpoint>> read_slot_depends_on(
    const nlohmann::json& data, api::ItemKind kind, const api::NativeId& id,
    std::string_view source_name) {
  // Issues keep their slot in `description` and projects in `content`, so the kind picks both the
  // item's name in the answer and the text member.
  const bool is_task = kind == api::ItemKind::task;
  const std::string_view item_name = is_task ? "issue" : "project";
  const nlohmann::json* item = node_member(data, item_name);
  if (item == nullptr) return std::unexpected(node_malformed(fmt::format("missing {}", item_name)));
  auto text = optional_string(*item, is_task ? "description" : "content");
  if (!text) return std::unexpected(std::move(text.error()));
  auto split = split_metadata_slot(*text);
  if (!split) return std::unexpected(std::move(split.error()));
  // The source name must be valid here, because the recorded edges are read relative to it.
  auto source = api::SourceName::create(source_name);
  if (!source) return std::unexpected(std::move(source.error()));
  // Reads the dependencies from the metadata slot and not from Linear's relations, so it can also
  // find edges that have no relation in Linear.
  auto edges = api::DependencyEdge::recorded(split->metadata, *source, kind, id, std::nullopt);
  if (!edges) return std::unexpected(node_malformed(std::move(edges.error())));
  std::vector<api::DependencyEndpoint> endpoints;
  endpoints.reserve(edges->size());
  // Only the far end of each edge is kept, in the order recorded; the near end is the item the
  // caller asked about.
  for (auto& edge : *edges) endpoints.push_back(std::move(edge.to));
  return endpoints;
}

}  // namespace veltrax::linear
