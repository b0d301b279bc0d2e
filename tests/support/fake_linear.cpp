/*
 * Runs a scripted Linear GraphQL endpoint for tests. A posted query is matched by its exact text
 * against a table of known documents, logged, recorded, and answered from a one-time queue, else
 * by a standing handler, else with a 500. A query that carries the team lookup beside another one
 * is split in two, and the two answers are merged. The handlers that imitate a workspace keep its
 * data in an object with its own mutex, apart from the one over queues, handlers and records.
 * Unexpected requests are collected while serving and become test failures when the fake stops.
 */
#include "tests/support/fake_linear.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/ascii.hpp"

namespace veltrax::test {

namespace {

// Ties a document to its name, used in the log, and to the exact text a client must send for it.
struct FakeLinearDocRow {
  LinearDoc doc;
  std::string_view name;
  std::string_view text;
};

// Typed from Linear's catalogue, not taken from the source, so that a text
// the source changed by mistake no longer names a document here.
constexpr std::array<FakeLinearDocRow, 39> kFakeLinearDocs{{
    {LinearDoc::team_context_query, "team_context_query",
     "query($key:String!){ organization{id} "
     "teams(first:2,filter:{key:{eqIgnoreCase:$key}}){nodes{id states(first:250){nodes{id name "
     "type} pageInfo{hasNextPage}}}} projectStatuses(first:250){nodes{id name type position} "
     "pageInfo{hasNextPage}} }"},
    {LinearDoc::workflow_state_create_mutation, "workflow_state_create_mutation",
     "mutation($input:WorkflowStateCreateInput!){ workflowStateCreate(input:$input){success "
     "workflowState{id name type}} }"},
    {LinearDoc::project_status_create_mutation, "project_status_create_mutation",
     "mutation($input:ProjectStatusCreateInput!){ projectStatusCreate(input:$input){success "
     "status{id name type position}} }"},
    {LinearDoc::viewer_query, "viewer_query", "query { viewer { id } }"},
    {LinearDoc::issue_by_id_query, "issue_by_id_query",
     "query($id:String!){ issue(id:$id){ id identifier title description url createdAt updatedAt "
     "archivedAt state{name type} priority labels{nodes{id name color}} project{id} } }"},
    {LinearDoc::issue_with_comments_query, "issue_with_comments_query",
     "query($id:String!,$last:Int,$before:String){ issue(id:$id){ id identifier title description "
     "url createdAt updatedAt archivedAt state{name type} priority labels{nodes{id name color}} "
     "project{id} comments(last:$last,before:$before){ nodes{id body url createdAt updatedAt "
     "user{displayName}} pageInfo{hasPreviousPage startCursor} } } }"},
    {LinearDoc::issue_comments_page_query, "issue_comments_page_query",
     "query($id:String!,$last:Int,$before:String){ issue(id:$id){ archivedAt "
     "comments(last:$last,before:$before){ nodes{id body url createdAt updatedAt "
     "user{displayName}} pageInfo{hasPreviousPage startCursor} } } }"},
    {LinearDoc::project_by_id_query, "project_by_id_query",
     "query($id:String!){ project(id:$id){ id name content url createdAt updatedAt archivedAt "
     "status{name type} labels{nodes{id name color}} } }"},
    {LinearDoc::document_by_id_query, "document_by_id_query",
     "query($id:String!){ document(id:$id){ id title content url createdAt updatedAt archivedAt "
     "project{id} } }"},
    {LinearDoc::comment_by_id_query, "comment_by_id_query",
     "query($id:String){ comment(id:$id){ id body archivedAt issue{id} } }"},
    {LinearDoc::issues_page_query, "issues_page_query",
     "query($first:Int!,$after:String,$filter:IssueFilter){ "
     "issues(first:$first,after:$after,filter:$filter){ nodes{id identifier title description url "
     "createdAt updatedAt state{name type} priority labels{nodes{id name color}} project{id}} "
     "pageInfo{hasNextPage endCursor} } }"},
    {LinearDoc::projects_page_query, "projects_page_query",
     "query($first:Int!,$after:String,$filter:ProjectFilter){ "
     "projects(first:$first,after:$after,filter:$filter){ nodes{id name content url createdAt "
     "updatedAt status{name type} labels{nodes{id name color}}} pageInfo{hasNextPage endCursor} } "
     "}"},
    {LinearDoc::documents_page_query, "documents_page_query",
     "query($first:Int,$after:String,$filter:DocumentFilter){ "
     "documents(first:$first,after:$after,filter:$filter){ nodes{id title content url createdAt "
     "updatedAt project{id}} pageInfo{hasNextPage endCursor} } }"},
    {LinearDoc::issue_labels_page_query, "issue_labels_page_query",
     "query($first:Int,$after:String){ issueLabels(first:$first,after:$after){ nodes{id name "
     "color} pageInfo{hasNextPage endCursor} } }"},
    {LinearDoc::issue_label_by_name_query, "issue_label_by_name_query",
     "query($name:String!){ issueLabels(filter:{name:{eqIgnoreCase:$name}}){nodes{id}} }"},
    {LinearDoc::project_label_by_name_query, "project_label_by_name_query",
     "query($name:String!){ projectLabels(filter:{name:{eqIgnoreCase:$name}}){nodes{id}} }"},
    {LinearDoc::issue_relations_query, "issue_relations_query",
     "query($id:String!,$first:Int!,$after:String,$inverseAfter:String){ issue(id:$id){ "
     "description "
     "relations(first:$first,after:$after){nodes{id type relatedIssue{id}} pageInfo{hasNextPage "
     "endCursor}} inverseRelations(first:$first,after:$inverseAfter){nodes{id type issue{id}} "
     "pageInfo{hasNextPage endCursor}} } }"},
    {LinearDoc::project_relations_query, "project_relations_query",
     "query($id:String!,$first:Int!,$after:String,$inverseAfter:String){ project(id:$id){ "
     "content "
     "relations(first:$first,after:$after){nodes{id type relatedProject{id}} pageInfo{hasNextPage "
     "endCursor}} inverseRelations(first:$first,after:$inverseAfter){nodes{id type project{id}} "
     "pageInfo{hasNextPage endCursor}} } }"},
    {LinearDoc::issue_relation_create_mutation, "issue_relation_create_mutation",
     "mutation($input:IssueRelationCreateInput!){ issueRelationCreate(input:$input){success "
     "issueRelation{id}} }"},
    {LinearDoc::project_relation_create_mutation, "project_relation_create_mutation",
     "mutation($input:ProjectRelationCreateInput!){ projectRelationCreate(input:$input){success "
     "projectRelation{id}} }"},
    {LinearDoc::issue_relation_delete_mutation, "issue_relation_delete_mutation",
     "mutation($id:String!){ issueRelationDelete(id:$id){success} }"},
    {LinearDoc::project_relation_delete_mutation, "project_relation_delete_mutation",
     "mutation($id:String!){ projectRelationDelete(id:$id){success} }"},
    {LinearDoc::issue_create_mutation, "issue_create_mutation",
     "mutation($input:IssueCreateInput!){ issueCreate(input:$input){success issue{id}} }"},
    {LinearDoc::issue_update_mutation, "issue_update_mutation",
     "mutation($id:String!,$input:IssueUpdateInput!){ issueUpdate(id:$id,input:$input){success "
     "issue{id}} }"},
    {LinearDoc::issue_update_full_mutation, "issue_update_full_mutation",
     "mutation($id:String!,$input:IssueUpdateInput!){ issueUpdate(id:$id,input:$input){success "
     "issue{ id identifier title description url createdAt updatedAt archivedAt state{name type} "
     "priority labels{nodes{id name color}} project{id} }} }"},
    {LinearDoc::issue_priority_update_mutation, "issue_priority_update_mutation",
     "mutation($id:String!,$input:IssueUpdateInput!){ issueUpdate(id:$id,input:$input){success "
     "issue{id priority}} }"},
    {LinearDoc::issue_update_relations_mutation, "issue_update_relations_mutation",
     "mutation($id:String!,$input:IssueUpdateInput!,$first:Int!){ "
     "issueUpdate(id:$id,input:$input){success issue{id relations(first:$first){nodes{id type "
     "relatedIssue{id}} pageInfo{hasNextPage endCursor}} inverseRelations(first:$first){nodes{id "
     "type "
     "issue{id}} pageInfo{hasNextPage endCursor}}}} }"},
    {LinearDoc::issue_delete_mutation, "issue_delete_mutation",
     "mutation($id:String!){ issueDelete(id:$id){success} }"},
    {LinearDoc::project_create_mutation, "project_create_mutation",
     "mutation($input:ProjectCreateInput!){ projectCreate(input:$input){success project{id}} }"},
    {LinearDoc::project_update_mutation, "project_update_mutation",
     "mutation($id:String!,$input:ProjectUpdateInput!){ projectUpdate(id:$id,input:$input){success "
     "project{id}} }"},
    {LinearDoc::project_update_relations_mutation, "project_update_relations_mutation",
     "mutation($id:String!,$input:ProjectUpdateInput!,$first:Int!){ "
     "projectUpdate(id:$id,input:$input){success project{id relations(first:$first){nodes{id type "
     "relatedProject{id}} pageInfo{hasNextPage endCursor}}}} }"},
    {LinearDoc::project_delete_mutation, "project_delete_mutation",
     "mutation($id:String!){ projectDelete(id:$id){success} }"},
    {LinearDoc::document_create_mutation, "document_create_mutation",
     "mutation($input:DocumentCreateInput!){ documentCreate(input:$input){success document{id}} }"},
    {LinearDoc::document_update_mutation, "document_update_mutation",
     "mutation($id:String!,$input:DocumentUpdateInput!){ "
     "documentUpdate(id:$id,input:$input){success document{id}} }"},
    {LinearDoc::document_delete_mutation, "document_delete_mutation",
     "mutation($id:String!){ documentDelete(id:$id){success} }"},
    {LinearDoc::comment_create_mutation, "comment_create_mutation",
     "mutation($input:CommentCreateInput!){ commentCreate(input:$input){success comment{id body "
     "url createdAt updatedAt user{displayName}}} }"},
    {LinearDoc::comment_update_mutation, "comment_update_mutation",
     "mutation($id:String!,$input:CommentUpdateInput!){ commentUpdate(id:$id,input:$input){success "
     "comment{id body url createdAt updatedAt user{displayName}}} }"},
    {LinearDoc::comment_delete_mutation, "comment_delete_mutation",
     "mutation($id:String!){ commentDelete(id:$id){success} }"},
    {LinearDoc::asset_upload_mutation, "asset_upload_mutation",
     "mutation "
     "AssetUpload($contentType:String!,$filename:String!,$size:Int!){fileUpload(contentType:$"
     "contentType,filename:$filename,size:$size){success uploadFile{uploadUrl assetUrl headers{key "
     "value}}}}"},
}};

// Checks at compile time that each row sits at the index its enumerator has. It also catches a
// missing row: the array has 39 places, and one left unfilled would hold the enumerator of value 0
// at a later index.
constexpr bool fake_linear_rows_in_order() {
  for (std::size_t i = 0; i < kFakeLinearDocs.size(); ++i) {
    if (static_cast<std::size_t>(kFakeLinearDocs[i].doc) != i) return false;
  }
  return true;
}
static_assert(fake_linear_rows_in_order(), "rows follow the order of LinearDoc");

// Indexes the table by the enumerator's value, which is right only because of the row order
// asserted above. A value beyond the table makes at() throw.
const FakeLinearDocRow& fake_linear_row(LinearDoc doc) {
  return kFakeLinearDocs.at(static_cast<std::size_t>(doc));
}

// The comparison is exact to the last space, so a query that differs only in its layout counts as
// unknown.
std::optional<LinearDoc> fake_linear_doc_of(std::string_view text) {
  for (const FakeLinearDocRow& row : kFakeLinearDocs) {
    if (row.text == text) return row.doc;
  }
  return std::nullopt;
}

// The document a request asks beside the team lookup: its text with the
// lookup's variable and selection taken out; none for any other text.
std::optional<LinearDoc> fake_linear_unfold(std::string_view text) {
  const std::string_view team = fake_linear_row(LinearDoc::team_context_query).text;
  // Cuts the bare selection out of the team query: the first 21 characters are
  // "query($key:String!){ " and the last 2 are " }", which together make the 23 taken off the
  // length. A change to how that document opens or closes must change these numbers too.
  const std::string_view selection = team.substr(21, team.size() - 23);
  // The comma shows that another variable follows the key. The plain team lookup has ")" there, so
  // it is not taken for a folded request.
  constexpr std::string_view open = "query($key:String!,";
  if (!text.starts_with(open)) return std::nullopt;
  // The first "){ " ends the variable list; later ones may belong to the selections.
  const auto close = text.find("){ ");
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view rest = text.substr(close + 3);
  // The team selection must come first and be followed by exactly one space, which is skipped when
  // the other query is put together below.
  if (!rest.starts_with(selection) || rest.substr(selection.size(), 1) != " ") return std::nullopt;
  // Rebuilds the query as it would be sent alone. "query($key:String!,$id:String!){ " followed by
  // the team selection and " issue(id:$id){…} }" becomes "query($id:String!){ issue(id:$id){…} }".
  // The result must still equal a table row, so only known documents can be unfolded.
  std::string own = "query(";
  own += text.substr(open.size(), close - open.size());
  own += "){ ";
  own += rest.substr(selection.size() + 1);
  return fake_linear_doc_of(own);
}

std::string fake_linear_log_path() {
  // A variable that is set but empty counts as unset, and the path fixed at build time is used.
  if (const char* named = std::getenv("LINEAR_FAKE_REQUEST_LOG"); named && *named) return named;
  return VELTRAX_LINEAR_REQUEST_LOG;
}

// One line per request; several test programs append at once, so each line
// goes in one write under an exclusive lock.
void append_fake_linear_log_line(const std::string& name, const nlohmann::json& variables,
                                 bool authorized) {
  // The ordered type keeps the members as written here, whereas plain nlohmann::json would sort
  // them by key.
  const nlohmann::ordered_json line = {
      {"name", name}, {"variables", variables}, {"authorized", authorized}};
  const std::string text = line.dump() + "\n";
  const std::string path = fake_linear_log_path();
  // Each call opens the file anew. An flock lock belongs to the open file description, so this
  // makes threads of one program wait for each other just as separate programs do. O_APPEND puts
  // each write at the current end of the file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    ADD_FAILURE() << "the fake Linear cannot open its request log " << path;
    return;
  }
  ::flock(fd, LOCK_EX);
  std::size_t written = 0;
  // A write may take only part of the text, so the loop continues from where it stopped, still
  // under the lock so that no other line lands in between. An error or a zero result ends it, and
  // the length check after the loop reports the loss.
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::flock(fd, LOCK_UN);
  ::close(fd);
  if (written != text.size()) ADD_FAILURE() << "the fake Linear could not log to " << path;
}

void append_fake_linear_log(const LinearRequest& request) {
  append_fake_linear_log_line(std::string(request.name()), request.variables, request.authorized);
}

// Used for requests that cannot be matched to a document; it is plain text, unlike the JSON errors
// a scripted answer gives.
FakeAnswer fake_linear_refusal(std::string text) {
  return FakeAnswer{400, {{"content-type", "text/plain"}}, std::move(text)};
}

}  // namespace

