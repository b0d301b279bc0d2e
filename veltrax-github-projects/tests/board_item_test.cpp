/*
 * Checks how one item of a GitHub board becomes a `Resolved` record, and how such records are then
 * used. Nodes built in JSON go through `read_board_item`, which refuses, gives none, or returns a
 * record and also stores it in the source's view of resolved items. Other tests walk an issue's
 * memberships page by page to find this owner's board, and tell the kind of a related issue. The
 * last ones cover the helpers that build request variables and answer from a record already held.
 */
#include "veltrax-github-projects/board_item.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include "tests/support/fake_github.hpp"
#include "veltrax-github-projects/operations.hpp"
#include "veltrax-github-projects/tests/test_source.hpp"

namespace veltrax::github {
namespace {

using nlohmann::json;
using test::BoardFieldShape;
using test::IssueShape;

// "in progress" is in lower case on purpose, since option names are matched to categories without
// regard to case.
const BoardFieldShape kStatusField =
    test::single_select_field("F_S", "Status", {{"O_1", "Todo"}, {"O_2", "in progress"}});
// "URGENT" matches a mapped priority in another case; "P0" matches none and so has to survive as
// an unmapped name.
const BoardFieldShape kPriorityField =
    test::single_select_field("F_P", "Priority", {{"O_U", "URGENT"}, {"O_0", "P0"}});
const BoardFieldShape kOriginField = test::text_field("F_O", "veltrax.origin");
const BoardFieldShape kTeamField = test::text_field("F_T", "Team");

// A source whose project status `todo` is named "Ready", so that the kind's
// table shows in a record's status; priorities mapped with the shipped names
// unless `priorities` is false; "Team" projected twice.
std::unique_ptr<GitHubProjectsSource> board_item_source(bool priorities = true) {
  auto source = make_test_source();
  source->statuses.project[static_cast<std::size_t>(api::StatusCategory::todo)] =
      StatusTarget::open("Ready");
  if (priorities) {
    source->priority_mapping = *validate_priority_mapping(PriorityMappingConfig{}, "gh");
  }
  // One field under two metadata keys: the record must still hold a single projected value for
  // "Team".
  source->metadata_fields = {{"Team", "team.name", {}}, {"Team", "team.again", {}}};
  return source;
}

// Copies the records while the lock is held and releases it on return, so a test can inspect them
// and then read another item.
std::map<std::string, Resolved> copy_resolved(GitHubProjectsSource& source) {
  const auto records = source.views.resolved_items.lock();
  return {(**records).begin(), (**records).end()};
}

// The parts of an issue these tests vary, each with a default.
struct IssueFields {
  // Tests set these members by designated initializers, which C++ requires in the order of
  // declaration; moving a member breaks the calls that name it with others.
  std::string id = "I_1";
  std::uint64_t number = 1;
  std::string title = "An issue";
  std::optional<std::string> body = std::string();
  std::string state = "OPEN";
  std::optional<std::string> state_reason = std::nullopt;
  std::optional<std::string> parent = std::nullopt;
  std::uint64_t sub_issues = 0;
  std::uint64_t comments = 0;
  std::vector<test::LabelShape> labels = {};
};

// Whatever else `IssueShape` holds keeps its own default.
json issue_content(const IssueFields& shape) {
  IssueShape issue;
  issue.id = shape.id;
  issue.number = shape.number;
  issue.title = shape.title;
  issue.body = shape.body;
  issue.state = shape.state;
  issue.state_reason = shape.state_reason;
  issue.parent = shape.parent;
  issue.sub_issues = shape.sub_issues;
  issue.comments = shape.comments;
  issue.labels = shape.labels;
  return test::issue_node(issue);
}

json issue_item(const IssueFields& shape, std::vector<json> values = {}) {
  return test::board_item_node("PVTI_1", issue_content(shape), std::move(values));
}

using BoardItemEdit = void (*)(json&);

// `edit` is a plain function pointer, so its lambdas can't capture anything. `message` is only the
// start of the expected message, as some go on with details of the value that failed.
struct BoardItemRefusal {
  const char* name;
  BoardItemEdit edit;
  const char* message;
};

// Each case starts from an item that would be read and damages one part of it, so the message
// names the step that noticed.
TEST(BoardItem, RefusesAtTheFirstStepThatFails) {
  const BoardItemRefusal cases[] = {
      {"no content", [](json& item) { item.erase("content"); },
       "GitHub project item is missing content"},
      {"no typename", [](json& item) { item["content"].erase("__typename"); },
       "GitHub response is missing string field __typename"},
      {"no field values", [](json& item) { item.erase("fieldValues"); },
       "GitHub project item is missing fieldValues"},
      {"more field values",
       [](json& item) { item["fieldValues"]["pageInfo"]["hasNextPage"] = true; },
       "GitHub project item field values exceeds the supported nested connection size of 50"},
      {"field value nodes", [](json& item) { item["fieldValues"]["nodes"] = json::object(); },
       "GitHub project item fieldValues.nodes is not an array"},
      {"more labels",
       [](json& item) { item["content"]["labels"]["pageInfo"]["hasNextPage"] = true; },
       "GitHub content labels exceeds the supported nested connection size of 50"},
      {"open slot",
       [](json& item) { item["content"]["body"] = "text\n\n<!-- veltrax.metadata\n{}"; },
       "unterminated veltrax metadata slot in GitHub issue body"},
      {"bad item kind",
       [](json& item) {
         // The slot is well formed JSON but "epic" is not an item kind, so the refusal comes from
         // the value and names the issue.
         item["content"]["body"] = "<!-- veltrax.metadata\n{\"veltrax.item_kind\":\"epic\"}\n-->";
       },
       "GitHub issue I_1: "},
      {"no sub-issue summary", [](json& item) { item["content"].erase("subIssuesSummary"); },
       "GitHub issue is missing subIssuesSummary"},
      {"no title", [](json& item) { item["content"]["title"] = nullptr; },
       "GitHub response is missing string field title"},
      {"bad repository",
       [](json& item) { item["content"]["repository"]["nameWithOwner"] = "acme"; },
       "\"github.com/acme\" is not a normalized repository origin"},
      {"self delivery",
       [](json& item) {
         // I_1 is the issue's own id, so the slot says that the issue delivers itself.
         item["content"]["body"] = "<!-- veltrax.metadata\n{\"veltrax.delivers\":[\"I_1\"]}\n-->";
       },
       "veltrax.delivers"},
      {"status without name", [](json& item) { item["fieldValues"]["nodes"][0].erase("name"); },
       "GitHub response is missing string field name"},
      {"no item id", [](json& item) { item.erase("id"); },
       "GitHub response is missing string field id"},
      {"label without name",
       [](json& item) { item["content"]["labels"]["nodes"][0].erase("name"); },
       "GitHub response is missing string field name"},
      {"origin not text", [](json& item) { item["fieldValues"]["nodes"][1]["text"] = 3; },
       "GitHub response field text is not a string or null"},
      {"no number", [](json& item) { item["content"]["number"] = -1; },
       "GitHub issue number is missing or is not an unsigned integer"},
      {"url not text", [](json& item) { item["content"]["url"] = 1; },
       "GitHub response field url is not a string or null"},
      {"bad time", [](json& item) { item["content"]["createdAt"] = "soon"; },
       "GitHub response field createdAt is not a timestamp: "},
      {"bad served time", [](json& item) { item["veltraxServedAt"] = "soon"; },
       "GitHub response field veltraxServedAt is not a timestamp: "},
      {"blocked-by nodes",
       [](json& item) {
         // The list is complete by its pageInfo, which leaves the nodes as the only fault. A list
         // that claims more pages is treated differently: it is read as unknown.
         item["content"]["blockedBy"] = {{"nodes", 1}, {"pageInfo", {{"hasNextPage", false}}}};
       },
       "GitHub blocked-by issues.nodes is not an array"},
  };
  for (const BoardItemRefusal& c : cases) {
    auto source = board_item_source();
    // The edits above count on this order: field value 0 is the Status option, field value 1 is
    // the origin text, and label 0 is "bug".
    json item = issue_item({.labels = {{"L_1", "bug"}}}, {test::select_value(kStatusField, "Todo"),
                                                          test::text_value(kOriginField, "src:1")});
    c.edit(item);
    auto read = read_board_item(*source, item);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().kind, api::SourceErrorKind::malformed) << c.name;
    EXPECT_TRUE(read.error().message->starts_with(c.message))
        << c.name << ": " << *read.error().message;
    // A refused item leaves no partial record in the view, however late the failing step comes.
    EXPECT_TRUE(copy_resolved(*source).empty()) << c.name;
  }
}

// Null content and a pull request are successful reads that give none and store nothing. An item
// without the `content` key at all is refused instead, as the cases above show.
TEST(BoardItem, GivesNoneForContentItDoesNotHandle) {
  auto source = board_item_source();
  const json null_content = test::board_item_node("PVTI_1", nullptr, {});
  const json pull_request =
      test::board_item_node("PVTI_2", {{"__typename", "PullRequest"}, {"id", "PR_1"}}, {});
  for (const json& item : {null_content, pull_request}) {
    auto read = read_board_item(*source, item);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, std::nullopt);
  }
  EXPECT_TRUE(copy_resolved(*source).empty());
}

