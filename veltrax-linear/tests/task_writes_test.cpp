/*
 * Runs task writes through a real LinearSource against a fake Linear server and checks both sides:
 * the requests that went out, with their order and variables, and the issues and relations the
 * fake holds afterwards. A fixture starts the server, loads its items and builds a source pointed
 * at it. Faults set on the fake's state replace chosen answers, which shows what a write reports
 * when a later step fails. Several checks count requests or index into them, so an added or
 * reordered request breaks them even when the outcome is the same.
 */
#include "veltrax-linear/task_writes.hpp"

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
using test::FakeLinearState;
using test::LinearDoc;

// Goes both to the fake server and to the source's credential lookup, so the two agree on the key.
constexpr std::string_view kWritesKey = "lin_api_writes_key";

// A fake workspace of four issues with the team's five states.
struct WritesFixture {
  // Declared first so that it is destroyed last: members go in reverse order, and the source is
  // gone before the server it talks to.
  std::unique_ptr<FakeLinear> fake = FakeLinear::start(std::string(kWritesKey));
  std::shared_ptr<FakeLinearState> state;
  std::unique_ptr<LinearSource> source;

  explicit WritesFixture(FakeLinearItems items = FakeLinearItems::generate(4),
                         json extra = json::object()) {
    test::FakeLinearWorkspace team;
    team.workflow_states = {{"s-backlog", "Backlog", "backlog"},
                            {"s-todo", "Todo", "unstarted"},
                            {"s-doing", "In Progress", "started"},
                            {"s-done", "Done", "completed"}};
    fake->serve_workspace(team);
    state = FakeLinearState::attach(*fake, std::move(items));
    json block{{"endpoint", fake->endpoint()},
               {"team", "ENG"},
               {"status_mapping",
                {{"backlog", "Backlog"},
                 {"todo", "Todo"},
                 {"in-progress", "In Progress"},
                 {"done", "Done"}}}};
    // Applied last, so a test can add a setting such as project or replace a default.
    block.update(extra);
    auto built = build_linear_source(
        "lin", block, [](std::string_view) { return std::optional<std::string>(kWritesKey); },
        api::make_system_clock());
    // GoogleTest's ASSERT macros return from the function and cannot be used in a constructor, so
    // a failed build is thrown and fails the test that way.
    if (!built) throw std::runtime_error(built.error().display());
    source = std::move(*built);
  }

  // Refreshes held from the fake and returns a reference into it, so the reference is good until
  // the next call. The id must exist, because the search result is dereferenced unchecked.
  const test::FakeLinearIssue& issue(std::string_view id) {
    held = state->items();
    return *std::ranges::find(held.issues, id, &test::FakeLinearIssue::id);
  }
  FakeLinearItems held;
};

// Success becomes a text of its own, so a write that wrongly goes through fails the comparison
// with a readable message instead of reading a missing error.
template <class T>
std::string writes_error_of(const SourceResult<T>& result) {
  return result ? std::string("(no error)") : result.error().message.value_or("");
}

api::Task writes_task() {
  api::Task task;
  task.id = "src-1";
  task.title = "Write it";
  task.content = "Body";
  task.status = {api::StatusCategory::todo, "whatever"};
  task.priority = api::Priority::high;
  task.labels = {{"ignored", "Bug", std::nullopt}};
  return task;
}

// The text must parse as an endpoint, since the result is dereferenced unchecked. It may be a bare
// id or carry a source name, as in "lin:issue-3".
DependencyEdge writes_edge(std::string_view to, ItemKind kind = ItemKind::task) {
  return {DependencyEndpoint::local("src-1", ItemKind::task),
          *api::parse_dependency_endpoint(to, kind), DependencyKind::blocks};
}

