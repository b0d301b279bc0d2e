/*
 * Runs update_task against a fake GitHub board and compares the requests it sent, the outcome it
 * returned and the state the board ended in. UpdateBoard sets up the items each test starts from,
 * and update_edge and update_key build the inputs. The tests cover which writes a change needs,
 * what is refused before a write, how drafts differ from issues, and what is reported when a later
 * write fails. Throughout, writes go in one order: board fields, then dependency relations, then
 * the issue or draft itself.
 */
#include "veltrax-github-projects/update.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "veltrax-github-projects/tests/board_fixture.hpp"

namespace veltrax::github {
namespace {

using api::StatusCategory;
using api::TaskUpdate;
using api::UpdatedField;
using nlohmann::json;

// Holds a key that the updates mostly do not touch, so a test can see whether the rest of the slot
// survives a change of the body.
constexpr std::string_view kUpdateSlot = "\n\n<!-- veltrax.metadata\n{\"acme.n\":1}\n-->";

// A board with a priority mapping and acme.team projected onto "Team": an
// open issue with a slot, blocked by I_A; two more issues, a document, a
// draft in Done, and a draft.
struct UpdateBoard : BoardFixture {
  // The default settings map priorities and project acme.team onto a field. Tests of refusals pass
  // their own settings, often an empty object, to take those mappings away.
  explicit UpdateBoard(
      json settings = json{{"priority_mapping", json::object()},
                           {"metadata_fields",
                            json::array({{{"field", "Team"}, {"key", "acme.team"}}})}})
      : BoardFixture(std::move(settings)) {
    // The projection needs a board field of the same name, so it is added before any update runs.
    board->projects[0].fields.push_back(test::text_field("F_TEAM", "Team"));
    test::FakeBoardIssue& task = add_issue("I_1", 1, "Task");
    task.issue.body = "Words" + std::string(kUpdateSlot);
    task.blocked_by = {"I_A"};
    add_issue("I_A", 2, "A");
    add_issue("I_B", 3, "B");
    // The "DESIGN: " prefix is what makes this issue read as a document rather than a task.
    add_issue("I_DOC", 4, "DESIGN: Notes");
    // Placed in Done directly on the fake, because closing a draft through an update is refused.
    // Being added first, it is drafts[0], and DI_1 is drafts[1].
    add_draft("DI_DONE", "Done draft").memberships[0].values["Status"] = "Done";
    add_draft("DI_1", "Draft");
  }

  // Relies on I_1 being the first issue the constructor adds.
  test::FakeBoardIssue& task() { return board->issues[0]; }