std::string_view linear_doc_name(LinearDoc doc) {
  return fake_linear_row(doc).name;
}

std::string_view linear_doc_text(LinearDoc doc) {
  return fake_linear_row(doc).text;
}

// Built once on first use, in table order, and shared by reference afterwards.
const std::vector<LinearDoc>& all_linear_docs() {
  static const std::vector<LinearDoc> docs = [] {
    std::vector<LinearDoc> all;
    for (const FakeLinearDocRow& row : kFakeLinearDocs) all.push_back(row.doc);
    return all;
  }();
  return docs;
}

FakeAnswer linear_data(const nlohmann::json& data) {
  return FakeAnswer{
      200, {{"content-type", "application/json"}}, nlohmann::json{{"data", data}}.dump()};
}

FakeAnswer linear_error(std::string_view message, std::optional<std::string_view> code,
                        int status) {
  nlohmann::json error = {{"message", message}};
  // Without a code the error has no extensions member at all, instead of one that holds null.
  if (code) error["extensions"] = {{"code", *code}};
  return FakeAnswer{status,
                    {{"content-type", "application/json"}},
                    nlohmann::json{{"errors", nlohmann::json::array({error})}}.dump()};
}

// Wraps the members as the result of a mutation that succeeded. For the field "issueDelete" and
// null members the body is {"data":{"issueDelete":{"success":true}}}.
FakeAnswer linear_mutation(std::string_view field, const nlohmann::json& members) {
  nlohmann::json payload = members.is_null() ? nlohmann::json::object() : members;
  // Set after the copy, so it overrides any success value among the given members.
  payload["success"] = true;
  return linear_data({{std::string(field), payload}});
}