TEST(LinearTaskWrites, ACreateSendsTheWholeIssueThenItsRelations) {
  WritesFixture f;
  // No target means create. Of the four edges, issue-2 and lin:issue-3 name issues of this source
  // and become relations. The other source's task gh:9 and the project project-1 cannot be issue
  // relations, so they are kept in the metadata slot.
  api::TaskWrite write{writes_task(),
                       std::nullopt,
                       {writes_edge("issue-2"), writes_edge("gh:9"), writes_edge("lin:issue-3"),
                        writes_edge("project-1", ItemKind::project)}};
  write.item.delivers = {*api::parse_task_ref("issue-4")};
  auto id = f.source->write_task(write);
  ASSERT_TRUE(id.has_value()) << id.error().display();
  // The relations follow the create because they need the id it returns. The extra parentheses
  // keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(f.fake->names(),
            (std::vector<std::string>{"team_context_query", "issues_page_query",
                                      "issue_label_by_name_query", "issue_create_mutation",
                                      "issue_relation_create_mutation",
                                      "issue_relation_create_mutation"}));
  // Index 3 is the create in the list above.
  const json input = f.fake->requests()[3].variables;
  EXPECT_FALSE(input.contains("id"));
  EXPECT_EQ(input["input"]["teamId"], "team-1");
  EXPECT_EQ(input["input"]["stateId"], "s-todo");
  EXPECT_EQ(input["input"]["priority"], 2);
  EXPECT_EQ(input["input"]["labelIds"], json({"label-bug"}));
  // A task without a project sends an explicit null.
  EXPECT_EQ(input["input"]["projectId"], nullptr);
  // The bare issue-4 is stored with its source name, as lin:issue-4, and the dependencies that
  // have no relation follow under their own key.
  EXPECT_EQ(input["input"]["description"],
            "Body\n\n<!-- veltrax.metadata `{\"veltrax.delivers\":[\"lin:issue-4\"],"
            "\"veltrax.depends_on\":[{\"id\":\"gh:9\",\"kind\":\"task\"},{\"id\":\"project-1\","
            "\"kind\":\"project\"}]}` -->");
  // "The new issue depends on issue-3" is "issue-3 blocks it".
  EXPECT_EQ(f.fake->requests()[5].variables["input"],
            json({{"issueId", "issue-3"}, {"relatedIssueId", *id}, {"type", "blocks"}}));

  // A rewrite of it: the relations come with the answer, nothing is read.
  write.target = *id;
  // Drops issue-2 from the dependencies, so the rewrite has to delete that relation and leave the
  // one with issue-3 alone.
  write.depends_on = {writes_edge("issue-3")};
  write.item.content.reset();
  write.item.delivers.clear();
  const std::size_t before = f.fake->requests().size();
  ASSERT_TRUE(f.source->write_task(write).has_value());
  const auto sent = f.fake->requests();
  // One request goes out ahead of the update, hence the offset of one from the count taken before
  // the call.
  EXPECT_EQ(sent[before + 1].doc, LinearDoc::issue_update_relations_mutation);
  EXPECT_EQ(sent[before + 1].variables["id"], *id);
  EXPECT_EQ(sent[before + 1].variables["first"], 100);
  // The team is sent on create and left out of an update.
  EXPECT_FALSE(sent[before + 1].variables["input"].contains("teamId"));
  // With no content, no delivers and no dependency that needs the slot, nothing is left to
  // describe, and the null clears the old text.
  EXPECT_EQ(sent[before + 1].variables["input"]["description"], nullptr);
  EXPECT_EQ(sent.back().doc, LinearDoc::issue_relation_delete_mutation);
  ASSERT_EQ(f.state->items().relations.size(), 1u);
  EXPECT_EQ(f.state->items().relations[0].item, "issue-3");
  EXPECT_EQ(f.state->items().relations[0].related, *id);
}

