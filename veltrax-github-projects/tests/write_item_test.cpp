/*
 * Drives item writes and deletions through the whole source against a fake project board,
 * comparing the answer, the sequence of GraphQL operations and the state left on the board. A
 * creation makes the issue, puts it on the board, writes its fields and then closes or links it,
 * and a failure on the way deletes the new issue again. Updates start from a read of the target
 * and report which changes landed before a failure. Other tests cover refusals made before any
 * mutation, adopting an issue left by a lost creation, and the choice of repository for a new
 * issue. Tests inject faults per operation, so the operation names and their order matter.
 */
#include "veltrax-github-projects/write_item.hpp"

#include <string>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "veltrax-github-projects/create.hpp"
#include "veltrax-github-projects/slot.hpp"
#include "veltrax-github-projects/tests/board_fixture.hpp"

namespace veltrax::github {
namespace {

using nlohmann::json;

// The id "new" serves as the near end of dependency edges. A creation answers the id of the issue
// it made, which the tests use from then on.
api::Task new_task(std::string title, api::StatusCategory category = api::StatusCategory::todo) {
  api::Task task;
  task.id = "new";
  task.title = std::move(title);
  task.status = api::Status{category, std::string(api::word(category))};
  return task;
}

// Puts the written task first and `id` second. Given as a dependency of the write, this makes `id`
// the blocker, which the source sends as ADD_BLOCKED_BY.
api::DependencyEdge blocked_by_edge(std::string id) {
  return {api::DependencyEndpoint::local("new", api::ItemKind::task),
          api::DependencyEndpoint::local(std::move(id), api::ItemKind::task),
          api::DependencyKind::blocks};
}

// A board with a configured repository, task T_1, project P_1 (an issue
// with a sub-issue) and the origin text field.
struct WriteBoard : BoardFixture {
  // The tests below lean on this layout: T_1 is issues[0], and the three issues take numbers 1 to
  // 3, so the first issue a write creates is number 4 in the expected addresses. P_1 reads as a
  // project because C_1 is its sub-issue.
  WriteBoard() : BoardFixture(json{{"repository", "acme/web"}}) {
    board->projects[0].fields.push_back(test::text_field("F_ORIGIN", "veltrax.origin"));
    add_issue("T_1", 1, "Existing");
    add_issue("P_1", 2, "Plan");
    add_issue("C_1", 3, "Child").issue.parent = "P_1";
  }
  // Answers null for an id the board does not hold, which the deletion tests use to see that an
  // issue is gone. Look the issue up again after a write, since adding or removing issues can move
  // the others.
  const test::FakeBoardIssue* issue(std::string_view id) const {
    for (const auto& held : board->issues) {
      if (held.issue.id == id) return &held;
    }
    return nullptr;
  }
};

TEST(WriteItem, ACreateSendsItsRequestsInOrder) {
  struct Case {
    std::string name;
    api::TaskWrite write;
    std::vector<std::string> keys;
  };
  api::Task done = new_task("Shipped", api::StatusCategory::done);
  api::Task filed = new_task("Filed");
  filed.project = "P_1";
  api::Task copy = new_task("Copied");
  copy.metadata["veltrax.origin"] = "md:T-1";
  // An issue is created open, so a done task needs UPDATE_ISSUE to close it, and that comes after
  // its fields. A parent or blocker is read before CREATE_ISSUE, so a bad one is found while
  // nothing has been made, and linked at the end, when the new issue exists. The copy has a status
  // and an origin to store, two values, which go out together as WRITE_FIELDS; a status alone goes
  // as WRITE_FIELD.
  const std::vector<Case> cases = {
      {"plain",
       {new_task("Plain"), std::nullopt, {}},
       {"READ_BOARD_FIELDS_AND_REPOSITORY", "CREATE_ISSUE", "ADD_BOARD_ITEM", "WRITE_FIELD"}},
      {"closed after its fields",
       {done, std::nullopt, {}},
       {"READ_BOARD_FIELDS_AND_REPOSITORY", "CREATE_ISSUE", "ADD_BOARD_ITEM", "WRITE_FIELD",
        "UPDATE_ISSUE"}},
      {"filed under its project",
       {filed, std::nullopt, {}},
       {"READ_ISSUE", "READ_BOARD_FIELDS_AND_REPOSITORY", "CREATE_ISSUE", "ADD_BOARD_ITEM",
        "WRITE_FIELD", "ADD_SUB_ISSUE"}},
      {"blocked by a task",
       {new_task("Blocked"), std::nullopt, {blocked_by_edge("T_1")}},
       {"READ_BOARD_FIELDS_AND_REPOSITORY", "READ_ISSUE", "CREATE_ISSUE", "ADD_BOARD_ITEM",
        "WRITE_FIELD", "ADD_BLOCKED_BY"}},
      // The repository is searched first for an issue an earlier creation
      // of the copy left on no board.
      {"a copy with its origin",
       {copy, std::nullopt, {}},
       {"READ_BOARD_FIELDS_AND_REPOSITORY", "SEARCH_BOARD_ISSUES", "CREATE_ISSUE", "ADD_BOARD_ITEM",
        "WRITE_FIELDS"}},
  };
  for (const Case& c : cases) {
    // Each case gets its own board, so f.keys() holds that write's requests and nothing from the
    // case before.
    WriteBoard f;
    auto id = f.source->write_task(c.write);
    ASSERT_TRUE(id) << c.name << ": " << id.error().display();
    EXPECT_EQ(f.keys(), c.keys) << c.name;
    const test::FakeBoardIssue* created = f.issue(*id);
    ASSERT_NE(created, nullptr) << c.name;
    EXPECT_EQ(created->memberships.at(0).values.at("Status"),
              c.write.item.status.category == api::StatusCategory::done ? "Done" : "Todo");
    EXPECT_EQ(created->issue.state,
              c.write.item.status.category == api::StatusCategory::done ? "CLOSED" : "OPEN");
    EXPECT_EQ(created->issue.parent, c.write.item.project) << c.name;
    // The new item reads back from this run's record without a request.
    const std::size_t before = f.keys().size();
    // The count taken above must not grow, which shows that the title came from the record the
    // write left in this source.
    auto task = f.source->get_task(*id);
    ASSERT_TRUE(task && *task) << c.name;
    EXPECT_EQ((*task)->title, c.write.item.title);
    EXPECT_EQ(f.keys().size(), before) << c.name;
  }
  // The loop checks the status but not the origin, so the copy is written once more to see its
  // origin in the board's text field.
  WriteBoard f;
  auto copied = f.source->write_task({copy, std::nullopt, {}});
  ASSERT_TRUE(copied);
  EXPECT_EQ(f.issue(*copied)->memberships.at(0).values.at("veltrax.origin"), "md:T-1");
  EXPECT_EQ(f.issue(*copied)->issue.repository, "acme/web");
}

// GitHub took the creation of a copy but its answer was lost: the failure says
// the outcome is unknown and where to look, and the next command's write
// puts that issue on the board and writes it over instead of creating
// another. An issue of another origin on no board, or one on the board, is
// never taken.
TEST(WriteItem, ARetryAfterALostCreationAdoptsTheIssueItLeft) {
  WriteBoard f;
  // A decoy on no board with the same title as the copy. Its origin "md:T-10" begins with
  // "md:T-1", so matching by title, or by part of the origin, would adopt the wrong issue.
  test::FakeBoardIssue other;
  other.issue.id = "I_other";
  other.issue.number = 9;
  other.issue.title = "Copied";
  other.issue.body = "Else.\n\n<!-- veltrax.metadata\n{\"veltrax.origin\":\"md:T-10\"}\n-->";
  f.board->issues.push_back(other);
  api::Task copy = new_task("Copied");
  copy.content = "The body.";
  copy.metadata["veltrax.origin"] = "md:T-1";
  // This fault lets the creation take effect and then answers 502, so the fake holds an issue
  // whose id the source was not told.
  f.board->fail("CREATE_ISSUE", 1, test::lost_answer_fault(502));

  auto lost = f.source->write_task({copy, std::nullopt, {}});
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind, api::SourceErrorKind::unavailable);
  EXPECT_NE(lost.error().message->find(
                "; the request creating task \"Copied\" in acme/web was sent, so whether GitHub "
                "created it is unknown; next: look in acme/web for an issue titled \"Copied\" "
                "that is on no board — copying again finds such an issue by its origin and puts "
                "it on the board instead of creating another"),
            std::string::npos)
      << *lost.error().message;
  // Three issues from the fixture, the decoy and the one whose creation went unanswered, which was
  // added last and is therefore the orphan.
  ASSERT_EQ(f.board->issues.size(), 5u);
  const std::string orphan = f.board->issues.back().issue.id;
  EXPECT_TRUE(f.board->issues.back().memberships.empty());

