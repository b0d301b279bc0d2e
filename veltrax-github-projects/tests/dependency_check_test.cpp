/*
 * Checks how dependency references are sorted before they are written: targets that become GitHub
 * relations go to native_ids, and the rest go to passed, to be recorded. The kind of a target is
 * learned from items created in this run, from nodes the caller already holds, or from batch reads
 * of the fake board, and the request keys show which of these was used. A target that is missing
 * or of another kind than the reference says is refused. DependencyBoard provides the items and
 * the call under test.
 */
#include "veltrax-github-projects/dependency_check.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "veltrax-github-projects/tests/board_fixture.hpp"
#include "veltrax-github-projects/views.hpp"

namespace veltrax::github {
namespace {

using nlohmann::json;

// An issue with this slot in its body is a project; without it P_1 would pass as a plain task.
constexpr std::string_view kProjectSlot =
    "<!-- veltrax.metadata\n{\"veltrax.item_kind\":\"project\"}\n-->";

// Calls the item a task whatever it is on the board, which is how the refusal cases put a wrong
// kind on D_1 and P_1.
api::DependencyEndpoint task_ref(std::string id) {
  return api::DependencyEndpoint::local(std::move(id), api::ItemKind::task);
}

// Tasks T_1 … T_n, project P_1 and document D_1 on the board.
struct DependencyBoard : BoardFixture {
  // Tasks take the numbers from 1 upwards while the project and the document sit at 100 and 101,
  // so up to 99 tasks fit without a clash. D_1 is a document by its title prefix.
  explicit DependencyBoard(int tasks = 2) {
    for (int i = 1; i <= tasks; ++i) add_issue("T_" + std::to_string(i), i, "Task");
    add_issue("P_1", 100, "Plan").issue.body = std::string(kProjectSlot);
    add_issue("D_1", 101, "DESIGN: Notes");
  }
  // The native kind is the one whose items may become relations; with none given, everything is
  // recorded. Related nodes spare a read. The last two arguments change places in the call below.
  api::SourceResult<DependencySplit> check(
      const std::vector<api::DependencyEndpoint>& refs,
      std::optional<api::ItemKind> native = api::ItemKind::task,
      const std::vector<json>& related = {}) {
    return check_dependency_items(state(), refs, related, native);
  }
};

TEST(DependencyCheck, ThirtyUnknownItemsAreReadInBatchesOfTwentyFourAndSix) {
  DependencyBoard f(30);
  std::vector<api::DependencyEndpoint> refs;
  for (int i = 1; i <= 30; ++i) refs.push_back(task_ref("T_" + std::to_string(i)));
  auto split = f.check(refs);
  ASSERT_TRUE(split) << split.error().display();
  EXPECT_EQ(split->native_ids.size(), 30u);
  EXPECT_TRUE(split->passed.empty());
  const auto sent = f.fake->graphql_requests();
  ASSERT_EQ(f.keys(), (std::vector<std::string>{"READ_ISSUE_BATCH", "READ_ISSUE_BATCH"}));
  // Thirty references split into 24 and 6. T_1 to T_24 fill id0 to id23 of the first request, and
  // the second starts again at id0 with T_25.
  EXPECT_EQ(sent[0].variables["id23"], "T_24");
  EXPECT_EQ(sent[1].variables["id0"], "T_25");
  // The second batch has six items but still fills all twenty-four places, so its last place,
  // id23, holds T_30 again.
  EXPECT_EQ(sent[1].variables["id23"], "T_30");
  EXPECT_EQ(sent[1].variables["comments"], false);
}

TEST(DependencyCheck, SortsReferencesIntoRelationsAndRecordsWithoutNeedlessReads) {
  DependencyBoard f;
  auto other = api::SourceName::create("lin");
  ASSERT_TRUE(other);
  const std::vector<api::DependencyEndpoint> refs{
      task_ref("T_1"), task_ref("T_1"),
      api::DependencyEndpoint::qualified(*other, "ENG-1", api::ItemKind::task),
      api::DependencyEndpoint::qualified(*api::SourceName::create("gh"), "P_1",
                                         api::ItemKind::project)};
  auto split = f.check(refs);
  ASSERT_TRUE(split) << split.error().display();
  // The same item twice is read once; another source's reference is passed
  // through unread; a project is recorded when only tasks become relations.
  EXPECT_EQ(f.keys(), (std::vector<std::string>{"READ_ISSUE_BATCH"}));
  // Reading an item once does not merge its references: T_1 was given twice and comes out twice.
  // Passed references keep their order and their source name.
  EXPECT_EQ(split->native_ids, (std::vector<std::string>{"T_1", "T_1"}));
  ASSERT_EQ(split->passed.size(), 2u);
  EXPECT_EQ(split->passed[0].id(), "lin:ENG-1");
  EXPECT_EQ(split->passed[1].id(), "gh:P_1");
}

TEST(DependencyCheck, HeldNodesAndThisRunsCreatedItemsCostNoRequest) {
  DependencyBoard f;
  // This item is not on the board at all, so a read could not find it. Recording it in the state's
  // views as written by this run is what lets the check know its kind.
  Resolved created;
  created.id = "I_made";
  created.kind = BoardKind::work(api::ItemKind::task);
  ASSERT_TRUE(record_written_item(f.state().views, created, true));
  const std::vector<json> related{test::related_node("T_2", "Task")};
  auto split = f.check({task_ref("I_made"), task_ref("T_2")}, api::ItemKind::task, related);
  ASSERT_TRUE(split) << split.error().display();
  EXPECT_TRUE(f.keys().empty());
  EXPECT_EQ(split->native_ids, (std::vector<std::string>{"I_made", "T_2"}));
  // Without a kind that holds relations, everything is recorded.
  auto recorded = f.check({task_ref("T_2")}, std::nullopt, related);
  ASSERT_TRUE(recorded);
  EXPECT_TRUE(recorded->native_ids.empty());
  EXPECT_EQ(recorded->passed.size(), 1u);
}

TEST(DependencyCheck, RefusesWhatIsMissingOrOfAnotherKind) {
  // Each message gives the kind the item really has and the kind the reference claims, so a row
  // needs both to differ. X_9 exists only as a held node, which shows that nodes at hand undergo
  // the same kind check as items that were read.
  struct Case {
    std::vector<api::DependencyEndpoint> refs;
    std::vector<json> related;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{task_ref("T_1"), task_ref("NOPE")}, {}, "GitHub dependency item NOPE was not found"},
      {{task_ref("D_1")},
       {},
       "GitHub dependency item D_1 is a document of this board, and this item names it as a "
       "task; record the kind it is"},
      {{task_ref("P_1")},
       {},
       "GitHub dependency item P_1 is a project of this board, and this item names it as a task; "
       "record the kind it is"},
      {{api::DependencyEndpoint::local("X_9", api::ItemKind::project)},
       {test::related_node("X_9", "DESIGN: Held")},
       "GitHub dependency item X_9 is a document of this board, and this item names it as a "
       "project; record the kind it is"},
  };
  for (const Case& c : cases) {
    // A new board for each case keeps anything read in one row from answering the next.
    DependencyBoard f;
    auto split = f.check(c.refs, api::ItemKind::task, c.related);
    ASSERT_FALSE(split) << c.message;
    EXPECT_EQ(split.error().kind, api::SourceErrorKind::refused);
    EXPECT_EQ(split.error().message, c.message);
  }
}

TEST(DependencyCheck, ABatchNamingNothingIsReadAgainIdById) {
  DependencyBoard f;
  auto split = f.check({task_ref("T_1"), task_ref("NOPE"), task_ref("T_2")});
  ASSERT_FALSE(split);
  // One id that names nothing spoils the whole batch, so each id is then read by itself to find
  // the culprit. All three are read, T_2 included, although NOPE comes before it.
  EXPECT_EQ(f.keys(), (std::vector<std::string>{"READ_ISSUE_BATCH", "READ_ISSUE", "READ_ISSUE",
                                                "READ_ISSUE"}));
}

TEST(DependencyCheck, BatchAnswersThatBreakTheShapeFail) {
  struct Case {
    json member;
    std::string message;
  };
  const std::vector<Case> cases = {
      {json{{"__typename", 3}}, "GitHub response field __typename is not a string or null"},
      {json{{"__typename", "Issue"}, {"id", "T_9"}},
       "GitHub answered the read of T_1 with issue T_9"},
  };
  for (const Case& c : cases) {
    DependencyBoard f;
    // Members i0 and i1 answer the first and second reference. The null for T_2 is a fault too,
    // but the error reported is the one about the first member.
    f.fake->answer_data("READ_ISSUE_BATCH", {{"i0", c.member}, {"i1", nullptr}});
    auto split = f.check({task_ref("T_1"), task_ref("T_2")});
    ASSERT_FALSE(split) << c.message;
    EXPECT_EQ(split.error().kind, api::SourceErrorKind::malformed);
    EXPECT_EQ(split.error().message, c.message);
  }
  DependencyBoard f;
  // A null member and an absent one are different things: T_1 has its null, so the complaint is
  // about T_2, which has no member at all.
  f.fake->answer_data("READ_ISSUE_BATCH", {{"i0", nullptr}});
  auto split = f.check({task_ref("T_1"), task_ref("T_2")});
  ASSERT_FALSE(split);
  EXPECT_EQ(split.error().message, "GitHub answered a batch read with no item for T_2");
}

}  // namespace
}  // namespace veltrax::github
