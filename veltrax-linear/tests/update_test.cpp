/*
 * Runs update_task on a source connected to a fake Linear workspace, and checks the set of fields
 * reported as written, the requests that were sent and the items the fake holds afterwards.
 * UpdateFixture serves the workspace, attaches the items and then builds the source; a test edits
 * issue-1 for the most part and may script a fault for one document. Dependencies live in two
 * places, as Linear relations for issues of this source and in a metadata slot at the end of the
 * description for items of other sources, so an update may have to change both.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/fake_linear.hpp"
#include "tests/support/fake_linear_items.hpp"
#include "veltrax-linear/source.hpp"
#include "veltrax-plugin-api/update.hpp"

namespace veltrax::linear {
namespace {

using api::DependencyEdge;
using api::DependencyKind;
using api::ItemKind;
using api::UpdatedField;
using nlohmann::json;
using test::FakeLinear;
using test::FakeLinearItems;
using test::FakeLinearState;
using test::LinearDoc;

constexpr std::string_view kUpdateKey = "lin_api_update_key";

// Members are destroyed in reverse order, so the source goes before the fake service it talks to.
struct UpdateFixture {
  std::unique_ptr<FakeLinear> fake = FakeLinear::start(std::string(kUpdateKey));
  std::shared_ptr<FakeLinearState> state;
  std::unique_ptr<LinearSource> source;

  UpdateFixture() {
    test::FakeLinearWorkspace team;
    team.workflow_states = {{"s-todo", "Todo", "unstarted"},
                            {"s-todo2", "Ready", "unstarted"},
                            {"s-done", "Done", "completed"}};
    fake->serve_workspace(team);
    // Index 0 is issue-1 and index 4 is issue-5, so the archived issue set below is issue-5.
    FakeLinearItems items = FakeLinearItems::generate(5);
    items.issues[0].state = "Todo";  // issue-1: todo, priority 1 (urgent)
    items.issues[4].archived = true;
    // issue-1 depends on issue-2, which blocks it; issue-3 is related to it.
    items.relations = {{"rel-1", "blocks", "issue-2", "issue-1"},
                       {"rel-2", "related", "issue-3", "issue-1"}};
    // An item of another source cannot be the end of a Linear relation, so the edge to gh:7 is
    // kept in the description's slot.
    items.issues[0].description =
        "Body\n\n<!-- veltrax.metadata "
        "`{\"veltrax.depends_on\":[{\"id\":\"gh:7\",\"kind\":\"task\"}]}` -->";
    // The items are moved into the state; from here on a test reads them back with state->items().
    state = FakeLinearState::attach(*fake, std::move(items));
    auto built = build_linear_source(
        "lin",
        {{"endpoint", fake->endpoint()},
         {"team", "ENG"},
         {"status_mapping", {{"todo", "Todo"}, {"done", "Done"}}}},
        [](std::string_view) { return std::optional<std::string>(kUpdateKey); },
        api::make_system_clock());
    if (!built) throw std::runtime_error(built.error().display());
    source = std::move(*built);
  }
};

// An edge from issue-1 to `to`, where `blocks` means that `to` blocks issue-1. The parse result is
// dereferenced unchecked, so `to` must be a valid reference, either bare or with its source in
// front, as in "lin:issue-2".
DependencyEdge update_edge(std::string_view to, DependencyKind kind = DependencyKind::blocks) {
  return {api::DependencyEndpoint::local("issue-1", ItemKind::task),
          *api::parse_dependency_endpoint(to, ItemKind::task), kind};
}

// The name "any" matches no state of the workspace, so a test that passes shows that the category
// decides.
api::Status update_status(api::StatusCategory category) {
  return {category, "any"};
}

TEST(LinearUpdate, AStatusAloneIsAlwaysSent) {
  UpdateFixture f;
  api::TaskUpdate update;
  update.status = update_status(api::StatusCategory::todo);
  auto outcome = f.source->update_task("ENG-1", update);
  ASSERT_TRUE(outcome.has_value() && outcome->has_value());
  EXPECT_EQ((*outcome)->written, (std::set<UpdatedField>{UpdatedField::status}));
  // Read first (again once held under its id as well as its key), so that
  // an issue in Linear's trash is not written.
  EXPECT_EQ(f.fake->names(),
            (std::vector<std::string>{"team_context_query", "issue_by_id_query",
                                      "issue_by_id_query", "issue_update_full_mutation"}));

  // With a title it takes the full road: the same category sends no state.
  update.title = "Renamed";
  outcome = f.source->update_task("issue-1", update);
  ASSERT_TRUE(outcome.has_value() && outcome->has_value());
  EXPECT_EQ((*outcome)->written, (std::set<UpdatedField>{UpdatedField::title}));
  // Compares the whole input, so a state sent along with the title would fail here.
  EXPECT_EQ(f.fake->requests().back().variables["input"], json({{"title", "Renamed"}}));

  // Nothing differs: nothing is sent.
  const std::size_t sent = f.fake->requests().size();
  // Title, status and priority now all equal what issue-1 holds, the title since the step before.
  // The single further request is the read needed to find that out.
  update.priority = api::Priority::urgent;
  outcome = f.source->update_task("issue-1", update);
  ASSERT_TRUE(outcome.has_value() && outcome->has_value());
  EXPECT_TRUE((*outcome)->written.empty());
  EXPECT_EQ(f.fake->requests().size(), sent + 1);

  // An archived issue gives a successful result with an empty optional, not an error.
  EXPECT_EQ(f.source->update_task("issue-5", update), std::nullopt);
}

TEST(LinearUpdate, DependenciesAreComparedAsStored) {
  UpdateFixture f;
  api::TaskUpdate update;
  // The two edges the fixture stores, one in the slot and one as a relation, so nothing is
  // written. The "related" relation is not listed here and does not count as a difference.
  update.depends_on = {update_edge("gh:7"), update_edge("lin:issue-2")};
  auto outcome = f.source->update_task("issue-1", update);
  ASSERT_TRUE(outcome.has_value() && outcome->has_value()) << outcome.error().display();
  EXPECT_TRUE((*outcome)->written.empty());
  EXPECT_EQ(f.fake->names(),
            (std::vector<std::string>{"team_context_query", "issue_by_id_query",
                                      "issue_relations_query", "issue_relations_query"}));

  // One own edge, one of another source: the relation to issue-2 goes, the
  // one issue-3 made to issue-1 stays.
  update.depends_on = {update_edge("lin:issue-4"), update_edge("gh:8")};
  // One update changes both stores: the relation to issue-2 gives way to one from issue-4, and the
  // slot's gh:7 becomes gh:8 while the text "Body" before it is kept.
  outcome = f.source->update_task("issue-1", update);
  ASSERT_TRUE(outcome.has_value() && outcome->has_value()) << outcome.error().display();
  EXPECT_EQ((*outcome)->written, (std::set<UpdatedField>{UpdatedField::depends_on}));
  const FakeLinearItems items = f.state->items();
  std::vector<std::string> held;
  for (const auto& relation : items.relations) {
    held.push_back(relation.item + " " + relation.type + " " + relation.related);
  }
  EXPECT_EQ(held, (std::vector<std::string>{"issue-3 related issue-1", "issue-4 blocks issue-1"}));
  EXPECT_EQ(items.issues[0].description,
            "Body\n\n<!-- veltrax.metadata "
            "`{\"veltrax.depends_on\":[{\"id\":\"gh:8\",\"kind\":\"task\"}]}` -->");
}

TEST(LinearUpdate, RefusalsSendNothing) {
  UpdateFixture f;
  api::TaskUpdate self;
  // A task that delivers itself is refused from the arguments alone, before even the team lookup
  // is sent.
  self.delivers = std::vector{*api::parse_task_ref("issue-1")};
  EXPECT_EQ(f.source->update_task("issue-1", self).error().kind, api::SourceErrorKind::refused);
  EXPECT_TRUE(f.fake->requests().empty());

  api::TaskUpdate slot;
  // Content that ends like the source's own slot would be taken for metadata when read back, so it
  // is refused. The check below counts mutations only, so reads may have gone out before.
  slot.content = "x\n\n<!-- veltrax.metadata `{}` -->";
  auto refused = f.source->update_task("issue-2", slot);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "this content would read back from source lin as something other than itself, or "
            "ends in what it reads as its own metadata slot; next: change how the content ends");
  EXPECT_EQ(f.fake->count(LinearDoc::issue_update_full_mutation), 0u);

  // A relation type the reads cannot show stops an update of the
  // dependencies before anything is written.
  UpdateFixture g;
  api::TaskUpdate deps;
  // The title gives the update something to write: a count of zero mutations then shows that the
  // relations are read before the issue is updated.
  deps.title = "Renamed";
  deps.depends_on = {update_edge("issue-2")};
  g.state->fault(LinearDoc::issue_relations_query, 1,
                 test::linear_data(json::parse(R"({"issue":{"description":null,
                   "relations":{"nodes":[{"id":"r","type":"duplicate","relatedIssue":{"id":"issue-3"}}],
                                "pageInfo":{"hasNextPage":false,"endCursor":null}},
                   "inverseRelations":{"nodes":[],"pageInfo":{"hasNextPage":false,"endCursor":null}}}})")));
  auto stopped = g.source->update_task("issue-1", deps);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message, "invalid relation type: duplicate on a issue relation");
  EXPECT_EQ(g.fake->count(LinearDoc::issue_update_full_mutation), 0u);
}

TEST(LinearUpdate, ASyncFailureSaysTheUpdateLanded) {
  UpdateFixture f;
  // The issue's own update goes through and the relation's creation is then rate-limited, which
  // leaves the update half done.
  f.state->fault(LinearDoc::issue_relation_create_mutation, 1,
                 test::FakeAnswer{429, {{"retry-after", "12"}}, ""});
  api::TaskUpdate update;
  update.title = "Renamed";
  update.depends_on = {update_edge("issue-4")};
  auto failed = f.source->update_task("issue-1", update);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, api::SourceErrorKind::rate_limited);
  EXPECT_EQ(failed.error().retry_after_seconds, 12u);
  // The message names the field that did land, so the caller knows the title needs no second try,
  // and the wait of 12 seconds is passed on with it.
  EXPECT_EQ(failed.error().message,
            "task issue-1 was updated (title), but its dependencies were not brought in "
            "line with the update: the source rate-limited the request");
  EXPECT_EQ(f.state->items().issues[0].title, "Renamed");
  // The count is still two although issue-2's relation was due to go: the new relation is
  // attempted before the old one is removed, so a failure here loses no dependency.
  EXPECT_EQ(f.state->items().relations.size(), 2u);
}

}  // namespace
}  // namespace veltrax::linear