namespace {

// The position appears only where the document asks for it: project statuses have one in the
// queries, workflow states do not.
nlohmann::json fake_linear_status_node(const FakeLinearStatus& status, bool with_position) {
  nlohmann::json node = {{"id", status.id}, {"name", status.name}, {"type", status.type}};
  if (with_position) node["position"] = status.position;
  return node;
}

// Builds the data for the team lookup. Every matching team gets the same list of workflow states,
// because the workspace keeps one list and not one per team. Both page infos say there is no
// further page, since each list is given whole.
nlohmann::json fake_linear_team_answer(const FakeLinearWorkspace& workspace, std::string_view key) {
  nlohmann::json states = nlohmann::json::array();
  for (const FakeLinearStatus& state : workspace.workflow_states) {
    states.push_back(fake_linear_status_node(state, false));
  }
  nlohmann::json teams = nlohmann::json::array();
  for (const auto& [team_key, team_id] : workspace.teams) {
    // The query asks for the first two teams only, so a third match is left out. Two are enough
    // for a caller to see that a key is ambiguous.
    if (teams.size() == 2) break;
    // Follows the query's eqIgnoreCase filter, so the key "eng" finds a team stored as "ENG".
    if (!platform::equals_ignoring_ascii_case(team_key, key)) continue;
    teams.push_back(
        {{"id", team_id}, {"states", {{"nodes", states}, {"pageInfo", {{"hasNextPage", false}}}}}});
  }
  nlohmann::json statuses = nlohmann::json::array();
  for (const FakeLinearStatus& status : workspace.project_statuses) {
    statuses.push_back(fake_linear_status_node(status, true));
  }
  // A workspace without an organization id answers with a null organization and leaves the other
  // parts filled.
  return {{"organization", workspace.organization_id
                               ? nlohmann::json{{"id", *workspace.organization_id}}
                               : nlohmann::json(nullptr)},
          {"teams", {{"nodes", teams}}},
          {"projectStatuses", {{"nodes", statuses}, {"pageInfo", {{"hasNextPage", false}}}}}};
}

}  // namespace