  // Everything whose key does not begin with READ counts as a write. Requests the fake was told to
  // fail are included, so a test of failures has to filter them out.
  std::vector<test::GitHubRequest> writes() const {
    std::vector<test::GitHubRequest> sent;
    for (const test::GitHubRequest& request : fake->graphql_requests()) {
      if (!request.key.starts_with("READ")) sent.push_back(request);
    }
    return sent;
  }
};

// An edge from I_1; a target "source:id" names another source.
api::DependencyEdge update_edge(std::string to, api::ItemKind kind = api::ItemKind::task) {
  // "lin:ENG-2" is split at the first colon into source lin and id ENG-2; without a colon the
  // target is local to this source. The source name is dereferenced unchecked, so it must be a
  // valid one.
  const std::size_t colon = to.find(':');
  api::DependencyEndpoint target =
      colon == std::string::npos
          ? api::DependencyEndpoint::local(std::move(to), kind)
          : api::DependencyEndpoint::qualified(*api::SourceName::create(to.substr(0, colon)),
                                               to.substr(colon + 1), kind);
  return {api::DependencyEndpoint::local("I_1", api::ItemKind::task), std::move(target),
          api::DependencyKind::blocks};
}

// The text must be a valid key, as the result is dereferenced without a check.
api::MetadataKey update_key(std::string_view text) {
  return *api::MetadataKey::create(text);
}

// A value equal to what the board holds causes no request and is left out of the written set. One
// changed field goes out as WRITE_FIELD, while several go together as WRITE_FIELDS.
TEST(UpdateTask, SendsOneFieldWriteAndOneIssueUpdateOfWhatChanged) {
  struct Case {
    std::string name;
    TaskUpdate update;
    std::vector<std::string> writes;
    std::set<UpdatedField> written;
    json input;  // of the issue update, when one is sent
  };
  TaskUpdate title;
  title.title = "Renamed";
  TaskUpdate same_title;
  same_title.title = "Task";
  TaskUpdate closing;
  // Status and priority are two fields, hence a single WRITE_FIELDS. Done also closes the issue,
  // which only the issue update can do, so a second request follows.
  closing.status = api::Status{StatusCategory::done, "Done"};
  closing.priority = api::Priority::high;
  TaskUpdate held_status;
  held_status.status = api::Status{StatusCategory::todo, "Todo"};
  held_status.priority = api::Priority::none;
  TaskUpdate projected;
  // A projected key is stored twice, in the Team field and in the slot, so setting it costs a
  // field write and a body update.
  projected.metadata_set[update_key("acme.team")] = "infra";
  TaskUpdate content;
  content.content = "New words";
  TaskUpdate reordered;
  // Names the blocker the issue already has, so there is nothing to add or remove.
  reordered.depends_on = std::vector{update_edge("I_A")};
  TaskUpdate relations;
  // The list replaces the old one: I_A is removed and I_B added. Both are native relations, so the
  // issue itself needs no update and the expected input stays null.
  relations.depends_on = std::vector{update_edge("I_B")};
  const Case cases[] = {
      {"nothing", TaskUpdate{}, {}, {}, nullptr},
      {"title",
       title,
       {"UPDATE_ISSUE"},
       {UpdatedField::title},
       {{"id", "I_1"}, {"title", "Renamed"}}},
      {"same title", same_title, {}, {}, nullptr},
      {"status and priority",
       closing,
       {"WRITE_FIELDS", "UPDATE_ISSUE"},
       {UpdatedField::status, UpdatedField::priority},
       {{"id", "I_1"}, {"stateInput", {{"value", "CLOSED"}, {"stateReason", "COMPLETED"}}}}},
      {"held status, no priority", held_status, {}, {}, nullptr},
      {"projected key",
       projected,
       {"WRITE_FIELD", "UPDATE_ISSUE"},
       {UpdatedField::metadata},
       {{"id", "I_1"},
        {"body", "Words\n\n<!-- veltrax.metadata\n{\"acme.n\":1,\"acme.team\":\"infra\"}\n-->"}}},
      // The slot is kept byte for byte.
      {"content",
       content,
       {"UPDATE_ISSUE"},
       {UpdatedField::content},
       {{"id", "I_1"}, {"body", "New words" + std::string(kUpdateSlot)}}},
      {"held dependencies", reordered, {}, {}, nullptr},
      {"dependencies",
       relations,
       {"REMOVE_BLOCKED_BY", "ADD_BLOCKED_BY"},
       {UpdatedField::depends_on},
       nullptr},
  };
  for (const Case& c : cases) {
    // A new board for each case, so that no case sees the writes of another.
    UpdateBoard f;
    const auto outcome = update_task(f.state(), "I_1", c.update);
    // There are two layers to check: an error from the call, and an empty answer, which means that
    // the item is not a task of this board.
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().display();
    ASSERT_TRUE(*outcome) << c.name;
    std::vector<std::string> keys;
    for (const test::GitHubRequest& sent : f.writes()) keys.push_back(sent.key);
    EXPECT_EQ(keys, c.writes) << c.name;
    EXPECT_EQ((*outcome)->written, c.written) << c.name;
    if (!c.input.is_null()) {
      // The issue update is the last write whenever there is one, so back() finds it.
      EXPECT_EQ(f.writes().back().variables["input"], c.input) << c.name;
    }
  }
}

// Changes many fields at once and checks that the returned task, the set of written fields and the
// fake board agree with each other.
TEST(UpdateTask, TheBoardHoldsWhatTheOutcomeSays) {
  UpdateBoard f;
  TaskUpdate update;
  update.title = "Renamed";
  update.status = api::Status{StatusCategory::done, "Done"};
  update.priority = api::Priority::urgent;
  update.metadata_set[update_key("acme.team")] = "infra";
  // Removing acme.n while setting acme.team shows that both edits are merged into one new slot.
  update.metadata_remove.insert(update_key("acme.n"));
  update.delivers = std::vector{*api::parse_task_ref("lin:ENG-1")};
  // The two targets are stored differently: I_B becomes a relation on GitHub, while lin:ENG-2
  // belongs to another source and is recorded in the slot.
  update.depends_on = std::vector{update_edge("I_B"), update_edge("lin:ENG-2")};
  const auto outcome = update_task(f.state(), "I_1", update);
  ASSERT_TRUE(outcome && *outcome) << (outcome ? "" : outcome.error().display());
  const api::Task& task = (*outcome)->task;
  EXPECT_EQ(task.title, "Renamed");
  EXPECT_EQ(task.status, (api::Status{StatusCategory::done, "Done"}));
  EXPECT_EQ(task.priority, api::Priority::urgent);
  EXPECT_EQ((*outcome)->written,
            (std::set<UpdatedField>{UpdatedField::title, UpdatedField::status,
                                    UpdatedField::priority, UpdatedField::metadata,
                                    UpdatedField::delivers, UpdatedField::depends_on}));
  // The item had no delivers list before, so the previous value is empty.
  EXPECT_TRUE((*outcome)->delivers_before.empty());

  const test::FakeBoardIssue& held = f.task();
  EXPECT_EQ(held.issue.title, "Renamed");
  EXPECT_EQ(held.issue.state, "CLOSED");
  EXPECT_EQ(held.memberships[0].values.at("Status"), "Done");
  EXPECT_EQ(held.memberships[0].values.at("Priority"), "Urgent");
  EXPECT_EQ(held.memberships[0].values.at("Team"), "infra");
  // I_A is gone, and lin:ENG-2 does not appear, since it has no counterpart among GitHub's
  // relations.
  EXPECT_EQ(held.blocked_by, std::vector<std::string>{"I_B"});
  EXPECT_EQ(held.issue.body,
            "Words\n\n<!-- veltrax.metadata\n{\"acme.team\":\"infra\",\"veltrax.delivers\":["
            "\"lin:ENG-1\"],\"veltrax.depends_on\":[{\"id\":\"lin:ENG-2\",\"kind\":\"task\"}]}\n"
            "-->");
  // One field write, the relations, one issue update.
  std::vector<std::string> keys;
  for (const test::GitHubRequest& sent : f.writes()) keys.push_back(sent.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"WRITE_FIELDS", "REMOVE_BLOCKED_BY", "ADD_BLOCKED_BY",
                                            "UPDATE_ISSUE"}));

