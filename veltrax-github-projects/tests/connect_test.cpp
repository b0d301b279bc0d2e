/*
 * Exercises the step that turns a config block and a credential lookup into a ready source or a
 * report client. Checks run in a fixed order and the first failure ends the build: the block's
 * shape, the owner, the token variable's name, the token itself, the status, priority and metadata
 * mappings, then pacing. The tests script the credentials and the clock, so they need no real
 * environment. The local build helper reduces each result to one string, either "built" or the
 * error's kind and message, which the tables compare. Building must not send a request.
 */
#include "veltrax-github-projects/connect.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/fake_service.hpp"
#include "tests/support/scripted_clock.hpp"
#include "veltrax-github-projects/source.hpp"

namespace veltrax::github {
namespace {

using nlohmann::json;

// Answers only the names it holds, and notes every name asked for.
struct ScriptedCredentials {
  // The transparent comparison lets find take the string_view the lookup receives without first
  // making a std::string of it.
  std::map<std::string, std::string, std::less<>> values;
  // Held through a shared pointer so that copies of this struct and the lookups made from it write
  // to one list. A plain vector would be copied into the lambda, and the test would see its own
  // list stay empty.
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();

  api::CredentialLookup lookup() const {
    // The values are copied into the lambda, so the lookup stays usable after a temporary
    // ScriptedCredentials is gone.
    return [values = values, asked = asked](std::string_view name) -> std::optional<std::string> {
      // Noted before the search, so a name that has no value is recorded as well. That is what
      // lets a test prove that no lookup took place.
      asked->emplace_back(name);
      const auto found = values.find(name);
      if (found == values.end()) return std::nullopt;
      return found->second;
    };
  }
};

// The result of one build; source is null unless outcome is "built".
struct Built {
  std::string outcome;  // "built", or the error's kind and message
  std::unique_ptr<GitHubProjectsSource> source;
};

Built build(json config, const ScriptedCredentials& credentials,
            std::shared_ptr<api::Clock> clock = std::make_shared<testing::ScriptedClock>()) {
  // The name "work" is what the messages quote as "source work".
  auto built = build_github_projects_source("work", config, credentials.lookup(),
                                            std::make_shared<RequestLog>(), std::move(clock));
  if (!built) {
    return {std::string(built.error().word()) + ": " + built.error().message.value_or(""), nullptr};
  }
  return {"built", std::move(*built)};
}

// Starts from the smallest block that builds. update replaces a whole top-level member instead of
// merging into it, so an override such as pacing stands exactly as the test wrote it.
json settings(json overrides = json::object()) {
  json config{{"owner", "acme"}, {"project_number", 7}};
  config.update(overrides);
  return config;
}

// The spaces around the token are deliberate: they show later that it is kept unchanged. Being
// shared, this object gathers names from several tests, so tests that inspect the asked list use
// their own credentials.
const ScriptedCredentials kToken{{{"GH_PROJECTS_TOKEN", " tok-1 "}}};

// Refusals that several rows share are spelled once here, with the kind and source prefix that
// build puts together.
const std::string kOwner =
    "config: source work: owner must be 1-39 ASCII letters, digits, or single hyphens, and cannot "
    "start or end with a hyphen";
const std::string kHttps =
    "config: source work: endpoint must use HTTPS (HTTP is accepted only for a loopback test "
    "server, at a loopback IP address such as 127.0.0.1)";

const std::string kFragment =
    "config: source work: endpoint must not carry a fragment (a `#` and what follows): it is "
    "never sent; remove it";

const std::string kUserInfo =
    "config: source work: endpoint must not carry a user name or password; give the token "
    "through the variable token_env names";

TEST(Connect, EachSettingIsCheckedWithItsRefusal) {
  // One character over the 39 allowed for an owner; the row with 39 must still build.
  const std::string forty(40, 'a');
  const std::pair<json, std::string> cases[] = {
      {{{"owner", "a"}}, "built"},
      {{{"owner", std::string(39, 'a')}}, "built"},
      {{{"owner", "a-b-c"}}, "built"},
      {{{"owner", forty}}, kOwner},
      {{{"owner", "-ab"}}, kOwner},
      {{{"owner", "ab-"}}, kOwner},
      {{{"owner", "a--b"}}, kOwner},
      {{{"owner", "a_b"}}, kOwner},
      {{{"owner", ""}}, kOwner},
      {{{"project_number", 0}},
       "config: source work: project_number must be between 1 and 2147483647"},
      {{{"project_number", 1}}, "built"},
      {{{"token_env", "1TOKEN"}},
       "config: source work: token_env must be a valid environment-variable name"},
      {{{"token_env", "GH-TOKEN"}},
       "config: source work: token_env must be a valid environment-variable name"},
      {{{"token_env", ""}},
       "config: source work: token_env must be a valid environment-variable name"},
      {{{"repository", "acme/app.v2_x-y"}}, "built"},
      {{{"repository", "acme"}},
       "config: source work: repository must be spelled owner/name; \"acme\" names no repository"},
      {{{"repository", "acme/"}},
       "config: source work: repository must be spelled owner/name with a GitHub login and one "
       "repository name; \"acme/\" is not"},
      {{{"repository", "acme/.."}},
       "config: source work: repository must be spelled owner/name with a GitHub login and one "
       "repository name; \"acme/..\" is not"},
      {{{"repository", "acme/a/b"}},
       "config: source work: repository must be spelled owner/name with a GitHub login and one "
       "repository name; \"acme/a/b\" is not"},
      {{{"repository", "-acme/app"}},
       "config: source work: repository must be spelled owner/name with a GitHub login and one "
       "repository name; \"-acme/app\" is not"},
      // A name is the resolver's to map: HTTP goes to a loopback address only.
      {{{"endpoint", "http://localhost/graphql"}}, kHttps},
      {{{"endpoint", "http://LOCALHOST:8080/graphql"}}, kHttps},
      {{{"endpoint", "https://localhost:8080/graphql"}}, "built"},
      {{{"endpoint", "http://127.0.0.1:9/graphql"}}, "built"},
      {{{"endpoint", "http://127.1/graphql"}}, "built"},
      {{{"endpoint", "http://[::1]:9/graphql"}}, "built"},
      {{{"endpoint", "http://[::1]/graphql"}}, "built"},
      {{{"endpoint", "http://127.0.0.2/graphql"}}, kHttps},
      {{{"endpoint", "http://example.com/graphql"}}, kHttps},
      {{{"endpoint", "ftp://localhost/graphql"}}, kHttps},
      {{{"endpoint", "https://ghe.example.test/api/graphql"}}, "built"},
      {{{"endpoint", "https://user:pw@ghe.example.test/api/graphql"}}, kUserInfo},
      {{{"endpoint", "http://user@127.0.0.1:9/graphql"}}, kUserInfo},
      {{{"endpoint", "https://:pw@ghe.example.test/api/graphql"}}, kUserInfo},
      {{{"endpoint", "https://@ghe.example.test/api/graphql"}}, kUserInfo},
      {{{"endpoint", "http://127.0.0.1:9/graphql#x"}}, kFragment},
      {{{"endpoint", "https://ghe.example.test/api/graphql#"}}, kFragment},
      {{{"endpoint", "https://%7Fa/graphql"}},
       "config: source work: endpoint is not a valid URL: bad hostname"},
      {{{"endpoint", "/graphql"}},
       "config: source work: endpoint is not a valid URL: relative URL without a base"},
      {{{"pacing", {{"retry_backoff_ms", 0}, {"retry_budget_ms", 5}}}},
       "config: source work: pacing.retry_backoff_ms of source work is 0 while "
       "pacing.retry_budget_ms is 5 ms; a schedule of zero-length waits spends none of that "
       "budget, so it would retry a refusal forever. Set a backoff of at least 1 ms, or set "
       "retry_budget_ms to 0 to report a refusal without waiting at all"},
      {{{"owner", "-"}, {"nonsense", 1}}, "config: source work: "},
  };
  for (const auto& [overrides, expected] : cases) {
    // Adds the overrides to any failure message, which is otherwise the same for all rows.
    SCOPED_TRACE(overrides.dump());
    const std::string outcome = build(settings(overrides), kToken).outcome;
    // This row has two faults, an unknown member and a bad owner. Only the prefix is compared,
    // since the reader's own text is pinned in the config tests.
    if (overrides.contains("nonsense")) {
      // The block reader refuses first, with its own text after the prefix.
      EXPECT_TRUE(outcome.starts_with(expected)) << outcome;
      // If the owner were checked before the block's shape, its refusal would show up here.
      EXPECT_EQ(outcome.find("owner must"), std::string::npos);
    } else {
      EXPECT_EQ(outcome, expected);
    }
  }
}

TEST(Connect, TheTokenIsKeptAsReadAndAMissingOneIsAnAuthError) {
  const std::string missing =
      "auth: source work: environment variable GH_PROJECTS_TOKEN is missing or empty; set it to "
      "a fine-grained GitHub token granting Projects and Issues read/write plus Pull requests "
      "read-only access for every repository represented on the board";
  EXPECT_EQ(build(settings(), ScriptedCredentials{}).outcome, missing);
  EXPECT_EQ(build(settings(), ScriptedCredentials{{{"GH_PROJECTS_TOKEN", ""}}}).outcome, missing);
  // A value made only of a space, a tab and an ideographic space counts as missing, just like an
  // empty one.
  EXPECT_EQ(build(settings(), ScriptedCredentials{{{"GH_PROJECTS_TOKEN", " \t\u3000"}}}).outcome,
            missing);
  const ScriptedCredentials other{{{"WORK_TOKEN", "x"}}};
  const auto built = build(settings({{"token_env", "WORK_TOKEN"}}), other);
  ASSERT_EQ(built.outcome, "built");
  // Exactly one name is asked for, the configured one; the default GH_PROJECTS_TOKEN is not tried
  // as well.
  EXPECT_EQ(*other.asked, std::vector<std::string>{"WORK_TOKEN"});
  // Blankness is tested without changing the token, so the spaces survive. The temporary Built
  // lives until the comparison is done, which keeps the view valid.
  EXPECT_EQ(build(settings(), kToken).source->token.view(), " tok-1 ");
}

TEST(Connect, OnlyTheFirstWrongSettingIsReported) {
  // Holds no token, so any build that gets as far as the lookup ends in an auth error and leaves a
  // name in the list.
  const ScriptedCredentials none;
  // A bad owner hides a bad token variable, a missing token and everything after.
  EXPECT_EQ(
      build(settings(
                {{"owner", "-x"}, {"token_env", "1X"}, {"status_mapping", {{"queued", "todo"}}}}),
            none)
          .outcome,
      kOwner);
  // The owner was refused before the lookup ran, so the empty list confirms the order and not just
  // the message.
  EXPECT_TRUE(none.asked->empty());
  // A bad token variable is refused before any token is looked up.
  EXPECT_EQ(build(settings({{"token_env", "1X"}, {"repository", "x"}}), none).outcome,
            "config: source work: token_env must be a valid environment-variable name");
  EXPECT_TRUE(none.asked->empty());
  // The missing token comes before the mappings, the mappings before pacing.
  EXPECT_TRUE(build(settings({{"status_mapping", {{"queued", "todo"}}}}), none)
                  .outcome.starts_with("auth: "));
  EXPECT_EQ(build(settings({{"status_mapping", {{"queued", "todo"}}},
                            {"priority_mapping", {{"high", "urgent"}}},
                            {"pacing", {{"retry_backoff_ms", 0}}}}),
                  kToken)
                .outcome,
            "config: source work: status_mapping sends both todo and queued to the task status "
            "\"todo\"; one name cannot read back as two categories, so map one of them to another "
            "name");
  // The priority clash is reported ahead of the metadata field. Case is ignored in the clash:
  // "urgent" for high collides with the default option "Urgent".
  EXPECT_EQ(build(settings({{"priority_mapping", {{"high", "urgent"}}},
                            {"metadata_fields", {{{"field", "Status"}, {"key", "a.b"}}}}}),
                  kToken)
                .outcome,
            "config: source work: priority_mapping of source work sends both urgent and high to "
            "the board option \"urgent\"; one option cannot read back as two priorities");
  // The message gives the index of the offending field and comes before the pacing refusal.
  EXPECT_TRUE(build(settings({{"metadata_fields", {{{"field", "Status"}, {"key", "a.b"}}}},
                              {"pacing", {{"retry_backoff_ms", 0}}}}),
                    kToken)
                  .outcome.starts_with("config: source work: metadata_fields[0] of source work"));
}

TEST(Connect, ABuiltSourceHoldsItsResolvedSettingsAndSendsNothing) {
  // A real local server gives an HTTP address on loopback, which the endpoint check accepts, and
  // it lets the end of the test see whether anything was sent.
  auto fake = test::FakeService::start();
  auto clock = std::make_shared<testing::ScriptedClock>();
  const auto built =
      build(settings({{"endpoint", fake->url("/graphql")},
                      {"repository", "acme/app"},
                      {"status_mapping", {{"done", {{"project", "Shipped"}}}}},
                      {"priority_mapping", {{"low", "Someday"}}},
                      {"metadata_fields", {{{"field", "Area"}, {"key", "team.area"}}}},
                      {"pacing", {{"min_mutation_interval_ms", 5}}}}),
            kToken, clock);
  ASSERT_EQ(built.outcome, "built");
  const GitHubProjectsSource& source = *built.source;
  EXPECT_EQ(source.name, "work");
  EXPECT_EQ(source.owner, "acme");
  EXPECT_EQ(source.project_number, 7u);
  EXPECT_EQ(source.repository, (OwnerName{"acme", "app"}));
  EXPECT_EQ(source.statuses.project[5], StatusTarget::closed("Shipped", CloseReason::completed));
  // The task side of the same category does not fall back to a default name. It becomes unmapped,
  // with the reason that only the other kind has a name.
  EXPECT_EQ(source.statuses.task[5], StatusTarget::unmapped(api::UnmappedStatus::other_kind_only));
  // Only low was overridden; the other three levels keep their default option names.
  EXPECT_EQ(source.priority_mapping,
            (ResolvedPriorityMapping{"Urgent", "High", "Medium", "Someday"}));
  ASSERT_EQ(source.metadata_fields.size(), 1u);
  EXPECT_EQ(source.pacing.min_mutation_interval, api::Duration::from_milliseconds(5));
  EXPECT_EQ(source.clock, clock);
  // Stops the test here if there is no client, because the next line dereferences it.
  ASSERT_TRUE(source.attachment_client);
  EXPECT_TRUE(source.attachment_client->loopback_origin);
  // The default endpoint is GitHub's public address, so the loopback mark must follow the endpoint
  // and not be set for each client.
  EXPECT_FALSE(build(settings(), kToken).source->attachment_client->loopback_origin);
  EXPECT_TRUE(fake->requests().empty());
}

TEST(Connect, TheReportClientGivesErrorsWithoutTheSourcePrefix) {
  // Filled in directly instead of read from JSON, so this shows that the client builder checks the
  // owner itself and does not count on the block reader.
  GitHubProjectsConfig config;
  config.owner = "-x";
  config.project_number = 1;
  const auto refused = build_report_client("work", config, kToken.lookup());
  ASSERT_FALSE(refused);
  // The same wording as in the source build, but without "source work:" in front.
  EXPECT_EQ(refused.error().message,
            "owner must be 1-39 ASCII letters, digits, or single hyphens, and cannot start or end "
            "with a hyphen");
  config.owner = "acme";
  const auto missing = build_report_client("work", config, ScriptedCredentials{}.lookup());
  ASSERT_FALSE(missing);
  // A missing token keeps the auth kind, which lets a caller tell it from a wrong setting.
  EXPECT_EQ(missing.error().kind, api::SourceErrorKind::auth);
  EXPECT_TRUE(missing.error().message->starts_with("environment variable GH_PROJECTS_TOKEN"));
  EXPECT_TRUE(build_report_client("work", config, kToken.lookup()));
}

// Matches the text exactly: lower case, no brackets round the IPv6 form and no trailing dot. The
// name localhost passes here although an HTTP endpoint on it is refused above, so this function
// alone does not decide where HTTP may go.
TEST(Connect, LoopbackHostsAreExactlyThree) {
  for (const char* host : {"localhost", "127.0.0.1", "::1"}) EXPECT_TRUE(is_loopback_host(host));
  for (const char* host : {"LOCALHOST", "127.0.0.2", "[::1]", "localhost.", ""}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
}

}  // namespace
}  // namespace veltrax::github