// The fake's own Linear workspace, shared by the handlers that serve it.
struct FakeLinearWorkspaceState {
  // Held for the whole of each operation below, so a lookup sees a create either completely or not
  // at all.
  std::mutex mutex;
  FakeLinearWorkspace workspace;
  // Counts the creates asked for, workflow states and project statuses together, including those
  // refused.
  std::size_t creates = 0;
  // Messages by the number of the create they refuse, counted from 1.
  std::map<std::size_t, std::string> refusals;

  FakeAnswer team(const LinearRequest& request) {
    std::lock_guard lock(mutex);
    return linear_data(
        fake_linear_team_answer(workspace, request.variables.value("key", std::string())));
  }

  // Adds a status to the workspace, so a later team lookup returns it. The input must hold a name
  // and a type, and for a project status a position too, since at() throws on a missing member.
  FakeAnswer create(const LinearRequest& request, bool project) {
    std::lock_guard lock(mutex);
    // Counted before the refusal is looked up, so a refused create uses up its number. With the
    // second refused, the first and third workflow states are state-new-1 and state-new-3.
    const std::size_t n = ++creates;
    if (auto refusal = refusals.find(n); refusal != refusals.end()) {
      return linear_error(refusal->second);
    }
    const nlohmann::json& input = request.variables.at("input");
    FakeLinearStatus created{(project ? "status-new-" : "state-new-") + std::to_string(n),
                             input.at("name").get<std::string>(),
                             input.at("type").get<std::string>(),
                             project ? input.at("position").get<double>() : 0.0};
    if (project) {
      workspace.project_statuses.push_back(created);
      return linear_mutation("projectStatusCreate",
                             {{"status", fake_linear_status_node(created, true)}});
    }
    workspace.workflow_states.push_back(created);
    return linear_mutation("workflowStateCreate",
                           {{"workflowState", fake_linear_status_node(created, false)}});
  }
};

