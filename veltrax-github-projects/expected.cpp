/*
 * Turns a GraphQL request and its result into a report of the part written, the outcome and the
 * new field values, and keeps the lock-guarded state such reports feed. expected_write_report
 * drives the work: it names the part, classifies the result, and for a landed mutation has
 * write_part_fields pull the values and the issue node out of the answer. From that node comes
 * either a full primed context or, when something is incomplete, just the change token, and the
 * issue's comment list goes into PrimedState. Reports are held between begin_collecting and
 * take_collected.
 */
#include "veltrax-github-projects/expected.hpp"

#include <algorithm>

#include "platform/ascii.hpp"
#include "veltrax-github-projects/board_item.hpp"
#include "veltrax-github-projects/change_token.hpp"
#include "veltrax-github-projects/convert.hpp"
#include "veltrax-github-projects/fields.hpp"
#include "veltrax-github-projects/operations.hpp"
#include "veltrax-github-projects/source.hpp"
#include "veltrax-github-projects/transport.hpp"
#include "veltrax-plugin-api/asset.hpp"

namespace veltrax::github {

namespace {

// Compares the texts and not the addresses, so a document matches wherever its string is stored;
// one changed character makes it a different document.
bool is_one_of(std::string_view document, std::initializer_list<const std::string*> rows) {
  return std::ranges::any_of(rows, [&](const std::string* row) { return *row == document; });
}

// Lowers ASCII letters and no others, which is enough for the fixed English phrases
// request_outcome_of searches for.
std::string lowered_ascii(std::string_view text) {
  std::string lowered(text);
  std::ranges::transform(lowered, lowered.begin(), platform::ascii_lower);
  return lowered;
}

// A copy of the value at `pointer`, or null.
nlohmann::json copy_at(const nlohmann::json& value, std::string_view pointer) {
  const nlohmann::json* found = json_at(value, pointer);
  return found == nullptr ? nlohmann::json() : *found;
}

// The three keys are present in each result; what the comment lacks is null, so a null comment
// gives an object of three nulls.
nlohmann::json comment_fields(const nlohmann::json& comment) {
  return {{"id", copy_at(comment, "/id")},
          {"url", copy_at(comment, "/url")},
          {"body", copy_at(comment, "/body")}};
}

// The written item's own membership among its content's: the one with the
// item's id (the first without a string id when the item has none).
const nlohmann::json* written_membership(const nlohmann::json& item) {
  const nlohmann::json* item_id = json_at(item, "/id");
  const bool item_has_id = item_id != nullptr && item_id->is_string();
  const nlohmann::json* memberships = json_at(item, "/content/projectItems/nodes");
  if (memberships == nullptr || !memberships->is_array()) return nullptr;
  for (const nlohmann::json& node : *memberships) {
    const nlohmann::json* node_id = json_at(node, "/id");
    const bool node_has_id = node_id != nullptr && node_id->is_string();
    // An item with id "P1" matches the node whose id is "P1", not the first node; an item without
    // a string id takes the first node that also lacks one.
    if (item_has_id ? node_has_id && *node_id == *item_id : !node_has_id) return &node;
  }
  return nullptr;
}

// The field a write of `/input/fieldId` set, named and valued as the written
// item's membership shows it; the field id with null when it shows nothing.
void add_field_write_entry(nlohmann::json& fields, const nlohmann::json& variables,
                           const nlohmann::json* item) {
  const nlohmann::json* field_id = json_at(variables, "/input/fieldId");
  // Without a string field id there is nothing to name the entry by, so no entry is added.
  if (field_id == nullptr || !field_id->is_string()) return;
  const std::string& id = field_id->get_ref<const std::string&>();
  const nlohmann::json* membership = item == nullptr ? nullptr : written_membership(*item);
  const nlohmann::json* values =
      membership == nullptr ? nullptr : json_at(*membership, "/fieldValues/nodes");
  if (values != nullptr && values->is_array()) {
    for (const nlohmann::json& value : *values) {
      const nlohmann::json* value_field = json_at(value, "/field/id");
      if (value_field == nullptr || *value_field != *field_id) continue;
      const nlohmann::json* name = json_at(value, "/field/name");
      const nlohmann::json* shown = json_at(value, "/name");
      // A single-select value shows its choice as `name` and a text value as `text`, so the second
      // is tried when the first is absent.
      if (shown == nullptr) shown = json_at(value, "/text");
      // The field's name is the preferred key; the id stands in when the answer gives no string
      // name.
      fields[name != nullptr && name->is_string() ? name->get<std::string>() : id] =
          shown == nullptr ? nlohmann::json() : *shown;
      return;
    }
  }
  // Reached when the item, its membership or the field's value is not in the answer, as after a
  // clear; the null entry still records that the field was written.
  fields[id] = nullptr;
}

}  // namespace

// The answer may be out of date once the lock is released, which is why collect_request tests
// again under its own lock.
bool PrimedState::is_collecting() const {
  const std::lock_guard lock(collected_mutex_);
  return collected_.has_value();
}

void PrimedState::begin_collecting() {
  const std::lock_guard lock(collected_mutex_);
  // An engaged optional is what marks a running collection, even while its list is still empty.
  collected_.emplace();
}

void PrimedState::collect_request(api::SentRequest report) {
  const std::lock_guard lock(collected_mutex_);
  if (collected_) collected_->push_back(std::move(report));
}

std::vector<api::SentRequest> PrimedState::take_collected() {
  const std::lock_guard lock(collected_mutex_);
  std::vector<api::SentRequest> taken =
      std::move(collected_).value_or(std::vector<api::SentRequest>{});
  // Moving out of an optional leaves it engaged, so without this reset the collection would seem
  // to go on.
  collected_.reset();
  return taken;
}

void PrimedState::set_issue_comments(const std::string& issue_id,
                                     std::optional<std::vector<RememberedComment>> comments) {
  // An empty list is stored and means the issue has no comments; passing nullopt removes the entry
  // and means nothing is known about them.
  const std::lock_guard lock(issue_comments_mutex_);
  if (comments) {
    issue_comments_.insert_or_assign(issue_id, std::move(*comments));
  } else {
    issue_comments_.erase(issue_id);
  }
}

std::optional<std::vector<RememberedComment>> PrimedState::issue_comments(
    std::string_view issue_id) const {
  const std::lock_guard lock(issue_comments_mutex_);
  const auto found = issue_comments_.find(issue_id);
  if (found == issue_comments_.end()) return std::nullopt;
  // Returns a copy made under the lock, so a later replacement of the list cannot touch what the
  // caller holds.
  return found->second;
}

std::optional<std::vector<std::pair<std::string, std::string>>> PrimedState::issue_comment_bodies(
    std::string_view issue_id) const {
  const std::lock_guard lock(issue_comments_mutex_);
  const auto found = issue_comments_.find(issue_id);
  if (found == issue_comments_.end()) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(found->second.size());
  for (const RememberedComment& held : found->second) {
    // Takes the body as GitHub stores it and not comment.body, from which the origin marker has
    // been taken off.
    pairs.emplace_back(held.comment.id, held.stored_body);
  }
  return pairs;
}

void PrimedState::set_primed_values(const std::string& item_id, PrimedValues values) {
  const std::lock_guard lock(primed_values_mutex_);
  primed_values_.insert_or_assign(item_id, std::move(values));
}

std::optional<PrimedValues> PrimedState::primed_values(std::string_view item_id) const {
  const std::lock_guard lock(primed_values_mutex_);
  const auto found = primed_values_.find(item_id);
  if (found == primed_values_.end()) return std::nullopt;
  return found->second;
}

void PrimedState::forget_primed(const std::string& item_id) {
  {
    // The inner block releases this lock before the next is taken, so the two mutexes need no
    // fixed order between them.
    const std::lock_guard lock(primed_values_mutex_);
    primed_values_.erase(item_id);
  }
  const std::lock_guard lock(forgotten_mutex_);
  forgotten_.insert(item_id);
}

PrimedFieldValue PrimedState::primed_field_value(std::string_view item_id,
                                                 std::string_view key) const {
  const std::lock_guard lock(primed_values_mutex_);
  const auto found = primed_values_.find(item_id);
  // The default result is not_primed, so an item with no entry and one whose entry is not usable
  // look the same to the caller.
  if (found == primed_values_.end() || !found->second.usable) return {};
  // This inner map has no transparent comparator, unlike the outer one, so the key has to become a
  // string first.
  const auto value = found->second.values.find(std::string(key));
  if (value == found->second.values.end()) return {PrimedFieldValue::State::not_held, {}};
  return {PrimedFieldValue::State::held, value->second};
}

bool PrimedState::is_primed_or_forgotten(std::string_view item_id) const {
  {
    const std::lock_guard lock(primed_values_mutex_);
    // An entry counts here even when it is not usable, which differs from primed_field_value.
    if (primed_values_.contains(item_id)) return true;
  }
  const std::lock_guard lock(forgotten_mutex_);
  return forgotten_.contains(item_id);
}

void PrimedState::clear_forgotten() {
  const std::lock_guard lock(forgotten_mutex_);
  forgotten_.clear();
}

const std::string* expected_mutation_documents(std::string_view document) {
  return whole_issue_variant(document);
}

// Members of these four names are overwritten and the rest, such as `input`, stay. The parameter
// is a copy, so the caller's variables do not change.
nlohmann::json whole_issue_variables(nlohmann::json variables) {
  if (!variables.is_object()) return variables;
  variables["first"] = 100;
  variables["nestedFirst"] = 50;
  variables["boardItems"] = 3;
  variables["duplicates"] = true;
  return variables;
}

// The plain and whole-issue forms of a write give the same name, so a report reads the same
// whichever was sent. A document in none of the lists falls through to its operation phrase.
std::string write_part_name(std::string_view document) {
  if (is_one_of(document, {&UPDATE_ISSUE, &UPDATE_ISSUE_WHOLE})) return "issue";
  if (is_one_of(document, {&ADD_SUB_ISSUE, &REMOVE_SUB_ISSUE})) return "project";
  if (is_one_of(document, {&ADD_BLOCKED_BY, &REMOVE_BLOCKED_BY})) return "dependencies";
  if (is_one_of(document, {&UPDATE_DRAFT})) return "draft";
  if (is_one_of(document, {&ADD_COMMENT, &EDIT_COMMENT, &DELETE_COMMENT, &ADD_COMMENT_WHOLE,
                           &EDIT_COMMENT_WHOLE})) {
    return "comment";
  }
  if (is_one_of(document, {&WRITE_FIELD, &CLEAR_FIELD, &WRITE_FIELDS, &WRITE_FIELD_WHOLE,
                           &CLEAR_FIELD_WHOLE})) {
    return "fields";
  }
  return std::string(operation_phrase(document));
}

// Sorts a result three ways: landed for an answer, unknown for a request whose effect cannot be
// told, rejected for the remaining errors. An unavailable error with a message other than the two
// below is therefore rejected.
api::RequestOutcome request_outcome_of(
    const std::expected<nlohmann::json, api::SourceError>& result) {
  if (result) return {api::RequestOutcome::Landed{}};
  const api::SourceError& error = result.error();
  const std::string_view message = error.message ? std::string_view(*error.message) : "";
  // The request left and no readable answer came back: it may have landed.
  if (error.kind == api::SourceErrorKind::unavailable &&
      (message.starts_with("GitHub GraphQL request failed") ||
       message.starts_with("GitHub GraphQL response could not be read"))) {
    return {api::RequestOutcome::Unknown{error}};
  }
  // Stale marks a refusal that points at a node or option id GitHub no longer knows. The text is
  // lowered first, so "Could not resolve to a node" matches the lowercase phrase.
  bool stale = false;
  if (error.kind == api::SourceErrorKind::refused) {
    const std::string lowered = lowered_ascii(error.display());
    stale = lowered.find("could not resolve to a node") != std::string::npos ||
            lowered.find("single select option") != std::string::npos;
  }
  return {api::RequestOutcome::Rejected{error, stale}};
}

WrittenPart write_part_fields(std::string_view document, const nlohmann::json& variables,
                              const nlohmann::json& answer) {
  WrittenPart part;
  if (is_one_of(document, {&UPDATE_ISSUE, &UPDATE_ISSUE_WHOLE})) {
    part.node = json_at(answer, "/updateIssue/issue");
    const nlohmann::json* input = json_at(variables, "/input");
    // Each pair is the input's member and the issue's key for it; they differ for state. An input
    // with title and stateInput records `title` and `state` and leaves `body` out, as the write
    // did not touch it.
    for (const auto& [member, key] : {std::pair{"title", "title"}, std::pair{"body", "body"},
                                      std::pair{"stateInput", "state"}}) {
      if (input == nullptr || !input->is_object() || !input->contains(member)) continue;
      const nlohmann::json* shown =
          part.node == nullptr ? nullptr : json_at(*part.node, std::string("/") + key);
      // A value that was written but not shown is recorded as null, so the entry still tells that
      // the field was set.
      part.fields[key] = shown == nullptr ? nlohmann::json() : *shown;
    }
  } else if (is_one_of(document, {&ADD_COMMENT, &ADD_COMMENT_WHOLE})) {
    // The commented issue comes back as the mutation's subject, not under the comment itself.
    part.node = json_at(answer, "/addComment/subject");
    const nlohmann::json* comment = json_at(answer, "/addComment/commentEdge/node");
    part.fields["comment"] = comment_fields(comment == nullptr ? nlohmann::json() : *comment);
  } else if (is_one_of(document, {&EDIT_COMMENT, &EDIT_COMMENT_WHOLE})) {
    if (const nlohmann::json* comment = json_at(answer, "/updateIssueComment/issueComment")) {
      // The plain edit leaves the node null, and expected_write_report then adds neither token nor
      // context.
      if (document == EDIT_COMMENT_WHOLE) part.node = json_at(*comment, "/issue");
      part.fields["comment"] = comment_fields(*comment);
    }
  } else if (document == DELETE_COMMENT) {
    // The id comes from the variables sent, and the answer is not consulted.
    part.fields["comment"] = {{"deleted", copy_at(variables, "/input/id")}};
  } else if (is_one_of(document,
                       {&WRITE_FIELD, &WRITE_FIELD_WHOLE, &CLEAR_FIELD, &CLEAR_FIELD_WHOLE})) {
    // Set and clear answer with the same item shape under different mutation names, so just the
    // pointer differs.
    const bool clear = document == CLEAR_FIELD || document == CLEAR_FIELD_WHOLE;
    const nlohmann::json* item =
        json_at(answer, clear ? "/clearProjectV2ItemFieldValue/projectV2Item"
                              : "/updateProjectV2ItemFieldValue/projectV2Item");
    // The issue is the board item's content; the item itself is needed below for the field's
    // value.
    if (item != nullptr) part.node = json_at(*item, "/content");
    add_field_write_entry(part.fields, variables, item);
  } else if (document == WRITE_FIELDS) {
    // A combined write carries up to six inputs under these names. Each field id found is recorded
    // with null, since no value is read back from this answer, and unused names are skipped.
    for (const char* name : {"input", "second", "third", "fourth", "fifth", "sixth"}) {
      const nlohmann::json* field_id = json_at(variables, std::string("/") + name + "/fieldId");
      if (field_id != nullptr && field_id->is_string()) {
        part.fields[field_id->get<std::string>()] = nullptr;
      }
    }
  }
  return part;
}

// A missing or non-boolean flag counts as incomplete, so a shape that was not asked for is never
// taken for a whole list.
bool connection_complete_at(const nlohmann::json& value, std::string_view pointer) {
  const nlohmann::json* next = json_at(value, std::string(pointer) + "/pageInfo/hasNextPage");
  return next != nullptr && next->is_boolean() && !next->get<bool>();
}

std::optional<api::PrimedContext> primed_context_from_answer(GitHubProjectsSource& source,
                                                             const nlohmann::json& node,
                                                             std::string_view token) {
  // Tests for presence and not for a value: a member that is there but null, such as the parent of
  // an issue without one, passes.
  for (const char* pointer :
       {"/id", "/number", "/title", "/body", "/url", "/createdAt", "/state", "/stateReason",
        "/repository", "/parent", "/subIssuesSummary", "/labels/nodes", "/projectItems/nodes",
        "/comments/nodes", "/updatedAt"}) {
    if (json_at(node, pointer) == nullptr) return std::nullopt;
  }
  // A first page with more to come would prime the cache with a shortened list, so it gives no
  // context.
  if (!connection_complete_at(node, "/labels") || !connection_complete_at(node, "/comments")) {
    return std::nullopt;
  }
  // The issue may sit on several boards; owner and project number pick the membership whose fields
  // belong to this source.
  const nlohmann::json* membership = find_board_membership(*json_at(node, "/projectItems/nodes"),
                                                           source.owner, source.project_number);
  if (membership == nullptr || !connection_complete_at(*membership, "/fieldValues")) {
    return std::nullopt;
  }
  // The answer has the issue on the outside and its membership within, while read_board_item takes
  // a board item with the issue as content, so the nesting is turned round here.
  nlohmann::json item = nlohmann::json::object();
  for (const char* member : {"id", "updatedAt", "project", "fieldValues"}) {
    const nlohmann::json* value = json_at(*membership, std::string("/") + member);
    item[member] = value == nullptr ? nlohmann::json() : *value;
  }
  item["content"] = node;
  auto record = read_board_item(source, item);
  if (!record || !*record || (*record)->kind == BoardKind::document()) return std::nullopt;
  auto task = task_from_resolved(**record);
  // The task built from the node must carry the version the caller derived from the same answer;
  // otherwise the cache would hold a context under a token that does not describe it.
  if (!task || task->version != token) return std::nullopt;
  auto comments = read_comments_connection(node, task->id, std::nullopt);
  if (!comments || comments->next) return std::nullopt;
  auto uploads = api::asset_uploads_from_metadata(task->metadata);
  if (!uploads) return std::nullopt;
  api::PrimedContext context{std::move(*task),
                             std::move(comments->comments),
                             {},
                             assets_from_uploads(uploads->value_or(api::AssetUploads{}))};
  return context;
}

void remember_issue_comments(PrimedState& state, const std::string& issue_id,
                             const nlohmann::json& node) {
  const nlohmann::json* nodes = json_at(node, "/comments/nodes");
  // An incomplete list leaves the earlier memory in place, whereas an unreadable comment further
  // down removes it.
  if (nodes == nullptr || !nodes->is_array() || !connection_complete_at(node, "/comments")) return;
  std::vector<RememberedComment> remembered;
  remembered.reserve(nodes->size());
  for (const nlohmann::json& comment_node : *nodes) {
    auto comment = read_comment_node(comment_node);
    if (!comment) {
      // A list known to be wrong is worse than none.
      state.set_issue_comments(issue_id, std::nullopt);
      return;
    }
    // The body is read without a check and relies on read_comment_node having accepted the node
    // just before.
    remembered.push_back({std::move(*comment), json_at(comment_node, "/body")->get<std::string>()});
  }
  state.set_issue_comments(issue_id, std::move(remembered));
}

api::SentRequest expected_write_report(
    GitHubProjectsSource& source, std::string_view document, const nlohmann::json& variables,
    const std::expected<nlohmann::json, api::SourceError>& result) {
  api::SentRequest report;
  report.part = write_part_name(document);
  report.outcome = request_outcome_of(result);
  report.mutation = is_mutation_document(document);
  // Reads and failed writes end here, with part and outcome but no fields, and the comment memory
  // stays untouched.
  if (!report.mutation || !result) return report;
  // written.node points into `*result`, so it must not be used after the result is gone.
  WrittenPart written = write_part_fields(document, variables, *result);
  report.fields = std::move(written.fields);
  if (written.node == nullptr || written.node->is_null()) return report;
  const nlohmann::json& node = *written.node;
  if (auto token = change_token_from_node(source, node)) {
    if (auto primed = primed_context_from_answer(source, node, *token)) {
      report.answered = std::move(*primed);
    } else {
      // The token alone still tells the cache the task's new version when the answer was too
      // incomplete for a whole context.
      report.answered = api::SentRequest::Version{std::move(*token)};
    }
  }
  // Runs whether or not a token was found, since the comment list has its own test for
  // completeness.
  if (const nlohmann::json* id = json_at(node, "/id"); id != nullptr && id->is_string()) {
    remember_issue_comments(source.primed, id->get<std::string>(), node);
  }
  return report;
}

}  // namespace veltrax::github
