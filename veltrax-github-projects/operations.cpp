/*
 * Builds the GraphQL documents sent to GitHub as constant strings and offers lookups over them.
 * Shared selections are joined into fragments, and the fragments into queries and mutations, as
 * the program starts; the strings are initialized from top to bottom, so a piece must stand above
 * the documents that use it. A table then ties each document to a name and a phrase for messages,
 * and a second one ties a plain mutation to the variant that also returns the issue. Lookups go by
 * the document's text. GraphQL rejects undeclared or unused variables and unknown or unused
 * fragments, so a changed selection means changing the documents around it too.
 */
#include "veltrax-github-projects/operations.hpp"

namespace veltrax::github {

namespace {

// Shared selections, each written once; the documents are built from them.
const std::string kGqlFieldValues =
    "fieldValues(first:$nestedFirst){nodes{...on ProjectV2ItemFieldSingleSelectValue{name "
    "field{...on ProjectV2SingleSelectField{id name options{id name}}}} ...on "
    "ProjectV2ItemFieldTextValue{text field{...on ProjectV2Field{id name}}}} "
    "pageInfo{hasNextPage}}";

// The type name and dataType are what the metadata projection uses to tell a text field from
// others. There is no end cursor, so hasNextPage can only show that the list was cut off at
// $nestedFirst.
const std::string kGqlBoardFields =
    "fields(first:$nestedFirst){nodes{...on ProjectV2SingleSelectField{__typename id name "
    "options{id name}} ...on ProjectV2Field{__typename id name dataType}} "
    "pageInfo{hasNextPage}}";

// The two counts carry aliases because documents that spread this also select comments with a page
// size, and GraphQL refuses one response name with differing arguments. A document using this must
// declare $duplicates, $relationshipEvents and $nestedFirst.
const std::string kGqlIssueCore =
    "__typename id number title body url createdAt updatedAt state "
    "stateReason(enableDuplicate:$duplicates) repository{nameWithOwner} parent{id} "
    "subIssuesSummary{total} commentCount:comments{totalCount} "
    "relationshipEvents:timelineItems(itemTypes:$relationshipEvents){totalCount} "
    "labels(first:$nestedFirst){nodes{id name color} pageInfo{hasNextPage}}";

// A membership's board names its owner, so that another owner's board of the
// same number is never taken for ours.
const std::string kGqlMembershipProject =
    "project{id number owner{...on Organization{login} ...on User{login}}}";

// Adds the issue's board memberships to the core selection. The end cursor lets
// READ_ISSUE_MEMBERSHIPS carry on where this first page stops. Besides the core's variables it
// needs $boardItems.
const std::string kGqlBoardIssueFragment = "fragment BoardIssue on Issue{" + kGqlIssueCore +
                                           " projectItems(first:$boardItems){nodes{id updatedAt " +
                                           kGqlMembershipProject + " " + kGqlFieldValues +
                                           "} pageInfo{hasNextPage endCursor}}}";

// Starts from the board item, so field values sit beside the content and the issue needs no
// membership list. A pull request yields just its type and id, enough to recognize it, while a
// draft brings its own text and times.
const std::string kGqlBoardItems =
    "nodes{id updatedAt " + kGqlFieldValues + " content{...on Issue{" + kGqlIssueCore +
    "} ...on PullRequest{__typename id} ...on DraftIssue{__typename id title body createdAt "
    "updatedAt}}} pageInfo{hasNextPage endCursor}";

// Ties the item page to $first and $after, so a document that spreads Board has to use exactly
// those names for its paging.
const std::string kGqlBoardFragment = "fragment Board on ProjectV2{id title " + kGqlBoardFields +
                                      " items(first:$first,after:$after){" + kGqlBoardItems + "}}";

// The short form of an issue at the other end of a dependency. A document that includes
// kGqlBlockedByPage must also append this fragment.
const std::string kGqlRelatedFragment =
    "fragment Related on Issue{id title body parent{id} subIssuesSummary{total}}";

// One selection for reads, adds and edits, so a comment has the same shape in each answer.
const std::string kGqlCommentNode = "id author{login} createdAt updatedAt body url";
const std::string kGqlCommentPage =
    "nodes{" + kGqlCommentNode + "} pageInfo{hasNextPage endCursor}";
const std::string kGqlBlockedByPage = "nodes{...Related} pageInfo{hasNextPage endCursor}";

// Reads the priority from the item a mutation has just touched, saving a second request. With
// $readPriority false the member is missing from the answer, yet $priorityName is declared
// non-null and still has to be sent.
const std::string kGqlPriorityReadBack =
    "fieldValueByName(name:$priorityName) @include(if:$readPriority){...on "
    "ProjectV2ItemFieldSingleSelectValue{name field{...on ProjectV2SingleSelectField{id name "
    "options{id name}}}}}";

// Spread into a place where an issue may stand, whether its type is Issue or a wider one. It
// brings the first page of comments, and the document must append the BoardIssue fragment.
const std::string kGqlWholeIssue =
    "__typename ...BoardIssue ...on Issue{comments(first:$first){" + kGqlCommentPage + "}}";

// A variable declaration with a default value, so a request may leave it out and still count the
// six listed event types.
const std::string kGqlRelationshipEvents =
    "$relationshipEvents:[IssueTimelineItemsItemType!]=[BLOCKED_BY_ADDED_EVENT,"
    "BLOCKED_BY_REMOVED_EVENT,BLOCKING_ADDED_EVENT,BLOCKING_REMOVED_EVENT,"
    "PARENT_ISSUE_ADDED_EVENT,PARENT_ISSUE_REMOVED_EVENT]";

// Opens with a comma because it is appended after a mutation's own first variables.
const std::string kGqlWholeIssueVariables =
    ",$first:Int!,$nestedFirst:Int!,$boardItems:Int!,$duplicates:Boolean!," +
    kGqlRelationshipEvents;

// Leaves two braces open, the owner's and the inline fragment's, which the text after it must
// close. It carries no alias, so users put one in front, as in `owner:`.
const std::string kGqlOwnerBoard = "repositoryOwner(login:$owner){...on ProjectV2Owner{";

// The three closing braces end projectV2, the inline fragment and the owner; the query's own brace
// is left to the document.
const std::string kGqlBoardFieldsRoot =
    "boardFields:" + kGqlOwnerBoard + "projectV2(number:$number){id " + kGqlBoardFields + "}}}";

// `i0:node(id:$id0){...}` to the last id, and their variables.
std::string gql_batch_roots(std::size_t count, const std::string& selection) {
  // For a count of 2 and the selection `id` this gives `i0:node(id:$id0){id}
  // i1:node(id:$id1){id}`. The aliases are required, since several `node` roots with different ids
  // would clash under one response name.
  std::string roots;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    if (i > 0) roots += ' ';
    roots += "i" + n + ":node(id:$id" + n + "){" + selection + "}";
  }
  return roots;
}

// A count of 2 gives `$id0:ID!,$id1:ID!,`. The trailing comma is kept because the caller's further
// variables follow. The ids are non-null, so a request has to supply the full count.
std::string gql_batch_variables(std::size_t count) {
  std::string variables;
  for (std::size_t i = 0; i < count; ++i) {
    variables += "$id" + std::to_string(i) + ":ID!,";
  }
  return variables;
}

// The nine roots of the combined field write, each under its own flag.
std::string gql_write_fields_document() {
  // Pairs of alias prefix and variable name. The first write has no alias, so its answer comes
  // under updateProjectV2ItemFieldValue, and its variable is plain `input`.
  const char* writes[][2] = {{"", "input"},         {"second:", "second"}, {"third:", "third"},
                             {"fourth:", "fourth"}, {"fifth:", "fifth"},   {"sixth:", "sixth"}};
  // Matched to `writes` by position, so both lists must keep the same order and length.
  const char* write_flags[] = {"writeFirst",  "writeSecond", "writeThird",
                               "writeFourth", "writeFifth",  "writeSixth"};
  const char* clears[][3] = {{"cleared:", "clear", "writeClear"},
                             {"clearedSecond:", "clearSecond", "writeClearSecond"},
                             {"clearedThird:", "clearThird", "writeClearThird"}};
  // The inputs are declared non-null, so even a root switched off by its flag needs a well-formed
  // input in the request.
  std::string variables;
  for (const auto& write : writes) {
    variables += std::string("$") + write[1] + ":UpdateProjectV2ItemFieldValueInput!,";
  }
  for (const auto& clear : clears) {
    variables += std::string("$") + clear[1] + ":ClearProjectV2ItemFieldValueInput!,";
  }
  for (const char* flag : write_flags) variables += std::string("$") + flag + ":Boolean!,";
  for (const auto& clear : clears) variables += std::string("$") + clear[2] + ":Boolean!,";
  // Removes the comma left by the last flag.
  variables.pop_back();
  std::string roots;
  // The bound must equal the length of `writes` and `write_flags`. For i = 1 the root is
  // `second:updateProjectV2ItemFieldValue(input:$second)
  // @include(if:$writeSecond){projectV2Item{id}}`. GraphQL runs mutation roots one after another,
  // so updates come before clears.
  for (std::size_t i = 0; i < 6; ++i) {
    roots += std::string(writes[i][0]) + "updateProjectV2ItemFieldValue(input:$" + writes[i][1] +
             ") @include(if:$" + write_flags[i] + "){projectV2Item{id}} ";
  }
  for (const auto& clear : clears) {
    roots += std::string(clear[0]) + "clearProjectV2ItemFieldValue(input:$" + clear[1] +
             ") @include(if:$" + clear[2] + "){projectV2Item{id}} ";
  }
  roots.pop_back();
  return "mutation(" + variables + "){" + roots + "}";
}

}  // namespace