struct FakeLinear::State {
  // Written once in start() before the request handler is registered, and read without the lock
  // after that.
  std::string api_key;
  // Held through its own pointer so that the workspace handlers can share it without capturing
  // this State. State stores those handlers, so capturing it would form a cycle that is never
  // freed.
  std::shared_ptr<FakeLinearWorkspaceState> workspace =
      std::make_shared<FakeLinearWorkspaceState>();
  // Guards the members below. It is not recursive, so nothing that holds it may call fault(),
  // answer_one() or a FakeLinear method that locks it.
  mutable std::mutex mutex;
  std::vector<LinearRequest> requests;
  // Answers that serve once each, in the order they were added; they go before the handler of the
  // same document.
  std::map<LinearDoc, std::deque<FakeAnswer>> queues;
  std::map<LinearDoc, LinearHandler> handlers;
  // Requests the fake could not place, kept until stop() turns them into test failures.
  std::vector<std::string> faults;
  bool refuse_other_keys = false;
  // Counts requests that carried two documents, each of which is otherwise recorded as a request
  // of its own.
  std::size_t folded_requests = 0;

  void fault(std::string text) {
    std::lock_guard lock(mutex);
    faults.push_back(std::move(text));
  }

  FakeAnswer serve(const FakeRequest& in) {
    // With exceptions turned off, a body that is not JSON gives a discarded value, which is not an
    // object and so fails the check below.
    nlohmann::json body = nlohmann::json::parse(in.body, nullptr, false);
    if (!body.is_object() || !body.contains("query") || !body["query"].is_string() ||
        !body.contains("variables") || !body["variables"].is_object()) {
      fault("a body that is not {\"query\":…,\"variables\":{…}}: " + in.body);
      return fake_linear_refusal("unreadable request");
    }
    // Tried before the plain lookup because a folded text equals no row of the table and would
    // otherwise be reported as unknown.
    if (auto split = fake_linear_unfold(body["query"].get<std::string>())) {
      return serve_folded(in, body["variables"], *split);
    }
    const auto doc = fake_linear_doc_of(body["query"].get<std::string>());
    // A request that matches no document is kept as a fault only: it appears neither among the
    // recorded requests nor in the log.
    if (!doc) {
      fault("a query that is none of the Linear documents: " + body["query"].get<std::string>());
      return fake_linear_refusal("unknown document");
    }
    LinearRequest request{*doc, body["variables"], in.header("authorization"), false};
    // The header must equal the key itself, with no "Bearer " in front; a missing header compares
    // unequal.
    request.authorized = request.authorization == api_key;
    append_fake_linear_log(request);
    return answer_one(request);
  }

