#include <gtest/gtest.h>

#include "tests/support/fake_linear.hpp"
#include "veltrax/tests/e2e_support.hpp"

namespace veltrax::e2e {
namespace {

// A key whose every prefix is easy to look for in what a run printed.
constexpr std::string_view kLinearE2eKey = "lin_api_e2e_0123456789abcdef";

void expect_no_linear_key(const std::string& text) {
  EXPECT_EQ(text.find(kLinearE2eKey.substr(0, 12)), std::string::npos) << text;
}

TEST(E2eLinear, SourcesListBuildsTheSourceWithoutAsking) {
  auto fake = test::FakeLinear::start(std::string(kLinearE2eKey));
  Sandbox sandbox;
  struct Case {
    std::string endpoint;
    std::string key;
    std::string line;
  };
  const Case cases[] = {
      {fake->endpoint(), std::string(kLinearE2eKey),
       "lin  linear  native: label, status, search-title, search-content, project, "
       "orphan-tasks; deps: task both-directions, project both-directions; page <= 100\n\n"},
      {"http://localhost:" + std::to_string(fake->port()) + "/graphql", std::string(kLinearE2eKey),
       "lin  linear  unavailable — configuration for this source is invalid: source lin: must "
       "use https, or http to a loopback IP address such as 127.0.0.1\n\n"},
      {fake->endpoint(), "",
       "lin  linear  unavailable — authentication for this source failed: set environment "
       "variable LINEAR_API_KEY\n\n"},
      {fake->endpoint(), std::string(kLinearE2eKey) + "\r\nX-Injected: 1",
       "lin  linear  unavailable — authentication for this source failed: the value of "
       "environment variable LINEAR_API_KEY holds a line break or another control character, "
       "so it cannot be sent as a header\n\n"},
  };
  for (const Case& c : cases) {
    sandbox.write_user_config(
        "sources:\n  lin:\n    plugin: linear\n    config: {team: ENG, endpoint: \"" + c.endpoint +
        "\"}\n");
    const auto run = sandbox.run({"sources", "list"}, {{"LINEAR_API_KEY", c.key}});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(sandbox.scrub(run.out), c.line);
    expect_no_linear_key(run.out);
    expect_no_linear_key(run.err);
  }
  EXPECT_TRUE(fake->requests().empty());
}

}  // namespace
}  // namespace veltrax::e2e
