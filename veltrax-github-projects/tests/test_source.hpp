// A source object for tests, built from resolved parts: owner "acme",
// project number 7, the given endpoint, a scripted clock and no pacing.
#pragma once

#include <memory>
#include <string_view>

#include "tests/support/scripted_clock.hpp"
#include "veltrax-github-projects/source.hpp"

namespace veltrax::github {

inline constexpr std::string_view kTestToken = "tok-SECRET";

inline std::unique_ptr<GitHubProjectsSource> make_test_source(
    std::string_view endpoint = "http://127.0.0.1:9/graphql") {
  auto url = platform::Url::parse(endpoint);
  auto client = platform::HttpClient::create();
  return std::unique_ptr<GitHubProjectsSource>(new GitHubProjectsSource{
      .name = "gh",
      .owner = "acme",
      .project_number = 7,
      .endpoint = std::move(*url),
      .token = platform::WipedText(kTestToken),
      .token_env = "GH_PROJECTS_TOKEN",
      .graphql_client = std::move(*client),
      .clock = std::make_shared<veltrax::testing::ScriptedClock>(),
      .request_log = std::make_shared<RequestLog>(),
      .pacing =
          ResolvedPacing{api::Duration{}, api::Duration::from_milliseconds(1000), api::Duration{}},
  });
}

}  // namespace veltrax::github
