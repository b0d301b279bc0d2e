/*
 * Pins how configured team, status and label names become Linear ids, and how many requests that
 * costs. Each test starts a fake Linear, points a source at it, calls the resolvers or the source
 * itself, then compares both the answer and the requests the fake recorded. The team context is
 * fetched on first need and cached in the source, so the expected counts depend on the order of
 * calls inside a test. One test works the cache from several threads without any request, and the
 * last one follows a lookup's outcome across whole commands.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/fake_linear.hpp"
#include "tests/support/fake_linear_items.hpp"
#include "veltrax-linear/source.hpp"
#include "veltrax-linear/team.hpp"
#include "veltrax-linear/tests/linear_source_fixture.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::linear {
namespace {

using nlohmann::json;
using test::FakeLinear;
using test::FakeLinearWorkspace;
using test::LinearDoc;

// Both ends share this key: the fake is started with it and the source's credential callback
// returns it, which the `authorized` check below relies on.
constexpr std::string_view kLookupKey = "lin_api_lookup_key";

// Builds a source for team ENG whose mapping covers three shapes: one name for both kinds, a name
// per kind, and null for a category that is switched off. `extra` overrides parts of that block
// for a single case.
std::unique_ptr<LinearSource> lookup_source(const FakeLinear& fake, json extra = json::object()) {
  json block = {{"endpoint", fake.endpoint()},
                {"team", "ENG"},
                {"status_mapping",
                 {{"todo", "Todo"},
                  {"in-progress", {{"task", "In Review"}, {"project", "Live"}}},
                  {"done", "Done"},
                  {"cancelled", nullptr}}}};
  block.update(extra);
  auto source = build_linear_source(
      "lin", block, [](std::string_view) { return std::optional<std::string>(kLookupKey); },
      api::make_system_clock());
  // A throw rather than an ASSERT, because gtest's fatal assertions need a function returning void
  // and this one returns the source.
  if (!source) throw std::runtime_error(source.error().display());
  return std::move(*source);
}

FakeLinearWorkspace lookup_workspace() {
  FakeLinearWorkspace workspace;
  workspace.workflow_states = {{"s-todo", "todo", "unstarted"}, {"s-done", "Done", "completed"}};
  workspace.project_statuses = {{"p-live", "Live", "started", 2.0}};
  return workspace;
}

// The steps build on one another, since each count includes the requests of the steps before it.
// Reordering the lookups changes which ones find their name in the cache.
TEST(LinearLookups, TheContextIsFetchedOnceAndRefreshedForANameItLacks) {
  auto fake = FakeLinear::start(std::string(kLookupKey));
  fake->serve_workspace(lookup_workspace());
  const auto source = lookup_source(*fake);

  // Cached by the first lookup, found in the cache by the next ones.
  EXPECT_EQ(team_id(*source), "team-1");
  const auto todo = resolve_status_id(*source, api::ItemKind::task, api::StatusCategory::todo);
  ASSERT_TRUE(todo.has_value()) << todo.error().display();
  EXPECT_EQ(todo->id, "s-todo");
  EXPECT_EQ(todo->name.str(), "todo");
  EXPECT_EQ(fake->count(LinearDoc::team_context_query), 1u);

  // Added in Linear after the context was cached: one refetch finds it.
  fake->edit_workspace([](FakeLinearWorkspace& w) {
    w.workflow_states.push_back({"s-rev", "In Review", "started"});
  });
  const auto review =
      resolve_status_id(*source, api::ItemKind::task, api::StatusCategory::in_progress);
  ASSERT_TRUE(review.has_value()) << review.error().display();
  EXPECT_EQ(review->id, "s-rev");
  EXPECT_EQ(fake->count(LinearDoc::team_context_query), 2u);

  // A second name missing from the cache refetches again, and a name
  // missing from that fresh context is refused at once.
  const auto live =
      resolve_status_id(*source, api::ItemKind::project, api::StatusCategory::in_progress);
  // "Live" was in the workspace from the start, so the context of the second fetch holds it and
  // the count stays at 2.
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(fake->count(LinearDoc::team_context_query), 2u);
  // "Done" exists here as a workflow state but not as a project status, so this also shows that
  // the two lists are searched apart. The cached context lacks the name, the third fetch lacks it
  // too, and the lookup gives up.
  const auto done = resolve_status_id(*source, api::ItemKind::project, api::StatusCategory::done);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().kind, api::SourceErrorKind::refused);
  EXPECT_EQ(done.error().message,
            "source lin maps the project status done to the project status \"Done\", which this "
            "workspace does not have; next: run `veltrax sources fields lin --apply` to create it, "
            "or point status_mapping.done.project of this source at a project status this "
            "workspace has");
  EXPECT_EQ(fake->count(LinearDoc::team_context_query), 3u);
  // All three requests are the same team lookup, so one expected set of variables fits each of
  // them.
  for (const auto& request : fake->requests()) {
    EXPECT_EQ(request.variables, (json{{"key", "ENG"}}));
    EXPECT_TRUE(request.authorized);
  }
}

// Each case gets its own fake and source, so the cache starts empty and `lookups` counts from
// zero. A refusal that can be told from the configuration alone must cost no request.
TEST(LinearLookups, StatusRefusals) {
  struct Case {
    json extra;
    api::ItemKind kind;
    api::StatusCategory category;
    // An empty message marks the case whose expected error is built by `explain_unmapped_status`
    // instead of being spelled out.
    std::string message;
    std::size_t lookups;
  };
  const Case cases[] = {
      // A name missing from a freshly fetched context: one lookup only.
      {json::object(), api::ItemKind::task, api::StatusCategory::in_progress,
       "source lin maps the task status in-progress to the workflow state \"In Review\", which "
       "team ENG does not have; next: run `veltrax sources fields lin --apply` to create it, or "
       "point status_mapping.in-progress.task of this source at a workflow state team ENG has",
       1},
      {{{"team", nullptr}},
       api::ItemKind::task,
       api::StatusCategory::todo,
       "source lin needs config.team before it can write a Linear item or a status",
       0},
      {json::object(), api::ItemKind::task, api::StatusCategory::cancelled, "", 0},
      {{{"status_mapping", {{"todo", "TODO"}}}},
       api::ItemKind::project,
       api::StatusCategory::todo,
       "source lin cannot resolve project status \"TODO\": found 2 matches with ids [\"p-1\", "
       "\"p-2\"]",
       1},
  };
  for (const Case& c : cases) {
    auto fake = FakeLinear::start(std::string(kLookupKey));
    auto workspace = lookup_workspace();
    workspace.project_statuses = {{"p-1", "Todo", "planned", 1}, {"p-2", "todo", "planned", 2}};
    fake->serve_workspace(workspace);
    const auto source = lookup_source(*fake, c.extra);
    const auto resolved = resolve_status_id(*source, c.kind, c.category);
    ASSERT_FALSE(resolved.has_value()) << c.extra.dump();
    if (c.message.empty()) {
      // Unmapped categories are explained by the mapping itself.
      EXPECT_EQ(resolved.error(), api::explain_unmapped_status(api::UnmappedStatus::disabled, "lin",
                                                               c.category, c.kind));
    } else {
      EXPECT_EQ(resolved.error().message, c.message);
    }
    EXPECT_EQ(fake->count(LinearDoc::team_context_query), c.lookups) << c.message;
  }
}

// Labels are not part of the cached context: each name is asked for on its own, and the answers
// are scripted per case. Zero matches, two matches, an empty id and null nodes must each fail the
// whole call.
TEST(LinearLookups, LabelsResolveOneRequestEach) {
  const auto nodes = [](std::vector<json> ids) {
    json list = json::array();
    for (const json& id : ids) list.push_back({{"id", id}});
    return list;
  };
  struct Case {
    api::ItemKind kind;
    std::vector<json> answers;  // `nodes` of each answer, in order
    std::vector<std::string> names;
    // `nullopt` means the call must fail with `message`; an empty list means success without a
    // label, which is a different case.
    std::optional<std::vector<std::string>> ids;
    std::string message = {};
  };
  const Case cases[] = {
      {api::ItemKind::task, {nodes({"l-1"}), nodes({"l-2"})}, {"bug", "Docs"}, {{"l-1", "l-2"}}},
      {api::ItemKind::project, {nodes({"pl-1"})}, {"q3"}, {{"pl-1"}}},
      {api::ItemKind::task, {}, {}, {{}}},
      {api::ItemKind::task,
       {nodes({}), nodes({"l-2"})},
       {"bug", "docs"},
       std::nullopt,
       "source lin cannot resolve label \"bug\": found 0 matches"},
      {api::ItemKind::project,
       {nodes({"a", "b"})},
       {"q3"},
       std::nullopt,
       "source lin cannot resolve label \"q3\": found 2 matches with ids [\"a\", \"b\"]"},
      {api::ItemKind::task,
       {nodes({""})},
       {"bug"},
       std::nullopt,
       "field id is an empty backend id"},
      {api::ItemKind::project, {nullptr}, {"q3"}, std::nullopt, "missing projectLabels.nodes"},
  };
  for (const Case& c : cases) {
    auto fake = FakeLinear::start(std::string(kLookupKey));
    fake->serve_workspace(test::FakeLinearWorkspace{});
    const bool task = c.kind == api::ItemKind::task;
    const LinearDoc doc =
        task ? LinearDoc::issue_label_by_name_query : LinearDoc::project_label_by_name_query;
    // Scripted answers are used up in order, one per label request. In the case where "bug" finds
    // nothing, the second answer stays unused because "docs" is not asked for.
    for (const json& answer : c.answers) {
      fake->answer_data(doc, {{task ? "issueLabels" : "projectLabels", {{"nodes", answer}}}});
    }
    const auto source = lookup_source(*fake);
    std::vector<api::Label> labels;
    // The id "x" is a filler: resolution goes by name, and the expected ids come from the scripted
    // answers.
    for (const std::string& name : c.names) labels.push_back({api::NativeId("x"), name, {}});
    const auto ids = resolve_label_ids(*source, c.kind, labels);
    if (c.ids) {
      ASSERT_TRUE(ids.has_value()) << ids.error().display();
      EXPECT_EQ(*ids, *c.ids);
    } else {
      ASSERT_FALSE(ids.has_value()) << c.message;
      EXPECT_EQ(ids.error().message, c.message);
    }
    // One request per label up to the first failure, the names as given,
    // after the team lookup when any is sent.
    const auto seen = fake->requests();
    // Each failing case here fails on its first label, hence 1. A case that fails on a later label
    // would need this count changed.
    const std::size_t sent = c.ids ? c.names.size() : 1;
    // With no labels there is nothing to send, and even the team lookup is left out.
    const std::size_t lookups = sent == 0 ? 0 : 1;
    ASSERT_EQ(seen.size(), lookups + sent) << c.message;
    if (lookups != 0) {
      EXPECT_EQ(seen[0].doc, LinearDoc::team_context_query);
    }
    for (std::size_t i = 0; i < sent; ++i) {
      EXPECT_EQ(seen[lookups + i].doc, doc);
      // "Docs" must go out with its capital letter, since the name is not folded before it is
      // sent.
      EXPECT_EQ(seen[lookups + i].variables, (json{{"name", c.names[i]}}));
    }
  }
}

// Three readers hold and walk contexts while two writers extend, drop and replace the cached one.
// It is most telling under a thread or address sanitizer, as a race need not show up in the `torn`
// count.
TEST(LinearLookups, ReadersKeepAWholeContextWhileOthersChangeTheCache) {
  auto fake = FakeLinear::start(std::string(kLookupKey));
  const auto source = lookup_source(*fake);
  // Storing a context up front spares the lookup; the fake is given no workspace, and the last
  // check expects no request at all.
  source->store_team_context(std::make_shared<const TeamContext>(TeamContext{"t-1", {}, {}, {}}));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int reader = 0; reader < 3; ++reader) {
    threads.emplace_back([&] {
      while (!stop) {
        const auto context = source->cached_team_context();
        // The cache is empty between the other thread's forget and store, so a null context is an
        // expected state and the reader just tries again.
        if (!context) continue;
        // A context once shared never changes under its holder: walking it
        // twice gives the same, and never touches freed memory.
        const auto walk = [&] {
          std::size_t bytes = context->team_id.size();
          for (const StatusNode& node : context->workflow_states) bytes += node.id.size();
          for (const StatusNode& node : context->project_statuses) bytes += node.name.str().size();
          return bytes;
        };
        if (walk() != walk()) ++torn;
      }
    });
  }
  // Covers both overloads, workflow state and project status. Either may run while the cache is
  // empty, so that has to be harmless as well.
  threads.emplace_back([&] {
    for (int i = 0; i < 400; ++i) {
      source->remember_created_status(
          StatusNode{"s-" + std::to_string(i), *api::StatusName::create("S"), "started"});
      source->remember_created_status(CreatedProjectStatus{
          {"p-" + std::to_string(i), *api::StatusName::create("P"), "planned"}, double(i)});
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      source->forget_team_context();
      source->store_team_context(
          std::make_shared<const TeamContext>(TeamContext{"t-1", {}, {}, {}}));
    }
  });
  // Indices follow creation order: 0 to 2 are the readers, 3 and 4 the writers. The writers are
  // joined before `stop` is set so that the readers keep running through every change; the other
  // way round, the readers could finish early.
  threads[4].join();
  threads[3].join();
  stop = true;
  for (int i = 0; i < 3; ++i) threads[i].join();
  EXPECT_EQ(torn, 0);
  EXPECT_TRUE(fake->requests().empty());
}

// A team Linear does not have refuses every read and write of a command
// after one lookup, however many ask at once, and nothing else is sent but
// the health probe; the next command asks again and goes through once the
// team is there. A lookup that fails on its way is asked again.
TEST(LinearLookups, ATeamThatDoesNotResolveRefusesTheCommandAfterOneLookup) {
  // The workspace has no team "NOPE", while the items do exist, so a refusal can come from the
  // team alone and not from a missing issue.
  LinearSourceFixture f(std::string(kLookupKey), test::FakeLinearItems::generate(2),
                        FakeLinearWorkspace{}, json{{"team", "NOPE"}});
  const std::string refusal =
      "source lin cannot resolve the configured team \"NOPE\": found 0 matches; next: set team "
      "to the key of exactly one team this credential can see";
  std::vector<std::thread> readers;
  // Sized before the threads start, because each thread writes through a reference to its own
  // element.
  std::vector<std::string> read(4);
  for (std::string& text : read) {
    readers.emplace_back([&] { text = linear_failure_text(f.source->get_task("issue-1")); });
  }
  for (std::thread& reader : readers) reader.join();
  for (const std::string& text : read) EXPECT_EQ(text, refusal);
  const auto body = api::CommentBody::create("Words.").value();
  EXPECT_EQ(linear_failure_text(f.source->add_comment("issue-1", {body})), refusal);
  EXPECT_EQ(linear_failure_text(
                f.source->set_task_metadata("issue-1", *api::MetadataKey::create("k.v"), 1)),
            refusal);
  // The health probe does not depend on the team, so it passes while reads and writes are being
  // refused.
  EXPECT_TRUE(f.source->health().has_value());
  // The one lookup went with the first read, in one request.
  EXPECT_EQ(f.fake->names(),
            (std::vector<std::string>{"team_context_query", "issue_by_id_query", "viewer_query"}));

  // Ending the command drops the remembered refusal. The read after it sends a second lookup,
  // which accounts for the fourth and fifth names in the list below.
  ASSERT_TRUE(f.source->end_command().has_value());
  EXPECT_EQ(linear_failure_text(f.source->get_task("issue-1")), refusal);
  ASSERT_TRUE(f.source->end_command().has_value());
  // The team appears only after the second command has ended; within that command the remembered
  // refusal would still apply.
  f.fake->edit_workspace(
      [](FakeLinearWorkspace& workspace) { workspace.teams.emplace_back("NOPE", "team-2"); });
  auto added = f.source->add_comment("issue-1", {body});
  ASSERT_TRUE(added.has_value() && added->has_value()) << linear_failure_text(added);
  EXPECT_EQ(f.fake->names(), (std::vector<std::string>{
                                 "team_context_query", "issue_by_id_query", "viewer_query",
                                 "team_context_query", "issue_by_id_query", "team_context_query",
                                 "issue_by_id_query", "comment_create_mutation"}));

  LinearSourceFixture g(std::string(kLookupKey), test::FakeLinearItems::generate(1),
                        FakeLinearWorkspace{}, json::object());
  // The gateway error is scripted for one lookup. No `end_command` stands between the two reads,
  // so the success of the second shows that a failed lookup, unlike a team that was not found, is
  // not remembered.
  g.fake->answer(LinearDoc::team_context_query, test::FakeAnswer{502, {}, ""});
  EXPECT_EQ(g.source->get_task("issue-1").error().kind, api::SourceErrorKind::unavailable);
  auto shown = g.source->get_task("issue-1");
  ASSERT_TRUE(shown.has_value() && shown->has_value()) << linear_failure_text(shown);
  EXPECT_EQ(g.fake->names(), (std::vector<std::string>{"team_context_query", "team_context_query",
                                                       "issue_by_id_query"}));
}

}  // namespace
}  // namespace veltrax::linear
