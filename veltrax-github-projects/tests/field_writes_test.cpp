/*
 * Checks the writes that change board items: field values, issue and draft content, task priority
 * and the metadata slot in an item's body. Each test calls a write function on a fake board, then
 * compares the requests sent, the board's resulting state and the record or error returned. Writes
 * to several fields are packed into batches, and a LandedWrites passed along lets a later failure
 * say what GitHub had already taken. Priority and metadata writes first resolve the item, whose
 * record is then held for the rest of the run, so the request lists also show when no second read
 * is needed.
 */
#include "veltrax-github-projects/field_writes.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "veltrax-github-projects/reads.hpp"
#include "veltrax-github-projects/slot_rewrite.hpp"
#include "veltrax-github-projects/tests/board_fixture.hpp"

namespace veltrax::github {
namespace {

using nlohmann::json;

// Gives the keys sent since the log held `before` entries. Take `before` from f.keys().size() on
// the same fixture; a larger number would make an invalid range. The local copy is needed so that
// both iterators come from one vector.
std::vector<std::string> keys_after(const BoardFixture& f, std::size_t before) {
  const auto keys = f.keys();
  return {keys.begin() + static_cast<std::ptrdiff_t>(before), keys.end()};
}

// Same slicing as keys_after, for tests that also look at the variables.
std::vector<test::GitHubRequest> requests_after(const BoardFixture& f, std::size_t before) {
  const auto all = f.fake->graphql_requests();
  return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
}

// A board with text fields F_1 … F_9 and one issue, I_1 (item PVTI_I_1).
struct TextBoard : BoardFixture {
  TextBoard() {
    // Nine fields let a test write from F_1 upwards and clear from F_9 downwards without the two
    // meeting; five writes and four clears use them up exactly.
    for (int i = 1; i <= 9; ++i) {
      board->projects[0].fields.push_back(
          test::text_field("F_" + std::to_string(i), "Text " + std::to_string(i)));
    }
    add_issue("I_1", 1, "One");
  }
  // Keyed by field name ("Text 1"), not by field id ("F_1"). The reference points into the live
  // board, so it shows later writes too.
  const std::map<std::string, std::string>& values() const {
    return board->issues[0].memberships[0].values;
  }
};

// A count of 2 gives F_1 the text "v1" and F_2 the text "v2"; a count of 0 gives an empty list.
std::vector<FieldWrite> text_writes(int count) {
  std::vector<FieldWrite> writes;
  for (int i = 1; i <= count; ++i) {
    writes.push_back({"F_" + std::to_string(i), json{{"text", "v" + std::to_string(i)}}});
  }
  return writes;
}

// One change alone uses the single-field mutation, two or more use the batch mutation, and none
// sends nothing.
TEST(WriteBoardFields, ChoosesTheMutationByTheNumberOfChanges) {
  struct Case {
    int writes;
    int clears;
    std::vector<std::string> keys;
  };
  // A batch takes six writes and three clears. Seven writes and one clear overflow on the seventh
  // write, five writes and four clears on the fourth clear, so both need two batches. A lone
  // change left for the second batch still goes out as WRITE_FIELDS.
  const Case cases[] = {
      {0, 0, {}},
      {1, 0, {"WRITE_FIELD"}},
      {0, 1, {"CLEAR_FIELD"}},
      {1, 1, {"WRITE_FIELDS"}},
      {0, 2, {"WRITE_FIELDS"}},
      {7, 1, {"WRITE_FIELDS", "WRITE_FIELDS"}},
      {5, 4, {"WRITE_FIELDS", "WRITE_FIELDS"}},
  };
  for (const Case& c : cases) {
    TextBoard f;
    // Gives the first two clears a value to remove. With four clears, Text 7 and Text 6 are
    // cleared although they hold nothing.
    f.board->issues[0].memberships[0].values["Text 9"] = "old";
    f.board->issues[0].memberships[0].values["Text 8"] = "old";
    std::vector<FieldClear> clears;
    // Clears run F_9, F_8 and so on, away from the writes that start at F_1.
    for (int i = 0; i < c.clears; ++i) clears.push_back({"F_" + std::to_string(9 - i)});
    LandedWrites landed("I_1");
    const auto written =
        write_board_fields(f.state(), "PVT_1", "PVTI_I_1", text_writes(c.writes), clears, landed);
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_EQ(f.keys(), c.keys) << c.writes << "+" << c.clears;
    // An empty call succeeds but must not count as having landed anything.
    EXPECT_EQ(landed.any(), c.writes + c.clears > 0);
    for (int i = 1; i <= c.writes; ++i) {
      EXPECT_EQ(f.values().at("Text " + std::to_string(i)), "v" + std::to_string(i));
    }
    for (int i = 0; i < c.clears; ++i) {
      EXPECT_FALSE(f.values().contains("Text " + std::to_string(9 - i))) << c.writes;
    }
  }
}

// Seven writes and one clear: the first batch carries writes one to six and the clear, the second
// the seventh write alone.
TEST(WriteBoardFields, BatchesFillEverySlotAndFlagTheUnusedOnesFalse) {
  TextBoard f;
  LandedWrites landed("I_1");
  const std::vector<FieldClear> clears{{"F_9"}};
  ASSERT_TRUE(write_board_fields(f.state(), "PVT_1", "PVTI_I_1", text_writes(7), clears, landed));
  const auto sent = f.fake->graphql_requests();
  ASSERT_EQ(sent.size(), 2u);
  const json& first = sent[0].variables;
  for (const char* flag : {"writeFirst", "writeSecond", "writeThird", "writeFourth", "writeFifth",
                           "writeSixth", "writeClear"}) {
    EXPECT_EQ(first[flag], true) << flag;
  }
  // There is one clear, so the second clear slot is switched off, yet its input is still sent.
  EXPECT_EQ(first["writeClearSecond"], false);
  EXPECT_EQ(first["sixth"]["fieldId"], "F_6");
  EXPECT_EQ(first["clear"],
            (json{{"projectId", "PVT_1"}, {"itemId", "PVTI_I_1"}, {"fieldId", "F_9"}}));
  // Placeholders name the first write's field.
  EXPECT_EQ(first["clearSecond"]["fieldId"], "F_1");
  const json& second = sent[1].variables;
  // The first write slot's variable is called "input", unlike "second" to "sixth" after it.
  EXPECT_EQ(second["input"]["fieldId"], "F_7");
  EXPECT_EQ(second["writeFirst"], true);
  for (const char* flag : {"writeSecond", "writeSixth", "writeClear", "writeClearThird"}) {
    EXPECT_EQ(second[flag], false) << flag;
  }
  // An unused slot gets a complete input with empty text; its false flag, not a missing variable,
  // keeps it from running. The placeholder names F_1, the first write of the whole call, and not
  // F_7, the first of this batch.
  EXPECT_EQ(second["second"], (json{{"projectId", "PVT_1"},
                                    {"itemId", "PVTI_I_1"},
                                    {"fieldId", "F_1"},
                                    {"value", {{"text", ""}}}}));
  EXPECT_EQ(second["clearThird"]["fieldId"], "F_1");
}

TEST(WriteBoardFields, ALaterBatchFailingSaysTheEarlierOneLanded) {
  TextBoard f;
  // Seven writes make two batches, and the 2 picks the second one to fail.
  f.board->fail("WRITE_FIELDS", 2, test::graphql_error_fault("Something went wrong"));
  LandedWrites landed("I_1");
  const auto written =
      write_board_fields(f.state(), "PVT_1", "PVTI_I_1", text_writes(7), {}, landed);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().message->ends_with(
      "; before this failure GitHub took the board fields of item I_1"))
      << written.error().display();
  // The first batch stays on the board: Text 1 to Text 6 are written, and nothing rolls them back.
  EXPECT_EQ(f.values().at("Text 6"), "v6");
  EXPECT_FALSE(f.values().contains("Text 7"));