TEST(LinearTaskWrites, RefusalsBeforeAnyRequest) {
  // Scopes the source to project-1, which is what makes project-2 a refusal below.
  WritesFixture f(FakeLinearItems::generate(4), {{"project", "project-1"}});
  api::TaskWrite self{writes_task(), std::nullopt, {}};
  // Names the source as well as the id, so the check has to see that lin:src-1 and the task's own
  // src-1 are the same task.
  self.item.delivers = {*api::parse_task_ref("lin:src-1")};
  EXPECT_EQ(writes_error_of(f.source->write_task(self)),
            "veltrax.delivers on task src-1 names lin:src-1, which is that task itself; a task "
            "cannot be listed in its own veltrax.delivers");
  api::TaskWrite elsewhere{writes_task(), std::nullopt, {}};
  elsewhere.item.project = "project-2";
  EXPECT_TRUE(writes_error_of(f.source->write_task(elsewhere)).starts_with("source lin is scoped"));
  api::TaskWrite slot_like{writes_task(), std::nullopt, {}};
  slot_like.item.content = "Body\n\n<!-- veltrax.metadata `{}` -->";
  EXPECT_EQ(writes_error_of(f.source->write_task(slot_like)),
            "this content would read back from source lin as something other than itself, or "
            "ends in what it reads as its own metadata slot; next: change how the content ends");
  // The counts cover the create and the issue lookup: a refusal has to come ahead of both.
  EXPECT_EQ(f.fake->count(LinearDoc::issue_create_mutation), 0u);
  EXPECT_EQ(f.fake->count(LinearDoc::issues_page_query), 0u);
}

TEST(LinearTaskWrites, WhatLandedIsSaid) {
  WritesFixture f;
  // Lets the create succeed and fails the first relation after it, so the issue exists when the
  // error is reported.
  f.state->fault(LinearDoc::issue_relation_create_mutation, 1,
                 test::FakeAnswer{429, {{"retry-after", "30"}}, ""});
  auto written = f.source->write_task({writes_task(), std::nullopt, {writes_edge("issue-2")}});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind, api::SourceErrorKind::rate_limited);
  EXPECT_EQ(written.error().retry_after_seconds, 30u);
  // The error keeps the kind and the retry delay of the request that failed, and its text names
  // the new issue. Without that id a caller who retried might create the issue twice. The fake
  // held four issues, so the new one is number 5.
  EXPECT_EQ(written.error().message,
            "issue issue-new-5 was written, but its dependency relations were not brought in "
            "line with it: the source rate-limited the request");

  // The first read of the issue is answered normally and the second fails. That second one is the
  // read after the update, so the change has already landed.
  f.state->fault(LinearDoc::issue_by_id_query, 2, test::linear_error("boom"));
  auto metadata = f.source->set_task_metadata("issue-1", *api::MetadataKey::create("k.v"), 1);
  ASSERT_FALSE(metadata.has_value());
  EXPECT_EQ(metadata.error().kind, api::SourceErrorKind::refused);
  EXPECT_EQ(metadata.error().message,
            "task issue-1 was written, and reading it back failed: the source refused the "
            "request: boom");
}