  // The retry is another command, with a source of its own.
  auto retry = build_github_projects_task_source(
      "gh",
      json{{"repository", "acme/web"},
           {"owner", "acme"},
           {"project_number", 7},
           {"endpoint", f.fake->endpoint()}},
      [](std::string_view) { return std::optional<std::string>("tok"); },
      std::make_shared<veltrax::testing::ScriptedClock>());
  ASSERT_TRUE(retry) << retry.error().display();
  // Both sources talk to the same fake, so the retry's requests are those logged after this count.
  const std::size_t before = f.keys().size();
  // The new title no longer matches the orphan's, so the orphan can be found just by its origin.
  // It also gives UPDATE_ISSUE something to change.
  copy.title = "Copied again";
  auto adopted = (*retry)->write_task({copy, std::nullopt, {}});
  ASSERT_TRUE(adopted) << adopted.error().display();
  EXPECT_EQ(*adopted, orphan);
  EXPECT_EQ(f.board->issues.size(), 5u);
  const std::vector<std::string> all = f.keys();
  const std::vector<std::string> keys(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  // The search takes the place of CREATE_ISSUE: the issue found is added to the board, read, and
  // then written the way an update is.
  EXPECT_EQ(keys, (std::vector<std::string>{"READ_BOARD_FIELDS_AND_REPOSITORY",
                                            "SEARCH_BOARD_ISSUES", "ADD_BOARD_ITEM", "READ_ISSUE",
                                            "WRITE_FIELDS", "UPDATE_ISSUE"}));
  const test::FakeBoardIssue* held = f.issue(orphan);
  ASSERT_EQ(held->memberships.size(), 1u);
  EXPECT_EQ(held->memberships[0].values.at("veltrax.origin"), "md:T-1");
  EXPECT_EQ(held->memberships[0].values.at("Status"), "Todo");
  EXPECT_EQ(held->issue.title, "Copied again");
  EXPECT_TRUE(f.issue("I_other")->memberships.empty());
}

TEST(WriteItem, AFailureAfterTheCreationDeletesTheNewIssue) {
  // A closed task with a parent and a blocker needs each of the operations listed below, so a
  // fault on any of them is sure to be reached.
  api::Task task = new_task("Everything", api::StatusCategory::done);
  task.project = "P_1";
  const api::TaskWrite write{task, std::nullopt, {blocked_by_edge("T_1")}};
  for (const std::string key :
       {"ADD_BOARD_ITEM", "WRITE_FIELD", "UPDATE_ISSUE", "ADD_SUB_ISSUE", "ADD_BLOCKED_BY"}) {
    for (const bool deletion_fails : {false, true}) {
      WriteBoard f;
      // The second argument picks which call of that operation fails, here the first.
      f.board->fail(key, 1, test::graphql_error_fault("Something went wrong"));
      if (deletion_fails) {
        f.board->fail("DELETE_ISSUE", 1, test::graphql_error_fault("Deletion refused"));
      }
      auto id = f.source->write_task(write);
      ASSERT_FALSE(id) << key;
      const auto keys = f.keys();
      ASSERT_FALSE(keys.empty());
      // Whichever step failed, the deletion is the last request, so no later step of the creation
      // is tried after it.
      EXPECT_EQ(keys.back(), "DELETE_ISSUE") << key;
      const std::string& message = *id.error().message;
      EXPECT_NE(message.find("Something went wrong"), std::string::npos) << message;
      // When the deletion fails too, the message must carry both errors and the address of the
      // issue that is left. The fixture's three issues and the stranded one make four.
      if (deletion_fails) {
        EXPECT_NE(message.find("; the issue this write created, "
                               "https://github.com/acme/web/issues/4, could not be deleted again "
                               "("),
                  std::string::npos)
            << message;
        EXPECT_NE(message.find("Deletion refused"), std::string::npos) << message;
        EXPECT_TRUE(message.ends_with("); next: delete that issue by hand")) << message;
        EXPECT_EQ(f.board->issues.size(), 4u);
      } else {
        EXPECT_EQ(message.find("could not be deleted"), std::string::npos) << message;
        // The note on what GitHub had already taken belongs to writes that leave something behind.
        // Here the issue is gone, so the note would mislead.
        EXPECT_EQ(message.find("before this failure"), std::string::npos) << message;
        EXPECT_EQ(f.board->issues.size(), 3u) << key;
      }
    }
  }
  // An answer GitHub took but answered without the item: the issue goes too.
  WriteBoard f;
  // The addition is accepted but its answer lacks the item, so there is no item id to write fields
  // to. That counts as a failure of the creation and is undone in the same way.
  f.board->fail("ADD_BOARD_ITEM", 1, test::missing_member_fault("/addProjectV2ItemById/item"));
  auto id = f.source->write_task({new_task("Odd"), std::nullopt, {}});
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message,
            "GitHub board addition returned no project item; the issue this write had created, "
            "https://github.com/acme/web/issues/4, was deleted again, so nothing of the write is "
            "left");
  EXPECT_EQ(f.keys().back(), "DELETE_ISSUE");
  EXPECT_EQ(f.board->issues.size(), 3u);
}

// A write to the new issue whose outcome is unknown (a 5xx answer, an
// answer that does not read) no longer matters once the issue is deleted
// again: the failure says that, not to look on the board.
TEST(WriteItem, ANewIssueDeletedAgainLeavesNothingToLookFor) {
  // Each row names the operation that fails, the fault, and the text the message must open with.
  const std::tuple<std::string, test::FakeBoardFault, std::string> cases[] = {
      {"ADD_BOARD_ITEM", test::lost_answer_fault(502),
       "GitHub GraphQL returned HTTP 502 Bad Gateway"},
      {"ADD_BOARD_ITEM", test::http_status_fault(500),
       "GitHub GraphQL returned HTTP 500 Internal Server Error"},
      {"WRITE_FIELD", test::lost_answer_fault(503),
       "GitHub GraphQL returned HTTP 503 Service Unavailable"},
  };
  for (const auto& [key, fault, said] : cases) {
    SCOPED_TRACE(key + ": " + said);
    WriteBoard f;
    f.board->fail(key, 1, fault);
    auto id = f.source->write_task({new_task("Lost", api::StatusCategory::done), std::nullopt, {}});
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().kind, api::SourceErrorKind::unavailable);
    // Comparing the whole message shows that no advice to look on the board is left in it, though
    // the error stays of the unavailable kind.
    EXPECT_EQ(id.error().message,
              said +
                  "; the issue this write had created, https://github.com/acme/web/issues/4, "
                  "was deleted again, so nothing of the write is left");
    // The error must not report a created item, since that issue no longer exists.
    EXPECT_FALSE(id.error().created);
    EXPECT_EQ(f.keys().back(), "DELETE_ISSUE");
    EXPECT_EQ(f.board->issues.size(), 3u);
  }
}