  // The first batch failing took nothing, and says nothing of it.
  TextBoard g;
  g.board->fail("WRITE_FIELDS", 1, test::graphql_error_fault("Something went wrong"));
  LandedWrites none("I_1");
  const auto first = write_board_fields(g.state(), "PVT_1", "PVTI_I_1", text_writes(7), {}, none);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message->find("before this failure"), std::string::npos);
  // The added sentence changes the message alone; the kind of error is the same with or without
  // it.
  EXPECT_EQ(first.error().kind, written.error().kind);
}

// A write counts as done only when the answer names the node that was written. An answer with no
// node and one with a different node are both malformed, with separate messages.
TEST(FieldWrites, AnswersThatNameNoneOrAnotherNodeFail) {
  struct Case {
    std::string name;
    std::string key;
    test::FakeBoardFault fault;
    std::function<std::expected<void, api::SourceError>(GitHubProjectsSource&)> write;
    std::string message;
  };
  // Calls the single write directly; the clear below goes through write_board_fields, which picks
  // CLEAR_FIELD for one clear and no writes.
  const auto one_write = [](GitHubProjectsSource& s) {
    return write_board_field(s, "PVT_1", "PVTI_I_1", "F_1", json{{"text", "x"}});
  };
  const auto one_clear = [](GitHubProjectsSource& s) {
    LandedWrites landed("I_1");
    const std::vector<FieldClear> clears{{"F_1"}};
    return write_board_fields(s, "PVT_1", "PVTI_I_1", {}, clears, landed);
  };
  // Three writes and a clear make a batch whose answer has the members
  // updateProjectV2ItemFieldValue, second, third and cleared, which the cases below break one at a
  // time.
  const auto combined = [](GitHubProjectsSource& s) {
    LandedWrites landed("I_1");
    const std::vector<FieldClear> clears{{"F_9"}};
    return write_board_fields(s, "PVT_1", "PVTI_I_1", text_writes(3), clears, landed);
  };
  const auto issue = [](GitHubProjectsSource& s) {
    return write_content(s, "I_1", ContentKind::issue, json{{"title", "T"}});
  };
  // The path names the member taken out of the answer. Losing a whole slot ("/third") and losing
  // the item inside one ("/cleared/projectV2Item") read the same, and the message names the slot.
  const Case cases[] = {
      {"no item", "WRITE_FIELD",
       test::missing_member_fault("/updateProjectV2ItemFieldValue/projectV2Item"), one_write,
       "GitHub field update returned no project item"},
      {"no clear item", "CLEAR_FIELD",
       test::missing_member_fault("/clearProjectV2ItemFieldValue/projectV2Item"), one_clear,
       "GitHub field clear returned no project item"},
      {"no third", "WRITE_FIELDS", test::missing_member_fault("/third"), combined,
       "GitHub field update third returned no project item"},
      {"no cleared item", "WRITE_FIELDS", test::missing_member_fault("/cleared/projectV2Item"),
       combined, "GitHub field update cleared returned no project item"},
      {"no issue", "UPDATE_ISSUE", test::missing_member_fault("/updateIssue/issue"), issue,
       "GitHub item update returned no item"},
      {"no issue id", "UPDATE_ISSUE", test::missing_member_fault("/updateIssue/issue/id"), issue,
       "GitHub response is missing string field id"},
  };
  for (const Case& c : cases) {
    TextBoard f;
    f.board->fail(c.key, 1, c.fault);
    const auto written = c.write(f.state());
    ASSERT_FALSE(written) << c.name;
    // Compares the whole error, so no sentence about landed writes may be added here.
    EXPECT_EQ(written.error(), api::SourceError::malformed(c.message)) << c.name;
  }

  // Another node named in the answer.
  struct Wrong {
    std::string key;
    json data;
    std::function<std::expected<void, api::SourceError>(GitHubProjectsSource&)> write;
    std::string message;
  };
  const Wrong wrong[] = {
      {"WRITE_FIELD",
       {{"updateProjectV2ItemFieldValue", {{"projectV2Item", {{"id", "PVTI_OTHER"}}}}}},
       one_write,
       "GitHub field update returned the wrong project item"},
      {"CLEAR_FIELD",
       {{"clearProjectV2ItemFieldValue", {{"projectV2Item", {{"id", "PVTI_OTHER"}}}}}},
       one_clear,
       "GitHub field clear returned the wrong project item"},
      {"WRITE_FIELDS",
       {{"updateProjectV2ItemFieldValue", {{"projectV2Item", {{"id", "PVTI_I_1"}}}}},
        {"second", {{"projectV2Item", {{"id", "PVTI_I_1"}}}}},
        {"third", {{"projectV2Item", {{"id", "PVTI_OTHER"}}}}},
        {"cleared", {{"projectV2Item", {{"id", "PVTI_I_1"}}}}}},
       combined,
       "GitHub field update third returned the wrong project item"},
      {"UPDATE_DRAFT",
       {{"updateProjectV2DraftIssue", {{"draftIssue", {{"id", "DI_OTHER"}}}}}},
       [](GitHubProjectsSource& s) {
         // This board has no draft DI_1; the prepared answer is enough, since the check is on the
         // id that comes back.
         return write_content(s, "DI_1", ContentKind::draft_issue, json{{"body", "b"}});
       },
       "GitHub item update returned the wrong item"},
  };
  for (const Wrong& c : wrong) {
    TextBoard f;
    f.fake->answer_data(c.key, c.data);
    const auto written = c.write(f.state());
    ASSERT_FALSE(written) << c.key;
    EXPECT_EQ(written.error(), api::SourceError::malformed(c.message)) << c.key;
  }
}

