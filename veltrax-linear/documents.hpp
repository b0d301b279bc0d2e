// The fixed GraphQL documents the Linear source sends, byte for byte: no
// document is assembled at run time, only the variables vary. Their texts
// are part of the wire format (the spaces inside some braces included).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace veltrax::linear {

// The teams filter compares the key without regard to case, and first:2 is enough to tell one
// match from several. States and project statuses are asked 250 at a time with hasNextPage but no
// endCursor, so an answer can show that more exist but gives no cursor to fetch them with.
inline constexpr std::string_view team_context_query =
    "query($key:String!){ organization{id} "
    "teams(first:2,filter:{key:{eqIgnoreCase:$key}}){nodes{id states(first:250){nodes{id name "
    "type} pageInfo{hasNextPage}}}} projectStatuses(first:250){nodes{id name type position} "
    "pageInfo{hasNextPage}} }";
// What the team lookup asks, between its variables and its closing brace.
inline constexpr std::string_view team_context_selection =
    team_context_query.substr(21, team_context_query.size() - 21 - 2);
// Guards the numbers above: `query($key:String!){ ` is 21 characters and the closing ` }` is 2. If
// the head or tail of the query changes, the build stops here instead of the selection being cut
// in the wrong place.
static_assert(team_context_query.starts_with("query($key:String!){ organization{id} ") &&
              team_context_query.ends_with("pageInfo{hasNextPage}} }"));

// A query of the form `query(VARIABLES){ SELECTION }` that declares no
// `$key`, asking the team lookup beside its own selection:
// `query($key:String!,VARIABLES){ TEAM SELECTION }`, the one document a
// command sends first on a source whose team it has not looked up yet. None
// for any other document (a mutation, a query without variables, the team
// lookup itself). The fold is the one document not written out here; the
// schema check validates it for every document it takes.
inline std::optional<std::string> with_team_lookup(std::string_view document) {
  // The bracket is part of the test: viewer_query begins `query {` and declares no variables, so
  // it is turned away here, as is every mutation.
  constexpr std::string_view open = "query(";
  if (!document.starts_with(open) || document == team_context_query) return std::nullopt;
  // The first match ends the variable list; later ones belong to fields, as in `issue(id:$id){ `.
  // For issue_by_id_query `close` is 17, and the variables are the 11 characters `$id:String!`
  // from position 6.
  const auto close = document.find("){ ");
  if (close == std::string_view::npos || !document.ends_with(" }")) return std::nullopt;
  const std::string_view variables = document.substr(open.size(), close - open.size());
  // A second `$key` would declare the same variable twice, which GraphQL rejects. An empty list is
  // refused because the fold puts a comma before it.
  if (variables.empty() || variables.find("$key:") != std::string_view::npos) return std::nullopt;
  std::string folded = "query($key:String!,";
  folded += variables;
  folded += "){ ";
  // The lookup adds the root fields organization, teams and projectStatuses to the answer. No
  // other query here selects these at its root, so the two selections do not collide.
  folded += team_context_selection;
  folded += ' ';
  // Skips the three characters of `){ ` and keeps the rest with its own final ` }`, which closes
  // the folded query; adding another brace would break it.
  folded += document.substr(close + 3);
  return folded;
}
// Answers the same three fields as a `states` node of the team lookup, so a new state can be read
// in the same way as a looked-up one.
inline constexpr std::string_view workflow_state_create_mutation =
    "mutation($input:WorkflowStateCreateInput!){ workflowStateCreate(input:$input){success "
    "workflowState{id name type}} }";
// The created item sits under `status`, not `projectStatus`, and has the four fields of a
// projectStatuses node in the team lookup.
inline constexpr std::string_view project_status_create_mutation =
    "mutation($input:ProjectStatusCreateInput!){ projectStatusCreate(input:$input){success "
    "status{id name type position}} }";
// Answers the id of the user the API key belongs to.
inline constexpr std::string_view viewer_query = "query { viewer { id } }";
// Asks archivedAt because a lookup by id can return an archived issue, which the caller has to be
// able to recognise.
inline constexpr std::string_view issue_by_id_query =
    "query($id:String!){ issue(id:$id){ id identifier title description url createdAt updatedAt "
    "archivedAt state{name type} priority labels{nodes{id name color}} project{id} } }";