TEST(WriteItem, RefusesBeforeAnyMutation) {
  struct Case {
    std::string name;
    std::function<void(api::TaskWrite&)> edit;
    std::string message;
  };
  // Each edit spoils an otherwise valid new task in one way, so the message can come from that one
  // check. The two labels show that the refusal names them both and not just the first.
  const std::vector<Case> cases = {
      {"titled as a document", [](api::TaskWrite& w) { w.item.title = "DESIGN: x"; },
       "the title of this task begins \"DESIGN: \", which is how source gh spells a document, so "
       "it would read back as one rather than as a task; retitle it, or copy it as a document"},
      {"labels on a new item",
       [](api::TaskWrite& w) {
         w.item.labels.push_back({"L_1", "bug", std::nullopt});
         w.item.labels.push_back({"L_2", "good first", std::nullopt});
       },
       "GitHub items created by this destination carry no labels: task \"New\" carries \"bug\", "
       "\"good first\"; next: take those labels off it before writing it here"},
      {"unknown target", [](api::TaskWrite& w) { w.target = "NOPE"; },
       "GitHub destination item NOPE was not found"},
      {"origin not a string", [](api::TaskWrite& w) { w.item.metadata["veltrax.origin"] = 7; },
       "veltrax.origin holds a qualified id spelled as a string, and this item's is 7"},
      {"project a draft", [](api::TaskWrite& w) { w.item.project = "DI_1"; },
       "GitHub project item DI_1 on the board of source gh is a draft, which cannot have "
       "sub-issues, so task \"New\" cannot be filed under it"},
      {"missing dependency",
       [](api::TaskWrite& w) { w.depends_on.push_back(blocked_by_edge("NOPE")); },
       "GitHub dependency item NOPE was not found"},
  };
  for (const Case& c : cases) {
    WriteBoard f;
    // Present in each case but used by one. A draft is an item on the board without an issue, so
    // it is found and still cannot be a parent.
    f.add_draft("DI_1", "Draft");
    api::TaskWrite write{new_task("New"), std::nullopt, {}};
    c.edit(write);
    auto id = f.source->write_task(write);
    ASSERT_FALSE(id) << c.name;
    EXPECT_EQ(id.error().message, c.message) << c.name;
    // Reads are allowed, as an unknown target or dependency can only be found out by asking. A key
    // that does not start with READ would mean the refusal came too late.
    for (const std::string& key : f.keys()) {
      EXPECT_TRUE(key.starts_with("READ")) << c.name << ": " << key;
    }
  }
}