// Reports a failed read, then returns an empty record so that the caller's checks can go on. A
// read that gives none is not reported here; it shows only when the caller compares the empty
// record.
Resolved read_one(GitHubProjectsSource& source, const json& item) {
  auto read = read_board_item(source, item);
  EXPECT_TRUE(read) << read.error().display();
  if (!read || !*read) return {};
  return **read;
}

// Names a delivery as well as the kind `project`, so that each case shows which of the two is
// honoured.
constexpr const char* kSlotNamingEverything =
    "Text\n\n<!-- veltrax.metadata\n{\"veltrax.delivers\":[\"I_9\"],"
    "\"veltrax.item_kind\":\"project\"}\n-->";

// The title is looked at first: "DESIGN: " with its blank makes a document, loses the prefix, and
// sets the slot's kind and deliveries aside. Next, a parent makes a task even if there are
// sub-issues or the slot says `project`. Without a parent, either of those makes a project. A task
// keeps the deliveries its slot names.
TEST(BoardItem, TellsDocumentsProjectsAndTasksApart) {
  const std::string slot = kSlotNamingEverything;
  const struct {
    const char* name;
    IssueFields issue;
    BoardKind kind;
    const char* title;
    std::size_t delivers;
  } cases[] = {
      {"document",
       {.title = "DESIGN: Overview", .body = slot},
       BoardKind::document(),
       "Overview",
       0},
      {"prefix without blank",
       {.title = "DESIGN:"},
       BoardKind::work(api::ItemKind::task),
       "DESIGN:",
       0},
      {"sub-issues",
       {.title = "Epic", .sub_issues = 2},
       BoardKind::work(api::ItemKind::project),
       "Epic",
       0},
      {"sub-issues under a parent",
       {.title = "Mid", .parent = "I_0", .sub_issues = 2},
       BoardKind::work(api::ItemKind::task),
       "Mid",
       0},
      {"slot names a project",
       {.title = "Plan", .body = slot},
       BoardKind::work(api::ItemKind::project),
       "Plan",
       1},
      {"slot under a parent",
       {.title = "Plan", .body = slot, .parent = "I_0"},
       BoardKind::work(api::ItemKind::task),
       "Plan",
       1},
  };
  for (const auto& c : cases) {
    // The cases share the id I_1, so each gets its own source and can't meet a record left by the
    // one before.
    auto source = board_item_source();
    const Resolved record = read_one(*source, issue_item(c.issue));
    EXPECT_EQ(record.kind, c.kind) << c.name;
    EXPECT_EQ(record.title, c.title) << c.name;
    EXPECT_EQ(record.delivers.size(), c.delivers) << c.name;
  }
}