  // An empty delivers list removes the key; what it replaced is answered.
  TaskUpdate cleared;
  // An empty list is different from an unset one: unset leaves the key alone, empty removes it.
  cleared.delivers = std::vector<api::TaskRef>{};
  const auto again = update_task(f.state(), "I_1", cleared);
  ASSERT_TRUE(again && *again);
  // The earlier list is handed back, so the caller can tell which references were dropped.
  EXPECT_EQ((*again)->delivers_before, update.delivers);
  EXPECT_EQ((*again)->written, std::set<UpdatedField>{UpdatedField::delivers});
  EXPECT_EQ(f.task().issue.body.value().find("veltrax.delivers"), std::string::npos);
}

// A refused update must leave the board untouched, even when other parts of it would have been
// valid. Contradictions within the update and limits of the settings are found without any
// request; the rest need the item or its targets to be read first.
TEST(UpdateTask, RefusalsComeBeforeAnyWrite) {
  struct Case {
    std::string name;
    std::string id;
    TaskUpdate update;
    json settings;
    bool reads;  // whether the item was read before the refusal
    std::string message;
  };
  TaskUpdate design;
  design.title = "DESIGN: plan";
  TaskUpdate own;
  // The reference names this same source and item, so the task would deliver itself.
  own.delivers = std::vector{*api::parse_task_ref("gh:I_1")};
  TaskUpdate urgent;
  urgent.priority = api::Priority::urgent;
  TaskUpdate both;
  both.metadata_set[update_key("acme.n")] = 2;
  both.metadata_remove.insert(update_key("acme.n"));
  TaskUpdate unmapped;
  unmapped.status = api::Status{StatusCategory::draft, "Draft"};
  TaskUpdate closing;
  closing.status = api::Status{StatusCategory::done, "Done"};
  TaskUpdate slot_content;
  slot_content.content = "Text\n\n<!-- veltrax.metadata\n{\"a.b\":1}\n-->";
  TaskUpdate on_document;
  on_document.depends_on = std::vector{update_edge("I_DOC")};
  TaskUpdate as_project;
  // The target exists but is a task, so the kind named in the edge contradicts the board.
  as_project.depends_on = std::vector{update_edge("I_B", api::ItemKind::project)};
  TaskUpdate number;
  // Any JSON value may be metadata, but this key is projected onto a text field, which takes a
  // string or null. The same number is therefore refused only where the mapping is set, as the
  // last case does.
  number.metadata_set[update_key("acme.team")] = 3;
  const json none = json::object();
  const Case cases[] = {
      {"both", "I_1", both, none, false, "both sets and removes the metadata"},
      {"design title", "I_1", design, none, false,
       "the title of this task begins \"DESIGN: \", which is how source gh spells a document, so "
       "it would read back as one rather than as a task; retitle it"},
      {"own delivers", "I_1", own, none, false, "a task cannot be listed in its own"},
      {"no mapping", "I_1", urgent, none, false, "source gh holds no task priority"},
      {"unmapped", "I_1", unmapped, none, false, "; draft has no shipped default"},
      // Refused even though the draft already sits in Done.
      {"closing a draft", "DI_DONE", closing, none, true,
       "status done of source gh closes the item's issue, and GitHub draft items have no open or "
       "closed state"},
      {"slot content", "DI_1", slot_content, none, true,
       "this content ends in what source gh reads as its own metadata slot "
       "(\"<!-- veltrax.metadata\\n\"), so part of it would read back as metadata rather than as "
       "content; next: remove that trailing block from the content"},
      {"a document", "I_1", on_document, none, true,
       "GitHub dependency item I_DOC is a document of this board"},
      {"another kind", "I_1", as_project, none, true,
       "GitHub dependency item I_B is a task of this board, and this item names it as a project"},
      {"projected number", "I_1", number,
       json{{"metadata_fields", json::array({{{"field", "Team"}, {"key", "acme.team"}}})}}, true,
       "only a string, null or nothing can be written to a text field"},
  };
  for (const Case& c : cases) {
    UpdateBoard f(c.settings);
    const auto outcome = update_task(f.state(), c.id, c.update);
    ASSERT_FALSE(outcome) << c.name;
    // The expected text is a part of the message, so wording around it may change without breaking
    // the case.
    EXPECT_NE(outcome.error().message->find(c.message), std::string::npos)
        << c.name << ": " << outcome.error().display();
    EXPECT_TRUE(f.writes().empty()) << c.name;
    // No request at all means that the refusal came before the read, so this also guards against
    // checks moving to the wrong side of it.
    EXPECT_EQ(f.keys().empty(), !c.reads) << c.name;
  }
}