TEST(WriteItem, ABodyThatWouldReadBackOtherwiseIsRefusedBeforeAnyMutation) {
  WriteBoard f;
  api::Document document;
  document.title = "Notes";
  // Names the repository the issue would be created in, so the source has no metadata of its own
  // to add, and the block that ends the content would be the last thing in the body, where the
  // slot is looked for.
  document.repositories.push_back(*api::parse_repository_origin("github.com/acme/web"));
  document.content = "Text\n\n<!-- veltrax.metadata\n{\"a.b\":1}\n-->";
  auto id = f.source->write_document({document, std::nullopt, {}});
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().kind, api::SourceErrorKind::refused);
  EXPECT_EQ(id.error().message,
            "this content ends in what source gh reads as its own metadata slot (\"<!-- "
            "veltrax.metadata\\n\"), so part of it would read back as metadata rather than as "
            "content; next: remove that trailing block from the content");
  EXPECT_EQ(f.keys(), (std::vector<std::string>{"READ_BOARD_FIELDS_AND_REPOSITORY"}));
  // With metadata of its own after it, the same content reads back whole.
  document.repositories.clear();
  // Without a repository the document gets a slot of its own at the end of the body. The block in
  // the content is then no longer last and stays part of the content.
  auto written = f.source->write_document({document, std::nullopt, {}});
  ASSERT_TRUE(written) << written.error().display();
  const auto* issue = f.issue(*written);
  auto read_back = parse_metadata_slot(issue->issue.body);
  ASSERT_TRUE(read_back);
  // The content must come back with its look-alike block intact, which shows that the reader took
  // the last slot and not the first.
  EXPECT_EQ(read_back->content, document.content);
  EXPECT_EQ(issue->issue.title, "DESIGN: Notes");
}

