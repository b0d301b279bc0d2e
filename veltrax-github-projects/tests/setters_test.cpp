/*
 * Runs the setters for status, delivered-by and metadata against a fake board and checks the
 * answer, the requests sent in order and what the board then holds. The setters share a pattern:
 * resolve the item, answer none if it is of another kind, skip the writes when nothing would
 * change, and keep the written record so that later reads in the run need no request. Order
 * matters most for status, where the board option and the issue's open or closed state are two
 * requests and the second can fail after the first has landed.
 */
#include "veltrax-github-projects/setters.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "veltrax-github-projects/reads.hpp"
#include "veltrax-github-projects/tests/board_fixture.hpp"

namespace veltrax::github {
namespace {

using api::StatusCategory;
using nlohmann::json;

// A board holding issues in each state a status write starts from, a draft,
// and a document.
struct StatusBoard : BoardFixture {
  StatusBoard() {
    // With this option on the board, the cancelled case for a draft is refused for being a draft,
    // not for want of an option.
    board->projects[0].fields[0].options->push_back({"O_CANCELLED", "Cancelled"});
    add_issue("I_OPEN", 1, "Open");
    // The option says Done while the issue stays open, a mismatch that a status write has to
    // settle.
    add_issue("I_OPEN_DONE", 2, "Open in Done", "Done");
    test::FakeBoardIssue& closed = add_issue("I_CLOSED", 3, "Closed", "Done");
    closed.issue.state = "CLOSED";
    closed.issue.state_reason = "COMPLETED";
    // The DESIGN: prefix in the title is what makes this issue a document.
    add_issue("I_DOC", 4, "DESIGN: Notes");
    add_draft("DI_1", "Draft");
    add_draft("DI_DONE", "Draft in Done").memberships[0].values["Status"] = "Done";
  }

  test::FakeBoardIssue& issue(const std::string& id) {
    for (test::FakeBoardIssue& issue : board->issues) {
      if (issue.issue.id == id) return issue;
    }
    // Throws instead of answering null, so a mistyped id ends the test at once.
    throw std::logic_error("no issue " + id);
  }

