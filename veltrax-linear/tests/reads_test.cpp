/*
 * Exercises the reading side of the source against a fake Linear that holds generated items:
 * health, single items, comments, labels, filtered lists and the search for items by origin. Most
 * tests attach the items, build a source and check the values returned, and several also check the
 * requests sent, since page sizes, filters and early refusals show there. A scripted answer takes
 * the place of the state's own where a test needs a broken or odd one. Many results are nested:
 * the outer layer tells whether the read worked, the inner one whether the item is visible.
 */
#include "veltrax-linear/reads.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/fake_linear.hpp"
#include "tests/support/fake_linear_items.hpp"
#include "veltrax-linear/source.hpp"

namespace veltrax::linear {
namespace {

using nlohmann::json;
using test::FakeLinear;
using test::FakeLinearItems;
using test::FakeLinearState;
using test::LinearDoc;

constexpr std::string_view kReadsKey = "lin_api_reads_key";

// No team is configured unless a test passes one. Without it no team lookup comes first, which is
// why several tests can take request 0 as the read itself.
std::unique_ptr<LinearSource> reads_source(const FakeLinear& fake, json config = json::object()) {
  config["endpoint"] = fake.endpoint();
  auto source = build_linear_source(
      "lin", config, [](std::string_view) { return std::optional<std::string>(kReadsKey); },
      api::make_system_clock());
  if (!source) throw std::runtime_error(source.error().display());
  return std::move(*source);
}

// Returns the text alone; a test that cares about the error's kind must check it separately.
template <class T>
std::string reads_error_of(const SourceResult<T>& result) {
  return result ? std::string("(no error)") : result.error().message.value_or("");
}

// Four issues shaped for the tests below: one archived, one outside any project, one with more
// comments than two full pages can hold, and one with a single foreign comment.
FakeLinearItems reads_workspace() {
  FakeLinearItems workspace = FakeLinearItems::generate(4);
  // Indices start at 0 and ids at 1, so index 1 is issue-2.
  workspace.issues[1].archived = true;         // issue-2
  workspace.issues[3].project = std::nullopt;  // issue-4
  // With pages of at most 100 comments, 250 of them make pages of 100, 100 and 50. The timestamps
  // are all equal, so the order rests on the position in this list.
  for (int i = 1; i <= 250; ++i) {
    workspace.issues[0].comments.push_back({fmt::format("c-{}", i), fmt::format("comment {}", i),
                                            "Ada", "2026-01-02T00:00:00Z", "2026-01-02T00:00:00Z",
                                            false});
  }
  // This comment exists to be asked for under the wrong issue, issue-1, where it must not be
  // found.
  workspace.issues[2].comments.push_back({"c-other", "on issue 3", std::nullopt,
                                          "2026-01-02T00:00:00Z", "2026-01-02T00:00:00Z", false});
  return workspace;
}

TEST(LinearReads, ChecksHealth) {
  auto fake = FakeLinear::start(std::string(kReadsKey));
  // Three answers queued for three probes in a row: a viewer, a null viewer and no viewer at all.
  // The null one passes the presence check and fails at its id, hence the two different messages.
  fake->answer_data(LinearDoc::viewer_query, {{"viewer", {{"id", "u"}}}});
  fake->answer_data(LinearDoc::viewer_query, {{"viewer", nullptr}});
  fake->answer_data(LinearDoc::viewer_query, json::object());
  const auto source = reads_source(*fake);
  EXPECT_EQ(*source->health(), (api::Health{true, std::nullopt}));
  EXPECT_EQ(reads_error_of(source->health()), "missing string field id");
  EXPECT_EQ(reads_error_of(source->health()), "missing viewer");
  EXPECT_EQ(fake->requests().at(0).variables, json::object());
}

// The same items are read through an open source and one bound to project-2. An item that is
// archived, missing or outside the scope gives a successful but empty result, not an error.
TEST(LinearReads, ReadsByIdWithinTheProjectScope) {
  auto fake = FakeLinear::start(std::string(kReadsKey));
  FakeLinearState::attach(*fake, reads_workspace());
  // issue-1 is in project-2, issue-3 in project-1, issue-4 in none.
  const auto open = reads_source(*fake);
  const auto scoped = reads_source(*fake, {{"project", "project-2"}});
  struct Case {
    std::string id;
    bool open_sees;
    bool scoped_sees;
  };
  const Case cases[] = {
      {"issue-1", true, true},  {"issue-2", false, false},  // archived
      {"issue-3", true, false}, {"issue-4", true, false},  {"issue-9", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(open->get_task(c.id)->has_value(), c.open_sees) << c.id;
    EXPECT_EQ(scoped->get_task(c.id)->has_value(), c.scoped_sees) << c.id;
  }
  EXPECT_EQ((*open->get_task("issue-1"))->key, "ENG-1");
  auto read = read_issue_by_id(*open, "issue-1");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->description, "What issue 1 is about.");
  // For a project the scope is compared with its own id, for a document with the project it
  // belongs to.
  EXPECT_TRUE(*scoped->get_project("project-2"));
  EXPECT_FALSE(*scoped->get_project("project-1"));
  EXPECT_TRUE(*scoped->get_document("doc-2-1"));
  EXPECT_FALSE(*scoped->get_document("doc-1-1"));
  EXPECT_EQ((*open->get_document("doc-1-1"))->project, "project-1");
}

// A detail read returns the task along with its newest comments; the older ones are then fetched
// page by page through `task_comments`, starting from the cursor the detail gave.
TEST(LinearReads, ReadsDetailsWithComments) {
  auto fake = FakeLinear::start(std::string(kReadsKey));
  FakeLinearState::attach(*fake, reads_workspace());
  const auto source = reads_source(*fake);
  auto details = source->get_task_detail({"issue-1", "issue-2", "issue-3"},
                                         api::PageRequest{std::nullopt, 250});
  ASSERT_TRUE(details);
  // One entry per id asked for, in that order. The archived issue-2 keeps its place with an empty
  // task, so callers can match entries to ids by index.
  ASSERT_EQ(details->size(), 3u);
  ASSERT_TRUE((*details)[0].task && *(*details)[0].task);
  EXPECT_FALSE(*(*details)[1].task);
  EXPECT_TRUE(*(*details)[2].task);
  const auto& first = *(*details)[0].comments;
  ASSERT_TRUE(first && *first);
  // The limit of 250 is lowered to 100, which the request's `last` confirms below.
  ASSERT_EQ((*first)->items.size(), 100u);
  EXPECT_EQ((*first)->items.front().id, "c-250");  // newest first
  EXPECT_EQ((*first)->items.back().id, "c-151");
  ASSERT_TRUE((*first)->next);
  EXPECT_EQ(fake->requests().at(0).variables,
            (json{{"id", "issue-1"}, {"last", 100}, {"before", nullptr}}));

  // The walk on goes backwards through the older comments.
  auto older = source->task_comments("issue-1", {(*first)->next, 100});
  ASSERT_TRUE(older && *older);
  EXPECT_EQ((*older)->items.front().id, "c-150");
  auto oldest = source->task_comments("issue-1", {(*older)->next, 100});
  ASSERT_TRUE(oldest && *oldest);
  // 250 comments less two pages of 100 leave c-50 to c-1, and the missing cursor ends the walk.
  EXPECT_EQ((*oldest)->items.size(), 50u);
  EXPECT_EQ((*oldest)->items.back().id, "c-1");
  EXPECT_EQ((*oldest)->next, std::nullopt);
  EXPECT_FALSE(*source->task_comments("issue-2", {std::nullopt, 5}));

  // A limit of 0 is refused before anything is sent.
  const std::size_t sent = fake->requests().size();
  auto zero = source->get_task_detail({"issue-1"}, api::PageRequest{std::nullopt, 0});
  // The call as a whole succeeds and the refusal sits in the entry of the id, so callers must look
  // at each entry.
  ASSERT_TRUE(zero);
  EXPECT_EQ((*zero)[0].task.error().kind, api::SourceErrorKind::config);
  EXPECT_EQ(reads_error_of(source->task_comments("issue-1", {std::nullopt, 0})),
            "a page limit of 0 is not a page; ask for at least 1 comment");
  EXPECT_EQ(fake->requests().size(), sent);
}

// Yields the comment's body if it belongs to the given issue and the issue is in scope. Otherwise
// the result is empty, whether the comment is elsewhere, missing or hidden.
TEST(LinearReads, FindsTaskComments) {
  auto fake = FakeLinear::start(std::string(kReadsKey));
  FakeLinearState::attach(*fake, reads_workspace());
  const auto open = reads_source(*fake);
  const auto scoped = reads_source(*fake, {{"project", "project-1"}});
  EXPECT_EQ(*find_task_comment(*open, "issue-1", "c-7"), "comment 7");
  EXPECT_EQ(*find_task_comment(*open, "issue-1", "c-other"), std::nullopt);
  EXPECT_EQ(*find_task_comment(*open, "issue-1", "c-missing"), std::nullopt);
  // The comment c-7 does exist on issue-1, but that issue is in project-2, outside this source's
  // project-1.
  EXPECT_EQ(*find_task_comment(*scoped, "issue-1", "c-7"), std::nullopt);
  EXPECT_EQ(*find_task_comment(*scoped, "issue-3", "c-other"), "on issue 3");
  EXPECT_EQ(*native_task_id(*open, "issue-3"), "issue-3");
}

TEST(LinearReads, ListsLabelsAHundredAtMost) {
  auto fake = FakeLinear::start(std::string(kReadsKey));
  FakeLinearState::attach(*fake, reads_workspace());
  // Used up by the first call, whose page has no nodes; the calls after it get the state's own
  // labels.
  fake->answer_data(LinearDoc::issue_labels_page_query,
                    {{"issueLabels", {{"pageInfo", {{"hasNextPage", false}}}}}});
  const auto source = reads_source(*fake);
  EXPECT_EQ(reads_error_of(source->labels({std::nullopt, 500})), "missing nodes");
  auto page = source->labels({std::nullopt, 500});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->items.size(), 3u);
  EXPECT_EQ(page->next, std::nullopt);
  auto small = source->labels({std::nullopt, 1});
  ASSERT_TRUE(small);
  EXPECT_EQ(small->items, (std::vector<api::Label>{{"label-bug", "bug", "#ff0000"}}));
  ASSERT_TRUE(small->next);
  // Request 0 is the one with the broken answer. Request 1 shows the limit of 500 lowered to 100,
  // and request 2 a small limit passed on as it is.
  const auto requests = fake->requests();
  EXPECT_EQ(requests.at(1).variables, (json{{"first", 100}, {"after", nullptr}}));
  EXPECT_EQ(requests.at(2).variables, (json{{"first", 1}, {"after", nullptr}}));
}

// The query is narrowed by a filter sent to Linear, and the tasks read are checked against it once
// more. What the filter cannot express is left to that second check.
TEST(LinearReads, QueriesTasksAndChecksThemAgain) {
  auto fake = FakeLinear::start(std::string(kReadsKey));
  FakeLinearItems workspace = FakeLinearItems::generate(120);
  // Without its state issue-7 cannot be read, so any page that includes it fails as a whole. The
  // last query has to avoid it.
  workspace.issues[6].dropped_members = {"state"};  // issue-7, priority high
  fake->serve_workspace(test::FakeLinearWorkspace{});
  auto state = FakeLinearState::attach(*fake, workspace);
  const auto source = reads_source(*fake, {{"team", "ENG"}});

  // None of the first hundred holds the value, which has a slash: no
  // prefilter, an empty page, and a next one.
  api::TaskQuery by_metadata;
  by_metadata.metadata = {api::MetadataMatch::make("k", {}, "a/b").value()};
  state->fault(
      LinearDoc::issues_page_query, 1,
      test::linear_data({{"issues",
                          {{"nodes", json::array()},
                           {"pageInfo", {{"hasNextPage", true}, {"endCursor", "issues-100"}}}}}}));
  auto empty = source->query_tasks(by_metadata, {std::nullopt, 500});
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_TRUE(empty->items.empty());
  // An empty page with a cursor is handed to the caller, who must go by `next` and not by the
  // number of items to know whether more may follow.
  EXPECT_EQ(empty->next, api::Cursor{"issues-100"});
  EXPECT_EQ(fake->requests().back().variables,
            (json{{"first", 100},
                  {"after", nullptr},
                  {"filter", {{"team", {{"key", {{"eqIgnoreCase", "ENG"}}}}}}}}));

  // The first ten issues include issue-7, and one unreadable node fails the page instead of being
  // skipped.
  EXPECT_EQ(reads_error_of(source->query_tasks({}, {std::nullopt, 10})), "missing state");
  fake->answer_data(LinearDoc::issues_page_query, json::object());
  EXPECT_EQ(reads_error_of(source->query_tasks({}, {std::nullopt, 10})),
            "missing issues connection");

  // Issue-7 is of high priority, so a filter on urgent keeps it out and the query succeeds in
  // spite of it. Every fifth issue from 1 to 116 is urgent, which makes 24.
  api::TaskQuery urgent;
  urgent.priorities = {api::Priority::urgent};
  auto page = source->query_tasks(urgent, {std::nullopt, 100});
  ASSERT_TRUE(page) << page.error().display();
  EXPECT_EQ(page->items.size(), 24u);  // 1, 6, ..., 116
  EXPECT_EQ(page->next, std::nullopt);
}

TEST(LinearReads, QueriesProjectsAndDocuments) {
  auto fake = FakeLinear::start(std::string(kReadsKey));
  FakeLinearState::attach(*fake, reads_workspace());
  // The mapping ties done to "Completed", and this is how a query by category finds project-3 by
  // its status name.
  const auto open = reads_source(*fake, {{"status_mapping", {{"done", "Completed"}}}});
  api::ProjectQuery done;
  done.statuses = {api::StatusCategory::done};
  auto projects = open->query_projects(done, {std::nullopt, 10});
  ASSERT_TRUE(projects) << projects.error().display();
  ASSERT_EQ(projects->items.size(), 1u);
  EXPECT_EQ(projects->items[0].id, "project-3");

  // Documents of the second half of each project are dropped here; each
  // request asks only for what is still missing.
  api::DocumentQuery second;
  second.text = api::TextQuery{"Notes 1", api::TextFields::content};
  const std::size_t before = fake->requests().size();
  // The first request asks for 2 documents and one of them is dropped; the second asks for the 1
  // still missing and gets doc-2-1. Three documents are used up by then, so the cursor is
  // documents-3.
  auto documents = open->query_documents(second, {std::nullopt, 2});
  ASSERT_TRUE(documents) << documents.error().display();
  EXPECT_EQ(documents->items.size(), 2u);
  EXPECT_EQ(documents->items[1].id, "doc-2-1");
  EXPECT_EQ(documents->next, api::Cursor{"documents-3"});
  const auto requests = fake->requests();
  ASSERT_EQ(requests.size(), before + 2);
  EXPECT_EQ(requests[before].variables["first"], 2);
  EXPECT_EQ(requests[before + 1].variables["first"], 1);

  const auto scoped = reads_source(*fake, {{"project", "project-1"}});
  api::DocumentQuery other;
  // The filter asks for project-2 while the source is bound to project-1. No document can satisfy
  // both, so the answer is an empty page without a request, as the unchanged count shows.
  other.project = api::ProjectFilter::is("project-2");
  auto none = scoped->query_documents(other, {std::nullopt, 10});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, api::Page<api::Document>{});
  EXPECT_EQ(fake->requests().size(), before + 2);
}

