// A cached github-projects source over a fake board on loopback: a task read
// leaves its record and the board's fields in the cache, and a later write
// that expects its version takes them from there and sends only its
// mutations.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/fake_github.hpp"
#include "tests/support/fake_github_board.hpp"
#include "veltrax/tests/e2e_support.hpp"

namespace veltrax::e2e {
namespace {

using nlohmann::json;
using Keys = std::vector<std::string>;

constexpr std::string_view kCacheToken = "ghp_e2e_cache_0123456789abcdef";

TEST(E2eGitHubCache, AnExpectedStatusWriteAfterACachedReadSendsOnlyItsMutations) {
  auto fake = test::FakeGitHub::start();
  auto board = std::make_shared<test::FakeBoard>();
  board->projects.push_back(test::roadmap_project());
  test::FakeBoardIssue issue;
  issue.issue.id = "I_1";
  issue.issue.title = "Ship it";
  issue.comments = {test::CommentShape{}};
  issue.memberships.push_back({"PVTI_1", "PVT_1", {{"Status", "Todo"}}});
  board->issues.push_back(issue);
  test::serve_board(*fake, board);
  Sandbox sandbox;
  sandbox.write_user_config(
      "sources:\n  gh:\n    plugin: github-projects\n    cache: {enabled: true}\n    config: "
      "{owner: acme, project_number: 7, endpoint: \"" +
      fake->endpoint() + "\"}\n");
  const auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "--json");
    const e2e::Run result = sandbox.run(args, {{"GH_PROJECTS_TOKEN", std::string(kCacheToken)}});
    EXPECT_EQ(result.out.find(kCacheToken.substr(0, 12)), std::string::npos) << result.out;
    EXPECT_EQ(result.err.find(kCacheToken.substr(0, 12)), std::string::npos) << result.err;
    return result;
  };

  const e2e::Run shown = run({"task", "show", "gh:I_1"});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  const std::string version = json::parse(shown.out)["items"][0]["item"]["version"];
  const std::size_t before = fake->keys().size();

  const e2e::Run written = run({"task", "status", "set", "gh:I_1", "done", "--expect", version});
  ASSERT_EQ(written.exit_code, 0) << written.err;
  const auto keys = fake->keys();
  EXPECT_EQ(Keys(keys.begin() + static_cast<std::ptrdiff_t>(before), keys.end()),
            (Keys{"WRITE_FIELD_WHOLE", "UPDATE_ISSUE_WHOLE"}));
  const json report = json::parse(written.out);
  EXPECT_FALSE(report.contains("fallback")) << written.out;
  ASSERT_TRUE(report.contains("result")) << written.out;
  const json& parts = report["result"]["parts"];
  ASSERT_EQ(parts.size(), 2u) << written.out;
  EXPECT_EQ(parts[0]["part"], "fields");
  EXPECT_EQ(parts[0]["outcome"], "landed");
  EXPECT_EQ(parts[0]["fields"], (json{{"Status", "Done"}}));
  EXPECT_EQ(parts[1]["part"], "issue");
  EXPECT_EQ(parts[1]["outcome"], "landed");
  EXPECT_EQ(parts[1]["fields"], (json{{"state", "CLOSED"}}));
  {
    const std::lock_guard lock(board->mutex);
    EXPECT_EQ(board->issues[0].issue.state, "CLOSED");
    EXPECT_EQ(board->issues[0].memberships[0].values.at("Status"), "Done");
  }
}

}  // namespace
}  // namespace veltrax::e2e