// $first and $after page the search hits, while $boardItems and $nestedFirst bound the lists
// inside a hit. A hit that is not an issue comes back with its type name alone.
const std::string SEARCH_BOARD_ISSUES =
    "query($search:String!,$type:SearchType!,$first:Int!,$after:String,$nestedFirst:Int!,"
    "$boardItems:Int!,$duplicates:Boolean!," +
    kGqlRelationshipEvents +
    "){search(query:$search,type:$type,first:$first,after:$after){issueCount pageInfo{"
    "hasNextPage endCursor} nodes{__typename ...BoardIssue}}} " +
    kGqlBoardIssueFragment;

// The `boards` alias keeps the field definitions of the issue's boards apart from the projectItems
// that BoardIssue selects. Blockers come as a first page; READ_DEPENDENCIES accepts a cursor for
// more.
const std::string READ_ISSUE =
    "query($id:ID!,$first:Int!,$nestedFirst:Int!,$boardItems:Int!,$duplicates:Boolean!," +
    kGqlRelationshipEvents +
    "){node(id:$id){__typename ...BoardIssue ...on Issue{boards:projectItems(first:$boardItems){"
    "nodes{project{id number " +
    kGqlBoardFields + "}}} blockedBy(first:$first){" + kGqlBlockedByPage + "}}}} " +
    kGqlBoardIssueFragment + " " + kGqlRelatedFragment;