TEST(BoardItem, ReadsTheStatusFromTheOptionAndTheIssueState) {
  const struct {
    const char* name;
    const char* state;
    std::optional<std::string> reason;
    std::optional<std::string> option;
    // Anything above 0 makes the issue a project here, as no case sets a parent, and so selects
    // the project table.
    std::uint64_t sub_issues;
    api::Status status;
  } cases[] = {
      {"closed duplicate",
       "CLOSED",
       "DUPLICATE",
       std::nullopt,
       0,
       {api::StatusCategory::unknown, "Closed"}},
      {"closed duplicate in an option",
       "CLOSED",
       "DUPLICATE",
       "Shipped",
       0,
       {api::StatusCategory::unknown, "Shipped"}},
      {"closed without reason",
       "CLOSED",
       std::nullopt,
       std::nullopt,
       0,
       {api::StatusCategory::done, "Done"}},
      {"closed not planned",
       "CLOSED",
       "NOT_PLANNED",
       "Todo",
       0,
       {api::StatusCategory::cancelled, "Todo"}},
      {"open in another case",
       "OPEN",
       std::nullopt,
       "in progress",
       0,
       {api::StatusCategory::in_progress, "in progress"}},
      {"open without option",
       "OPEN",
       std::nullopt,
       std::nullopt,
       0,
       {api::StatusCategory::unknown, "Open"}},
      {"open in an option no category names",
       "OPEN",
       std::nullopt,
       "Someday",
       0,
       {api::StatusCategory::unknown, "Someday"}},
      {"a project reads its own table",
       "OPEN",
       std::nullopt,
       "ready",
       2,
       {api::StatusCategory::todo, "ready"}},
      {"a project does not read the task table",
       "OPEN",
       std::nullopt,
       "Todo",
       2,
       {api::StatusCategory::unknown, "Todo"}},
  };
  for (const auto& c : cases) {
    auto source = board_item_source();
    std::vector<json> values;
    // No option means that the item has no Status value at all, not an empty one.
    if (c.option) values.push_back(test::select_value(kStatusField, *c.option));
    const Resolved record = read_one(
        *source,
        issue_item({.state = c.state, .state_reason = c.reason, .sub_issues = c.sub_issues},
                   values));
    EXPECT_EQ(record.status, c.status) << c.name;
    // The option is kept as the board spells it, apart from the status name, which falls back to
    // "Open", "Closed" or "Done" when there is no option.
    EXPECT_EQ(record.option, c.option) << c.name;
    // `closed` follows the issue's state and not the option.
    EXPECT_EQ(record.closed, std::string_view(c.state) == "CLOSED") << c.name;
  }

  auto source = board_item_source();
  const json todo = test::select_value(kStatusField, "Todo");
  EXPECT_EQ(read_one(*source, issue_item({.title = "DESIGN: Doc", .sub_issues = 2}, {todo})).status,
            (api::Status{api::StatusCategory::todo, "Todo"}))
      << "a document reads the task table";
  // A draft has neither state nor number in its record's terms: without an option it reads as
  // open.
  const Resolved draft =
      read_one(*source, test::board_item_node("PVTI_9", test::draft_node({}), {}));
  EXPECT_EQ(draft.status, (api::Status{api::StatusCategory::unknown, "Open"}));
  EXPECT_EQ(draft.content_kind, ContentKind::draft_issue);
  EXPECT_EQ(draft.number, std::nullopt);
  // With no option the word "Open" is itself looked up in the table. Once a category's target is
  // named "OPEN" it matches without regard to case, and the status still keeps the spelling
  // "Open".
  source->statuses.task[static_cast<std::size_t>(api::StatusCategory::draft)] =
      StatusTarget::open("OPEN");
  EXPECT_EQ(read_one(*source, test::board_item_node("PVTI_9", test::draft_node({}), {})).status,
            (api::Status{api::StatusCategory::draft, "Open"}));
}