// Pages comments backwards: a null `$before` gives the newest end of the list, and startCursor
// goes into `$before` for the page ahead of it. With 120 comments and `$last` 50 the pages hold 71
// to 120, 21 to 70, then 1 to 20, so they must be joined in reverse order.
inline constexpr std::string_view issue_with_comments_query =
    "query($id:String!,$last:Int,$before:String){ issue(id:$id){ id identifier title description "
    "url createdAt updatedAt archivedAt state{name type} priority labels{nodes{id name color}} "
    "project{id} comments(last:$last,before:$before){ nodes{id body url createdAt updatedAt "
    "user{displayName}} pageInfo{hasPreviousPage startCursor} } } }";
// Follow-up pages of the query above, without the issue fields already read. archivedAt is asked
// again, so an issue archived between two pages can be noticed.
inline constexpr std::string_view issue_comments_page_query =
    "query($id:String!,$last:Int,$before:String){ issue(id:$id){ archivedAt "
    "comments(last:$last,before:$before){ nodes{id body url createdAt updatedAt user{displayName}} "
    "pageInfo{hasPreviousPage startCursor} } } }";
// A project's long text is `content`, where an issue has `description`, and its state is `status`,
// where an issue has `state`.
inline constexpr std::string_view project_by_id_query =
    "query($id:String!){ project(id:$id){ id name content url createdAt updatedAt archivedAt "
    "status{name type} labels{nodes{id name color}} } }";
inline constexpr std::string_view document_by_id_query =
    "query($id:String!){ document(id:$id){ id title content url createdAt updatedAt archivedAt "
    "project{id} } }";
// issue{id} lets a comment be matched to its task: comment ids are looked up on their own, so an
// id from another issue would otherwise be accepted.
inline constexpr std::string_view comment_by_id_query =
    "query($id:String){ comment(id:$id){ id body archivedAt issue{id} } }";
// Walks forward: `$after` is null for the first page, then the endCursor of the page before while
// hasNextPage is true. The filter must stay the same through the walk, since a cursor marks a
// place in one filtered list. The fields are those of issue_by_id_query except archivedAt.
inline constexpr std::string_view issues_page_query =
    "query($first:Int!,$after:String,$filter:IssueFilter){ "
    "issues(first:$first,after:$after,filter:$filter){ nodes{id identifier title description url "
    "createdAt updatedAt state{name type} priority labels{nodes{id name color}} project{id}} "
    "pageInfo{hasNextPage endCursor} } }";
// The fields match project_by_id_query except archivedAt, so code reading both has to accept a
// node without it.
inline constexpr std::string_view projects_page_query =
    "query($first:Int!,$after:String,$filter:ProjectFilter){ "
    "projects(first:$first,after:$after,filter:$filter){ nodes{id name content url createdAt "
    "updatedAt status{name type} labels{nodes{id name color}}} pageInfo{hasNextPage endCursor} } }";
inline constexpr std::string_view documents_page_query =
    "query($first:Int,$after:String,$filter:DocumentFilter){ "
    "documents(first:$first,after:$after,filter:$filter){ nodes{id title content url createdAt "
    "updatedAt project{id}} pageInfo{hasNextPage endCursor} } }";
// Takes no filter, so finding one label this way means walking the pages; the by-name query below
// asks for it directly.
inline constexpr std::string_view issue_labels_page_query =
    "query($first:Int,$after:String){ issueLabels(first:$first,after:$after){ nodes{id name color} "
    "pageInfo{hasNextPage endCursor} } }";
// Case is ignored, so `bug` finds `Bug`. The answer is a list that may be empty or hold more than
// one id.
inline constexpr std::string_view issue_label_by_name_query =
    "query($name:String!){ issueLabels(filter:{name:{eqIgnoreCase:$name}}){nodes{id}} }";
// Project labels are a separate set from issue labels: an id found here does not fit an issue, nor
// the other way round.
inline constexpr std::string_view project_label_by_name_query =
    "query($name:String!){ projectLabels(filter:{name:{eqIgnoreCase:$name}}){nodes{id}} }";
// An issue's links come in two lists: in `relations` it is the source and relatedIssue is the
// other end, in `inverseRelations` it is the target and `issue` is the other end. The direction of
// a link is lost if the lists are merged without noting which one it came from. Each list has its
// own cursor, `$after` and `$inverseAfter`, and they must not be exchanged; `$first` sizes both.
inline constexpr std::string_view issue_relations_query =
    "query($id:String!,$first:Int!,$after:String,$inverseAfter:String){ issue(id:$id){ "
    "description "
    "relations(first:$first,after:$after){nodes{id type relatedIssue{id}} pageInfo{hasNextPage "
    "endCursor}} inverseRelations(first:$first,after:$inverseAfter){nodes{id type issue{id}} "
    "pageInfo{hasNextPage endCursor}} } }";