// The two mutations name their target differently: a draft's input needs draftIssueId where an
// issue's needs id.
TEST(WriteContent, ADraftIsNamedByDraftIssueIdAndAnIssueById) {
  TextBoard f;
  f.add_draft("DI_1", "A draft");
  ASSERT_TRUE(write_content(f.state(), "DI_1", ContentKind::draft_issue, json{{"body", "b"}}));
  ASSERT_TRUE(write_content(f.state(), "I_1", ContentKind::issue, json{{"title", "New"}}));
  const auto sent = f.fake->graphql_requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].key, "UPDATE_DRAFT");
  EXPECT_EQ(sent[0].variables["input"]["draftIssueId"], "DI_1");
  EXPECT_EQ(sent[1].variables, (json{{"input", {{"id", "I_1"}, {"title", "New"}}}}));
  EXPECT_EQ(f.board->drafts[0].draft.body, "b");
  EXPECT_EQ(f.board->issues[0].issue.title, "New");
}

// A board with the Priority field and a "Someday" option no level maps to.
struct PriorityBoard : BoardFixture {
  PriorityBoard() : BoardFixture(json{{"priority_mapping", json::object()}}) {
    // Relies on Priority being the second of the fixture's default fields.
    board->projects[0].fields[1].options->push_back({"O_SOMEDAY", "Someday"});
    add_issue("I_T", 1, "Task");
    add_issue("I_HIGH", 2, "High").memberships[0].values["Priority"] = "High";
    add_issue("I_SOMEDAY", 3, "Someday").memberships[0].values["Priority"] = "Someday";
    add_issue("I_P", 4, "Project");
    // The child is there to make I_P a parent, which keeps I_P from counting as a task.
    add_issue("I_C", 5, "Child").issue.parent = "I_P";
    // The title prefix is what sets this issue apart from a plain task.
    add_issue("I_D", 6, "DESIGN: Notes");
  }
};