// A draft has no blocked-by relations, so even a dependency on a local issue goes into its slot.
// Its status is written as a board field in the same way as an issue's.
TEST(UpdateTask, DraftsAndOtherKinds) {
  UpdateBoard f;
  TaskUpdate update;
  update.title = "Retitled";
  update.status = api::Status{StatusCategory::in_progress, "In Progress"};
  update.depends_on = std::vector{update_edge("I_A")};
  const auto outcome = update_task(f.state(), "DI_1", update);
  ASSERT_TRUE(outcome && *outcome) << (outcome ? "" : outcome.error().display());
  // A draft records its dependencies in the slot and edits no relation.
  std::vector<std::string> keys;
  for (const test::GitHubRequest& sent : f.writes()) keys.push_back(sent.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"WRITE_FIELD", "UPDATE_DRAFT"}));
  const json input = f.writes().back().variables["input"];
  // Drafts are updated by their own id under draftIssueId, and no open or closed state is sent
  // because they have none.
  EXPECT_EQ(input["draftIssueId"], "DI_1");
  EXPECT_FALSE(input.contains("stateInput"));
  // The draft had no body, so the slot starts at the first character without the blank line that
  // separates it from words.
  EXPECT_EQ(f.board->drafts[1].draft.body,
            "<!-- veltrax.metadata\n{\"veltrax.depends_on\":[{\"id\":\"I_A\",\"kind\":\"task\"}]}"
            "\n-->");
  EXPECT_TRUE((*outcome)->written.contains(UpdatedField::depends_on));

  // A document and an unknown id both give an empty answer and not an error, which lets a caller
  // tell "not a task here" from a failed call.
  for (const std::string id : {"I_DOC", "I_NONE"}) {
    const auto other = update_task(f.state(), id, update);
    ASSERT_TRUE(other) << id;
    EXPECT_EQ(*other, std::nullopt) << id;
  }
}

