/*
 * Drives a LinearSource against a fake Linear, covering paged reads of an item's dependencies and
 * syncs that bring its relations in line with a wanted list of edges. The tests start a fake,
 * attach a FakeLinearState holding the items, and build the source from the fake's endpoint. A
 * forward task read walks Linear's relations first and then the edges recorded in the issue's
 * description, and the cursor's prefix says where to resume. A sync compares held relations with
 * wanted edges, creates what is absent and only then deletes what is left over. The fake's request
 * log shows what was sent, its state what remains.
 */
#include "veltrax-linear/relations.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/fake_linear.hpp"
#include "tests/support/fake_linear_items.hpp"
#include "veltrax-linear/source.hpp"

namespace veltrax::linear {
namespace {

using api::DependencyEdge;
using api::DependencyEndpoint;
using api::DependencyKind;
using api::ItemKind;
using nlohmann::json;
using test::FakeLinear;
using test::FakeLinearItems;
using test::FakeLinearRelation;
using test::FakeLinearState;
using test::LinearDoc;

// Shared by both ends: the fake is started with this key, and the source's secret lookup returns
// it.
constexpr std::string_view kRelationsKey = "lin_api_relations_key";

// A fake Linear that also answers the lookup of team ENG, which comes
// before the first request of a source.
std::unique_ptr<FakeLinear> relations_fake() {
  auto fake = FakeLinear::start(std::string(kRelationsKey));
  fake->serve_workspace(test::FakeLinearWorkspace{});
  return fake;
}

// Throws on a failed build because gtest's ASSERT macros work only in functions returning void; an
// uncaught exception still fails the test. The key lookup ignores the name it is asked for. The
// fake has to stay alive while the source is used, so callers declare it first.
std::unique_ptr<LinearSource> relations_source(const FakeLinear& fake) {
  auto source = build_linear_source(
      "lin", {{"endpoint", fake.endpoint()}, {"team", "ENG"}},
      [](std::string_view) { return std::optional<std::string>(kRelationsKey); },
      api::make_system_clock());
  if (!source) throw std::runtime_error(source.error().display());
  return std::move(*source);
}

// issue-1 depends on issue-2 (which blocks it) and is related to issue-3,
// issue-4 depends on issue-1, and issue-1 records three edges that cannot be
// relations.
FakeLinearItems relations_items() {
  FakeLinearItems items = FakeLinearItems::generate(4);
  // Recorded edges live in a metadata comment inside the description, and their place in this
  // array is the offset that a recorded-edge cursor counts: gh:7 is 0, P is 1 and gh:8 is 2.
  items.issues[0].description =
      "Body\n\n<!-- veltrax.metadata "
      "`{\"veltrax.depends_on\":[{\"id\":\"gh:7\",\"kind\":\"task\"},{\"id\":\"P\",\"kind\":"
      "\"project\"},{\"id\":\"gh:8\",\"kind\":\"task\"}]}` -->";
  // The fields read id, type, item, related. A "blocks" row means the item blocks the related one,
  // so the dependency points the other way: rel-a makes issue-1 depend on issue-2.
  items.relations = {{"rel-a", "blocks", "issue-2", "issue-1"},
                     {"rel-b", "related", "issue-1", "issue-3"},
                     {"rel-c", "blocks", "issue-1", "issue-4"}};
  return items;
}

api::PageRequest relations_page(std::uint32_t limit, std::optional<std::string> cursor = {}) {
  api::PageRequest page;
  page.limit = limit;
  if (cursor) page.cursor = api::Cursor{*cursor};
  return page;
}

// Keeps only the far end of each edge, in page order, so comparisons also pin the order in which
// edges are reported.
std::vector<std::string> relation_targets(const api::Page<DependencyEdge>& page) {
  std::vector<std::string> ids;
  for (const DependencyEdge& edge : page.items) ids.push_back(edge.to.id());
  return ids;
}

TEST(LinearRelations, AForwardReadGivesRelationsThenRecordedEdges) {
  auto fake = relations_fake();
  FakeLinearState::attach(*fake, relations_items());
  const auto source = relations_source(*fake);

  // The limit of 500 goes beyond what a request asks for: the variables checked below show `first`
  // cut to 100.
  auto first =
      source->task_dependencies("issue-1", api::Direction::depends_on, relations_page(500));
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(relation_targets(*first), (std::vector<std::string>{"issue-2", "issue-3"}));
  EXPECT_EQ(first->items[1].kind, DependencyKind::related);
  ASSERT_TRUE(first->next.has_value());
  // Two edges are far below the limit, yet the recorded edges are not appended to this page. They
  // start on a page of their own at offset 0.
  EXPECT_EQ(first->next->text, "veltrax.depends_on:0");
  EXPECT_EQ(first->items[0].kind, DependencyKind::blocks);
  EXPECT_EQ(
      fake->requests().back().variables,
      json({{"id", "issue-1"}, {"first", 100}, {"after", nullptr}, {"inverseAfter", nullptr}}));

  struct Case {
    std::uint32_t limit;
    std::string cursor;
    std::vector<std::string> targets;
    std::optional<std::string> next;
  };
  // The number after the prefix is an offset into the three recorded edges. With limit 2, offset 0
  // gives gh:7 and P and leaves offset 2 as the next cursor; offset 2 gives gh:8 and ends. A
  // leading plus is accepted, so "+1" starts at P. Offset 7 lies past the end and gives an empty
  // last page, not an error.
  const Case cases[] = {
      {100, "veltrax.depends_on:0", {"gh:7", "P", "gh:8"}, std::nullopt},
      {2, "veltrax.depends_on:0", {"gh:7", "P"}, "veltrax.depends_on:2"},
      {2, "veltrax.depends_on:2", {"gh:8"}, std::nullopt},
      {2, "veltrax.depends_on:+1", {"P", "gh:8"}, std::nullopt},
      {2, "veltrax.depends_on:7", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto page = source->task_dependencies("issue-1", api::Direction::depends_on,
                                          relations_page(c.limit, c.cursor));
    ASSERT_TRUE(page.has_value()) << c.cursor << ": " << page.error().display();
    EXPECT_EQ(relation_targets(*page), c.targets) << c.cursor;
    EXPECT_EQ(page->next ? std::optional(page->next->text) : std::nullopt, c.next) << c.cursor;
    // An empty page has no first edge to look at, so the conditional then compares task with
    // itself.
    EXPECT_EQ(page->items.empty() ? ItemKind::task : page->items[0].from.kind(), ItemKind::task);
    // Recorded edges come out of the description, so the issue is still requested, but with
    // `first` at 1 whatever limit the caller gave.
    EXPECT_EQ(fake->requests().back().variables["first"], 1) << c.cursor;
  }

  // A reverse read answers relations only, and never resumes recorded edges.
  const std::size_t sent = fake->requests().size();
  // rel-c says issue-1 blocks issue-4, which read in reverse is issue-4 depending on issue-1. The
  // related issue-3 is not repeated here; the forward read already reported it.
  auto reverse =
      source->task_dependencies("issue-1", api::Direction::depended_on_by, relations_page(100));
  ASSERT_TRUE(reverse.has_value()) << reverse.error().display();
  ASSERT_EQ(reverse->items.size(), 1u);
  EXPECT_EQ(reverse->items[0].from.id(), "issue-4");
  EXPECT_EQ(reverse->items[0].to.id(), "issue-1");
  EXPECT_FALSE(reverse->next.has_value());
  // Both a valid offset and an unreadable one get the same message, so the direction is checked
  // before the offset is parsed.
  for (const std::string rest : {"0", "x"}) {
    auto refused = source->task_dependencies("issue-1", api::Direction::depended_on_by,
                                             relations_page(100, "veltrax.depends_on:" + rest));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message,
              "veltrax.depends_on:" + rest +
                  " resumes recorded forward edges, which a reverse dependency read never "
                  "issues; resume it in the direction that reported it");
  }
  // These are the offsets that do not parse: nothing, a minus sign, a letter, a plus without
  // digits, and 2^64, which is one more than a 64-bit unsigned integer holds.
  for (const std::string rest : {"", "-1", "x", "+", "18446744073709551616"}) {
    auto refused = source->task_dependencies("issue-1", api::Direction::depends_on,
                                             relations_page(100, "veltrax.depends_on:" + rest));
    ASSERT_FALSE(refused.has_value()) << rest;
    EXPECT_EQ(refused.error().kind, api::SourceErrorKind::malformed);
    EXPECT_EQ(refused.error().message,
              "veltrax.depends_on:" + rest + " is not a recorded-edge cursor");
  }
  // The one extra request is the reverse read. All seven refused cursors were turned down before
  // anything was sent.
  EXPECT_EQ(fake->requests().size(), sent + 1);
}

// A task's dependencies sit on both sides of its relations, each side paged
// on its own cursor: the blocking issues first, then the related ones.
TEST(LinearRelations, SmallPagesWalkEachSideOfATaskOnItsOwnCursor) {
  auto fake = relations_fake();
  FakeLinearState::attach(*fake, relations_items());
  const auto source = relations_source(*fake);
  // `after` and `inverse_after` are the cursors expected in the last request. `after` pages the
  // relations where issue-1 is the item (rel-b, then rel-c), `inverseAfter` those where it is the
  // related one (rel-a). JSON null reads a side from its start.
  struct Case {
    api::Direction direction;
    std::uint32_t limit;
    std::optional<std::string> cursor;
    std::vector<std::string> edges;  // "from to"
    std::optional<std::string> next;
    json after;
    json inverse_after;
  };
  using api::Direction;
  // In a forward read the blocking issues come from the inverse side and the related ones from the
  // other; a reverse read swaps them, so "veltrax.related:" feeds `after` forwards and
  // `inverseAfter` in reverse. A page can be empty and still have a next cursor: with limit 1, the
  // reverse read first meets rel-b, which is no dependency on issue-1, and has to continue at
  // "relations-1" to reach issue-4. Callers therefore stop on a missing cursor, not on an empty
  // page.
  const Case cases[] = {
      // The blocking issue fills the page: the related side starts afresh.
      {Direction::depends_on,
       1,
       std::nullopt,
       {"issue-1 issue-2"},
       "veltrax.related:",
       nullptr,
       nullptr},
      {Direction::depends_on,
       1,
       "veltrax.related:",
       {"issue-1 issue-3"},
       "veltrax.related:relations-1",
       nullptr,
       nullptr},
      {Direction::depends_on,
       1,
       "veltrax.related:relations-1",
       {},
       "veltrax.depends_on:0",
       "relations-1",
       nullptr},
      // Both sides fit: the related side's first page counts, issue-4's
      // relation on it running the other way.
      {Direction::depends_on,
       2,
       std::nullopt,
       {"issue-1 issue-2", "issue-1 issue-3"},
       "veltrax.depends_on:0",
       nullptr,
       nullptr},
      {Direction::depended_on_by, 1, std::nullopt, {}, "relations-1", nullptr, nullptr},
      {Direction::depended_on_by,
       1,
       "relations-1",
       {"issue-4 issue-1"},
       std::nullopt,
       "relations-1",
       nullptr},
      {Direction::depended_on_by, 1, "veltrax.related:", {}, std::nullopt, nullptr, nullptr},
      {Direction::depended_on_by,
       1,
       "veltrax.related:inverse-1",
       {},
       std::nullopt,
       nullptr,
       "inverse-1"},
  };
  for (const Case& c : cases) {
    const std::string label = c.cursor.value_or("start");
    auto page =
        source->task_dependencies("issue-1", c.direction, relations_page(c.limit, c.cursor));
    ASSERT_TRUE(page.has_value()) << label << ": " << page.error().display();
    std::vector<std::string> edges;
    for (const DependencyEdge& edge : page->items)
      edges.push_back(edge.from.id() + " " + edge.to.id());
    EXPECT_EQ(edges, c.edges) << label;
    EXPECT_EQ(page->next ? std::optional(page->next->text) : std::nullopt, c.next) << label;
    // Taken after the call, so this is the last request the read sent.
    const json sent = fake->requests().back().variables;
    EXPECT_EQ(sent["after"], c.after) << label;
    EXPECT_EQ(sent["inverseAfter"], c.inverse_after) << label;
  }

  // The related prefix has a meaning only for tasks, so a project read refuses it and quotes the
  // cursor back.
  auto refused = source->project_dependencies("project-1", api::Direction::depends_on,
                                              relations_page(10, "veltrax.related:x"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "veltrax.related:x resumes a task's related relations, which a project's dependency "
            "read never issues; resume it on the task that reported it");
}

// Clearing the relations leaves the description's metadata in place. The read must still hand out
// the recorded-edge cursor with its empty page, or a caller following `next` would never reach
// those edges.
TEST(LinearRelations, AnItemWithoutRelationsStillPointsAtItsRecordedEdges) {
  auto fake = relations_fake();
  FakeLinearItems items = relations_items();
  items.relations.clear();
  FakeLinearState::attach(*fake, std::move(items));
  const auto source = relations_source(*fake);
  auto page = source->task_dependencies("issue-1", api::Direction::depends_on, relations_page(10));
  ASSERT_TRUE(page.has_value()) << page.error().display();
  EXPECT_TRUE(page->items.empty());
  ASSERT_TRUE(page->next.has_value());
  EXPECT_EQ(page->next->text, "veltrax.depends_on:0");
}

// Builds an edge leaving issue-1. `to` may be a bare id, an id under this source's own name such
// as "lin:issue-3", or one of another source such as "gh:9". It has to parse, because the result
// is dereferenced directly.
DependencyEdge sync_edge(std::string_view to, DependencyKind kind = DependencyKind::blocks,
                         ItemKind to_kind = ItemKind::task) {
  return {DependencyEndpoint::local("issue-1", ItemKind::task),
          *api::parse_dependency_endpoint(to, to_kind), kind};
}

// The issue relations as Linear reads them ("issue type relatedIssue"),
// sorted.
std::vector<std::string> held_relations(FakeLinearState& state) {
  // Project relations are skipped. Sorting makes the comparison independent of the order in which
  // a sync creates relations.
  std::vector<std::string> held;
  for (const FakeLinearRelation& relation : state.items().relations) {
    if (!relation.project) {
      held.push_back(relation.item + " " + relation.type + " " + relation.related);
    }
  }
  std::ranges::sort(held);
  return held;
}

// issue-2 blocks issue-1; issue-1 is related to issue-3, duplicates issue-4,
// is similar to issue-2 and blocks issue-5.
FakeLinearItems sync_items() {
  FakeLinearItems items = FakeLinearItems::generate(5);
  items.relations = {{"rel-1", "blocks", "issue-2", "issue-1"},
                     {"rel-2", "related", "issue-1", "issue-3"},
                     {"rel-3", "duplicate", "issue-1", "issue-4"},
                     {"rel-4", "similar", "issue-1", "issue-2"},
                     {"rel-5", "blocks", "issue-1", "issue-5"}};
  return items;
}

// Starts from the five relations of sync_items, adds two and removes one, which leaves six. Edges
// to gh:9 and to project P have no relation between issues to stand for them, so they must cause
// no mutation.
TEST(LinearRelations, ASyncChangesOnlyWhatDiffers) {
  // issue-2 kept, issue-3 retyped, issue-5 added; the duplicate and similar
  // relations and issue-5's dependency on issue-1 stay whatever happens.
  const std::vector<DependencyEdge> edges{
      sync_edge("issue-2"), sync_edge("lin:issue-3", DependencyKind::blocks),
      sync_edge("issue-5", DependencyKind::related), sync_edge("gh:9"),
      sync_edge("P", DependencyKind::blocks, ItemKind::project)};
  // Retyping issue-3 replaces rel-2 ("issue-1 related issue-3") with a new "issue-3 blocks
  // issue-1". "issue-1 blocks issue-5" survives beside the new related relation because it is
  // issue-5's dependency, not one of issue-1's.
  const std::vector<std::string> after{"issue-1 blocks issue-5",  "issue-1 duplicate issue-4",
                                       "issue-1 related issue-5", "issue-1 similar issue-2",
                                       "issue-2 blocks issue-1",  "issue-3 blocks issue-1"};
  auto fake = relations_fake();
  auto state = FakeLinearState::attach(*fake, sync_items());
  const auto source = relations_source(*fake);
  ASSERT_TRUE(sync_item_relations(*source, ItemKind::task, "issue-1", HeldRelations::fetch(), edges)
                  .has_value());
  EXPECT_EQ(held_relations(*state), after);
  // Both creates precede the delete, so a retyped relation exists in its new form before the old
  // one goes.
  EXPECT_EQ(fake->names(),
            (std::vector<std::string>{
                "team_context_query", "issue_relations_query", "issue_relation_create_mutation",
                "issue_relation_create_mutation", "issue_relation_delete_mutation"}));
  // A dependency on issue-3 is "issue-3 blocks issue-1"; a related one is
  // made from issue-1.
  EXPECT_EQ(fake->requests()[2].variables["input"],
            json({{"issueId", "issue-3"}, {"relatedIssueId", "issue-1"}, {"type", "blocks"}}));
  EXPECT_EQ(fake->requests()[3].variables["input"],
            json({{"issueId", "issue-1"}, {"relatedIssueId", "issue-5"}, {"type", "related"}}));

  // Unchanged now: one read, nothing sent.
  ASSERT_TRUE(sync_item_relations(*source, ItemKind::task, "issue-1", HeldRelations::fetch(), edges)
                  .has_value());
  // Five requests came from the first sync and one from this read. The gh:9 and P edges do not
  // count as differences, otherwise each sync would send them again.
  EXPECT_EQ(fake->requests().size(), 6u);

  // Given the relations, nothing is read; none holds nothing to delete.
  json given = json::parse(R"({"relations":{"nodes":[],"pageInfo":{"hasNextPage":false}},
      "inverseRelations":{"nodes":[{"id":"rel-1","type":"blocks","issue":{"id":"issue-2"}}],
                          "pageInfo":{"hasNextPage":false,"endCursor":null}}})");
  // The given JSON is taken as the held relations in place of a read: its rel-1 already covers the
  // wanted issue-2, so nothing is sent, although the fake holds further relations that are not
  // wanted here.
  ASSERT_TRUE(sync_item_relations(*source, ItemKind::task, "issue-1", HeldRelations::given(given),
                                  {sync_edge("issue-2")})
                  .has_value());
  EXPECT_EQ(fake->requests().size(), 6u);
  ASSERT_TRUE(
      sync_item_relations(*source, ItemKind::task, "issue-1", HeldRelations::none(),
                          {sync_edge("issue-5"), sync_edge("gh:1"), sync_edge("lin:issue-4")})
          .has_value());
  // Two more requests, one create each for issue-5 and issue-4. gh:1 belongs to another source and
  // sends nothing, and with no held relations there is nothing to delete.
  EXPECT_EQ(fake->names().size(), 8u);
  EXPECT_EQ(fake->requests()[7].variables["input"]["issueId"], "issue-4");
  EXPECT_EQ(fake->requests()[7].variables["input"]["relatedIssueId"], "issue-1");
}

// Past a page on both sides: each side is read on to its end on its own
// cursor, in the same requests.
TEST(LinearRelations, ASyncReadsBothSidesOfATaskPastAPage) {
  FakeLinearItems items = FakeLinearItems::generate(1);
  std::vector<DependencyEdge> edges;
  // Each round adds one relation to the inverse side and two to the other, giving 130 and 260. At
  // 100 a page that is two pages against three. Relation ids are a letter before the far id, such
  // as "bx-7".
  for (int n = 1; n <= 130; ++n) {
    const std::string blocker = fmt::format("x-{}", n);
    const std::string related = fmt::format("y-{}", n);
    items.relations.push_back({"b" + blocker, "blocks", blocker, "issue-1"});
    items.relations.push_back({"r" + related, "related", "issue-1", related});
    // issue-1 blocks these: their relations are theirs, not issue-1's.
    items.relations.push_back({"d" + related, "blocks", "issue-1", related});
    // The two edges left out are the ones the sync has to delete. ry-120 is the 239th of the 260
    // relations on its side, so it is found only if the third page is read.
    if (n != 7) edges.push_back(sync_edge(blocker));
    if (n != 120) edges.push_back(sync_edge(related, DependencyKind::related));
  }
  auto fake = relations_fake();
  auto state = FakeLinearState::attach(*fake, std::move(items));
  const auto source = relations_source(*fake);
  ASSERT_TRUE(sync_item_relations(*source, ItemKind::task, "issue-1", HeldRelations::fetch(), edges)
                  .has_value());
  // Three reads cover both sides, as the longer one needs three pages. No create appears: had the
  // reading stopped early, wanted relations on later pages would look absent and be created again.
  EXPECT_EQ(fake->names(),
            (std::vector<std::string>{"team_context_query", "issue_relations_query",
                                      "issue_relations_query", "issue_relations_query",
                                      "issue_relation_delete_mutation",
                                      "issue_relation_delete_mutation"}));
  const auto sent = fake->requests();
  EXPECT_EQ(sent[2].variables["after"], "relations-100");
  EXPECT_EQ(sent[2].variables["inverseAfter"], "inverse-100");
  EXPECT_EQ(sent[3].variables["after"], "relations-200");
  // The inverse side ended with its second page, so it has no cursor left to send while the other
  // side goes on.
  EXPECT_EQ(sent[3].variables["inverseAfter"], nullptr);
  EXPECT_EQ(sent[4].variables["id"], "bx-7");
  EXPECT_EQ(sent[5].variables["id"], "ry-120");
  // 130 rounds of three relations make 390, less the two deleted.
  EXPECT_EQ(state->items().relations.size(), 388u);
}

// Wanting issue-3 as a blocker means creating that relation and deleting the related rel-2;
// issue-4 needs a create and issue-2 is already held. Each round starts with a new fake and state,
// so an earlier failure leaves no trace.
TEST(LinearRelations, AFailurePartWayLosesNoKeptRelation) {
  const std::vector<DependencyEdge> edges{sync_edge("issue-3"), sync_edge("issue-4"),
                                          sync_edge("issue-2")};
  const test::FakeAnswer faults[] = {
      test::linear_error("Nope"),
      test::FakeAnswer{429, {{"retry-after", "9"}}, ""},
      test::linear_data({{"issueRelationCreate", {{"success", false}}}}),
  };
  // Two creates, then one delete: fail each in turn.
  for (int nth = 1; nth <= 3; ++nth) {
    const LinearDoc doc = nth <= 2 ? LinearDoc::issue_relation_create_mutation
                                   : LinearDoc::issue_relation_delete_mutation;
    // Counts among requests of the same document: the third mutation overall is the first delete,
    // so nth 3 gives 1.
    const std::size_t which = nth <= 2 ? nth : 1;
    auto fake = relations_fake();
    auto state = FakeLinearState::attach(*fake, sync_items());
    state->fault(doc, which, faults[nth - 1]);
    const auto source = relations_source(*fake);
    auto synced =
        sync_item_relations(*source, ItemKind::task, "issue-1", HeldRelations::fetch(), edges);
    ASSERT_FALSE(synced.has_value()) << nth;
    const std::vector<std::string> held = held_relations(*state);
    // A failed create ends the sync before any delete goes out. In the last round the failing
    // delete is itself the one counted.
    EXPECT_EQ(fake->count(LinearDoc::issue_relation_delete_mutation), nth <= 2 ? 0u : 1u) << nth;
    // These four hold in every round: one is wanted and the others are not issue-1's dependencies.
    // "issue-1 related issue-3" is left off the list because the sync is meant to remove it.
    for (const std::string kept : {"issue-2 blocks issue-1", "issue-1 duplicate issue-4",
                                   "issue-1 similar issue-2", "issue-1 blocks issue-5"}) {
      EXPECT_NE(std::ranges::find(held, kept), held.end()) << nth << " lost " << kept;
    }
    // The second answer is HTTP 429 with a retry-after of 9, and that wait must reach the caller
    // in the error.
    if (nth == 2) {
      EXPECT_EQ(synced.error().kind, api::SourceErrorKind::rate_limited);
      EXPECT_EQ(synced.error().retry_after_seconds, 9u);
    }
  }
}

TEST(LinearRelations, AProjectSyncRefusesAnUnorderedEdgeBeforeSendingAnything) {
  auto fake = relations_fake();
  FakeLinearItems items = sync_items();
  // The trailing true marks a relation between projects, which is the flag held_relations skips.
  items.relations.push_back({"rel-p", "dependency", "P1", "P2", true});
  test::FakeLinearProject project;
  project.id = "P1";
  project.name = "One";
  items.projects.push_back(project);
  FakeLinearState::attach(*fake, std::move(items));
  const auto source = relations_source(*fake);
  // The edge that cannot be carried comes second, so the refusal shows that the whole list is
  // checked before work starts on the first.
  const std::vector<DependencyEdge> edges{
      {DependencyEndpoint::local("P1", ItemKind::project),
       *api::parse_dependency_endpoint("issue-2", ItemKind::task), DependencyKind::blocks},
      {DependencyEndpoint::local("P1", ItemKind::project),
       *api::parse_dependency_endpoint("P3", ItemKind::project), DependencyKind::related}};
  auto refused =
      sync_item_relations(*source, ItemKind::project, "P1", HeldRelations::fetch(), edges);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, api::SourceErrorKind::refused);
  EXPECT_EQ(refused.error().message,
            "source lin cannot carry an unordered dependency between projects, because Linear "
            "types every project relation `dependency` and that is an ordering; record P1 to P3 "
            "as a dependency, or between tasks");
  // Not even the team lookup was sent, so a refused sync leaves Linear untouched.
  EXPECT_TRUE(fake->requests().empty());

  // The same source still works after the refusal. P3 is wanted and P2 is not, so one relation is
  // created and then rel-p is deleted, in the same order as for tasks.
  ASSERT_TRUE(
      sync_item_relations(*source, ItemKind::project, "P1", HeldRelations::fetch(),
                          {{edges[0].from, *api::parse_dependency_endpoint("P3", ItemKind::project),
                            DependencyKind::blocks}})
          .has_value());
  EXPECT_EQ(fake->names(),
            (std::vector<std::string>{"team_context_query", "project_relations_query",
                                      "project_relation_create_mutation",
                                      "project_relation_delete_mutation"}));
  // The dependent project comes first here, while an issue's "blocks" input puts the blocker
  // first. The anchors carry the ordering: the start of P1 is tied to the end of P3.
  EXPECT_EQ(fake->requests()[2].variables["input"], json({{"projectId", "P1"},
                                                          {"relatedProjectId", "P3"},
                                                          {"type", "dependency"},
                                                          {"anchorType", "start"},
                                                          {"relatedAnchorType", "end"}}));
}

}  // namespace
}  // namespace veltrax::linear