  // The team lookup and the query asked beside it: each recorded and
  // answered as if sent alone, the first failure answering for both, else
  // one answer holding both `data` objects (and any errors). The log holds
  // one line, as Linear received one request.
  FakeAnswer serve_folded(const FakeRequest& in, const nlohmann::json& variables, LinearDoc own) {
    // Each half sees only its own variables: the key goes to the team lookup and the others to the
    // second query, so a handler or a test reads them as in separate requests.
    nlohmann::json own_variables = variables;
    own_variables.erase("key");
    LinearRequest team{LinearDoc::team_context_query,
                       {{"key", variables.value("key", nlohmann::json())}},
                       in.header("authorization"),
                       false};
    team.authorized = team.authorization == api_key;
    LinearRequest asked{own, own_variables, team.authorization, team.authorized};
    append_fake_linear_log_line("team_context_query+" + std::string(asked.name()), variables,
                                team.authorized);
    {
      std::lock_guard lock(mutex);
      ++folded_requests;
    }
    // The team lookup goes first. If it does not answer 200, the other query is neither recorded
    // nor given an answer, so whatever is queued for it stays there.
    FakeAnswer first = answer_one(team);
    if (first.status != 200) return first;
    FakeAnswer second = answer_one(asked);
    if (second.status != 200) return second;
    nlohmann::json a = nlohmann::json::parse(first.body, nullptr, false);
    nlohmann::json b = nlohmann::json::parse(second.body, nullptr, false);
    // A scripted body that is not a JSON object cannot be merged, so the second answer goes out as
    // it is.
    if (!a.is_object() || !b.is_object()) return second;
    nlohmann::json merged = nlohmann::json::object();
    // Starts from the team lookup's data, to which the second query's members are added.
    // {"teams":…} and {"issue":…} become one object holding both; for a name in both, the second
    // value wins.
    merged["data"] = a.value("data", nlohmann::json::object());
    if (b.contains("data") && b["data"].is_object() && merged["data"].is_object()) {
      merged["data"].update(b["data"]);
    } else if (b.contains("data")) {
      // Reached when either data value is not an object, such as null; the second query's data
      // then replaces the first.
      merged["data"] = b["data"];
    }
    // The errors member comes into being with the first error pushed, so two clean answers merge
    // without one. Errors of the team lookup come before those of the other query.
    for (const nlohmann::json* part : {&a, &b}) {
      if (part->contains("errors")) {
        for (const auto& error : (*part)["errors"]) merged["errors"].push_back(error);
      }
    }
    // Reuses the second answer for its status, which is 200 by now, and its headers.
    second.body = merged.dump();
    return second;
  }