TEST(LinearTaskWrites, FieldWritesSendOnlyWhatChanges) {
  WritesFixture f;
  const auto key = *api::MetadataKey::create("k.v");
  // A null is a value to store: the key must be there afterwards, holding null.
  auto stored = f.source->set_task_metadata("issue-1", key, nullptr);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->metadata.at("k.v"), nullptr);
  // Four requests: the team context, the read, the update and the read back.
  EXPECT_EQ(f.fake->requests().size(), 4u);
  // Storing the same value again costs one read and sends no update, which takes the count from 4
  // to 5.
  ASSERT_TRUE(f.source->set_task_metadata("issue-1", key, nullptr).has_value());
  EXPECT_EQ(f.fake->requests().size(), 5u);

  const auto ref = *api::parse_task_ref("issue-2");
  ASSERT_TRUE(f.source->set_delivered_by("issue-1", {ref}).has_value());
  ASSERT_TRUE(f.source->set_delivered_by("issue-1", {ref}).has_value());
  // One update came from the metadata and one from the first delivered_by call. The second call
  // found the list unchanged and added none.
  EXPECT_EQ(f.fake->count(LinearDoc::issue_update_mutation), 2u);
  ASSERT_TRUE(f.source->set_delivered_by("issue-1", {}).has_value());
  ASSERT_TRUE(f.source->set_task_metadata("issue-1", key, {}).has_value());

  // Content keeps the slot; empty content leaves the slot alone.
  auto content = f.source->set_task_content("issue-1", "New body");
  ASSERT_TRUE(content.has_value() && *content == std::optional<std::string>("issue-1"));
  EXPECT_TRUE(f.issue("issue-1").description->starts_with("New body\n\n<!-- veltrax.metadata "));
  ASSERT_TRUE(f.source->set_task_content("issue-1", "").has_value());
  // With empty content the slot opens the description, with no blank line ahead of it.
  EXPECT_TRUE(f.issue("issue-1").description->starts_with("<!-- veltrax.metadata "));
  ASSERT_TRUE(f.source->set_task_content("issue-2", "").has_value());
  // An issue without a slot ends up with an empty string, not with a null description.
  EXPECT_EQ(f.issue("issue-2").description, "");
  const std::size_t sent = f.fake->requests().size();
  EXPECT_EQ(
      writes_error_of(f.source->set_task_content("issue-2", "x\n\n<!-- veltrax.metadata `{}` -->")),
      "this content ends in what source lin reads as its own metadata slot, so part of it "
      "would read back as metadata rather than as content; next: remove that trailing "
      "block from the content");
  // The refusal costs one request, the read: whether such content is acceptable depends on whether
  // the issue already carries a slot.
  EXPECT_EQ(f.fake->requests().size(), sent + 1);

  auto priority = f.source->set_task_priority("issue-3", api::Priority::low);
  ASSERT_TRUE(priority.has_value());
  EXPECT_EQ(*priority, api::Priority::low);
  // Low is 4 on Linear's scale, where a larger number is less urgent and 0 means none.
  EXPECT_EQ(f.issue("issue-3").priority, 4);

  auto status = f.source->set_task_status("ENG-4", api::StatusCategory::done);
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_EQ(**status, (api::Status{api::StatusCategory::done, "Done"}));
  // Read first under both of its names, then written by its id.
  EXPECT_EQ(f.fake->requests().back().variables["id"], "issue-4");
  // An issue that is not found is a success holding no value, not an error.
  EXPECT_EQ(f.source->set_task_status("ENG-99", api::StatusCategory::done), std::nullopt);
}

// Content that would not read back as itself is refused after the read,
// with no write sent; content that only looks like a slot before the
// carried one reads back whole and is written.
TEST(LinearTaskWrites, ContentThatWouldNotReadBackSendsNothing) {
  struct Case {
    std::optional<std::string> held;
    std::string content;
    // The refusal, or none when the write goes through.
    std::optional<std::string> refusal;
  };
  const std::string slot = "<!-- veltrax.metadata `{\"k.v\":1}` -->";
  const std::string trailing =
      "this content ends in what source lin reads as its own metadata slot, so part of it would "
      "read back as metadata rather than as content; next: remove that trailing block from the "
      "content";
  // The first three issues carry no slot, so the new content would stand last and its trailing
  // marker would be read as metadata or as an unterminated slot. In the last two the carried slot
  // is appended after the content. The splitter takes the last slot, so the marker inside the
  // content remains content, even the one that is never closed.
  const Case cases[] = {
      {"Plain.", "x\n\n" + slot, trailing},
      {std::nullopt, slot + "\n", trailing},
      {"Plain.", "x <!-- veltrax.metadata\n{",
       "unterminated veltrax metadata slot in Linear description"},
      {"Body\n\n" + slot, "x\n\n" + slot, std::nullopt},
      {"Body\n\n" + slot, "x <!-- veltrax.metadata `{}`", std::nullopt},
  };
  for (const Case& c : cases) {
    FakeLinearItems items = FakeLinearItems::generate(1);
    items.issues[0].description = c.held;
    // A fresh fixture per case starts the request log empty, so the exact list of names below
    // holds for this case alone.
    WritesFixture f(std::move(items));
    auto written = f.source->set_task_content("issue-1", c.content);
    if (c.refusal) {
      EXPECT_EQ(writes_error_of(written), *c.refusal) << c.content;
      // The team context and the read are the whole traffic; an update here would mean the content
      // was sent before it was checked.
      EXPECT_EQ(f.fake->names(),
                (std::vector<std::string>{"team_context_query", "issue_by_id_query"}))
          << c.content;
      EXPECT_EQ(f.issue("issue-1").description, c.held);
    } else {
      ASSERT_TRUE(written.has_value()) << written.error().display();
      EXPECT_EQ(f.issue("issue-1").description, c.content + "\n\n" + slot);
      // Reads the issue through the source as well, since the stored text alone does not show
      // where the splitter would divide it.
      auto read = f.source->get_task("issue-1");
      ASSERT_TRUE(read.has_value() && read->has_value());
      EXPECT_EQ((*read)->content, c.content);
    }
  }
}