// Its nodes have the same selection as the memberships in BoardIssue, so later pages can be read
// like the first. $duplicates and the event types are left out because nothing here uses them.
const std::string READ_ISSUE_MEMBERSHIPS =
    "query($id:ID!,$first:Int!,$after:String,$nestedFirst:Int!){node(id:$id){...on "
    "Issue{projectItems(first:$first,after:$after){nodes{id updatedAt " +
    kGqlMembershipProject + " " + kGqlFieldValues + "} pageInfo{hasNextPage endCursor}}}}}";

// The cursor moves through the sub-issues. The blockers of each one are limited by $nestedFirst
// instead, which keeps the two page sizes independent.
const std::string READ_PROJECT_TASKS =
    "query($id:ID!,$first:Int!,$after:String,$nestedFirst:Int!,$boardItems:Int!,"
    "$duplicates:Boolean!," +
    kGqlRelationshipEvents +
    "){node(id:$id){__typename ...on Issue{subIssues(first:$first,after:$after){pageInfo{"
    "hasNextPage endCursor} nodes{__typename ...BoardIssue ...on "
    "Issue{blockedBy(first:$nestedFirst){" +
    kGqlBlockedByPage + "}}}}}}} " + kGqlBoardIssueFragment + " " + kGqlRelatedFragment;