// An empty answer means the id names no task, which is a success and not an error; otherwise the
// answer is the priority the item now holds.
TEST(WriteTaskPriority, WritesClearsOrSkipsAndReadsThePriorityBack) {
  struct Case {
    std::string id;
    api::Priority asked;
    std::optional<api::Priority> answer;
    std::vector<std::string> keys;
  };
  using api::Priority;
  // A parent, a titled document and an unknown id stop after the read. Asking for none on an item
  // without a value sends no write, but "Someday" is cleared although it maps to no level: the
  // field does hold something. Setting a level sends one write.
  const Case cases[] = {
      {"I_P", Priority::high, std::nullopt, {"READ_ISSUE"}},
      {"I_D", Priority::high, std::nullopt, {"READ_ISSUE"}},
      {"I_NONE", Priority::high, std::nullopt, {"READ_ISSUE"}},
      {"I_T", Priority::none, Priority::none, {"READ_ISSUE"}},
      {"I_SOMEDAY", Priority::none, Priority::none, {"READ_ISSUE", "CLEAR_FIELD"}},
      {"I_T", Priority::high, Priority::high, {"READ_ISSUE", "WRITE_FIELD"}},
      {"I_HIGH", Priority::low, Priority::low, {"READ_ISSUE", "WRITE_FIELD"}},
  };
  for (const Case& c : cases) {
    PriorityBoard f;
    const auto written = write_task_priority(f.state(), c.id, c.asked);
    ASSERT_TRUE(written) << c.id << ": " << written.error().display();
    EXPECT_EQ(*written, c.answer) << c.id;
    EXPECT_EQ(f.keys(), c.keys) << c.id;
    for (const test::GitHubRequest& sent : f.fake->graphql_requests()) {
      if (sent.key != "READ_ISSUE") {
        // Each write asks for the priority in its own answer, so the read-back costs no further
        // request.
        EXPECT_EQ(sent.variables["readPriority"], true) << c.id;
      }
    }
  }
  // The record written answers the next read of the run.
  PriorityBoard f;
  ASSERT_TRUE(write_task_priority(f.state(), "I_T", Priority::urgent));
  const auto held = resolve_item(f.state(), "I_T");
  ASSERT_TRUE(held && *held);
  // The held record must already show urgent. Two requests in all, the read and the write, prove
  // that resolve_item sent none.
  EXPECT_EQ((*held)->priority, HeldPriority::read(Priority::urgent));
  EXPECT_EQ(f.keys().size(), 2u);
}