// An item without an option and a source without a mapping both read as `none`. Only an option
// that an existing mapping doesn't know is kept by name, so that a later write can preserve it.
TEST(BoardItem, ReadsThePriorityOnlyThroughAMapping) {
  const struct {
    const char* name;
    bool mapped;
    std::optional<std::string> option;
    HeldPriority priority;
  } cases[] = {
      {"mapped option in another case", true, "URGENT", HeldPriority::read(api::Priority::urgent)},
      {"unmapped option", true, "P0", HeldPriority::unmapped("P0")},
      {"no option", true, std::nullopt, HeldPriority::read(api::Priority::none)},
      {"no mapping", false, "URGENT", HeldPriority::read(api::Priority::none)},
  };
  for (const auto& c : cases) {
    auto source = board_item_source(c.mapped);
    std::vector<json> values;
    if (c.option) values.push_back(test::select_value(kPriorityField, *c.option));
    EXPECT_EQ(read_one(*source, issue_item({}, values)).priority, c.priority) << c.name;
  }
}

// Gathers the values that are dropped, kept empty or replaced by a fallback, then reads the same
// issue again to see which record the view holds.
TEST(BoardItem, ReadsTheRestOfTheRecordAndKeepsTheLaterRead) {
  auto source = board_item_source();
  json content = issue_content({.id = "I_1",
                                .number = 42,
                                .body = "Text\n\n<!-- veltrax.metadata\n"
                                        "{\"veltrax.repositories\":[],\"a.b\":1}\n-->",
                                .comments = 3,
                                .labels = {{"L_1", "bug"}}});
  // A negative event count reads as no count, while a negative issue number refuses the item.
  content["relationshipEvents"]["totalCount"] = -1;
  // The list claims a further page. The record must then say that its blockers are unknown, since
  // one blocker shown as the whole list would be wrong.
  content["blockedBy"] = test::connection({test::related_node("I_5", "Blocker")}, true, "c1");
  // The first board is another one and its `fields` is an empty object. It has to be passed over
  // by its id, PVT_other, without its fields being checked.
  content["boards"] = {
      {"nodes",
       {{{"project", {{"id", "PVT_other"}, {"fields", json::object()}}}},
        {{"project",
          {{"id", "PVT_1"}, {"fields", test::board_fields_connection({kStatusField})}}}}}}};
  // Both texts are empty but read differently: an empty origin counts as no origin, while an empty
  // "Team" stays as an empty projected value.
  json item =
      test::membership_node("PVTI_1", {},
                            {test::select_value(kStatusField, "Todo"),
                             test::text_value(kOriginField, ""), test::text_value(kTeamField, "")});
  item["content"] = content;
  item["veltraxServedAt"] = "2024-01-05T00:00:00+00:00";
  const Resolved record = read_one(*source, item);
  EXPECT_EQ(record.item_id, "PVTI_1");
  EXPECT_EQ(record.board_id, "PVT_1");
  // The slot is cut from the body together with the blank line before it, and its keys are held in
  // `slot`.
  EXPECT_EQ(record.body, "Text");
  EXPECT_EQ(record.slot, (api::Metadata{{"a.b", 1}, {"veltrax.repositories", json::array()}}));
  // An empty list in the slot is an explicit statement that there are no repositories. It must not
  // fall back to the issue's own repository, which is still known beside it.
  EXPECT_TRUE(record.repositories.empty());
  EXPECT_EQ(record.own_repository->str(), "github.com/acme/web");
  EXPECT_EQ(record.origin, std::nullopt);
  EXPECT_EQ(record.projected, (std::map<std::string, std::string>{{"Team", ""}}));
  EXPECT_EQ(record.number, 42u);
  EXPECT_EQ(record.comment_count, 3u);
  EXPECT_EQ(record.relationship_events, std::nullopt);
  // The offset +00:00 and the suffix Z name the same instant, so the times compare equal.
  EXPECT_EQ(record.served_at, *platform::parse_rfc3339("2024-01-05T00:00:00Z"));
  EXPECT_EQ(record.labels, (std::vector<api::Label>{{"L_1", "bug", "ededed"}}));
  EXPECT_EQ(record.blocked_by, std::nullopt);
  EXPECT_EQ(record.board_fields, test::board_fields_connection({kStatusField}));
  // Each of the three values also yields a description of its field with the type filled in, even
  // where the value's text is empty.
  ASSERT_EQ(record.fields.size(), 3u);
  EXPECT_EQ(record.fields[0]["__typename"], "ProjectV2SingleSelectField");
  EXPECT_EQ(record.fields[1]["dataType"], "TEXT");
  EXPECT_TRUE(has_field_named(record, "Team"));

  // The id stays I_1 while the title, body and blockers change, so the next read is of the same
  // issue.
  item["content"]["title"] = "Renamed";
  item["content"]["body"] = nullptr;
  item["content"].erase("blockedBy");
  const Resolved later = read_one(*source, item);
  EXPECT_EQ(later.raw_body, std::nullopt);
  // Without a body there is no slot, so the repositories come from the issue's own repository.
  EXPECT_EQ(later.repositories,
            (std::vector<api::Repository>{*api::parse_repository_origin("github.com/acme/web")}));
  const auto held = copy_resolved(*source);
  // Records are keyed by the issue's id, so the second read replaced the first.
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held.at("I_1").title, "Renamed");

  // This board's fields come whole or refuse the read.
  item["content"]["boards"]["nodes"][1]["project"]["fields"]["pageInfo"]["hasNextPage"] = true;
  // Unlike the blockers, an incomplete list of this board's fields can't be passed off as unknown.
  // Node 1 is the entry for PVT_1.
  auto partial = read_board_item(*source, item);
  ASSERT_FALSE(partial);
  EXPECT_EQ(*partial.error().message,
            "GitHub board fields exceeds the supported nested connection size of 50");
  // A record read while the records are inconsistent is dropped.
  item["content"]["boards"]["nodes"][1]["project"]["fields"] = nullptr;
  // The null set above takes away the refusal of the previous step, so that the read gets as far
  // as storing its record and fails only there.
  source->views.resolved_items.poison_for_test();
  auto unstored = read_board_item(*source, item);
  ASSERT_FALSE(unstored);
  EXPECT_EQ(unstored.error(), api::SourceError::unavailable(
                                  "resolved item records were left inconsistent; run the command "
                                  "again"));
}