// The field definitions are repeated on each page, as $after moves the items only.
const std::string READ_BOARD =
    "query($owner:String!,$number:Int!,$first:Int!,$after:String,$nestedFirst:Int!,"
    "$duplicates:Boolean!," +
    kGqlRelationshipEvents + "){owner:" + kGqlOwnerBoard +
    "projectV2(number:$number){...Board}}}} " + kGqlBoardFragment;

// Looks in two places at once: the board's items through $filter and the issue search through
// $search. They page separately, so there are two cursors and one shared page size. The search
// side details issues only, so a draft is found through the items side. The Board fragment is not
// used because it would bring in $first and $after.
const std::string READ_ORIGIN_COPIES =
    "query($owner:String!,$number:Int!,$filter:String!,$search:String!,$type:SearchType!,"
    "$originFirst:Int!,$itemsAfter:String,$searchAfter:String,$nestedFirst:Int!,"
    "$boardItems:Int!,$duplicates:Boolean!," +
    kGqlRelationshipEvents + "){originItems:" + kGqlOwnerBoard +
    "projectV2(number:$number){items(first:$originFirst,after:$itemsAfter,query:$filter){" +
    kGqlBoardItems +
    "}}}} search(query:$search,type:$type,first:$originFirst,after:$searchAfter){issueCount "
    "pageInfo{hasNextPage endCursor} nodes{__typename ...BoardIssue}}} " +
    kGqlBoardIssueFragment;

const std::string READ_BOARD_FIELDS =
    "query($owner:String!,$number:Int!,$nestedFirst:Int!){" + kGqlBoardFieldsRoot + "}";

// A draft names its memberships projectV2Items, unlike an issue's projectItems. The draft's own
// updatedAt is read, not that of the board item.
const std::string READ_DRAFT =
    "query($id:ID!,$nestedFirst:Int!,$boardItems:Int!){node(id:$id){__typename ...on "
    "DraftIssue{id title body createdAt updatedAt projectV2Items(first:$boardItems){nodes{id " +
    kGqlMembershipProject + " " + kGqlFieldValues + "} pageInfo{hasNextPage endCursor}}}}}";

const std::string READ_REPOSITORY =
    "query($owner:String!,$name:String!){repository(owner:$owner,name:$name){id "
    "nameWithOwner}}";

const std::string READ_PROJECT_PUBLIC =
    "query($owner:String!,$number:Int!){visibility:" + kGqlOwnerBoard +
    "projectV2(number:$number){public}}}}";

// The repository has its own owner variable because the board and the repository can belong to
// different accounts. Asking for both here saves a request.
const std::string READ_BOARD_FIELDS_AND_REPOSITORY =
    "query($owner:String!,$number:Int!,$nestedFirst:Int!,$repositoryOwner:String!,"
    "$repositoryName:String!){" +
    kGqlBoardFieldsRoot +
    " repository(owner:$repositoryOwner,name:$repositoryName){id nameWithOwner}}";

const std::string READ_DEPENDENCIES =
    "query($id:ID!,$first:Int!,$after:String){node(id:$id){__typename ...on Issue{body "
    "blockedBy(first:$first,after:$after){" +
    kGqlBlockedByPage + "} blocking(first:$first,after:$after){" + kGqlBlockedByPage + "}}}} " +
    kGqlRelatedFragment;

// This does not put the issue on a board; the returned id is what ADD_BOARD_ITEM needs for that.
const std::string CREATE_ISSUE =
    "mutation($input:CreateIssueInput!){createIssue(input:$input){issue{id number url}}}";