  // Picks the answer in a fixed order: the refusal of a wrong key, then the queue, then the
  // handler, then a fault with status 500. A queued answer therefore overrides a handler for one
  // request, after which the handler serves again.
  FakeAnswer answer_one(const LinearRequest& request) {
    const LinearDoc* doc = &request.doc;
    LinearHandler handler;
    {
      std::lock_guard lock(mutex);
      // Recorded before the key is checked, so refused requests show up in the counts and lists as
      // well.
      requests.push_back(request);
      // Returns before the queue is touched, so a request with a wrong key uses up no scripted
      // answer.
      if (refuse_other_keys && !request.authorized) {
        return FakeAnswer{401,
                          {{"content-type", "application/json"}},
                          R"({"errors":[{"message":"Authentication required, not authenticated",)"
                          R"("extensions":{"code":"AUTHENTICATION_ERROR"}}]})"};
      }
      if (auto queue = queues.find(*doc); queue != queues.end() && !queue->second.empty()) {
        FakeAnswer answer = std::move(queue->second.front());
        queue->second.pop_front();
        return answer;
      }
      // The handler is copied under the lock and called after it is released. It may therefore use
      // the fake's own methods without deadlock, and handle() may replace it while it runs.
      if (auto found = handlers.find(*doc); found != handlers.end()) handler = found->second;
    }
    if (handler) return handler(request);
    fault(std::string("an unscripted ") + std::string(request.name()));
    return FakeAnswer{500, {{"content-type", "text/plain"}}, "unscripted document"};
  }
};

std::unique_ptr<FakeLinear> FakeLinear::start(std::string api_key) {
  auto fake = std::unique_ptr<FakeLinear>(new FakeLinear());
  fake->state_ = std::make_shared<State>();
  fake->state_->api_key = std::move(api_key);
  fake->service_ = FakeService::start();
  // The closure shares ownership of the state, so a request being served does not depend on the
  // FakeLinear object still being there. The key is already set at this point, as serve() needs
  // it.
  fake->service_->handle("POST", "/graphql", [state = fake->state_](const FakeRequest& in) {
    return state->serve(in);
  });
  return fake;
}

// Stops the fake even if the test did not, so that faults are still reported.
FakeLinear::~FakeLinear() {
  stop();
}

std::string FakeLinear::endpoint() const {
  return service_->url("/graphql");
}

int FakeLinear::port() const {
  return service_->port();
}

// Adds to the end of the document's queue: two calls script the next two requests for it, in that
// order.
void FakeLinear::answer(LinearDoc doc, FakeAnswer answer) {
  std::lock_guard lock(state_->mutex);
  state_->queues[doc].push_back(std::move(answer));
}