// Same two-list shape for projects, with relatedProject and project as the other ends and
// `content` as the text.
inline constexpr std::string_view project_relations_query =
    "query($id:String!,$first:Int!,$after:String,$inverseAfter:String){ project(id:$id){ "
    "content "
    "relations(first:$first,after:$after){nodes{id type relatedProject{id}} pageInfo{hasNextPage "
    "endCursor}} inverseRelations(first:$first,after:$inverseAfter){nodes{id type project{id}} "
    "pageInfo{hasNextPage endCursor}} } }";
// The id answered is the relation's own, the one the delete mutation below needs; the ids of the
// two issues do not serve there.
inline constexpr std::string_view issue_relation_create_mutation =
    "mutation($input:IssueRelationCreateInput!){ issueRelationCreate(input:$input){success "
    "issueRelation{id}} }";
inline constexpr std::string_view project_relation_create_mutation =
    "mutation($input:ProjectRelationCreateInput!){ projectRelationCreate(input:$input){success "
    "projectRelation{id}} }";
// Answers only `success`, as the other deletes do, so the caller must keep the id it sent if it
// wants to report it.
inline constexpr std::string_view issue_relation_delete_mutation =
    "mutation($id:String!){ issueRelationDelete(id:$id){success} }";
inline constexpr std::string_view project_relation_delete_mutation =
    "mutation($id:String!){ projectRelationDelete(id:$id){success} }";
inline constexpr std::string_view issue_create_mutation =
    "mutation($input:IssueCreateInput!){ issueCreate(input:$input){success issue{id}} }";
inline constexpr std::string_view issue_update_mutation =
    "mutation($id:String!,$input:IssueUpdateInput!){ issueUpdate(id:$id,input:$input){success "
    "issue{id}} }";
// Asks the same issue fields as issue_by_id_query, so the updated issue can be read from the
// answer without a second request. A field added to one should be added to the other.
inline constexpr std::string_view issue_update_full_mutation =
    "mutation($id:String!,$input:IssueUpdateInput!){ issueUpdate(id:$id,input:$input){success "
    "issue{ id identifier title description url createdAt updatedAt archivedAt state{name type} "
    "priority labels{nodes{id name color}} project{id} }} }";
// Returns the priority as stored, so a caller can compare it with what it sent.
inline constexpr std::string_view issue_priority_update_mutation =
    "mutation($id:String!,$input:IssueUpdateInput!){ issueUpdate(id:$id,input:$input){success "
    "issue{id priority}} }";
// Brings the first page of both relation lists with the update. It has no cursor variables: when
// hasNextPage is true, the rest comes from issue_relations_query, starting at the endCursor given
// here.
inline constexpr std::string_view issue_update_relations_mutation =
    "mutation($id:String!,$input:IssueUpdateInput!,$first:Int!){ "
    "issueUpdate(id:$id,input:$input){success issue{id relations(first:$first){nodes{id type "
    "relatedIssue{id}} pageInfo{hasNextPage endCursor}} inverseRelations(first:$first){nodes{id "
    "type "
    "issue{id}} pageInfo{hasNextPage endCursor}}}} }";
inline constexpr std::string_view issue_delete_mutation =
    "mutation($id:String!){ issueDelete(id:$id){success} }";
inline constexpr std::string_view project_create_mutation =
    "mutation($input:ProjectCreateInput!){ projectCreate(input:$input){success project{id}} }";
inline constexpr std::string_view project_update_mutation =
    "mutation($id:String!,$input:ProjectUpdateInput!){ projectUpdate(id:$id,input:$input){success "
    "project{id}} }";
// Unlike the issue form, this returns only the outgoing relations; links from other projects to
// this one need project_relations_query.
inline constexpr std::string_view project_update_relations_mutation =
    "mutation($id:String!,$input:ProjectUpdateInput!,$first:Int!){ "
    "projectUpdate(id:$id,input:$input){success project{id relations(first:$first){nodes{id type "
    "relatedProject{id}} pageInfo{hasNextPage endCursor}}}} }";