// The default reference is this source's own board: PVT_1, number 7, owner acme. The next shares
// its number under another owner, and the last shares its owner under another number, so matching
// on one of the two alone would pick a wrong board.
const test::ProjectRef kOurBoard{};
const test::ProjectRef kTheirBoard{.id = "PVT_9", .number = 7, .owner = "umbrella"};
const test::ProjectRef kOurOtherBoard{.id = "PVT_8", .number = 8, .owner = "acme"};

json membership_of(const char* item_id, const test::ProjectRef& board, const char* status) {
  return test::membership_node(item_id, board, {test::select_value(kStatusField, status)});
}

// A fake GitHub and a source that talks to it.
struct MembershipFixture {
  // Must stay above `source`, whose initializer asks the fake for its endpoint.
  std::unique_ptr<test::FakeGitHub> fake = test::FakeGitHub::start();
  std::unique_ptr<GitHubProjectsSource> source = make_test_source(fake->endpoint());
};

// None of the three memberships on the first page is on this board, and the page has a successor,
// so the walk has to continue from "c1".
TEST(ItemMemberships, FindsThisOwnersBoardOnFurtherPages) {
  MembershipFixture f;
  const json issue = test::with_memberships(issue_content({}),
                                            {membership_of("PVTI_a", kTheirBoard, "Todo"),
                                             membership_of("PVTI_b", kOurOtherBoard, "Todo"),
                                             membership_of("PVTI_c", kTheirBoard, "Todo")},
                                            true, "c1");
  f.fake->answer_data(
      "READ_ISSUE_MEMBERSHIPS",
      {{"node",
        {{"projectItems",
          test::connection({membership_of("PVTI_ours", kOurBoard, "in progress")})}}}});
  auto read = read_item_memberships(*f.source, issue);
  ASSERT_TRUE(read) << read.error().display();
  ASSERT_TRUE(*read);
  EXPECT_EQ((*read)->item_id, "PVTI_ours");
  EXPECT_EQ((*read)->board_id, "PVT_1");
  EXPECT_EQ((*read)->status.category, api::StatusCategory::in_progress);
  const auto requests = f.fake->graphql_requests();
  ASSERT_EQ(requests.size(), 1u);
  // `after` is the cursor that came with the issue, so the first page is not fetched again.
  EXPECT_EQ(requests[0].variables,
            json::parse(R"({"id":"I_1","first":100,"after":"c1","nestedFirst":50})"));
}