// Recording the new item fails because its view is poisoned, but the issue already exists on
// GitHub. The write must still answer its id, or the caller would take a finished creation for a
// failed one.
TEST(WriteItem, ALandedCreateAnswersItsIdWhateverTheBookkeeping) {
  WriteBoard f;
  f.state().views.created_this_run.poison_for_test();
  auto id = f.source->write_task({new_task("Landed"), std::nullopt, {}});
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_NE(f.issue(*id), nullptr);
}

TEST(WriteItem, AnUpdateRewritesWhatChangedAndSaysWhatLanded) {
  WriteBoard f;
  // The write below names no dependencies, so this blocker has to be removed.
  f.board->issues[0].blocked_by = {"P_1"};
  api::Task task = new_task("Renamed", api::StatusCategory::in_progress);
  auto id = f.source->write_task({task, "T_1", {}});
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_EQ(*id, "T_1");
  // The read's own blockers stand for the current ones: no dependency read.
  EXPECT_EQ(f.keys(), (std::vector<std::string>{"READ_ISSUE", "WRITE_FIELD", "REMOVE_BLOCKED_BY",
                                                "UPDATE_ISSUE"}));
  EXPECT_EQ(f.issue("T_1")->issue.title, "Renamed");
  EXPECT_EQ(f.issue("T_1")->memberships[0].values.at("Status"), "In Progress");
  EXPECT_TRUE(f.issue("T_1")->blocked_by.empty());

  // A later mutation failing says what GitHub took first.
  WriteBoard g;
  // The fields are written before the issue itself, so a failing UPDATE_ISSUE leaves a half-done
  // update. Unlike a creation it is not undone, and the message has to name what landed.
  g.board->fail("UPDATE_ISSUE", 1, test::graphql_error_fault("Something went wrong"));
  auto failed = g.source->write_task({task, "T_1", {}});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message->ends_with(
      "Something went wrong; before this failure GitHub took the board fields of item T_1"))
      << failed.error().display();
}

