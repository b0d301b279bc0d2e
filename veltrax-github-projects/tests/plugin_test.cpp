/*
 * Tests the GitHub Projects plugin at two levels. The first tests call the factory's plugin
 * directly with JSON settings and check which settings it refuses and what identity text it
 * derives for sharing a cache. The remaining tests go through a source held by a BoardFixture,
 * whose fake server and in-memory board are edited before or between calls, so an expected answer
 * follows from that setup. Several tests depend on call order, because a fixture's source carries
 * request counts, a held view of the board and a write record from one call to the next.
 */
#include "veltrax-github-projects/plugin.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "veltrax-github-projects/tests/board_fixture.hpp"

namespace veltrax::github {
namespace {

using nlohmann::json;

// The lookup answers for one variable name and returns nullopt for others, so passing nullopt here
// stands for a credential that is not set. The token is captured by copy, which lets the lookup
// outlive this call.
api::CredentialLookup token_lookup(std::optional<std::string> token) {
  return
      [token](std::string_view name) { return name == "GH_PROJECTS_TOKEN" ? token : std::nullopt; };
}

// The cache identity is text: endpoint, owner and project number on a line each, then the settings
// as compact JSON. Settings that cannot be read give nullopt instead of a partial identity.
TEST(GitHubProjectsPlugin, FactoryTable) {
  const auto plugin = github_projects_plugin();
  EXPECT_EQ(plugin->kind(), "github-projects");
  EXPECT_EQ(plugin->config_schema().at("title"), "GitHubProjectsConfig");
  EXPECT_TRUE(plugin->path_settings().empty());

  struct Case {
    json config;
    std::optional<std::string> remote;
  };
  // Settings left out appear with their default values, so a config that spells out a default gets
  // the same text as one that omits it.
  const std::string defaults =
      R"({"token_env":"GH_PROJECTS_TOKEN","status_mapping":{},"priority_mapping":null,)"
      R"("metadata_fields":[]})";
  const Case cases[] = {
      {{{"owner", "acme"}, {"project_number", 7}},
       "https://api.github.com/graphql\nacme\n7\n" + defaults},
      {{{"owner", "acme"},
        {"project_number", 7},
        {"endpoint", "https://ghe.example.test/api/graphql"}},
       "https://ghe.example.test/api/graphql\nacme\n7\n" + defaults},
      {{{"owner", "acme"},
        {"project_number", 7},
        {"token_env", "MY_TOKEN"},
        {"status_mapping",
         {{"todo", "Ready"}, {"backlog", {{"project", "Later"}, {"task", "Icebox"}}}}},
        {"priority_mapping", {{"urgent", "P0"}}},
        {"metadata_fields", {{{"field", "Team"}, {"key", "team"}, {"path", {"name"}}}}}},
       "https://api.github.com/graphql\nacme\n7\n"
       R"({"token_env":"MY_TOKEN","status_mapping":{"backlog":{"task":"Icebox","project":"Later"},)"
       R"("todo":"Ready"},"priority_mapping":{"urgent":"P0","high":null,"medium":null,"low":null},)"
       R"("metadata_fields":[{"field":"Team","key":"team","path":["name"]}]})"},
      {{{"project_number", 7}}, std::nullopt},
      {{{"owner", "acme"}, {"project_number", "seven"}}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(plugin->cache_remote(c.config), c.remote) << c.config;

  // The block the identity refuses is refused by the build too, naming the source.
  const auto missing = plugin->build("gh", {{"project_number", 7}}, token_lookup("tok"));
  // ASSERT rather than EXPECT, because the next lines read error(), which a successful result does
  // not have.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, api::SourceErrorKind::config);
  EXPECT_TRUE(missing.error().message->starts_with("source gh: ")) << *missing.error().message;
  // These settings are valid and just the token is absent, so the error kind is auth and not
  // config. The successful build below uses the same settings with a token.
  const auto no_token =
      plugin->build("gh", {{"owner", "acme"}, {"project_number", 7}}, token_lookup(std::nullopt));
  ASSERT_FALSE(no_token);
  EXPECT_EQ(no_token.error().kind, api::SourceErrorKind::auth);
  EXPECT_TRUE(no_token.error().message->starts_with("source gh: ")) << *no_token.error().message;
  const auto built =
      plugin->build("gh", {{"owner", "acme"}, {"project_number", 7}}, token_lookup("tok"));
  ASSERT_TRUE(built) << built.error().display();
  EXPECT_EQ((*built)->kind(), "github-projects");
}

// Two sources on one board share a cache only when they read its tasks
// alike: a setting that changes what a cached task holds keeps them apart.
TEST(GitHubProjectsPlugin, OnlySourcesThatReadTheBoardAlikeShareACache) {
  const auto plugin = github_projects_plugin();
  const json board{{"owner", "acme"}, {"project_number", 7}};
  // Copies the base board and sets one member, so a case differs from the base by a single setting
  // and a changed identity can be traced to it.
  const auto with = [&](const char* name, json value) {
    json config = board;
    config[name] = std::move(value);
    return config;
  };
  struct Case {
    const char* name;
    json config;
    bool shared;
  };
  // A priority mapping of {} still separates the caches, since the default is written as null and
  // not as an empty object. Naming the default token variable changes nothing because the default
  // is filled in anyway. Pacing and the destination repository do not enter the identity text at
  // all.
  const Case cases[] = {
      {"a status mapping", with("status_mapping", {{"backlog", "Todo"}}), false},
      {"a status mapping per kind", with("status_mapping", {{"backlog", {{"task", "Todo"}}}}),
       false},
      {"a disabled status", with("status_mapping", {{"backlog", nullptr}}), false},
      {"a priority mapping", with("priority_mapping", json::object()), false},
      {"metadata fields", with("metadata_fields", {{{"field", "Team"}, {"key", "team"}}}), false},
      {"another token variable", with("token_env", "OTHER_TOKEN"), false},
      {"another board", with("project_number", 8), false},
      {"the default token variable named", with("token_env", "GH_PROJECTS_TOKEN"), true},
      {"pacing", with("pacing", {{"min_mutation_interval_ms", 5}}), true},
      {"a destination repository", with("repository", "acme/web"), true},
  };
  const auto base = plugin->cache_remote(board);
  ASSERT_TRUE(base);
  for (const Case& c : cases) {
    const auto remote = plugin->cache_remote(c.config);
    ASSERT_TRUE(remote) << c.name;
    // Comparing the equality with the expected flag checks both directions: a setting wrongly left
    // out of the identity fails, and so does one wrongly added.
    EXPECT_EQ(*remote == *base, c.shared) << c.name;
  }
}

// Runs the same checks with and without a mapping, so the fixed capabilities are shown not to
// depend on it.
TEST(GitHubProjectsSourceFace, PriorityIsNativeOnlyWithAMapping) {
  for (const bool mapped : {false, true}) {
    json settings = json::object();
    // An empty object is enough to make priority native, because what counts is that the mapping
    // is present, not that it names a level.
    if (mapped) settings["priority_mapping"] = json::object();
    BoardFixture f(settings);
    const api::Capabilities c = f.source->capabilities();
    EXPECT_EQ(c.priority, mapped ? api::Support::native : api::Support::unsupported);
    // These hold in both rounds. Filtering by priority is among them, so it stays native even when
    // priority itself is unsupported.
    for (const api::Support member :
         {c.projects, c.documents, c.comments, c.assets, c.filter_by_priority,
          c.filter_by_comment_activity, c.filter_by_metadata, c.filter_by_origin, c.orphan_tasks,
          c.filter_by_label, c.filter_by_status, c.search_title, c.search_content}) {
      EXPECT_EQ(member, api::Support::native);
    }
    EXPECT_EQ(c.task_dependencies, api::DependencySupport::both_directions);
    EXPECT_EQ(c.project_dependencies, api::DependencySupport::both_directions);
    EXPECT_EQ(c.max_page_size, 100u);
  }
}

// Two health calls on one fixture, the second after the board has vanished, and then the count of
// what they sent. The metering figures rely on nothing else having used this source.
TEST(GitHubProjectsSourceFace, HealthNamesTheBoardAndMeteringCountsEveryRequest) {
  BoardFixture f;
  const auto health = f.source->health();
  ASSERT_TRUE(health) << health.error().display();
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(*health, (api::Health{true, "reading GitHub project acme/7 (Roadmap)"}));
  EXPECT_EQ(f.fake->graphql_requests().at(0).variables["first"], 1);

  // Emptying the fake after a good answer shows that health asks again each time instead of
  // repeating what it learned before.
  f.board->projects.clear();
  const auto gone = f.source->health();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display(),
            api::SourceError::refused(
                "GitHub project acme/7 was not found or is not visible to the token")
                .display());
  const auto metering = f.source->metering();
  // Two layers are tested here: the call has to succeed, and the value it returns has to be
  // present.
  ASSERT_TRUE(metering && *metering);
  // Both health calls count, including the one that ended in a refusal.
  EXPECT_EQ((*metering)->requests, 2u);
  ASSERT_EQ((*metering)->budgets.size(), 2u);
  EXPECT_EQ((*metering)->budgets[0].budget, "graphql");
  EXPECT_EQ((*metering)->budgets[1].budget, "rest");
}

TEST(GitHubProjectsSourceFace, APoisonedViewFailsUntilTheEndOfTheCommand) {
  BoardFixture f;
  **f.state().views.board.lock() = BoardView{"PVT_1", {}, test::board_fields_connection({})};
  // The view already holds a board at this point, so the refusal below comes from the poisoning
  // and not from a view that was empty.
  f.state().views.board.poison_for_test();
  const auto check = f.source->check_status_placement(api::ItemKind::task,
                                                      api::StatusCategory::todo, std::nullopt);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().display(),
            api::SourceError::unavailable(
                "this source's view of the board was left inconsistent by an earlier failure; "
                "next: run the command again")
                .display());
  // Ending the command clears the poisoned state, and the same check that was refused above then
  // succeeds on the same source.
  EXPECT_TRUE(f.source->end_command());
  EXPECT_TRUE(f.source->check_status_placement(api::ItemKind::task, api::StatusCategory::todo,
                                               std::nullopt));
}

// Either side being public makes the store public. A repository that answers "internal" counts as
// private.
TEST(GitHubProjectsSourceFace, StoreVisibilityIsPrivateOnlyWhenBothArePrivate) {
  struct Case {
    std::string repository_answer;
    bool board_public;
    api::StoreVisibility visibility;
  };
  const Case cases[] = {
      {R"({"visibility":"public"})", false, api::StoreVisibility::public_},
      {R"({"visibility":"private"})", true, api::StoreVisibility::public_},
      {R"({"visibility":"private"})", false, api::StoreVisibility::private_},
      {R"({"visibility":"internal"})", false, api::StoreVisibility::private_},
  };
  for (const Case& c : cases) {
    // A new fixture per case keeps one case's board flag and REST handler from reaching the next.
    BoardFixture f;
    f.board->projects[0].is_public = c.board_public;
    f.add_issue("I_1", 1, "One");
    // Capturing the case by reference is fine here because the table outlives the fixture that
    // holds the handler.
    f.fake->handle_rest("GET", "/repos/acme/web", [&](const test::FakeRequest&) {
      return test::FakeAnswer{200, {{"Content-Type", "application/json"}}, c.repository_answer};
    });
    const auto visibility = f.source->store_visibility("I_1");
    ASSERT_TRUE(visibility) << visibility.error().display();
    EXPECT_EQ(*visibility, c.visibility) << c.repository_answer;
  }
}

TEST(GitHubProjectsSourceFace, StoreVisibilityJudgesANewItemWhereItsIssueWouldGo) {
  // acme/web (configured, holding I_1) and acme/secret are private; the
  // project P_1's issue is in acme/plans, public like acme/public-site.
  const auto repository = [](std::string_view text) {
    return api::parse_repository_origin(text).value();
  };
  struct Case {
    std::string name;
    api::StoreTarget target;
    std::string answer;  // the visibility's word, or the refusal
  };
  // A single named repository decides, ahead of the project. With none or several named, the
  // project's own repository decides, and without a project on the board the configured one does.
  // The case with two named shows this: secret and web are both private, yet the answer is public
  // because P_1's issue is in acme/plans.
  const std::vector<Case> cases = {
      {"an existing item", api::NativeId("I_1"), "private"},
      {"one repository named, over its project",
       api::NewItemTarget{{repository("github.com/acme/public-site")}, "P_1"}, "public"},
      {"one private repository named, over its project",
       api::NewItemTarget{{repository("github.com/acme/secret")}, "P_1"}, "private"},
      {"none named: its project's", api::NewItemTarget{{}, "P_1"}, "public"},
      {"two named: its project's",
       api::NewItemTarget{{repository("github.com/acme/secret"), repository("github.com/acme/web")},
                          "P_1"},
       "public"},
      {"none named and no project: the configured one", api::NewItemTarget{}, "private"},
      {"a project the board does not hold: the configured one", api::NewItemTarget{{}, "NOPE"},
       "private"},
      {"a repository on another host", api::NewItemTarget{{repository("gitlab.com/acme/x")}, {}},
       "gitlab.com/acme/x is not a github.com/owner/name repository"},
  };
  for (const Case& c : cases) {
    BoardFixture f(json{{"repository", "acme/web"}});
    f.add_issue("I_1", 1, "One");
    f.add_issue("P_1", 1, "Plan").issue.repository = "acme/plans";
    f.add_issue("C_1", 2, "Child").issue.parent = "P_1";
    // Four repositories are answered in each case, so choosing a public one in place of a private
    // one shows up as the wrong word, not as a failed request.
    for (const auto& [name, visibility] :
         {std::pair{"web", "private"}, std::pair{"secret", "private"}, std::pair{"plans", "public"},
          std::pair{"public-site", "public"}}) {
      const std::string answer = json{{"visibility", visibility}}.dump();
      // The answer is captured by value because the string ends with this loop pass, while the
      // handler runs later.
      f.fake->handle_rest("GET", std::string("/repos/acme/") + name, [answer](const auto&) {
        return test::FakeAnswer{200, {{"Content-Type", "application/json"}}, answer};
      });
    }
    const auto visibility = f.source->store_visibility(c.target);
    // Folds both outcomes into one string, so the table can hold a visibility or a refusal in the
    // same column.
    const std::string answer =
        visibility ? std::string(api::word(*visibility)) : visibility.error().message.value_or("");
    EXPECT_EQ(answer, c.answer) << c.name;
  }
}

// Two separate refusals: no repository to judge by, and a credential that may not read the
// project.
TEST(GitHubProjectsSourceFace, StoreVisibilityRefusals) {
  BoardFixture f;
  f.add_draft("DI_1", "A draft");
  const auto draft = f.source->store_visibility("DI_1");
  ASSERT_FALSE(draft);
  EXPECT_EQ(draft.error().display(),
            api::SourceError::refused(
                "source gh has no repository configured, and a GitHub Projects board has no "
                "repository of its own to create an issue in; set repository: owner/name on this "
                "source")
                .display());

  // This fixture has a repository configured, which gets it past the refusal above and on to
  // reading the board's visibility.
  BoardFixture scoped(json{{"repository", "acme/web"}});
  scoped.fake->answer("READ_PROJECT_PUBLIC",
                      test::graphql_errors_answer({"Your token has not been granted the required "
                                                   "scopes to execute this query. The 'public' "
                                                   "field requires one of the following scopes: "
                                                   "['read:project']"}));
  // The repository answers public, which would settle the result by itself, yet the missing scope
  // is still reported as an auth error.
  scoped.fake->handle_rest("GET", "/repos/acme/web", [](const test::FakeRequest&) {
    return test::FakeAnswer{
        200, {{"Content-Type", "application/json"}}, R"({"visibility":"public"})"};
  });
  const auto unscoped = scoped.source->store_visibility("");
  ASSERT_FALSE(unscoped);
  EXPECT_EQ(unscoped.error().kind, api::SourceErrorKind::auth);
  EXPECT_EQ(*unscoped.error().message,
            "source gh cannot read whether its project is public: the credential in "
            "GH_PROJECTS_TOKEN lacks the `read:project` scope that read needs; next: grant that "
            "scope to that credential");
}

// The order of calls is the subject: a read before begin, one after it, and then two takes in a
// row.
TEST(GitHubProjectsSourceFace, TheWriteRecordCollectsOnlyBetweenBeginAndTake) {
  BoardFixture f;
  f.add_issue("I_1", 1, "One");
  EXPECT_EQ(f.source->take_write_record(), std::vector<api::SentRequest>{});
  ASSERT_TRUE(f.source->get_task("I_1"));
  f.source->begin_write_record();
  // This is the same read as the one before begin, so the single entry found below shows that the
  // earlier request was not collected.
  ASSERT_TRUE(f.source->get_task("I_1"));
  const auto recorded = f.source->take_write_record();
  ASSERT_TRUE(recorded);
  ASSERT_EQ(recorded->size(), 1u);
  EXPECT_EQ((*recorded)[0].part, "reading one issue");
  EXPECT_FALSE((*recorded)[0].mutation);
  // Taking the record also empties it and ends the collecting, so a second take returns an empty
  // list, not an error.
  EXPECT_EQ(f.source->take_write_record(), std::vector<api::SentRequest>{});
}

}  // namespace
}  // namespace veltrax::github