TEST(ItemMemberships, ReadsOnlyAMembershipOfThisOwner) {
  MembershipFixture f;
  const json both = test::with_memberships(issue_content({}),
                                           {membership_of("PVTI_theirs", kTheirBoard, "Todo"),
                                            membership_of("PVTI_ours", kOurBoard, "in progress")});
  auto read = read_item_memberships(*f.source, both);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->item_id, "PVTI_ours");
  EXPECT_EQ((*read)->option, "in progress");

  // This page is the last one, so the lack of a match is final: the read gives none and sends no
  // request.
  const json theirs_only = test::with_memberships(
      issue_content({}), {membership_of("PVTI_theirs", kTheirBoard, "Todo")});
  read = read_item_memberships(*f.source, theirs_only);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, std::nullopt);
  EXPECT_TRUE(f.fake->graphql_requests().empty());
}

TEST(ItemMemberships, RefusesAWalkThatDoesNotEnd) {
  const json issue = test::with_memberships(
      issue_content({}), {membership_of("PVTI_a", kTheirBoard, "Todo")}, true, "c1");
  const std::string repeat = "GitHub pagination cursor is empty or did not advance";
  // All three start after "c1". The first answers the same cursor, the second moves to "c2" and
  // then returns to "c1", and the third is empty. The second shows that it is not enough to
  // compare a cursor with the one just before it.
  const std::pair<std::vector<std::string>, std::string> walks[] = {
      {{"c1"}, repeat},
      {{"c2", "c1"}, repeat},
      {{""}, repeat},
  };
  for (const auto& [cursors, message] : walks) {
    MembershipFixture f;
    for (const std::string& cursor : cursors) {
      f.fake->answer_data("READ_ISSUE_MEMBERSHIPS",
                          {{"node", {{"projectItems", test::connection({}, true, cursor)}}}});
    }
    auto read = read_item_memberships(*f.source, issue);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), api::SourceError::malformed(message));
    // The walk stops at the first bad cursor and does not ask again.
    EXPECT_EQ(f.fake->graphql_requests().size(), cursors.size());
  }

  // Here each page brings a new cursor, "p1", "p2" and so on, so the check for repeats can't stop
  // the walk and only the limit on pages does.
  MembershipFixture endless;
  // Atomic because the handler may run on a thread of the fake server while this test waits in the
  // read.
  std::atomic<int> page = 0;
  endless.fake->handle("READ_ISSUE_MEMBERSHIPS", [&page](const test::GitHubRequest&) {
    const std::string cursor = "p" + std::to_string(++page);
    return test::graphql_data_answer(
        {{"node", {{"projectItems", test::connection({}, true, cursor)}}}});
  });
  auto read = read_item_memberships(*endless.source, issue);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), api::SourceError::malformed(
                              "GitHub answered more than 1000 pages while reading one issue's "
                              "board memberships past the page it came with"));
  // The page the issue came with is the first of the thousand.
  EXPECT_EQ(page.load(), 999);
}