TEST(WriteItem, AnUpdateWhoseOriginMovedPutsItBack) {
  for (const bool put_back_fails : {false, true}) {
    WriteBoard f;
    // The item starts with one origin and the write brings another. If the later UPDATE_ISSUE
    // fails, the item would claim to be a copy of "md:T-2" while the rest of it was not brought
    // over, so the old origin is written back.
    f.board->issues[0].memberships[0].values["veltrax.origin"] = "md:T-1";
    f.board->fail("UPDATE_ISSUE", 1, test::graphql_error_fault("Something went wrong"));
    // The first WRITE_FIELD moves the origin and the second puts it back, so failing the second
    // breaks just the restoring step.
    if (put_back_fails) f.board->fail("WRITE_FIELD", 2, test::graphql_error_fault("No way"));
    api::Task task = new_task("Existing");
    task.metadata["veltrax.origin"] = "md:T-2";
    auto id = f.source->write_task({task, "T_1", {}});
    ASSERT_FALSE(id);
    if (!put_back_fails) {
      EXPECT_EQ(f.keys(), (std::vector<std::string>{"READ_ISSUE", "WRITE_FIELD", "UPDATE_ISSUE",
                                                    "WRITE_FIELD"}));
      EXPECT_EQ(f.issue("T_1")->memberships[0].values.at("veltrax.origin"), "md:T-1");
      EXPECT_TRUE(id.error().message->ends_with(
          "Something went wrong; before this failure GitHub took the board fields of item T_1"))
          << id.error().display();
    } else {
      const std::string& message = *id.error().message;
      // With the restoring step failed, the message must give both errors, both origins and which
      // one the item holds now, because the user has to mend it by hand or by running the write
      // again.
      EXPECT_NE(message.find("Something went wrong; before this failure GitHub took the board "
                             "fields of item T_1; its veltrax.origin was moved to \"md:T-2\" "
                             "before that and could not be put back to \"md:T-1\" ("),
                std::string::npos)
          << message;
      EXPECT_NE(message.find("No way"), std::string::npos) << message;
      EXPECT_TRUE(
          message.ends_with("), so item T_1 still holds \"md:T-2\" there; next: set "
                            "veltrax.origin on it back to \"md:T-1\", or run the write "
                            "again"))
          << message;
      EXPECT_EQ(f.issue("T_1")->memberships[0].values.at("veltrax.origin"), "md:T-2");
    }
  }
}