TEST(LinearReads, ResolvesOriginEndpoints) {
  auto fake = FakeLinear::start(std::string(kReadsKey));
  // The match is index 140, issue-141, which lies beyond the first hundred issues. The filter on
  // the origin has to bring it up, as no walk through the pages follows.
  FakeLinearItems workspace = FakeLinearItems::generate(150);
  workspace.issues[140].description =
      "x\n\n<!-- veltrax.metadata `{\"veltrax.origin\":\"gh:7\"}` -->";
  fake->serve_workspace(test::FakeLinearWorkspace{});
  FakeLinearState::attach(*fake, workspace);
  const auto source = reads_source(*fake, {{"team", "ENG"}});
  const auto endpoint = [](std::string id) {
    return api::parse_dependency_endpoint(id, api::ItemKind::task).value();
  };
  // Three outcomes side by side: an origin that an item here records becomes that item's local
  // endpoint, an id of this very source is left alone, and an origin nobody records is returned
  // unchanged.
  auto resolved = resolve_origin_endpoints(
      *source, api::ItemKind::task, {endpoint("gh:7"), endpoint("lin:issue-3"), endpoint("gh:8")});
  ASSERT_TRUE(resolved) << resolved.error().display();
  EXPECT_EQ((*resolved)[0], api::DependencyEndpoint::local("issue-141", api::ItemKind::task));
  EXPECT_EQ((*resolved)[1], endpoint("lin:issue-3"));
  EXPECT_EQ((*resolved)[2], endpoint("gh:8"));
  const auto requests = fake->requests();
  // One team lookup and one search each for gh:7 and gh:8; lin:issue-3 costs nothing.
  ASSERT_EQ(requests.size(), 3u);  // gh:8's prefilter finds nothing at once
  EXPECT_EQ(requests[0].name(), "team_context_query");
  // The id is searched for with its JSON quotes, so `"gh:7"` does not also bring up an item whose
  // origin is gh:70.
  EXPECT_EQ(
      requests[1].variables["filter"],
      json::parse(
          R"({"and":[{"team":{"key":{"eqIgnoreCase":"ENG"}}},{"description":{"contains":"\"gh:7\""}}]})"));
}