// A node whose type is absent, null or something other than `Issue` gives none. Once it says
// `Issue`, its memberships are required and each missing piece is an error.
TEST(ItemMemberships, RefusesAnIssueNodeWithoutItsMemberships) {
  // This source has no fake behind it, so the cases must be decided from the node alone. With the
  // cursor "c1" a further page is due, but the node lacks the id needed to ask for it.
  auto source = board_item_source();
  const std::pair<json, std::optional<std::string>> cases[] = {
      {json{{"id", "I_1"}}, std::nullopt},
      {json{{"__typename", nullptr}}, std::nullopt},
      {json{{"__typename", "PullRequest"}}, std::nullopt},
      {json{{"__typename", 5}}, "GitHub response field __typename is not a string or null"},
      {json{{"__typename", "Issue"}}, "GitHub issue is missing projectItems"},
      {json{{"__typename", "Issue"}, {"projectItems", {{"nodes", nullptr}}}},
       "GitHub issue projectItems.nodes is not an array"},
      {json{{"__typename", "Issue"}, {"projectItems", {{"nodes", json::array()}}}},
       "GitHub issue projectItems has no pageInfo"},
      {json{{"__typename", "Issue"}, {"projectItems", test::connection({}, true, "")}},
       "GitHub pagination cursor is empty or did not advance"},
      {json{{"__typename", "Issue"}, {"projectItems", test::connection({}, true, "c1")}},
       "GitHub response is missing string field id"},
      {json{{"__typename", "Issue"},
            {"projectItems", test::connection({json{
                                 {"project", {{"number", 7}, {"owner", {{"login", "acme"}}}}}}})}},
       "GitHub response is missing string field id"},
  };
  for (const auto& [node, message] : cases) {
    auto read = read_item_memberships(*source, node);
    // An expected message stands for a refusal; its absence stands for a read that succeeds and
    // gives none.
    if (message) {
      ASSERT_FALSE(read) << node.dump();
      EXPECT_EQ(*read.error().message, *message) << node.dump();
    } else {
      ASSERT_TRUE(read) << node.dump();
      EXPECT_EQ(*read, std::nullopt) << node.dump();
    }
  }
}

// The kind follows the rules used for board items: a parent makes a task whatever the slot or the
// sub-issues say, and the document prefix needs its blank.
TEST(RelatedIssue, TellsAProjectFromATaskAndRefusesADocument) {
  const auto related = [](json node) { return read_related_issue(node); };
  const std::string project_slot =
      "<!-- veltrax.metadata\n{\"veltrax.item_kind\":\"project\"}\n-->";
  EXPECT_EQ(related(test::related_node("I_2", "Task")), api::ItemKind::task);
  EXPECT_EQ(related(test::related_node("I_2", "Epic", std::nullopt, std::nullopt, 3)),
            api::ItemKind::project);
  EXPECT_EQ(related(test::related_node("I_2", "Epic", project_slot)), api::ItemKind::project);
  EXPECT_EQ(related(test::related_node("I_2", "Sub", project_slot, "I_0", 3)), api::ItemKind::task);
  EXPECT_EQ(related(test::related_node("I_2", "DESIGN:x")), api::ItemKind::task);

  // Takes the error without checking that there is one, so it is meant only for nodes that have to
  // fail.
  const auto refusal = [](json node) { return *read_related_issue(node).error().message; };
  // The node itself is well formed, hence `refused` and not `malformed`: a document can't take
  // part in a dependency, and the message tells the user which relationship to remove.
  EXPECT_EQ(read_related_issue(test::related_node("I_2", "DESIGN: Plan")).error(),
            api::SourceError::refused(
                "GitHub issue I_2 is a document of this board — its title begins \"DESIGN: \" — "
                "and nothing may depend on a document or be depended on by one; next: remove that "
                "issue's blocking relationship on this board"));
  // The parent's id is read and checked, so a broken parent is an error and does not count as
  // having none.
  json bad_parent = test::related_node("I_2", "Task");
  bad_parent["parent"] = {{"id", 5}};
  EXPECT_EQ(refusal(bad_parent), "GitHub response field id is not a string or null");
  json no_title = test::related_node("I_2", "Task");
  no_title.erase("title");
  EXPECT_EQ(refusal(no_title), "GitHub response is missing string field title");
  // Only the start is compared, as the rest describes the bad slot value.
  EXPECT_TRUE(refusal(test::related_node("I_2", "T",
                                         "<!-- veltrax.metadata\n{\"veltrax.item_kind\":1}\n-->"))
                  .starts_with("GitHub issue I_2: "));
  json no_summary = test::related_node("I_2", "Task");
  no_summary.erase("subIssuesSummary");
  EXPECT_EQ(refusal(no_summary), "GitHub issue is missing subIssuesSummary");
}