TEST(DeleteItem, RemovesOnlyTheKindAskedAndRefusesAnother) {
  using Remove =
      std::function<api::SourceResult<void>(GitHubProjectsTaskSource&, const std::string&)>;
  // The three deletions share one shape, so the table can try each of them against items of each
  // kind.
  const Remove task = [](auto& s, const std::string& id) { return s.delete_task(id); };
  const Remove project = [](auto& s, const std::string& id) { return s.delete_project(id); };
  const Remove document = [](auto& s, const std::string& id) { return s.delete_document(id); };
  struct Case {
    std::string id;
    Remove remove;
    std::string refusal;  // empty: the delete succeeds
  };
  // Builds the refusal for an item that `is` one kind when another was `asked`. For T_1 deleted as
  // a project it reads "is a task, not a project" and suggests deleting it as a task or naming a
  // project.
  const auto wrong = [](const std::string& id, const char* is, const char* asked) {
    return fmt::format(
        "GitHub item {} is a {}, not a {}, so it was not deleted; next: delete it "
        "as a {}, or name a {}",
        id, is, asked, is, asked);
  };
  // An empty refusal also covers NOPE: deleting an item that does not exist succeeds, so a
  // deletion can be repeated without an error.
  const std::vector<Case> cases = {
      {"T_1", task, ""},
      {"P_1", project, ""},
      {"D_1", document, ""},
      {"NOPE", task, ""},
      {"T_1", project, wrong("T_1", "task", "project")},
      {"T_1", document, wrong("T_1", "task", "document")},
      {"P_1", task, wrong("P_1", "project", "task")},
      {"P_1", document, wrong("P_1", "project", "document")},
      {"D_1", task, wrong("D_1", "document", "task")},
      {"D_1", project, wrong("D_1", "document", "project")},
  };
  for (const Case& c : cases) {
    WriteBoard f;
    // Its title prefix makes D_1 a document, as the fixture has just a task and a project with its
    // sub-issue.
    f.add_issue("D_1", 9, "DESIGN: Notes");
    auto removed = c.remove(*f.source, c.id);
    const bool deleted = c.refusal.empty() && c.id != "NOPE";
    if (c.refusal.empty()) {
      ASSERT_TRUE(removed) << c.id << ": " << removed.error().display();
    } else {
      ASSERT_FALSE(removed) << c.id;
      EXPECT_EQ(removed.error().kind, api::SourceErrorKind::refused);
      EXPECT_EQ(removed.error().message, c.refusal);
      EXPECT_NE(f.issue(c.id), nullptr) << c.id;
    }
    // The issue is absent either because it was deleted or, for NOPE, because it was not there to
    // begin with.
    EXPECT_EQ(f.issue(c.id) == nullptr, deleted || c.id == "NOPE") << c.id;
    const auto keys = f.keys();
    // The request count tells those two apart: the missing item must not cause a DELETE_ISSUE, and
    // neither must a refusal.
    EXPECT_EQ(std::ranges::count(keys, "DELETE_ISSUE"), deleted ? 1 : 0) << c.id;
  }
  WriteBoard f;
  f.add_draft("DI_1", "Draft");
  // Deleting by kind works on the issue behind an item. A draft has none, so it is refused and not
  // quietly taken off the board.
  auto draft = f.source->delete_task("DI_1");
  ASSERT_FALSE(draft);
  EXPECT_EQ(draft.error().message,
            "GitHub item DI_1 is a draft, and this source removes an item by deleting its issue; "
            "next: remove it from the board by hand");
  // A user's delete takes the draft off the board, its only place; it has
  // no issue for a delete that reaches past the board.
  auto whole = f.source->remove_item(api::RenderedItemKind::task, "DI_1", true);
  // The last argument asks for the issue to be deleted as well, which a draft cannot satisfy, so
  // the call is refused before REMOVE_BOARD_ITEM. The count of one below belongs to the call
  // without it.
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().message,
            "GitHub item DI_1 is a draft, which has no issue to delete; next: leave "
            "--with-issue out to take it off the board");
  ASSERT_TRUE(f.source->remove_item(api::RenderedItemKind::task, "DI_1", false));
  EXPECT_EQ(std::ranges::count(f.keys(), "REMOVE_BOARD_ITEM"), 1);
  EXPECT_EQ(std::ranges::count(f.keys(), "DELETE_ISSUE"), 0);
  // A deleted item is gone from the run's records too.
  ASSERT_TRUE(f.source->get_task("T_1").value());
  ASSERT_TRUE(f.source->delete_task("T_1"));
  // The task was read just before the deletion, so a record left behind would bring it back here.
  // A missing task is a successful answer with nothing in it, not an error.
  auto gone = f.source->get_task("T_1");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

// The deletion reaches GitHub and then fails while the item is being forgotten. Unlike a creation,
// which answers its id in spite of such a failure, a deletion reports it, since the views may
// still hold the deleted item.
TEST(DeleteItem, AViewLeftInconsistentAfterTheDeletionIsAnswered) {
  WriteBoard f;
  ASSERT_TRUE(f.source->get_task("T_1").value());
  f.state().views.project_tasks.poison_for_test();
  auto removed = f.source->delete_task("T_1");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind, api::SourceErrorKind::unavailable);
  EXPECT_EQ(removed.error().message,
            "this source's view of a project's tasks was left inconsistent by an earlier "
            "failure; next: run the command again");
  // The error is about the records of this run. The issue itself is gone.
  EXPECT_EQ(f.issue("T_1"), nullptr);
}

}  // namespace
}  // namespace veltrax::github