// The answer is the id of the board item, which differs from the issue's id. Field writes address
// the item.
const std::string ADD_BOARD_ITEM =
    "mutation($input:AddProjectV2ItemByIdInput!){addProjectV2ItemById(input:$input){item{id}}}";

const std::string UPDATE_ISSUE =
    "mutation($input:UpdateIssueInput!){updateIssue(input:$input){issue{id}}}";

const std::string UPDATE_DRAFT =
    "mutation($input:UpdateProjectV2DraftIssueInput!){updateProjectV2DraftIssue(input:$input){"
    "draftIssue{id}}}";

// $readPriority and $priorityName must be sent even when no priority is wanted back.
const std::string WRITE_FIELD =
    "mutation($input:UpdateProjectV2ItemFieldValueInput!,$readPriority:Boolean!,"
    "$priorityName:String!){updateProjectV2ItemFieldValue(input:$input){projectV2Item{id " +
    kGqlPriorityReadBack + "}}}";

// Up to six updates and three clears in one request. Unlike WRITE_FIELD it returns item ids alone,
// without a priority read back.
const std::string WRITE_FIELDS = gql_write_fields_document();

const std::string CLEAR_FIELD =
    "mutation($input:ClearProjectV2ItemFieldValueInput!,$readPriority:Boolean!,"
    "$priorityName:String!){clearProjectV2ItemFieldValue(input:$input){projectV2Item{id " +
    kGqlPriorityReadBack + "}}}";

const std::string CREATE_SINGLE_SELECT_FIELD =
    "mutation($input:CreateProjectV2FieldInput!){createProjectV2Field(input:$input){"
    "projectV2Field{...on ProjectV2SingleSelectField{id name options{id name color "
    "description}}}}}";

// Records options in full, with color and description, and which option id each item holds, so
// that assignments can be compared or restored around a change of the list. Only the items are
// paged; the field definitions come again with each page.
const std::string SNAPSHOT_STATUS_OPTIONS =
    "query($owner:String!,$number:Int!,$first:Int!,$after:String,$nestedFirst:Int!){owner:" +
    kGqlOwnerBoard +
    "projectV2(number:$number){id fields(first:$nestedFirst){nodes{...on "
    "ProjectV2SingleSelectField{id name options{id name color description}}} "
    "pageInfo{hasNextPage}} items(first:$first,after:$after){nodes{id "
    "fieldValues(first:$nestedFirst){nodes{...on ProjectV2ItemFieldSingleSelectValue{name "
    "optionId field{...on ProjectV2SingleSelectField{id name}}}} pageInfo{hasNextPage}}} "
    "pageInfo{hasNextPage endCursor}}}}}}";

// The answer lists the options with their ids as they stand after the change, which are the ids
// later item writes must use.
const std::string REPLACE_STATUS_OPTIONS =
    "mutation($input:UpdateProjectV2FieldInput!){updateProjectV2Field(input:$input){"
    "projectV2Field{...on ProjectV2SingleSelectField{id options{id name color description}}}}}";

const std::string ADD_SUB_ISSUE =
    "mutation($input:AddSubIssueInput!){addSubIssue(input:$input){issue{id} subIssue{id}}}";

const std::string REMOVE_SUB_ISSUE =
    "mutation($input:RemoveSubIssueInput!){removeSubIssue(input:$input){issue{id} "
    "subIssue{id}}}";

// `issue` is the one that waits and `blockingIssue` the one it waits for; swapping the two
// reverses the dependency.
const std::string ADD_BLOCKED_BY =
    "mutation($input:AddBlockedByInput!){addBlockedBy(input:$input){issue{id} "
    "blockingIssue{id}}}";

const std::string REMOVE_BLOCKED_BY =
    "mutation($input:RemoveBlockedByInput!){removeBlockedBy(input:$input){issue{id} "
    "blockingIssue{id}}}";

// The issue is gone when the answer comes, so its repository is selected instead.
const std::string DELETE_ISSUE =
    "mutation($input:DeleteIssueInput!){deleteIssue(input:$input){repository{id}}}";