inline constexpr std::string_view project_delete_mutation =
    "mutation($id:String!){ projectDelete(id:$id){success} }";
inline constexpr std::string_view document_create_mutation =
    "mutation($input:DocumentCreateInput!){ documentCreate(input:$input){success document{id}} }";
inline constexpr std::string_view document_update_mutation =
    "mutation($id:String!,$input:DocumentUpdateInput!){ "
    "documentUpdate(id:$id,input:$input){success document{id}} }";
inline constexpr std::string_view document_delete_mutation =
    "mutation($id:String!){ documentDelete(id:$id){success} }";
// add_comment sends issueId and body as the input. The comment fields equal those of a node in the
// comment pages, which lets one node reader serve both.
inline constexpr std::string_view comment_create_mutation =
    "mutation($input:CommentCreateInput!){ commentCreate(input:$input){success comment{id body url "
    "createdAt updatedAt user{displayName}}} }";
// Only the body is sent by edit_comment, and the answer has the same fields as a create, so
// answered_comment reads either.
inline constexpr std::string_view comment_update_mutation =
    "mutation($id:String!,$input:CommentUpdateInput!){ commentUpdate(id:$id,input:$input){success "
    "comment{id body url createdAt updatedAt user{displayName}}} }";
// There is no comment in this answer: delete_comment checks `success` and returns the id it was
// called with.
inline constexpr std::string_view comment_delete_mutation =
    "mutation($id:String!){ commentDelete(id:$id){success} }";
// `$size` is a GraphQL Int, which is 32 bits and signed, so a file above 2147483647 bytes cannot
// be announced. uploadUrl takes the bytes and assetUrl is where the file is served afterwards;
// `headers` are key and value pairs that belong on the PUT.
inline constexpr std::string_view asset_upload_mutation =
    "mutation "
    "AssetUpload($contentType:String!,$filename:String!,$size:Int!){fileUpload(contentType:$"
    "contentType,filename:$filename,size:$size){success uploadFile{uploadUrl assetUrl headers{key "
    "value}}}}";

// Every document with its name, for checks against the published schema.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 39> kLinearDocuments{{
    {"team_context_query", team_context_query},
    {"workflow_state_create_mutation", workflow_state_create_mutation},
    {"project_status_create_mutation", project_status_create_mutation},
    {"viewer_query", viewer_query},
    {"issue_by_id_query", issue_by_id_query},
    {"issue_with_comments_query", issue_with_comments_query},
    {"issue_comments_page_query", issue_comments_page_query},
    {"project_by_id_query", project_by_id_query},
    {"document_by_id_query", document_by_id_query},
    {"comment_by_id_query", comment_by_id_query},
    {"issues_page_query", issues_page_query},
    {"projects_page_query", projects_page_query},
    {"documents_page_query", documents_page_query},
    {"issue_labels_page_query", issue_labels_page_query},
    {"issue_label_by_name_query", issue_label_by_name_query},
    {"project_label_by_name_query", project_label_by_name_query},
    {"issue_relations_query", issue_relations_query},
    {"project_relations_query", project_relations_query},
    {"issue_relation_create_mutation", issue_relation_create_mutation},
    {"project_relation_create_mutation", project_relation_create_mutation},
    {"issue_relation_delete_mutation", issue_relation_delete_mutation},
    {"project_relation_delete_mutation", project_relation_delete_mutation},
    {"issue_create_mutation", issue_create_mutation},
    {"issue_update_mutation", issue_update_mutation},
    {"issue_update_full_mutation", issue_update_full_mutation},
    {"issue_priority_update_mutation", issue_priority_update_mutation},
    {"issue_update_relations_mutation", issue_update_relations_mutation},
    {"issue_delete_mutation", issue_delete_mutation},
    {"project_create_mutation", project_create_mutation},
    {"project_update_mutation", project_update_mutation},
    {"project_update_relations_mutation", project_update_relations_mutation},
    {"project_delete_mutation", project_delete_mutation},
    {"document_create_mutation", document_create_mutation},
    {"document_update_mutation", document_update_mutation},
    {"document_delete_mutation", document_delete_mutation},
    {"comment_create_mutation", comment_create_mutation},
    {"comment_update_mutation", comment_update_mutation},
    {"comment_delete_mutation", comment_delete_mutation},
    {"asset_upload_mutation", asset_upload_mutation},
}};

}  // namespace veltrax::linear