// The fake claims that there is always another page, so the walk has to end by its own limits: a
// cursor seen before, or too many pages.
TEST(LinearReads, BoundsTheOriginWalk) {
  const auto page_of = [](std::string cursor) {
    return test::linear_data({{"issues",
                               {{"nodes", json::array()},
                                {"pageInfo", {{"hasNextPage", true}, {"endCursor", cursor}}}}}});
  };
  struct Case {
    std::function<std::string(std::size_t)> cursor;
    std::string message;
    std::size_t requests;
  };
  // In the first case the cursors run c1, c2, c1. The repeat is not of the cursor just before it,
  // so comparing neighbours would miss it and all cursors seen must be kept. In the second no
  // cursor repeats; 1000 pages are allowed and the answer to request 1001 ends the walk.
  const Case cases[] = {
      {[](std::size_t n) { return n < 3 ? fmt::format("c{}", n) : std::string("c1"); },
       "Linear answered the cursor c1 twice while listing issues", 3},
      {[](std::size_t n) { return fmt::format("c{}", n); },
       "Linear answered more than 1000 pages while listing issues", 1001},
  };
  for (const Case& c : cases) {
    auto fake = FakeLinear::start(std::string(kReadsKey));
    std::size_t answered = 0;
    fake->handle(LinearDoc::issues_page_query,
                 [&](const test::LinearRequest&) { return page_of(c.cursor(++answered)); });
    const auto source = reads_source(*fake);
    auto resolved = resolve_origin_endpoints(
        *source, api::ItemKind::task,
        {api::parse_dependency_endpoint("gh:7", api::ItemKind::task).value()});
    EXPECT_EQ(reads_error_of(resolved), c.message);
    EXPECT_EQ(fake->count(LinearDoc::issues_page_query), c.requests);
  }
}

}  // namespace
}  // namespace veltrax::linear