// Takes the id of the board item, not of the issue; an issue behind the item stays in its
// repository.
const std::string REMOVE_BOARD_ITEM =
    "mutation($input:DeleteProjectV2ItemInput!){deleteProjectV2Item(input:$input){deletedItemId}}";

const std::string READ_COMMENTS =
    "query($id:ID!,$first:Int!,$after:String){node(id:$id){__typename ...on "
    "Issue{comments(first:$first,after:$after){" +
    kGqlCommentPage + "}}}}";

// $after moves through the comments alone, so the issue's other parts are the same selection on
// each page.
const std::string READ_ISSUE_WITH_COMMENTS =
    "query($id:ID!,$first:Int!,$after:String,$nestedFirst:Int!,$boardItems:Int!,"
    "$duplicates:Boolean!," +
    kGqlRelationshipEvents +
    "){node(id:$id){__typename ...BoardIssue ...on Issue{comments(first:$first,after:$after){" +
    kGqlCommentPage + "}}}} " + kGqlBoardIssueFragment;

// The number of roots is fixed by kIssueBatchSize when the text is built. With $comments false the
// comment pages are left out of the answer. BoardIssue is appended once, however many roots spread
// it.
const std::string READ_ISSUE_BATCH =
    "query(" + gql_batch_variables(kIssueBatchSize) +
    "$first:Int!,$comments:Boolean!,$nestedFirst:Int!,$boardItems:Int!,$duplicates:Boolean!," +
    kGqlRelationshipEvents + "){" +
    gql_batch_roots(kIssueBatchSize,
                    "__typename ...BoardIssue ...on Issue{comments(first:$first) "
                    "@include(if:$comments){" +
                        kGqlCommentPage + "}}") +
    "} " + kGqlBoardIssueFragment;

// Differs from READ_ISSUE_BATCH in its size constant, in asking for comments unconditionally and
// in adding blockers, which is why the Related fragment is appended here. $first bounds the
// comments and $nestedFirst the blockers.
const std::string READ_COPY_BATCH =
    "query(" + gql_batch_variables(kCopyBatchSize) +
    "$first:Int!,$nestedFirst:Int!,$boardItems:Int!,$duplicates:Boolean!," +
    kGqlRelationshipEvents + "){" +
    gql_batch_roots(kCopyBatchSize, "__typename ...BoardIssue ...on Issue{comments(first:$first){" +
                                        kGqlCommentPage + "} blockedBy(first:$nestedFirst){" +
                                        kGqlBlockedByPage + "}}") +
    "} " + kGqlBoardIssueFragment + " " + kGqlRelatedFragment;

const std::string READ_COMMENT_ISSUE =
    "query($id:ID!){node(id:$id){__typename ...on IssueComment{id body issue{id}}}}";

const std::string ADD_COMMENT =
    "mutation($input:AddCommentInput!){addComment(input:$input){"
    "subject{id} commentEdge{node{" +
    kGqlCommentNode + "}}}}";

const std::string EDIT_COMMENT =
    "mutation($input:UpdateIssueCommentInput!){updateIssueComment(input:$input){issueComment{" +
    kGqlCommentNode + "}}}";

// The comment no longer exists to be selected, and a GraphQL selection may not be empty, so
// clientMutationId fills the place.
const std::string DELETE_COMMENT =
    "mutation($input:DeleteIssueCommentInput!){deleteIssueComment(input:$input){"
    "clientMutationId}}";

// Keeps everything ADD_COMMENT selects and adds the issue under `subject`, so code that reads the
// plain answer can read this one too. The extra variables have to be sent along.
const std::string ADD_COMMENT_WHOLE = "mutation($input:AddCommentInput!" + kGqlWholeIssueVariables +
                                      "){addComment(input:$input){subject{id " + kGqlWholeIssue +
                                      "} commentEdge{node{" + kGqlCommentNode + "}}}} " +
                                      kGqlBoardIssueFragment;

// Here the issue hangs under the comment, at issueComment.issue, not at `subject` as when adding.
const std::string EDIT_COMMENT_WHOLE =
    "mutation($input:UpdateIssueCommentInput!" + kGqlWholeIssueVariables +
    "){updateIssueComment(input:$input){issueComment{" + kGqlCommentNode + " issue{" +
    kGqlWholeIssue + "}}}} " + kGqlBoardIssueFragment;