  std::vector<json> state_inputs() const {
    std::vector<json> inputs;
    for (const test::GitHubRequest& sent : fake->graphql_requests()) {
      // stateInput is read without checking that it is there, so this suits runs in which an
      // UPDATE_ISSUE changes the issue's state.
      if (sent.key == "UPDATE_ISSUE") inputs.push_back(sent.variables["input"]["stateInput"]);
    }
    return inputs;
  }
};

TEST(SetTaskStatus, WritesTheOptionAndTheIssueStateInTheTargetsOrder) {
  const json closed{{"value", "CLOSED"}, {"stateReason", "COMPLETED"}};
  const json open{{"value", "OPEN"}};
  struct Case {
    std::string id;
    StatusCategory category;
    api::Status answer;
    std::vector<std::string> keys;
    std::vector<json> state_inputs;
  };
  // Closing writes the board option first and the issue state second; reopening goes the other way
  // round. A draft has no issue state, so the option is its one write, after three reads. An issue
  // that already has both the option and the state, such as I_CLOSED set to done, costs no more
  // than the read.
  const Case cases[] = {
      // Already there: nothing is written.
      {"I_OPEN", StatusCategory::todo, {StatusCategory::todo, "Todo"}, {"READ_ISSUE"}, {}},
      {"I_OPEN",
       StatusCategory::done,
       {StatusCategory::done, "Done"},
       {"READ_ISSUE", "WRITE_FIELD", "UPDATE_ISSUE"},
       {closed}},
      // An open issue in Done reads as done, and is closed all the same.
      {"I_OPEN_DONE",
       StatusCategory::done,
       {StatusCategory::done, "Done"},
       {"READ_ISSUE", "WRITE_FIELD", "UPDATE_ISSUE"},
       {closed}},
      {"I_CLOSED", StatusCategory::done, {StatusCategory::done, "Done"}, {"READ_ISSUE"}, {}},
      {"I_CLOSED",
       StatusCategory::in_progress,
       {StatusCategory::in_progress, "In Progress"},
       {"READ_ISSUE", "UPDATE_ISSUE", "WRITE_FIELD"},
       {open}},
      {"DI_1",
       StatusCategory::in_progress,
       {StatusCategory::in_progress, "In Progress"},
       {"READ_ISSUE", "READ_DRAFT", "READ_BOARD_FIELDS", "WRITE_FIELD"},
       {}},
      // A draft already in the closing option is left as it is.
      {"DI_DONE",
       StatusCategory::done,
       {StatusCategory::done, "Done"},
       {"READ_ISSUE", "READ_DRAFT", "READ_BOARD_FIELDS"},
       {}},
  };
  for (const Case& c : cases) {
    StatusBoard f;
    const auto written = set_task_status(f.state(), c.id, c.category);
    ASSERT_TRUE(written) << c.id << ": " << written.error().display();
    // The outer result tells whether the call failed, the inner optional whether the item is one
    // whose status can be set.
    ASSERT_TRUE(*written) << c.id;
    EXPECT_EQ(**written, c.answer) << c.id;
    EXPECT_EQ(f.keys(), c.keys) << c.id;
    EXPECT_EQ(f.state_inputs(), c.state_inputs) << c.id;
    // Drafts are not in the issue list, so looking one up there would throw.
    if (c.id.starts_with("I_")) {
      const test::FakeBoardIssue& held = f.issue(c.id);
      EXPECT_EQ(held.memberships[0].values.at("Status"), c.answer.name) << c.id;
      EXPECT_EQ(held.issue.state, c.category == StatusCategory::done ? "CLOSED" : "OPEN") << c.id;
    }
    // The record written answers the rest of the run.
    const std::size_t sent = f.keys().size();
    // The request count taken before this read must not move: the answer, new status included,
    // comes from the record the setter kept.
    const auto held = resolve_item(f.state(), c.id);
    ASSERT_TRUE(held && *held) << c.id;
    EXPECT_EQ((*held)->status, c.answer) << c.id;
    EXPECT_EQ(f.keys().size(), sent) << c.id;
  }
}

TEST(SetTaskStatus, RefusalsAndOtherKinds) {
  struct Case {
    std::string id;
    StatusCategory category;
    std::vector<std::string> keys;
    std::string refusal;  // empty: answers none
  };
  // The keys show how early a refusal falls. The draft category is turned down before any request,
  // while the draft item must first be read to learn what it is. A document and an unknown id are
  // no errors and answer none. No row sends a write.
  const Case cases[] = {
      {"I_OPEN", StatusCategory::draft, {}, "; draft has no shipped default because"},
      {"DI_1",
       StatusCategory::cancelled,
       {"READ_ISSUE", "READ_DRAFT", "READ_BOARD_FIELDS"},
       "status cancelled of source gh closes the item's issue, and GitHub draft items have no "
       "open or closed state"},
      {"I_DOC", StatusCategory::done, {"READ_ISSUE"}, ""},
      {"I_NONE", StatusCategory::done, {"READ_ISSUE"}, ""},
  };
  for (const Case& c : cases) {
    StatusBoard f;
    const auto written = set_task_status(f.state(), c.id, c.category);
    EXPECT_EQ(f.keys(), c.keys) << c.id;
    if (c.refusal.empty()) {
      ASSERT_TRUE(written) << c.id << ": " << written.error().display();
      EXPECT_EQ(*written, std::nullopt) << c.id;
      continue;
    }
    ASSERT_FALSE(written) << c.id;
    EXPECT_EQ(written.error().kind, api::SourceErrorKind::refused) << c.id;
    // The table holds a part of the message, so this searches instead of comparing.
    EXPECT_NE(written.error().message->find(c.refusal), std::string::npos)
        << written.error().display();
  }
}

TEST(SetTaskStatus, ASecondRequestFailingSaysWhatTheFirstLanded) {
  struct Case {
    std::string id;
    StatusCategory category;
    std::string failing;
    std::string took;
  };
  // The two rows follow from the write order: closing has the option in place when UPDATE_ISSUE
  // fails, and reopening has the issue open when WRITE_FIELD fails.
  const Case cases[] = {
      {"I_OPEN", StatusCategory::done, "UPDATE_ISSUE", "the new Status option"},
      {"I_CLOSED", StatusCategory::todo, "WRITE_FIELD", "the reopened issue"},
  };
  for (const Case& c : cases) {
    StatusBoard f;
    f.board->fail(c.failing, 1, test::http_status_fault(502));
    const auto written = set_task_status(f.state(), c.id, c.category);
    ASSERT_FALSE(written) << c.id;
    EXPECT_EQ(written.error().kind, api::SourceErrorKind::unavailable) << c.id;
    // This ending is how a caller learns that the item was left half changed, and which half.
    EXPECT_TRUE(written.error().message->ends_with("; before this failure GitHub took " + c.took +
                                                   " of item " + c.id))
        << written.error().display();
  }
  // The first request failing took nothing.
  StatusBoard f;
  // Closing starts with WRITE_FIELD, so this failure comes before anything landed: the message
  // gains no ending and the issue stays open.
  f.board->fail("WRITE_FIELD", 1, test::http_status_fault(502));
  const auto written = set_task_status(f.state(), "I_OPEN", StatusCategory::done);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message->find("before this failure"), std::string::npos);
  EXPECT_EQ(f.issue("I_OPEN").issue.state, "OPEN");
}

TEST(SetTaskStatus, AViewLeftInconsistentAfterTheWritesLandedAnswersTheNextRead) {
  StatusBoard f;
  // The view is made inconsistent before the call, yet both writes reach GitHub. The setter must
  // report that success, since an error would suggest that the status had not changed.
  f.state().views.board.poison_for_test();
  const auto written = set_task_status(f.state(), "I_OPEN", StatusCategory::done);
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(**written, (api::Status{StatusCategory::done, "Done"}));
  EXPECT_EQ(f.issue("I_OPEN").issue.state, "CLOSED");
}

TEST(SetDeliveredBy, StoresTheListInTheSlotAndAnEmptyListRemovesIt) {
  BoardFixture f;
  f.add_issue("I_1", 1, "One").issue.body = "Words";
  const auto ref = [](std::string_view text) { return *api::parse_task_ref(text); };
  // One reference is bare and the other names a source; both are stored as given and in this
  // order.
  const std::vector<api::TaskRef> list{ref("I_2"), ref("lin:ENG-1")};
  const auto set = set_delivered_by(f.state(), "I_1", list);
  ASSERT_TRUE(set && *set) << (set ? "" : set.error().display());
  EXPECT_EQ(**set, list);
  // The list goes into a metadata block inside an HTML comment, which does not show in the
  // rendered body, set off from the words by a blank line.
  EXPECT_EQ(f.board->issues[0].issue.body,
            "Words\n\n<!-- veltrax.metadata\n{\"veltrax.delivered_by\":[\"I_2\",\"lin:ENG-1\"]}\n"
            "-->");
  const auto cleared = set_delivered_by(f.state(), "I_1", {});
  ASSERT_TRUE(cleared && *cleared);
  // With its one entry gone, the whole block and its blank line go too, so the body is back to its
  // first text.
  EXPECT_EQ(f.board->issues[0].issue.body, "Words");
  // One read serves both calls; the second works on the record kept by the first.
  EXPECT_EQ(f.keys(), (std::vector<std::string>{"READ_ISSUE", "UPDATE_ISSUE", "UPDATE_ISSUE"}));
  const auto held = resolve_item(f.state(), "I_1");
  ASSERT_TRUE(held && *held);
  EXPECT_TRUE((*held)->delivered_by.empty());

  // The task itself is refused before anything is read; another kind is none.
  const std::size_t before = f.keys().size();
  // gh is this source's own name, so gh:I_1 and I_1 are the same task.
  const auto own = set_delivered_by(f.state(), "I_1", {ref("gh:I_1")});
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().kind, api::SourceErrorKind::refused);
  EXPECT_EQ(f.keys().size(), before);
  f.add_issue("I_DOC", 2, "DESIGN: Notes");
  const auto document = set_delivered_by(f.state(), "I_DOC", list);
  ASSERT_TRUE(document);
  EXPECT_EQ(*document, std::nullopt);
}