// The result comes from GitHub's answer, not from the value asked for.
TEST(WriteTaskPriority, ReadBacksThatAreNotThePriorityFail) {
  const json item{{"id", "PVTI_I_T"}};
  const json priority_field{{"id", "F_PRIORITY"}, {"name", "priority"}};
  struct Case {
    json item;
    std::optional<api::Priority> answer;
    std::string message;
  };
  // A null fieldValueByName means the item holds no priority, so the call succeeds with none even
  // though high was asked for. The same member left out altogether says nothing about the value
  // and fails.
  const Case cases[] = {
      {json{{"id", "PVTI_I_T"}, {"fieldValueByName", nullptr}}, api::Priority::none, ""},
      {item, std::nullopt, "GitHub priority write returned no priority read-back"},
      {json{{"id", "PVTI_I_T"},
            {"fieldValueByName", {{"name", "High"}, {"field", priority_field}}}},
       std::nullopt, "GitHub priority read-back is not a Priority field value"},
      {json{{"id", "PVTI_OTHER"}, {"fieldValueByName", nullptr}}, std::nullopt,
       "GitHub priority write returned the wrong project item"},
      {nullptr, std::nullopt, "GitHub priority write returned no project item"},
  };
  for (const Case& c : cases) {
    PriorityBoard f;
    f.fake->answer_data("WRITE_FIELD",
                        {{"updateProjectV2ItemFieldValue", {{"projectV2Item", c.item}}}});
    const auto written = write_task_priority(f.state(), "I_T", api::Priority::high);
    // An empty message marks the case that succeeds.
    if (c.message.empty()) {
      ASSERT_TRUE(written) << written.error().display();
      EXPECT_EQ(*written, c.answer);
    } else {
      ASSERT_FALSE(written) << c.message;
      EXPECT_EQ(written.error(), api::SourceError::malformed(c.message));
    }
  }
}

// The refusal comes before the item is read, so the log stays empty, and asking for none is
// refused just like asking for a level.
TEST(WriteTaskPriority, WithoutAPriorityMappingRefusesBeforeAnything) {
  BoardFixture f;
  f.add_issue("I_T", 1, "Task");
  for (api::Priority priority : {api::Priority::none, api::Priority::high}) {
    const auto written = write_task_priority(f.state(), "I_T", priority);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, api::SourceErrorKind::refused);
    EXPECT_TRUE(written.error().message->starts_with("source gh holds no task priority"));
  }
  EXPECT_TRUE(f.keys().empty());
}

// A board whose "Team" text field carries the metadata key acme.team.
struct MetadataBoard : BoardFixture {
  MetadataBoard()
      : BoardFixture(
            json{{"metadata_fields", json::array({{{"field", "Team"}, {"key", "acme.team"}}})}}) {
    board->projects[0].fields.push_back(test::text_field("F_TEAM", "Team"));
    add_issue("I_T", 1, "Task").issue.body = "Words";
    add_issue("I_P", 2, "Project");
    // Makes I_P a parent, so the tests have an item that is not a task.
    add_issue("I_C", 3, "Child").issue.parent = "I_P";
  }
};