namespace veltrax::github {
namespace {

// Exactly one named repository is used. With none or several, the repository of the project's
// issue is taken, and without a project the configured acme/web. A named repository must also be
// on github.com and have the same owner as the project's issue.
TEST(ChooseDestination, TheNamedRepositoryElseTheProjectsElseTheSetting) {
  struct Case {
    std::string name;
    std::vector<std::string> repositories;
    std::optional<std::string> project;
    std::string answer;  // owner/name, or the refusal
  };
  const std::vector<Case> cases = {
      {"none named", {}, std::nullopt, "acme/web"},
      {"two named", {"github.com/acme/a", "github.com/acme/b"}, std::nullopt, "acme/web"},
      {"one named", {"github.com/acme/api"}, std::nullopt, "acme/api"},
      {"the project's", {}, "P_X", "other/app"},
      {"another owner than the project's",
       {"github.com/acme/api"},
       "P_X",
       "task \"New\" names repository acme/api, owned by acme, but its project's issue is in "
       "other/app, owned by other, and GitHub files a sub-issue only in a repository of the same "
       "owner as its parent issue; name a repository of other, or name none"},
      {"another host",
       {"gitlab.com/acme/api"},
       std::nullopt,
       "task \"New\" names repository gitlab.com/acme/api, which is not a github.com/owner/name "
       "repository source gh can create an issue in; name one that is, or name none"},
      {"a project not on the board",
       {},
       "NOPE",
       "GitHub project issue NOPE was not found on the board of source gh, so task \"New\" cannot "
       "be filed under it"},
  };
  for (const Case& c : cases) {
    WriteBoard f;
    // P_X lives under another owner than both the setting and the named acme/api, so an answer of
    // other/app can only come from the project.
    f.add_issue("P_X", 9, "Other plan").issue.repository = "other/app";
    ItemWriteView view;
    view.title = "New";
    view.project = c.project;
    for (const std::string& text : c.repositories) {
      view.repositories.push_back(*api::parse_repository_origin(text));
    }
    // Called directly, without a write, so no issue is created. The case's `answer` is compared
    // with the repository or with the refusal, whichever comes back; a result of the wrong sort
    // fails the comparison because the texts differ.
    auto destination = choose_destination(f.state(), view);
    if (destination) {
      EXPECT_EQ(destination->owner + "/" + destination->name, c.answer) << c.name;
    } else {
      EXPECT_EQ(destination.error().message, c.answer) << c.name;
    }
  }
  // Without the setting every new item is refused before any request.
  BoardFixture f;
  auto id = f.source->write_task({new_task("New"), std::nullopt, {}});
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message,
            "source gh has no repository configured, and a GitHub Projects board has no "
            "repository of its own to create an issue in; set repository: owner/name on this "
            "source");
  // The missing setting is known without asking GitHub, so not even the board's fields are read.
  EXPECT_TRUE(f.keys().empty());
}

TEST(ChooseDestination, ARepositoryTheTokenCannotSeeIsNamed) {
  WriteBoard f;
  // Makes the fake answer the repository lookup with nothing, which is what the source gets both
  // for a repository that does not exist and for one hidden from the token.
  f.board->repositories.clear();
  auto id = f.source->write_task({new_task("New"), std::nullopt, {}});
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message,
            "GitHub repository acme/web was not found or is not visible to the token, so task "
            "\"New\" cannot be created in it");
  // A second item reads the fields no more, only the repository.
  auto again = f.source->write_task({new_task("New"), std::nullopt, {}});
  ASSERT_FALSE(again);
  // The first write reads the fields and the repository in one request. The fields are kept, but a
  // repository that was not found is not remembered as missing, so the second write asks for it
  // again.
  EXPECT_EQ(f.keys(),
            (std::vector<std::string>{"READ_BOARD_FIELDS_AND_REPOSITORY", "READ_REPOSITORY"}));
}

}  // namespace
}  // namespace veltrax::github