TEST(SetItemMetadata, ConvertsByKindAndAnswersNoneForAnotherKind) {
  BoardFixture f;
  f.add_issue("I_T", 1, "Task").issue.body = "Words\n\n<!-- veltrax.metadata\n{\"acme.n\":1}\n-->";
  f.add_issue("I_P", 2, "Project");
  // Having a sub-issue sets I_P apart from the plain task I_T, and the project setter accepts it.
  f.add_issue("I_C", 3, "Child").issue.parent = "I_P";
  f.add_issue("I_D", 4, "DESIGN: Notes");
  const api::MetadataKey key = *api::MetadataKey::create("acme.n");

  // The value 1 is already in the body, so the answer comes from the read and no update is sent.
  const auto same = set_task_metadata(f.state(), "I_T", key, json(1));
  ASSERT_TRUE(same && *same);
  EXPECT_EQ((*same)->metadata.at("acme.n"), 1);
  EXPECT_EQ(f.keys(), std::vector<std::string>{"READ_ISSUE"});

  // A JSON null is stored as a value under the key and does not remove it.
  const auto task = set_task_metadata(f.state(), "I_T", key, json(nullptr));
  ASSERT_TRUE(task && *task);
  EXPECT_TRUE((*task)->metadata.at("acme.n").is_null());
  const auto project = set_project_metadata(f.state(), "I_P", key, json("p"));
  ASSERT_TRUE(project && *project);
  EXPECT_EQ((*project)->metadata.at("acme.n"), "p");
  const auto document = set_document_metadata(f.state(), "I_D", key, json("d"));
  ASSERT_TRUE(document && *document);
  // The document is answered with the prefix taken off its title.
  EXPECT_EQ((*document)->title, "Notes");

  // The three items are held from the calls above, so a setter for another kind answers none
  // without sending a request.
  const std::size_t before = f.keys().size();
  const auto wrong_project = set_project_metadata(f.state(), "I_T", key, json("x"));
  const auto wrong_document = set_document_metadata(f.state(), "I_P", key, json("x"));
  const auto wrong_task = set_task_metadata(f.state(), "I_D", key, json("x"));
  ASSERT_TRUE(wrong_project && wrong_document && wrong_task);
  EXPECT_EQ(*wrong_project, std::nullopt);
  EXPECT_EQ(*wrong_document, std::nullopt);
  EXPECT_EQ(*wrong_task, std::nullopt);
  EXPECT_EQ(f.keys().size(), before);
}

}  // namespace
}  // namespace veltrax::github