// The body carries the key in both cases; a projected key is also copied to its text field, and
// that write goes first.
TEST(WriteItemMetadata, AProjectedKeyWritesItsTextFieldThenTheBody) {
  struct Case {
    std::string key;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"acme.other", {"READ_ISSUE", "UPDATE_ISSUE"}},
      {"acme.team", {"READ_ISSUE", "WRITE_FIELD", "UPDATE_ISSUE"}},
  };
  for (const Case& c : cases) {
    MetadataBoard f;
    const auto written = write_item_metadata(f.state(), "I_T", BoardKind::work(api::ItemKind::task),
                                             c.key, json("infra"));
    // Two layers are checked: the call succeeded, and the item was of the kind asked for.
    ASSERT_TRUE(written && *written) << c.key;
    EXPECT_EQ(f.keys(), c.keys) << c.key;
    EXPECT_EQ((*written)->slot.at(c.key), "infra");
    EXPECT_EQ((*written)->body, "Words");
    // The slot is a comment block set off from the item's own text by a blank line. The returned
    // record's body, checked above, is the text without the block.
    EXPECT_EQ(f.board->issues[0].issue.body,
              "Words\n\n<!-- veltrax.metadata\n{\"" + c.key + "\":\"infra\"}\n-->");
    EXPECT_EQ(f.board->issues[0].memberships[0].values.contains("Team"), c.key == "acme.team");
  }
}

TEST(WriteItemMetadata, TheHeldValueOrAnotherKindSendsNothing) {
  MetadataBoard f;
  // The slot already holds the integer 1 under acme.n, the value written next.
  f.board->issues[0].issue.body = "Words\n\n<!-- veltrax.metadata\n{\"acme.n\":1}\n-->";
  const auto same = write_item_metadata(f.state(), "I_T", BoardKind::work(api::ItemKind::task),
                                        "acme.n", json(1));
  ASSERT_TRUE(same && *same);
  EXPECT_EQ((*same)->raw_body, f.board->issues[0].issue.body);
  // 1.0 is not the 1 held.
  ASSERT_TRUE(write_item_metadata(f.state(), "I_T", BoardKind::work(api::ItemKind::task), "acme.n",
                                  json(1.0)));
  // Two calls share one read, since the first left its record held. The single update belongs to
  // the second call.
  EXPECT_EQ(f.keys(), (std::vector<std::string>{"READ_ISSUE", "UPDATE_ISSUE"}));

  // Each pair asks for a kind the item does not have: a task as a project, then a parent as a task
  // and as a document. The caller gets an empty result, not an error.
  for (const auto& [id, kind] : {std::pair{"I_T", BoardKind::work(api::ItemKind::project)},
                                 std::pair{"I_P", BoardKind::work(api::ItemKind::task)},
                                 std::pair{"I_P", BoardKind::document()}}) {
    const auto other = write_item_metadata(f.state(), id, kind, "acme.n", json(2));
    ASSERT_TRUE(other) << id;
    EXPECT_EQ(*other, std::nullopt) << id;
  }
  for (const std::string& key : f.keys()) EXPECT_NE(key, "WRITE_FIELD");
}

