/*
 * Checks how a Linear source is built from a config block and a credential lookup, which blocks
 * and keys are refused, how the cache identity is derived from a block, and how a built source
 * keeps its team context. The helpers supply a valid block and a lookup, and the tests change one
 * setting at a time. The last test depends on call order: a status can be remembered only after a
 * context was stored.
 */
#include "veltrax-linear/source.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace veltrax::linear {
namespace {

using nlohmann::json;

// The lambda holds its own copy of the key, so the lookup can outlive the argument. An empty
// optional plays an unset variable, and so does a request for another variable name.
api::CredentialLookup linear_key_lookup(std::optional<std::string> key) {
  return [key](std::string_view name) -> std::optional<std::string> {
    if (name != "LINEAR_API_KEY") return std::nullopt;
    return key;
  };
}

// Top-level keys in extra replace the defaults whole: {"team": "OPS"} swaps ENG for OPS and keeps
// the endpoint.
json linear_block(json extra = json::object()) {
  json block{{"endpoint", "http://127.0.0.1:9/graphql"}, {"team", "ENG"}};
  block.update(extra);
  return block;
}

TEST(LinearSource, BuildsWithTheKeyAsGiven) {
  auto source = build_linear_source("lin", linear_block(), linear_key_lookup("  key-1 "),
                                    api::make_system_clock());
  ASSERT_TRUE(source.has_value()) << source.error().display();
  // The spaces around the key survive. Blank keys are refused, as the next test shows, but a key
  // that has other characters is not trimmed.
  EXPECT_EQ((*source)->api_key(), "  key-1 ");
  EXPECT_EQ((*source)->kind(), "linear");
  EXPECT_EQ((*source)->capabilities().max_page_size, 100u);
  EXPECT_EQ((*source)->writes(), api::WriteSupport::supported);
  EXPECT_EQ((*source)->change_token_caveat().tasks, std::string(kLinearChangeTokenCaveat));
  // Equal tokens compare as equal and different ones as unordered, so callers cannot tell from two
  // tokens which one is newer.
  EXPECT_EQ((*source)->order_versions("a", "a"), api::VersionOrder::equal);
  EXPECT_EQ((*source)->order_versions("a", "b"), api::VersionOrder::unordered);
}

TEST(LinearSource, RefusesWhatCannotBuild) {
  struct Case {
    json block;
    std::optional<std::string> key;
    api::SourceErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {linear_block(), std::nullopt, api::SourceErrorKind::auth,
       "set environment variable LINEAR_API_KEY"},
      {linear_block(), "   ", api::SourceErrorKind::auth,
       "set environment variable LINEAR_API_KEY"},
      {linear_block(), "key\r\nX-Evil: 1", api::SourceErrorKind::auth,
       "the value of environment variable LINEAR_API_KEY holds a line break or another control "
       "character, so it cannot be sent as a header"},
      {linear_block({{"endpoint", "ftp://127.0.0.1/"}}), "k", api::SourceErrorKind::config,
       "source lin: must use http or https"},
      {linear_block({{"endpoint", "http://localhost:9/"}}), "k", api::SourceErrorKind::config,
       "source lin: must use https, or http to a loopback IP address such as 127.0.0.1"},
      {linear_block({{"status_mapping", {{"todo", "Ready"}, {"queued", "READY"}}}}), "k",
       api::SourceErrorKind::config,
       "source lin: status_mapping sends both todo and queued to the task status \"READY\"; one "
       "name cannot read back as two categories, so map one of them to another name"},
      // The clash is found before the credential is asked for.
      {linear_block({{"status_mapping", {{"done", "X"}, {"cancelled", "x"}}}}), std::nullopt,
       api::SourceErrorKind::config,
       "source lin: status_mapping sends both done and cancelled to the task status \"x\"; one "
       "name cannot read back as two categories, so map one of them to another name"},
  };
  for (const Case& c : cases) {
    auto source =
        build_linear_source("lin", c.block, linear_key_lookup(c.key), api::make_system_clock());
    ASSERT_FALSE(source.has_value()) << c.message;
    EXPECT_EQ(source.error().kind, c.kind) << c.message;
    EXPECT_EQ(source.error().message, c.message);
  }
}

TEST(LinearSource, NamesPerKindAndNullsNeverClash) {
  // Ready for tasks and ready for projects live in separate name spaces, so the shared spelling is
  // no clash. A null entry gives its category no name, so two of them have nothing to collide on.
  const json mapping{{"todo", {{"task", "Ready"}}},
                     {"queued", {{"project", "ready"}}},
                     {"done", nullptr},
                     {"cancelled", nullptr}};
  auto source = build_linear_source("lin", linear_block({{"status_mapping", mapping}}),
                                    linear_key_lookup("k"), api::make_system_clock());
  EXPECT_TRUE(source.has_value()) << source.error().display();
}

// The team, then every setting that shapes a cached task: two sources on
// one team share a cache only when they read it alike.
TEST(LinearSource, CacheRemoteIsTheTeamAndHowItIsRead) {
  // The identity is the endpoint, the team and a compact JSON object, one per line. The object's
  // keys stand in a fixed order that is not alphabetical, so building it with sorted keys would
  // change the string.
  EXPECT_EQ(linear_cache_remote(linear_block({{"project", "p"}, {"api_key_env", "OTHER"}})),
            "http://127.0.0.1:9/graphql\nENG\n"
            R"({"api_key_env":"OTHER","status_mapping":{},"project":"p"})");
  // Settings left out are written with their defaults, and a missing team leaves its line empty
  // instead of dropping it.
  EXPECT_EQ(linear_cache_remote(json{{"endpoint", "https://x.test/"}}),
            "https://x.test/\n\n"
            R"({"api_key_env":"LINEAR_API_KEY","status_mapping":{},"project":null})");
  // An endpoint that could not build a source has no cache identity either.
  EXPECT_EQ(linear_cache_remote(json{{"endpoint", "ftp://x/"}}), std::nullopt);
  EXPECT_TRUE(linear_plugin()->path_settings().empty());

  const auto base = linear_cache_remote(linear_block());
  ASSERT_TRUE(base);
  // Each row changes one setting of the base block, so a row that fails names the setting that
  // dropped out of the identity.
  const struct {
    const char* name;
    json settings;
  } apart[] = {
      {"a status mapping", {{"status_mapping", {{"todo", "Ready"}}}}},
      {"another key variable", {{"api_key_env", "OTHER"}}},
      {"a project", {{"project", "p"}}},
      {"another team", {{"team", "OPS"}}},
  };
  for (const auto& c : apart)
    EXPECT_NE(linear_cache_remote(linear_block(c.settings)), base) << c.name;
  // The same block must give the same text again, or a source would not find its own cache.
  EXPECT_EQ(linear_cache_remote(linear_block()), base);
}

TEST(LinearSource, RememberedStatusGoesToACopy) {
  auto source =
      build_linear_source("lin", linear_block(), linear_key_lookup("k"), api::make_system_clock());
  ASSERT_TRUE(source.has_value());
  LinearSource& linear = **source;
  const StatusNode created{"s-1", *api::StatusName::create("Ready"), "unstarted"};
  // With no context stored there is nothing to add the status to, so the call leaves the cache
  // empty instead of starting a partial context.
  linear.remember_created_status(created);
  EXPECT_EQ(linear.cached_team_context(), nullptr);

  linear.store_team_context(
      std::make_shared<const TeamContext>(TeamContext{"t-1", {}, {}, {}, 0.0}));
  // Keeps the pointer a reader might hold while the source learns of new statuses.
  const auto before = linear.cached_team_context();
  linear.remember_created_status(created);
  // A project status brings its position along, which lifts the highest known position from 0.0 to
  // 4.5.
  linear.remember_created_status(
      CreatedProjectStatus{{"p-1", *api::StatusName::create("Live"), "started"}, 4.5});
  // The earlier snapshot is still empty: remembering swaps in a changed copy. Editing the shared
  // context in place would alter it under code that is still reading it.
  EXPECT_TRUE(before->workflow_states.empty());
  const auto after = linear.cached_team_context();
  ASSERT_EQ(after->workflow_states.size(), 1u);
  EXPECT_EQ(after->workflow_states[0], created);
  EXPECT_EQ(after->highest_project_status_position, 4.5);
  linear.forget_team_context();
  EXPECT_EQ(linear.cached_team_context(), nullptr);
}

}  // namespace
}  // namespace veltrax::linear