TEST(LinearTaskWrites, DeleteReadsFirst) {
  WritesFixture f;
  ASSERT_TRUE(f.source->delete_task("issue-2").has_value());
  EXPECT_EQ(f.fake->names(), (std::vector<std::string>{"team_context_query", "issue_by_id_query",
                                                       "issue_delete_mutation"}));
  // Deleting again succeeds: the read finds no issue and no mutation follows, so the total goes
  // from three requests to four.
  ASSERT_TRUE(f.source->delete_task("issue-2").has_value());
  EXPECT_EQ(f.fake->requests().size(), 4u);
}

TEST(LinearTaskWrites, MalformedAnswersAreRefused) {
  struct Case {
    LinearDoc doc;
    json data;
    std::string message;
  };
  const json node = json::parse(R"({"id":"issue-1","identifier":"ENG-1"})");
  // A reply with status success is still checked: the issue must be present, have the id that was
  // asked for and hold a whole-number priority from 0 to 4. The last two rows answer a rewrite,
  // one with no relations and one with a finished, empty relations page. Both get the same
  // refusal, so that page alone does not satisfy the rewrite.
  const Case cases[] = {
      {LinearDoc::issue_priority_update_mutation,
       {{"issueUpdate", {{"success", false}}}},
       "Linear reported issueUpdate was unsuccessful"},
      {LinearDoc::issue_priority_update_mutation,
       {{"issueUpdate", {{"success", true}, {"issue", nullptr}}}},
       "missing issueUpdate.issue"},
      {LinearDoc::issue_priority_update_mutation,
       {{"issueUpdate", {{"success", true}, {"issue", {{"id", "issue-9"}, {"priority", 1}}}}}},
       "issueUpdate for issue-1 answered with the issue issue-9"},
      {LinearDoc::issue_priority_update_mutation,
       {{"issueUpdate", {{"success", true}, {"issue", {{"id", "issue-1"}, {"priority", 2.5}}}}}},
       "field priority is 2.5, which is none of Linear's priorities 0 (none), 1 (urgent), 2 "
       "(high), 3 (normal) and 4 (low)"},
      {LinearDoc::issue_update_relations_mutation,
       {{"issueUpdate", {{"success", true}, {"issue", {{"id", "issue-1"}}}}}},
       "a rewrite answered without the relations it was asked for"},
      {LinearDoc::issue_update_relations_mutation,
       {{"issueUpdate",
         {{"success", true},
          {"issue",
           {{"id", "issue-1"},
            {"relations", {{"nodes", json::array()}, {"pageInfo", {{"hasNextPage", false}}}}}}}}}},
       "a rewrite answered without the relations it was asked for"},
  };
  for (const Case& c : cases) {
    // A new fake for each case means the fault for request 1 meets the first mutation of its kind.
    WritesFixture f;
    f.state->fault(c.doc, 1, test::linear_data(c.data));
    if (c.doc == LinearDoc::issue_priority_update_mutation) {
      EXPECT_EQ(writes_error_of(f.source->set_task_priority("issue-1", api::Priority::high)),
                c.message);
    } else {
      // The write has a target but no dependencies. It still needs the relations in the answer,
      // since old ones may have to be removed.
      EXPECT_EQ(writes_error_of(f.source->write_task({writes_task(), "issue-1", {}})), c.message);
    }
  }
  (void)node;
}

}  // namespace
}  // namespace veltrax::linear