// The writes are separate requests that are not undone, so a failure halfway leaves the earlier
// ones in place, and the message has to name them.
TEST(UpdateTask, AFailureAfterALandedWriteSaysWhatGitHubTook) {
  TaskUpdate update;
  update.title = "Renamed";
  update.priority = api::Priority::high;
  update.depends_on = std::vector{update_edge("I_B")};
  struct Case {
    std::string failing;
    std::size_t nth;
    std::string took;  // empty: nothing landed
    std::vector<std::string> writes;
  };
  // When adding I_B fails, the removal of I_A has already landed, so the dependency changes are
  // named as taken. When the first write fails nothing has landed, and the message must not claim
  // otherwise.
  const Case cases[] = {
      {"WRITE_FIELD", 1, "", {}},
      {"UPDATE_ISSUE",
       1,
       "the board fields and the dependency changes",
       {"WRITE_FIELD", "REMOVE_BLOCKED_BY", "ADD_BLOCKED_BY"}},
      {"ADD_BLOCKED_BY",
       1,
       "the board fields and the dependency changes",
       {"WRITE_FIELD", "REMOVE_BLOCKED_BY"}},
  };
  for (const Case& c : cases) {
    UpdateBoard f;
    // Fails the nth request with this key; a 502 is expected to surface as unavailable.
    f.board->fail(c.failing, c.nth, test::http_status_fault(502));
    const auto outcome = update_task(f.state(), "I_1", update);
    ASSERT_FALSE(outcome) << c.failing;
    EXPECT_EQ(outcome.error().kind, api::SourceErrorKind::unavailable) << c.failing;
    const std::string& message = *outcome.error().message;
    if (c.took.empty()) {
      EXPECT_EQ(message.find("before this failure"), std::string::npos) << message;
    } else {
      EXPECT_TRUE(message.ends_with("; before this failure GitHub took " + c.took + " of item I_1"))
          << message;
    }
    std::vector<std::string> landed;
    for (const test::GitHubRequest& sent : f.writes()) {
      // The failing request is recorded as sent although it did not take effect, so it is dropped
      // before comparing.
      if (sent.key != c.failing) landed.push_back(sent.key);
    }
    EXPECT_EQ(landed, c.writes) << c.failing;
    // The title travels in the issue update, the last step, so none of these failures lets it
    // change.
    EXPECT_EQ(f.task().issue.title, "Task") << c.failing;
  }
}

}  // namespace
}  // namespace veltrax::github