// One workflow state and one project status for each of five stages. The type of the second stage
// differs between them: "unstarted" for a workflow state, "planned" for a project status. The
// teams and the organization are left at their defaults, so a test that looks up a team has to add
// one.
FakeLinearWorkspace FakeLinearWorkspace::every_status_type() {
  FakeLinearWorkspace team;
  team.workflow_states = {{"s-backlog", "Backlog", "backlog"},
                          {"s-todo", "Todo", "unstarted"},
                          {"s-doing", "In Progress", "started"},
                          {"s-done", "Done", "completed"},
                          {"s-cancel", "Canceled", "canceled"}};
  team.project_statuses = {{"ps-backlog", "Backlog", "backlog", 1.0},
                           {"ps-todo", "Todo", "planned", 2.0},
                           {"ps-doing", "In Progress", "started", 3.0},
                           {"ps-done", "Done", "completed", 4.0},
                           {"ps-cancel", "Canceled", "canceled", 5.0}};
  return team;
}

// Until this is called, a request with another key is answered normally and only marked as not
// authorized.
void FakeLinear::refuse_other_keys() {
  std::lock_guard lock(state_->mutex);
  state_->refuse_other_keys = true;
}

// Replaces any earlier handler for the document; queued answers for it still go first.
void FakeLinear::handle(LinearDoc doc, LinearHandler handler) {
  std::lock_guard lock(state_->mutex);
  state_->handlers[doc] = std::move(handler);
}

// Puts the given workspace in place and installs the three handlers that read and extend it. A
// second call replaces the workspace but keeps the count of creates and the refusals already set.
void FakeLinear::serve_workspace(FakeLinearWorkspace workspace) {
  const auto served = state_->workspace;
  {
    // Released before handle() is called, so the two mutexes are not held at the same time here.
    std::lock_guard lock(served->mutex);
    served->workspace = std::move(workspace);
  }
  handle(LinearDoc::team_context_query,
         [served](const LinearRequest& request) { return served->team(request); });
  handle(LinearDoc::workflow_state_create_mutation,
         [served](const LinearRequest& request) { return served->create(request, false); });
  handle(LinearDoc::project_status_create_mutation,
         [served](const LinearRequest& request) { return served->create(request, true); });
}

// Returns a copy taken under the lock, so the caller can inspect it while requests go on changing
// the original.
FakeLinearWorkspace FakeLinear::workspace() const {
  std::lock_guard lock(state_->workspace->mutex);
  return state_->workspace->workspace;
}

// Runs the edit under the workspace's mutex, so a request sees all of it or none. The edit must
// not call workspace() or refuse_create(), which take the same mutex.
void FakeLinear::edit_workspace(const std::function<void(FakeLinearWorkspace&)>& edit) {
  std::lock_guard lock(state_->workspace->mutex);
  edit(state_->workspace->workspace);
}

// The number counts workflow state and project status creates together from the first one served,
// so it has to be set before that create arrives.
void FakeLinear::refuse_create(std::size_t n, std::string message) {
  std::lock_guard lock(state_->workspace->mutex);
  state_->workspace->refusals[n] = std::move(message);
}

std::vector<LinearRequest> FakeLinear::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

// Counts documents, not HTTP requests: one plain request and one folded request with both halves
// answered give 3, while folded_requests() gives 1.
std::size_t FakeLinear::request_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests.size();
}

// A document that arrived folded with the team lookup counts here just as if it had been sent
// alone.
std::size_t FakeLinear::count(LinearDoc doc) const {
  std::lock_guard lock(state_->mutex);
  std::size_t n = 0;
  for (const LinearRequest& request : state_->requests) n += request.doc == doc ? 1 : 0;
  return n;
}

std::size_t FakeLinear::folded_requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->folded_requests;
}

std::vector<std::string> FakeLinear::names() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> names;
  for (const LinearRequest& request : state_->requests) names.emplace_back(request.name());
  return names;
}

void FakeLinear::stop() {
  // Nothing to stop when start() did not get as far as creating the service.
  if (!service_) return;
  // The service stops before the faults are read. The pointer is kept, because the messages below
  // still need its port.
  service_->stop();
  std::lock_guard lock(state_->mutex);
  for (const std::string& fault : state_->faults) {
    ADD_FAILURE() << "the fake Linear on port " << service_->port() << " got " << fault;
  }
  // Cleared so that the destructor's call after an explicit stop() does not report the same faults
  // again.
  state_->faults.clear();
}

}  // namespace veltrax::test