TEST(WriteItemMetadata, ABodyFailingAfterTheTextFieldSaysTheTextFieldLanded) {
  MetadataBoard f;
  // The text field is written before the body, so failing the body update leaves the two out of
  // step.
  f.board->fail("UPDATE_ISSUE", 1, test::http_status_fault(502));
  const auto written = write_item_metadata(f.state(), "I_T", BoardKind::work(api::ItemKind::task),
                                           "acme.team", json("infra"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, api::SourceErrorKind::unavailable);
  // The 502 still decides the kind of error; the added ending tells the caller that the text field
  // already changed.
  EXPECT_TRUE(written.error().message->ends_with(
      "; before this failure GitHub took the text fields of item I_T"))
      << written.error().display();
  // The text field keeps its new value: nothing undoes it when the body fails.
  EXPECT_EQ(f.board->issues[0].memberships[0].values.at("Team"), "infra");
  EXPECT_EQ(f.board->issues[0].issue.body, "Words");
}

TEST(TextFieldHandles, TheRecordsOwnFieldsServeWhenTheyNameEveryProjectedField) {
  MetadataBoard f;
  // A value in Team makes the item's record name that field, which is what lets the record stand
  // in for the board's own field list.
  f.board->issues[0].memberships[0].values["Team"] = "core";
  auto record = resolve_item(f.state(), "I_T");
  ASSERT_TRUE(record && *record);
  Resolved held = **record;
  // Drops the board fields held on the copy, so the handles have to come from the record's own
  // fields or from a new read.
  held.board_fields.reset();
  const std::size_t before = f.keys().size();
  const auto own = text_field_handles(f.state(), held);
  ASSERT_TRUE(own) << own.error().display();
  EXPECT_EQ(own->id, "PVT_1");
  EXPECT_EQ(own->fields["nodes"].size(), held.fields.size());
  EXPECT_EQ(keys_after(f, before), std::vector<std::string>{});

  // A blank board id, or a field the record does not name, reads the board.
  held.board_id = " ";
  ASSERT_TRUE(text_field_handles(f.state(), held));
  EXPECT_EQ(keys_after(f, before), std::vector<std::string>{"READ_BOARD_FIELDS"});
}

// Covers an unchanged slot, an item with neither body nor metadata, and a draft that gains its
// first key.
TEST(RewriteMetadataSlot, SendsTheBodyOnlyWhenItChanges) {
  BoardFixture f;
  f.add_issue("I_1", 1, "Slotted").issue.body = "Text\n\n<!-- veltrax.metadata\n{\"a.b\":1}\n-->";
  f.add_issue("I_2", 2, "Bare").issue.body = std::nullopt;
  f.add_draft("DI_1", "Draft");

  auto slotted = resolve_item(f.state(), "I_1");
  ASSERT_TRUE(slotted && *slotted);
  Resolved record = **slotted;
  // Body and slot are spoiled on purpose while raw_body stays right. The rewrite compares against
  // raw_body, so it sends nothing and still puts both back in order.
  record.body = "stale";
  record.slot.clear();
  const std::size_t before = f.keys().size();
  ASSERT_TRUE(rewrite_metadata_slot(f.state(), record, {{"a.b", json(1)}}));
  EXPECT_EQ(keys_after(f, before), std::vector<std::string>{});
  EXPECT_EQ(record.body, "Text");
  EXPECT_EQ(record.slot, (api::Metadata{{"a.b", json(1)}}));

  auto bare = resolve_item(f.state(), "I_2");
  ASSERT_TRUE(bare && *bare);
  record = **bare;
  // No body and no metadata come out as an empty raw body and no body at all; the one request
  // since `before` is the read of I_2, not a write.
  ASSERT_TRUE(rewrite_metadata_slot(f.state(), record, {}));
  EXPECT_EQ(record.raw_body, "");
  EXPECT_EQ(record.body, std::nullopt);
  EXPECT_EQ(keys_after(f, before), std::vector<std::string>{"READ_ISSUE"});

  auto draft = resolve_item(f.state(), "DI_1");
  ASSERT_TRUE(draft && *draft);
  record = **draft;
  // Counted after the draft was resolved, so the slice below holds the rewrite's request alone.
  const std::size_t at_draft = f.keys().size();
  ASSERT_TRUE(rewrite_metadata_slot(f.state(), record, {{"a.b", json("x")}}));
  const auto sent = requests_after(f, at_draft);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].key, "UPDATE_DRAFT");
  // With no text in front, the block stands alone without the blank line that would separate it.
  EXPECT_EQ(f.board->drafts[0].draft.body, "<!-- veltrax.metadata\n{\"a.b\":\"x\"}\n-->");
  EXPECT_EQ(record.slot.at("a.b"), "x");
}

// The record may change only once GitHub has taken the body. Changed earlier, it would claim a
// slot the board does not have, and a repeated rewrite could find nothing to send.
TEST(RewriteMetadataSlot, AFailedBodyWriteLeavesTheRecordAsItWas) {
  BoardFixture f;
  f.add_issue("I_1", 1, "One").issue.body = "Text";
  f.board->fail("UPDATE_ISSUE", 1, test::graphql_error_fault("Something went wrong"));
  auto read = resolve_item(f.state(), "I_1");
  ASSERT_TRUE(read && *read);
  Resolved record = **read;
  const Resolved before = record;
  EXPECT_FALSE(rewrite_metadata_slot(f.state(), record, {{"a.b", json(true)}}));
  // Compares the whole record, raw body, body and slot included, with the copy taken before the
  // call.
  EXPECT_EQ(record, before);
  EXPECT_EQ(f.board->issues[0].issue.body, "Text");
}

}  // namespace
}  // namespace veltrax::github