const std::string UPDATE_ISSUE_WHOLE =
    "mutation($input:UpdateIssueInput!" + kGqlWholeIssueVariables +
    "){updateIssue(input:$input){issue{id " + kGqlWholeIssue + "}}} " + kGqlBoardIssueFragment;

// The issue is reached through the item's content. For an item that holds a draft the issue
// fragments do not apply, leaving just the content's type name.
const std::string WRITE_FIELD_WHOLE =
    "mutation($input:UpdateProjectV2ItemFieldValueInput!,$readPriority:Boolean!,"
    "$priorityName:String!" +
    kGqlWholeIssueVariables + "){updateProjectV2ItemFieldValue(input:$input){projectV2Item{id " +
    kGqlPriorityReadBack + " content{" + kGqlWholeIssue + "}}}} " + kGqlBoardIssueFragment;

const std::string CLEAR_FIELD_WHOLE =
    "mutation($input:ClearProjectV2ItemFieldValueInput!,$readPriority:Boolean!,"
    "$priorityName:String!" +
    kGqlWholeIssueVariables + "){clearProjectV2ItemFieldValue(input:$input){projectV2Item{id " +
    kGqlPriorityReadBack + " content{" + kGqlWholeIssue + "}}}} " + kGqlBoardIssueFragment;

// Holds pointers to the strings above instead of copies. The array size must match the number of
// entries: too small fails to compile, but too large leaves trailing entries without a document,
// which find_operation would dereference.
const std::array<Operation, 41> OPERATIONS{{
    {"SEARCH_BOARD_ISSUES", &SEARCH_BOARD_ISSUES, "searching this board's issues"},
    {"READ_ISSUE", &READ_ISSUE, "reading one issue"},
    {"READ_ISSUE_MEMBERSHIPS", &READ_ISSUE_MEMBERSHIPS,
     "reading one issue's board memberships past the page it came with"},
    {"READ_PROJECT_TASKS", &READ_PROJECT_TASKS, "reading a project's tasks"},
    {"READ_BOARD", &READ_BOARD, "reading the board"},
    {"READ_ORIGIN_COPIES", &READ_ORIGIN_COPIES, "looking up the items copied from one origin"},
    {"READ_BOARD_FIELDS", &READ_BOARD_FIELDS, "reading the board's fields"},
    {"READ_DRAFT", &READ_DRAFT, "reading one draft"},
    {"READ_REPOSITORY", &READ_REPOSITORY, "reading the destination repository"},
    {"READ_PROJECT_PUBLIC", &READ_PROJECT_PUBLIC, "reading whether the board's project is public"},
    {"READ_BOARD_FIELDS_AND_REPOSITORY", &READ_BOARD_FIELDS_AND_REPOSITORY,
     "reading the board's fields and the destination repository"},
    {"READ_DEPENDENCIES", &READ_DEPENDENCIES, "reading an issue's dependencies"},
    {"CREATE_ISSUE", &CREATE_ISSUE, "creating an issue"},
    {"ADD_BOARD_ITEM", &ADD_BOARD_ITEM, "adding an issue to the board"},
    {"UPDATE_ISSUE", &UPDATE_ISSUE, "updating an issue"},
    {"UPDATE_DRAFT", &UPDATE_DRAFT, "updating a draft item"},
    {"WRITE_FIELD", &WRITE_FIELD, "writing a board field"},
    {"WRITE_FIELDS", &WRITE_FIELDS, "writing board fields together"},
    {"CLEAR_FIELD", &CLEAR_FIELD, "clearing a board field"},
    {"CREATE_SINGLE_SELECT_FIELD", &CREATE_SINGLE_SELECT_FIELD,
     "creating a board single-select field with its options"},
    {"SNAPSHOT_STATUS_OPTIONS", &SNAPSHOT_STATUS_OPTIONS,
     "snapshotting board Status options and assignments"},
    {"REPLACE_STATUS_OPTIONS", &REPLACE_STATUS_OPTIONS,
     "safely replacing the board Status option list"},
    {"ADD_SUB_ISSUE", &ADD_SUB_ISSUE, "filing an issue under its project"},
    {"REMOVE_SUB_ISSUE", &REMOVE_SUB_ISSUE, "taking an issue out of its project"},
    {"ADD_BLOCKED_BY", &ADD_BLOCKED_BY, "recording a dependency"},
    {"REMOVE_BLOCKED_BY", &REMOVE_BLOCKED_BY, "removing a dependency"},
    {"DELETE_ISSUE", &DELETE_ISSUE, "deleting an issue"},
    {"REMOVE_BOARD_ITEM", &REMOVE_BOARD_ITEM, "taking an item off the board"},
    {"READ_COMMENTS", &READ_COMMENTS, "reading a task's comments"},
    {"READ_ISSUE_WITH_COMMENTS", &READ_ISSUE_WITH_COMMENTS, "reading one issue with its comments"},
    {"READ_ISSUE_BATCH", &READ_ISSUE_BATCH, "reading a batch of issues with their comments"},
    {"READ_COPY_BATCH", &READ_COPY_BATCH,
     "reading a batch of issues with their comments and dependencies for a copy"},
    {"READ_COMMENT_ISSUE", &READ_COMMENT_ISSUE, "reading which issue a comment is on"},
    {"ADD_COMMENT", &ADD_COMMENT, "adding a comment"},
    {"EDIT_COMMENT", &EDIT_COMMENT, "editing a comment"},
    {"DELETE_COMMENT", &DELETE_COMMENT, "deleting a comment"},
    {"ADD_COMMENT_WHOLE", &ADD_COMMENT_WHOLE, "adding a comment, answered with the whole issue"},
    {"EDIT_COMMENT_WHOLE", &EDIT_COMMENT_WHOLE, "editing a comment, answered with the whole issue"},
    {"UPDATE_ISSUE_WHOLE", &UPDATE_ISSUE_WHOLE, "updating an issue, answered with it whole"},
    {"WRITE_FIELD_WHOLE", &WRITE_FIELD_WHOLE,
     "writing a board field, answered with the whole issue"},
    {"CLEAR_FIELD_WHOLE", &CLEAR_FIELD_WHOLE,
     "clearing a board field, answered with the whole issue"},
}};