TEST(BoardItemOperations, StateInputsAndBatchVariables) {
  // Without a target the input is null, not an object. An open target carries no `stateReason`,
  // while a closed one always names its reason.
  EXPECT_EQ(issue_state_input(std::nullopt), json(nullptr));
  EXPECT_EQ(issue_state_input(StatusTarget::open("Todo")), json::parse(R"({"value":"OPEN"})"));
  EXPECT_EQ(issue_state_input(StatusTarget::closed("Done", CloseReason::completed)),
            json::parse(R"({"value":"CLOSED","stateReason":"COMPLETED"})"));
  EXPECT_EQ(issue_state_input(StatusTarget::closed("No", CloseReason::not_planned)),
            json::parse(R"({"value":"CLOSED","stateReason":"NOT_PLANNED"})"));

  const std::vector<std::string> ids = {"I_1", "I_2"};
  json variables = batch_read_variables(ids, api::PageRequest{std::nullopt, 250});
  EXPECT_EQ(variables["id0"], "I_1");
  EXPECT_EQ(variables["id1"], "I_2");
  // There are 24 id variables, id0 to id23, and the given ids are repeated to fill them: with two
  // ids the odd places hold "I_2", so id23 does too.
  EXPECT_EQ(variables["id23"], "I_2");
  EXPECT_FALSE(variables.contains("id24"));
  // The requested 250 is cut to 100, while the 7 below is within the limit and is kept.
  EXPECT_EQ(variables["first"], 100);
  EXPECT_EQ(variables["comments"], true);
  EXPECT_EQ(variables["nestedFirst"], 50);
  EXPECT_EQ(variables["boardItems"], 3);
  EXPECT_EQ(variables["duplicates"], true);
  EXPECT_EQ(batch_read_variables(ids, api::PageRequest{std::nullopt, 7})["first"], 7);
  // Without ids all the places are null. Without a page request the comments are switched off, and
  // `first` still gets a value, 100.
  variables = batch_read_variables({}, std::nullopt);
  EXPECT_EQ(variables["id0"], nullptr);
  EXPECT_EQ(variables["id23"], nullptr);
  EXPECT_EQ(variables["first"], 100);
  EXPECT_EQ(variables["comments"], false);
}

TEST(BoardItemOperations, AnswerFromAHeldRecord) {
  Resolved record;
  // Blanks count as no board id, so neither the id nor the handles are available even though
  // `board_fields` is set.
  record.board_id = " \t";
  record.board_fields = json::object();
  record.option = "Todo";
  record.priority = HeldPriority::unmapped("P0");
  // The second field's name is a number; a search by name has to pass over it without failing.
  record.fields = {json{{"name", "Team"}}, json{{"name", 3}}};
  EXPECT_EQ(board_project_id(record), std::nullopt);
  EXPECT_FALSE(board_handles(record));
  record.board_id = "PVT_1";
  EXPECT_EQ(board_project_id(record), "PVT_1");
  ASSERT_TRUE(board_handles(record));
  EXPECT_EQ(board_handles(record)->board_id, "PVT_1");
  // The handles need both parts: with a good board id but no fields there are none.
  record.board_fields.reset();
  EXPECT_FALSE(board_handles(record));
  EXPECT_TRUE(has_field_named(record, "Team"));
  EXPECT_FALSE(has_field_named(record, "team"));
  // An option given by the caller wins, then the one the record holds; with neither there is
  // nothing to write.
  EXPECT_EQ(option_to_write("Done", &record), "Done");
  EXPECT_EQ(option_to_write(std::nullopt, &record), "Todo");
  EXPECT_EQ(option_to_write(std::nullopt, nullptr), std::nullopt);
  // The held priority wins over the one passed in, so the unmapped "P0" is not replaced by `none`.
  // The second argument counts only when there is no record.
  EXPECT_EQ(priority_to_write(&record, HeldPriority::read(api::Priority::none)),
            HeldPriority::unmapped("P0"));
  EXPECT_EQ(priority_to_write(nullptr, HeldPriority::read(api::Priority::none)),
            HeldPriority::read(api::Priority::none));
  // A record whose blockers are unknown gives no dependencies, which differs from giving an empty
  // list.
  EXPECT_FALSE(held_dependencies(&record));
  record.blocked_by = std::vector<json>{json{{"id", "I_5"}}};
  record.raw_body = "body";
  ASSERT_TRUE(held_dependencies(&record));
  EXPECT_EQ(held_dependencies(&record)->raw_body, "body");
  // Case is ignored but punctuation is not. Two absent names are not the same option, so an unset
  // Status never matches an unset target.
  EXPECT_TRUE(same_option_name("In Progress", "in progress"));
  EXPECT_FALSE(same_option_name("In-Progress", "in progress"));
  EXPECT_FALSE(same_option_name(std::nullopt, std::nullopt));
}

// A board passed in comes first, then the view of the board's fields, then none. The two tables
// hold different fields, so the result shows which was used.
TEST(BoardItemOperations, FieldTableFromTheBoardThenTheFieldsView) {
  auto source = board_item_source();
  EXPECT_EQ(board_field_table(std::nullopt, *source), std::nullopt);
  const json held = test::board_fields_connection({kTeamField});
  **source->views.board_fields.lock() = BoardFields{"PVT_1", held};
  EXPECT_EQ(board_field_table(std::nullopt, *source), held);
  const json board = test::board_fields_connection({kStatusField});
  EXPECT_EQ(board_field_table(BoardView{"PVT_1", {}, board}, *source), board);
  source->views.board_fields.poison_for_test();
  // A poisoned view counts as having no table here, whereas `board_fields` reports it as an error.
  EXPECT_EQ(board_field_table(std::nullopt, *source), std::nullopt);
}

}  // namespace
}  // namespace veltrax::github