// In each pair the second document selects at least what the first does. A mutation that gains a
// whole-issue variant needs a line here as well as in OPERATIONS, or whole_issue_variant will not
// find it.
const std::array<WholeIssuePair, 5> WHOLE_ISSUE_PAIRS{{
    {&ADD_COMMENT, &ADD_COMMENT_WHOLE},
    {&EDIT_COMMENT, &EDIT_COMMENT_WHOLE},
    {&UPDATE_ISSUE, &UPDATE_ISSUE_WHOLE},
    {&WRITE_FIELD, &WRITE_FIELD_WHOLE},
    {&CLEAR_FIELD, &CLEAR_FIELD_WHOLE},
}};

// Compares the text and not the address, so a copy of a document is found too. Returns null for
// text that is not in the table.
const Operation* find_operation(std::string_view document) {
  for (const Operation& operation : OPERATIONS) {
    if (*operation.document == document) return &operation;
  }
  return nullptr;
}

// Unknown text gets a general phrase, so a message can be worded without a null check.
std::string_view operation_phrase(std::string_view document) {
  const Operation* operation = find_operation(document);
  return operation == nullptr ? std::string_view("talking to GitHub") : operation->phrase;
}

// Only the plain side is compared. WRITE_FIELD gives WRITE_FIELD_WHOLE, while WRITE_FIELDS,
// queries and documents that are already the whole variant give null.
const std::string* whole_issue_variant(std::string_view plain) {
  for (const WholeIssuePair& pair : WHOLE_ISSUE_PAIRS) {
    if (*pair.plain == plain) return pair.whole;
  }
  return nullptr;
}

}  // namespace veltrax::github
